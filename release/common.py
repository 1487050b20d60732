"""What every release tool uses: where the tree is, the system's PATH, the
error a step stops with, text made safe to print, and running a program in
an environment made from nothing.

Names and text from outside (an archive's, a command line's) are printed
through shown(): control characters, undecodable bytes and Unicode's
invisible format characters (U+202E, a byte-order mark) escaped."""

import argparse
import errno
import hashlib
import os
import re
import resource
import subprocess
import time
import unicodedata

import bounds

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))

# The system folders that every release step finds its programs in, whatever
# the caller's PATH holds.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class Failure(Exception):
    """A step that cannot go on; its text says why."""


def shown(text, lines=False):
    """TEXT (str or bytes) with control characters and undecodable bytes
    escaped, safe to print on a terminal; with LINES, line ends are kept."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for c in text:
        o = ord(c)
        if 0xDC80 <= o <= 0xDCFF:  # an undecodable byte
            out.append(f"\\x{o - 0xDC00:02x}")
        elif c == "\\":
            out.append("\\\\")
        elif c in "\n\t" and lines:
            out.append(c)
        elif o < 0x20 or o == 0x7F or 0x80 <= o < 0xA0 or c in "\u2028\u2029":
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(c, f"\\x{o:02x}"))
        elif unicodedata.category(c) == "Cf":
            # Invisible, and some turn the line around (U+202E): shown by
            # their number.
            out.append(f"\\u{o:04x}" if o <= 0xFFFF else f"\\U{o:08x}")
        else:
            out.append(c)
    return "".join(out)


def system_limit(e, places):
    """The limit of this system that the exception E met, as a verdict
    names it (where, and what it is), or None where E is none: no room or
    no quota where the checker writes (PLACES: [(folder, what it is)], the
    one of E's file, else the one whose file system is full), no memory, no
    more files or processes: a limit that no input is to blame for."""
    if isinstance(e, MemoryError):
        return f"the checker ran out of memory (MemoryError; RLIMIT_AS {_rlimit(resource.RLIMIT_AS)} bytes)"
    if not isinstance(e, OSError):
        return None
    said = e.strerror or os.strerror(e.errno or 0)
    if e.errno in (errno.ENOSPC, errno.EDQUOT):
        state = "is full" if e.errno == errno.ENOSPC else "is over its disk quota"
        return f"{_place(e, places)} {state} ({said})"
    if e.errno == errno.EMFILE:
        return f"the checker may open no more files ({said}; RLIMIT_NOFILE {_rlimit(resource.RLIMIT_NOFILE)})"
    if e.errno == errno.ENFILE:
        return f"the system may open no more files ({said})"
    if e.errno in (errno.ENOMEM, errno.EAGAIN):
        return f"the system refused the checker memory or a process ({said})"
    return None


def _rlimit(which):
    soft = resource.getrlimit(which)[0]
    return "unlimited" if soft == resource.RLIM_INFINITY else str(soft)


def _place(e, places):
    """Which of PLACES the error E met: the one that holds its file, else
    the first whose file system has no room left, else the first."""
    name = e.filename if isinstance(e.filename, str) else None
    for folder, what in places:
        if name and os.path.realpath(name).startswith(os.path.realpath(folder) + os.sep):
            return f"{what} {shown_path(folder)}"
    for folder, what in places:
        try:
            st = os.statvfs(folder)
        except OSError:
            continue
        if st.f_bavail == 0 or (st.f_files and st.f_favail == 0):
            return f"{what} {shown_path(folder)}"
    folder, what = places[0]
    return f"{what} {shown_path(folder)}"


def one_line(text):
    """TEXT on one line, with every control character escaped. Names and
    contents from outside are escaped with shown() before they get here."""
    text = " | ".join(part for part in text.replace("\r\n", "\n").split("\n") if part)
    return re.sub(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]", lambda m: f"\\x{ord(m.group()):02x}", text)


def cut(text, limit=bounds.LINE):
    """TEXT on one line of at most LIMIT characters: a terminal's reader
    takes in a line that fits, and a long one is cut where it says least."""
    text = one_line(text)
    return text if len(text) <= limit else text[:limit - 4] + " ..."


def shown_path(path):
    """PATH, shown, with its middle left out where it is longer than
    bounds.SHOWN_PATH: its start and its end, the file, stay in view, and
    the line's cause after it is not cut off."""
    text = shown(path)
    if len(text) <= bounds.SHOWN_PATH:
        return text
    head = bounds.SHOWN_PATH // 3
    return text[:head] + "..." + text[-(bounds.SHOWN_PATH - head - 3):]


def private_folders(path, mode=0o700):
    """Make the folder PATH (mode MODE) and each folder above it that is not
    there yet, those 0700: a cache made in a home folder is its user's, and
    a ~/.cache that the check makes is no one else's to read."""
    missing = []
    while not os.path.isdir(path) and os.path.dirname(path) != path:
        missing.append(path)
        path = os.path.dirname(path)
    for folder in reversed(missing):
        last = folder == missing[0]
        try:
            os.mkdir(folder, mode if last else 0o700)
        except FileExistsError:
            continue  # made by a check at the same time
        if last:
            os.chmod(folder, mode)  # whatever the umask


class Options(argparse.ArgumentParser):
    """A command's options, read the usual way (in any order, with --help),
    where a usage error is the usage and one line, escaped, with exit status
    2 (argparse's own form, with what came from the command line escaped).
    No option is taken from its first letters: a later option must not
    change what an earlier command line means."""

    def __init__(self, prog, usage, description, epilog):
        super().__init__(prog=prog, usage=usage, description=description, epilog=epilog,
                         formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)

    def error(self, message):
        self.exit(2, f"{self.format_usage()}{self.prog}: error: {shown(message)}\n")


class Once(argparse.Action):
    """An option that may be given once: a second one is a usage error, not
    a silent choice between the two."""

    def __call__(self, parser, namespace, values, option_string=None):
        if getattr(namespace, self.dest) is not None:
            parser.error(f"{option_string} is given twice")
        setattr(namespace, self.dest, values)


def base_env(home, tmp):
    """The environment that release steps run in, made from nothing."""
    return {"PATH": SYSTEM_PATH, "HOME": home, "TMPDIR": tmp, "LC_ALL": "C.UTF-8", "TZ": "UTC"}


def cache_home():
    """The user's cache folder: $XDG_CACHE_HOME where it is an absolute
    path (a relative one is ignored, as the XDG rules say: it would put the
    cache in whatever folder a tool runs in), else ~/.cache."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    return base if os.path.isabs(base) else os.path.join(os.path.expanduser("~"), ".cache")


def run(args, env, cwd=None, timeout=None, stdin=subprocess.DEVNULL, data=None):
    """Run ARGS with the environment ENV, in CWD (else ENV's TMPDIR, a
    folder of the step's own, never the caller's), with DATA (or STDIN) as
    its input; its standard output, or a Failure with its standard error."""
    where = {"input": data} if data is not None else {"stdin": stdin}
    try:
        p = subprocess.run(args, env=env, cwd=cwd or env.get("TMPDIR"), capture_output=True,
                           timeout=timeout, **where)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Failure(f"{args[0]}: {e}") from None
    if p.returncode != 0:
        said = p.stderr[:bounds.TOOL_ERROR_BYTES].decode(errors="replace").strip()
        raise Failure(f"{' '.join(map(str, args))} failed ({p.returncode}): "
                      f"{shown(said, lines=True) or 'no reason given'}")
    return p.stdout


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def utc(when):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when))
