"""The binaries of a set confirmed: built again on this system from a source
archive that passed its check (the set's own, or for --archive the one that
release/make packs of HEAD), in a sandbox.BuildSandbox, by release/make's own
build step (build.build), and compared byte for byte with the archives'.

What a build made is a record (build.py says what it holds): the
sandbox writes one; release/make writes one of what it has just built, and
gives its folder to its check (--built), which then builds nothing.

A build of one source archive with one system's packages is kept in the
user's cache ($XDG_CACHE_HOME/alphabet/builds, else ~/.cache/alphabet/builds),
under a hash of the archive's bytes, of dpkg's record of every installed
package's version, of the targets and of the checker's own code, written
atomically and at most bounds.BUILDS_KEPT of them, so that many checks of
copies of one set (release/attacks) build it once; a lock makes the second
of two checks at once wait for the first's.

usage (from python3, with release/ on sys.path):
  confirm.Build(checker, source_bytes, top, when, names[, made]).result()
  confirm.inside([ARCHIVE, TOP, WHEN, OUT, TARGET...])   in the sandbox
  confirm.start_builds(checker, source_bytes, source_from), then for each
  binary confirm.check_binary(checker, item, target, entry, program) (its
  verdict names confirm.built_from(checker)), and for the buildinfo
  confirm.system_lines(checker, item, fields, here)
"""

import fcntl
import hashlib
import os
import platform
import shutil
import subprocess
import sys
import threading
import time

import bounds
import build
import buildinfo
import project
import repack
import sandbox
from common import Failure, base_env, cache_home, private_folders, shown

FORMAT = "alphabet-build 1"
# What confirms what only the buildinfo's own toolchain makes.
REBUILD = "release/check --rebuild DIR builds them with the buildinfo's own toolchain, in a root of its system"
# What this system's packages are, as dpkg keeps them.
DPKG_STATUS = "/var/lib/dpkg/status"


# ----------------------------------------------------------------------------
# In the sandbox: the build.

def inside(argv):
    """Unpack the source ARCHIVE, build each TARGET with build.build, and
    write the record into OUT."""
    archive, top, when, out = argv[:4]
    names = argv[4:]
    work = os.path.abspath("work")
    for folder in ("home", "tmp", "unpacked", "packed"):
        os.makedirs(os.path.join(work, folder))
    env = build.release_env(work, int(when))
    build.Steps(work, env).run("unpack the source archive", [
        "tar", "-xzf", archive, "-C", os.path.join(work, "unpacked"), "--no-same-owner"])
    src = os.path.join(work, "unpacked", top)
    version = project.version(src)
    rows = {t.name: t for t in project.targets(src)}
    os.makedirs(out)
    made, failed = {}, []

    def one(target):
        # Each its own folder for its steps' log; build.build keeps its build
        # tree and install tree apart by the target's name.
        steps = build.Steps(os.path.join(work, target.name), env)
        os.mkdir(steps.tmp)
        try:
            made[target.name] = build.build(target, src, work, steps, env, version,
                                           os.path.join(work, "packed"))
        except (Failure, OSError) as e:
            # The check's line names the target of a build of one.
            failed.append(f"{target.name}: {e}" if len(names) > 1 else str(e))
    threads = [threading.Thread(target=one, args=(rows[n],)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        print("confirm: " + "; ".join(failed), file=sys.stderr)
        return 1
    for n in names:
        top_n = f"alphabet-{version}-{n}"
        build.record_target(out, n, os.path.join(work, "stage", n, top_n, rows[n].binary), made[n])
    build.record_system(out, buildinfo.host_tools(env))
    return 0


def this_system(work):
    """This system's lines as a record has them ({"origin", "architecture",
    "tools"}), for a set that builds nothing: written in WORK (a new
    folder) by a Python of their own that has loaded what release/make's
    has, as the libraries mapped into a Python are among the tools; a
    Failure where they cannot be had."""
    home, tmp, out = (os.path.join(work, n) for n in ("home", "tmp", "record"))
    for folder in (work, home, tmp):
        os.mkdir(folder)
    start = ("import build, buildinfo, make, os, sys; os.mkdir(sys.argv[2]); "
             "build.record_system(sys.argv[2], buildinfo.host_tools(build.release_env(sys.argv[1], 0)))")
    imports = os.path.join(os.path.dirname(os.path.abspath(__file__)), "imports.py")
    try:
        subprocess.run([sys.executable, "-I", imports, start, work, out], env=base_env(home, tmp), cwd=tmp,
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=bounds.TOOL_SECONDS)
    except (OSError, subprocess.SubprocessError) as e:
        raise Failure(f"this system's Build-Tools cannot be found: {shown(str(e)[:bounds.QUOTED])}") from None
    return build.read_record(out, [])


# ----------------------------------------------------------------------------
# The checker's side.

def cache_folder():
    return os.path.join(cache_home(), "alphabet", "builds")


def cache_key(source, names):
    """The key of a build of the source archive's bytes SOURCE, of the
    targets NAMES, on this system as its packages are now."""
    h = hashlib.sha256(FORMAT.encode() + b"\0" + hashlib.sha256(source).digest())
    h.update(("\0".join([platform.machine(), buildinfo.os_release()] + list(names))).encode())
    try:
        with open(DPKG_STATUS, "rb") as f:
            h.update(f.read(bounds.DPKG_STATUS_BYTES))
    except OSError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    for name in sorted(os.listdir(here)):
        if name.endswith(".py"):
            with open(os.path.join(here, name), "rb") as f:
                h.update(name.encode() + b"\0" + f.read(bounds.TREE_FILE_BYTES))
    return h.hexdigest()[:32]


def kept(cache, key, names):
    """The record kept under KEY, or None."""
    path = os.path.join(cache, key)
    if not os.path.isdir(path):
        return None
    try:
        found = build.read_record(path, names)
        os.utime(path)  # used: the last to go
        return found
    except (Failure, OSError):
        return None


def keep(cache, key, record_folder):
    """Copy the record in RECORD_FOLDER into the cache as KEY, whole or not
    at all, and drop the ones used longest ago past bounds.BUILDS_KEPT."""
    new = os.path.join(cache, f".{key}.{os.getpid()}.new")
    shutil.rmtree(new, ignore_errors=True)
    shutil.copytree(record_folder, new, symlinks=True)
    for name in os.listdir(new):
        with open(os.path.join(new, name), "rb") as f:
            os.fsync(f.fileno())
    shutil.rmtree(os.path.join(cache, key), ignore_errors=True)
    os.rename(new, os.path.join(cache, key))
    entries = sorted((os.stat(os.path.join(cache, n)).st_mtime, n) for n in os.listdir(cache)
                     if not n.startswith(".") and os.path.isdir(os.path.join(cache, n)))
    for _, name in entries[:-bounds.BUILDS_KEPT]:
        shutil.rmtree(os.path.join(cache, name), ignore_errors=True)
        try:
            os.unlink(os.path.join(cache, f".{name}.lock"))
        except OSError:
            pass
    # What a check that was killed while it copied left.
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        if name.endswith(".new") and time.time() - os.stat(path).st_mtime > bounds.REBUILD_SECONDS:
            shutil.rmtree(path, ignore_errors=True)


class Build:
    """The build of the targets NAMES of the source archive SOURCE (its
    bytes, top folder TOP, release time WHEN) on this system, in the
    checker's sandbox, started at once in the background; or the record
    that release/make gives (MADE, a folder). result() waits for it."""

    def __init__(self, checker, source, top, when, names, made=None):
        self.checker, self.source, self.top, self.when = checker, source, top, when
        self.names = list(names)
        self.record, self.reason = None, None
        self.made = made
        self.seconds = 0.0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def result(self):
        """(record, None), or (None, why there is none)."""
        self.thread.join()
        return self.record, self.reason

    def _run(self):
        started = time.monotonic()
        try:
            if self.made is not None:
                self.record = build.read_record(self.made, self.names)
            else:
                self.record = self._cached()
        except (Failure, OSError, sandbox.Refused) as e:
            self.reason = str(e)
        except Exception as e:  # noqa: BLE001 - never a traceback: a reason
            self.reason = f"the build met {type(e).__name__}: {e}"
        self.seconds = time.monotonic() - started

    def _cached(self):
        key = cache_key(self.source, self.names)
        cache = cache_folder()
        try:
            private_folders(cache)
            lock = open(os.path.join(cache, f".{key}.lock"), "a")
        except OSError:
            return self._build()  # no cache here: built each time
        with lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            found = kept(cache, key, self.names)
            if found is not None:
                return found
            folder = self._build_folder()
            found = build.read_record(folder, self.names)
            try:
                keep(cache, key, folder)
            except OSError:
                pass
            return found

    def _build(self):
        return build.read_record(self._build_folder(), self.names)

    def _build_folder(self):
        """Build in the sandbox: the folder of its record."""
        box = sandbox.BuildSandbox(self.checker.sandbox)
        why = box.reason()
        if why:
            raise Failure(why)
        tools, run = box.folders()
        here = os.path.dirname(os.path.abspath(__file__))
        code = os.path.join(tools, "release")
        os.mkdir(code)
        # The build step's code, and the tables it reads of its own (which
        # packages give the commands it runs), whatever the source's are.
        for name in os.listdir(here):
            if name.endswith(".py") or name in ("packages", "targets"):
                shutil.copyfile(os.path.join(here, name), os.path.join(code, name))
        archive = os.path.join(tools, "source.tar.gz")
        with open(archive, "wb") as f:
            f.write(self.source)
        out = os.path.join(run, "record")
        log = os.path.join(os.path.dirname(run), "build.log")
        start = "import sys, confirm; sys.exit(confirm.inside(sys.argv[1:]))"
        status, timed_out = box.run(tools, run, ["python3", "-I", os.path.join(code, "imports.py"), start, archive,
                                                 self.top, str(self.when), out] + self.names,
                                    bounds.REBUILD_SECONDS, log)
        if timed_out or status != 0:
            with open(log, "rb") as f:
                f.seek(max(0, os.path.getsize(log) - bounds.REBUILD_LOG_BYTES))
                tail = [ln for ln in f.read().decode("utf-8", "replace").split("\n") if ln.strip()]
            what = f"ran for more than {bounds.REBUILD_SECONDS} seconds" if timed_out else f"failed ({status})"
            raise Failure(f"the build in the sandbox {what}: " + shown(" | ".join(tail[-bounds.LOG_LINES:])))
        return out


# ----------------------------------------------------------------------------
# The checker's binaries against the builds here: the state is the checker
# C's (builds, made, unconfirmed, confirmed, build_source, set_buildinfo,
# chosen, wanted, advise).

def start_builds(c, source_bytes, source_from):
    """Start the build of each target's binary of SOURCE_BYTES, a source
    archive that passed its check, in the background: where the set's
    buildinfo names another system, none; where release/make gave its
    own, that."""
    r = c.release
    c.build_source = source_from
    fields = (c.set_buildinfo or {}).get("fields") or {}
    origin, arch = fields.get("Build-Origin"), fields.get("Build-Architecture")
    for t in wanted(c):
        if origin is not None and origin != buildinfo.os_release():
            c.unconfirmed[t.name] = f"Build-Origin \"{shown(origin[:bounds.QUOTED])}\" there, \"{shown(buildinfo.os_release())}\" here"
        elif arch is not None and arch != platform.machine():
            c.unconfirmed[t.name] = f"Build-Architecture \"{shown(arch[:bounds.QUOTED])}\" there, \"{shown(platform.machine())}\" here"
        else:
            c.builds[t.name] = Build(c, source_bytes, r.top, r.time, [t.name], c.made)


def built(c, name):
    """The record of the build of the target NAME, or None with the
    reason said in c.unconfirmed."""
    if name in c.unconfirmed:
        return None
    job = c.builds.get(name)
    if job is None:
        c.unconfirmed[name] = (f"{c.release.source_name} did not pass its check" if c.build_source == ""
                               else "not built")
        return None
    record, why = job.result()
    if record is None:
        c.unconfirmed[name] = f"the build cannot be made here: {why}"
        return None
    fields = (c.set_buildinfo or {}).get("fields")
    if fields is not None:
        theirs, ours = fields.get(f"Toolchain-{name}"), record["toolchains"][name]
        if theirs != ours:
            c.unconfirmed[name] = "Toolchain-" + name + ": " + toolchain_change(theirs or "", ours)
            return None
    return record


def check_binary(c, item, target, entry, program):
    """PROGRAM, the binary of TARGET's archive, byte for byte the one
    that its source archive builds here; where that build cannot be
    made, or with the toolchain that the buildinfo names, it is not
    confirmed (one line says so for the set)."""
    record = built(c, target.name)
    if record is None:
        item.unbuilt(c.unconfirmed[target.name])
        return
    made = record["binaries"][target.name]
    if program != made:
        item.fail(f"not the binary that {shown(c.build_source)} builds here"
                  + (" with the buildinfo's toolchain" if c.set_buildinfo else "")
                  + f": it differs from byte {repack.first_difference(program, made)} on "
                  f"({len(program)} bytes, the build's {len(made)})", entry)
    else:
        c.confirmed.add(target.name)
        item.established = f"built again from {built_from(c)}: identical"


def built_from(c):
    """What the binaries were built from, as a verdict names it: the set's
    source archive and its commit, or the source of HEAD."""
    r = c.release
    of = f"commit {r.commit[:12]}" if r.commit else shown(r.origin)
    return f"{shown(r.source_name)} of {of}" if c.build_source == r.source_name else shown(c.build_source)


def system_lines(c, item, fields, here):
    """What the buildinfo (its FIELDS) says of the system and its
    toolchains, against the build here (where nothing is built, as for a
    set of the source archive alone: against HERE(), this system's lines
    as a record has them): what is not confirmed, in its verdict, and what
    to do about it in the checker's advice."""
    for t in wanted(c):
        built(c, t.name)
    differ = []
    record = next((rec for rec, _ in (b.result() for b in c.builds.values()) if rec), None)
    if not wanted(c):
        record = here()
    if record is not None:
        for key, ours in (("Build-Origin", record["origin"]), ("Build-Architecture", record["architecture"]),
                          ("Build-Tools", record["tools"])):
            theirs = fields.get(key)
            if theirs is not None and theirs != ours:
                differ.append(f"{key}: {toolchain_change(theirs, ours)}")
    whys = list(dict.fromkeys(list(c.unconfirmed.values()) + differ))
    if whys:
        item.unconfirmed = True
        item.note("its system and toolchains not confirmed here: "
                   + "; ".join(whys[:bounds.TOOLCHAIN_LINES]) + ("; ..." if len(whys) > bounds.TOOLCHAIN_LINES else ""))
    elif not wanted(c) and any(k.startswith("Toolchain-") for k in fields):
        item.unconfirmed = True
        item.note("its toolchains not compared with a build here: no binary is built in this check")
    advise_rebuild(c, whys)


def advise_rebuild(c, whys=None):
    """Advise a rebuild where a reason why a binary is not confirmed here
    (WHYS; by default, each target's) is one that a rebuild settles: a
    buildinfo's other system or toolchain."""
    whys = list(c.unconfirmed.values()) if whys is None else whys
    if any(not w.startswith(("the build cannot", c.release.source_name, "nothing gives")) for w in whys):
        c.advise(REBUILD)


def wanted(c):
    """The targets whose binaries are built here: those of the files checked."""
    return c.wanted if c.wanted is not None else c.chosen


def toolchain_change(theirs, ours):
    """The first parts of two "a, b, ..." lines (packages and versions, or
    a system's name) that differ: what is there, in the buildinfo, and
    what is here."""
    a, b = ([p for p in v.split(", ") if p] for v in (theirs, ours))
    gone, new = [p for p in a if p not in b], [p for p in b if p not in a]
    if not gone and not new:
        return f"\"{shown(theirs[:bounds.QUOTED])}\" there, \"{shown(ours[:bounds.QUOTED])}\" here"
    first = ([f"{shown(x[:bounds.QUOTED])} there" for x in gone[:bounds.DIFFERING_PACKAGES]]
             + [f"{shown(x[:bounds.QUOTED])} here" for x in new[:bounds.DIFFERING_PACKAGES]])
    more = len(gone) + len(new) - len(first)
    return ", ".join(first) + (f" (and {more} more)" if more > 0 else "")
