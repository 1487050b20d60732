"""The one set of rules for the entries of every package a release holds,
tarball, zip and Debian package alike: below one top folder, only files and
folders, each listed once, root's, of the release's modes, stamped with the
release time, and exactly the release's files."""

from common import shown


def article(word):
    return "an" if word[:1] in "aeiouAEIOU" or word.startswith("x86") else "a"


def folders_of(files):
    """The folders that FILES (names below the top, bytes) are in, b"" (the
    top) included."""
    found = {b""}
    for rel in files:
        while b"/" in rel:
            rel = rel.rsplit(b"/", 1)[0]
            found.add(rel)
    return found


def check_entries(fail, entries, top, files, stamp, stamp_from):
    """Give FAIL(what, entry) what is wrong with ENTRIES: each must be below
    TOP, literally, with no .., no absolute name, listed once; only files and
    folders; mode 0755 for folders, and for each file the mode that FILES
    (name below TOP -> mode) says; owned by root where the format has
    owners; stamped STAMP (None: whatever the first entry is); exactly FILES
    and the folders they are in."""
    folders = folders_of(files)
    seen, named = set(), []  # the names, and the entries, that are below TOP
    for e in entries:
        fault = name_fault(e.name, top, seen)
        if fault:
            fail(fault, e.name)
            continue
        seen.add(e.name)
        named.append(e)
        rel = e.name[len(top) + 1:]
        for fault in owner_faults(e.owner) + [kind_fault(e, rel, files, folders)]:
            if fault:
                fail(fault, e.name)
    if stamp is None and named:
        stamp, stamp_from = named[0].stamp, "its first entry"
    stamp_faults(fail, entries, named, stamp, stamp_from)
    for rel in sorted(folders | set(files)):
        full = top + b"/" + rel if rel else top
        if full not in seen:
            fail("missing", full)


def name_fault(n, top, seen):
    """What is wrong with the entry name N: an absolute one, a ..
    component, outside TOP, an empty or . component below it, or one of
    SEEN; None where nothing is."""
    if n.startswith(b"/"):
        return "an absolute name"
    if b".." in n.split(b"/"):
        return "a .. component in its name"
    if n != top and not n.startswith(top + b"/"):
        return f"outside the top folder {shown(top)}/"
    if n != top and {b".", b""} & set(n[len(top) + 1:].split(b"/")):
        return "an empty or . component in its name"
    if n in seen:
        return "listed more than once"
    return None


def owner_faults(owner):
    """What is wrong with an entry's OWNER (uname, gname, uid, gid), where
    its format has one: anything but root's."""
    if owner is None:
        return []
    uname, gname, uid, gid = owner
    return ([f"owned by the user and group named {shown(uname)}/{shown(gname)}, not root/root"]
            if (uname, gname) != ("root", "root") else []) + (
        [f"owned by the ids {uid}/{gid}, not 0/0"] if (uid, gid) != (0, 0) else [])


def kind_fault(e, rel, files, folders):
    """What is wrong with the entry E, REL below the top, as a file or
    folder of the release (FILES with their modes, FOLDERS): None where
    nothing is."""
    if e.kind == "folder":
        if rel not in folders:
            return "a folder, where the release has a file" if rel in files else "not a folder of the release"
        return f"mode {e.mode:04o}, not 0755" if e.mode != 0o755 else None
    if e.kind == "file":
        if rel not in files:
            return "a file, where the release has a folder" if rel in folders else "not a file of the release"
        return f"mode {e.mode:04o}, not {files[rel]:04o}" if e.mode != files[rel] else None
    return f"{article(e.kind)} {e.kind}, not a file or folder"


def stamp_faults(fail, entries, named, stamp, stamp_from):
    """Each entry of NAMED (of ENTRIES) not stamped STAMP (of STAMP_FROM): an
    archive of another time is one line; an entry of another time, one line
    each."""
    misstamped = [e for e in named if e.stamp != stamp]
    said = f"not with the release time {stamp} (of {shown(stamp_from)})"
    if misstamped and len(misstamped) == len(entries) and len({e.stamp for e in entries}) == 1:
        fail(f"stamped {entries[0].stamp}, {said}", None)
    else:
        for e in misstamped:
            fail(f"stamped {e.stamp}, {said}", e.name)
