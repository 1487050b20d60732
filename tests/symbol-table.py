#!/usr/bin/env python3
"""Say whether an ELF file has a symbol table (a SHT_SYMTAB section), which a
strip removes and the loader never needs. Read from the ELF headers
themselves, 32- or 64-bit, either byte order, by the release tools' reader.

usage: tests/symbol-table.py FILE
  exit 0: FILE has no symbol table
  exit 1: it has one, named on standard output
  exit 2: FILE is not an ELF file that can be read, or this usage
"""
import os
import sys

RELEASE = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "release")
# The folder's own modules, from their .py files alone (imports.py says
# why); it is read here, for no import from the folder can be trusted yet.
with open(os.path.join(RELEASE, "imports.py"), "rb") as f:
    exec(compile(f.read(), f.name, "exec"), {"__file__": f.name})
from binaries import NotRead, symbol_tables  # noqa: E402

MAX_SIZE = 256 << 20  # this project's binaries are under 3 MiB


def main(argv):
    if len(argv) != 2:
        print(__doc__.split("\n\n", 1)[1].rstrip(), file=sys.stderr)
        return 2
    path = argv[1]
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_SIZE + 1)
        if len(data) > MAX_SIZE:
            raise NotRead(f"larger than {MAX_SIZE} bytes")
        tables = symbol_tables(data)
    except (OSError, NotRead) as e:
        print(f"{ascii(path)[1:-1]}: not a readable ELF file: {e}", file=sys.stderr)
        return 2
    if tables:
        print(f"{ascii(path)[1:-1]}: symbol table: {', '.join(ascii(t)[1:-1] for t in tables)}")
        return 1
    print(f"{ascii(path)[1:-1]}: no symbol table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
