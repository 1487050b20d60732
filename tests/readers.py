#!/usr/bin/python3 -I
"""The readers of release/formats.py (and sums.py's of sums files), each
given bytes made here in memory:
one table of cases, each the bytes, the reader, and what it must give of
them (its entries, its members or its bytes, and what it notes) or the
refusal it must end in. The bounds are made small, so that each is reached
with a few bytes. Every refusal that formats.py keeps is some case's; a
change that the repacking decides (a field that the readers take as it is)
is a case too, read without a refusal; and so is each field reader's time,
which must stay flat per line as the lines grow sixteenfold (a reader that
copies a value at each line takes hundreds of times as long).

usage: tests/readers.py [NAME...]
  NAME  run only these cases; by default, every one
Exit status: 0 when every case gives what it must, 1 when one does not
(each such case is a line), 2 for a case NAME that is not one.
"""
import os
import sys

RELEASE = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "release")
# The folder's own modules, from their .py files alone (imports.py says
# why); it is read here, for no import from the folder can be trusted yet.
with open(os.path.join(RELEASE, "imports.py"), "rb") as f:
    exec(compile(f.read(), f.name, "exec"), {"__file__": f.name})
import gzip  # noqa: E402
import io  # noqa: E402
import lzma  # noqa: E402
import tarfile  # noqa: E402
import time  # noqa: E402
import zipfile  # noqa: E402

import bounds  # noqa: E402
import buildinfo  # noqa: E402
import formats  # noqa: E402
import sums  # noqa: E402
from formats import CENTRAL, EOCD, LOCAL, TAR  # noqa: E402

# Small bounds, each reached below with a few bytes.
bounds.MAX_ENTRIES = 4
bounds.MAX_ENTRY_BYTES = 1000
bounds.MAX_UNPACKED_BYTES = 1500
bounds.MAX_LONG_NAME = 200
bounds.MAX_AR_MEMBERS = 3
bounds.MAX_CONTROL_FIELDS = 3

WHEN = 1700000000
TOP = "alphabet-1.0.0-x"


class Refused:
    """The refusal a case must end in: WHAT (or, with QUOTES, what starts
    with WHAT, the rest quoting a library), about ENTRY."""

    def __init__(self, what, entry=None, quotes=False):
        self.what, self.entry, self.quotes = what, entry, quotes

    def matches(self, e):
        what = e.what[:len(self.what)] if self.quotes else e.what
        return (what, e.entry) == (self.what, self.entry)

    def __repr__(self):
        return f"Refused({self.what!r}{'...' if self.quotes else ''}, {self.entry!r})"


# ---------------------------------------------------------------- tar

def tar(*entries, form=tarfile.GNU_FORMAT, ends=True):
    """A tar of ENTRIES, (name, data) for a file and (name, None) for a
    folder, each root's, stamped WHEN; without its end blocks unless ENDS."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=form) as t:
        for name, data in entries:
            i = tarfile.TarInfo(name)
            i.mtime, i.uname, i.gname = WHEN, "root", "root"
            if data is None:
                i.type, i.mode = tarfile.DIRTYPE, 0o755
            else:
                i.size, i.mode = len(data), 0o644
            t.addfile(i, io.BytesIO(data) if data is not None else None)
    data = out.getvalue()
    if not ends:
        data = data.rstrip(b"\0")
        data += bytes(-len(data) % 512)
    return data


def field(data, block, what, value):
    """DATA with the field WHAT of the tar header at block BLOCK set to VALUE."""
    data, at = bytearray(data), block * 512 + TAR[what].start
    data[at:at + len(value)] = value
    return bytes(data)


GOOD_TAR = tar((TOP, None), (f"{TOP}/README.md", b"read me\n"), (f"{TOP}/{'long' * 30}", b"x"))
TAR_ENTRIES = [(TOP.encode(), "folder", 0o755, None), (f"{TOP}/README.md".encode(), "file", 0o644, b"read me\n"),
               (f"{TOP}/{'long' * 30}".encode(), "file", 0o644, b"x")]


def read_tar(data, canonical=True):
    return [(e.name, e.kind, e.mode, e.data) for e in formats.read_tar(data, formats.Deadline(), canonical)]


def read_tar_gz(data):
    entries, _ = formats.read_tar_gz(data, formats.Deadline())
    return [(e.name, e.kind, e.mode, e.data) for e in entries]


# ---------------------------------------------------------------- zip

def zip_of(*entries, comment=b""):
    """A zip of ENTRIES, (name, data, mode), each deflated, stamped WHEN."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            i = zipfile.ZipInfo(name, time.gmtime(WHEN)[:6])
            i.external_attr, i.create_system = mode << 16, 3
            i.compress_type = zipfile.ZIP_STORED if data == b"" else zipfile.ZIP_DEFLATED
            z.writestr(i, data)
        z.comment = comment
    return out.getvalue()


GOOD_ZIP = zip_of((f"{TOP}/", b"", 0o40755), (f"{TOP}/LICENSE", b"licence " * 20, 0o100644),
                  (f"{TOP}/alphabet.exe", b"MZ", 0o100755))
ZIP_ENTRIES = [(TOP.encode(), "folder", 0o755, None), (f"{TOP}/LICENSE".encode(), "file", 0o644, b"licence " * 20),
               (f"{TOP}/alphabet.exe".encode(), "file", 0o755, b"MZ")]


class Zip:
    """A zip taken apart: each entry's local header and data (bytes), each
    central header (bytes), the end record (a dict); joined again with the
    offsets, sizes and count that follow from the parts, or those given."""

    def __init__(self, data):
        end = EOCD.read(data, len(data) - EOCD.size)
        self.end, self.centrals, self.locals, at = end, [], [], end["central directory offset"]
        for _ in range(end["entries"]):
            c = CENTRAL.read(data, at)
            size = CENTRAL.size + c["name length"] + c["extra length"] + c["comment length"]
            self.centrals.append(bytearray(data[at:at + size]))
            at += size
        starts = [CENTRAL.read(c, 0)["local header offset"] for c in self.centrals]
        for start, stop in zip(starts, starts[1:] + [end["central directory offset"]]):
            self.locals.append(bytearray(data[start:stop]))

    def join(self, before=b"", between=b"", after=b"", offsets=None, **end):
        """The zip again, with BEFORE in front, BETWEEN after the last entry,
        AFTER after the last central header; OFFSETS the local headers' (by
        default where they lie) and END the end record's fields that differ."""
        at = len(before)
        for n, (c, local) in enumerate(zip(self.centrals, self.locals)):
            put(c, CENTRAL, "local header offset", offsets[n] if offsets else at)
            at += len(local)
        directory = b"".join(self.centrals) + after
        fields = dict(self.end, **{"entries": len(self.centrals), "entries on this disk": len(self.centrals),
                                   "central directory size": len(directory),
                                   "central directory offset": at + len(between)})
        fields.update({k.replace("_s_", "'s ").replace("_", " "): v for k, v in end.items()})
        return (before + b"".join(self.locals) + between + directory
                + EOCD.struct.pack(*(fields[w] for w, _, _ in EOCD.fields)))


def put(header, layout, what, value):
    start, end = next((a, b) for w, a, b in layout.fields if w == what)
    header[start:end] = value.to_bytes(end - start, "little")


def zip_edit(change, **join):
    """GOOD_ZIP with CHANGE(zip) made to its parts, joined with JOIN."""
    z = Zip(GOOD_ZIP)
    change(z)
    return z.join(**join)


def both(n, what, value, local_too=True):
    """A change: entry N's WHAT set to VALUE in its central header (and its local one)."""
    def change(z):
        put(z.centrals[n], CENTRAL, what, value)
        if local_too:
            put(z.locals[n], LOCAL, what, value)
    return change


def renamed(n, name, flags):
    """A change: entry N's name NAME (as long as it was), under FLAGS, in both headers."""
    def change(z):
        for header, layout in ((z.centrals[n], CENTRAL), (z.locals[n], LOCAL)):
            header[layout.size:layout.size + len(name)] = name
            put(header, layout, "flags", flags)
    return change


def read_zip(data):
    notes = []
    entries = formats.read_zip(data, lambda what, entry=None: notes.append((what, entry)), formats.Deadline())
    return [(e.name, e.kind, e.mode, e.data) for e in entries], notes


# ---------------------------------------------------------------- ar

def ar(*members, sizes=None, pad=b"\n"):
    """An ar archive of MEMBERS, (name, bytes), in dpkg-deb's headers; SIZES
    the size fields, where given."""
    out = [b"!<arch>\n"]
    for n, (name, body) in enumerate(members):
        size = sizes[n] if sizes else b"%-10d" % len(body)
        out.append(b"%-16s%-12d%-6d%-6d%-8s%s`\n" % (name, WHEN, 0, 0, b"100644", size) + body
                   + pad * (len(body) & 1))
    return b"".join(out)


GOOD_AR = ar((b"debian-binary", b"2.0\n"), (b"control.tar.xz", b"odd"))


def read_ar(data):
    return formats.read_ar(data)


# ---------------------------------------------------------------- gzip, xz

def gunzip(data, limit=bounds.MAX_TAR_BYTES):
    return formats.gunzip(data, formats.Deadline(), limit)


def unxz(data, limit=bounds.MAX_TAR_BYTES):
    return formats.unxz(data, formats.Deadline(), limit)


def flipped(data, at):
    data = bytearray(data)
    data[at] ^= 0xFF
    return bytes(data)


def late(data):
    """read_tar with a deadline already past."""
    d = formats.Deadline(1)
    d.end -= 2
    return formats.read_tar(data, d)


TEXT = b"aAbBcCdDeEfF" * 100
XZ = lzma.compress(TEXT)
LONG = f"{TOP}/{'n' * 300}"
SUM = b"0123456789abcdef" * 4  # a sum, in sha256sum's small letters


# ---------------------------------------------------------------- field readers

FEW_LINES = 5_000
GROWN = 16  # a reader whose time grows with the lines takes 256 times as long, a linear one 16


def flat(parse, head, few=FEW_LINES):
    """A reader of one line: PARSE(HEAD and then that line FEW times, a
    deadline) timed, and again with GROWN times the lines; "flat" where
    the time per line stays within a factor of 3, else how much longer the
    longer took."""
    def took(line, count):
        data = head + line * count
        best = None
        for _ in range(3):
            start = time.monotonic()
            parse(data, formats.Deadline())
            spent = time.monotonic() - start
            best = spent if best is None else min(best, spent)
        return best

    def reader(line):
        ratio = took(line, few * GROWN) / max(took(line, few), 1e-6)
        return "flat" if ratio < 3 * GROWN else f"{ratio:.0f} times as long for {GROWN} times the lines"
    return reader


def fields(text):
    return formats.control_fields(text, formats.Deadline())


CONTROL = "Package: alphabet\nDescription: write the Latin alphabet\n"
# A buildinfo is read within its bound, some hundred lines: a thousand.
BUILDINFO = b"Format: alphabet-buildinfo 1\nChecksums-Sha256:\n"


# ---------------------------------------------------------------- the table

# (name, reader, its bytes, what it must give). Each name says the behaviour.
CASES = [
    # A deadline.
    ("a read past its deadline is refused", late, GOOD_TAR,
     Refused("reading it took more than 1 seconds, the bound for one archive")),
    # The field readers: linear in their lines, however many continue a value.
    ("control: continued lines are read in time linear in them", flat(formats.control_fields, CONTROL), " .\n",
     "flat"),
    ("control: lines that are not fields are read in time linear in them", flat(formats.control_fields, CONTROL),
     "x\n", "flat"),
    ("control: fields up to the bound are read, a field given again among them", fields,
     "A: 1\nB: 2\na: 3\nC: 4\n", ({"a": ("a", "3"), "b": ("B", "2"), "c": ("C", "4")}, ["a twice"], 1)),
    ("control: a field past the bound is refused", fields, "A: 1\nB: 2\nC: 3\nD: 4\n",
     Refused("control has more than 3 fields, the bound for a control file")),
    ("buildinfo: lines are read in time linear in them", flat(buildinfo.parse, BUILDINFO, 1000),
     b" " + b"0" * 64 + b" 1 alphabet.tar.gz\n", "flat"),
    # gzip.
    ("gzip: one member is unpacked", gunzip, gzip.compress(TEXT, 9, mtime=0), TEXT),
    ("gzip: a header with a name and a time is the repacking's", gunzip,
     b"\x1f\x8b\x08\x08\x01\x00\x00\x00\x02\x03name\x00" + gzip.compress(TEXT, 9, mtime=0)[10:], TEXT),
    ("gzip: more than its bound is refused", lambda d: gunzip(d, 100), gzip.compress(TEXT, mtime=0),
     Refused("unpacks to more than 100 bytes, the bound for its gzip data")),
    ("gzip: a second member is refused", gunzip, gzip.compress(TEXT, mtime=0) + gzip.compress(b"more", mtime=0),
     Refused("holds bytes after its gzip member (another member, or other data)")),
    ("gzip: damaged deflate data is refused", gunzip, flipped(gzip.compress(TEXT, mtime=0), 10),
     Refused("its gzip data is damaged: ", quotes=True)),
    ("gzip: data cut short is refused", gunzip, gzip.compress(TEXT, mtime=0)[:-4],
     Refused("its gzip data is cut short")),
    # xz.
    ("xz: one stream is unpacked", unxz, XZ, TEXT),
    ("xz: more than its bound is refused", lambda d: unxz(d, 100), XZ,
     Refused("unpacks to more than 100 bytes, the bound for its xz data")),
    ("xz: a stream cut short is refused", unxz, XZ[:-12], Refused("its xz data is cut short")),
    ("xz: damaged data is refused", unxz, flipped(XZ, 30), Refused("its xz data is damaged: ", quotes=True)),
    ("xz: bytes after the stream are refused", unxz, XZ + b"\0hidden\0", Refused("holds bytes after its xz stream")),
    # tar.
    ("tar: files, folders and a GNU long name are read", read_tar, GOOD_TAR, TAR_ENTRIES),
    ("tar.gz: the tar in the gzip member is read", read_tar_gz, gzip.compress(GOOD_TAR, mtime=0), TAR_ENTRIES),
    ("tar: a wrong checksum is the repacking's, and tarfile's", read_tar, field(GOOD_TAR, 0, "checksum", b"0000001\0"),
     Refused("tarfile cannot read its tar: ", quotes=True)),
    ("tar: a later header's wrong checksum ends tarfile's list, for the repacking", read_tar,
     field(GOOD_TAR, 1, "checksum", b"0000001\0"), TAR_ENTRIES[:1]),
    ("tar: a number that is not octal is refused", read_tar, field(GOOD_TAR, 1, "uid", b"0000 9x\0"),
     Refused("its tar header's uid is not an octal number", f"{TOP}/README.md".encode())),
    ("tar: a device number behind a file is refused", read_tar, field(GOOD_TAR, 1, "device major", b"#!/bin/s"),
     Refused("its tar header's device major is not an octal number", f"{TOP}/README.md".encode())),
    ("tar: a tar without its end blocks is refused", read_tar, tar((f"{TOP}/README.md", b"r"), ends=False),
     Refused("its tar ends before its end blocks")),
    ("tar: a header in POSIX's ustar format is the repacking's", read_tar,
     tar((f"{TOP}/README.md", b"r"), form=tarfile.USTAR_FORMAT), [(f"{TOP}/README.md".encode(), "file", 0o644, b"r")]),
    ("tar: a pax header is refused", read_tar, tar((f"{TOP}/\u00e9", b"r"), form=tarfile.PAX_FORMAT),
     Refused("a pax header, which GNU tar's format as release/make packs it has not", b"././@PaxHeader")),
    ("tar: git archive's pax header is read, where the tar is not from outside", lambda d: read_tar(d, False),
     tar((f"{TOP}/\u00e9", b"r"), form=tarfile.PAX_FORMAT), [(f"{TOP}/\u00e9".encode(), "file", 0o644, b"r")]),
    ("tar: a long name longer than its bound is refused", read_tar, tar((LONG, b"")),
     Refused("a long name of 318 bytes, more than 200", b"././@LongLink")),
    ("tar: a tar that ends in a long name's headers is refused", read_tar, tar((f"{TOP}/{'long' * 30}", b""))[:1024],
     Refused("its tar ends in a long name's headers")),
    ("tar: a tar that ends in an entry's data is refused", read_tar,
     tar((f"{TOP}/README.md", b"rr")).rstrip(b"\0"),
     Refused("its tar ends in the data of an entry", f"{TOP}/README.md".encode())),
    ("tar: more entries than the bound are refused", read_tar, tar(*[(f"{TOP}/{n}", b"") for n in range(5)]),
     Refused("more than 4 entries, the bound for an archive")),
    ("tar: git archive's tar is held to the bound on entries", lambda d: read_tar(d, False),
     tar(*[(f"{TOP}/{n}", b"") for n in range(5)]), Refused("more than 4 entries, the bound for an archive")),
    ("tar: an entry larger than its bound is refused", read_tar, tar((f"{TOP}/big", b"b" * 1001)),
     Refused("1001 bytes, more than 1000, the bound for one entry", f"{TOP}/big".encode())),
    ("tar: entries larger than the archive's bound are refused", read_tar,
     tar((f"{TOP}/a", b"a" * 800), (f"{TOP}/b", b"b" * 800)),
     Refused("unpacks to more than 1500 bytes, the bound for an archive")),
    ("tar: data on a folder is the repacking's", read_tar, field(tar((TOP, None)), 0, "size", b"00000000000\0"),
     [(TOP.encode(), "folder", 0o755, None)]),
    # zip.
    ("zip: files and folders are read with their Unix modes", read_zip, GOOD_ZIP, (ZIP_ENTRIES, [])),
    ("zip: a zip too short for an end record is refused", read_zip, b"PK\x05\x06", Refused("too short for a zip")),
    ("zip: a comment is refused", read_zip, zip_of((f"{TOP}/LICENSE", b"l", 0o100644), comment=b"hi"),
     Refused("does not end with a zip's end record without a comment")),
    ("zip: a zip64 count is refused", read_zip, zip_edit(lambda z: None, entries=0xFFFF),
     Refused("a zip64 archive, which a release is not")),
    ("zip: more entries than the bound are refused", read_zip,
     zip_of(*[(f"{TOP}/{n}", b"", 0o100644) for n in range(5)]), Refused("more than 4 entries, the bound for an archive")),
    ("zip: a central directory that runs into the end record is refused", read_zip,
     zip_edit(lambda z: None, central_directory_size=len(b"".join(Zip(GOOD_ZIP).centrals)) + 1),
     Refused("its central directory runs into its end record")),
    ("zip: a local header past the central directory's start is refused", read_zip,
     zip_edit(lambda z: z.locals.pop(), offsets=[0, len(Zip(GOOD_ZIP).locals[0]),
                                                 sum(map(len, Zip(GOOD_ZIP).locals[:2]))]),
     Refused("its local header lies past the start of the central directory", f"{TOP}/alphabet.exe".encode())),
    ("zip: no local header where the central directory says is refused", read_zip,
     zip_edit(lambda z: put(z.locals[1], LOCAL, "signature", 0x04034B51)),
     Refused("no local header where the central directory says", f"{TOP}/LICENSE".encode())),
    ("zip: data that runs into the central directory is refused", read_zip,
     zip_edit(both(2, "compressed size", 100)),
     Refused("its data runs into the central directory", f"{TOP}/alphabet.exe".encode())),
    ("zip: a local header that disagrees with the central one is noted", read_zip,
     zip_edit(lambda z: put(z.locals[1], LOCAL, "CRC", 1)),
     (ZIP_ENTRIES, [("its local header and the central directory disagree on its CRC", f"{TOP}/LICENSE".encode())])),
    ("zip: a count past the central headers is refused", read_zip, zip_edit(lambda z: None, entries=4),
     Refused("its central directory is cut short")),
    ("zip: a central header whose name runs past the directory is refused", read_zip,
     zip_edit(both(2, "name length", 200, local_too=False)), Refused("its central directory is cut short")),
    ("zip: something other than a central header in the directory is refused", read_zip,
     zip_edit(lambda z: put(z.centrals[1], CENTRAL, "signature", 0x02014B51)),
     Refused("its central directory holds something other than entries")),
    ("zip: a stub in front is refused", read_zip, zip_edit(lambda z: None, before=b"#!/bin/sh\nexit 0\n"),
     Refused("holds bytes before its first entry (a stub in front?)")),
    ("zip: a gap before a local header is refused", read_zip, zip_edit(lambda z: z.locals[0].extend(b"gap")),
     Refused("a gap or an overlap before its local header", f"{TOP}/LICENSE".encode())),
    ("zip: a name that its flags say is UTF-8 and is not is refused", read_zip,
     zip_edit(renamed(1, f"{TOP}/LICENS\xff".encode("latin-1"), 0x0800)),
     Refused("its name is not UTF-8, and its flags say it is", f"{TOP}/LICENS\xff".encode("latin-1"))),
    ("zip: an entry larger than its bound is refused", read_zip, zip_of((f"{TOP}/big", b"b" * 1001, 0o100644)),
     Refused("1001 bytes, more than 1000, the bound for one entry", f"{TOP}/big".encode())),
    ("zip: entries larger than the archive's bound are refused", read_zip,
     zip_of((f"{TOP}/a", b"a" * 800, 0o100644), (f"{TOP}/b", b"b" * 800, 0o100644)),
     Refused("unpacks to more than 1500 bytes, the bound for an archive")),
    ("zip: bytes after the last central header are refused", read_zip, zip_edit(lambda z: None, after=b"PK\x01\x02"),
     Refused("its central directory has bytes after its last entry")),
    ("zip: bytes between the last entry and the central directory are refused", read_zip,
     zip_edit(lambda z: None, between=b"\0hidden\0"),
     Refused("holds bytes between its last entry and its central directory")),
    ("zip: a central directory size that zipfile reads otherwise is refused", read_zip,
     zip_edit(lambda z: None, central_directory_size=len(b"".join(Zip(GOOD_ZIP).centrals[1:]))),
     Refused("zipfile reads other entries than its headers hold")),
    ("zip: data that zipfile cannot read is refused", read_zip, zip_edit(both(1, "CRC", 1)),
     Refused("zipfile cannot read it: ", quotes=True)),
    ("zip: disks and a directory size left over are the repacking's", read_zip,
     zip_edit(lambda z: None, disk_number=1, central_directory_s_disk=1),
     (ZIP_ENTRIES, [])),
    # ar.
    ("ar: members are read, an odd one with its padding", read_ar, GOOD_AR,
     [("debian-binary", b"2.0\n"), ("control.tar.xz", b"odd")]),
    ("ar: a padding that is not a line end is the repacking's", read_ar,
     ar((b"control.tar.xz", b"odd"), pad=b"x"), [("control.tar.xz", b"odd")]),
    ("ar: what is not an ar archive is refused", read_ar, b"!<arch\n", Refused("not an ar archive")),
    ("ar: more members than the bound are refused", read_ar, ar(*[(b"m%d" % n, b"") for n in range(4)]),
     Refused("more than 3 ar members")),
    ("ar: a header cut short is refused", read_ar, GOOD_AR + b"data.tar", Refused("its ar header at byte 136 is cut short")),
    ("ar: a header without its end is refused", read_ar, GOOD_AR[:-3 - 2 - 1] + b"~~" + GOOD_AR[-4:],
     Refused("a broken ar header at byte 72")),
    ("ar: a size that is not a byte count is refused", read_ar, ar((b"debian-binary", b"2.0\n"), sizes=[b"-4        "]),
     Refused("an ar member's size \"-4        \" is not a byte count")),
    ("ar: a member cut short is refused", read_ar, GOOD_AR[:-2], Refused("an ar member is cut short")),
    # Sums files: a .sha256, and SHA256SUMS.
    ("sums: sha256sum's lines are read, a name with a space whole", sums.read,
     SUM + b"  a.tar.gz\n" + SUM + b"  b c.zip\n", [(SUM.decode(), b"a.tar.gz"), (SUM.decode(), b"b c.zip")]),
    ("sums: an empty file names nothing", sums.read, b"", []),
    ("sums: a last line without its end is refused", sums.read, SUM + b"  a.tar.gz",
     Refused(f"its last line has no line end: \"{SUM.decode()}  a.tar.gz\"")),
    ("sums: a line in binary mode is refused", sums.read, SUM + b" *a.tar.gz\n",
     Refused("its line 1 is not \"SHA256  NAME\": ", quotes=True)),
    ("sums: an escaped name is refused", sums.read, SUM + b"  a\n" + b"\\" + SUM + b"  b\\nc\n",
     Refused(f"its line 2 is not \"SHA256  NAME\": \"\\\\{SUM.decode()}  b\\\\nc\"")),
    ("sums: a sum in capitals is refused", sums.read, SUM.upper() + b"  a.tar.gz\n",
     Refused("its line 1 is not \"SHA256  NAME\": ", quotes=True)),
    ("sums: an empty line is refused", sums.read, SUM + b"  a.tar.gz\n\n",
     Refused("its line 2 is not \"SHA256  NAME\": \"\"")),
]


def outcome(reader, data):
    try:
        return reader(data)
    except formats.Refused as e:
        return e


def main(argv):
    names = [name for name, _, _, _ in CASES]
    assert len(names) == len(set(names)), "two cases of one name"
    unknown = [n for n in argv if n not in names]
    if unknown:
        print(f"tests/readers.py: no case {', '.join(unknown)}", file=sys.stderr)
        return 2
    start, failed = time.monotonic(), 0
    for name, reader, data, want in CASES:
        if argv and name not in argv:
            continue
        try:
            got = outcome(reader, data)
        except Exception as e:  # noqa: BLE001 - a reader that crashes fails its case
            got = f"{type(e).__name__}: {e}"
        ok = want.matches(got) if isinstance(want, Refused) and isinstance(got, formats.Refused) else (
            not isinstance(want, Refused) and not isinstance(got, formats.Refused) and got == want)
        if not ok:
            failed += 1
            shown = f"Refused({got.what!r}, {got.entry!r})" if isinstance(got, formats.Refused) else repr(got)
            print(f"readers: {name}: FAILED: wanted {want!r}, got {shown[:300]}")
    print(f"readers: {'every case passed' if not failed else 'a case failed'} "
          f"({time.monotonic() - start:.3f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
