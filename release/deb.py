"""The Debian package of a Linux target: made by release/make from the
target's install tree, checked by release/check, installed by .ci/deb.

The package holds the binary that the target's archive holds, byte for byte,
and the same documents laid out as Debian lays them out. Every entry is owned
by root, stamped with the release time, mode 0755 (the binary, folders) or
0644; dpkg-deb builds it with a named compressor, so the same install tree
gives the same bytes.

usage (from python3, with release/ on sys.path):
  deb.make_package(stage_top, target, version, when, out_dir, env)
  deb.check_package(path, target, version, when, binary) -> list of failures
  deb.FILES, deb.folders(), deb.installed_paths(): what a package holds
  deb.lintian(): the lintian that check_package runs, None where there is none
"""

import datetime
import email.utils
import hashlib
import io
import lzma
import os
import shutil
import struct
import subprocess
import tarfile
import tempfile
import zlib

import common
from common import Failure, shown

PACKAGE = "alphabet"
REVISION = "1"  # the first (and only) packaging of each release
MAINTAINER = "alphabet maintainers <maintainers@alphabet.invalid>"

# What the package holds: its files, and the mode of each. Its folders are
# those above them (see folders()), each 0755.
FILES = {
    "usr/bin/alphabet": 0o755,
    "usr/share/doc/alphabet/README.md": 0o644,
    "usr/share/doc/alphabet/changelog.Debian.gz": 0o644,
    "usr/share/doc/alphabet/changelog.gz": 0o644,
    "usr/share/doc/alphabet/copyright": 0o644,
    "usr/share/lintian/overrides/alphabet": 0o644,
    "usr/share/man/man1/alphabet.1.gz": 0o644,
}

# Bounds on a package that is read back: this one is some hundreds of KiB.
MAX_PACKAGE_BYTES = 64 << 20
MAX_MEMBER_BYTES = 64 << 20
MAX_ENTRIES = 1000
LINTIAN_SECONDS = 300

# lintian's overrides, each with its reason in the comment above it: the
# static link, and what only an upload to Debian's own archive would clear.
STATIC = """\
# The binary is static on purpose: a run is almost nothing but process
# start, and loading the shared C and C++ runtimes would dominate it. On
# Debian 12 the static build runs in about 69,000 instructions, the one
# linked with the shared runtimes in about 1.8 million.
"""
OVERRIDES = {
    # An executable (ELF type EXEC): linked -static.
    2: STATIC + "alphabet: statically-linked-binary [usr/bin/alphabet]\n",
    # A position-independent executable (type DYN): linked -static-pie,
    # where libgcc is 13 or later. lintian takes it for a shared library
    # that names none of the libraries it needs.
    3: STATIC + "# Linked -static-pie, it is a position-independent executable, not a\n"
       "# library: it needs none.\n"
       "alphabet: shared-library-lacks-prerequisites [usr/bin/alphabet]\n",
}
UPLOAD = """\
# The package is made with each release of the program, not uploaded to
# Debian's archive, so there is no intent-to-package bug to close.
alphabet: initial-upload-closes-no-bugs
"""


def overrides(binary):
    """The lintian override file for a package of BINARY."""
    if binary[:4] != b"\x7fELF" or binary[5:6] not in (b"\x01", b"\x02"):
        raise Failure("the binary is not an ELF file")
    (kind,) = struct.unpack("<H" if binary[5] == 1 else ">H", binary[16:18])
    if kind not in OVERRIDES:
        raise Failure(f"the binary is of ELF type {kind}, neither an executable nor a PIE")
    return OVERRIDES[kind] + UPLOAD


def debian_version(version):
    return f"{version}-{REVISION}"


def architecture(target):
    return common.DEBIAN_ARCHITECTURES[target.processor]


def folders():
    """Every folder of the package, "" (its top) included."""
    found = {""}
    for name in FILES:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            found.add("/".join(parts[:i]))
    return sorted(found)


def installed_paths():
    """What dpkg -L names once the package is installed: "/." for the top,
    then every folder and file as an absolute path."""
    return ["/."] + sorted("/" + n for n in folders()[1:] + list(FILES))


def _pipe(args, data, env):
    """What ARGS writes with DATA as its input."""
    try:
        p = subprocess.run(args, input=data, env=env, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Failure(f"{args[0]}: {e}") from None
    if p.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({p.returncode}): "
                      f"{shown(p.stderr.decode(errors='replace').strip())}")
    return p.stdout


def _copyright(license_text):
    """The copyright file, in Debian's machine-readable format, from LICENSE:
    its "Copyright (c) ..." line and the permission text below it."""
    lines = license_text.rstrip("\n").split("\n")
    notices = [i for i, line in enumerate(lines) if line.startswith("Copyright (c) ")]
    if lines[:1] != ["MIT License"] or len(notices) != 1:
        raise Failure("LICENSE is not the MIT License with one \"Copyright (c) \" line")
    holder = lines[notices[0]][len("Copyright (c) "):]
    body = lines[notices[0] + 1:]
    while body and not body[0].strip():
        body.pop(0)
    text = "\n".join(" " + line if line.strip() else " ." for line in body)
    # Expat is Debian's short name for the MIT License in this wording.
    return ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            "Upstream-Name: alphabet\n"
            "\n"
            "Files: *\n"
            f"Copyright: {holder}\n"
            "License: Expat\n"
            f"{text}\n")


def _changelog(version, when):
    """The package's own changelog: one entry, for VERSION-1, dated WHEN."""
    date = email.utils.format_datetime(datetime.datetime.fromtimestamp(when, datetime.timezone.utc))
    return (f"{PACKAGE} ({debian_version(version)}) unstable; urgency=medium\n"
            "\n"
            f"  * Release {version}: see changelog.gz beside this file.\n"
            "\n"
            f" -- {MAINTAINER}  {date}\n")


def _control(target, version, installed_kib):
    return (f"Package: {PACKAGE}\n"
            f"Version: {debian_version(version)}\n"
            f"Architecture: {architecture(target)}\n"
            f"Maintainer: {MAINTAINER}\n"
            f"Installed-Size: {installed_kib}\n"
            "Section: utils\n"
            "Priority: optional\n"
            "Description: write the Latin alphabet in alternating case\n"
            " alphabet writes the 26 letters of the basic Latin alphabet to standard\n"
            " output, each lowercase letter followed by its uppercase partner:\n"
            " aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ. That is exactly\n"
            " 52 bytes, with no line terminator, in every locale. It ignores its\n"
            " arguments and its environment, reads no files, and writes nothing to\n"
            " standard error unless the output cannot be written.\n"
            " .\n"
            " The binary is static: it needs no libraries.\n")


def _read(path, limit=1 << 20):
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise Failure(f"{shown(path)} is larger than {limit} bytes")
    return data


def make_package(stage_top, target, version, when, out_dir, env):
    """Write TARGET's package of VERSION, from the install tree STAGE_TOP,
    into OUT_DIR; every entry stamped WHEN. Returns its path."""
    doc = os.path.join(stage_top, "share", "doc", "alphabet")
    binary = _read(os.path.join(stage_top, target.binary), 64 << 20)
    contents = {
        "usr/bin/alphabet": binary,
        "usr/share/doc/alphabet/README.md": _read(os.path.join(doc, "README.md")),
        "usr/share/doc/alphabet/changelog.Debian.gz": _pipe(
            ["gzip", "-9n"], _changelog(version, when).encode(), env),
        "usr/share/doc/alphabet/changelog.gz": _pipe(
            ["gzip", "-9n"], _read(os.path.join(doc, "CHANGELOG.md")), env),
        "usr/share/doc/alphabet/copyright": _copyright(
            _read(os.path.join(doc, "LICENSE")).decode("utf-8")).encode(),
        "usr/share/lintian/overrides/alphabet": overrides(binary).encode(),
        "usr/share/man/man1/alphabet.1.gz": _pipe(
            ["gzip", "-9n"], _read(os.path.join(stage_top, "share", "man", "man1", "alphabet.1")),
            env),
    }
    assert sorted(contents) == sorted(FILES)
    # As dpkg-gencontrol counts it: each file in KiB, rounded up, and one
    # KiB for each folder.
    kib = sum(-(-len(data) // 1024) for data in contents.values()) + len(folders())
    md5sums = "".join(f"{hashlib.md5(contents[n]).hexdigest()}  {n}\n" for n in sorted(contents))
    control = {"control": _control(target, version, kib).encode(), "md5sums": md5sums.encode()}

    tmp = tempfile.mkdtemp(prefix="deb.", dir=env.get("TMPDIR"))
    try:
        root = os.path.join(tmp, "root")
        made = []  # every path, to stamp once all are written
        for folder in folders() + ["DEBIAN"]:
            path = os.path.join(root, folder)
            os.makedirs(path, exist_ok=True)
            os.chmod(path, 0o755)
            made.append(path)
        files = [(n, d, FILES[n]) for n, d in contents.items()]
        files += [(f"DEBIAN/{n}", d, 0o644) for n, d in control.items()]
        for name, data, mode in files:
            path = os.path.join(root, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            made.append(path)
        for path in made:
            os.utime(path, (when, when))
        out = os.path.join(out_dir, target.deb_name(version))
        # The compressor, its level and its threads are named, as each is part
        # of the package's bytes; dpkg-deb stamps the ar members with
        # SOURCE_DATE_EPOCH.
        build_env = dict(env, SOURCE_DATE_EPOCH=str(when))
        common.run(["dpkg-deb", "--root-owner-group", "-Zxz", "-z6",
                    "--threads-max=1", "--build", root, out], build_env, timeout=300)
        return out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# Reading a package back: an ar archive of debian-binary, control.tar.xz and
# data.tar.xz, read here with struct, lzma and tarfile, not with dpkg.

def _ar_members(data):
    """The members of the ar archive DATA, in order: [(name, bytes)]."""
    if not data.startswith(b"!<arch>\n"):
        raise Failure("not an ar archive")
    members, at = [], 8
    while at < len(data):
        if len(members) >= 16:
            raise Failure("more than 16 ar members")
        header = data[at:at + 60]
        if len(header) != 60 or header[58:60] != b"`\n":
            raise Failure(f"a broken ar header at byte {at}")
        name, _, _, _, _, size = struct.unpack("16s12s6s6s8s10s", header[:58])
        if not size.strip().isdigit():
            raise Failure(f"an ar member's size \"{shown(size)}\" is not a byte count")
        size = int(size)
        body = data[at + 60:at + 60 + size]
        if len(body) != size:
            raise Failure("an ar member is cut short")
        members.append((name.rstrip(b" ").decode("ascii", "replace"), body))
        at += 60 + size + (size & 1)
    return members


def _unxz(name, data):
    """The tar that the ar member NAME compresses, at most MAX_MEMBER_BYTES."""
    d = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    try:
        out = d.decompress(data, MAX_MEMBER_BYTES + 1)
    except lzma.LZMAError as e:
        raise Failure(f"{shown(name)}: {e}") from None
    if len(out) > MAX_MEMBER_BYTES:
        raise Failure(f"{shown(name)} unpacks to more than {MAX_MEMBER_BYTES} bytes")
    if not d.eof:
        raise Failure(f"{shown(name)} is cut short")
    return out


def _tar_entries(name, data):
    """The entries of the tar DATA: {name without "./": (TarInfo, bytes)}."""
    entries = {}
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:", encoding="utf-8",
                          errors="surrogateescape") as t:
            for m in t:
                if len(entries) >= MAX_ENTRIES:
                    raise Failure(f"{name}: more than {MAX_ENTRIES} entries")
                # dpkg-deb names every entry "./..."; tarfile drops a
                # folder's last "/".
                key = "" if m.name == "." else m.name[2:] if m.name.startswith("./") else m.name
                if key in entries:
                    raise Failure(f"{name}: {shown(m.name)} twice")
                entries[key] = (m, t.extractfile(m).read() if m.isreg() else b"")
    except tarfile.TarError as e:
        raise Failure(f"{name}: {e}") from None
    return entries


def _fields(text):
    """The fields of a control file: {name: value}, continuation lines
    joined with newlines."""
    fields, last = {}, None
    for line in text.split("\n"):
        if line.startswith((" ", "\t")) and last:
            fields[last] += "\n" + line
        elif ":" in line:
            last, value = line.split(":", 1)
            fields[last] = value.strip()
        elif line:
            fields.setdefault("(not a field)", line)
    return fields


def _entry_faults(where, entries, wanted, when):
    """What is wrong with ENTRIES, which should be WANTED {name: mode, or
    None for a folder}, every one stamped WHEN."""
    faults = []
    if when is None and "" in entries:
        when = entries[""][0].mtime  # not known here: one time, the top's
    stamped = {}  # time -> the names stamped so, where it is not WHEN
    for key in sorted(set(entries) - set(wanted)):
        faults.append(f"{where}: {shown(key or '.')} is not one of the package's entries")
    for key in sorted(set(wanted) - set(entries)):
        faults.append(f"{where}: {shown(key or '.')} is missing")
    for key in sorted(set(entries) & set(wanted)):
        m, _ = entries[key]
        shown_name = shown(key or ".")
        want_dir = wanted[key] is None
        if want_dir and not m.isdir() or not want_dir and not m.isreg():
            faults.append(f"{where}: {shown_name} is not a {'folder' if want_dir else 'file'}")
        mode = 0o755 if want_dir else wanted[key]
        if m.mode != mode:
            faults.append(f"{where}: {shown_name} has mode {m.mode:04o}, not {mode:04o}")
        if (m.uid, m.gid) != (0, 0) or m.uname not in ("root", "") or m.gname not in ("root", ""):
            faults.append(f"{where}: {shown_name} is owned by {shown(m.uname)}:{shown(m.gname)} "
                          f"({m.uid}/{m.gid}), not root (0/0)")
        if m.mtime != when:
            stamped.setdefault(m.mtime, []).append(shown_name)
    for stamp, names in sorted(stamped.items()):
        faults.append(f"{where}: {len(names)} {'entry is' if len(names) == 1 else 'entries are'} "
                      f"stamped {stamp}, not {when}: {', '.join(names[:4])}"
                      f"{', ...' if len(names) > 4 else ''}")
    return faults


def check_package(path, target, version, when, binary):
    """What is wrong with the package PATH of TARGET's VERSION, made at WHEN,
    whose binary should be the bytes BINARY: one line each, none when it is
    good. WHEN None (not known) asks for one time, whichever it is; BINARY
    None leaves the binary uncompared."""
    name = shown(os.path.basename(path))
    try:
        return _check(path, name, target, version, when, binary)
    except Failure as e:
        return [f"{name}: {e}"]
    except OSError as e:
        return [f"{name}: {shown(str(e))}"]


def _check(path, name, target, version, when, binary):
    faults = []
    with open(path, "rb") as f:
        data = f.read(MAX_PACKAGE_BYTES + 1)
    if len(data) > MAX_PACKAGE_BYTES:
        raise Failure(f"larger than {MAX_PACKAGE_BYTES} bytes")
    members = _ar_members(data)
    names = [m[0] for m in members]
    if names != ["debian-binary", "control.tar.xz", "data.tar.xz"]:
        raise Failure(f"holds {shown(', '.join(names))}, not debian-binary, control.tar.xz "
                      "and data.tar.xz")
    if members[0][1] != b"2.0\n":
        faults.append(f"{name}: debian-binary is {shown(members[0][1][:20])}, not 2.0")

    control = _tar_entries(f"{name} control", _unxz(*members[1]))
    faults += _entry_faults(f"{name} control", control,
                            {"": None, "control": 0o644, "md5sums": 0o644}, when)
    fields = _fields(control.get("control", (None, b""))[1].decode("utf-8", "replace"))
    wanted = {"Package": PACKAGE, "Version": debian_version(version),
              "Architecture": architecture(target)}
    for key, value in wanted.items():
        if fields.get(key) != value:
            faults.append(f"{name}: control has {key} {shown(fields.get(key, '(none)'))}, "
                          f"not {value}")
    for key in ("Depends", "Pre-Depends"):
        if key in fields:
            faults.append(f"{name}: control has {key} {shown(fields[key])}, and the binary "
                          "needs nothing")

    files = _tar_entries(f"{name} data", _unxz(*members[2]))
    wanted_entries = {f: None for f in folders()}
    wanted_entries.update(FILES)
    faults += _entry_faults(name, files, wanted_entries, when)
    m, got = files.get("usr/bin/alphabet", (None, None))
    if m is not None and m.isreg() and binary is not None and got != binary:
        faults.append(f"{name}: usr/bin/alphabet is not the binary of the target's archive "
                      f"({len(got)} bytes, sha256 {hashlib.sha256(got).hexdigest()[:16]}..., "
                      f"against {len(binary)}, {hashlib.sha256(binary).hexdigest()[:16]}...)")
    for key, (m, body) in sorted(files.items()):
        if key.endswith(".gz") and m.isreg():
            faults += _gzip_faults(f"{name}: {shown(key)}", body)
    md5 = "".join(f"{hashlib.md5(files[n][1]).hexdigest()}  {n}\n"
                  for n in sorted(FILES) if n in files)
    if "md5sums" in control and control["md5sums"][1].decode("utf-8", "replace") != md5:
        faults.append(f"{name}: md5sums does not list the package's files with their sums")
    # lintian reads only a package whose every entry passed, the form this
    # module makes.
    return faults or _lintian(path, name)


def _gzip_faults(where, body):
    """Whether BODY is what gzip -9n writes: no name, no time, whole."""
    if len(body) < 18 or body[:3] != b"\x1f\x8b\x08":
        return [f"{where}: not gzip"]
    flags, stamp = struct.unpack("<BI", body[3:8])
    faults = []
    if flags & 0x08 or stamp != 0:
        faults.append(f"{where}: its gzip header has a name or a time (not gzip -n)")
    try:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        d.decompress(body, MAX_MEMBER_BYTES)
        if not d.eof or d.unused_data:
            faults.append(f"{where}: not one whole gzip stream")
    except zlib.error as e:
        faults.append(f"{where}: {e}")
    return faults


def lintian():
    """lintian's path, or None where it is not installed (and packages are
    checked without it)."""
    return shutil.which("lintian", path=common.SYSTEM_PATH)


def _lintian(path, name):
    """lintian's errors and warnings on PATH, where lintian is installed."""
    lintian_path = lintian()
    if not lintian_path:
        return []
    # lintian cannot open the files it unpacks below a path that is not
    # ASCII (Path::Tiny): it works in a folder of its own in /tmp, on a copy.
    tmp = tempfile.mkdtemp(prefix="lintian.", dir="/tmp")
    try:
        env = common.base_env(tmp, tmp)
        shutil.copyfile(path, os.path.join(tmp, "package.deb"))
        p = subprocess.run([lintian_path, "--profile", "debian", "--fail-on", "error,warning",
                            "--", os.path.join(tmp, "package.deb")],
                           env=env, capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=LINTIAN_SECONDS)
    except subprocess.TimeoutExpired:
        return [f"{name}: lintian took more than {LINTIAN_SECONDS} seconds"]
    except OSError as e:
        return [f"{name}: lintian: {shown(str(e))}"]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if p.returncode == 0:
        return []
    said = (p.stdout + p.stderr)[-8000:].decode("utf-8", "replace").strip()
    return [f"{name}: lintian reports errors or warnings ({p.returncode}): {shown(said)}"]
