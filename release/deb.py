"""The Debian package of a Linux target: made by release/make from the
target's install tree, checked by release/check, installed by .ci/deb.

The package holds the binary that the target's archive holds, byte for byte,
and the same documents laid out as Debian lays them out. Every entry is owned
by root, stamped with the release time, mode 0755 (the binary, folders) or
0644; dpkg-deb builds it with a named compressor, so the same install tree
gives the same bytes.

It is read back with the readers of formats.py (ar, xz, tar in GNU's form)
and held to the entry rules of rules.py, as the tarballs are, then built
again from what was read and compared (repack.py); its control
file must be the one written here, and every file the release's own.

usage (from python3, with release/ on sys.path):
  deb.make_package(stage_top, target, version, when, out_dir, env, src)
  deb.check_package(item, data, target, version, when, stamp_from, documents, binary, box,
                    exact, work)
  deb.FILES, deb.folders(), deb.installed_paths(): what a package holds
"""

import datetime
import email.utils
import hashlib
import os
import shutil
import tempfile

import binaries
import bounds
import formats
import pack
import project
import repack as repacking
import rules
import sandbox
from common import Failure, base_env, run, shown, utc

# The earliest time that lintian takes for a package's files
# (package-contains-ancient-file): 1975-01-01, UTC.
DEB_EPOCH = 157766400
PACKAGE = "alphabet"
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

# Where the files come from in the target's install tree (each document of
# project.documents(), and the manual page), and how: the gzipped ones are
# compressed by gzip -9n.
SOURCES = {
    "usr/share/doc/alphabet/README.md": "README.md",
    "usr/share/doc/alphabet/changelog.gz": "CHANGELOG.md",
    "usr/share/doc/alphabet/copyright": "LICENSE",
    "usr/share/man/man1/alphabet.1.gz": "alphabet.1",
}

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
    try:
        kind = binaries.elf_type(binary)
    except binaries.NotRead as e:
        raise Failure(f"the binary is not an ELF file that can be read: {e}") from None
    if kind not in OVERRIDES:
        raise Failure(f"the binary is of ELF type {kind}, neither an executable nor a PIE")
    return OVERRIDES[kind] + UPLOAD


def debian_version(version):
    return f"{version}-{project.DEBIAN_REVISION}"


def architecture(target):
    return project.DEBIAN_ARCHITECTURES[target.processor]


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


def _read(path, limit=bounds.TREE_FILE_BYTES):
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise Failure(f"{shown(path)} is larger than {limit} bytes")
    return data


def texts(binary, documents, version, when):
    """Each file of the package as it is before gzip: BINARY, and the
    DOCUMENTS (README.md, CHANGELOG.md, LICENSE, alphabet.1: bytes) of
    VERSION, released at WHEN."""
    found = {n: documents[d] for n, d in SOURCES.items()}
    found["usr/share/doc/alphabet/copyright"] = _copyright(
        documents["LICENSE"].decode("utf-8", "replace")).encode()
    found["usr/bin/alphabet"] = binary
    found["usr/share/doc/alphabet/changelog.Debian.gz"] = _changelog(version, when).encode()
    found["usr/share/lintian/overrides/alphabet"] = overrides(binary).encode()
    assert sorted(found) == sorted(FILES)
    return found


def installed_kib(contents):
    """Installed-Size, as dpkg-gencontrol counts it: each file in KiB,
    rounded up, and one KiB for each folder."""
    return sum(-(-len(data) // 1024) for data in contents.values()) + len(folders())


def md5sums(contents):
    return "".join(f"{hashlib.md5(contents[n]).hexdigest()}  {n}\n" for n in sorted(contents)).encode()


def make_package(stage_top, target, version, when, out_dir, env, src):
    """Write TARGET's package of VERSION, from the install tree STAGE_TOP of
    the source tree SRC, into OUT_DIR; every entry stamped WHEN. Returns its
    path."""
    doc = os.path.join(stage_top, "share", "doc", "alphabet")
    documents = {d: _read(os.path.join(doc, d)) for d in project.documents(src)}
    documents["alphabet.1"] = _read(os.path.join(stage_top, "share", "man", "man1", "alphabet.1"))
    plain = texts(_read(os.path.join(stage_top, target.binary), bounds.BUILT_BINARY_BYTES), documents, version, when)
    contents = {n: pack.gzip_bytes(data, env) if n.endswith(".gz") else data
                for n, data in plain.items()}
    control = {"control": _control(target, version, installed_kib(contents)).encode(),
               "md5sums": md5sums(contents)}
    out = os.path.join(out_dir, target.deb_name(version))
    data = package_bytes(contents, control, when, env)
    with open(out, "wb") as f:
        f.write(data)
    return out


def package_bytes(contents, control, when, env):
    """The package that dpkg-deb builds of CONTENTS (its files: name below
    the top -> bytes, each of the mode FILES gives) and CONTROL (control and
    md5sums), every entry stamped WHEN. release/check builds what it read
    through this too."""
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
        out = os.path.join(tmp, "package.deb")
        # The compressor, its level and its threads are named, as each is part
        # of the package's bytes; dpkg-deb stamps the ar members with
        # SOURCE_DATE_EPOCH.
        build_env = dict(env, SOURCE_DATE_EPOCH=str(when))
        run(["dpkg-deb", "--root-owner-group", "-Zxz", "-z6",
             "--threads-max=1", "--build", root, out], build_env, cwd=tmp, timeout=bounds.PACK_SECONDS)
        with open(out, "rb") as f:
            return f.read(bounds.MAX_ARCHIVE_BYTES + 1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ----------------------------------------------------------------------------
# Reading a package back, as release/check does.

def _members(data, deadline):
    """The package's ar members, and its control and data tars, once its ar
    archive is debian-binary 2.0, control.tar.xz and data.tar.xz."""
    members = formats.read_ar(data)
    names = [m[0] for m in members]
    if names != ["debian-binary", "control.tar.xz", "data.tar.xz"]:
        raise formats.Refused(f"holds {shown(', '.join(names))}, not debian-binary, control.tar.xz "
                              "and data.tar.xz")
    if members[0][1] != b"2.0\n":
        raise formats.Refused(f"its debian-binary is {shown(members[0][1][:bounds.QUOTED])}, not 2.0")
    tars = []
    for name, body in members[1:]:
        try:
            tar = formats.unxz(body, deadline)
            tars.append((tar, formats.read_tar(tar, deadline)))
        except formats.Refused as e:
            # The member first, then the entry in it, as the repacking
            # names a place: "data.tar.xz: ./usr/bin/alphabet: ...".
            layer = name.encode()
            raise formats.Refused(e.what, layer + b": " + e.entry if e.entry else layer) from None
    return members, tars


def repack(item, data, members, tars, contents, plain, control, when, exact, work):
    """Build the package again of the CONTENTS it holds (PLAIN: its .gz files
    unpacked) and the CONTROL files that release/make writes for them,
    stamped WHEN, as release/make builds it; and compare it with DATA, layer
    by layer: the ar archive, each xz stream, each tar, each .gz document.
    EXACT: the compressors whose bytes this system makes as the set's did."""
    env = base_env(work, work)
    for name in sorted(n for n in contents if n.endswith(".gz")):
        made = pack.gzip_bytes(plain[name], env)
        got = contents[name]
        repacking.compressed(item, got, made, repacking.gzip_expected, repacking.gzip_regions,
                             "gzip" in exact, "gzip", b"data.tar.xz: ./" + name.encode())
    made = package_bytes(contents, control, when, env)
    made_members = formats.read_ar(made)
    if not repacking.compare(item.fail, data, repacking.ar_expected([b for _, b in members], made),
                             repacking.ar_regions):
        return
    for (name, body), (_, made_body), (tar, _) in zip(members[1:], made_members[1:], tars):
        layer = name.encode()
        if repacking.compare(item.fail, tar, formats.unxz(made_body, formats.Deadline()),
                             repacking.tar_regions, layer):
            repacking.compare_xz(item, body, made_body, "xz" in exact, layer)


def check_package(item, data, target, version, when, stamp_from, documents, binary, box, exact,
                  work, binary_from="the target's archive"):
    """Give ITEM (fail, not_checked) what is wrong with DATA as TARGET's
    package of VERSION, released at WHEN (None: not known), whose files
    must be made of DOCUMENTS (as texts() takes them; None: not known) and
    BINARY (None: not known); built again in the new folder WORK and
    compared (EXACT: as repack() takes it); read by dpkg-deb and apt, and
    lintian run on it, in the sandbox BOX, once every entry has passed."""
    deadline = formats.Deadline()
    members, tars = _members(data, deadline)
    (control_tar, control), (data_tar, files) = tars
    stamp = utc(when) if when is not None else None
    rules.check_entries(lambda what, entry: item.fail(what, b"control.tar.xz: " + (entry or b".")),
                        control, b".", {b"control": 0o644, b"md5sums": 0o644}, stamp, stamp_from)
    rules.check_entries(item.fail, files, b".", {n.encode(): m for n, m in FILES.items()},
                        stamp, stamp_from)
    if item.failed:
        return
    got = {e.name[2:].decode(): e.data for e in files if e.kind == "file"}
    plain = _unpacked(item, got, deadline)
    if item.failed:
        return
    if not _check_files(item, got, plain, binary, documents, version, when, binary_from):
        return
    text = dict((e.name[2:], e.data) for e in control)
    _check_control(item, text, _control(target, version, installed_kib(got)), got, deadline)
    if item.failed:
        return
    if when is None:
        item.not_checked("its bytes against release/make's build of them, without the release time")
    else:
        os.mkdir(work)
        repack(item, data, members, tars, got, plain,
               {"control": _control(target, version, installed_kib(got)).encode(),
                "md5sums": md5sums(got)}, when, exact, work)
    if item.failed:
        return
    _check_readers(item, box, data, {"dpkg-deb --ctrl-tarfile": ("control.tar", control_tar),
                                     "dpkg-deb --fsys-tarfile": ("data.tar", data_tar),
                                     "dpkg-deb --info": ("control", text[b"control"]),
                                     "apt-cache show": ("control", text[b"control"])})
    if item.failed:
        return
    # lintian reads only a package whose every entry passed.
    status, said = sandbox.lintian(box, data)
    if status is None:
        item.not_checked(f"lintian's verdict: {said}")
    elif status != 0:
        item.fail(f"lintian reports errors or warnings ({status}): "
                  f"{shown(said[-bounds.LINTIAN_REPORT_BYTES:].decode('utf-8', 'replace').strip())}")


def document_bound(body):
    """What a .gz document of BODY's size may unpack to: deflate's ratio,
    and never more than the bound of a document."""
    return min(len(body) * bounds.GZIP_RATIO + bounds.GZIP_SLACK, bounds.MAX_DOCUMENT_BYTES)


def _unpacked(item, got, deadline):
    """The package's files GOT with each .gz one unpacked."""
    plain = {}
    for name, body in got.items():
        if name.endswith(".gz"):
            try:
                plain[name] = formats.gunzip(body, deadline, document_bound(body))
            except formats.Refused as e:
                item.fail(e.what, b"./" + name.encode())
        else:
            plain[name] = body
    return plain


def _check_files(item, got, plain, binary, documents, version, when, binary_from):
    """The binary BINARY (of BINARY_FROM), every other file (PLAIN,
    unpacked) the one made of the release's DOCUMENTS; False where they
    cannot be made."""
    if binary is not None and got["usr/bin/alphabet"] != binary:
        item.fail(f"not the binary of {binary_from} ({len(got['usr/bin/alphabet'])} bytes, "
                  f"against {len(binary)})", b"./usr/bin/alphabet")
    if documents is None:
        item.not_checked("its documents, which are made of the source archive and the binary")
        return True
    try:
        # Where no binary is known to compare with, the documents are made
        # with its own: the binary is the build's to judge.
        want = texts(binary if binary is not None else got["usr/bin/alphabet"], documents, version, when)
    except Failure as e:
        item.fail(f"its files cannot be made of the release's: {e}")
        return False
    for name in sorted(want):
        if plain[name] != want[name]:
            item.fail("not the release's own" if name in SOURCES else
                      "not what release/make writes for the release", b"./" + name.encode())
    return True


def _check_control(item, text, control, got, deadline):
    """The fields of the control file in TEXT against those of CONTROL, each
    named (dpkg compares names whatever their case); md5sums against GOT.
    The bytes of both are the repacking's to compare. Of the lines that are
    not fields, and of the fields that the package has not, bounds.LISTED
    each are named."""
    wanted, _, _ = formats.control_fields(control, deadline)
    found, others, count = formats.control_fields(text[b"control"].decode("utf-8", "replace"), deadline)
    for line in others:
        item.fail(f"control has a line that is not a field: \"{shown(line[:bounds.QUOTED])}\"")
    if count > len(others):
        item.fail(f"control has {count - len(others)} more lines that are not fields")
    extra = sorted(set(found) - set(wanted))
    for key in extra[:bounds.LISTED]:
        item.fail(f"control has the field {shown(found[key][0])}, which the package has not: "
                  f"\"{shown(found[key][1][:bounds.QUOTED])}\"")
    if len(extra) > bounds.LISTED:
        item.fail(f"control has {len(extra) - bounds.LISTED} more fields, which the package has not")
    for key in sorted(set(wanted) - set(found)):
        item.fail(f"control has no {wanted[key][0]} field")
    for key in sorted(set(wanted) & set(found)):
        if found[key][1] != wanted[key][1]:
            item.fail(f"control has {wanted[key][0]} " + _difference(found[key][1], wanted[key][1]))
    if text[b"md5sums"] != md5sums(got):
        item.fail("md5sums does not list the package's files with their sums")


def _difference(got, want):
    """How the value GOT of a field differs from WANT, release/make's: both
    quoted; or, where they start alike as far as a quote goes, from which
    line of GOT on."""
    if got[:bounds.QUOTED] != want[:bounds.QUOTED]:
        return f"\"{shown(got[:bounds.QUOTED])}\", not \"{shown(want[:bounds.QUOTED])}\""
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    start = got.rfind("\n", 0, at) + 1
    if at in (len(got), len(want)) and "\n" in (got[at:at + 1], want[at:at + 1]):
        start = at + 1  # one ends where the other's line does: the next line differs
    line = (got if start <= len(got) else want).count("\n", 0, start) + 1

    def quoted(text):
        return f"\"{shown(text[start:start + bounds.QUOTED].split(chr(10), 1)[0])}\""
    if start > len(got):
        return f"that ends before its line {line}, {quoted(want)}, which release/make writes"
    return (f"otherwise than release/make writes it from its line {line} on: {quoted(got)}"
            + (f", not {quoted(want)}" if start <= len(want) else ", after the last that release/make writes"))


def _check_readers(item, box, data, checked):
    """What dpkg and apt read of DATA must be what was CHECKED ({reader:
    (what, bytes)}): a package that they read otherwise is another package
    to them."""
    read, why = sandbox.deb_readers(box, data)
    if read is None:
        item.not_checked(f"what dpkg-deb and apt read of it: {why}")
    elif not read:
        item.fail(why)
    else:
        for reader, (what, want) in checked.items():
            if read[reader] != want:
                item.fail(f"{reader} reads another {what} than the check read")
