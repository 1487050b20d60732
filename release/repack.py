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
import formats
from common import base_env
from formats import CENTRAL, EOCD, LOCAL, TAR

# Where each field of a gzip header lies; the tar, zip and ar headers' are
# formats.py's, which reads them.
GZIP_FIELDS = (("magic", 0, 2), ("method", 2, 3), ("flags", 3, 4), ("time", 4, 8),
               ("extra flags", 8, 9), ("system", 9, 10))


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
        size = int(block[TAR["size"]].rstrip(b"\0 ") or b"0", 8)
        name = long_name or block[TAR["name"]].split(b"\0")[0]
        if block[TAR["type"]] == b"L":
            long_name = tar[pos + 512:pos + 512 + size].split(b"\0")[0]
            name, what = long_name, "its long name's tar header"
        else:
            long_name, what = None, "its tar header"
        _fields(regions, pos, name, what, formats.TAR_FIELDS)
        data = pos + 512
        pos = data + (size + 511) // 512 * 512
        regions += [(data, data + size, name, "its long name" if what != "its tar header" else "its data"),
                    (data + size, pos, name, "the padding after its data")]
    regions.append((pos, len(tar), None, "the end of its tar"))
    return regions


def ar_regions(data):
    regions, at = [(0, 8, None, "its ar signature")], 8
    while at + formats.AR_HEADER.size <= len(data):
        name, *_, size, _ = formats.AR_HEADER.unpack_from(data, at)
        name, size = name.rstrip(b" "), int(size)
        _fields(regions, at, None, f"the ar header of {name.decode('ascii', 'replace')}", formats.AR_FIELDS)
        body = at + formats.AR_HEADER.size
        at = body + size + (size & 1)
        regions += [(body, body + size, name, "its bytes"), (body + size, at, name, "its padding")]
    return regions


def gzip_regions(data):
    regions = []
    _fields(regions, 0, None, "its gzip header", GZIP_FIELDS)
    return regions + [(10, len(data) - 8, None, "its deflate data"),
                      (len(data) - 8, len(data) - 4, None, "its gzip trailer's CRC"),
                      (len(data) - 4, len(data), None, "its gzip trailer's size")]


def _zip_entries(data):
    """Each entry of the zip DATA as its headers give it: (its central
    header's offset and fields, its local header's offset and fields)."""
    end = EOCD.read(data, len(data) - EOCD.size)
    at = end["central directory offset"]
    for _ in range(end["entries"]):
        central = CENTRAL.read(data, at)
        local = central["local header offset"]
        yield at, central, local, LOCAL.read(data, local)
        at += CENTRAL.size + central["name length"] + central["extra length"] + central["comment length"]


def zip_regions(data):
    regions = []
    for at, central, local, lfields in _zip_entries(data):
        names = at + CENTRAL.size
        name = data[names:names + central["name length"]]
        _fields(regions, at, name, "its central header", CENTRAL.fields)
        regions.append((names, names + central["name length"] + central["extra length"]
                        + central["comment length"], name, "its central header's name"))
        _fields(regions, local, name, "its local header", LOCAL.fields)
        body = local + LOCAL.size + lfields["name length"] + lfields["extra length"]
        regions += [(local + LOCAL.size, body, name, "its local header's name"),
                    (body, body + central["compressed size"], name, "its compressed data")]
    _fields(regions, len(data) - EOCD.size, None, "its end record", EOCD.fields)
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
    says so (not wholly checked, and what a rebuild confirms), rather than
    take the buildinfo's word for which compressor made them."""
    if exact or got == made:
        return compare(item.fail, got, made, regions, layer)
    if not compare(item.fail, got, expected(got, made), regions, layer):
        return False
    where = layer.decode("utf-8", "replace") + ": " if layer else ""
    item.not_checked(f"{where}its {compressor} data, which this system's {compressor} writes otherwise, "
                     f"and the buildinfo names another {compressor}", unconfirmed=True)
    return True


def gzip_expected(got, made):
    """MADE's gzip header and trailer around GOT's deflate data."""
    if len(got) < 18:
        return made
    return made[:10] + got[10:-8] + made[-8:]


def zip_expected(got, made):
    """MADE with each entry's deflate data GOT's, and the sizes and offsets
    that follow from them. GOT's headers were read by formats.read_zip."""
    theirs, ours = list(_zip_entries(got)), list(_zip_entries(made))
    if len(theirs) != len(ours):
        return made
    locals_, central = [], []
    for (_, g_central, g_local, g_lfields), (m_at, m_central, m_local, m_lfields) in zip(theirs, ours):
        start = g_local + LOCAL.size + g_lfields["name length"] + g_lfields["extra length"]
        body = got[start:start + g_central["compressed size"]]
        offset = sum(len(x) for x in locals_)
        local = bytearray(made[m_local:m_local + LOCAL.size + m_lfields["name length"]
                               + m_lfields["extra length"]])
        _set(local, LOCAL, "compressed size", len(body))
        locals_.append(bytes(local) + body)
        entry = bytearray(made[m_at:m_at + CENTRAL.size + m_central["name length"]
                               + m_central["extra length"] + m_central["comment length"]])
        _set(entry, CENTRAL, "compressed size", len(body))
        _set(entry, CENTRAL, "local header offset", offset)
        central.append(bytes(entry))
    end = bytearray(made[len(made) - EOCD.size:])
    _set(end, EOCD, "central directory offset", sum(len(x) for x in locals_))
    return b"".join(locals_) + b"".join(central) + bytes(end)


def _set(header, layout, what, value):
    """The field WHAT of the HEADER of LAYOUT set to VALUE."""
    start, end = next((a, b) for w, a, b in layout.fields if w == what)
    header[start:end] = value.to_bytes(end - start, "little")


def ar_expected(got_members, made):
    """MADE's ar archive with GOT_MEMBERS' bytes for its members, each header's
    size as dpkg-deb writes it ("%-10d"): the ar layer, whatever the members'
    compressor made."""
    out, at, size_at = [made[:8]], 8, formats.AR["size"]
    for body in got_members:
        if at + formats.AR_HEADER.size > len(made):
            return made
        size = int(made[at + size_at.start:at + size_at.stop])
        out.append(made[at:at + size_at.start] + b"%-10d" % len(body)
                   + made[at + size_at.stop:at + formats.AR_HEADER.size] + body + b"\n" * (len(body) & 1))
        at += formats.AR_HEADER.size + size + (size & 1)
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

