"""The project's facts that a release is made of: its version and its
documents, as CMakeLists.txt names them, the CHANGELOG's entry for it, the
targets of release/targets, the Debian revision, and the Debian packages of
release/packages."""

import os
import re
from dataclasses import dataclass

import bounds
from common import ROOT, Failure


def version(root=ROOT):
    """The version that project() in ROOT's CMakeLists.txt names."""
    path = os.path.join(root, "CMakeLists.txt")
    with open(path, encoding="utf-8", errors="replace") as f:
        return version_of(f.read(bounds.TREE_FILE_BYTES), path)


def documents(root=ROOT):
    """The documents that ROOT's CMakeLists.txt installs beside the program
    (alphabet_documents), in its order."""
    path = os.path.join(root, "CMakeLists.txt")
    with open(path, encoding="utf-8", errors="replace") as f:
        m = re.search(r"^set\(alphabet_documents ([^)$]*)\)", f.read(bounds.TREE_FILE_BYTES), re.M)
    if not m or not m.group(1).split():
        raise Failure(f"{path}: set(alphabet_documents ...) names no document")
    return tuple(m.group(1).split())


def version_of(text, where):
    """The version that project() names in TEXT, the CMakeLists.txt of WHERE."""
    m = re.search(r"^project\(alphabet VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )]", text, re.M)
    if not m:
        raise Failure(f"the CMakeLists.txt of {where}: project() names no version")
    return m.group(1)


def changelog_has(text, version):
    """Whether the CHANGELOG TEXT's newest release entry is "## [VERSION] -
    YYYY-MM-DD": a newer one means that project() was not raised. An
    "## [Unreleased]" section above it holds the changes since, which are
    not this release's."""
    entries = re.findall(r"^## \[.*$", text, re.M)
    if entries[:1] == ["## [Unreleased]"]:
        entries = entries[1:]
    return bool(entries) and re.fullmatch(
        rf"## \[{re.escape(version)}\] - [0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}", entries[0]) is not None


@dataclass(frozen=True)
class Target:
    name: str
    toolchain: str  # relative to the source, or "" for the native build
    format: str  # tar.gz or zip
    deb: bool  # a Debian package as well
    binary: str  # below the archive's top folder
    processor: str

    def archive(self, version):
        return f"alphabet-{version}-{self.name}.{self.format}"

    def deb_name(self, version):
        return f"alphabet_{version}-{DEBIAN_REVISION}_{DEBIAN_ARCHITECTURES[self.processor]}.deb"

    def unix_layout(self):
        return "/" in self.binary


def set_files(version, chosen):
    """The archives of the release VERSION of the targets CHOSEN (the source
    archive first, then each target's, then their Debian packages), and the
    buildinfo: [(name, "source" | Target | ("deb", Target))], name."""
    archives = [(f"alphabet-{version}.tar.gz", "source")] + [(t.archive(version), t) for t in chosen]
    archives += [(t.deb_name(version), ("deb", t)) for t in chosen if t.deb]
    return archives, f"alphabet-{version}.buildinfo"


def set_names(version, chosen):
    """Every file name of that release: its archives, their .sha256 and the
    buildinfo."""
    archives, buildinfo = set_files(version, chosen)
    return {buildinfo} | {n for n, _ in archives} | {n + ".sha256" for n, _ in archives}


# The Debian revision of each release's packages: the first (and only)
# packaging of it.
DEBIAN_REVISION = "1"

# The processors a target can be for, with Debian's names for them. A new
# one needs its ELF machine in binaries.py too.
DEBIAN_ARCHITECTURES = {"x86_64": "amd64", "aarch64": "arm64", "riscv64": "riscv64",
                        "i386": "i386"}
PROCESSORS = tuple(DEBIAN_ARCHITECTURES)


def table(root, name):
    """(where, fields) of each row of the table release/NAME: a line with
    its comment and blanks taken away."""
    path = os.path.join(root, "release", name)
    with open(path, encoding="utf-8") as f:
        lines = f.read(bounds.TREE_FILE_BYTES).splitlines()
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if line:
            yield f"{path}:{number}", line.split()


def targets(root=ROOT):
    """The rows of release/targets."""
    rows = []
    path = os.path.join(root, "release", "targets")
    for where, fields in table(root, "targets"):
        if len(fields) != 5:
            raise Failure(f"{where}: a row has five fields, not {len(fields)}")
        name, toolchain, form, binary, processor = fields
        formats = form.split("+")
        if formats[0] not in ("tar.gz", "zip") or formats[1:] not in ([], ["deb"]):
            raise Failure(f"{where}: the format is tar.gz or zip, with +deb or not, not {form}")
        if "deb" in formats and formats[0] != "tar.gz":
            raise Failure(f"{where}: a Debian package is made beside a tar.gz")
        if processor not in PROCESSORS:
            raise Failure(f"{where}: the processor is one of {', '.join(PROCESSORS)}, not {processor}")
        if not re.fullmatch(r"[a-z0-9][a-z0-9_-]*", name) or any(t.name == name for t in rows):
            raise Failure(f"{where}: {name} is not a new target name of letters, digits, - and _")
        if binary.startswith("/") or ".." in binary.split("/"):
            raise Failure(f"{where}: the binary's path {binary} is not below the top folder")
        rows.append(Target(name, "" if toolchain == "-" else toolchain, formats[0],
                           "deb" in formats, binary, processor))
    if not rows:
        raise Failure(f"{path} names no target")
    return rows


@dataclass(frozen=True)
class Package:
    name: str  # name, or name:arch
    ci: bool  # .ci/install installs it
    root: bool  # a rebuild's root adds it
    serves: tuple  # the targets whose build and check run its commands; ("all",) for every one
    commands: tuple  # what the release tools run of it

    def serving(self, target):
        """Whether the build and check of the target named TARGET run its commands."""
        return "all" in self.serves or target in self.serves


def packages(root=ROOT):
    """The rows of release/packages."""
    rows = []
    names = None
    for at, fields in table(root, "packages"):
        if len(fields) < 3:
            raise Failure(f"{at}: a row is a package, what it is for, the targets it serves, and "
                          "the commands it gives")
        name, where, serves, *commands = fields
        if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+(?::[a-z0-9]+)?", name) or any(p.name == name for p in rows):
            raise Failure(f"{at}: {name} is not a new Debian package name")
        if where not in ("ci", "root", "ci,root", "-"):
            raise Failure(f"{at}: the second field is ci, root, ci,root or -, not {where}")
        served = () if serves == "-" else tuple(serves.split(","))
        if served != ("all",):
            names = names or [t.name for t in targets(root)]
            unknown = [t for t in served if t not in names]
            if unknown:
                raise Failure(f"{at}: the third field is all, -, or targets of release/targets "
                              f"({', '.join(names)}), not {serves}")
        if not all(re.fullmatch(r"[A-Za-z0-9_.+-]+", c) for c in commands):
            raise Failure(f"{at}: a command is a file name of letters, digits, _ . + and -")
        rows.append(Package(name, "ci" in where.split(","), "root" in where.split(","), served,
                            tuple(commands)))
    return rows
