"""The source of a release: HEAD of a clone, as git archive gives it, or
the files of an unpacked source archive; and how the work tree differs from
HEAD.

In a clone, HEAD's files are what `git archive HEAD` gives, run with no user
or system git configuration (but the user's safe.directory entries) and no
attributes file but the commit's own, and they are compared with the work
tree's files themselves, so that a filter, attributes or index flags cannot
hide a change; untracked() names the files that git neither tracks nor
ignores, which a release would leave out. A clone that git cannot read is
named with git's reason, and the safe.directory remedy for another user's
clone.

In a tree without git that is an unpacked source archive, the tree's own
files (but its build folder) are the source, and the commit and its time
are those that git archive wrote into cmake/commit-time, with the commit's
tree id: the tree's files must give that id as git computes it, so a
changed, added or removed file stops the release and the check, naming what
was added where it can be told (added()), and a release made there gives
the same bytes as one made from the clone. The output folder must
then be outside the tree or below its build folder. Any other tree (a
plain copy, an unfilled cmake/commit-time) is no release's source: a
release names its commit. SOURCE_DATE_EPOCH dates a build made with CMake
there, not a release."""

import hashlib
import os
import re
import stat
import subprocess
from dataclasses import dataclass

import bounds
import formats
from common import ROOT, Failure, base_env, cut, run, shown, shown_path


def _config_env():
    """The environment in which git reads the user's own configuration:
    the release's, with the user's HOME and XDG_CONFIG_HOME, where git
    finds it; nothing else of the caller's (no LD_PRELOAD, no GIT_*)."""
    env = base_env(os.path.expanduser("~"), "/tmp")
    if "XDG_CONFIG_HOME" in os.environ:
        env["XDG_CONFIG_HOME"] = os.environ["XDG_CONFIG_HOME"]
    return env


# Git, run without the user's or the system's configuration, which could
# set a filter, attributes or an archive format that change what it gives;
# only the user's safe.directory entries are kept, which name the
# repositories of other users that the user trusts git to read.
def _trusted():
    entries = []
    for scope in ("--system", "--global"):
        try:
            p = subprocess.run(["git", "config", scope, "--includes", "--get-all", "safe.directory"],
                               capture_output=True, stdin=subprocess.DEVNULL, cwd="/", env=_config_env(),
                               timeout=bounds.TOOL_SECONDS)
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
    tree: str = ""  # the commit's tree id, where git gives it


def _files_of_tar(data, where):
    """The files of git archive's tar DATA, read by the one tar reader."""
    files = {}
    try:
        entries = formats.read_tar(data, formats.Deadline(), canonical=False)
    except formats.Refused as e:
        raise Failure(f"{where}: {e.what}") from None
    for e in entries:
        if e.kind == "folder":
            continue
        if e.kind != "file":
            raise Failure(f"{where}: {shown(e.name)} is not a regular file, "
                          "and a release holds only files")
        if len(files) >= bounds.MAX_SOURCE_FILES:
            raise Failure(f"{where}: more than {bounds.MAX_SOURCE_FILES} files")
        files[e.name] = (0o755 if e.mode & 0o111 else 0o644, e.data)
    return files


# cmake/commit-time as it is committed; git archive fills in the commit's
# time, id and tree id (export-subst).
COMMIT_TIME = b"$Format:%ct%n%H%n%T$\n"


def _commit_fields(files):
    data = files.get(b"cmake/commit-time", (0, b""))[1]
    return re.fullmatch(rb"([0-9]{1,10})\n([0-9a-f]{40}|[0-9a-f]{64})\n([0-9a-f]{40}|[0-9a-f]{64})\n",
                        data)


def commit_file(files):
    """The commit's time and id that cmake/commit-time holds, as git archive
    writes them there: (time, id), or None where it is not filled in."""
    m = _commit_fields(files)
    return (int(m.group(1)), m.group(2).decode()) if m else None


class _Trees:
    """The trees that git makes of FILES (name -> (mode, bytes)) once
    cmake/commit-time is as committed, hashed as the commit's id is (SHA-1
    or SHA-256): each folder's (a tuple of names, () the top) body, and
    where each of its entries is in it, by the name that git orders it by
    (a folder's as if it ended in /)."""

    def __init__(self, files):
        m = _commit_fields(files)
        self.algorithm = "sha256" if m and len(m.group(2)) == 64 else "sha1"
        entries = {(): {}}
        for name, (mode, data) in files.items():
            if name == b"cmake/commit-time":
                data = COMMIT_TIME
            *folders, last = name.split(b"/")
            for i in range(len(folders)):
                entries.setdefault(tuple(folders[:i + 1]), {})
            kind = b"100755 " if mode & 0o111 else b"100644 "
            entries[tuple(folders)][last] = kind + last + b"\0" + self.obj(b"blob", data)
        self.body, self.span = {}, {}
        for folder in sorted(entries, key=len, reverse=True):
            parts, span, at = [], {}, 0
            for key, entry in sorted(entries[folder].items()):
                span[key] = (at, at + len(entry))
                parts.append(entry)
                at += len(entry)
            body = self.body[folder] = b"".join(parts)
            self.span[folder] = span
            if folder:
                entries[folder[:-1]][folder[-1] + b"/"] = self.folder_entry(folder, body)

    def obj(self, kind, body):
        return hashlib.new(self.algorithm, b"%s %d\0" % (kind, len(body)) + body).digest()

    def folder_entry(self, folder, body):
        return b"40000 " + folder[-1] + b"\0" + self.obj(b"tree", body)

    def top(self):
        return self.obj(b"tree", self.body[()]).hex()

    def without(self, folder, key):
        """The top tree's id with FOLDER's entry KEY taken out: only the
        trees above it change, each entry in its place. git keeps no empty
        tree."""
        entry = b""
        while True:
            start, end = self.span[folder][key]
            body = self.body[folder][:start] + entry + self.body[folder][end:]
            if not folder:
                return self.obj(b"tree", body).hex()
            entry = self.folder_entry(folder, body) if body else b""
            folder, key = folder[:-1], folder[-1] + b"/"


def tree_id(files):
    """The id that git gives the tree of FILES (name -> (mode, bytes)) once
    cmake/commit-time is as committed: what the commit's tree is, if FILES
    are its files. SHA-1 or SHA-256, as the commit's id is."""
    return _Trees(files).top()


def added(files, tree):
    """The names, below the top, of what FILES hold that the commit whose
    tree id is TREE does not: every __pycache__ folder (Python's, which a
    commit never holds), else the one file or folder without which FILES
    give TREE; else none, where more was changed."""
    trees = _Trees(files)
    caches = [b"/".join(f) + b"/" for f in sorted(trees.body) if f and f[-1] == b"__pycache__"]
    if caches:
        return caches
    for folder in sorted(trees.span):
        for key in trees.span[folder]:
            if trees.without(folder, key) == tree:
                return [b"/".join(folder + (key,))]
    return []


def named_tree(files):
    """The tree id that cmake/commit-time holds, or None."""
    m = _commit_fields(files)
    return m.group(3).decode() if m else None


def git_source(root, tmp):
    """HEAD of the clone ROOT, as git archive gives it; TMP is a folder of
    its own."""
    os.makedirs(tmp, exist_ok=True)
    env = git_env(tmp)
    git = git_command(root)
    try:
        head = run(git + ["log", "-1", "--format=%H %ct %T"], env, timeout=bounds.TOOL_SECONDS).decode().split()
        objects = run(git + ["rev-parse", "--path-format=absolute", "--git-path", "objects"],
                      env, timeout=bounds.TOOL_SECONDS).decode().strip()
    except Failure as e:
        raise Failure(f"git cannot read {root}: {git_reason(e)}") from None
    commit, when, tree = head[0], int(head[1]), head[2]
    # A repository with the clone's objects and nothing else: no
    # info/attributes, no refs/replace, no configuration.
    bare = os.path.join(tmp, "objects.git")
    run(["git", "init", "--quiet", "--bare", "--template=", bare], env, timeout=bounds.TOOL_SECONDS)
    os.makedirs(os.path.join(bare, "objects", "info"), exist_ok=True)
    with open(os.path.join(bare, "objects", "info", "alternates"), "w") as f:
        f.write(objects + "\n")
    data = run(["git", "--git-dir", bare, "-c", "core.attributesFile=/dev/null",
                "-c", "tar.umask=022", "archive", "--format=tar", commit], env, timeout=bounds.GIT_ARCHIVE_SECONDS)
    if len(data) > bounds.MAX_SOURCE_BYTES:
        raise Failure(f"HEAD of {root} is more than {bounds.MAX_SOURCE_BYTES} bytes")
    files = _files_of_tar(data, f"HEAD of {root}")
    return Source(commit, when, files, f"commit {commit[:12]}", tree)


def tree_source(root):
    """The files of ROOT, a tree with no git (an unpacked source archive),
    but for its build trees; the commit and time that cmake/commit-time
    names, else no commit and no time (None): a tree that is not a source
    archive."""
    files = {}
    total = 0
    base = os.fsencode(root)
    for folder, dirs, names in os.walk(base):
        # The build trees are not source; anything else is, and a
        # __pycache__ too is a file of the tree that no commit holds.
        dirs[:] = [d for d in dirs if not (folder == base and d == b"build")]
        dirs.sort()
        for name in sorted(names) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, base)
            st = os.lstat(path)
            if not os.path.isfile(path) or os.path.islink(path):
                raise Failure(f"{shown(path)}: not a regular file, and a release holds only files")
            total += st.st_size
            if len(files) >= bounds.MAX_SOURCE_FILES or total > bounds.MAX_SOURCE_BYTES:
                raise Failure(f"{root} holds more than {bounds.MAX_SOURCE_FILES} files or "
                              f"{bounds.MAX_SOURCE_BYTES} bytes")
            with open(path, "rb") as f:
                files[rel] = (0o755 if st.st_mode & 0o111 else 0o644, f.read())
    named = commit_file(files)
    if not named:
        return Source("", None, files, f"the tree {root}")
    if tree_id(files) != named_tree(files):
        extra = added(files, named_tree(files))
        if extra:
            # A line: the names, however long, are cut to leave room for why.
            names = cut(", ".join(shown(n) for n in extra[:bounds.LISTED])
                        + (", ..." if len(extra) > bounds.LISTED else ""), bounds.QUOTED)
            raise Failure(cut(f"{shown_path(root)} holds {names}, which commit {named[1][:12]}, the one "
                              "its cmake/commit-time names, does not have: a release is that commit. "
                              "Remove it, or unpack the source archive again.", bounds.LINE - len("release: ")))
        raise Failure(f"the files of {shown_path(root)} are not those of the commit {named[1][:12]} that its "
                      "cmake/commit-time names (a file was changed, added or removed since it "
                      "was unpacked): a release is the commit it names. Unpack the source "
                      "archive again, or make the release from a clone.")
    return Source(named[1], named[0], files, f"the tree {root}")


def untracked(root, tmp):
    """The files of the clone ROOT that git neither tracks nor ignores: a
    release is the commit, so they would be left out of it unseen. The
    user's own excludes file counts, as for git status; nothing else of the
    user's configuration does."""
    excludes = []
    try:
        p = subprocess.run(["git", "config", "--global", "--includes", "--path", "--get",
                            "core.excludesFile"], capture_output=True, stdin=subprocess.DEVNULL,
                           cwd="/", env=_config_env(), timeout=bounds.TOOL_SECONDS)
        if p.returncode == 0 and p.stdout.strip():
            excludes = ["-c", "core.excludesFile=" + os.fsdecode(p.stdout.strip())]
    except (OSError, subprocess.TimeoutExpired):
        pass
    git = git_command(root)
    out = run(git[:1] + excludes + git[1:] + ["ls-files", "-z", "--others", "--exclude-standard"],
              git_env(tmp), cwd=root, timeout=bounds.TOOL_SECONDS)
    return [shown(n) for n in out.split(b"\0") if n]


def tag_commit(root, tmp, tag):
    """The commit that the tag TAG of the clone ROOT names, or None."""
    try:
        out = run(git_command(root) + ["rev-parse", "--quiet", "--verify", f"refs/tags/{tag}^{{commit}}"],
                  git_env(tmp), cwd=root, timeout=bounds.TOOL_SECONDS)
    except Failure:
        return None
    return out.decode().strip() or None


def source(root, tmp):
    return git_source(root, tmp) if in_git(root) else tree_source(root)


def worktree_changes(root, src):
    """The files of the work tree ROOT that are not HEAD's as git archive
    gives them (changed, missing, or with another mode). A file that git
    archive fills in (export-subst) may also be the commit's own blob."""
    changed = []
    for name, (mode, data) in sorted(src.files.items()):
        path = os.path.join(os.fsencode(root), name)
        # Its type first: a FIFO in a file's place must not be opened.
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            changed.append(f"{shown(name)} (missing)")
            continue
        except OSError as e:
            changed.append(f"{shown(name)} ({shown(e.strerror or str(e))})")
            continue
        if not stat.S_ISREG(st.st_mode):
            changed.append(f"{shown(name)} ({kind_of(st.st_mode)}, not a file)")
            continue
        if (0o755 if st.st_mode & 0o111 else 0o644) != mode:
            changed.append(f"{shown(name)} (mode)")
            continue
        try:
            here = read_regular(path, len(data) + 1)
        except OSError as e:
            changed.append(f"{shown(name)} ({shown(e.strerror or str(e))})")
            continue
        if here != data:
            blob = subprocess.run(git_command(root) + ["cat-file", "blob", f"HEAD:{os.fsdecode(name)}"],
                                  env=git_env(root), cwd=root, capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=bounds.TOOL_SECONDS).stdout
            if here != blob:
                changed.append(shown(name))
    return changed


def kind_of(mode):
    """What an lstat mode is, in words."""
    for test, what in ((stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"),
                       (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return what
    return "not a regular file"


def read_regular(path, bound):
    """The bytes of the regular file PATH, or None if it has more than BOUND.
    A link is not followed, and a file swapped for a FIFO does not block."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(f"{shown(path)} is not a regular file")
        data = f.read(bound + 1)
    return None if len(data) > bound else data


def write_tree(files, top):
    """Write FILES into the new folder TOP, with their modes."""
    for name, (mode, data) in files.items():
        path = os.path.join(os.fsencode(top), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)


