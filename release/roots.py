"""The roots of the buildinfos' Debian releases that a rebuild runs in, and
the cache that keeps them.

A root is made by mmdebstrap in unshare mode, in a user namespace of the
caller's subordinate ids: no maintainer script of a package that a
buildinfo names runs as the host's root, nor as the caller. Root and any
other user can make one, given 65536 subordinate ids of each kind in
/etc/subuid and /etc/subgid (useradd gives them to a new user, .ci/install
to root, "usermod --add-subuids FIRST-LAST --add-subgids FIRST-LAST USER" to
anyone) and newuidmap (the package uidmap). mmdebstrap works in /var/tmp
and streams the finished root as a tar, which the caller unpacks into its
cache folder, so a kept root is the caller's own files (without set-user-ID
or set-group-ID bits): root's in /var/cache/alphabet-rebuild, another
user's in $XDG_CACHE_HOME (else ~/.cache)/alphabet-rebuild, where that
user's rebuilds also use the roots that root keeps. In a root, a user who
is not root builds as nobody, as root's rebuild does: the user that every
root knows. A root is kept as KEY in the cache, KEY a hash of the suite,
the architecture, the pinned packages, the others and --snapshot's URL, so
a second rebuild of a set from the same system downloads nothing.

The disk is bounded: the cache keeps bounds.ROOTS_KEPT roots (a root is 2
to 3 GB), and making another drops the one used longest ago. rootspace.py,
mmdebstrap's essential hook, compares the space that the rest of the root
needs with the free space in /var/tmp and in the cache before the rest is
downloaded; a disk that fills all the same (another program's files, say)
is found by its ENOSPC, in mmdebstrap's log or tar's, and is the same
"too little space" (failure_line). Too little space is exit 3, never a
refusal of the set. A root that cannot be made is exit 3 with the line of
apt or mmdebstrap that names why (a name that does not resolve, a Release
file, held packages) and its log, kept as .KEY.log in the cache
(.KEY.lists.log where the package lists that the pins are looked up in
could not be had: offline, say). So the cache holds roots and what explains
them: a log only where the verdict names it for a reason, and a root's
lock file .KEY.lock only beside its root (a run that makes no root, or
drops one, removes its lock file, holding the lock; one that makes a root
also removes the lock files, held by no run, that earlier versions left).
To empty the cache, remove it when no rebuild runs.

The making is one chain of processes that ends with the checker: unshare
dies with it (the parent-death signal), mmdebstrap with unshare (the same
signal, set by setpriv) and everything mmdebstrap starts with mmdebstrap,
the first process of their pid namespace. SIGINT, SIGTERM or SIGHUP ends
them within seconds and removes the half-made root and its log; the
verdict names the root, which the next rebuild makes (and downloads)
again. A root is made into KEY.new and renamed to KEY once made; only a
folder with its mark is taken for one, and the next making of it removes
what a killed one left (there and in /var/tmp/alphabet-root-UID-CACHE-KEY,
CACHE a hash of the cache's path). Two rebuilds that need the same root
make it once: the second says that it waits on the lock, and makes the
root itself if the first was stopped."""

import ctypes
import errno
import fcntl
import hashlib
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import time

import bounds
from common import ROOT, SYSTEM_PATH, base_env, cache_home, shown

SYSTEM_CACHE = "/var/cache/alphabet-rebuild"
MARK = ".alphabet-root"  # written last: a root without it is half made
# Where the caller's own id goes in the user namespace that removes what
# mmdebstrap left: above the 65536 ids of a Debian system.
OWN_ID = 1_000_000
WORK_BASE = "/var/tmp"
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

# The locks of the roots that this run uses (shared) or makes (exclusive),
# held until it ends, so that no other run drops them meanwhile.
HELD = []
# The root whose making this run's stop cut short, removed: (suite, path).
CUT_SHORT = []


def cache_folder():
    """Where the caller's roots are kept."""
    if os.geteuid() == 0:
        return SYSTEM_CACHE
    return os.path.join(cache_home(), "alphabet-rebuild")


def places(key):
    """The folders where a root KEY may be kept: the caller's cache, then
    root's."""
    return list(dict.fromkeys(os.path.join(c, key) for c in (cache_folder(), SYSTEM_CACHE)))


def made(path):
    return os.path.isfile(os.path.join(path, MARK)) and not os.path.islink(path)


def user_name():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def subordinate(user, uid):
    """The first range of at least 65536 subordinate ids of USER (or UID) in
    /etc/subuid and /etc/subgid: (uid, gid) where they start, or None."""
    starts = []
    for name in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(name, encoding="utf-8", errors="replace") as f:
                lines = f.read(bounds.SUBID_FILE_BYTES).splitlines()
        except OSError:
            return None
        for line in lines:
            parts = line.strip().split(":")
            if (len(parts) == 3 and parts[0] in (user, str(uid)) and parts[1].isdigit()
                    and parts[2].isdigit() and int(parts[2]) >= 65536):
                starts.append(int(parts[1]))
                break
        else:
            return None
    return tuple(starts)


def cannot_make():
    """Why no root can be made here: (what is missing, its short name), or None."""
    for tool, package in (("mmdebstrap", "mmdebstrap"), ("unshare", "util-linux"),
                          ("setpriv", "util-linux"), ("newuidmap", "uidmap"),
                          ("newgidmap", "uidmap"), ("tar", "tar")):
        if not shutil.which(tool, path=SYSTEM_PATH):
            return (f"{tool}, of the package {package}, which makes a rebuild's root",
                    f"{tool} ({package})")
    user = user_name()
    if not subordinate(user, os.geteuid()):
        return (f"subordinate ids of {shown(user)} in /etc/subuid and /etc/subgid (65536 of each), in "
                "which the root is made without the host's root (release/roots.py says how to give them)",
                f"subordinate ids of {shown(user)}")
    return None


def die_with_checker():
    """In a child, before its program starts: the kernel kills it when the
    checker ends, however the checker ends."""
    if _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        os._exit(126)


def in_own_namespace(args):
    """ARGS as a user namespace's root where both the caller and its
    subordinate ids are mapped: for what mmdebstrap leaves (its temporary
    folder, owned by those ids) where the caller is not root."""
    if os.geteuid() == 0:
        return args
    return ["unshare", "--user", "--map-users=auto", "--map-groups=auto", f"--map-user={OWN_ID}",
            f"--map-group={OWN_ID}", "--setuid", "0", "--setgid", "0", "--"] + args


def remove(path, theirs=False):
    """Remove PATH (the caller's files; with THEIRS, what mmdebstrap's user
    made), on its own file system only."""
    if not os.path.lexists(path):
        return
    env = base_env("/", "/tmp")
    if not theirs and os.geteuid() != 0:
        # A root's folders may be read-only (0555) to their owner.
        subprocess.run(["chmod", "-R", "u+rwx", "--", path], stdin=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env, timeout=bounds.REMOVE_SECONDS)
    args = ["rm", "-rf", "--one-file-system", "--", path]
    subprocess.run(in_own_namespace(args) if theirs else args, stdin=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env, timeout=bounds.REMOVE_SECONDS)


def lock(cache, key, say):
    """The exclusive lock of the root KEY in CACHE; SAY tells that it waits
    for the run that holds it. A lock file is removed, by unlock, with the
    lock held: one taken meanwhile is of a file no longer there, and is
    taken again."""
    name = os.path.join(cache, f".{key}.lock")
    while True:
        f = open(name, "a+")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(f"waiting on the lock of {os.path.join(cache, key)}: another rebuild makes or uses that root")
            fcntl.flock(f, fcntl.LOCK_EX)
        try:
            if os.stat(name).st_ino == os.fstat(f.fileno()).st_ino:
                return f
        except FileNotFoundError:
            pass
        f.close()


def unlock(cache, key, f):
    """Let go of the lock F of the root KEY in CACHE, removing its file where
    the root is not there: the cache keeps no lock of a root it does not
    hold."""
    if not made(os.path.join(cache, key)):
        try:
            os.unlink(os.path.join(cache, f".{key}.lock"))
        except FileNotFoundError:
            pass
    f.close()


def use(path, held=None):
    """Mark the root PATH used now, and hold it (shared) until this run ends.
    HELD is its exclusive lock, where this run has one."""
    if held is None:
        try:
            held = open(os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.lock"), "r")
        except OSError:
            held = None  # root's root, which root's runs drop only when no lock is held
    if held is not None:
        fcntl.flock(held, fcntl.LOCK_SH)
        HELD.append(held)
    try:
        os.utime(os.path.join(path, MARK))
    except OSError:
        pass  # another user's (root's) cache: its time is root's runs'


def drop_oldest(cache, key, say):
    """Leave room for one root more in CACHE: drop the roots used longest ago
    (and what stopped runs left half made) that no other run holds."""
    try:
        names = os.listdir(cache)
    except OSError:
        return
    kept = []
    for name in names:
        if not re.fullmatch(r"[0-9a-f]{32}(\.new)?", name) or name.startswith(key):
            continue
        path = os.path.join(cache, name)
        if name.endswith(".new") or not made(path):
            kept.append((0, name))
        else:
            kept.append((os.stat(os.path.join(path, MARK)).st_mtime, name))
    kept.sort()
    over = len([k for k in kept if k[0]]) - (bounds.ROOTS_KEPT - 1)
    for when, name in kept:
        if when and over <= 0:
            break
        with open(os.path.join(cache, f".{name[:32]}.lock"), "a+") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.stat(f.name).st_ino != os.fstat(f.fileno()).st_ino:
                    continue  # a lock file removed meanwhile: another run's is there
            except (BlockingIOError, FileNotFoundError):
                continue  # in use, or being made
            remove(os.path.join(cache, name))
            unlock(cache, name[:32], f)
        if when:
            over -= 1
            say(f"dropped the root used longest ago, {os.path.join(cache, name)} (last used "
                f"{time.strftime('%Y-%m-%d', time.gmtime(when))}): the cache keeps "
                f"{bounds.ROOTS_KEPT} roots")
    # The lock files of roots that are not there (earlier versions left one
    # for each root that they did not make), but where a run holds one.
    for name in names:
        left = re.fullmatch(r"\.([0-9a-f]{32})\.lock", name)
        if not left or left.group(1) == key or os.path.lexists(os.path.join(cache, left.group(1))):
            continue
        with open(os.path.join(cache, name), "a+") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.stat(f.name).st_ino != os.fstat(f.fileno()).st_ino:
                    continue
            except (BlockingIOError, FileNotFoundError):
                continue
            unlock(cache, left.group(1), f)


def failure_line(log):
    """The line of mmdebstrap's LOG that names why it failed: the space
    check's, else the first ENOSPC (apt's, dpkg's in the root, tar's in the
    cache: a disk that filled all the same), else apt's or mmdebstrap's
    first error, else its last line."""
    try:
        with open(log, "rb") as f:
            f.seek(max(0, os.path.getsize(log) - bounds.ROOT_LOG_BYTES))
            lines = [ln.strip() for ln in f.read().decode("utf-8", "replace").split("\n") if ln.strip()]
    except OSError:
        return "no log"
    space = [ln for ln in lines if ln.startswith("alphabet-rebuild: too little space")]
    if space:
        return space[0][len("alphabet-rebuild: "):]
    full = [ln for ln in lines if os.strerror(errno.ENOSPC) in ln]
    if full:
        return f"too little space for the root ({os.strerror(errno.ENOSPC)}): {full[0]}"
    # apt's own error names the cause (a name that does not resolve, a
    # Release file, held packages); mmdebstrap's ("apt-get update failed",
    # "setup failed", a signal) only follow from it.
    generic = re.compile(r"E: (mmdebstrap failed|apt-get .*failed|setup failed|.*received signal|"
                         r"run_|failed to run)")
    errors = [ln for ln in lines if ln.startswith("E: ")]
    named = [ln for ln in errors if not generic.match(ln)]
    if named:
        return named[0]
    for i, ln in enumerate(lines[:-1]):
        if ln.startswith("Err:"):
            return f"{ln}: {lines[i + 1]}"
    return (errors or lines or ["nothing"])[0]


def make(new, suite, arch, include, snapshot, log, cache):
    """mmdebstrap's root of SUITE with the packages INCLUDE, unpacked into
    the new folder NEW of the cache folder CACHE; its output goes into LOG.
    None when made, else why not (one line)."""
    os.mkdir(new, 0o700)  # no one else goes in before it is done
    # mmdebstrap makes the root in a folder of its own, as its user, whose
    # ids are not the caller's: in /var/tmp, which any user can reach, on a
    # disk (/tmp may be memory).
    # Its name is the root's and the cache's, so that the next making of
    # that root under the same lock removes what a killed one left, and
    # nothing else: the lock is the cache's, and one user may make one root
    # into two caches at once (two XDG_CACHE_HOMEs).
    place = hashlib.sha256(os.path.realpath(cache).encode("utf-8", "surrogateescape")).hexdigest()[:8]
    work = os.path.join(WORK_BASE, f"alphabet-root-{os.geteuid()}-{place}-{os.path.basename(new)[:32]}")
    if os.path.lexists(work):
        st = os.lstat(work)
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
            remove(new)
            return f"{work} is in the way: not a folder of this user's"
        remove(work, theirs=True)
    # The hook and its bounds, which no one else may change; mmdebstrap's
    # own folder goes in TMP below them, which its user can write.
    os.mkdir(work, 0o700)
    hook, tmp = os.path.join(work, "rootspace.py"), os.path.join(work, "tmp")
    for name in ("rootspace.py", "bounds.py"):
        shutil.copyfile(os.path.join(ROOT, "release", name), os.path.join(work, name))
        os.chmod(os.path.join(work, name), 0o644)
    os.mkdir(tmp, 0o700)
    os.chmod(tmp, 0o1777)
    os.chmod(work, 0o755)
    there = os.statvfs(cache)
    args = ["unshare", "--user", "--map-users=auto", "--map-groups=auto", "--setuid", "0",
            "--setgid", "0", "--pid", "--fork", "--", "setpriv", "--pdeathsig", "KILL", "--",
            "mmdebstrap", "--mode=unshare", "--variant=apt", "--format=tar",
            f"--architectures={arch},i386" if arch == "amd64" else f"--architectures={arch}",
            # A pin older than the newest essential package (libc6 from the
            # main archive where the security updates have a newer one) takes
            # it back to the pinned version, which apt does only when told.
            '--aptopt=APT::Get::allow-downgrades "true"', "--include=" + ",".join(include),
            "--essential-hook=" + shlex.join(["python3", "-I", hook]) + " \"$1\" "
            + shlex.join([str(there.f_bavail * there.f_frsize), str(os.stat(cache).st_dev)] + include),
            suite, "-"]
    if snapshot:
        args.append(f"deb [check-valid-until=no] {snapshot} {suite} main")
    env = base_env("/", tmp)
    started = []
    try:
        with open(log, "wb") as out:
            maker = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=out,
                                     cwd="/", env=env, preexec_fn=die_with_checker, start_new_session=True)
            started.append(maker)
            started.append(subprocess.Popen(
                ["tar", "-x", "--no-same-owner", "-p", "--exclude=./dev/*", "-f", "-", "-C", new],
                stdin=maker.stdout, stdout=out, stderr=out, cwd="/", env=env,
                preexec_fn=die_with_checker, start_new_session=True))
            maker.stdout.close()
            deadline = time.monotonic() + bounds.ROOT_SECONDS
            status = maker.wait(bounds.ROOT_SECONDS)
            unpacked = started[1].wait(max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        status, unpacked = f"ran for more than {bounds.ROOT_SECONDS} seconds", 0
    except BaseException:  # the checker is stopped, or cannot start them: so is the making
        stop(*started)
        remove(new)
        remove(work, theirs=True)
        CUT_SHORT.append((suite, new[:-len(".new")] if new.endswith(".new") else new))
        raise
    finally:
        stop(*started)
    remove(work, theirs=True)
    if status == 0 and unpacked == 0:
        strip_set_ids(new)
        return None
    remove(new)
    if status == 0:
        return f"tar could not unpack the root ({unpacked}): {failure_line(log)}"
    return f"mmdebstrap failed ({status}): {failure_line(log)}"


def stop(*processes):
    """End the making's chain: unshare, then all in its pid namespace, and the
    unpacking."""
    for p in processes:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                p.kill()
    for p in processes:
        try:
            p.wait(bounds.REMOVE_SECONDS)
        except subprocess.TimeoutExpired:
            pass


def strip_set_ids(path):
    """No file of a kept root runs as its owner: set-user-ID and set-group-ID
    bits off, so that the caller's cache gives no one the caller's ids."""
    for top, dirs, files, fd in os.fwalk(path):
        for name in files:
            st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISREG(st.st_mode) and st.st_mode & (stat.S_ISUID | stat.S_ISGID):
                os.chmod(name, stat.S_IMODE(st.st_mode) & ~(stat.S_ISUID | stat.S_ISGID), dir_fd=fd)


def finish(new, path, mark):
    """The made root NEW, with its MARK, in place at PATH for everyone to read."""
    with open(os.path.join(new, MARK), "w", encoding="utf-8") as f:
        f.write(mark)
    os.chmod(new, 0o755)
    os.rename(new, path)
