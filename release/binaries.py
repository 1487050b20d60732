"""The one reader of program headers: what an ELF or PE file is, read with
struct from its headers alone. binary_faults() says what keeps a file from
being a release's program for a processor; symbol_tables() and elf_type()
answer the questions of .ci/clang (through tests/symbol-table.py) and of the
Debian package's lintian overrides."""

import re
import struct

import bounds
from common import shown
from rules import article

ELF_MACHINES = {2: "SPARC", 3: "Intel 80386", 8: "MIPS", 20: "PowerPC", 21: "64-bit PowerPC",
                22: "IBM S/390", 40: "ARM", 43: "SPARC V9", 62: "x86-64", 183: "ARM aarch64",
                243: "RISC-V", 258: "LoongArch"}
# The ELF machine of each processor of project.PROCESSORS but i386, whose
# programs are Windows ones (PE).
ELF_WANTED = {"x86_64": 62, "aarch64": 183, "riscv64": 243}
PE_MACHINES = {0x14C: "Intel 80386", 0x8664: "x86-64", 0xAA64: "ARM64", 0x1C0: "ARM",
               0x1C4: "ARM Thumb-2", 0x200: "Itanium"}
# The DLLs that every Windows has; the C and C++ runtimes are linked in.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll",
               "ucrtbase.dll"}
SHT_SYMTAB = 2


class NotRead(Exception):
    """Headers that lie outside the file, or make no sense."""


def unpack(fmt, data, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise NotRead(f"a header at byte {offset} runs past the end of the file")
    return struct.unpack_from(fmt, data, offset)


def _elf_header(data):
    """(64-bit, byte order, the header's fields from e_type on)."""
    if data[:4] != b"\x7fELF":
        raise NotRead("no ELF magic number")
    if len(data) < 6 or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise NotRead("neither 32- nor 64-bit, little- nor big-endian")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    # e_type e_machine e_version e_entry e_phoff e_shoff e_flags e_ehsize
    # e_phentsize e_phnum e_shentsize e_shnum e_shstrndx
    return wide, order, unpack(order + ("HHIQQQIHHHHHH" if wide else "HHIIIIIHHHHHH"), data, 16)


def elf_type(data):
    """The ELF file type of DATA: 2 an executable, 3 a shared object (a PIE)."""
    return _elf_header(data)[2][0]


def symbol_tables(data):
    """The names (or indexes) of the ELF file DATA's SHT_SYMTAB sections."""
    wide, order, header = _elf_header(data)
    shoff, shentsize, shnum, shstrndx = header[5], header[10], header[11], header[12]
    if shoff == 0:
        return []  # no section headers at all
    word = "Q" if wide else "I"
    # sh_name sh_type sh_flags sh_addr sh_offset sh_size sh_link sh_info
    # sh_addralign sh_entsize
    section = order + "II" + word * 4 + "II" + word * 2
    if shentsize < struct.calcsize(section):
        raise NotRead(f"section headers of {shentsize} bytes")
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
                raise NotRead(f"{count} section headers in a file of {len(data)} bytes")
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


def binary_faults(data, processor):
    """What is wrong with DATA as the program for PROCESSOR: [] if nothing."""
    try:
        if data[:4] == b"\x7fELF":
            return elf_faults(data, processor)
        if data[:2] == b"MZ":
            return pe_faults(data, processor)
    except (NotRead, struct.error, IndexError, OverflowError, ValueError):
        return ["a damaged binary: its headers lie outside it"]
    return [f"not a program: neither ELF nor PE (it starts with 0x{data[:8].hex()})"]


def elf_faults(data, processor):
    wide, e, header = _elf_header(data)
    (e_type, machine, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum, _) = header
    what = (f"an ELF {64 if wide else 32}-bit {ELF_MACHINES.get(machine, f'machine {machine}')}"
            f"{' big-endian' if e == '>' else ''} binary")
    if processor not in ELF_WANTED or (wide, e, machine) != (True, "<", ELF_WANTED[processor]):
        return [f"{what}, not {article(processor)} {processor} one"]
    if e_type not in (2, 3):
        return [f"an ELF file of type {e_type}, not a program"]
    faults = []
    loads, dynamic = [], None
    if phnum > bounds.MAX_PROGRAM_HEADERS or shnum > bounds.MAX_SECTIONS:
        return ["a damaged ELF file: too many headers"]
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, _, _ = unpack(e + "IIQQQQQQ", data, phoff + i * phentsize)
        if p_offset + p_filesz > len(data):
            return ["a damaged ELF file: a segment lies outside it"]
        if p_type == 3:  # PT_INTERP
            loader = data[p_offset:p_offset + p_filesz].split(b"\0")[0]
            faults.append(f"dynamically linked: it names the loader {shown(loader)}")
        elif p_type == 2:  # PT_DYNAMIC
            dynamic = (p_offset, p_filesz)
        elif p_type == 1:  # PT_LOAD
            loads.append((p_vaddr, p_offset, p_filesz))
    if dynamic:
        needed, strtab = [], None
        for at in range(dynamic[0], dynamic[0] + dynamic[1] - 15, 16):
            tag, value = unpack(e + "qQ", data, at)
            if tag == 0:
                break
            if tag == 1:  # DT_NEEDED
                needed.append(value)
            elif tag == 5:  # DT_STRTAB
                strtab = value
        if needed:
            names = []
            for offset in needed:
                where = next((off + strtab + offset - vaddr for vaddr, off, size in loads
                              if strtab is not None and vaddr <= strtab + offset < vaddr + size), None)
                names.append(shown(data[where:where + bounds.MAX_LIBRARY_NAME].split(b"\0")[0]) if where is not None else "?")
            faults.append(f"dynamically linked: it needs {', '.join(names)}")
    if symbol_tables(data):
        faults.append("not stripped: it has a symbol table")
    return faults


def pe_faults(data, processor):
    (lfanew,) = unpack("<I", data, 0x3C)
    if data[lfanew:lfanew + 4] != b"PE\0\0":
        return ["an MS-DOS program, not a Windows one"]
    machine, nsections, _, _, nsymbols, optsize, flags = unpack("<HHIIIHH", data, lfanew + 4)
    opt = lfanew + 24
    (magic,) = unpack("<H", data, opt)
    what = (f"a {'PE32+' if magic == 0x20B else 'PE32'} "
            f"{PE_MACHINES.get(machine, f'machine 0x{machine:04x}')} binary")
    if processor != "i386" or (machine, magic) != (0x14C, 0x10B):
        return [f"{what}, not {article(processor)} {processor} one"]
    faults = []
    if flags & 0x2000:
        faults.append("a DLL, not a program")
    (subsystem,) = unpack("<H", data, opt + 68)
    if subsystem != 3:
        faults.append("a Windows GUI program, not a console one" if subsystem == 2 else
                      f"a program for the Windows subsystem {subsystem}, not a console one")
    if nsymbols:
        faults.append(f"not stripped: it has a COFF symbol table of {nsymbols} symbols")
    (ndirs,) = unpack("<I", data, opt + 92)
    sections = [unpack("<8sIIII", data, opt + optsize + i * 40) for i in range(min(nsections, bounds.MAX_PE_SECTIONS))]

    def offset(rva):
        for _, vsize, vaddr, rawsize, rawptr in sections:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise NotRead("an address outside its sections")

    if ndirs > 1:
        rva, size = unpack("<II", data, opt + 96 + 8)
        dlls = []
        if rva:
            at = offset(rva)
            for i in range(bounds.MAX_IMPORTS):
                descriptor = unpack("<IIIII", data, at + i * 20)
                if descriptor == (0, 0, 0, 0, 0):
                    break
                where = offset(descriptor[3])
                dlls.append(data[where:where + bounds.MAX_LIBRARY_NAME].split(b"\0")[0].decode("ascii", "replace"))
        others = [d for d in dlls if d.lower() not in SYSTEM_DLLS and
                  not re.fullmatch(r"api-ms-win-[a-z0-9-]+\.dll", d.lower())]
        if others:
            faults.append(f"imports DLLs that Windows does not have: {shown(', '.join(others))}")
    return faults
