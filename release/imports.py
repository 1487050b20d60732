"""What the release tools import from their own folder: its .py files
alone, compiled in this run, and never one in place of a module of Python's
own.

Python's import system would take more from a folder on sys.path: a
.pyc in its __pycache__ (one with an unchecked hash runs whatever the .py
beside it says), an extension module (NAME.cpython-311-x86_64-linux-gnu.so,
found before NAME.py, and run as it is opened), a package (a folder NAME
with an __init__.py, also found before NAME.py), a .pyc with no .py, and a
NAME.py for a module of the standard library, found before it. A tree
unpacked from a source archive is the user's, and whoever could write into
it could leave any of these; none of them is a file of the commit.

Each command (release/check, release/make, release/attacks, the tests that
import the release's modules) runs this file with exec, before it imports
anything of the folder, for an import would already take what is to be
refused:

    with open(os.path.join(FOLDER, "imports.py"), "rb") as f:
        exec(compile(f.read(), f.name, "exec"), {"__file__": f.name})

and a shell line runs it as a program, with the code to run after it:

    python3 -I release/imports.py 'import project; print(project.version())'
"""

import os
import sys
from importlib.machinery import SourceFileLoader
from importlib.util import spec_from_file_location


class SourceOnly(SourceFileLoader):
    """A module's .py file, compiled now; no bytecode is read or written."""

    def get_code(self, fullname):
        path = self.get_filename(fullname)
        return self.source_to_code(self.get_data(path), path)


class OwnModules:
    """The modules of one folder, each NAME as NAME.py alone: no package
    (a folder NAME, which Python takes before NAME.py), and no name of
    Python's own modules, which are found where Python keeps them."""

    def __init__(self, folder):
        self.folder = folder

    def find_spec(self, fullname, target=None):
        path = os.path.join(self.folder, fullname + ".py")
        if "." in fullname or fullname in sys.stdlib_module_names or not os.path.isfile(path):
            return None
        return spec_from_file_location(fullname, path, loader=SourceOnly(fullname, path))

    def invalidate_caches(self):
        pass


def own_modules(folder):
    """Import from FOLDER its modules' .py files alone; no other folder of
    the tree is searched (the current one, or a script's, as plain python3
    puts first)."""
    sys.dont_write_bytecode = True
    top = os.path.dirname(folder)
    sys.path[:] = [folder] + [p for p in sys.path if p and os.path.isabs(p)
                              and os.path.commonpath([top, os.path.realpath(p)]) != top]
    sys.path_importer_cache[folder] = OwnModules(folder)


own_modules(os.path.dirname(os.path.realpath(__file__)))

if __name__ == "__main__":
    code, sys.argv[:] = sys.argv[1], ["-c"] + sys.argv[2:]
    exec(compile(code, "<command line>", "exec"), {"__name__": "__main__"})
