"""What runs release/attacks' attacks, whatever they plant: the names of the
good set's files, each attack's folders (Place), the hostile caller that
runs release/check (check), the verdicts, the good set's passes kept in the
user's cache, and the scheduler that runs the attacks side by side. The
attacks themselves, the table's rows, its planters and probes, and the
attacks that are not rows, are attacks.py's, which imports this module.

The good set's passes are kept in the user's cache, a small file for each
check, under a hash of every byte of the set's files, of every file of the
tree but build/ and the attacks' own (so the checker's code, the test table,
the CMake files, and this module, which makes and judges the good set's
checks), of HEAD's commit and of the user: a byte changed in any of them is
another key, and that check runs again; an entry that is not exactly one,
for its key and check, is none.

A check is judged by what it did besides its verdict (faults): nothing
written outside the checker's temporary folder (which it must remove) but
the user's cache of builds, which is the checker's own; the set left as it
was; no raw control character and no more than MAX_OUTPUT bytes of output;
no traceback; ended within its bound.

Each attack runs in a process of its own (start), its lines into a file of
its own, and what its Tally counted into another; side_by_side runs them,
as many processors' worth at once as there are, each by its weight. A job
stopped (the good set did not pass, or ^C) removes its folders and its
mount before it ends."""

import dataclasses
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import bounds
import confirm
import project
import source
from common import ROOT, cache_home, cut, sha256_file, shown

# ---------------------------------------------------------------- the good set's files

HERE = os.path.dirname(os.path.realpath(__file__))
CHECK = os.path.join(HERE, "check")
VERSION = project.version(ROOT)

# The targets of release/targets that the attacks plant their faults into,
# each by what it is: NATIVE, the native build's (whose binary the probes
# replace, and whose set, with its Debian package, is SMALL_SET); OTHER,
# another target with the Unix layout (else NATIVE); WINDOWS, the first zip
# target, or None, and then no attack on a zip is a row.
def _roles(targets):
    native = next((t for t in targets if not t.toolchain and t.unix_layout()), None)
    if native is None:
        raise SystemExit("attacks: release/targets has no native target with the Unix layout (toolchain -), "
                         "whose archive the attacks plant their faults into")
    other = next((t for t in targets if t != native and t.unix_layout()), native)
    return native, other, next((t for t in targets if t.format == "zip"), None)


NATIVE, OTHER, WINDOWS = _roles(project.targets(ROOT))
S = f"alphabet-{VERSION}.tar.gz"
X = NATIVE.archive(VERSION)
A = OTHER.archive(VERSION)
W = WINDOWS.archive(VERSION) if WINDOWS else None
B = f"alphabet-{VERSION}.buildinfo"
D = NATIVE.deb_name(VERSION) if NATIVE.deb else None
# The set of one target, with its Debian package where there is one.
SMALL_SET = [S, X] + ([D] if D else [])
SMALL = ["--targets", NATIVE.name]
TS, TX, TA, TW = (n and n.rsplit(".tar.gz", 1)[0].rsplit(".zip", 1)[0] for n in (S, X, A, W))
# The name of the copy, as users' folders are named.
COPY = "release [1] \u00e9"
GIB = 1 << 30
MIB = 1 << 20
# What one run of the checker may print: a refusal is a line, and nothing
# of an archive is echoed back whole.
MAX_OUTPUT = 256 << 10
ROOT_USER = os.geteuid() == 0
# The name that an entry escaping with .. components is given.
ESCAPE = f"ESCAPED-{os.getpid()}"


# ---------------------------------------------------------------- the folders

class Place:
    """One attack's folders, its own, so that attacks run side by side: GOOD
    is the good release it copies. The checker runs in WATCHED/a/b/c/d/e/f,
    with TMPDIR below it and the copy beside it, so that an entry with eight
    .. components unpacked below TMPDIR lands inside WATCHED; OUTSIDE is a
    folder of the suite's outside /tmp (which a sandbox may replace), where
    the probes aim."""

    def __init__(self, good):
        self.good = good
        self.work = self.outside = self.layer = None
        # Stopped while it is made, it removes what it made so far.
        try:
            self.work = tempfile.mkdtemp(prefix="attacks.")
            self.watched = os.path.join(self.work, "w")
            self.deep = os.path.join(self.watched, "a", "b", "c", "d", "e", "f")
            self.tmp = os.path.join(self.deep, "tmp")
            self.copy = os.path.join(self.deep, COPY)
            build = os.path.join(ROOT, "build")
            os.makedirs(build, exist_ok=True)
            self.outside = tempfile.mkdtemp(prefix="attacks.", dir=build)
            # As root, a tmpfs for the overlay's layers (see check()), the
            # attack's own: what another attack's check leaves is not its.
            if ROOT_USER and not re.search(r"[,:\\\s]", self.work):
                layer = os.path.join(self.work, "layer")
                os.mkdir(layer)
                self.layer = layer
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g,mode=0700", "attacks", layer],
                               check=True)
                self.upper()
        except BaseException:
            self.close()
            raise

    def upper(self):
        """What the last check wrote into /tmp and left, as names below it;
        the layers are made empty again."""
        left = []
        upper = os.path.join(self.layer, "upper")
        for folder, dirs, files in os.walk(upper):
            name = os.path.relpath(folder, upper)
            # A folder of /tmp's own is there once something in it changed;
            # a new one, only if it was left.
            if folder != upper and not os.path.isdir(os.path.join("/tmp", name)):
                left.append(name + "/")
            for n in files:
                st = os.lstat(os.path.join(folder, n))
                # overlayfs marks what was removed with a 0/0 device.
                gone = stat.S_ISCHR(st.st_mode) and st.st_rdev == 0
                left.append(("removed " if gone else "") + os.path.join(name, n))
        for d in ("upper", "work"):
            shutil.rmtree(os.path.join(self.layer, d), ignore_errors=True)
            os.mkdir(os.path.join(self.layer, d))
        return sorted(left)

    def close(self):
        """Remove the folders and the layers' mount, whole: SIGTERM (the
        suite stopping its attacks) waits until it is done."""
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        try:
            if self.layer and os.path.ismount(self.layer):
                # Busy (a process of the check's not yet gone), it goes when
                # its last user does.
                if subprocess.run(["umount", self.layer], stderr=subprocess.DEVNULL).returncode:
                    subprocess.run(["umount", "--lazy", self.layer], check=True)
            for folder in (self.work, self.outside):
                if folder:
                    shutil.rmtree(folder, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)

    def fresh(self, good, small=False):
        """A new copy of GOOD, and nothing else in the watched folder; SMALL,
        the set that release/make linux-x86_64 makes (SMALL_SET), which is
        checked in seconds where the whole set's Windows table takes minutes
        under wine."""
        shutil.rmtree(os.path.join(self.watched, "a"), ignore_errors=True)
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)  # as /tmp, which it stands for
        if not small:
            shutil.copytree(good, self.copy)
            return self.copy
        os.mkdir(self.copy)
        keep = [n for n in SMALL_SET if os.path.exists(os.path.join(good, n))]
        for n in keep + [n + ".sha256" for n in keep]:
            shutil.copy2(os.path.join(good, n), self.copy)
        with open(os.path.join(good, B), encoding="utf-8") as f:
            text = f.read(MIB)
        with open(os.path.join(self.copy, B), "w", encoding="utf-8") as f:
            # As release/make linux-x86_64 writes it: the sums of its archives,
            # the toolchain of its one target.
            f.write("".join(ln for ln in text.splitlines(True)
                            if (not re.match(r" [0-9a-f]{64} [0-9]+ ", ln) or ln.split()[2] in keep)
                            and (not ln.startswith("Toolchain-") or ln.startswith("Toolchain-linux-x86_64:"))))
        return self.copy

    def written(self):
        """What is in the watched folder but the copy, the folders down to it
        and the (empty) TMPDIR: what a checker wrote outside its own folder."""
        found = []
        for folder, dirs, files in os.walk(self.watched):
            if folder == self.deep:
                dirs.remove(COPY)
            elif folder != self.tmp and not self.deep.startswith(folder):
                found.append(folder + "/")
            found += [os.path.join(folder, n) for n in files]
        return sorted(found)


def snapshot(folder):
    """Each file of FOLDER, with its size, time and mode: what the checker
    must leave as it was."""
    out = {}
    for base, _, files in os.walk(folder):
        for n in files:
            st = os.lstat(os.path.join(base, n))
            out[os.path.relpath(os.path.join(base, n), folder)] = (st.st_size, st.st_mtime_ns, st.st_mode)
    return out


# ---------------------------------------------------------------- running

@dataclasses.dataclass
class Run:
    status: int  # the exit status, or -N for death by signal N
    out: str
    err: str
    size: int  # of the output, both streams
    seconds: float
    mib: float  # the largest resident size among the process and its children
    timed_out: bool
    left: list = dataclasses.field(default_factory=list)


def hostile_env(tmp):
    """The caller's environment, with what tar, unzip and gzip would take as
    options: -P keeps a tar entry's leading / and .., -: lets unzip follow
    .., -1 compresses otherwise."""
    env = dict(os.environ)
    env.update(TAR_OPTIONS="-P", UNZIP="-:", GZIP="-1", TMPDIR=tmp)
    return env


def run(argv, cwd, env, limit):
    """Run ARGV, stdin from /dev/null, for at most LIMIT seconds; what it did."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=err, start_new_session=True)
        timed_out = False
        # wait4 gives the resources of the process and of every child it
        # waited for: its largest resident size is the check's memory.
        try:
            while True:
                pid, status, usage = os.wait4(p.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() - start > limit:
                    timed_out = True
                    os.killpg(p.pid, signal.SIGKILL)
                    _, status, usage = os.wait4(p.pid, 0)
                    break
                time.sleep(0.02)
        except BaseException:
            # The suite is stopped: what it runs, in a session of its own,
            # ends with it.
            os.killpg(p.pid, signal.SIGKILL)
            os.wait4(p.pid, 0)
            raise
        p.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - start
        texts, size = [], 0
        for f in (out, err):
            size += f.tell()
            f.seek(0)
            texts.append(f.read(MAX_OUTPUT).decode("utf-8", "replace"))
    return Run(p.returncode, texts[0], texts[1], size, seconds, usage.ru_maxrss / 1024, timed_out)


def check(place, args, checker=None, limit=900, via=()):
    """Run CHECKER (this clone's release/check) with ARGS in the watched
    folder, as a hostile caller would. release/check makes its folder in
    TMPDIR, the watched one, where whatever it leaves is found; but as root
    it needs a folder that the sandbox's user can go through, and this
    run's is 0700, so it takes /tmp: it then sees /tmp through an overlay,
    in a mount namespace of its own, so that whatever it writes there and
    leaves is seen in the overlay's upper layer. The user's cache of builds
    is the checker's own: where it is below /tmp (HOME or XDG_CACHE_HOME
    there), the real folder is bound over its place in the overlay, so that
    it is neither counted nor lost with the layer."""
    if not place.layer:
        before = leftovers()
    r = run(list(via) + overlaid(place) + [checker or CHECK] + args, place.deep, hostile_env(place.tmp), limit)
    r.left = place.upper() if place.layer else sorted(leftovers() - before)
    return r


def overlaid(place):
    """What runs the command after it with /tmp seen through PLACE's
    overlay and the cache bound over its place there, as root (see
    check()); else nothing."""
    if not place.layer:
        return []
    cache = os.path.realpath(confirm.cache_folder())
    below_tmp = os.path.commonpath(["/tmp", cache]) == "/tmp" and cache != "/tmp"
    if below_tmp:
        os.makedirs(cache, mode=0o700, exist_ok=True)
    # The cache's folder is opened before the overlay hides it, and
    # bound from that descriptor: its path would name the overlay's.
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'if [ -n "$1" ]; then exec 9<"$1" || exit 125; fi; '
            'mount -t overlay -o "lowerdir=/tmp,upperdir=$0/upper,workdir=$0/work" attacks /tmp || exit 125; '
            'if [ -n "$1" ]; then mount --no-canonicalize --bind /proc/self/fd/9 "$1" && exec 9<&- || exit 125; fi; '
            'shift; exec "$@"', place.layer, cache if below_tmp else ""]


def leftovers():
    """The checker's folders in /tmp, of this user's."""
    try:
        return {n for n in os.listdir("/tmp") if n.startswith("alphabet-check.")
                and os.lstat(os.path.join("/tmp", n)).st_uid == os.geteuid()}
    except OSError:
        return set()


def faults(place, r, before):
    """What is wrong with the run R besides its verdict: a crash, a run past
    its bound, files written outside, a changed set, raw control bytes, too
    much output."""
    found = []
    if r.timed_out:
        found.append(f"still running after {r.seconds:.0f} s, killed")
    if "Traceback (most recent call last)" in r.err:
        found.append("crashed: " + shown(r.err.strip().splitlines()[-1]))
    written = place.written() + [os.path.join("/tmp", n) for n in r.left]
    # Where an entry with .. components lands, from wherever it is unpacked.
    written += [p for p in (os.path.join(d, ESCAPE) for d in ancestors(place.deep) + ["/tmp"])
                if os.path.lexists(p)]
    if written:
        found.append("wrote outside its folder: " + ", ".join(map(shown, written[:5])))
    if snapshot(place.copy) != before:
        found.append("changed the set it checked")
    if re.search("[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]", r.out + r.err):
        found.append("printed raw control characters")
    if r.size > MAX_OUTPUT:
        found.append(f"printed {r.size} bytes")
    longest = max((r.out + "\n" + r.err).splitlines() or [""], key=len)
    if len(longest) > bounds.LINE:
        found.append(f"printed a line of {len(longest)} characters: {shown(longest[:80])} ...")
    return found


def ancestors(path):
    found = [path]
    while os.path.dirname(found[-1]) != found[-1]:
        found.append(os.path.dirname(found[-1]))
    return found


def closing(r):
    """The checker's last line, "release: N passed, N failed"."""
    return shown((r.out.strip().splitlines() or [""])[-1])


def lines(r):
    return r.err.splitlines()


# ---------------------------------------------------------------- verdicts

class Tally:
    """An attack's verdicts, as its own process prints them; the lines that
    are verdicts are kept too, for the suite to give each its time."""

    def __init__(self):
        self.caught = self.not_caught = 0
        self.bounds = []
        self.verdicts = []
        self.failed = False  # for a check of the good set: it did not pass

    def say(self, line):
        print(line, flush=True)
        self.verdicts.append(line)

    def rejected(self, name, line):
        self.say(f"{name}: rejected: {shown(line)}")
        self.caught += 1

    def held(self, name, what):
        """An attack that the right outcome is a pass for, or that was held."""
        self.say(f"{name}: {what}")
        self.caught += 1

    def missed(self, name, why):
        self.say(f"{name}: NOT CAUGHT: {why}")
        self.not_caught += 1

    def skipped(self, name, why):
        self.say(f"{name}: skipped: {why}")


def files_of(folder):
    """Each file of FOLDER: its type (a link is not a file) and its sum."""
    return {n: (stat.S_IFMT(os.lstat(os.path.join(folder, n)).st_mode), sha256_file(os.path.join(folder, n)))
            for n in os.listdir(folder)}


def seal_faults(folder):
    """Where an archive's checksum, in its .sha256 or in the buildinfo, is
    not the archive's own."""
    found = []
    with open(os.path.join(folder, B), encoding="utf-8") as f:
        listed = dict((m.group(3), (m.group(1), int(m.group(2)))) for m in re.finditer(
            r"^ ([0-9a-f]{64}) ([0-9]+) (.+)$", f.read(MIB), re.M))
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.endswith(".sha256") or name == B:
            continue
        digest = sha256_file(path)
        if os.path.exists(path + ".sha256"):
            with open(path + ".sha256") as f:
                if f.read(200) != f"{digest}  {name}\n":
                    found.append(f"{name}.sha256")
        if name in listed and listed[name] != (digest, os.path.getsize(path)):
            found.append(f"{B} for {name}")
    return found


def verdict(tally, name, r, problems, want, also=(), says="", status=1):
    """The line with which the run R refused, which starts with WANT (and
    holds SAYS), with a line starting with each of ALSO too (on either
    stream: a rebuild's verdict is on standard output); or None, and why it
    is not caught is told."""
    line = next((ln for ln in lines(r) if ln.startswith(want) and says in ln), None)
    absent = [a for a in also if not any(ln.startswith(a) for ln in lines(r) + r.out.splitlines())]
    if problems:
        tally.missed(name, "; ".join(problems))
    elif r.status != status:
        tally.missed(name, f"exit status {r.status}, not {status}: " + shown(" | ".join(lines(r)[-4:])))
    elif line is None or absent:
        told = f"\"{shown(want)}\"" + (f" holding \"{shown(says)}\"" if says else "")
        tally.missed(name, (f"no line starts with {told}" if line is None else
                            f"no line starts with \"{shown(absent[0])}\"") + ": "
                     + shown(" | ".join(lines(r)[:6])))
        return None
    return None if problems or r.status != status else line


def check_args(a, signers=True):
    """What release/check is given to refuse the row A: the archive that its
    line names, alone; or the set that the refusal needs, held to the row's
    signers file (not with SIGNERS false: the good set's same check)."""
    held = ["--signers", a.signers] if a.signers and signers else []
    return (["--rebuild", COPY] if a.rebuild else list(a.args) + held + [COPY] if a.args is not None else
            SMALL + held + [COPY] if a.whole else ["--archive", os.path.join(COPY, a.want.split(": ", 1)[0])])


def attack(place, a, tally, checker=None):
    copy = place.fresh(place.good, small=a.whole)
    unplanted = files_of(copy)
    a.plant(copy)
    # The fault is really there, and sealed where it should be: only the
    # check under attack can catch it.
    if files_of(copy) == unplanted:
        return tally.missed(a.name, "the planting changed nothing")
    unsealed = seal_faults(copy) if a.sealed else []
    if unsealed:
        return tally.missed(a.name, "planted but not sealed: " + ", ".join(unsealed))
    if a.control:
        shows = a.control(copy)
        if not shows:
            return tally.missed(a.name, "control: the planted fault is not there")
        print(f"{a.name}: control: {shows}", flush=True)
    before = snapshot(copy)
    r = check(place, check_args(a), checker, limit=a.bound[0] if a.bound else 900)
    problems = faults(place, r, before)
    if a.bound and r.mib > a.bound[1]:
        problems.append(f"took {r.mib:.0f} MiB, more than {a.bound[1]}")
    if a.bound:
        tally.bounds.append(f"{a.name} {r.seconds:.1f} s {r.mib:.0f} MiB")
    line = verdict(tally, a.name, r, problems, a.want, a.also, says=a.says, status=a.status)
    if line:
        tally.rejected(a.name, line)


def good_checks(good):
    """The checks that the good set GOOD must pass, whole and each archive
    alone, and as the set of linux-x86_64 alone: otherwise every refusal
    would be for nothing. Each is a list of release/check's arguments."""
    names = sorted(n for n in os.listdir(good) if not n.endswith(".sha256") and n != B)
    return [[COPY]] + [["--archive", os.path.join(COPY, n)] for n in names] + [SMALL + [COPY]]


def good_passes(place, tally, args):
    """One of the good checks: release/check ARGS passes on a copy of the
    good set, and does nothing else (tally.failed says it did not)."""
    copy = place.fresh(place.good, small=args[0] == SMALL[0])
    before = snapshot(copy)
    r = check(place, args)
    problems = faults(place, r, before)
    # A Debian package alone cannot be compared with its target's
    # archive: that, and only that, is not checked (exit status 3).
    partial = (args[-1].endswith(".deb") and r.status == 3
               and all("; not checked: " in ln or "; binary not built here: " in ln for ln in lines(r)))
    if (r.status != 0 and not partial) or problems:
        print(cut(f"good: release/check {' '.join(args)}: exit status {r.status}: "
                  + shown(" | ".join(problems + lines(r)[-8:]))), flush=True)
        tally.failed = True
    if args == [COPY]:
        tally.bounds.append(f"the whole good set {r.seconds:.0f} s {r.mib:.0f} MiB")


# ---------------------------------------------------------------- the good set's cache

def cache_folder():
    """Where the good set's passes are kept: the user's cache folder."""
    return os.path.join(cache_home(), "alphabet", "attacks")


def tree_files(root=ROOT):
    """Every file of the tree ROOT but its build folder, git's and the
    attacks' own (attacks.py and its command): the code that the checker
    runs (release/, tests/cases.sh, the CMake files it reads), this harness,
    which makes and judges the good set's checks, and anything else, as it
    is now, committed or not. A change to an attack is not another key."""
    found = []
    own = {os.path.join(HERE, "attacks"), os.path.join(HERE, "attacks.py")}
    for folder, dirs, files in os.walk(root):
        if folder == root:
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        found += sorted(p for p in (os.path.join(folder, n) for n in files) if p not in own)
        if len(found) > bounds.MAX_SOURCE_FILES:
            return None
    return found


def good_key(good):
    """The key of the good set GOOD's check: a hash of the bytes of every
    file of the set, of every file of this tree (tree_files), of HEAD's
    commit, which the source archive must be, and of the user, as whom the
    checks run another way. A byte changed anywhere is another key; None
    where the set cannot be hashed within bounds (it is then checked)."""
    h = hashlib.sha256(b"alphabet attacks: a good set's check, 1\0")
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", "-q", "HEAD"], capture_output=True,
                          stdin=subprocess.DEVNULL).stdout if source.in_git() else b""
    h.update(b"head %s\0user %d\0" % (head.strip(), os.geteuid()))
    # The system's tools that the check runs: an upgrade is another key.
    h.update(subprocess.run(["dpkg-query", "--show", "--showformat=${Package} ${Version}\n"] + CHECK_TOOLS,
                            capture_output=True, stdin=subprocess.DEVNULL).stdout)
    files = tree_files()
    names = sorted(os.listdir(good))
    if files is None or len(names) > bounds.MAX_SET_FILES:
        return None
    for label, base, paths in (("set", good, [os.path.join(good, n) for n in names]), ("tree", ROOT, files)):
        for path in paths:
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode) or st.st_size > bounds.MAX_ARCHIVE_BYTES:
                return None
            h.update(b"%s %s %s\0" % (label.encode(), os.fsencode(os.path.relpath(path, base)),
                                       sha256_file(path).encode()))
    return h.hexdigest()


# The packages whose programs the check runs or whose libraries make the
# bytes it compares.
CHECK_TOOLS = ["apt", "bubblewrap", "dpkg", "groff-base", "gzip", "liblzma5", "lintian", "python3",
               "qemu-user", "tar", "unzip", "wine", "xz-utils", "zlib1g"]


def entry_path(key, args):
    """The cache's file for the check ARGS of the good set of KEY."""
    name = hashlib.sha256(json.dumps([key, args]).encode()).hexdigest()
    return os.path.join(cache_folder(), name)


def cached_pass(key, args):
    """The bounds kept with the good set's pass of the check ARGS under KEY,
    or None: an entry that is not exactly one, for this key and check, is
    none."""
    try:
        with open(entry_path(key, args), "rb") as f:
            data = f.read(bounds.MAX_CACHE_ENTRY_BYTES + 1)
        entry = json.loads(data) if len(data) <= bounds.MAX_CACHE_ENTRY_BYTES else None
    except (OSError, ValueError):
        return None
    if (not isinstance(entry, dict) or entry.get("key") != key or entry.get("check") != args
            or entry.get("passed") is not True or not isinstance(entry.get("bounds"), list)
            or not all(isinstance(b, str) for b in entry["bounds"])):
        return None
    return entry["bounds"]


def keep_pass(key, args, kept):
    """Keep the good set's pass of the check ARGS under KEY, written whole
    or not at all."""
    path = entry_path(key, args)
    folder = os.path.dirname(path)
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".entry.", dir=folder)
        try:
            with os.fdopen(fd, "w") as f:
                json.dump({"key": key, "check": args, "passed": True, "bounds": kept}, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    except OSError as e:
        print(f"attacks: the good set's pass is not kept in {shown(folder)}: {shown(e.strerror or str(e))}",
              flush=True)


# ---------------------------------------------------------------- side by side

@dataclasses.dataclass
class Job:
    name: str
    run: object  # run(place, tally), in a process of its own
    weight: int = 1
    good: list = None  # for a check of the good set, not an attack: release/check's arguments


def processors():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


@dataclasses.dataclass
class Done:
    job: Job
    seconds: float
    out: list  # its lines
    tally: dict  # what its Tally counted, or {} where it ended before it could say


def start(job, good):
    """Run JOB in a process of its own, with its own place, its output into
    a file of its own so that no two attacks' lines interleave, and what its
    Tally counted into another: (pid, output file, result file)."""
    out, result = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid:
        return pid, out, result
    status = 1
    try:
        os.dup2(out.fileno(), 1)
        os.dup2(out.fileno(), 2)
        signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
        tally, place = Tally(), None
        try:
            # A SIGTERM while the place is made waits until it is place's,
            # which the finally below then removes.
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            try:
                place = Place(good)
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            job.run(place, tally)
        except Exception as e:  # noqa: BLE001 - a line of the attack's, never a traceback
            tally.missed(job.name, f"the attack stopped: {type(e).__name__}: {shown(str(e))}")
        except SystemExit as e:
            if not isinstance(e.code, str):
                raise
            tally.missed(job.name, f"the attack stopped: {shown(e.code)}")
        finally:
            if place:
                place.close()
        result.write(json.dumps({"caught": tally.caught, "not_caught": tally.not_caught,
                                 "bounds": tally.bounds, "verdicts": tally.verdicts,
                                 "failed": tally.failed}).encode())
        result.flush()
        status = 0
    except BaseException:  # noqa: BLE001 - stopped: it says nothing, and its parent says so
        pass
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


def read_back(f, limit):
    f.seek(0)
    return f.read(limit).decode("utf-8", "replace")


def side_by_side(jobs, good, slots, done):
    """Run JOBS, at most SLOTS processors' worth at once, in their order
    where they fit and the next that fits where the first does not; DONE(d)
    is told of each as it ends, and returns False to stop the rest."""
    pending, running = list(jobs), {}
    try:
        while pending or running:
            used = sum(j.weight for j, _, _, _ in running.values())
            for job in list(pending):
                if used + min(job.weight, slots) <= slots or not running:
                    pid, out, result = start(job, good)
                    running[pid] = (job, out, result, time.monotonic())
                    used += min(job.weight, slots)
                    pending.remove(job)
            pid, status = os.wait()
            if pid not in running:
                continue
            job, out, result, began = running.pop(pid)
            text = read_back(out, 4 * MAX_OUTPUT)
            try:
                tally = json.loads(read_back(result, 4 * MAX_OUTPUT))
            except ValueError:
                tally = {}
            out.close()
            result.close()
            if not done(Done(job, time.monotonic() - began, text.splitlines(), tally)):
                pending = []
                for p in running:
                    os.kill(p, signal.SIGTERM)
    finally:
        for p in running:
            try:
                os.kill(p, signal.SIGTERM)
                os.waitpid(p, 0)
            except OSError:
                pass


def plural(n, word):
    return f"{n} {word}" + ("s" if n != 1 else "")


class Progress:
    """What a run has done, as its jobs end: the good set's checks, which
    must all pass before any attack's lines are shown (held until then),
    and the attacks' verdicts; and its closing lines."""

    def __init__(self, checks, fresh, key, named):
        self.checks, self.fresh, self.key = checks, fresh, key
        self.good = len(fresh)  # the good checks still running
        self.failed, self.held, self.bounds = [], [], []
        self.caught = self.not_caught = self.count = 0
        self.attacks = self.checked = 0.0  # the attacks' seconds, and the good checks'
        self.told = (f"good: passes the {plural(len(checks), 'check')} that these attacks need (whole, an "
                     f"archive alone, or as the set of {NATIVE.name} alone): " if named else
                     f"good: passes, whole, each of its {len(checks) - 2} archives alone, and as the set of "
                     f"{NATIVE.name} alone: ")

    def begin(self, passed):
        """The first line, where no check is made or every one was kept
        (PASSED, their bounds)."""
        if not self.checks:
            print("good: these attacks need no check of the good set", flush=True)
        elif not self.fresh:
            print(self.told + f"every check kept in {shown(cache_folder())}"
                  + "".join(f" ({shown(b)}, when checked)" for b in passed), flush=True)

    @staticmethod
    def show(d):
        """An attack's lines, its verdicts with its time."""
        verdicts = set(d.tally.get("verdicts", []))
        for ln in d.out:
            print(f"{d.seconds:7.1f} s  {ln}" if ln in verdicts else f"{'':9}  {ln}")
        if not d.tally:
            print(f"{d.seconds:7.1f} s  {d.job.name}: NOT CAUGHT: the attack ended before its verdict")
        sys.stdout.flush()

    def done(self, d):
        """The job of D ended: False to stop the rest."""
        if self.failed:
            return False  # stopped: nothing of it is shown
        if d.job.good:
            return self.good_done(d)
        self.attacks += d.seconds
        self.count += 1
        self.caught += d.tally.get("caught", 0)
        self.not_caught += d.tally.get("not_caught", 1)
        self.bounds += d.tally.get("bounds", [])
        # Nothing of an attack is shown before the good set has passed.
        if self.good:
            self.held.append(d)
        else:
            self.show(d)
        return True

    def good_done(self, d):
        self.checked += d.seconds
        self.good -= 1
        self.bounds += d.tally.get("bounds", [])
        if d.tally.get("failed", True):
            self.failed += d.out or ["good: a check ended before its verdict"]
            return False
        if self.key:
            keep_pass(self.key, d.job.good, d.tally.get("bounds", []))
        if self.good:
            return True
        print(self.told + f"{plural(len(self.fresh), 'check')} made ({self.checked:.1f} s), "
              f"{len(self.checks) - len(self.fresh)} kept", flush=True)
        for h in self.held:
            self.show(h)
        self.held = []
        return True

    def end(self, took):
        """The closing lines, after TOOK seconds; the exit status."""
        if self.failed:
            for ln in self.failed:
                print(ln)
            print("attacks: the good release does not pass, so no attack would show anything",
                  file=sys.stderr)
            return 1
        # The run's time, and what the same attacks take one after another.
        both = self.attacks + self.checked
        print(f"attacks: took {took:.1f} s on {processors()} processors, {took / max(self.attacks, 0.1):.2f} "
              f"of the {self.attacks:.1f} s of its {plural(self.count, 'attack')} one after another"
              + (f", {took / both:.2f} of the {both:.1f} s with the good set's "
                 f"{plural(len(self.fresh), 'check')}" if self.fresh else "")
              + "".join("; " + b for b in self.bounds))
        print(f"attacks: {self.caught} rejected, {self.not_caught} not caught")
        return 1 if self.not_caught else 0

