"""What release/make and release/check share: the project's version and
targets, the source of a release (HEAD of a clone, or an unpacked source
archive), and the one way that archives are packed."""

import calendar
import io
import os
import re
import subprocess
import tarfile
import time
import zipfile
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))

# The system folders that every release step finds its programs in, whatever
# the caller's PATH holds.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# Bounds on what the project's own files may be: the source of a release is
# a few dozen small files.
MAX_SOURCE_FILES = 10_000
MAX_SOURCE_BYTES = 64 << 20


class Failure(Exception):
    """A step that cannot go on; its text says why."""


def shown(text, lines=False):
    """TEXT (str or bytes) with control characters and undecodable bytes
    escaped, safe to print on a terminal; with LINES, line ends are kept."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for c in text:
        o = ord(c)
        if 0xDC80 <= o <= 0xDCFF:  # an undecodable byte
            out.append(f"\\x{o - 0xDC00:02x}")
        elif c == "\\":
            out.append("\\\\")
        elif c in "\n\t" and lines:
            out.append(c)
        elif o < 0x20 or o == 0x7F or 0x80 <= o < 0xA0 or c in "\u2028\u2029":
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(c, f"\\x{o:02x}"))
        else:
            out.append(c)
    return "".join(out)


def version(root=ROOT):
    """The version that project() in ROOT's CMakeLists.txt names."""
    path = os.path.join(root, "CMakeLists.txt")
    with open(path, encoding="utf-8", errors="replace") as f:
        return version_of(f.read(1 << 20), path)


def version_of(text, where):
    """The version that project() names in TEXT, the CMakeLists.txt of WHERE."""
    m = re.search(r"^project\(alphabet VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )]", text, re.M)
    if not m:
        raise Failure(f"the CMakeLists.txt of {where}: project() names no version")
    return m.group(1)


def changelog_has(text, version):
    """Whether the CHANGELOG TEXT's newest entry is "## [VERSION] - YYYY-MM-DD":
    a newer entry than the version means that project() was not raised."""
    first = re.search(r"^## \[.*$", text, re.M)
    return first is not None and re.fullmatch(
        rf"## \[{re.escape(version)}\] - [0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}", first.group(0)) is not None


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
        return f"alphabet_{version}-1_{DEBIAN_ARCHITECTURES[self.processor]}.deb"

    def unix_layout(self):
        return "/" in self.binary


PROCESSORS = ("x86_64", "aarch64", "riscv64", "i386")
# Debian's names for them.
DEBIAN_ARCHITECTURES = {"x86_64": "amd64", "aarch64": "arm64", "riscv64": "riscv64",
                        "i386": "i386"}


def targets(root=ROOT):
    """The rows of release/targets."""
    rows = []
    path = os.path.join(root, "release", "targets")
    with open(path, encoding="utf-8") as f:
        lines = f.read(1 << 20).splitlines()
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        where = f"{path}:{number}"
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


def run(args, env, cwd=None, timeout=None, stdin=subprocess.DEVNULL):
    """Run ARGS with the environment ENV; its standard output, or a Failure
    with its standard error."""
    try:
        p = subprocess.run(args, env=env, cwd=cwd, stdin=stdin, capture_output=True,
                           timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Failure(f"{args[0]}: {e}") from None
    if p.returncode != 0:
        raise Failure(f"{' '.join(map(str, args))} failed ({p.returncode}): "
                      f"{shown(p.stderr.decode(errors='replace').strip(), lines=True) or 'no reason given'}")
    return p.stdout


def base_env(home, tmp):
    """The environment that release steps run in, made from nothing."""
    return {"PATH": SYSTEM_PATH, "HOME": home, "TMPDIR": tmp, "LC_ALL": "C.UTF-8", "TZ": "UTC"}


# Git, run without the user's or the system's configuration, which could
# set a filter, attributes or an archive format that change what it gives;
# only the user's safe.directory entries are kept, which name the
# repositories of other users that the user trusts git to read.
def _trusted():
    entries = []
    for scope in ("--system", "--global"):
        try:
            p = subprocess.run(["git", "config", scope, "--includes", "--get-all", "safe.directory"],
                               capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return []
        entries += [e for e in p.stdout.decode(errors="replace").splitlines() if e]
    return entries


def git_command(root):
    args = ["git"]
    for entry in _trusted():
        args += ["-c", f"safe.directory={entry}"]
    return args + ["-C", root]


def git_env(tmp):
    env = base_env(tmp, tmp)
    env.update(GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1", GIT_ATTR_NOSYSTEM="1")
    return env


def git_reason(error):
    """What to tell the user when git gives ERROR."""
    text = str(error)
    if "dubious ownership" in text:
        text += ("\nThe repository belongs to another user, so git will not work in it. "
                 "Release as that user, or, if you trust the repository, add it to "
                 "safe.directory in your git configuration, as git says above.")
    return text


def in_git(root=ROOT):
    """Whether ROOT is the top of a git work tree (not a folder in another
    project's repository)."""
    return os.path.lexists(os.path.join(root, ".git"))


@dataclass
class Source:
    commit: str  # "" where there is none to name
    time: int
    files: dict  # name (bytes, below the top) -> (mode, bytes)
    origin: str  # what the files are, for messages


def _files_of_tar(data, where):
    files = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:", encoding="utf-8",
                      errors="surrogateescape") as t:
        for member in t:
            name = member.name.encode("utf-8", "surrogateescape")
            if member.isdir():
                continue
            if not member.isreg():
                raise Failure(f"{where}: {shown(name)} is not a regular file, "
                              "and a release holds only files")
            if len(files) >= MAX_SOURCE_FILES:
                raise Failure(f"{where}: more than {MAX_SOURCE_FILES} files")
            files[name] = (0o755 if member.mode & 0o111 else 0o644, t.extractfile(member).read())
    return files


def commit_file(files):
    """The commit's time and id that cmake/commit-time holds, as git archive
    writes them there: (time, id), or None where it is not filled in."""
    data = files.get(b"cmake/commit-time", (0, b""))[1]
    m = re.fullmatch(rb"([0-9]{1,10})\n([0-9a-f]{40,64})\n", data)
    return (int(m.group(1)), m.group(2).decode()) if m else None


def git_source(root, tmp):
    """HEAD of the clone ROOT, as git archive gives it."""
    env = git_env(tmp)
    git = git_command(root)
    try:
        head = run(git + ["log", "-1", "--format=%H %ct"], env, timeout=60).decode().split()
        objects = run(git + ["rev-parse", "--path-format=absolute", "--git-path", "objects"],
                      env, timeout=60).decode().strip()
    except Failure as e:
        raise Failure(f"git cannot read {root}: {git_reason(e)}") from None
    commit, when = head[0], int(head[1])
    # A repository with the clone's objects and nothing else: no
    # info/attributes, no refs/replace, no configuration.
    bare = os.path.join(tmp, "objects.git")
    run(["git", "init", "--quiet", "--bare", "--template=", bare], env, timeout=60)
    os.makedirs(os.path.join(bare, "objects", "info"), exist_ok=True)
    with open(os.path.join(bare, "objects", "info", "alternates"), "w") as f:
        f.write(objects + "\n")
    data = run(["git", "--git-dir", bare, "-c", "core.attributesFile=/dev/null",
                "-c", "tar.umask=022", "archive", "--format=tar", commit], env, timeout=300)
    if len(data) > MAX_SOURCE_BYTES:
        raise Failure(f"HEAD of {root} is more than {MAX_SOURCE_BYTES} bytes")
    files = _files_of_tar(data, f"HEAD of {root}")
    return Source(commit, when, files, f"commit {commit[:12]}")


def tree_source(root):
    """The files of ROOT, a tree with no git (an unpacked source archive),
    but for its build trees; the commit and time that cmake/commit-time
    names, else SOURCE_DATE_EPOCH's time and no commit."""
    files = {}
    total = 0
    base = os.fsencode(root)
    for folder, dirs, names in os.walk(base):
        # Build trees, and what Python caches beside its modules, are not
        # source.
        dirs[:] = [d for d in dirs if d != b"__pycache__" and not (folder == base and d == b"build")]
        dirs.sort()
        for name in sorted(names) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, base)
            st = os.lstat(path)
            if not os.path.isfile(path) or os.path.islink(path):
                raise Failure(f"{shown(path)}: not a regular file, and a release holds only files")
            total += st.st_size
            if len(files) >= MAX_SOURCE_FILES or total > MAX_SOURCE_BYTES:
                raise Failure(f"{root} holds more than {MAX_SOURCE_FILES} files or "
                              f"{MAX_SOURCE_BYTES} bytes")
            with open(path, "rb") as f:
                files[rel] = (0o755 if st.st_mode & 0o111 else 0o644, f.read())
    named = commit_file(files)
    if named:
        return Source(named[1], named[0], files, f"the tree {root}")
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        raise Failure(f"{root} is neither a git clone nor unpacked from a source archive, "
                      "so it has no commit time: set SOURCE_DATE_EPOCH to the release's time, "
                      "in seconds since 1970")
    return Source("", check_time(epoch, "SOURCE_DATE_EPOCH"), files, f"the tree {root}")


def check_time(text, where):
    """TEXT as a release time: whole seconds that a zip can hold (to 2106)."""
    if not re.fullmatch(r"[0-9]{1,10}", text) or int(text) > 0xFFFFFFFF:
        raise Failure(f"a release time is a whole number of seconds from 0 to 4294967295, "
                      f"and {where} is \"{shown(text)}\"")
    return int(text)


def source(root, tmp):
    return git_source(root, tmp) if in_git(root) else tree_source(root)


def worktree_changes(root, src):
    """The files of the work tree ROOT that are not HEAD's as git archive
    gives them (changed, missing, or with another mode). A file that git
    archive fills in (export-subst) may also be the commit's own blob."""
    changed = []
    blobs = None
    for name, (mode, data) in sorted(src.files.items()):
        path = os.path.join(os.fsencode(root), name)
        try:
            st = os.lstat(path)
            with open(path, "rb") as f:
                here = f.read(len(data) + 1) if os.path.isfile(path) and not os.path.islink(path) else None
        except OSError:
            changed.append(f"{shown(name)} (missing)")
            continue
        if here is None:
            changed.append(f"{shown(name)} (not a file)")
        elif (0o755 if st.st_mode & 0o111 else 0o644) != mode:
            changed.append(f"{shown(name)} (mode)")
        elif here != data:
            if blobs is None:
                blobs = {}
            blob = subprocess.run(git_command(root) + ["cat-file", "blob", f"HEAD:{os.fsdecode(name)}"],
                                  env=git_env(root), capture_output=True, stdin=subprocess.DEVNULL,
                                  timeout=60).stdout
            if here != blob:
                changed.append(shown(name))
    return changed


def write_tree(files, top):
    """Write FILES into the new folder TOP, with their modes."""
    for name, (mode, data) in files.items():
        path = os.path.join(os.fsencode(top), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)


def _entries(stage, top):
    """Every folder and file below STAGE/TOP, TOP included, as names below
    STAGE, in byte order: what an archive of TOP holds."""
    base = os.fsencode(stage)
    names = [os.fsencode(top)]
    for folder, dirs, files in os.walk(os.path.join(base, os.fsencode(top))):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not (os.path.isdir(path) or os.path.isfile(path)):
                raise Failure(f"{shown(path)}: not a file or folder, and an archive holds only those")
            names.append(os.path.relpath(path, base))
    return sorted(names)


def pack_tar(stage, top, out, when, env):
    """Pack STAGE/TOP into the tar.gz OUT: entries in byte order, each owned
    by root (0/0), stamped WHEN, mode 0755 or 0644, in GNU tar's format,
    compressed by gzip -9n: the same files give the same bytes."""
    names = _entries(stage, top)
    with open(out, "wb") as f:
        tar = subprocess.Popen(
            ["tar", "--create", "--file=-", "--format=gnu", "--directory", stage, "--owner=root:0",
             "--group=root:0", f"--mtime=@{when}", "--mode=u=rwX,go=rX", "--no-recursion",
             "--null", "--verbatim-files-from", "--files-from=-"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gzip = subprocess.Popen(["gzip", "-9n"], env=env, stdin=tar.stdout, stdout=f)
        tar.stdout.close()
        tar.stdin.write(b"\0".join(names) + b"\0")
        tar.stdin.close()
        tar.wait()
        gzip.wait()
        if tar.returncode != 0 or gzip.returncode != 0:
            raise Failure(f"tar or gzip failed ({tar.returncode}, {gzip.returncode}) on {out}")


def pack_zip(stage, top, out, when):
    """Pack STAGE/TOP into the zip OUT: exactly these entries, in byte order,
    with Unix modes 0755 or 0644 and no owners, each stamped WHEN (in UTC,
    as a zip's DOS times hold it), with no extra fields and no comment."""
    if when < 315532800:
        raise Failure(f"the release time {when} is before 1980, which a zip cannot hold")
    stamp = time.gmtime(when)[:6]
    base = os.fsencode(stage)
    with zipfile.ZipFile(out, "w") as z:
        for name in _entries(stage, top):
            path = os.path.join(base, name)
            text = name.decode("utf-8", "surrogateescape")
            if os.path.isdir(path):
                info = zipfile.ZipInfo(text + "/", stamp)
                info.external_attr = (0o40755 << 16) | 0x10
                info.create_system = 3
                z.writestr(info, b"", zipfile.ZIP_STORED)
                continue
            info = zipfile.ZipInfo(text, stamp)
            mode = 0o755 if os.stat(path).st_mode & 0o111 else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.create_system = 3
            with open(path, "rb") as f:
                z.writestr(info, f.read(), zipfile.ZIP_DEFLATED, 9)
    return out


def utc(when):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when))


def epoch(stamp):
    return calendar.timegm(stamp)
