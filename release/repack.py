"""The packer run backwards: each archive of a set is packed again, from what
the check read of it, by release/make's own packers (pack.py, deb.py), and
accepted only as those bytes. Whatever field a change is in, the bytes
differ; the difference is named by its first differing byte, as the place
that the packer's own output has there: the header field or region, of which
entry.

Where a compressor's output can depend on its version (gzip, xz, zlib's
deflate in the zip), the uncompressed layer is compared byte for byte, and
the compressed layer's framing (headers, flags, check, block layout,
trailers) with what the packer writes; its compressed bytes are compared
only where this system's compressor is the one that the set's buildinfo
names (exact)."""

import struct
import subprocess

import bounds
from common import base_env

# Where each field of a GNU tar header lies.
TAR_FIELDS = (("name", 0, 100), ("mode", 100, 108), ("uid", 108, 116), ("gid", 116, 124),
              ("size", 124, 136), ("time", 136, 148), ("checksum", 148, 156), ("type", 156, 157),
              ("link name", 157, 257), ("magic", 257, 265), ("user name", 265, 297),
              ("group name", 297, 329), ("device major", 329, 337), ("device minor", 337, 345),
              ("unused", 345, 512))
AR_FIELDS = (("name", 0, 16), ("date", 16, 28), ("uid", 28, 34), ("gid", 34, 40), ("mode", 40, 48),
             ("size", 48, 58), ("end", 58, 60))
GZIP_FIELDS = (("magic", 0, 2), ("method", 2, 3), ("flags", 3, 4), ("time", 4, 8),
               ("extra flags", 8, 9), ("system", 9, 10))
LOCAL_FIELDS = (("signature", 0, 4), ("version needed", 4, 6), ("flags", 6, 8), ("method", 8, 10),
                ("time", 10, 12), ("date", 12, 14), ("CRC", 14, 18), ("compressed size", 18, 22),
                ("size", 22, 26), ("name length", 26, 28), ("extra length", 28, 30))
CENTRAL_FIELDS = (("signature", 0, 4), ("version made by", 4, 6), ("version needed", 6, 8),
                  ("flags", 8, 10), ("method", 10, 12), ("time", 12, 14), ("date", 14, 16),
                  ("CRC", 16, 20), ("compressed size", 20, 24), ("size", 24, 28),
                  ("name length", 28, 30), ("extra length", 30, 32), ("comment length", 32, 34),
                  ("disk number", 34, 36), ("internal attributes", 36, 38),
                  ("external attributes", 38, 42), ("local header offset", 42, 46))
END_FIELDS = (("signature", 0, 4), ("disk number", 4, 6), ("central directory's disk", 6, 8),
              ("entries on this disk", 8, 10), ("entries", 10, 12), ("central directory size", 12, 16),
              ("central directory offset", 16, 20), ("comment length", 20, 22))


def _fields(regions, start, entry, header, table):
    regions += [(start + a, start + b, entry, f"{header}: its {what} field") for what, a, b in table]


def first_difference(a, b):
    """The offset of the first byte where A and B differ (the shorter one's
    length, where one begins the other); None where they are equal."""
    if a == b:
        return None
    low, high = 0, min(len(a), len(b))
    # Halving on slices compares in C: a few dozen steps for any size.
    while low < high:
        mid = (low + high + 1) // 2
        if a[low:mid] == b[low:mid]:
            low = mid
        else:
            high = mid - 1
    return low


def tar_regions(tar):
    """The places of a tar that the packer wrote: (start, end, entry, what)."""
    regions, pos, long_name = [], 0, None
    while pos + 512 <= len(tar) and tar.count(0, pos, pos + 512) != 512:
        block = tar[pos:pos + 512]
        size = int(block[124:136].rstrip(b"\0 ") or b"0", 8)
        name = long_name or block[:100].split(b"\0")[0]
        if block[156:157] == b"L":
            long_name = tar[pos + 512:pos + 512 + size].split(b"\0")[0]
            name, what = long_name, "its long name's tar header"
        else:
            long_name, what = None, "its tar header"
        _fields(regions, pos, name, what, TAR_FIELDS)
        data = pos + 512
        pos = data + (size + 511) // 512 * 512
        regions += [(data, data + size, name, "its long name" if what != "its tar header" else "its data"),
                    (data + size, pos, name, "the padding after its data")]
    regions.append((pos, len(tar), None, "the end of its tar"))
    return regions


def ar_regions(data):
    regions, at = [(0, 8, None, "its ar signature")], 8
    while at + 60 <= len(data):
        name = data[at:at + 16].rstrip(b" ")
        size = int(data[at + 48:at + 58])
        _fields(regions, at, None, f"the ar header of {name.decode('ascii', 'replace')}", AR_FIELDS)
        body = at + 60
        at = body + size + (size & 1)
        regions += [(body, body + size, name, "its bytes"), (body + size, at, name, "its padding")]
    return regions


def gzip_regions(data):
    regions = []
    _fields(regions, 0, None, "its gzip header", GZIP_FIELDS)
    return regions + [(10, len(data) - 8, None, "its deflate data"),
                      (len(data) - 8, len(data) - 4, None, "its gzip trailer's CRC"),
                      (len(data) - 4, len(data), None, "its gzip trailer's size")]


def zip_regions(data):
    end = len(data) - 22
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    regions, at = [], cd_offset
    for _ in range(count):
        nlen, xlen, clen = struct.unpack_from("<HHH", data, at + 28)
        csize, = struct.unpack_from("<I", data, at + 20)
        local, = struct.unpack_from("<I", data, at + 42)
        name = data[at + 46:at + 46 + nlen]
        _fields(regions, at, name, "its central header", CENTRAL_FIELDS)
        regions.append((at + 46, at + 46 + nlen + xlen + clen, name, "its central header's name"))
        lnlen, lxlen = struct.unpack_from("<HH", data, local + 26)
        _fields(regions, local, name, "its local header", LOCAL_FIELDS)
        body = local + 30 + lnlen + lxlen
        regions += [(local + 30, body, name, "its local header's name"),
                    (body, body + csize, name, "its compressed data")]
        at += 46 + nlen + xlen + clen
    _fields(regions, end, None, "its end record", END_FIELDS)
    return regions


def place(regions, offset, got_size, made_size):
    """(entry, what) at OFFSET, the first differing byte."""
    if offset >= made_size:
        return None, f"holds bytes after the end of what release/make writes (at byte {offset})"
    for start, end, entry, what in regions:
        if start <= offset < end:
            tail = " (where it ends)" if offset >= got_size else ""
            return entry, f"{what} is not what release/make writes (at byte {offset}{tail})"
    return None, f"is not what release/make writes (at byte {offset})"


def compare(fail, got, made, regions, layer=b""):
    """Whether GOT is MADE, byte for byte; else FAIL(what, entry) once, with
    the place that REGIONS(MADE) has at the first differing byte, its entry
    named within LAYER (the member it is in, if any)."""
    offset = first_difference(got, made)
    if offset is None:
        return True
    try:
        found = regions(made)
        for start, end, _, what in found:
            # A tar header's checksum follows from its other fields: the
            # field that made it differ is the one to name.
            if start <= offset < end and what.endswith("tar header: its checksum field"):
                later = first_difference(got[end:start + 364], made[end:start + 364])
                if later is not None and end + later < start + 364:
                    offset = end + later
        entry, what = place(found, offset, len(got), len(made))
    except (ValueError, struct.error, IndexError):
        entry, what = None, f"is not what release/make writes (at byte {offset})"
    if layer:
        entry = layer + (b": " + entry if entry else b"")
    fail(what, entry)
    return False


# ----------------------------------------------------------------------------
# Compressed layers: what stands outside the compressor's own bytes.

def compressed(item, got, made, expected, regions, exact, compressor, layer=b""):
    """GOT, compressed by COMPRESSOR, against MADE, the packer's: byte for
    byte where this system's compressor is the set's (EXACT), or where the
    bytes are the same anyway. Otherwise its framing, EXPECTED(GOT, MADE)
    (MADE's framing around GOT's compressed bytes), must be the packer's,
    and the compressed bytes themselves are left to --rebuild: the check
    says so (not wholly checked), rather than take the buildinfo's word for
    which compressor made them."""
    if exact or got == made:
        return compare(item.fail, got, made, regions, layer)
    if not compare(item.fail, got, expected(got, made), regions, layer):
        return False
    where = layer.decode("utf-8", "replace") + ": " if layer else ""
    item.not_checked(f"{where}its {compressor} data, which this system's {compressor} writes otherwise, "
                     f"and the buildinfo names another {compressor}: --rebuild establishes it")
    return True


def gzip_expected(got, made):
    """MADE's gzip header and trailer around GOT's deflate data."""
    if len(got) < 18:
        return made
    return made[:10] + got[10:-8] + made[-8:]


def zip_expected(got, made):
    """MADE with each entry's deflate data GOT's, and the sizes and offsets
    that follow from them. GOT's headers were read by formats.read_zip."""
    g_end, m_end = len(got) - 22, len(made) - 22
    g_count, _, g_cd = struct.unpack_from("<HII", got, g_end + 10)
    m_count, m_cd_size, m_cd = struct.unpack_from("<HII", made, m_end + 10)
    if g_count != m_count:
        return made
    locals_, central, g_at, m_at = [], [], g_cd, m_cd
    for _ in range(m_count):
        g_csize, = struct.unpack_from("<I", got, g_at + 20)
        g_local, = struct.unpack_from("<I", got, g_at + 42)
        g_n, g_x, g_c = struct.unpack_from("<HHH", got, g_at + 28)
        m_csize, = struct.unpack_from("<I", made, m_at + 20)
        m_local, = struct.unpack_from("<I", made, m_at + 42)
        m_n, m_x, m_c = struct.unpack_from("<HHH", made, m_at + 28)
        gl_n, gl_x = struct.unpack_from("<HH", got, g_local + 26)
        ml_n, ml_x = struct.unpack_from("<HH", made, m_local + 26)
        body = got[g_local + 30 + gl_n + gl_x:g_local + 30 + gl_n + gl_x + g_csize]
        offset = sum(len(x) for x in locals_)
        local = bytearray(made[m_local:m_local + 30 + ml_n + ml_x])
        struct.pack_into("<I", local, 18, len(body))
        locals_.append(bytes(local) + body)
        entry = bytearray(made[m_at:m_at + 46 + m_n + m_x + m_c])
        struct.pack_into("<I", entry, 20, len(body))
        struct.pack_into("<I", entry, 42, offset)
        central.append(bytes(entry))
        g_at += 46 + g_n + g_x + g_c
        m_at += 46 + m_n + m_x + m_c
    end = bytearray(made[m_end:])
    struct.pack_into("<I", end, 16, sum(len(x) for x in locals_))
    return b"".join(locals_) + b"".join(central) + bytes(end)


def ar_expected(got_members, made):
    """MADE's ar archive with GOT_MEMBERS' bytes for its members, each header's
    size as dpkg-deb writes it ("%-10d"): the ar layer, whatever the members'
    compressor made."""
    out, at = [made[:8]], 8
    for body in got_members:
        if at + 60 > len(made):
            return made
        size = int(made[at + 48:at + 58])
        out.append(made[at:at + 48] + b"%-10d" % len(body) + made[at + 58:at + 60] + body
                   + b"\n" * (len(body) & 1))
        at += 60 + size + (size & 1)
    return b"".join(out) + made[at:]


def _varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        if not byte & 0x80:
            return value, at
        shift += 7
        if shift > 63:
            raise ValueError("an xz number of more than 9 bytes")


def _block_header(header):
    """What a block header says but for the block's compressed size, which
    follows from the compressor's output, and the header's CRC over it: its
    flags, uncompressed size (if given) and filters."""
    flags, at = header[1], 2
    if flags & 0x40:
        _, at = _varint(header, at)
    uncompressed = None
    if flags & 0x80:
        uncompressed, at = _varint(header, at)
    return flags, uncompressed, header[at:-4].rstrip(b"\0")


def xz_framing(data, exact=True):
    """The framing of the xz stream DATA, which the decoder has read whole
    (so every padding is zeros and every CRC right): [(what, offset, value)]
    of its stream header, each block's header, padding and check, the
    index's record count and each block's uncompressed size, and the stream
    footer's flags; not the compressed data. Where not EXACT, not what
    follows from the compressed data's length either: a block header's
    compressed size and CRC, and the paddings."""
    out = [("its xz stream header", 0, data[:12])]
    backward, = struct.unpack_from("<I", data, len(data) - 8)
    index = len(data) - 12 - (backward + 1) * 4
    count, at = _varint(data, index + 1)
    out.append(("its xz index's number of blocks", index + 1, count))
    if count > bounds.MAX_ENTRIES:
        raise ValueError("too many xz blocks")
    block, check = 12, {0: 0, 1: 4, 4: 8, 10: 32}.get(data[7] & 15, 0)
    for n in range(1, count + 1):
        unpadded, at = _varint(data, at)
        size, at = _varint(data, at)
        out.append((f"its xz index's size of block {n}", at, size))
        head = data[block:block + (data[block] + 1) * 4]
        out.append((f"the header of its xz block {n}", block, head if exact else _block_header(head)))
        padded = block + (unpadded + 3) // 4 * 4
        if exact:
            out.append((f"the padding of its xz block {n}", block + unpadded - check,
                        data[block + unpadded - check:padded - check]))
        out.append((f"the check of its xz block {n}", padded - check, data[padded - check:padded]))
        block = padded
    if exact:
        out.append(("its xz index's padding", at, data[at:len(data) - 16]))
    out.append(("its xz stream footer's flags", len(data) - 4, data[-4:]))
    return out


def compare_xz(item, got, made, exact, layer):
    """GOT, an xz stream that unpacks to what MADE does: MADE byte for byte
    where EXACT or the same anyway, else its framing, with its compressed
    bytes left to --rebuild (as compressed() leaves them)."""
    if got == made:
        return True
    try:
        theirs, ours = xz_framing(got, exact), xz_framing(made, exact)
    except (ValueError, struct.error, IndexError):
        item.fail("its xz framing cannot be read", layer)
        return False
    for (what, at, value), (_, _, want) in zip(theirs, ours):
        if value != want:
            item.fail(f"{what} is not what release/make writes (at byte {at})", layer)
            return False
    if len(theirs) != len(ours):
        item.fail("its xz stream has other blocks than release/make writes", layer)
        return False
    return compressed(item, got, made, lambda g, m: g, lambda m: [(0, len(m), None, "its xz data")],
                      exact, "xz", layer)


# ----------------------------------------------------------------------------
# Which compressors are this system's as the set's buildinfo names them.

# The packages whose versions make each compressor's bytes.
COMPRESSORS = {"gzip": "gzip", "xz": "liblzma5", "zlib": "zlib1g"}


def exact_compressors(tools, env=None):
    """The compressors (of COMPRESSORS) whose package, as TOOLS (a buildinfo's
    Build-Tools, "pkg[:arch] (= version), ...") names it, is installed here
    at that version."""
    named = {}
    for part in (tools or "").split(","):
        part = part.strip()
        if " (= " in part and part.endswith(")"):
            pkg, version = part[:-1].split(" (= ", 1)
            named[pkg] = version
    found = set()
    for what, package in COMPRESSORS.items():
        pins = [(p, v) for p, v in named.items() if p.split(":")[0] == package]
        if len(pins) != 1:
            continue
        try:
            p = subprocess.run(["dpkg-query", "--show", "--showformat=${Version}", pins[0][0]],
                               env=env or base_env("/", "/tmp"), capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=bounds.PACK_SECONDS, cwd="/")
        except (OSError, subprocess.TimeoutExpired):
            continue
        if p.returncode == 0 and p.stdout.decode("utf-8", "replace") == pins[0][1]:
            found.add(what)
    return found

