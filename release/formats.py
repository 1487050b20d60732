"""One bounded reader for each format that a release is packed in: gzip, tar,
zip, ar and xz, and a Debian package's control file. Each reads bytes
already in memory, within the bounds of bounds.py and a deadline, what the
check needs of it (names, modes, contents, what a later step needs to find
its way); what it cannot read on raises Refused, and a fault that it can
read past is given to NOTE(what, entry). Which entries a release may hold
is rules.py's to say, and that the bytes are the ones release/make writes,
every field of every header, repack.py's: a reader refuses on its own only
what it cannot read on, what a bound stops, and a fault that it names
better than the repacking's first differing byte (one gzip member, a pax
header, a zip with a stub, a gap, or a local header that disagrees with its
central one), and a comment says which.

Each decompression stops at a fixed ceiling: a .gz document in a package at
deflate's ratio of its size and never past MAX_DOCUMENT_BYTES, so that a
package is checked in well under 512 MiB whatever it holds. The field
readers, the control file's here and the buildinfo's in buildinfo.py, are
linear in their lines, however many continue one value, and look at the
deadline every FIELD_STEP_LINES lines; of the lines that are not fields
they name LISTED, then how many more.

tests/readers.py has a case for each refusal, and tests/readers-mutants.py
shows that it does: a refusal added here gets its case in the same change."""

import io
import lzma
import re
import stat
import struct
import tarfile
import time
import zipfile
import zlib

import bounds
from common import shown, utc


class Refused(Exception):
    """An archive that cannot be read on: WHAT is why, about ENTRY if any."""

    def __init__(self, what, entry=None):
        super().__init__(what)
        self.what, self.entry = what, entry


class Deadline:
    def __init__(self, seconds=bounds.READ_SECONDS):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def check(self):
        if time.monotonic() > self.end:
            # Bound: the time that reading one archive may take.
            raise Refused(f"reading it took more than {self.seconds} seconds, the bound for one archive")


class Entry:
    """One entry of an archive, as its headers give it."""

    def __init__(self, name, kind, mode, stamp, data, mtime=None, owner=None):
        self.name = name  # bytes, folders without their trailing /
        self.kind = kind  # "file", "folder", or what else it is
        self.mode = mode  # the permission bits, setuid and the like included
        self.stamp = stamp  # its time, as text
        self.data = data  # a file's bytes
        self.mtime = mtime  # a tar entry's time, in seconds
        self.owner = owner  # a tar entry's (uname, gname, uid, gid)


# ----------------------------------------------------------------------------
# gzip

def gunzip(data, deadline, limit=bounds.MAX_TAR_BYTES):
    """The one gzip member that DATA is, unpacked in chunks to LIMIT bytes
    at most; its header is the repacking's to compare."""
    d = zlib.decompressobj(wbits=31)
    out = bytearray()
    chunk = bounds.GZIP_STEP_BYTES
    try:
        for start in range(0, len(data), chunk):
            pending = data[start:start + chunk]
            while pending and not d.eof:
                out += d.decompress(pending, limit + 1 - len(out))
                if len(out) > limit:
                    # Bound: what it unpacks to is kept.
                    raise Refused(f"unpacks to more than {limit} bytes, the bound for its gzip data")
                pending = d.unconsumed_tail
                deadline.check()
            if d.eof:
                if d.unused_data or start + chunk < len(data):
                    # Message; and where the deflate data is not compared, the refusal of a member in it.
                    raise Refused("holds bytes after its gzip member (another member, or other data)")
                break
    except zlib.error as e:
        # Footing: what zlib cannot unpack has no tar.
        raise Refused(f"its gzip data is damaged: {shown(str(e))}") from None
    if not d.eof:
        # Footing: a tar cut short would be read as far as it goes.
        raise Refused("its gzip data is cut short")
    return bytes(out)


# ----------------------------------------------------------------------------
# xz

def unxz(data, deadline, limit=bounds.MAX_TAR_BYTES):
    """The one xz stream that DATA is, unpacked to LIMIT bytes at most, with
    nothing after it."""
    d = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    out = bytearray()
    pending = data
    try:
        while not d.eof:
            deadline.check()
            out += d.decompress(pending, bounds.XZ_STEP_BYTES)
            pending = b""
            if len(out) > limit:
                # Bound: what it unpacks to is kept.
                raise Refused(f"unpacks to more than {limit} bytes, the bound for its xz data")
            if d.needs_input and not d.eof:
                # Footing: a tar cut short would be read as far as it goes.
                raise Refused("its xz data is cut short")
    except lzma.LZMAError as e:
        # Footing: what lzma cannot unpack has no tar.
        raise Refused(f"its xz data is damaged: {shown(str(e))}") from None
    if d.unused_data:
        # Message: the repacking would say only that its xz framing cannot be read.
        raise Refused("holds bytes after its xz stream")
    return bytes(out)


# ----------------------------------------------------------------------------
# tar

TAR_KINDS = {b"0": "file", b"5": "folder", b"1": "hard link", b"2": "symbolic link",
             b"3": "character device", b"4": "block device", b"6": "FIFO"}

# Where each field of a GNU tar header lies: (what, start, end). The walk
# below reads it, and the repacking names its places by it.
TAR_FIELDS = (("name", 0, 100), ("mode", 100, 108), ("uid", 108, 116), ("gid", 116, 124),
              ("size", 124, 136), ("time", 136, 148), ("checksum", 148, 156), ("type", 156, 157),
              ("link name", 157, 257), ("magic", 257, 265), ("user name", 265, 297),
              ("group name", 297, 329), ("device major", 329, 337), ("device minor", 337, 345),
              ("unused", 345, 512))
TAR = {what: slice(start, end) for what, start, end in TAR_FIELDS}
# The numbers that GNU tar writes in octal (the checksum, which follows
# from the other fields, is the repacking's to compare).
_NUMBERS = ("mode", "uid", "gid", "size", "time", "device major", "device minor")


def _octal(field, what, name):
    digits = field.rstrip(b"\0 ")
    if not re.fullmatch(rb"[0-7]+", digits):
        # Message: names the field that tar and tarfile would each read their own way.
        raise Refused(f"its tar header's {what} is not an octal number", name)
    return int(digits, 8)


def _padded(size):
    return (size + 511) // 512 * 512


def tar_headers(tar, deadline):
    """Walk the tar block by block as GNU tar writes it, up to the first
    zero block: every number in octal, a long name in one GNU L header
    before its entry's own, no pax headers. What else the headers hold,
    and what follows the zero block, is the repacking's to compare."""
    pos = 0
    while True:
        deadline.check()
        if pos + 512 > len(tar):
            # Footing: the walk reads whole blocks.
            raise Refused("its tar ends before its end blocks")
        if tar.count(0, pos, pos + 512) == 512:
            return
        long_name = False
        while True:
            block = tar[pos:pos + 512]
            name = block[TAR["name"]].split(b"\0")[0]
            flag = block[TAR["type"]]
            if flag in (b"x", b"g", b"X"):
                # Message: tarfile would take names and times from it, and say nothing.
                raise Refused("a pax header, which GNU tar's format as release/make packs it has not",
                              name)
            for what in _NUMBERS:
                # A file's device numbers are left empty.
                if not (what.startswith("device") and not block[TAR[what]].strip(b"\0")):
                    _octal(block[TAR[what]], what, name)
            size = _octal(block[TAR["size"]], "size", name)
            if flag != b"L" or long_name:
                break
            # GNU's long name: its data is the name of the header after it.
            if size > bounds.MAX_LONG_NAME:
                # Bound: a name is read whole, and printed.
                raise Refused(f"a long name of {size} bytes, more than {bounds.MAX_LONG_NAME}", name)
            long_name = True
            pos += 512 + _padded(size)
            if pos + 512 > len(tar):
                # Footing: the entry's own header follows.
                raise Refused("its tar ends in a long name's headers")
        pos += 512 + _padded(size)
        if pos > len(tar):
            # Footing: the next header follows the data.
            raise Refused("its tar ends in the data of an entry", name)


def read_tar(tar, deadline, canonical=True):
    """The entries of the tar TAR, as tarfile reads them. CANONICAL (a tar
    from outside) is walked first as GNU tar writes it (tar_headers);
    otherwise (git archive's own tar) any form tarfile reads, within the
    same bounds."""
    if canonical:
        tar_headers(tar, deadline)
    entries, total = [], 0
    try:
        with tarfile.open(fileobj=io.BytesIO(tar), mode="r:", encoding="utf-8",
                          errors="surrogateescape") as t:
            members = []
            for m in t:
                deadline.check()
                members.append(m)
                if len(members) > bounds.MAX_ENTRIES:
                    # Bound: each member is kept.
                    raise Refused(f"more than {bounds.MAX_ENTRIES} entries, the bound for an archive")
            for m in members:
                name = m.name.encode("utf-8", "surrogateescape")
                if m.size > bounds.MAX_ENTRY_BYTES:
                    # Bound: an entry is read whole.
                    raise Refused(f"{m.size} bytes, more than {bounds.MAX_ENTRY_BYTES}, the bound "
                                  "for one entry", name)
                total += m.size
                if total > bounds.MAX_UNPACKED_BYTES:
                    # Bound: every entry is kept.
                    raise Refused(f"unpacks to more than {bounds.MAX_UNPACKED_BYTES} bytes, the bound "
                                  "for an archive")
                kind = TAR_KINDS.get(m.type, f"entry of type {shown(m.type)}")
                content = t.extractfile(m).read() if kind == "file" else None
                entries.append(Entry(name, kind, m.mode & 0o7777, utc(m.mtime), content, m.mtime,
                                     (m.uname, m.gname, m.uid, m.gid)))
    except (tarfile.TarError, UnicodeError, ValueError, OverflowError) as e:
        # Footing: what tarfile cannot read has no entries.
        raise Refused(f"tarfile cannot read its tar: {shown(str(e))}") from None
    return entries


def read_tar_gz(data, deadline):
    """The entries of the tar.gz DATA, and its tar."""
    tar = gunzip(data, deadline)
    return read_tar(tar, deadline), tar


# ----------------------------------------------------------------------------
# zip

class Layout:
    """A zip header: where each of its fields lies, (what, start, end), each
    a little-endian number of 2 or 4 bytes. The readers unpack it, and the
    repacking names its places by it."""

    def __init__(self, *fields):
        self.fields = fields
        self.struct = struct.Struct("<" + "".join({2: "H", 4: "I"}[end - start] for _, start, end in fields))
        self.size = self.struct.size

    def unpack(self, data, at):
        return self.struct.unpack_from(data, at)

    def read(self, data, at):
        """{what: value} of the header at AT of DATA."""
        return dict(zip((what for what, _, _ in self.fields), self.unpack(data, at)))


LOCAL = Layout(("signature", 0, 4), ("version needed", 4, 6), ("flags", 6, 8), ("method", 8, 10),
               ("time", 10, 12), ("date", 12, 14), ("CRC", 14, 18), ("compressed size", 18, 22),
               ("size", 22, 26), ("name length", 26, 28), ("extra length", 28, 30))
CENTRAL = Layout(("signature", 0, 4), ("version made by", 4, 6), ("version needed", 6, 8),
                 ("flags", 8, 10), ("method", 10, 12), ("time", 12, 14), ("date", 14, 16),
                 ("CRC", 16, 20), ("compressed size", 20, 24), ("size", 24, 28),
                 ("name length", 28, 30), ("extra length", 30, 32), ("comment length", 32, 34),
                 ("disk number", 34, 36), ("internal attributes", 36, 38),
                 ("external attributes", 38, 42), ("local header offset", 42, 46))
EOCD = Layout(("signature", 0, 4), ("disk number", 4, 6), ("central directory's disk", 6, 8),
              ("entries on this disk", 8, 10), ("entries", 10, 12), ("central directory size", 12, 16),
              ("central directory offset", 16, 20), ("comment length", 20, 22))

ZIP_KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "folder", stat.S_IFLNK: "symbolic link",
             stat.S_IFCHR: "character device", stat.S_IFBLK: "block device",
             stat.S_IFIFO: "FIFO", stat.S_IFSOCK: "socket"}


def dos_stamp(dos_date, dos_time):
    return (f"{(dos_date >> 9) + 1980:04d}-{(dos_date >> 5) & 15:02d}-{dos_date & 31:02d}"
            f"T{dos_time >> 11:02d}:{(dos_time >> 5) & 63:02d}:{(dos_time & 31) * 2:02d}")


def zip_stamp(when):
    """WHEN as a zip's DOS time holds it: in UTC, in steps of two seconds."""
    t = time.gmtime(when)
    return (f"{t.tm_year:04d}-{t.tm_mon:02d}-{t.tm_mday:02d}"
            f"T{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec // 2 * 2:02d}")


def _zip_end(data):
    """The end record's entry count, and where the central directory starts
    and ends: right before the end record. What else the end record says
    (disks, the directory's size) is the repacking's to compare."""
    if len(data) < EOCD.size:
        # Footing: the end record is read.
        raise Refused("too short for a zip")
    sig, _disk, _cd_disk, on_disk, count, cd_size, cd_offset, comment = EOCD.unpack(
        data, len(data) - EOCD.size)
    if sig != 0x06054B50 or comment != 0:
        # Footing: the end record is found at the end, as zipfile finds it.
        raise Refused("does not end with a zip's end record without a comment")
    if 0xFFFF in (count, on_disk) or 0xFFFFFFFF in (cd_size, cd_offset):
        # Footing: zipfile would read a zip64 record, which this walk does not.
        raise Refused("a zip64 archive, which a release is not")
    if count > bounds.MAX_ENTRIES:
        # Bound: each entry is kept.
        raise Refused(f"more than {bounds.MAX_ENTRIES} entries, the bound for an archive")
    cd_end = len(data) - EOCD.size
    if cd_offset + cd_size > cd_end:
        # Footing: zipfile finds the central directory by its size, before its end.
        raise Refused("its central directory runs into its end record")
    return count, cd_offset, cd_end


def _zip_local(data, offset, cd_offset, central, name, note):
    """The local header at OFFSET of the entry NAME whose CENTRAL header's
    fields are given: where its data ends. Where the two disagree, zipfile
    and unzip may each read another entry."""
    if offset + LOCAL.size > cd_offset:
        # Footing: the local header is read.
        raise Refused("its local header lies past the start of the central directory", name)
    (lsig, lneed, lflags, lmethod, ltime, ldate, lcrc, lcsize, lusize, lnlen,
     lxlen) = LOCAL.unpack(data, offset)
    if lsig != 0x04034B50:
        # Footing: its lengths say where its data is.
        raise Refused("no local header where the central directory says", name)
    lname = data[offset + LOCAL.size:offset + LOCAL.size + lnlen]
    need, flags, method, dtime, ddate, crc, csize, usize = central
    end = offset + LOCAL.size + lnlen + lxlen + csize
    if end > cd_offset:
        # Footing: the next entry starts where its data ends.
        raise Refused("its data runs into the central directory", name)
    differ = [what for what, here, there in (
        ("name", lname, name), ("version needed", lneed, need), ("flags", lflags, flags),
        ("method", lmethod, method), ("time", (ldate, ltime), (ddate, dtime)), ("CRC", lcrc, crc),
        ("compressed size", lcsize, csize), ("size", lusize, usize)) if here != there]
    if differ:
        # Message: names the fields where the repacking would name the first byte.
        note(f"its local header and the central directory disagree on its {', '.join(differ)}", name)
    return end


def _zip_directory(data, note, deadline):
    """The central directory's entries, each checked against its local
    header, one right after the other from byte 0, within the bounds. What
    else the headers hold, the repacking compares."""
    count, cd_offset, cd_end = _zip_end(data)
    pos, next_local, total, heads = cd_offset, 0, 0, []
    for _ in range(count):
        deadline.check()
        if pos + CENTRAL.size > cd_end:
            # Footing: the central header is read.
            raise Refused("its central directory is cut short")
        (sig, _made_by, need, flags, method, dtime, ddate, crc, csize, usize, nlen, xlen, clen,
         _disk, _iattr, eattr, offset) = CENTRAL.unpack(data, pos)
        if sig != 0x02014B50:
            # Footing: its lengths say where the next one is.
            raise Refused("its central directory holds something other than entries")
        name = data[pos + CENTRAL.size:pos + CENTRAL.size + nlen]
        pos += CENTRAL.size + nlen + xlen + clen
        if pos > cd_end:
            # Footing: its name is read.
            raise Refused("its central directory is cut short")
        if offset != next_local:
            # Message: the repacking would name only an offset field.
            raise Refused("holds bytes before its first entry (a stub in front?)" if not heads else
                          "a gap or an overlap before its local header", None if not heads else name)
        next_local = _zip_local(data, offset, cd_offset,
                                (need, flags, method, dtime, ddate, crc, csize, usize), name, note)
        if flags & 0x0800:
            try:
                name.decode("utf-8")
            except UnicodeDecodeError:
                # Message: zipfile would say only that it cannot decode it.
                raise Refused("its name is not UTF-8, and its flags say it is", name) from None
        if usize > bounds.MAX_ENTRY_BYTES:
            # Bound: an entry is read whole.
            raise Refused(f"{usize} bytes, more than {bounds.MAX_ENTRY_BYTES}, the bound for one entry",
                          name)
        total += usize
        if total > bounds.MAX_UNPACKED_BYTES:
            # Bound: every entry is kept.
            raise Refused(f"unpacks to more than {bounds.MAX_UNPACKED_BYTES} bytes, the bound for an "
                          "archive")
        heads.append((name, offset, eattr, dtime, ddate))
    if pos != cd_end:
        # Footing: zipfile reads the central directory by its size, and would read on.
        raise Refused("its central directory has bytes after its last entry")
    if next_local != cd_offset:
        # Message: the repacking would name only the central directory's offset.
        raise Refused("holds bytes between its last entry and its central directory")
    return heads


def read_zip(data, note, deadline):
    """The entries of the zip DATA, with their Unix modes: each entry's local
    header right after the one before, from byte 0, and as its central one
    says; the central directory right after the last, and the end record
    right after it, with no comment; no zip64."""
    heads = _zip_directory(data, note, deadline)
    entries = []
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        infos = z.infolist()
        if [i.header_offset for i in infos] != [h[1] for h in heads]:
            # Footing: each entry's bytes are zipfile's of the header walked.
            raise Refused("zipfile reads other entries than its headers hold")
        for info, (name, _, eattr, dtime, ddate) in zip(infos, heads):
            deadline.check()
            mode = eattr >> 16
            kind = ZIP_KINDS.get(stat.S_IFMT(mode), "entry with no Unix file type")
            content = None
            if kind == "file":
                with z.open(info) as f:
                    content = f.read(bounds.MAX_ENTRY_BYTES + 1)
            entries.append(Entry(name[:-1] if name.endswith(b"/") else name, kind, mode & 0o7777,
                                 dos_stamp(ddate, dtime), content))
    except (zipfile.BadZipFile, zlib.error, NotImplementedError, RuntimeError, EOFError,
            UnicodeError, ValueError, OverflowError) as e:
        # Footing: what zipfile cannot read has no entries.
        raise Refused(f"zipfile cannot read it: {shown(str(e))}") from None
    return entries


# ----------------------------------------------------------------------------
# A Debian control file: "Name: value" lines, each continued by the lines
# after it that start with a space or a tab.

# Where a field's lines end: a line end that no space or tab follows. The
# regular expression finds each, so that a value of many continued lines
# is one slice of the text, taken once.
_FIELD_END = re.compile(r"\n(?![ \t])")


def control_fields(text, deadline):
    """The fields of the control file TEXT: {name as dpkg compares it (case
    folded): (name, value)}, each value its continuation lines joined with
    line ends; and the lines that are not fields ("NAME twice" for a field
    given again), bounds.LISTED at most, and how many there are; more than
    bounds.MAX_CONTROL_FIELDS fields refused. Linear in the text, the
    deadline looked at every bounds.FIELD_STEP_LINES fields."""
    found, others, count, start = {}, [], 0, 0
    for n, end in enumerate(_FIELD_END.finditer(text + "\n")):
        if n % bounds.FIELD_STEP_LINES == 0:
            deadline.check()
        head, _, rest = text[start:end.start()].partition("\n")
        start = end.end()
        other = None
        if ":" in head and not head.startswith((" ", "\t")):
            name, value = head.split(":", 1)
            key = name.lower()
            if key in found:
                other = f"{name} twice"
            elif len(found) >= bounds.MAX_CONTROL_FIELDS:
                # Bound: each field is kept.
                raise Refused(f"control has more than {bounds.MAX_CONTROL_FIELDS} fields, "
                              "the bound for a control file")
            found[key] = (name, value.strip() + ("\n" + rest if rest else ""))
        elif head or rest:
            other = head or rest.split("\n", 1)[0]
        if other is not None:
            count += 1
            if len(others) < bounds.LISTED:
                # Bound: each is a line of the verdict.
                others.append(other)
    return found, others, count


# ----------------------------------------------------------------------------
# ar, as a Debian package is

# Where each field of an ar member's header lies: (what, start, end), each
# text. The reader walks by it, and the repacking names its places by it.
AR_FIELDS = (("name", 0, 16), ("date", 16, 28), ("uid", 28, 34), ("gid", 34, 40), ("mode", 40, 48),
             ("size", 48, 58), ("end", 58, 60))
AR_HEADER = struct.Struct("".join(f"{end - start}s" for _, start, end in AR_FIELDS))
AR = {what: slice(start, end) for what, start, end in AR_FIELDS}


def read_ar(data):
    """The members of the ar archive DATA, in order: [(name, bytes)], each
    header in the form that dpkg-deb writes, nothing after the last."""
    if not data.startswith(b"!<arch>\n"):
        # Footing: the members follow the signature.
        raise Refused("not an ar archive")
    members, at = [], 8
    while at < len(data):
        if len(members) >= bounds.MAX_AR_MEMBERS:
            # Bound: each member is kept.
            raise Refused(f"more than {bounds.MAX_AR_MEMBERS} ar members")
        if at + AR_HEADER.size > len(data):
            # Footing: the header is read.
            raise Refused(f"its ar header at byte {at} is cut short")
        name, _, _, _, _, size, end = AR_HEADER.unpack_from(data, at)
        if end != b"`\n":
            # Footing: a header out of place is not one.
            raise Refused(f"a broken ar header at byte {at}")
        if not re.fullmatch(rb"[0-9]+ *", size):
            # Footing: its size says where the next member is.
            raise Refused(f"an ar member's size \"{shown(size)}\" is not a byte count")
        size = int(size)
        body = data[at + AR_HEADER.size:at + AR_HEADER.size + size]
        if len(body) != size:
            # Footing: a member cut short would be read as far as it goes.
            raise Refused("an ar member is cut short")
        members.append((shown(name.rstrip(b" ")), body))
        # An odd member is padded by a byte, which the repacking compares.
        at += AR_HEADER.size + size + (size & 1)
    return members
