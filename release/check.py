"""Check a release of alphabet as a user gets it, and as someone else may
have made it.

Each archive is read with tarfile or zipfile (and its zip headers with
struct), never unpacked before its whole entry list has passed: one top
folder, only files and folders, the release's modes, root's owners, the
release time, exactly the release's files, in the one form that release/make
packs. Only then is it unpacked, by GNU tar or unzip in the bubblewrap
sandbox, in an environment made from nothing, and the unpacked tree is
compared with the entry list. The
source archive must be, byte for byte, what release/make packs of HEAD; each
target's documents must be the release's own; its binary must be a static,
stripped program for its processor, and pass the whole test table in a
bubblewrap sandbox, natively or under its emulator. Where the set has
SHA256SUMS (release/make --sign), it must be what release/make writes of
the set's files, and its signature, SHA256SUMS.sig, one made by a key of
the signers file (--signers FILE, else release/signers of this git clone)
in the namespace "file", checked by ssh-keygen in the sandbox; where that
file lists a key, a set without that signature fails. In a tree that is
not a git clone (one unpacked from the source archive) release/signers
came with the download, so without --signers a signature is not checked
(exit 3): give --signers FILE with the project repository's
release/signers.

Refusals go to standard error, one line each: "ARCHIVE: ENTRY: reason" or
"ARCHIVE: reason"; each file's verdict, what was established of it, is one
line, on standard output where it passed; the last line is "release: N
passed, N failed", with what to do where it is not exit 0, the commit that
the files are identical to where it is, and ", signed by PRINCIPAL" where
the signature passed."""

import argparse
import os
import re
import shlex
import shutil
import signal
import stat
import sys
import tempfile
import time

import bounds
import checker
import confirm
import project
import rebuild
import roots
import sandbox
import source
import sums
from common import ROOT, Failure, Once, Options, cut, one_line, shown, shown_path, system_limit
from checker import Checker, Release, Tally

URL = re.compile(r"(https?|file)://[A-Za-z0-9._~:/?#@!$&'()*+,;=%%-]{1,%d}" % bounds.URL_CHARS)
EXIT_STATUS = """exit status:
  0  every check was made and passed
  1  a check failed
  2  a usage error
  3  none failed, but some could not be made (or DIR is another version's
     set, which only that version's own release/check knows)
  with --rebuild, the verdict's: 0 "rebuild: confirmed: ...", 1 "rebuild: not
  what its source makes: ...", 3 "rebuild: not confirmed here: ..."."""


def options():
    parser = Options("release/check", "release/check [--targets NAME,...] [--signers FILE] [DIR]\n"
                     "       release/check [--archive] [--signers FILE] FILE...\n"
                     "       release/check --rebuild [--signers FILE] DIR [--keep OUT] [--snapshot URL]",
                     __doc__, EXIT_STATUS)
    parser.add_argument("paths", nargs="*", metavar="DIR | FILE",
                        help="DIR: a whole release for the version in project() of this tree's "
                        "CMakeLists.txt: the source archive, one archive per row of release/targets "
                        "(or per NAME of --targets), each with its .sha256, the Debian packages "
                        "where release/deb.py checks them, and the buildinfo; build/packages of "
                        "this tree by default. FILE...: any of a release's files, each where it "
                        "lies (with its .sha256 where that is beside it); the binaries are built "
                        "again where the source archive is among them; SHA256SUMS and "
                        "SHA256SUMS.sig among them are checked last, the lines of the files not "
                        "among them taken as the signer's word")
    parser.add_argument("--targets", action=Once, metavar="NAME,...",
                        help="a set of these targets only, as release/make TARGET... makes it "
                        "(\"\" for the source archive alone, as release/make --source makes it)")
    parser.add_argument("--signers", action=Once, metavar="FILE",
                        help="the maintainers' keys, in ssh's allowed-signers form, that the set's "
                        "SHA256SUMS.sig must be made with (release/signers of this tree by default, "
                        "where it is a git clone; in a tree unpacked from the source archive that "
                        "file is the download's own, and a signature is not checked without "
                        "--signers): "
                        "where FILE lists a key, a set (or a named SHA256SUMS.sig) without a good "
                        "signature by one of them fails; "
                        "where it lists none, a signature is not checked, and a set without one is "
                        "unsigned")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--archive", action="store_true",
                      help="with FILE...: build the binaries again from the source that "
                      "release/make packs of this tree's HEAD, where the source archive is not "
                      "among the files")
    mode.add_argument("--rebuild", action="store_true",
                      help="check DIR, then build the release again from the checked bytes of DIR's "
                      "own source archive, with its own release/make, in a sandbox, and compare "
                      "every file with DIR's, byte for byte: on this system, and where the bytes "
                      "differ with another toolchain than the buildinfo names, in a root of the "
                      "buildinfo's Debian release with exactly its packages (rebuild.py); it ends "
                      "with one verdict line. DIR holds the release's files alone: a folder with "
                      "others is a usage error")
    # release/make's own check of what it has just built: the binaries are
    # compared with its record of them, in the folder RECORD, rather than
    # with a build here. The record is taken on its word, so it is not an
    # option that --help offers.
    parser.add_argument("--built", action=Once, metavar="RECORD", help=argparse.SUPPRESS)
    parser.add_argument("--keep", action=Once, metavar="OUT",
                        help="with --rebuild: keep the rebuilt set in the folder OUT")
    parser.add_argument("--snapshot", action=Once, metavar="URL",
                        help="with --rebuild: the package archive that has the buildinfo's older "
                        "versions")
    return parser


def main(argv):
    parser = options()
    given = parser.parse_args(argv)
    paths = given.paths
    files = given.archive or len(paths) > 1 or (len(paths) == 1 and os.path.lexists(paths[0])
                                                 and not os.path.isdir(paths[0]))
    mode = "rebuild" if given.rebuild else "files" if files else "set"
    if given.rebuild and len(paths) > 1:
        parser.error("--rebuild takes one DIR")
    if mode != "set" and not paths:
        parser.error(f"--{mode} needs DIR" if mode == "rebuild" else "--archive needs FILE")
    if mode != "set" and given.targets is not None:
        parser.error("--targets is for a set, not with " + ("--rebuild" if mode == "rebuild" else
                                                            "--archive" if given.archive else "FILE..."))
    for name in ("keep", "snapshot"):
        if getattr(given, name) is not None and mode != "rebuild":
            parser.error(f"--{name} is for --rebuild alone")
    if given.built is not None and mode != "set":
        parser.error("--built is for a set alone")
    if given.signers is None and not source.in_git(ROOT):
        # A tree unpacked from the source archive is the download's own: its
        # release/signers would let whoever made the download name the keys.
        signers = None
    else:
        try:
            signers_file = given.signers if given.signers is not None else os.path.join(ROOT, "release", "signers")
            signers = (shown(signers_file),) + sums.signers(signers_file)
        except Failure as e:
            print(f"release: {one_line(str(e))}", file=sys.stderr)
            return 2
    path = paths[0] if paths else None
    # release/make --source asks for none: --targets "".
    target_names = None if given.targets is None else [n for n in given.targets.split(",") if n]
    keep, snapshot = given.keep, given.snapshot
    if keep is not None and os.path.lexists(keep) and (not os.path.isdir(keep) or os.listdir(keep)):
        print(f"release: --keep {shown_path(keep)}: not a new or empty folder", file=sys.stderr)
        return 2
    if snapshot is not None and not URL.fullmatch(snapshot):
        print(f"release: --snapshot {shown(snapshot[:bounds.URL_CHARS])}: not an http, https or file URL", file=sys.stderr)
        return 2

    # Stopped, it still removes its folder; what runs in its sandboxes, and
    # a rebuild's making of a root, end with it.
    for sig in STOP_SIGNALS:
        signal.signal(sig, stopped)
    # What the checker writes for the sandbox's user to read is readable by
    # it, whatever the caller's umask.
    os.umask(0o022)
    # Its real path: the rebuilt set is read there through no link at all.
    tmp = os.path.realpath(tempfile.mkdtemp(prefix="alphabet-check.", dir=sandbox.work_base()))
    try:
        # The sandbox's user (nobody, when this is root) goes through to its
        # run folders; it reads nothing else of this folder.
        os.chmod(tmp, 0o711)
        for sub in ("home", "tmp"):
            os.mkdir(os.path.join(tmp, sub))
        try:
            if mode == "files":
                return check_files(paths, tmp, given.archive, signers)
            return check(mode, target_names, path, tmp, keep, snapshot, given.built, signers)
        except Stopped:
            if mode != "rebuild":
                raise
    finally:
        # A build's thread, stopped with the checker, leaves its run's
        # groups open, and its sandbox running.
        sandbox.close_groups()
        # A sandbox that was just killed may still be ending, and writing.
        for _ in range(bounds.CLEANUP_TRIES):
            shutil.rmtree(tmp, ignore_errors=True)
            if not os.path.lexists(tmp):
                break
            time.sleep(0.5)
    # A rebuild stopped: its folder is removed (above), and a root that it
    # was making, half made, as the making was stopped; the next run makes
    # that one anew.
    half = "".join(f", with the root of {shown(suite)} that it was making ({shown(where)}): the next "
                   "rebuild makes it again" for suite, where in roots.CUT_SHORT[:1])
    print(cut(f"rebuild: not confirmed here: stopped; what it had half made is removed{half}"),
          flush=True)
    return 3


def open_release(mode, tmp):
    """The release that this tree checks, or the exit status where git will
    not read the clone (said)."""
    try:
        return Release(tmp)
    except Failure as e:
        if "dubious ownership" not in str(e):
            raise
        # git's own advice is many lines long: its remedy, in one, quoted
        # as the shell needs it, since a clone's path may hold spaces. No
        # check is made, so nothing failed: exit 3, whatever the mode.
        why = (f"git will not read {shown(ROOT)}, which another user owns: run it as that user, or "
               f"trust the clone (git config --global --add safe.directory {shlex.quote(shown(ROOT))})")
        if mode == "rebuild":
            print(cut(f"rebuild: not confirmed here: {why}"), flush=True)
        else:
            print(cut(f"release: {why}"), file=sys.stderr, flush=True)
        return 3


def new_tally(c):
    tally = Tally()
    tally.advice = c.advice
    tally.rebuild_advice = c.rebuild_advice
    # The commit, where one is known: a tree without git names its own.
    r = c.release
    tally.origin = f"commit {r.commit[:12]}" if r.commit else shown(r.origin)
    return tally


def check_files(paths, tmp, head, signers=None):
    """release/check FILE...: each named file of the release checked where
    it lies."""
    for path in paths:
        if not os.path.lexists(path):
            print(f"release: no file {shown_path(path)}", file=sys.stderr)
            return 2
        if os.path.isdir(path):
            print(f"release: {shown_path(path)} is a folder: a folder is checked alone, as a whole set",
                  file=sys.stderr)
            return 2
    release = open_release("files", tmp)
    if isinstance(release, int):
        return release
    c = Checker(tmp, release)
    c.signers = signers or sums.DOWNLOAD_SIGNERS
    c.rebuild_advice = confirm.REBUILD_FILES
    tally = new_tally(c)
    try:
        checker.check_files(c, tally, list(dict.fromkeys(paths)), head)
    except checker.OtherVersion as e:
        print(other_version(release, e.version, "FILE..."), file=sys.stderr)
        return 3
    return tally.close()


def other_version(release, version, folder):
    return cut(f"release: the files are release {shown(version)}, and this tree is {release.version}: "
               f"check them with its own release/check, from its source archive (tar -xzf "
               f"alphabet-{shown(version)}.tar.gz, then alphabet-{shown(version)}/release/check {folder})")


def check(mode, target_names, path, tmp, keep=None, snapshot=None, built=None, signers=None):
    release = open_release(mode, tmp)
    if isinstance(release, int):
        return release
    chosen = release.rows
    if target_names is not None:
        known = {t.name: t for t in release.rows}
        unknown = [n for n in target_names if n not in known]
        if unknown:
            print(f"release: no target {shown(','.join(unknown))} in release/targets: "
                  f"{', '.join(known)}", file=sys.stderr)
            return 2
        chosen = [t for t in release.rows if t.name in target_names]
    c = Checker(tmp, release)
    c.made = os.path.abspath(built) if built is not None else None
    c.signers = signers or sums.DOWNLOAD_SIGNERS
    tally = new_tally(c)
    folder = path or os.path.join(ROOT, "build", "packages")
    try:
        st = os.stat(folder)
    except FileNotFoundError:
        st = None
    except OSError as e:  # a path past the system's limit, a folder not to be gone through
        print(cut(f"release: cannot read {shown_path(folder)}: {shown(e.strerror or str(e))}"), file=sys.stderr)
        return 1
    if st is None or not stat.S_ISDIR(st.st_mode):
        print(f"release: no folder {shown_path(folder)}", file=sys.stderr)
        return 2
    if mode == "rebuild":
        others = strangers(release, folder, chosen)
        if others:
            print(cut(f"release: {shown_path(folder)} holds files that are not the release's: {others}; "
                      "--rebuild takes a folder of the release's files alone"), file=sys.stderr)
            return 2
    try:
        names = checker.check_set(c, tally, folder, chosen)
    except checker.OtherVersion as e:
        print(cut(f"release: {shown(folder)} holds release {shown(e.version)}, and this tree is "
                  f"{release.version}: check it with its own release/check, from its source "
                  f"archive (tar -xzf alphabet-{shown(e.version)}.tar.gz, then "
                  f"alphabet-{shown(e.version)}/release/check {shown(folder)})"), file=sys.stderr)
        return 3
    if names is None:
        if mode == "rebuild":
            print("rebuild: not what its source makes: the set's folder cannot be read (above)")
        return 1
    if mode != "rebuild":
        return tally.close()
    if tally.failed:
        status, line = 1, "rebuild: not what its source makes: a check of the set failed (above)"
    elif not c.source_ok or c.source_bytes is None:
        status, line = 3, (f"rebuild: not confirmed here: {release.source_name} could not be "
                           "wholly checked (above)")
    else:
        try:
            # Its real path: the rebuild reads what differs there through
            # no link, as it reads what it made.
            status, line = rebuild.rebuild(c, tally, os.path.realpath(folder), names, keep, snapshot)
        except (Failure, OSError, sandbox.Refused) as e:
            status, line = 3, f"rebuild: not confirmed here: the rebuild cannot go on: {one_line(shown(str(e)))}"
        except Exception as e:  # noqa: BLE001 - never a traceback: a refusal
            status, line = 3, (f"rebuild: not confirmed here: the rebuild met {type(e).__name__}: "
                               f"{one_line(shown(str(e)))}")
        # A rebuild that confirmed every file confirms the binaries that
        # could not be built here too.
        if status == 0 and tally.partial > tally.unconfirmed:
            status, line = 3, "rebuild: not confirmed here: some checks of the set could not be made (above)"
        elif status == 0:
            line += (f", from {release.source_name} of {tally.origin}"
                     + (f", signed by {shown(tally.signer)}" if tally.signer else ""))
    # The rebuild's verdict is the last line, and the set's count is in it:
    # it advises nothing that it has done.
    tally.close(say=False)
    print(cut(line), flush=True)
    return status


def strangers(release, folder, chosen):
    """The files of FOLDER that are not the release's (shown, or "" for
    none), where some are: a folder of another version's, or of none, is
    the set check's to say."""
    try:
        with os.scandir(folder) as it:
            names = [e.name for _, e in zip(range(bounds.MAX_SET_FILES + 1), it)]
    except OSError:
        return ""  # the set's check says why
    wanted = project.set_names(release.version, chosen)
    if not wanted & set(names):
        return ""
    return ", ".join(shown(n) for n in sorted(set(names) - wanted - set(project.SIGNED)))


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """A signal that stops the checker: what it runs ends, and its folder
    goes, on the way out."""


def stopped(number, frame):
    # The way out is not itself cut short by a second signal.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    raise Stopped(number)


def command(argv):
    """release/check: main, with its failures as one line and an exit status."""
    try:
        return main(argv)
    except Failure as e:
        print(f"release: {one_line(str(e))}", file=sys.stderr)
        return 1
    except sandbox.Refused as e:  # met outside the check of one file
        print(f"release: not checked: {one_line(str(e))}", file=sys.stderr)
        return 3
    except (OSError, MemoryError) as e:
        limit = system_limit(e, [(tempfile.gettempdir(), "TMPDIR")])
        if limit is None:
            raise
        print(f"release: not checked: {limit}", file=sys.stderr)
        return 3
    except Stopped as e:
        return 128 + e.args[0]
    except KeyboardInterrupt:
        return 130
