#!/usr/bin/env python3
"""Say whether an ELF file has a symbol table (a SHT_SYMTAB section), which a
strip removes and the loader never needs. Read from the ELF headers
themselves, 32- or 64-bit, either byte order.

usage: tests/symbol-table.py FILE
  exit 0: FILE has no symbol table
  exit 1: it has one, named on standard output
  exit 2: FILE is not an ELF file that can be read, or this usage
"""
import struct
import sys

SHT_SYMTAB = 2
MAX_SIZE = 256 << 20  # this project's binaries are under 3 MiB


class NotElf(Exception):
    pass


def unpack(fmt, data, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise NotElf(f"a header at byte {offset} runs past the end of the file")
    return struct.unpack_from(fmt, data, offset)


def symbol_tables(data):
    """The names (or indexes) of the SHT_SYMTAB sections."""
    if data[:4] != b"\x7fELF":
        raise NotElf("no ELF magic number")
    if data[4] not in (1, 2) or data[5] not in (1, 2):
        raise NotElf(f"unknown ELF class {data[4]} or byte order {data[5]}")
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    word = "Q" if wide else "I"
    # e_type e_machine e_version e_entry e_phoff e_shoff e_flags e_ehsize
    # e_phentsize e_phnum e_shentsize e_shnum e_shstrndx
    header = unpack(order + "HHI" + word * 3 + "IHHHHHH", data, 16)
    shoff, shentsize, shnum, shstrndx = header[5], header[10], header[11], header[12]
    if shoff == 0:
        return []  # no section headers at all
    # sh_name sh_type sh_flags sh_addr sh_offset sh_size sh_link sh_info
    # sh_addralign sh_entsize
    section = order + "II" + word * 4 + "II" + word * 2
    if shentsize < struct.calcsize(section):
        raise NotElf(f"section headers of {shentsize} bytes")
    sections = []
    count = shnum
    index = 0
    while index < count:
        fields = unpack(section, data, shoff + index * shentsize)
        if index == 0:
            # With 0xff00 sections or more, section 0 holds the real count
            # and the index of the section names.
            if shnum == 0:
                count = fields[5]
            if shstrndx == 0xFFFF:
                shstrndx = fields[6]
            if count > len(data) // shentsize:
                raise NotElf(f"{count} section headers in a file of {len(data)} bytes")
        sections.append(fields)
        index += 1
    names_at = names_size = 0
    if 0 < shstrndx < len(sections):
        names_at, names_size = sections[shstrndx][4], sections[shstrndx][5]

    def name(i):
        start = names_at + sections[i][0]
        if names_size and sections[i][0] < names_size and start < len(data):
            end = data.find(b"\0", start, min(names_at + names_size, len(data)))
            if end > start:
                return data[start:end].decode("ascii", "backslashreplace")
        return f"number {i}"

    return [name(i) for i, fields in enumerate(sections) if fields[1] == SHT_SYMTAB]


def main(argv):
    if len(argv) != 2:
        print(__doc__.split("\n\n", 1)[1].rstrip(), file=sys.stderr)
        return 2
    path = argv[1]
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_SIZE + 1)
        if len(data) > MAX_SIZE:
            raise NotElf(f"larger than {MAX_SIZE} bytes")
        tables = symbol_tables(data)
    except (OSError, NotElf) as e:
        print(f"{ascii(path)[1:-1]}: not a readable ELF file: {e}", file=sys.stderr)
        return 2
    if tables:
        print(f"{ascii(path)[1:-1]}: symbol table: {', '.join(ascii(t)[1:-1] for t in tables)}")
        return 1
    print(f"{ascii(path)[1:-1]}: no symbol table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
