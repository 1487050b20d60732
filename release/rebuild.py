"""The rebuild of a checked set, and its verdict: release/check --rebuild
DIR [--keep OUT] [--snapshot URL]. Only where every check passed, the set
is made again by its own release/make, from the bytes of its source archive
that passed the check (the checker keeps them; the file in DIR is not read
again), in a sandbox of sandbox.BuildSandbox, and every file is compared
with the checked one by its bytes, the buildinfo too. So the compressed
bytes and the packages are made again as well, and the binaries of a set
of another system in a root of that system. A differing archive is named
once: its .sha256 and the buildinfo's sum of it follow from it.

It rebuilds first on this system, unless the buildinfo's Build-Origin is
another system's (a set made on Debian 13, checked on Debian 12): a rebuild
here would name this system, and could not confirm it. Where the bytes
differ and this system's toolchain is not the one the buildinfo names
(Build-Origin, Build-Tools, Toolchain-TARGET), it rebuilds in a root of the
buildinfo's Debian release with exactly the versions that those lines
name, plus what the tests run (release/packages' rows for the root, and
the packages that give g++ and the cross compilers their names): pins.py
looks each up before the root is made, roots.py makes and keeps the root,
and each version is checked there with dpkg-query before the rebuild runs
in it. On the machine that made the set, the first rebuild confirms it and
no root is made. A version that the archive no longer has is exit 3;
--snapshot URL names an archive of older versions, the root's only source
then.

What the sandbox made is read through no link: the rebuilt set's folder is
opened once, from / one part at a time, none followed where it is a link,
and each file relative to it, so that a link the sandbox left (its output
folder linked to the set being checked, say) is never taken for the
rebuilt set. --keep OUT (a new or empty folder) keeps the rebuilt set whose
bytes the verdict is about. On a difference, each differing archive's
first differing entry is named with the offset of its first differing
byte, and with diffoscope's report where it is installed; a toolchain
difference by its first differing packages, so that no line is over 300
characters. A clone that git will not read (another user's, which
safe.directory does not name) is exit 3, with git's remedy in the one line.

It ends with one verdict line:

  confirmed (0)                   every file rebuilt byte for byte
  not what its source makes (1)   a check failed, or the buildinfo's own
                                  toolchain made other bytes
  not confirmed here (3)          the bytes could not be established here,
                                  for want of what it names"""

import errno
import hashlib
import os
import platform
import re
import shutil
import stat
import subprocess
import sys
import time

import bounds
import buildinfo
import formats
import pins as pin_lists
import project
import roots
import sandbox
from checker import Item
from common import ROOT, SYSTEM_PATH, base_env, cut, private_folders, shown

# The roots of the buildinfos' systems are kept one folder per key (roots.py
# has where): the SHA-256 of the suite, the architecture, the pinned
# packages, the others and the archive they come from.
ROOT_FORMAT = "alphabet-rebuild-root 1"
# A pin as dpkg-query writes it, "name[:arch] (= version)"; pins.py holds
# name and version to Debian's syntax and looks them up.
PACKAGE = re.compile(r"([^\s(),]+) \(= ([^\s(),]+)\)")


def say(text):
    print(cut(f"rebuild: {text}"), flush=True)


def tell(text):
    print(cut(f"rebuild: {text}"), file=sys.stderr, flush=True)


def runtime_packages():
    """What the set's release/make runs besides the toolchains that its
    buildinfo pins: its tests' emulators, its checks' sandbox and readers
    (the rows of release/packages for the root)."""
    return [p.name for p in project.packages() if p.root]


def package_of(tool):
    """The package that gives the command TOOL, as release/packages says,
    or a cross compiler's by its name."""
    for p in project.packages():
        if tool in p.commands:
            return p.name
    m = re.fullmatch(r"([a-z0-9_]+-[a-z0-9_]+-[a-z0-9_]+)-g\+\+", tool)
    return f"g++-{m.group(1).replace('_', '-')}" if m else "the package that has it"


class Verdict:
    """What the rebuild established: its exit status, its one line, and
    the lines of what was missing (3) or what differs (1)."""

    def __init__(self):
        self.missing = []  # (its short name, its line)
        self.no_sandbox = False

    def wanting(self):
        """The verdict line of a rebuild that could not be made."""
        if not self.missing:
            return "not confirmed here: the bytes could not be established (above)"
        more = len(self.missing) - 1
        return ("not confirmed here: the bytes could not be established: missing "
                + self.missing[0][0] + (f" and {more} more, named above" if more else ", above"))

    def lack(self, what, short=None):
        """Say what is missing, WHAT, in one line; SHORT names it in the verdict."""
        if what not in (m[1] for m in self.missing):
            self.missing.append((short or what, what))
            tell(f"missing: {what}")


def packages(value):
    """A "pkg (= version), ..." list: ([(pkg, version)], [what is not one]):
    a Debian package name, with an architecture or none, and a version."""
    pins, odd = [], []
    for part in (p.strip() for p in value.split(",")):
        if not part:
            continue
        m = PACKAGE.fullmatch(part)
        if m and pin_lists.split_pin(m.group(1)) and pin_lists.is_version(m.group(2)):
            pins.append((m.group(1), m.group(2)))
        else:
            odd.append(part)
    return pins, odd


def toolchain_difference(theirs, ours):
    """The first differing packages of two buildinfos' toolchain lines."""
    out = []
    for key in sorted(set(theirs) | set(ours)):
        a, b = theirs.get(key, ""), ours.get(key, "")
        if a == b:
            continue
        if key == "Build-Origin":
            out.append(f"{key} \"{shown(a)}\" there, \"{shown(b)}\" here")
            continue
        pa, pb = (set(p.strip() for p in v.split(",") if p.strip()) for v in (a, b))
        gone, new = sorted(pa - pb), sorted(pb - pa)
        first = [f"{shown(x)} there" for x in gone[:bounds.DIFFERING_PACKAGES]] + [f"{shown(x)} here" for x in new[:bounds.DIFFERING_PACKAGES]]
        more = len(gone) + len(new) - len(first)
        out.append(f"{key}: " + ", ".join(first) + (f" (and {more} more)" if more > 0 else ""))
    return out


# ----------------------------------------------------------------------------
# Comparing a rebuilt set with the checked one.

def compare(checker, out, names):
    """Compare the rebuilt set in OUT with the checked one: each archive by
    the sum of the bytes that were checked, the buildinfo line by line but
    for what made the bytes and the sums of differing archives. The names of
    the differing archives, and the rebuilt buildinfo's toolchain lines (or
    None when it made no buildinfo)."""
    r = checker.release
    want = set(names) | {n + ".sha256" for n in names} | {f"{r.top}.buildinfo"}
    there = listing(out)
    differ = []
    for name in sorted(there - want)[:bounds.LISTED]:
        tell(f"made by the rebuild, and not in the set: {shown(name)}")
        differ.append(name)
    for name in names:
        if name not in there:
            tell(f"not made by the rebuild: {shown(name)}")
            differ.append(name)
            continue
        data = made_file(out, name, bounds.MAX_ARCHIVE_BYTES)
        if data is None or (hashlib.sha256(data).hexdigest(), len(data)) != checker.sums.get(name):
            differ.append(name)
            continue
        # The checked .sha256 is the one line of the archive's sum and name.
        line = f"{checker.sums[name][0]}  {name}\n".encode("utf-8", "surrogateescape")
        if made_file(out, name + ".sha256", bounds.MAX_SUM_BYTES) != line:
            tell(f"the rebuilt {shown(name)}.sha256 is not the one line of its sum and name")
            differ.append(name + ".sha256")
    data = made_file(out, f"{r.top}.buildinfo", bounds.MAX_BUILDINFO_BYTES)
    if data is None:
        tell("the rebuild made no buildinfo (a regular file within its bound)")
        return differ + [f"{r.top}.buildinfo"], None
    try:
        fields, sums, _ = buildinfo.parse(data, formats.Deadline())
    except formats.Refused as e:
        tell(f"the rebuilt {r.top}.buildinfo cannot be read: {e.what}")
        return differ + [f"{r.top}.buildinfo"], None
    theirs = checker.buildinfo or {}
    ours_tools = buildinfo.toolchain_lines(fields)
    made_by = set(ours_tools) | set(buildinfo.toolchain_lines(theirs))
    other = [k for k in sorted(set(fields) | set(theirs))
             if k not in made_by and k != "Checksums-Sha256" and fields.get(k) != theirs.get(k)]
    for name in names:
        if name not in differ and sums.get(name) != checker.sums.get(name):
            other.append(f"Checksums-Sha256 of {name}")
    if other:
        tell(f"{r.top}.buildinfo: the rebuilt one differs in {shown(', '.join(other))}")
        differ.append(f"{r.top}.buildinfo")
    elif ours_tools == buildinfo.toolchain_lines(theirs) and data != checker.buildinfo_data:
        # Every line alike, and not its bytes: an order, a value's spacing.
        where = buildinfo.first_difference(checker.buildinfo_data or b"", data)
        tell(f"{r.top}.buildinfo: the rebuilt one is not the set's byte for byte: {where}")
        differ.append(f"{r.top}.buildinfo")
    return differ, ours_tools


def open_folder(path):
    """A descriptor of the folder PATH, opened from / one part at a time,
    each relative to the one before and none followed where it is a link:
    the sandbox that wrote the rebuilt set may have left a link anywhere
    below its run folder, to the set being checked, say."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in os.path.abspath(path).split("/"):
            if part:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
                os.close(fd)
                fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


# The rebuilt sets' folders, each opened once: every name listed and every
# file read is the same folder's.
FOLDERS = {}


def folder_fd(path):
    if path not in FOLDERS:
        FOLDERS[path] = open_folder(path)
    return FOLDERS[path]


def listing(out):
    """The names in the rebuilt set's folder OUT, which the sandbox wrote:
    at most bounds.MAX_SET_FILES of them."""
    names = set()
    try:
        with os.scandir(folder_fd(out)) as it:
            for entry in it:
                names.add(entry.name)
                if len(names) > bounds.MAX_SET_FILES:
                    break
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            tell(f"the rebuilt set's folder {shown(out)} is a link or below one, and is not read")
    return names


def made_file(out, name, bound):
    """The bytes of the rebuilt file OUT/NAME if it is a regular file (never
    a link, which the sandbox may have left) within BOUND, else None."""
    if "/" in name or name in ("", ".", ".."):
        return None
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder_fd(out))
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None
            data = f.read(bound + 1)
    except OSError:
        return None
    return None if len(data) > bound else data


def first_difference(a, b, name):
    """The first entry of two archives (tar.gz or zip; a package by its
    bytes) whose bytes differ, and the offset of the first differing byte."""
    def entries(data):
        if name.endswith(".zip"):
            return formats.read_zip(data, lambda *what: None, formats.Deadline())
        return formats.read_tar_gz(data, formats.Deadline())[0]
    def offset(x, y):
        n = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
        return n
    if name.endswith((".tar.gz", ".zip")):
        try:
            ea, eb = entries(a), entries(b)
            names_b = {e.name: e for e in eb}
            for e in ea:
                other = names_b.get(e.name)
                if other is None:
                    return f"its entry {shown(e.name)} is not in the rebuilt one"
                if e.data != other.data:
                    return f"its entry {shown(e.name)} differs from byte {offset(e.data, other.data)} on"
                if (e.mode, e.mtime) != (other.mode, other.mtime):
                    return f"its entry {shown(e.name)} has another mode or time"
            if len(ea) != len(eb):
                return "the rebuilt one has other entries"
        except formats.Refused as e:
            return f"the rebuilt one cannot be read: {shown(e.what)}"
    return f"the archives differ from byte {offset(a, b)} on"


def show_differences(checker, folder, out, differ):
    """Name the first differing entry of each differing archive, with
    diffoscope's report where it is installed."""
    diffoscope = shutil.which("diffoscope", path=SYSTEM_PATH)
    for name in differ:
        if name not in checker.sums:
            continue
        a = made_file(folder, name, bounds.MAX_ARCHIVE_BYTES)
        b = made_file(out, name, bounds.MAX_ARCHIVE_BYTES)
        if a is None or b is None or (hashlib.sha256(a).hexdigest(), len(a)) != checker.sums[name]:
            tell(f"{shown(name)}: changed in the set's folder since its check, so not compared")
            continue
        tell(f"{shown(name)}: {first_difference(a, b, name)}")
        if not diffoscope:
            continue
        box = checker.sandbox
        if box.usable():
            continue
        tools, run = box.folders()
        for side, data in (("set", a), ("rebuilt", b)):
            os.mkdir(os.path.join(tools, side))
            with open(os.path.join(tools, side, name), "wb") as f:
                f.write(data)
        status, report, timed_out = box.run(
            tools, run, [diffoscope, "--no-progress", "--text", "-", "--max-report-size", str(bounds.DIFF_REPORT_BYTES),
                         os.path.join(tools, "set", name), os.path.join(tools, "rebuilt", name)],
            bounds.DIFF_SECONDS)
        if timed_out:
            tell(f"{shown(name)}: diffoscope ran for more than {bounds.DIFF_SECONDS} seconds")
            continue
        # Its headings (which entry, which view of it) and its changed lines.
        lines = []
        for line in report.decode("utf-8", "replace").split("\n")[2:]:
            bare = line.lstrip("│ ")
            if bare.startswith(("├──", "-", "+", "@@")) and not line.startswith(("--- ", "+++ ")):
                lines.append(line)
        for line in lines[:bounds.DIFF_LINES]:
            tell(f"{shown(name)}: diffoscope: {shown(line)}")
        if len(lines) > bounds.DIFF_LINES:
            tell(f"{shown(name)}: diffoscope: ... ({len(lines) - bounds.DIFF_LINES} more lines: --keep OUT keeps "
                 "the rebuilt set, for diffoscope on the two)")


# ----------------------------------------------------------------------------
# One rebuild, in the sandbox, on this system or in a root.

def make_in(checker, system, where, verdict):
    """Unpack the checked source archive and run its release/make in a
    BuildSandbox of SYSTEM. The folder of the rebuilt set, or None."""
    r = checker.release
    box = sandbox.BuildSandbox(checker.sandbox, system)
    why = box.reason()
    if why:
        verdict.no_sandbox = True
        if "bwrap cannot make its sandbox" in why:
            verdict.lack(sandbox.userns_advice(), "a sandbox (unprivileged user namespaces)")
        elif "not installed" in why and "bwrap" in why:
            verdict.lack("bwrap, of the package bubblewrap", "bwrap (bubblewrap)")
        elif "setpriv" in why:
            verdict.lack("setpriv, of the package util-linux", "setpriv (util-linux)")
        else:
            verdict.lack(f"a sandbox: {why}", "a sandbox")
        return None
    tools, run = box.folders()
    archive = os.path.join(tools, r.source_name)
    with open(archive, "wb") as f:
        f.write(checker.source_bytes)
    os.chmod(archive, 0o644)
    # The rebuild's folders have spaces, [ ] and non-ASCII letters.
    base = os.path.join(run, "a b [1] Müller é")
    src, out, log = os.path.join(base, "src"), os.path.join(base, "out"), os.path.join(os.path.dirname(run), "make.log")
    script = ("set -e; mkdir -p \"$1\"; tar -xzf \"$2\" -C \"$1\" --no-same-owner --no-same-permissions; "
              "cd \"$1/$3\"; exec python3 release/make --out \"$4\"")
    say(f"release/make of the checked {r.source_name}, {where}, in a sandbox")
    started = time.monotonic()
    status, timed_out = box.run(tools, run, ["bash", "-c", script, "make", src, archive, r.top, out],
                                bounds.REBUILD_SECONDS, log)
    seconds = time.monotonic() - started
    if timed_out or status != 0:
        with open(log, "rb") as f:
            f.seek(max(0, os.path.getsize(log) - bounds.REBUILD_LOG_BYTES))
            tail = [ln for ln in f.read().decode("utf-8", "replace").split("\n") if ln.strip()][-bounds.LOG_LINES:]
        if "bwrap: " in " ".join(tail) and "namespace" in " ".join(tail):
            verdict.lack(sandbox.userns_advice(), "a sandbox (unprivileged user namespaces)")
        what = (f"ran for more than {bounds.REBUILD_SECONDS} seconds" if timed_out else f"failed ({status})")
        tell(f"release/make {what}, {where}: {shown(' | '.join(tail))}")
        return None
    say(f"made {where} in {seconds:.0f} s")
    return out


def missing_tools(release):
    """The tools that the set's release/make runs and this system lacks."""
    return [t for t in needed_tools(release) if not shutil.which(t, path=SYSTEM_PATH)]


def needed_tools(release):
    """The tools that the set's release/make runs: the host's, and each
    target's compiler and emulator, as its toolchain file names them."""
    tools = ["bwrap", "tar", "gzip", "unzip", "cmake", "make", "python3", "dpkg-deb", "groff"]
    for target in release.rows:
        if not target.toolchain:
            tools.append("g++")
            continue
        try:
            with open(os.path.join(ROOT, target.toolchain), encoding="utf-8") as f:
                text = f.read(bounds.SYSTEM_FILE_BYTES)
        except OSError:
            continue
        for var in ("CMAKE_CXX_COMPILER", "CMAKE_CROSSCOMPILING_EMULATOR"):
            m = re.search(r"^set\(" + var + r" (?:\$\{[A-Za-z_]+\} )*([A-Za-z0-9_.+-]+)\)", text, re.M)
            if m:
                tools.append(m.group(1))
    return list(dict.fromkeys(tools))


def installed(names, admindir):
    """{package: version} of NAMES installed in the dpkg database ADMINDIR."""
    if not names:
        return {}
    try:
        p = subprocess.run(["dpkg-query", f"--admindir={admindir}", "--show",
                            "--showformat=${binary:Package} ${Version} ${db:Status-Abbrev}\\n"] + list(names),
                           capture_output=True, stdin=subprocess.DEVNULL, timeout=bounds.DPKG_QUERY_SECONDS,
                           env=base_env("/", "/tmp"))
    except (OSError, subprocess.TimeoutExpired):
        return {}
    found = {}
    for line in p.stdout[:bounds.DPKG_QUERY_BYTES].decode("utf-8", "replace").splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[2].startswith("ii"):
            found[parts[0]] = parts[1]
            if ":" not in parts[0]:
                found[f"{parts[0]}:{native_arch()}"] = parts[1]
    return found


def native_arch():
    return project.DEBIAN_ARCHITECTURES.get(platform.machine(), platform.machine())


def wanted_root(fields, verdict):
    """(suite, architecture, pins) for the root of the buildinfo's system,
    or None with what is missing said."""
    origin = fields.get("Build-Origin", "")
    m = re.fullmatch(r"Debian GNU/Linux (?:[0-9]+ )?\(([a-z]+)\)", origin)
    if not m:
        verdict.lack(f"a root of the buildinfo's system \"{shown(origin[:bounds.QUOTED])}\": only a Debian "
                     "release's can be made here")
        return None
    suite = m.group(1)
    arch = project.DEBIAN_ARCHITECTURES.get(fields.get("Build-Architecture", ""), "")
    if arch != native_arch():
        verdict.lack(f"a machine of the buildinfo's architecture "
                     f"{shown(fields.get('Build-Architecture', '')[:bounds.QUOTED])}")
        return None
    pins = buildinfo_pins(fields, verdict)
    return None if pins is None else (suite, arch, pins)


def buildinfo_pins(fields, verdict):
    """The packages and versions that the buildinfo's toolchain lines pin,
    or None with each that is not a Debian package name and version said."""
    pins, odd = [], []
    for key in sorted(fields):
        if key == "Build-Tools" or key.startswith("Toolchain-"):
            p, o = packages(fields[key])
            pins += p
            odd += o
    for what in odd[:bounds.LACKED_PACKAGES]:
        verdict.lack(f"\"{shown(what[:bounds.QUOTED])}\", which the buildinfo pins: not a Debian package name and "
                     "version", f"\"{shown(what[:bounds.QUOTED])}\"")
    return None if odd else sorted(set(pins))


def runtime(release, pins):
    """What the root holds besides PINS: release/packages' rows for it, and
    the packages of the commands that the set's release/make runs (g++, a
    cross compiler's name), which the buildinfo names by the packages
    behind them."""
    pinned = {p for p, _ in pins} | {p.split(":")[0] for p, _ in pins}
    tools = [package_of(t) for t in needed_tools(release)]
    return [p for p in dict.fromkeys(runtime_packages() + tools)
            if p not in pinned and re.fullmatch(r"[a-z0-9][a-z0-9+.:-]+", p)]


def root_key(suite, arch, pins, extra, snapshot):
    text = "\n".join([ROOT_FORMAT, suite, arch, snapshot or ""] + [f"{p}={v}" for p, v in pins]
                     + list(extra))
    return hashlib.sha256(text.encode()).hexdigest()[:32]


def check_pins(path, pins):
    """The pinned packages that the root at PATH does not hold at their version."""
    have = installed([p for p, _ in pins], os.path.join(path, "var", "lib", "dpkg"))
    return [(p, v, have.get(p)) for p, v in pins if have.get(p) != v]


def make_root(suite, arch, pins, extra, snapshot, verdict):
    """The root of SUITE with exactly PINS and the packages EXTRA: one kept
    in the caller's cache or root's (roots.py), or made into the caller's.
    Its path, or None."""
    key = root_key(suite, arch, pins, extra, snapshot)
    for path in roots.places(key):
        if roots.made(path):
            wrong = check_pins(path, pins)
            if not wrong:
                roots.use(path)
                say(f"the root of {suite} with the buildinfo's {len(pins)} packages, kept in {path}")
                return path
            tell(f"the kept root {path} no longer holds {wrong[0][0]} (= {wrong[0][1]})")
    why = roots.cannot_make()
    if why:
        verdict.lack(*why)
        return None
    cache = roots.cache_folder()
    path, new = os.path.join(cache, key), os.path.join(cache, f"{key}.new")
    private_folders(cache, 0o755 if os.geteuid() == 0 else 0o700)
    lock = roots.lock(cache, key, say)
    log = explained = None  # mmdebstrap's log, and whether the verdict names it
    try:
        if roots.made(path) and not check_pins(path, pins):
            roots.use(path, lock)  # made by the run that held the lock
            say(f"the root of {suite} with the buildinfo's {len(pins)} packages, made in {path}")
            return path
        for old in (new, path):
            roots.remove(old)
        include = pin_lists.included(suite, arch, pins, extra, snapshot, verdict,
                                     os.path.join(cache, f".{key}.lists.log"))
        if include is None:
            return None
        roots.drop_oldest(cache, key, say)
        say(f"making a root of {suite} with the buildinfo's {len(pins)} packages in {path}"
            + (f", from {shown(snapshot)}" if snapshot else ""))
        log = os.path.join(cache, f".{key}.log")
        started = time.monotonic()
        failed = roots.make(new, suite, arch, include, snapshot, log, cache)
        if failed:
            # The cause, cut to leave room for the log, which is kept: one
            # line of at most bounds.LINE. A version that the archive lost
            # since the look-up is apt's own line here.
            explained = True
            head, tail = f"rebuild: missing: a root of {suite}: ", f" (its log: {log})"
            verdict.lack(f"a root of {suite}: {cut(shown(failed), bounds.LINE - len(head) - len(tail))}"
                         + tail, f"a root of {suite} (log: {log})")
            return None
        wrong = check_pins(new, pins)
        if wrong:
            for p, v, got in wrong[:bounds.LACKED_PACKAGES]:
                verdict.lack(f"{p} (= {v}) in the root of {suite}, which holds {got or 'none'}")
            roots.remove(new)
            return None
        roots.finish(new, path, "\n".join([ROOT_FORMAT, suite, arch, snapshot or ""] +
                                          [f"{p}={v}" for p, v in pins] + list(extra)) + "\n")
        roots.use(path, lock)
        lock = None
        say(f"made the root of {suite} in {time.monotonic() - started:.0f} s")
        return path
    finally:
        # The log is kept only where the verdict names it for why a root
        # could not be made; the lock only with its root.
        if log and not explained and os.path.lexists(log):
            os.unlink(log)
        if lock is not None and lock not in roots.HELD:
            roots.unlock(cache, key, lock)


def keep_set(out, names, keep):
    """Copy the rebuilt set's files NAMES (regular files, within bounds; no
    link is followed) from OUT into the folder KEEP."""
    os.makedirs(keep, exist_ok=True)
    kept = 0
    for name in sorted(names & listing(out)):
        data = made_file(out, name, bounds.MAX_ARCHIVE_BYTES)
        if data is None:
            tell(f"not kept: {shown(name)}, not a regular file within its bound")
            continue
        with open(os.path.join(keep, name), "wb") as f:
            f.write(data)
        kept += 1
    say(f"the rebuilt set ({kept} files) is kept in {shown(keep)}")


class Run:
    """One rebuild of a checked set: what it compares with (the set's
    toolchain lines, THEIRS), what it lacks (VERDICT), and its end."""

    def __init__(self, checker, tally, folder, names, keep):
        self.checker, self.tally, self.folder, self.names, self.keep = checker, tally, folder, names, keep
        self.item = Item("rebuild")
        self.verdict = Verdict()
        self.theirs = buildinfo.toolchain_lines(checker.buildinfo or {})
        self.out = None  # the set rebuilt on this system, where it was

    def finish(self, status, line, out=None):
        """The verdict (exit status, its line); OUT, the rebuilt set, is kept
        where --keep asks."""
        if out and self.keep:
            keep_set(out, set(self.names) | {n + ".sha256" for n in self.names}
                     | {f"{self.checker.release.top}.buildinfo"}, self.keep)
        if status == 1:
            self.item.failed = True
        elif status == 3:
            self.item.partial = True
        self.tally.count(self.item, quiet=True)
        return status, cut(f"rebuild: {line}")


def rebuild(checker, tally, folder, names, keep=None, snapshot=None):
    """Build the set again from its checked source archive, here and, where
    the bytes differ with another toolchain, in the buildinfo's own system;
    compare every file. The verdict: (exit status, its line)."""
    run = Run(checker, tally, folder, names, keep)
    # Such a buildinfo is never this system's, nor can a root be made of
    # it: said before anything is built.
    if buildinfo_pins(run.theirs, run.verdict) is None:
        return run.finish(3, run.verdict.wanting())
    done = rebuild_here(run)
    return done if done is not None else rebuild_in_root(run, snapshot)


def rebuild_here(run):
    """The rebuild on this system: its verdict where it gives one, else
    None (what differs said), for the rebuild in the buildinfo's system."""
    checker, verdict = run.checker, run.verdict
    # The buildinfo's toolchain names its system, and a rebuild here would
    # name this one: where they differ, it could not confirm the set,
    # whatever its bytes, so the set is rebuilt in its own system alone.
    origin, here = run.theirs.get("Build-Origin", ""), buildinfo.os_release()
    if origin and origin != here:
        say(f"the buildinfo's system is \"{shown(origin)}\", and this one \"{shown(here)}\": "
            "rebuilt in the buildinfo's own system")
        return None
    lacking = missing_tools(checker.release)
    for tool in lacking:
        verdict.lack(f"{tool}, of the package {package_of(tool)}", f"{tool} ({package_of(tool)})")
    out = run.out = None if lacking else make_in(checker, "/", "on this system", verdict)
    if not out:
        if verdict.no_sandbox:
            return run.finish(3, verdict.wanting())
        say("not made on this system: rebuilt in the buildinfo's own system")
        return None
    differ, tools = compare(checker, out, run.names)
    if tools == run.theirs:
        if not differ:
            return run.finish(0, "confirmed: every file of the set rebuilt byte for byte on this system", out)
        say("this system has the toolchain that the buildinfo names")
        show_differences(checker, run.folder, out, differ)
        return run.finish(1, "not what its source makes: the buildinfo's own toolchain makes other "
                          "bytes of " + ", ".join(shown(n) for n in differ), out)
    for line in toolchain_difference(run.theirs, tools or {})[:bounds.TOOLCHAIN_LINES]:
        say(f"another toolchain than the buildinfo's: {line}")
    differ = differ or [f"{checker.release.top}.buildinfo"]
    say(f"{', '.join(shown(n) for n in differ)} differ here: rebuilt in the buildinfo's own system")
    return None


def rebuild_in_root(run, snapshot):
    """The rebuild in a root of the buildinfo's system, with exactly its
    packages: the verdict."""
    checker, verdict = run.checker, run.verdict
    wanted = wanted_root(checker.buildinfo or {}, verdict)
    root = (make_root(*wanted, runtime(checker.release, wanted[2]), snapshot, verdict)
            if wanted else None)
    if root is None:
        return run.finish(3, verdict.wanting(), run.out)
    there = make_in(checker, root, f"in the root of {wanted[0]}", verdict)
    if there is None:
        if verdict.missing:
            return run.finish(3, verdict.wanting(), run.out)
        return run.finish(3, "not confirmed here: its release/make fails in the root made from the "
                          "buildinfo (above)")
    differ, tools = compare(checker, there, run.names)
    if not differ and tools == run.theirs:
        return run.finish(0, f"confirmed: every file of the set rebuilt byte for byte in a root of "
                          f"{wanted[0]} with the buildinfo's packages", there)
    if tools != run.theirs:
        for line in toolchain_difference(run.theirs, tools or {})[:bounds.TOOLCHAIN_LINES]:
            tell(f"the root's toolchain is not the buildinfo's: {line}")
        show_differences(checker, run.folder, there, differ)
        return run.finish(3, "not confirmed here: the root made from the buildinfo has another "
                          "toolchain than it names", there)
    show_differences(checker, run.folder, there, differ)
    return run.finish(1, "not what its source makes: the buildinfo's own toolchain makes other bytes of "
                      + ", ".join(shown(n) for n in differ), there)
