#!/usr/bin/python3 -I
"""Whether every refusal of release/formats.py is needed by the table of
tests/readers.py: each refusal (and the zip reader's note) is made not to
raise in turn, in a copy of release/ and tests/, and the table must then
fail (or hang past a few seconds). Prints each mutant's line and the cases
that failed; takes about half a minute.

usage: tests/readers-mutants.py
Exit status: 0 when the table fails on every mutant, 1 when it passes on
one (a refusal that no case needs: a case is missing, or the refusal goes).
"""
import ast
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SECONDS = 5  # the table takes a tenth of one; a mutant can loop to its deadline


def spots(tree):
    """Each raise of Refused, and each call of note, in TREE's order."""
    found = []
    for node in ast.walk(tree):
        call = node.exc if isinstance(node, ast.Raise) else node.value if isinstance(node, ast.Expr) else None
        name = getattr(getattr(call, "func", None), "id", None)
        if isinstance(call, ast.Call) and name == ("Refused" if isinstance(node, ast.Raise) else "note"):
            found.append(node)
    return sorted(found, key=lambda n: n.lineno)


def main():
    with open(os.path.join(ROOT, "release", "formats.py")) as f:
        source = f.read()
    lines, unneeded = source.splitlines(True), 0
    with tempfile.TemporaryDirectory() as tmp:
        for d in ("release", "tests"):
            shutil.copytree(os.path.join(ROOT, d), os.path.join(tmp, d))
        for node in spots(ast.parse(source)):
            indent = lines[node.lineno - 1][:node.col_offset]
            with open(os.path.join(tmp, "release", "formats.py"), "w") as f:
                f.write("".join(lines[:node.lineno - 1] + [indent + "pass\n"] + lines[node.end_lineno:]))
            try:
                p = subprocess.run([os.path.join(tmp, "tests", "readers.py")], capture_output=True, text=True,
                                   timeout=SECONDS, stdin=subprocess.DEVNULL)
                failed = [ln.split(": FAILED")[0].removeprefix("readers: ") for ln in p.stdout.splitlines()
                          if ": FAILED" in ln]
                verdict = "NEEDED BY NO CASE" if p.returncode == 0 else "fails: " + "; ".join(failed)
            except subprocess.TimeoutExpired:
                p, verdict = None, f"fails: the table runs past {SECONDS} s"
            unneeded += p is not None and p.returncode == 0
            print(f"formats.py:{node.lineno}: {lines[node.lineno - 1].strip()[:72]}\n    {verdict}", flush=True)
    return 1 if unneeded else 0


if __name__ == "__main__":
    sys.exit(main())
