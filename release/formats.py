"""One bounded reader for each format that a release is packed in: gzip, tar,
zip, ar and xz. Each reads bytes already in memory, within the bounds of
bounds.py and a deadline, what the check needs of it (names, modes,
contents), refusing a form that other readers could take otherwise; what it
cannot read on raises Refused, and a fault that it can read past is given
to NOTE(what, entry). Which entries a release may hold is rules.py's to
say, and that the bytes are the ones release/make writes, repack.py's."""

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
from common import shown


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


def utc(when):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when))


# ----------------------------------------------------------------------------
# gzip

# gzip -9n: no name, no time, no flags, "maximum compression", Unix.
GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03"


def gunzip(data, deadline, limit=bounds.MAX_TAR_BYTES):
    """The one gzip member that DATA is, in gzip -9n's header, unpacked in
    chunks to LIMIT bytes at most."""
    if data[:10] != GZIP_HEADER:
        raise Refused("its gzip header is not the one that gzip -9n writes (no name, no time, Unix)")
    d = zlib.decompressobj(wbits=31)
    out = bytearray()
    chunk = bounds.GZIP_STEP_BYTES
    try:
        for start in range(0, len(data), chunk):
            pending = data[start:start + chunk]
            while pending and not d.eof:
                out += d.decompress(pending, limit + 1 - len(out))
                if len(out) > limit:
                    raise Refused(f"unpacks to more than {limit} bytes, the bound for its gzip data")
                pending = d.unconsumed_tail
                deadline.check()
            if d.eof:
                if d.unused_data or start + chunk < len(data):
                    raise Refused("holds bytes after its gzip member (another member, or other data)")
                break
    except zlib.error as e:
        raise Refused(f"its gzip data is damaged: {shown(str(e))}") from None
    if not d.eof:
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
                raise Refused(f"unpacks to more than {limit} bytes, the bound for its xz data")
            if d.needs_input and not d.eof:
                raise Refused("its xz data is cut short")
    except lzma.LZMAError as e:
        raise Refused(f"its xz data is damaged: {shown(str(e))}") from None
    if d.unused_data:
        raise Refused("holds bytes after its xz stream")
    return bytes(out)


# ----------------------------------------------------------------------------
# tar

GNU_MAGIC = b"ustar  \0"
TAR_KINDS = {b"0": "file", b"5": "folder", b"1": "hard link", b"2": "symbolic link",
             b"3": "character device", b"4": "block device", b"6": "FIFO"}


def _octal(field, what, name):
    digits = field.rstrip(b"\0 ")
    if not re.fullmatch(rb"[0-7]+", digits):
        raise Refused(f"its tar header's {what} is not an octal number", name)
    return int(digits, 8)


def _padded(size):
    return (size + 511) // 512 * 512


# The numeric fields of a header, each of which GNU tar writes in octal.
_NUMBERS = (("mode", 100, 108), ("uid", 108, 116), ("gid", 116, 124), ("size", 124, 136),
            ("time", 136, 148), ("checksum", 148, 156), ("device major", 329, 337),
            ("device minor", 337, 345))


def tar_headers(tar, deadline):
    """Where each entry's headers start and its data starts, walking the tar
    block by block as GNU tar writes it: each header in GNU's format with
    every number in octal and its checksum right, a long name in one GNU L
    header before its entry's own, no pax headers, data only for files, up
    to the first zero block; what follows it is the repacking's to compare."""
    pos, heads = 0, []
    while True:
        deadline.check()
        if pos + 512 > len(tar):
            raise Refused("its tar ends before its end blocks")
        if tar.count(0, pos, pos + 512) == 512:
            break
        if len(heads) >= bounds.MAX_ENTRIES:
            raise Refused(f"more than {bounds.MAX_ENTRIES} entries, the bound for an archive")
        first, long_name = pos, False
        while True:
            block = tar[pos:pos + 512]
            name = block[:100].split(b"\0")[0]
            flag = block[156:157]
            if flag in (b"x", b"g", b"X"):
                raise Refused("a pax header, which GNU tar's format as release/make packs it has not",
                              name)
            if block[257:265] != GNU_MAGIC:
                raise Refused("its tar header is not in GNU tar's format", name)
            for what, start, end in _NUMBERS:
                # A file's device numbers are left empty.
                if not (what.startswith("device") and not block[start:end].strip(b"\0")):
                    _octal(block[start:end], what, name)
            checksum = sum(block[:148]) + 8 * 32 + sum(block[156:])
            if _octal(block[148:156], "checksum", name) != checksum:
                raise Refused("its tar header's checksum is wrong", name)
            size = _octal(block[124:136], "size", name)
            if flag != b"L" or long_name:
                break
            # GNU's long name: its data is the name of the header after it.
            if size > bounds.MAX_LONG_NAME:
                raise Refused(f"a long name of {size} bytes, more than {bounds.MAX_LONG_NAME}", name)
            long_name = True
            pos += 512 + _padded(size)
            if pos + 512 > len(tar):
                raise Refused("its tar ends in a long name's headers")
        if flag != b"0" and size != 0:
            raise Refused(f"an entry of type {shown(flag)} with {size} bytes of data", name)
        heads.append((first, pos + 512))
        pos += 512 + _padded(size)
        if pos > len(tar):
            raise Refused("its tar ends in the data of an entry", name)
    return heads


def read_tar(tar, deadline, canonical=True):
    """The entries of the tar TAR, as tarfile reads them. CANONICAL (a tar
    from outside) wants GNU tar's form, block by block, and tarfile's list
    to be every header's; otherwise (git archive's own tar) any form
    tarfile reads, within the same bounds."""
    heads = tar_headers(tar, deadline) if canonical else None
    entries, total = [], 0
    try:
        with tarfile.open(fileobj=io.BytesIO(tar), mode="r:", encoding="utf-8",
                          errors="surrogateescape") as t:
            members = []
            for m in t:
                deadline.check()
                members.append(m)
                if len(members) > bounds.MAX_ENTRIES:
                    raise Refused(f"more than {bounds.MAX_ENTRIES} entries, the bound for an archive")
            if canonical and (t.pax_headers or any(m.pax_headers for m in members)):
                raise Refused("holds pax headers, which GNU tar's format as release/make packs it has not")
            if canonical and [(m.offset, m.offset_data) for m in members] != heads:
                raise Refused("tarfile reads other entries than its headers hold")
            for m in members:
                name = m.name.encode("utf-8", "surrogateescape")
                if m.size > bounds.MAX_ENTRY_BYTES:
                    raise Refused(f"{m.size} bytes, more than {bounds.MAX_ENTRY_BYTES}, the bound "
                                  "for one entry", name)
                total += m.size
                if total > bounds.MAX_UNPACKED_BYTES:
                    raise Refused(f"unpacks to more than {bounds.MAX_UNPACKED_BYTES} bytes, the bound "
                                  "for an archive")
                kind = TAR_KINDS.get(m.type, f"entry of type {shown(m.type)}")
                content = t.extractfile(m).read() if kind == "file" else None
                entries.append(Entry(name, kind, m.mode & 0o7777, utc(m.mtime), content, m.mtime,
                                     (m.uname, m.gname, m.uid, m.gid)))
    except (tarfile.TarError, UnicodeError, ValueError, OverflowError) as e:
        raise Refused(f"tarfile cannot read its tar: {shown(str(e))}") from None
    return entries


def read_tar_gz(data, deadline):
    """The entries of the tar.gz DATA, and its tar."""
    tar = gunzip(data, deadline)
    return read_tar(tar, deadline), tar


# ----------------------------------------------------------------------------
# zip

EOCD = struct.Struct("<IHHHHIIH")
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
LOCAL = struct.Struct("<IHHHHHIIIHH")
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
    and ends: right before the end record, with nothing in front of the
    entries that it does not account for."""
    if len(data) < EOCD.size:
        raise Refused("too short for a zip")
    sig, disk, cd_disk, on_disk, count, cd_size, cd_offset, comment = EOCD.unpack_from(
        data, len(data) - EOCD.size)
    if sig != 0x06054B50 or comment != 0:
        raise Refused("does not end with a zip's end record without a comment")
    if 0xFFFF in (count, on_disk) or 0xFFFFFFFF in (cd_size, cd_offset):
        raise Refused("a zip64 archive, which a release is not")
    if disk or cd_disk or on_disk != count:
        raise Refused("spans more than one disk")
    if count > bounds.MAX_ENTRIES:
        raise Refused(f"more than {bounds.MAX_ENTRIES} entries, the bound for an archive")
    cd_end = len(data) - EOCD.size
    if cd_offset + cd_size > cd_end:
        raise Refused("its central directory runs into its end record")
    if cd_offset + cd_size < cd_end:
        raise Refused(f"holds {cd_end - cd_offset - cd_size} bytes that its central directory does "
                      "not account for (a stub in front?)")
    return count, cd_offset, cd_end


def _zip_local(data, offset, cd_offset, central, name, note):
    """The local header at OFFSET of the entry NAME whose CENTRAL header's
    fields are given: where its data ends. Where the two disagree, zipfile
    and unzip may each read another entry."""
    if offset + LOCAL.size > cd_offset:
        raise Refused("its local header lies past the start of the central directory", name)
    (lsig, lneed, lflags, lmethod, ltime, ldate, lcrc, lcsize, lusize, lnlen,
     lxlen) = LOCAL.unpack_from(data, offset)
    if lsig != 0x04034B50:
        raise Refused("no local header where the central directory says", name)
    lname = data[offset + LOCAL.size:offset + LOCAL.size + lnlen]
    need, flags, method, dtime, ddate, crc, csize, usize = central
    end = offset + LOCAL.size + lnlen + lxlen + csize
    if end > cd_offset:
        raise Refused("its data runs into the central directory", name)
    differ = [what for what, here, there in (
        ("name", lname, name), ("version needed", lneed, need), ("flags", lflags, flags),
        ("method", lmethod, method), ("time", (ldate, ltime), (ddate, dtime)), ("CRC", lcrc, crc),
        ("compressed size", lcsize, csize), ("size", lusize, usize)) if here != there]
    if differ:
        note(f"its local header and the central directory disagree on its {', '.join(differ)}", name)
    return end, lnlen + lxlen


def _zip_directory(data, note, deadline):
    """The central directory's entries, each checked against its local
    header, one right after the other from byte 0, within the bounds. What
    else the headers hold, the repacking compares."""
    count, cd_offset, cd_end = _zip_end(data)
    pos, next_local, total, heads = cd_offset, 0, 0, []
    for _ in range(count):
        deadline.check()
        if pos + CENTRAL.size > cd_end:
            raise Refused("its central directory is cut short")
        (sig, _made_by, need, flags, method, dtime, ddate, crc, csize, usize, nlen, xlen, clen,
         _disk, _iattr, eattr, offset) = CENTRAL.unpack_from(data, pos)
        if sig != 0x02014B50:
            raise Refused("its central directory holds something other than entries")
        name = data[pos + CENTRAL.size:pos + CENTRAL.size + nlen]
        pos += CENTRAL.size + nlen + xlen + clen
        if pos > cd_end:
            raise Refused("its central directory is cut short")
        if offset != next_local:
            raise Refused("holds bytes before its first entry (a stub in front?)" if not heads else
                          "a gap or an overlap before its local header", None if not heads else name)
        next_local, skip = _zip_local(data, offset, cd_offset,
                                      (need, flags, method, dtime, ddate, crc, csize, usize), name, note)
        if flags & 0x0800:
            try:
                name.decode("utf-8")
            except UnicodeDecodeError:
                raise Refused("its name is not UTF-8, and its flags say it is", name) from None
        if usize > bounds.MAX_ENTRY_BYTES:
            raise Refused(f"{usize} bytes, more than {bounds.MAX_ENTRY_BYTES}, the bound for one entry",
                          name)
        total += usize
        if total > bounds.MAX_UNPACKED_BYTES:
            raise Refused(f"unpacks to more than {bounds.MAX_UNPACKED_BYTES} bytes, the bound for an "
                          "archive")
        heads.append((name, offset, eattr, dtime, ddate, method, csize, usize, skip))
    if pos != cd_end:
        raise Refused("its central directory has bytes after its last entry")
    if next_local != cd_offset:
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
            raise Refused("zipfile reads other entries than its headers hold")
        for info, (name, offset, eattr, dtime, ddate, method, csize, usize, skip) in zip(infos, heads):
            deadline.check()
            mode = eattr >> 16
            kind = ZIP_KINDS.get(stat.S_IFMT(mode), "entry with no Unix file type")
            content = None
            if kind == "file":
                with z.open(info) as f:
                    content = f.read(bounds.MAX_ENTRY_BYTES + 1)
                if len(content) != usize:
                    raise Refused(f"unpacks to {len(content)} bytes, not the {usize} it says", name)
                # zipfile stops at the end of the deflate stream: nothing may
                # hide after it within the entry's compressed bytes.
                if method == 8:
                    raw = data[offset + LOCAL.size + skip:offset + LOCAL.size + skip + csize]
                    d = zlib.decompressobj(-15)
                    d.decompress(raw, usize + 1)
                    if not d.eof or d.unused_data or d.unconsumed_tail:
                        raise Refused("its deflate data does not end where its compressed size says",
                                      name)
            entries.append(Entry(name[:-1] if name.endswith(b"/") else name, kind, mode & 0o7777,
                                 dos_stamp(ddate, dtime), content))
    except (zipfile.BadZipFile, zlib.error, NotImplementedError, RuntimeError, EOFError,
            UnicodeError, ValueError, OverflowError) as e:
        raise Refused(f"zipfile cannot read it: {shown(str(e))}") from None
    return entries


# ----------------------------------------------------------------------------
# ar, as a Debian package is

AR_HEADER = struct.Struct("16s12s6s6s8s10s2s")


def read_ar(data):
    """The members of the ar archive DATA, in order: [(name, bytes)], each
    header in the form that dpkg-deb writes, nothing after the last."""
    if not data.startswith(b"!<arch>\n"):
        raise Refused("not an ar archive")
    members, at = [], 8
    while at < len(data):
        if len(members) >= bounds.MAX_AR_MEMBERS:
            raise Refused(f"more than {bounds.MAX_AR_MEMBERS} ar members")
        if at + AR_HEADER.size > len(data):
            raise Refused(f"its ar header at byte {at} is cut short")
        name, _, _, _, _, size, end = AR_HEADER.unpack_from(data, at)
        if end != b"`\n":
            raise Refused(f"a broken ar header at byte {at}")
        if not re.fullmatch(rb"[0-9]+ *", size):
            raise Refused(f"an ar member's size \"{shown(size)}\" is not a byte count")
        size = int(size)
        body = data[at + AR_HEADER.size:at + AR_HEADER.size + size]
        if len(body) != size:
            raise Refused("an ar member is cut short")
        members.append((shown(name.rstrip(b" ")), body))
        at += AR_HEADER.size + size
        if size & 1:
            if data[at:at + 1] != b"\n":
                raise Refused("an ar member's padding is not a line end")
            at += 1
    return members
