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
    seen, misstamped = set(), []
    for e in entries:
        n = e.name
        parts = n.split(b"/")
        if n.startswith(b"/"):
            fail("an absolute name", n)
            continue
        if b".." in parts:
            fail("a .. component in its name", n)
            continue
        if n != top and not n.startswith(top + b"/"):
            fail(f"outside the top folder {shown(top)}/", n)
            continue
        rel = n[len(top) + 1:]
        if n != top and (b"." in rel.split(b"/") or b"" in rel.split(b"/")):
            fail("an empty or . component in its name", n)
            continue
        if n in seen:
            fail("listed more than once", n)
            continue
        seen.add(n)
        if e.owner is not None:
            uname, gname, uid, gid = e.owner
            if (uname, gname) != ("root", "root"):
                fail(f"owned by the user and group named {shown(uname)}/{shown(gname)}, not root/root", n)
            if (uid, gid) != (0, 0):
                fail(f"owned by the ids {uid}/{gid}, not 0/0", n)
        if e.kind == "folder":
            if rel not in folders:
                fail("a folder, where the release has a file" if rel in files else
                     "not a folder of the release", n)
            elif e.mode != 0o755:
                fail(f"mode {e.mode:04o}, not 0755", n)
        elif e.kind == "file":
            if rel not in files:
                fail("a file, where the release has a folder" if rel in folders else
                     "not a file of the release", n)
            elif e.mode != files[rel]:
                fail(f"mode {e.mode:04o}, not {files[rel]:04o}", n)
        else:
            fail(f"{article(e.kind)} {e.kind}, not a file or folder", n)
        if stamp is None:
            stamp, stamp_from = e.stamp, "its first entry"
        if e.stamp != stamp:
            misstamped.append(e)
    # An archive of another time is one line; an entry of another time, one
    # line each.
    if misstamped and len(misstamped) == len(entries) and len({e.stamp for e in entries}) == 1:
        fail(f"stamped {entries[0].stamp}, not with the release time {stamp} (of {shown(stamp_from)})",
             None)
    else:
        for e in misstamped:
            fail(f"stamped {e.stamp}, not with the release time {stamp} (of {shown(stamp_from)})",
                 e.name)
    for rel in sorted(folders | set(files)):
        full = top + b"/" + rel if rel else top
        if full not in seen:
            fail("missing", full)
