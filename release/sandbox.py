"""The sandbox that someone else's code runs in (an archive's binary, groff
on its manual page, tar and unzip on an archive, lintian, dpkg-deb and apt
on its package), and the test table run there against a binary, natively
or under its target's emulator. (The packers that the repacking runs on the
host, tar, gzip and dpkg-deb --build, pack only what the checker's readers
read, as release/make packs it.)

The sandbox gives them nothing of the host: a user that is not root on the
host (nobody, when the checker is root), their own user, pid, ipc, network,
uts and cgroup namespaces and /proc, the system folders read-only, /dev
read-only, an environment made from nothing, and nothing they start
outlives the check. Each run is bounded, each bound in bounds.py:

- what it writes, in all: its /tmp in memory (SANDBOX_TMP_BYTES, which
  holds its home and TMPDIR) and its output (SANDBOX_FILE_BYTES),
  SANDBOX_WRITE_BYTES together; the folders it is given are read-only to it,
  but for the result files that the checker makes for it (the unpacked
  tree's tar, what dpkg-deb reads), each of a file's bound;
- each process's memory: its address space (SANDBOX_MEMORY), natively and
  under qemu; wine reserves more address space than that before it runs
  anything, so under wine a process gets WINE_ADDRESS_SPACE and its private
  writable memory is bounded to SANDBOX_MEMORY instead (RLIMIT_DATA). These
  are rlimits, one process at a time;
- its processes: RUN_PROCESSES, in a pids group of cgroup v1 of the run's
  own where the checker can make one (as root), so that a set whose binary
  holds every process it can get takes none of another check's
  (binary-holds-processes); elsewhere SANDBOX_PROCESSES through
  RLIMIT_NPROC, which counts every process of the sandbox's user together,
  so that beside such a set a check may be refused a process. A run in a
  group takes a quarter of that at most: a check with no group of its own
  (in a root without cgroups, in a rebuild's sandbox) still has the rest.
  Where the system refuses bwrap a process or a namespace (EAGAIN, ENOMEM,
  ENOSPC), the archive is "not checked", exit 3, naming the limit
  (processes-refused), never refused: the sandbox's first command writes a
  byte to a pipe, and without it what failed is bwrap's own, not what the
  set's code said. A run's groups have random names (a pid names a process
  in one pid namespace only) and are held by a flock of the checker's; each
  checker's first group removes those whose lock is free, left by a checker
  that was SIGKILLed or ended with its pid namespace (killed-checker,
  group-name-taken);
- what its processes take together, their pages and its /tmp:
  SANDBOX_MEMORY_ALL, where the checker can make a memory group of cgroup v1
  for the run (as root); a case that reaches it is refused. Elsewhere each
  process alone is bounded, and the attack binary-forks-memory is skipped,
  saying why;
- a case of the test table whose largest process reached more than
  CASE_MEMORY_USED resident is refused, and so is one that filled its /tmp,
  whatever it did then.

Every case runs on its own, with standard input from /dev/null, for at most
CASE_SECONDS (the slowest, under wine, takes a few), and the whole table for
at most TABLE_SECONDS: the first case that runs out of time ends the
archive's table, so a binary that never ends costs one case's time, and one
that is slow in every case (binary-slow) the table's. Under wine, a first
start without the binary sets the prefix up, and the cases find it
read-only.

A set's own code (its release/make, CMake files, build and tests) runs only
in the sandbox made for a build (BuildSandbox), for the binaries' builds of
confirm.py and for the rebuild: the same user and namespaces, its own /dev
and a /tmp in memory (BUILD_TMP_BYTES), the system folders (this host's, or
a rebuild's root's) read-only with dpkg's database, which its buildinfo
reads, and only its own run folder writable; it ends with the checker. Its
release/make checks what it made in a sandbox of its own: bubblewrap nests,
as an unprivileged user namespace inside the first, each with its own /proc.

The sandbox needs unprivileged user namespaces. In a chroot, or a container
that forbids them, bubblewrap cannot make its namespaces, and the verdict
says so: enter a root with bubblewrap (bwrap --bind ROOT / --dev /dev --bind
/proc /proc ..., as .ci/debian does) rather than with chroot, or allow them
(kernel.unprivileged_userns_clone=1, user.max_user_namespaces above 0)."""

import errno
import fcntl
import os
import platform
import re
import resource
import secrets
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import bounds
import source
from common import SYSTEM_PATH, Failure, base_env, run, shown, shown_path

# The user that the sandbox runs as when the caller is root: nobody.
SANDBOX_UID = 65534


def mapped(uid):
    """Whether this process's user namespace has the user UID."""
    try:
        with open("/proc/self/uid_map", encoding="ascii") as f:
            ranges = [tuple(map(int, line.split())) for line in f.read(bounds.SYSTEM_FILE_BYTES).splitlines()]
    except (OSError, ValueError):
        return True  # no user namespaces here: every user is the host's
    return any(inside <= uid < inside + count for inside, _, count in ranges)


class Sandbox:
    """bubblewrap, with nothing of the host: its own user, pid, ipc, network,
    uts and cgroup namespaces, its own /proc, /dev and /tmp, the system's
    folders read-only, a folder of tools read-only and a run folder of its
    own read-write, an environment made from nothing; started as nobody when
    the checker is root, so that its user is not root on the host either;
    ended, with all it started, when it ends or the checker does."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.runs = 0
        self.reason = None
        bwrap = shutil.which("bwrap", path=SYSTEM_PATH)
        self.prefix = [bwrap] if bwrap else []
        if not bwrap:
            self.reason = ("bwrap (bubblewrap) is not installed, and the checker runs the "
                           "archive's binary and groff only in its sandbox")
        elif os.geteuid() == 0:
            setpriv = shutil.which("setpriv", path=SYSTEM_PATH)
            if not mapped(SANDBOX_UID):
                self.reason = (f"run as root in a user namespace that maps no user {SANDBOX_UID} "
                               "(unshare -r, say), it has no user but root to run the sandbox as")
            elif not setpriv:
                self.reason = ("run as root, it runs the sandbox as nobody with setpriv "
                               "(util-linux), which is not installed")
            self.prefix = [setpriv, f"--reuid={SANDBOX_UID}", f"--regid={SANDBOX_UID}",
                           "--clear-groups", bwrap]
        self.probed = False
        # Whether the last bounded run's processes together took all the
        # memory that a run may (where a memory group bounds the sum).
        self.overdrawn = False

    def usable(self):
        """Why the sandbox cannot be had here, or None once it works."""
        if self.reason or self.probed:
            return self.reason
        self.probed = True
        tools, run = self.folders()
        try:
            status, out, timed_out = self.run(tools, run, ["true"], bounds.TOOL_SECONDS)
        except Refused as e:
            self.reason = str(e)
            return self.reason
        if status != 0:
            self.reason = f"bwrap cannot make its sandbox here: {shown(out.decode('utf-8', 'replace'))}"
        return self.reason

    @staticmethod
    def result_files(run, names):
        """Make the empty files NAMES in RUN, which a bounded run may write
        (and nothing else of RUN), as the sandbox's user."""
        for name in names:
            path = os.path.join(run, name)
            with open(path, "wb"):
                pass
            if os.geteuid() == 0:
                os.chown(path, SANDBOX_UID, SANDBOX_UID)

    def folders(self):
        """A new pair: TOOLS, which the checker fills and the sandbox reads,
        and RUN, which belongs to the sandbox's user."""
        self.runs += 1
        base = os.path.join(self.tmp, f"sandbox-{self.runs}")
        tools, run = os.path.join(base, "tools"), os.path.join(base, "run")
        for folder in (base, tools, run, os.path.join(run, "home"), os.path.join(run, "tmp")):
            os.mkdir(folder)
            os.chmod(folder, 0o755)
        if os.geteuid() == 0:
            for folder in (run, os.path.join(run, "home"), os.path.join(run, "tmp")):
                os.chown(folder, SANDBOX_UID, SANDBOX_UID)
        return tools, run

    def command(self, tools, run, args, ascii_tools=None, system="/", tmp_bytes=None, build=False,
                net=False, results=None):
        """bwrap's command line for ARGS, with the system folders of SYSTEM
        (this host's /, or a Debian root); BUILD adds dpkg's database, which
        a build's buildinfo asks what made it, and TZ=UTC; NET keeps the
        host's network, for apt to fetch the archive's package lists.
        RESULTS (a list of names of files in RUN, made by the caller) makes
        it a bounded run: RUN read-only but for those files, and home and
        TMPDIR in the /tmp in memory, so that all it writes is within
        bounds.SANDBOX_TMP_BYTES and those files' bounds."""
        cmd = self.prefix + ["--unshare-all"] + (["--share-net"] if net else []) + [
                             "--die-with-parent", "--new-session",
                             "--proc", "/proc", "--dev", "/dev"]
        if results is not None:
            # bwrap's /dev is a tmpfs of its own, without a bound: read-only,
            # its devices still work.
            cmd += ["--remount-ro", "/dev"]
        cmd += ["--size", str(tmp_bytes or (bounds.SANDBOX_TMP_BYTES if results is not None
                                            else bounds.SANDBOX_FILE_BYTES)), "--tmpfs", "/tmp",
                "--ro-bind", os.path.join(system, "usr"), "/usr"]
        for d in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            path = os.path.join(system, d)
            if os.path.islink(path):
                cmd += ["--symlink", os.readlink(path), "/" + d]
            elif os.path.isdir(path):
                cmd += ["--ro-bind", path, "/" + d]
        # Wine reads the fonts' caches there: where it finds none, fontconfig
        # wants to write one and says on standard error that it cannot.
        for d in ("var/cache/fontconfig",) + (("var/lib/dpkg",) if build else ()):
            if os.path.isdir(os.path.join(system, d)):
                cmd += ["--ro-bind", os.path.join(system, d), "/" + d]
        cmd += ["--ro-bind", os.path.join(system, "etc"), "/etc", "--ro-bind", tools, tools]
        if results is None:
            cmd += ["--bind", run, run]
        else:
            cmd += ["--ro-bind", run, run]
            for name in results:
                cmd += ["--bind", os.path.join(run, name), os.path.join(run, name)]
        if system != "/" and os.geteuid() != 0:
            # In a root, a user who is not root builds as nobody, as root's
            # rebuild does: the one user that every root's /etc/passwd knows
            # (wine does not start as a user it cannot name).
            cmd += ["--uid", str(SANDBOX_UID), "--gid", str(SANDBOX_UID)]
        home, tmp = os.path.join(run, "home"), os.path.join(run, "tmp")
        if ascii_tools:
            # For a program that cannot open files below a path that is not
            # ASCII (lintian, through Path::Tiny), as the checker's own may
            # be: TOOLS again at that path, and the sandbox's /tmp to work in.
            cmd += ["--ro-bind", tools, ascii_tools]
            run = home = tmp = "/tmp"
        elif results is not None:
            home = tmp = "/tmp"
        return cmd + ["--chdir", run, "--clearenv", "--setenv", "PATH", "/usr/bin:/bin",
                      "--setenv", "HOME", home, "--setenv", "TMPDIR", tmp,
                      "--setenv", "LC_ALL", "C.UTF-8"] + (["--setenv", "TZ", "UTC"] if build else []) + \
            ["--"] + args

    def spawn(self, cmd, run, out, seconds, memory=None, data=None, file_bytes=None):
        """Run the bwrap command CMD, its output into the file OUT, with
        stdin from /dev/null and the sandbox's limits, for SECONDS at most:
        (status, timed out). MEMORY bounds each process's address space,
        DATA its private writable memory (what an emulator that reserves
        more address space than that is bounded by), FILE_BYTES each file
        it writes (else bounds.SANDBOX_FILE_BYTES). Stopped, the caller ends
        it too. Where the system refuses bwrap a process or a namespace,
        Refused."""
        size = file_bytes or bounds.SANDBOX_FILE_BYTES
        group = RunGroup(bounds.SANDBOX_MEMORY_ALL if memory else None)
        nproc = None

        def limits():
            group.enter()
            _lower(resource.RLIMIT_FSIZE, size)
            _lower(resource.RLIMIT_CORE, 0)
            if nproc is not None:
                _lower(resource.RLIMIT_NPROC, nproc)
            if memory:
                _lower(resource.RLIMIT_AS, memory)
            if data:
                _lower(resource.RLIMIT_DATA, data)
        # The run's first command, in the sandbox, writes a byte to its
        # standard input, a pipe, before it runs ARGS with /dev/null there:
        # without that byte, what failed is bwrap itself, and all it said is
        # its own, never what the sandbox ran.
        status_r, status_w = os.pipe()
        os.set_blocking(status_r, False)
        at = cmd.index("--", len(self.prefix)) + 1
        cmd = cmd[:at] + ["/bin/sh", "-c", STARTED, "sh"] + cmd[at:]
        try:
            group.make()
            # A pids group bounds the run's processes; elsewhere RLIMIT_NPROC
            # does, with every other process of its user.
            if not group.bounds_processes():
                nproc = bounds.SANDBOX_PROCESSES
            try:
                p = subprocess.Popen(cmd, stdin=status_w, stdout=out, stderr=subprocess.STDOUT,
                                     cwd="/", preexec_fn=limits, start_new_session=True,
                                     env=base_env(os.path.join(run, "home"), os.path.join(run, "tmp")))
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.ENOMEM):
                    raise Refused(f"the system refused the checker a process ({shown(e.strerror)}; "
                                  f"{_process_limits(os.getuid(), None)})") from None
                raise
            os.close(status_w)
            status_w = None
            try:
                status, timed_out = p.wait(seconds), False
            except subprocess.TimeoutExpired:
                # bwrap's --die-with-parent ends everything it started.
                os.killpg(p.pid, signal.SIGKILL)
                status, timed_out = p.wait(), True
            except BaseException:  # the caller is stopped: so is the sandbox
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                raise
            if status != 0 and not timed_out:
                _refused(status_r, out.name, nproc)
            return status, timed_out
        finally:
            os.close(status_r)
            if status_w is not None:
                os.close(status_w)
            # A stop now would leave the group: it waits until it is gone.
            stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
            held = signal.pthread_sigmask(signal.SIG_BLOCK, stops)
            try:
                self.overdrawn = group.overdrawn()
                group.close()
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)

    def run(self, tools, run, args, seconds, memory=bounds.SANDBOX_MEMORY, ascii_tools=None,
            results=None, data=None, file_bytes=None):
        """Run ARGS in the sandbox for SECONDS at most, bounded as command()
        and spawn() say: (status, the first bounds.OUTPUT_BYTES of its
        output, timed out)."""
        log = os.path.join(os.path.dirname(run), "output")
        with open(log, "wb") as out:
            status, timed_out = self.spawn(self.command(tools, run, args, ascii_tools, results=results),
                                           run, out, seconds, memory, data, file_bytes)
        # A bounded run writes on the host within its bounds alone: where it
        # failed and the host's folder is full, that folder was too small.
        if results is not None and status != 0 and not timed_out and no_room(run):
            folder, what = tmp_place(self.tmp)
            raise Refused(f"{what} {shown_path(folder)} is full ({os.strerror(errno.ENOSPC)}), and what the "
                          "sandbox gives back is written there")
        with open(log, "rb") as f:
            output = f.read(bounds.OUTPUT_BYTES)
        os.unlink(log)
        return status, output, timed_out


# What the sandbox runs first: it says that the sandbox was made.
STARTED = 'printf x >&0 && exec "$@" </dev/null'


def _refused(started, log, nproc):
    """Where bwrap itself failed (no byte came from the pipe STARTED) for
    want of a process, memory or a namespace, as its last line (or
    setpriv's, which starts it as nobody) in the file LOG says: Refused,
    naming the limit. NPROC is the RLIMIT_NPROC that the run had, or None
    for the one it inherited."""
    try:
        if os.read(started, 1):
            return
    except BlockingIOError:
        pass
    with open(log, "rb") as f:
        f.seek(max(0, os.fstat(f.fileno()).st_size - bounds.SYSTEM_FILE_BYTES))
        said = [ln for ln in f.read(bounds.SYSTEM_FILE_BYTES).decode("utf-8", "replace").splitlines()
                if ln.startswith(("bwrap: ", "setpriv: "))]
    if not said:
        return
    line = shown(said[-1])[:bounds.QUOTED_LINE]
    uid = SANDBOX_UID if os.geteuid() == 0 else os.getuid()
    if os.strerror(errno.EAGAIN) in line or os.strerror(errno.ENOMEM) in line:
        raise Refused(f"the system refused the sandbox a process ({line}; {_process_limits(uid, nproc)})")
    if os.strerror(errno.ENOSPC) in line:
        counts = ", ".join(f"user.max_{kind}_namespaces {_sysctl('user/max_' + kind + '_namespaces')}"
                           for kind in ("user", "pid"))
        raise Refused(f"the system refused the sandbox a namespace ({line}; {counts})")


def _process_limits(uid, nproc):
    """The limits on the processes of UID that a refused process met."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    if nproc is None:
        nproc = soft
    elif hard != resource.RLIM_INFINITY:
        nproc = min(nproc, hard)  # as _lower() set it
    limit = "unlimited" if nproc == resource.RLIM_INFINITY else str(nproc)
    return f"RLIMIT_NPROC {limit} for uid {uid}, kernel.pid_max {_sysctl('kernel/pid_max')}"


def _sysctl(name):
    try:
        with open(os.path.join("/proc/sys", name), encoding="ascii") as f:
            return f.read(bounds.SYSTEM_FILE_BYTES).strip()
    except OSError:
        return "unknown"


class Refused(Exception):
    """The system refused the checker what a sandboxed run needs (a process,
    a namespace, its cgroup): a limit of this system, so what the run was
    for could not be checked here; its text names the limit."""


# The start of the name of each group that the checker makes, and the
# names that it sweeps: those of its own making (of 64 random bits), never
# another program's.
GROUP_PREFIX = "alphabet-check-"
GROUP_NAME = re.compile(re.escape(GROUP_PREFIX) + "[0-9a-f]{16}")


class RunGroup:
    """The cgroups of one sandboxed run, below the checker's own in cgroup
    v1's memory and pids hierarchies, made where the checker can make them
    (as root): the memory group bounds what its processes take together,
    their pages and what they write into its /tmp (memory too), where the
    rlimits bound each process alone; the pids group bounds its processes
    as a run of its own, where RLIMIT_NPROC counts them with every other
    process of the same user (nobody's, for every check that root runs),
    so that one run's processes cannot take another's. Elsewhere PATHS is
    empty and each process alone is bounded.

    A group's name is random: a pid names a process in one pid namespace
    only, and checkers of two namespaces would take one name. Its maker
    holds a lock on its folder, which ends with the maker however it ends
    (SIGKILL, the end of its pid namespace): each checker, at its first
    group, removes those that no maker holds."""

    swept = False
    # Those made and not yet closed, of every thread: at its end the
    # checker closes those of a thread that the end cut short.
    live = set()

    def __init__(self, memory=None):
        # {controller: {file: value}}: the bounds of each group.
        self.wanted = {"pids": {"pids.max": bounds.RUN_PROCESSES}}
        if memory:
            self.wanted["memory"] = {"memory.limit_in_bytes": memory, "memory.memsw.limit_in_bytes": memory}
        self.paths, self.locks = {}, []

    def make(self):
        """Make them, where they can be made. Called within the try whose
        finally closes them, so that a stop at any point leaves none. Where
        the checker may make a group and cannot, Refused."""
        RunGroup.live.add(self)
        for controller, limits in self.wanted.items():
            base = own_cgroup(controller)
            if base is None:
                continue
            if not RunGroup.swept:
                sweep(base)
            path = self._made(base)
            self.paths[controller] = path
            try:
                for name, value in limits.items():
                    # memsw is there only where swap is accounted.
                    if name == "memory.memsw.limit_in_bytes" and not os.path.exists(os.path.join(path, name)):
                        continue
                    with open(os.path.join(path, name), "w", encoding="ascii") as f:
                        f.write(str(value))
            except OSError as e:
                raise Refused(f"the checker cannot bound its {controller} group {shown(path)}: "
                              f"{shown(e.strerror or str(e))}") from None
        RunGroup.swept = True

    def _made(self, base):
        """A new group of a random name in BASE, locked: its path."""
        why = None
        for _ in range(bounds.GROUP_TRIES):
            path = os.path.join(base, GROUP_PREFIX + secrets.token_hex(8))
            try:
                os.mkdir(path)
                fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
            except FileExistsError:
                continue
            except OSError as e:
                why = e.strerror or str(e)
                continue
            self.locks.append(fd)
            try:
                # Another checker's sweep may have taken it between the mkdir
                # and the lock: then it is gone, or locked by that sweep.
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.stat(path).st_ino == os.fstat(fd).st_ino:
                    return path
            except OSError:
                pass
        raise Refused(f"the checker cannot make a group in {shown(base)}: "
                      f"{shown(why or 'every name it tried was taken')}")

    def enter(self):
        """Put this process (a child, before it runs the sandbox) in them."""
        for path in self.paths.values():
            with open(os.path.join(path, "cgroup.procs"), "w", encoding="ascii") as f:
                f.write("0")

    def bounds_processes(self):
        return "pids" in self.paths

    def overdrawn(self):
        """Whether its processes together reached the memory limit: the
        kernel ended one of them for it (its oom_kill count)."""
        path = self.paths.get("memory")
        if path is None:
            return False
        try:
            with open(os.path.join(path, "memory.oom_control"), encoding="ascii") as f:
                counts = dict(line.split()[:2] for line in f.read(bounds.SYSTEM_FILE_BYTES).splitlines()
                              if len(line.split()) >= 2)
            return int(counts.get("oom_kill", "0")) > 0
        except (OSError, ValueError):
            return False

    def close(self):
        """End what is left in them, and remove them."""
        paths, self.paths = self.paths, {}
        for path in paths.values():
            remove_group(path, bounds.STOP_SECONDS * 20)
        locks, self.locks = self.locks, []
        for fd in locks:
            os.close(fd)
        RunGroup.live.discard(self)


def close_groups():
    """Close every group still open: at the checker's end, those of a run
    that a thread of its (a build's) had not ended."""
    for group in list(RunGroup.live):
        group.close()


def remove_group(path, tries):
    """End the processes in the group PATH and remove it, trying TRIES
    times, 50 ms apart: whether it is gone."""
    for _ in range(tries):
        try:
            os.rmdir(path)
            return True
        except FileNotFoundError:  # stopped before it was made
            return True
        except OSError:
            try:
                with open(os.path.join(path, "cgroup.procs"), encoding="ascii") as f:
                    for pid in f.read(bounds.SYSTEM_FILE_BYTES).split():
                        os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
    return False


def sweep(base):
    """Remove the groups in BASE whose maker is gone: no lock holds them.
    What still runs in one of them (bubblewrap ends a sandbox whose
    checker is gone) is ended; one that does not end at once is left to
    the next sweep."""
    try:
        names = [n for n in os.listdir(base) if GROUP_NAME.fullmatch(n)]
    except OSError:
        return
    for name in names:
        path = os.path.join(base, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            remove_group(path, bounds.SWEEP_TRIES)
        except OSError:  # held: its maker runs
            pass
        finally:
            os.close(fd)


def own_cgroup(controller):
    """The folder of this process's cgroup in cgroup v1's hierarchy of
    CONTROLLER, where it may make groups below it; else None."""
    try:
        with open("/proc/self/cgroup", encoding="utf-8") as f:
            groups = f.read(bounds.SYSTEM_FILE_BYTES).splitlines()
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            mounts = f.read(bounds.SYSTEM_FILE_BYTES * 16).splitlines()
    except OSError:
        return None
    own = next((line.split(":", 2)[2] for line in groups
                if line.count(":") >= 2 and controller in line.split(":", 2)[1].split(",")), None)
    if own is None:
        return None
    for line in mounts:
        fields, _, fs = line.partition(" - ")
        fields, fs = fields.split(), fs.split()
        if len(fields) >= 5 and len(fs) >= 3 and fs[0] == "cgroup" and controller in fs[2].split(","):
            root, point = fields[3], fields[4]
            if own == root or own.startswith(root.rstrip("/") + "/"):
                folder = os.path.join(point, own[len(root):].lstrip("/"))
                return folder if os.access(folder, os.W_OK | os.X_OK) else None
    return None


def own_memory_cgroup():
    """The folder of this process's memory group, where it may make groups
    below it; else None."""
    return own_cgroup("memory")


def _lower(which, value):
    """The rlimit WHICH set to VALUE, or left at a lower bound that it
    already has (a check in the rebuild's sandbox, which bounds a file to
    less than a tree's tar)."""
    hard = resource.getrlimit(which)[1]
    if hard != resource.RLIM_INFINITY:
        value = min(value, hard)
    resource.setrlimit(which, (value, value))


def case_output(output):
    text = shown(output.decode("utf-8", "replace").replace("\r\n", "\n"))
    text = " | ".join(line for line in text.split("\\n") if line.strip())
    return text if len(text) <= bounds.CASE_OUTPUT_CHARS else text[:bounds.CASE_OUTPUT_CHARS] + " ..."


# ----------------------------------------------------------------------------
# The test table: its cases against a binary, natively or under its target's
# emulator.

class TestTable:
    """The cases of ROOT's tests/cases.sh, each run in a sandbox of its own
    against a binary."""

    def __init__(self, box, root, tmp):
        self.box, self.root, self.tmp = box, root, tmp
        self.cases = None

    def case_names(self, item):
        if self.cases is None:
            script = os.path.join(self.root, "tests", "cases.sh")
            try:
                out = run(["bash", script, "--list"],
                                 base_env(os.path.join(self.tmp, "home"), os.path.join(self.tmp, "tmp")),
                                 timeout=bounds.TOOL_SECONDS)
            except Failure as e:
                item.not_checked(f"the test table: {shown(str(e))}")
                return None
            self.cases = out.decode("utf-8", "replace").split()
            if not self.cases or not all(re.fullmatch(r"[A-Za-z0-9_]+", c) for c in self.cases):
                item.not_checked("the test table: tests/cases.sh --list names no cases")
                self.cases = None
        return self.cases

    def run_cases(self, item, target, shown_name, program):
        """Every case of tests/cases.sh against PROGRAM, each in a sandbox
        run of its own, bounded: the emulator is started first without it."""
        reason = self.box.usable()
        if reason:
            item.not_checked(f"the test table: {reason}")
            return
        cases = self.case_names(item)
        if not cases:
            return
        tools, run = self.box.folders()
        found = emulator(item, target, run, self.root, self.tmp)
        if found is None:
            return
        launcher, serve, stop = found
        case_files(tools, self.root, target, program, launcher, serve, stop)
        limits = case_limits(launcher)
        if serve and not first_start(self.box, item, tools, run, limits):
            return
        deadline = time.monotonic() + bounds.TABLE_SECONDS
        for case in cases:
            seconds = min(bounds.CASE_SECONDS, max(1, deadline - time.monotonic()))
            status, out, timed_out = self.box.run(
                tools, run, ["bash", os.path.join(tools, "case.sh"), case], seconds,
                results=[], **limits)
            if timed_out:
                # A binary that never ends would cost a case's time for each
                # case: the table stops at the first.
                rest = len(cases) - cases.index(case) - 1
                bound = (f"{bounds.CASE_SECONDS} seconds, the bound for one case" if seconds == bounds.CASE_SECONDS
                         else f"what is left of the {bounds.TABLE_SECONDS} seconds that the whole table may take")
                item.fail(f"{shown(shown_name)} fails the case {case}: it ran for more than {bound}"
                          + (f", so the {rest} cases after it are not run" if rest else ""))
                break
            case_verdict(item, shown_name, case, status, out, self.box.overdrawn)


def emulator(item, target, run, root, tmp):
    """(launcher, serve, stop) that run TARGET's binary here: nothing for
    this host's own, else what its toolchain file (in ROOT) names; None
    when there is none."""
    if not target.toolchain:
        if platform.machine() != target.processor:
            item.not_checked(f"the test table: the binary is for {target.processor}, this host is "
                             f"{shown(platform.machine())}, and the target names no emulator")
            return None
        return [], [], []
    toolchain = os.path.join(root, target.toolchain)
    answer = os.path.join(os.path.dirname(run), "emulator.txt")
    script = os.path.join(os.path.dirname(run), "emulator.cmake")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"include([==[{toolchain}]==])\n"
                f"file(WRITE [==[{answer}]==] \"${{CMAKE_CROSSCOMPILING_EMULATOR}}\\n"
                "${ALPHABET_EMULATOR_SERVE}\\n${ALPHABET_EMULATOR_STOP}\\n\")\n")
    # A script's CMAKE_BINARY_DIR is the folder it runs in: the run
    # folder, where wine keeps its prefix.
    try:
        p = subprocess.run(["cmake", "-P", script], cwd=run, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=bounds.TOOL_SECONDS,
                           env=base_env(os.path.join(tmp, "home"), os.path.join(tmp, "tmp")))
        with open(answer, encoding="utf-8") as f:
            lines = f.read(bounds.SYSTEM_FILE_BYTES).split("\n")
    except (OSError, subprocess.TimeoutExpired) as e:
        item.not_checked(f"the test table: cmake cannot read {target.toolchain}: {shown(str(e))}")
        return None
    if p.returncode != 0 or len(lines) < 3:
        item.not_checked(f"the test table: cmake cannot read {target.toolchain}: "
                         f"{shown(p.stderr[:bounds.TOOL_ERROR_BYTES].decode('utf-8', 'replace'))}")
        return None
    launcher, serve, stop = ([w for w in line.split(";") if w] for line in lines[:3])
    if not launcher:
        item.not_checked(f"the test table: {target.toolchain} names no emulator")
        return None
    for program in {launcher[0], launcher[-1]}:
        if "/" not in program and not shutil.which(program, path="/usr/bin:/bin"):
            item.not_checked(f"the test table: its emulator {shown(program)} is not installed")
            return None
    return launcher, serve, stop


# What case.sh ends with when the case filled its /tmp, which holds its
# home: whatever the case's own status was.
FILLED = 124
# ... and when one of its processes took more memory than a case may:
# its last line is that memory, in KiB.
TOOK = 123
# Runs a command, then writes into the file it is given the largest
# resident size, in KiB, that one of the processes it waited for
# reached; exits as a shell does.
PEAK = ("import resource, subprocess, sys\n"
        "status = subprocess.call(sys.argv[2:])\n"
        "with open(sys.argv[1], 'w') as f:\n"
        "    f.write(f'{resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}\\n')\n"
        "sys.exit(status if status >= 0 else 128 - status)\n")


def case_files(tools, root, target, program, launcher, serve, stop):
    """Write PROGRAM, ROOT's tests/cases.sh and case.sh, which runs one
    case with the emulator's server started and stopped around it, into
    TOOLS: the binary's path there."""
    binary = os.path.join(tools, os.path.basename(target.binary))
    with open(binary, "wb") as f:
        f.write(program)
    os.chmod(binary, 0o755)
    cases_sh = os.path.join(tools, "cases.sh")
    shutil.copyfile(os.path.join(root, "tests", "cases.sh"), cases_sh)
    q = shlex.join
    # Wine's server keeps its socket in the sandbox's own /tmp. After the
    # case, a /tmp with no block free is one that the case filled; and
    # the largest resident size of its processes (bubblewrap waits for
    # none of them) is what PEAK, which runs it, wrote.
    with open(os.path.join(tools, "case.sh"), "w", encoding="utf-8") as f:
        f.write((f"{q(serve)} || exit 125\n" if serve else "") +
                f"peak=$(mktemp) || exit 125\n"
                f"python3 -c {shlex.quote(PEAK)} \"$peak\" "
                f"bash {shlex.quote(cases_sh)} \"$1\" {shlex.quote(binary)} {q(launcher)}\n"
                "status=$?\n" + (f"{q(stop)}\n" if stop else "") +
                f"[ \"$(stat -f -c %a /tmp)\" != 0 ] || exit {FILLED}\n"
                "read -r kib < \"$peak\"\n"
                f"[ \"${{kib:-0}}\" -le {bounds.CASE_MEMORY_USED >> 10} ] || {{ echo \"$kib\"; exit {TOOK}; }}\n"
                "exit $status\n")
    # The first start sets the prefix up and stops, which saves it; the stop
    # also takes back the server folder that the prefix names, so a second
    # start names one again there: the cases, which find the prefix
    # read-only, make that folder in their own /tmp.
    with open(os.path.join(tools, "first.sh"), "w", encoding="utf-8") as f:
        f.write(f"{q(serve)}\n{q(stop)}\n{q(serve)}\n" if serve else "")
    return binary


def case_limits(launcher):
    """The memory bounds of a case run with LAUNCHER: each process's
    address space, or under wine, which reserves more of it than that,
    its private writable memory."""
    if launcher and os.path.basename(launcher[-1]) == "wine":
        return {"memory": bounds.WINE_ADDRESS_SPACE, "data": bounds.SANDBOX_MEMORY}
    return {"memory": bounds.SANDBOX_MEMORY}


def first_start(box, item, tools, run, limits):
    """Start the emulator's server once without the binary, which sets
    its prefix up in RUN (the one run that writes there); its server
    ends (SERVE waits for it) before the cases start their own, which
    find RUN read-only. Whether it started."""
    status, out, timed_out = box.run(
        tools, run, ["bash", os.path.join(tools, "first.sh")], bounds.FIRST_START_SECONDS, **limits)
    if timed_out:
        item.not_checked(f"the test table: its emulator's first start, without the binary, ran "
                         f"for more than {bounds.FIRST_START_SECONDS} seconds")
    elif status != 0:
        item.not_checked(f"the test table: its emulator's first start, without the binary, "
                         f"fails ({status}): {case_output(out)}")
    return not timed_out and status == 0


def case_verdict(item, shown_name, case, status, out, overdrawn):
    """ITEM's verdict on the case CASE of SHOWN_NAME, which ended with
    STATUS, saying OUT; OVERDRAWN where its processes together reached the
    memory of its group."""
    fails = f"{shown(shown_name)} fails the case {case}: "
    last = out.strip().rsplit(b"\n", 1)[-1]
    if overdrawn:
        item.fail(fails + f"its processes took together the {bounds.SANDBOX_MEMORY_ALL >> 20} MiB of "
                  "memory that a case may use")
    elif status == TOOK and last.isdigit():
        item.fail(fails + f"one of its processes took {int(last) >> 10} MiB of memory, more than the "
                  f"{bounds.CASE_MEMORY_USED >> 20} MiB that a case may use")
    elif status == FILLED:
        item.fail(fails + f"it filled the {bounds.SANDBOX_TMP_BYTES >> 20} MiB that a case may write "
                  "into its home and /tmp")
    elif status == 128 + signal.SIGXFSZ:
        item.fail(fails + f"it wrote more than {bounds.SANDBOX_FILE_BYTES} bytes, the bound for a file")
    elif status == 77:
        item.not_checked(f"the case {case}: {case_output(out)}")
    elif status != 0:
        item.fail(fails + f"{case_output(out) or f'it ended with status {status}, saying nothing'}")


# ----------------------------------------------------------------------------
# The other readers of a set's bytes, each run in the sandbox BOX: groff on
# the manual page, tar and unzip unpacking an archive, lintian, dpkg-deb and
# apt on a package.

class Groff:
    """groff -man -ww -z on the release's own page, in BOX, once a page."""

    def __init__(self, box):
        self.box = box
        self.pages = {}  # page -> (warning, why it cannot be run here)

    def check(self, item, entry, page):
        if page not in self.pages:
            reason = self.box.usable()
            self.pages[page] = (None, reason) if reason else (groff_warning(self.box, page), None)
        warning, reason = self.pages[page]
        if reason:
            item.not_checked(f"that groff reads the manual page without a warning: {reason}")
        elif warning:
            item.fail(warning, entry)


def groff_warning(box, page):
    """What groff says of PAGE, run in BOX: "" where it reads it without a
    warning."""
    tools, run = box.folders()
    path = os.path.join(tools, "alphabet.1")
    with open(path, "wb") as f:
        f.write(page)
    status, out, timed_out = box.run(
        tools, run, ["groff", "-man", "-ww", "-z", path], bounds.GROFF_SECONDS, bounds.GROFF_MEMORY,
        results=[])
    if timed_out:
        return f"groff ran for more than {bounds.GROFF_SECONDS} seconds"
    if status == 128 + signal.SIGXFSZ:
        return f"groff wrote more than {bounds.SANDBOX_FILE_BYTES} bytes, the bound for a file"
    if status != 0 or out:
        return f"groff warns ({status}): {case_output(out)}"
    return ""


def unpack(box, data, is_zip):
    """GNU tar or unzip on the archive DATA, in BOX, into its /tmp in
    memory, in an environment made from nothing (so that TAR_OPTIONS,
    UNZIP, GZIP and the like never reach them); and the tree they left
    packed again by GNU tar, which the checker reads with its own
    reader: (status, that tar or what the unpacker said, timed out),
    or (None, why it cannot be run here, False)."""
    reason = box.usable()
    if reason:
        return None, reason, False
    tools, run = box.folders()
    archive = os.path.join(tools, "archive.zip" if is_zip else "archive.tar.gz")
    with open(archive, "wb") as f:
        f.write(data)
    box.result_files(run, ["tree.tar"])
    if is_zip:
        unpacker = ["unzip", "-qq", "-n", archive, "-d", "/tmp/tree"]
    else:
        unpacker = ["tar", "-xzf", archive, "-C", "/tmp/tree", "--no-same-owner", "--no-same-permissions"]
    script = ('umask 022 && mkdir /tmp/tree || exit 125; "$@" || exit; '
              'tar --create --file="$0" --format=gnu --numeric-owner --directory=/tmp/tree . || exit 125')
    status, out, timed_out = box.run(
        tools, run, ["/bin/sh", "-c", script, os.path.join(run, "tree.tar")] + unpacker,
        bounds.UNPACK_SECONDS, results=["tree.tar"], file_bytes=bounds.MAX_TAR_BYTES)
    if status != 0 or timed_out:
        return status, out, timed_out
    tree = source.read_regular(os.path.join(run, "tree.tar"), bounds.MAX_TAR_BYTES)
    return (0, tree, False) if tree is not None else (125, b"what it unpacked is too large to read", False)


def with_package(box, package):
    """BOX's (tools, run) folders with the bytes PACKAGE as package.deb
    among the tools, or (None, None, why it cannot run)."""
    reason = box.usable()
    if reason:
        return None, None, reason
    tools, run = box.folders()
    with open(os.path.join(tools, "package.deb"), "wb") as f:
        f.write(package)
    return tools, run, None


def lintian(box, package, seconds=bounds.LINTIAN_SECONDS):
    """lintian's errors and warnings on the bytes PACKAGE of a Debian
    package, in BOX: (status, output), or None with why it cannot be run
    here."""
    found = shutil.which("lintian", path=SYSTEM_PATH)
    if not found:
        return None, "lintian is not installed"
    tools, run, reason = with_package(box, package)
    if reason:
        return None, reason
    status, out, timed_out = box.run(
        tools, run, [found, "--profile", "debian", "--fail-on", "error,warning", "--",
                     "/package/package.deb"], seconds, ascii_tools="/package", results=[])
    if timed_out:
        return 1, f"lintian ran for more than {seconds} seconds".encode()
    return status, out


# What apt adds of its own to a package's control, as apt-cache shows it.
APT_FIELDS = (b"Description-md5", b"Filename", b"Size", b"MD5sum", b"SHA1", b"SHA256", b"SHA512")


def deb_readers(box, package, seconds=bounds.LINTIAN_SECONDS):
    """What dpkg-deb and apt read of the bytes PACKAGE, in BOX: {reader:
    bytes} (dpkg-deb's control tar, data tar and control file, apt's
    control without the fields it adds); {} and what the reader that
    refused it said; or None with why they cannot be run here."""
    tools, run, reason = with_package(box, package)
    if reason:
        return None, reason
    # apt, unprivileged, with a state of its own and no sources: it reads
    # the one file named.
    names = ("ctrl", "fsys", "control", "apt")
    box.result_files(run, names)
    script = ('cd "$1" && mkdir /tmp/apt-state || exit 1; '
              'read() { what=$1 out=$2; shift 2; "$@" > "$out" || { echo "$what"; exit 1; }; }; '
              'read "dpkg-deb --ctrl-tarfile" "$2/ctrl" dpkg-deb --ctrl-tarfile package.deb; '
              'read "dpkg-deb --fsys-tarfile" "$2/fsys" dpkg-deb --fsys-tarfile package.deb; '
              'read "dpkg-deb --info" "$2/control" dpkg-deb --info package.deb control; '
              'read "apt-cache show" "$2/apt" apt-cache -o Dir::State=/tmp/apt-state '
              '-o Dir::Cache=/tmp/apt-state -o Dir::State::status=/dev/null '
              '-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=/dev/null show ./package.deb')
    status, out, timed_out = box.run(tools, run, ["/bin/sh", "-c", script, "sh", tools, run],
                                     seconds, results=names, file_bytes=bounds.MAX_TAR_BYTES)
    if timed_out:
        return {}, f"dpkg-deb or apt ran for more than {seconds} seconds on it"
    if status != 0:
        # The reader that refused it, on the last line, after what it said.
        said = out.decode("utf-8", "replace").strip().split("\n")
        return {}, f"{said[-1]} refuses it: " + " | ".join(shown(x) for x in said[:-1])[-bounds.TOOL_ERROR_BYTES:]
    found = {}
    for name, reader in (("ctrl", "dpkg-deb --ctrl-tarfile"), ("fsys", "dpkg-deb --fsys-tarfile"),
                         ("control", "dpkg-deb --info"), ("apt", "apt-cache show")):
        with open(os.path.join(run, name), "rb") as f:
            found[reader] = f.read(bounds.MAX_TAR_BYTES + 1)
    lines = found["apt-cache show"].rstrip(b"\n").split(b"\n")
    while lines and lines[-1].split(b":")[0] in APT_FIELDS:
        lines.pop()
    found["apt-cache show"] = b"\n".join(lines) + b"\n"
    return found, ""


def work_base():
    """Where the checker's folder goes: TMPDIR's folder, as for any program,
    but for root one that the sandbox's user can go through, else /tmp (a
    TMPDIR of root's own, 0700, is not)."""
    base = tempfile.gettempdir()
    if os.geteuid() != 0:
        return base
    path = os.path.realpath(base)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return "/tmp"
        if path == "/":
            return base
        path = os.path.dirname(path)


def tmp_place(tmp):
    """The folder that the checker's folder TMP is in, as a verdict names
    it: (folder, "TMPDIR", or "the folder" where work_base() chose /tmp)."""
    base = os.path.dirname(tmp)
    return base, "TMPDIR" if os.path.realpath(tempfile.gettempdir()) == base else "the folder"


def no_room(folder):
    """Whether FOLDER's file system is full: less room than one write, or
    no inode."""
    try:
        st = os.statvfs(folder)
    except OSError:
        return False
    return st.f_bavail * st.f_frsize < bounds.FULL_BYTES or (st.f_files and st.f_favail == 0)


class BuildSandbox:
    """bubblewrap for a whole build of someone else's tree (a set's own
    release/make, its CMake files, its build and tests): the user, pid, ipc,
    network, uts and cgroup namespaces of Sandbox, its own /proc, /dev and a
    /tmp of its own in memory, the system folders of SYSTEM (this host's /,
    or a Debian root) read-only, with dpkg's database so that its buildinfo
    can name its packages, a folder of tools read-only and one run folder
    read-write; as nobody when the checker is root. Its own release/check
    makes a sandbox inside this one: bubblewrap nests, as an unprivileged
    user namespace in an unprivileged user namespace, with a /proc of its own
    in each."""

    def __init__(self, outer, system="/"):
        self.system = system
        self.outer = outer  # a Sandbox: the same user, the same reasons it cannot be had

    def folders(self):
        return self.outer.folders()

    def reason(self):
        """Why the sandbox cannot be had here, or None."""
        return self.outer.usable()

    def run(self, tools, run, args, seconds, log, tmp_bytes=bounds.BUILD_TMP_BYTES):
        """Run ARGS in the sandbox, its output into the file LOG, for SECONDS
        at most: (status, timed out). Stopped, the checker ends it too."""
        with open(log, "ab") as out:
            return self.outer.spawn(self.outer.command(tools, run, args, system=self.system,
                                                       tmp_bytes=tmp_bytes, build=True),
                                    run, out, seconds)


def userns_advice():
    """What to say where bubblewrap cannot make its namespaces."""
    return ("the sandbox needs unprivileged user namespaces, which bwrap cannot make here (a "
            "chroot, or a container that forbids them): enter the root with bwrap --bind ROOT / "
            "as .ci/debian does, not chroot, or allow them (user.max_user_namespaces)")
