"""Check a release of alphabet as a user gets it, and as someone else may
have made it.

usage: release/check [--targets NAME,...] [DIR]
       release/check --archive FILE
       release/check --rebuild DIR [--keep OUT] [--snapshot URL]
  DIR        a whole release for the version in project() of this tree's
             CMakeLists.txt: the source archive, one archive per row of
             release/targets (or per NAME of --targets), each with its
             .sha256, the Debian packages where release/deb.py checks them,
             and the buildinfo; build/packages of this tree by default
  --archive  one archive, with FILE.sha256 beside it
  --rebuild  check DIR, then build the release again from the checked bytes
             of DIR's own source archive, with its own release/make, in a
             sandbox, and compare every file with DIR's, byte for byte: on
             this system, and where the bytes differ with another toolchain
             than the buildinfo names, in a root of the buildinfo's Debian
             release with exactly its packages (rebuild.py); it ends with
             one verdict line, "rebuild: confirmed: ..." (0), "rebuild: not
             what its source makes: ..." (1) or "rebuild: not confirmed
             here: ..." (3)
  --keep OUT keep the rebuilt set in the folder OUT
  --snapshot URL
             the package archive that has the buildinfo's older versions

Each archive is read with tarfile or zipfile (and its zip headers with
struct), never unpacked before its whole entry list has passed: one top
folder, only files and folders, the release's modes, root's owners, the
release time, exactly the release's files, in the one form that release/make
packs. Only then is it unpacked, by GNU tar or unzip in an environment made
from nothing, and the unpacked tree is compared with the entry list. The
source archive must be, byte for byte, what release/make packs of HEAD; each
target's documents must be the release's own; its binary must be a static,
stripped program for its processor, and pass the whole test table in a
bubblewrap sandbox, natively or under its emulator.

Refusals go to standard error, one line each: "ARCHIVE: ENTRY: reason" or
"ARCHIVE: reason"; each good archive is "ARCHIVE: good" on standard output;
the last line is "release: N passed, N failed" (", N not wholly checked").
Exit status: 0 if every check was made and passed, 1 if one failed, 2 for a
usage error, 3 if none failed but some could not be made (or DIR is another
version's set, which only that version's own release/check knows); with
--rebuild, the verdict's."""

import os
import re
import signal
import shutil
import sys
import tempfile
import time

import checker
import rebuild
import sandbox
from common import ROOT, Failure, one_line, shown
from checker import Checker, Release, Tally

USAGE = ("usage: release/check [--targets NAME,...] [DIR] | release/check --archive FILE"
         " | release/check --rebuild DIR [--keep OUT] [--snapshot URL]")


def usage():
    print(USAGE, file=sys.stderr)
    sys.exit(2)


def main(argv):
    args = list(argv)
    mode, target_names, path = "set", None, None
    options = {}
    while args:
        a = args.pop(0)
        if a in ("--keep", "--snapshot") and args and a not in options:
            options[a] = args.pop(0)
        elif a == "--targets" and args and target_names is None and mode == "set":
            # release/make --source asks for none: --targets "".
            target_names = [n for n in args.pop(0).split(",") if n]
        elif (a in ("--archive", "--rebuild") and args and mode == "set" and target_names is None
              and path is None):
            mode, path = a[2:], args.pop(0)
        elif a in ("-h", "--help"):
            print(USAGE)
            return 0
        elif a.startswith("-") or path is not None or (mode != "set"):
            usage()
        else:
            path = a
    if mode != "set" and args or options and mode != "rebuild":
        usage()
    keep, snapshot = options.get("--keep"), options.get("--snapshot")
    if keep is not None and os.path.lexists(keep) and (not os.path.isdir(keep) or os.listdir(keep)):
        print(f"release: --keep {shown(keep)}: not a new or empty folder", file=sys.stderr)
        return 2
    if snapshot is not None and not re.fullmatch(r"(https?|file)://[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]{1,400}", snapshot):
        print(f"release: --snapshot {shown(snapshot[:400])}: not an http, https or file URL", file=sys.stderr)
        return 2

    # Stopped, it still removes its folder; what runs in its sandboxes ends
    # with it (--die-with-parent).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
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
        return check(mode, target_names, path, tmp, keep, snapshot)
    finally:
        # A sandbox that was just killed may still be ending, and writing.
        for _ in range(20):
            shutil.rmtree(tmp, ignore_errors=True)
            if not os.path.lexists(tmp):
                break
            time.sleep(0.5)


def check(mode, target_names, path, tmp, keep=None, snapshot=None):
    release = Release(tmp)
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
    tally = Tally()
    if mode == "archive":
        if not os.path.lexists(path):
            print(f"release: no archive {shown(path)}", file=sys.stderr)
            return 2
        checker.main_archive(c, tally, path)
        return tally.close()
    folder = path or os.path.join(ROOT, "build", "packages")
    if not os.path.isdir(folder):
        print(f"release: no folder {shown(folder)}", file=sys.stderr)
        return 2
    try:
        names = checker.check_set(c, tally, folder, chosen)
    except checker.OtherVersion as e:
        print(f"release: {shown(folder)} holds release {shown(e.version)}, and this tree is "
              f"{release.version}: check it with its own release/check, from its source "
              f"archive (tar -xzf alphabet-{shown(e.version)}.tar.gz, then "
              f"alphabet-{shown(e.version)}/release/check {shown(folder)})", file=sys.stderr)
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
        except (Failure, OSError) as e:
            status, line = 3, f"rebuild: not confirmed here: the rebuild cannot go on: {one_line(shown(str(e)))}"
        except Exception as e:  # noqa: BLE001 - never a traceback: a refusal
            status, line = 3, (f"rebuild: not confirmed here: the rebuild met {type(e).__name__}: "
                               f"{one_line(shown(str(e)))}")
        line = line if len(line) <= 300 else line[:296] + " ..."
        if status == 0 and tally.partial:
            status, line = 3, "rebuild: not confirmed here: some checks of the set could not be made (above)"
    tally.close()
    print(line, flush=True)
    return status


def command(argv):
    """release/check: main, with its failures as one line and an exit status."""
    try:
        return main(argv)
    except Failure as e:
        print(f"release: {one_line(str(e))}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
