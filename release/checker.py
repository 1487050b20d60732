"""The checks of a release set and of one archive (the rebuild is
rebuild.py's): each file read once, within bounds, by the readers of
formats.py, held to the rules of rules.py, its binary read by binaries.py
and run in the sandbox of sandbox.py, its package checked by deb.py, its
buildinfo by buildinfo.py. Every failure is one line on standard error as it
is found.

What is checked is check.py's docstring (release/check --help); how: each
archive's entries are the canonical form only as repack.py packs them again
byte for byte; the unpacked tree is compared with the entry list by packing
it again with GNU tar in the sandbox and reading that with the same reader;
the source archive names HEAD's commit and time (in a tree without git, the
tree's); a Windows binary imports only system DLLs; and each binary is also
compared with the one that the source archive builds here (confirm.py).

release/check FILE... checks any of a release's files, each where it lies
(check_files): the source archive first, then the targets' archives and
packages (each with its .sha256 where that is beside it), then the
buildinfo against the files named; only the named files' targets are built
and run, from the source archive where it is among them (--archive: from
the source that release/make packs of HEAD), and where neither, their
binaries are not built, naming the source archive, exit 3. A named file
that is no release's is a failure, naming it, and the others are still
checked. Among FILE..., SHA256SUMS and its signature are files of the
release like the others, checked last (check_signed): its lines of the
named files (and of the .sha256 beside them) are compared with their bytes,
and the others are the signer's word, which its line says, as sha256sum -c
--ignore-missing takes them; either named without the other is exit 3,
since leaving a file out is no fault of the release, and so is neither
named where the signers file lists a key, and the two named with none of
the files they sum.

Each file has one line: a failure's lines on standard error as they are
found, else its verdict (Item.verdict), what was established ("built again
from alphabet-VERSION.tar.gz of commit C: identical") and what was not
("packing identical; binary not built here: ..."), on standard output when
it is whole and on standard error when it is not; the last line counts
them, and says what to do (Tally.advice) or, for exit 0, the commit (and
Tally.signer). No line is over 300 characters (common.cut)."""

import hashlib
import os
import re
import stat
import sys
import time

import binaries
import bounds
import build
import buildinfo
import confirm
import deb
import formats
import pack
import project
import repack
import rules
import sandbox
import source
import sums
from common import ROOT, Failure, base_env, cache_home, cut, one_line, shown, shown_path, system_limit, utc
from project import Target

# The release's documents, with their names in the source.
DOCUMENTS = project.documents()


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


class Item:
    """One file of the release being checked (or the set as a whole): each
    failure is printed as it is found, on standard error; what was
    established of it, and what could not be, is its one verdict line."""

    def __init__(self, name):
        self.name = name
        self.failed = False
        self.partial = False
        self.unconfirmed = False  # its binaries, or what it says of them, not confirmed here
        self.rebuilds = False  # what is not confirmed, a rebuild confirms
        self.established = "every check passed"
        self.notes = []  # what could not be checked here, each once

    def fail(self, what, entry=None):
        self.failed = True
        where = f"{shown_path(self.name)}: " + (f"{shown(entry)}: " if entry is not None else "")
        print(cut(where + one_line(what)), file=sys.stderr, flush=True)

    def not_checked(self, what, unconfirmed=False):
        """What could not be checked here; UNCONFIRMED, only for want of a
        build here with the buildinfo's own toolchain, which a rebuild
        makes."""
        if unconfirmed:
            self.unconfirmed = self.rebuilds = True
        else:
            self.partial = True
        self.note(f"not checked: {one_line(what)}")

    def stopped(self, limit):
        """The rest of its check not made, for LIMIT, one of this system's
        (common.system_limit): what was checked before stands."""
        self.established = None
        self.not_checked(f"the rest, for a limit of this system: {limit}")

    def unbuilt(self, why):
        """Its binary not compared with a build here, for WHY."""
        self.unconfirmed = True
        self.note(f"binary not built here: {one_line(why)}")

    def note(self, line):
        """LINE, said once in its verdict: what was not confirmed here."""
        if line not in self.notes:
            self.notes.append(line)

    def verdict(self):
        """Its one line: what was established, then what was not."""
        return cut(f"{shown_path(self.name)}: " + "; ".join(([self.established] if self.established else [])
                                                       + self.notes))


class Tally:
    """The verdicts of the files, one line each, and the last line: the
    count, and what to do about what is not exit 0 (ADVICE), or what exit 0
    confirmed against (ORIGIN, and the SIGNER of the sums where a signature
    names one)."""

    def __init__(self):
        self.passed = self.failed = self.partial = 0
        self.unconfirmed = 0  # of the partial: only for want of a build of the binaries here
        self.advice = []
        self.rebuild_advice = confirm.REBUILD
        self.origin = ""
        self.signer = None  # who signed the set's sums, once they and the signature passed

    def count(self, item, quiet=False):
        if item.failed:
            self.failed += 1
        elif item.partial or item.unconfirmed:
            self.partial += 1
            self.unconfirmed += not item.partial
            if item.rebuilds:
                self.advise(self.rebuild_advice)
            if not quiet:
                print(item.verdict(), file=sys.stderr, flush=True)
        else:
            self.passed += 1
            if not quiet:
                print(item.verdict(), flush=True)

    def advise(self, what):
        if what not in self.advice:
            self.advice.append(what)

    def close(self, say=True):
        """The exit status; SAY, the last line too."""
        status = 1 if self.failed else 3 if self.partial else 0
        signed = f", signed by {shown(self.signer)}" if self.signer else ""
        if status == 0 and self.origin:
            line = (f"release: {self.passed} passed, 0 failed: every file identical to what "
                    f"{self.origin} makes here{signed}")
        else:
            line = f"release: {self.passed} passed, {self.failed} failed"
            if self.partial:
                line += f", {self.partial} not wholly checked"
            if status == 1:
                line += ": do not trust the files that failed (above)"
            elif status == 3 and self.advice:
                line += ": " + "; ".join(self.advice)
            line += signed
        if say:
            print(cut(line), flush=True)
        return status


# ----------------------------------------------------------------------------
# The release: what its files must be.

class Release:
    """What the checked files must be: the version, the targets, the source
    files (HEAD's in a clone, else this tree's), its commit and time, and the
    documents that the archives must hold."""

    def __init__(self, tmp):
        self.root = ROOT
        self.version = project.version(self.root)
        self.rows = project.targets(self.root)
        self.top = f"alphabet-{self.version}"
        self.source_name = f"{self.top}.tar.gz"
        self.incomplete = ""  # which checks cannot be made, and why
        if source.in_git(self.root):
            src = source.git_source(self.root, os.path.join(tmp, "git"))
            self.files, self.commit, self.time = src.files, src.commit, src.time
            self.origin = f"commit {src.commit[:12]}"
            self.time_from = f"HEAD, {src.commit[:12]}"
        else:
            src = source.tree_source(self.root)
            self.files = src.files
            self.origin = f"the tree {self.root}"
            if src.time is not None:
                self.time, self.commit = src.time, src.commit
                self.time_from = f"the tree's cmake/commit-time, {self.commit[:12]}"
            else:
                # The set's source archive gives them, unchecked.
                self.time, self.commit, self.time_from = None, "", ""
                self.incomplete = (f"{self.root} is not a git clone and its cmake/commit-time "
                                   "names no commit")
        self.docs, self.docs_from = self.files, self.origin

    def take_time(self, when, commit, where):
        """Take the release time (and commit) from WHERE, where nothing that
        can be trusted gives them."""
        self.time, self.commit, self.time_from = when, commit, where

    def page(self, when):
        """The release's manual page of the time WHEN, as configure_file makes
        it of alphabet.1.in: @PROJECT_VERSION@ and @release_date@ (WHEN's day,
        in UTC) filled in, and any other @NAME@ empty, as CMake leaves an
        unset variable."""
        source = self.docs.get(b"alphabet.1.in", (0, b""))[1]
        date = time.strftime("%Y-%m-%d", time.gmtime(when)).encode()
        values = {b"PROJECT_VERSION": self.version.encode(), b"release_date": date}
        return re.sub(rb"@([A-Za-z0-9_.+/-]+)@", lambda m: values.get(m.group(1), b""), source)




# ----------------------------------------------------------------------------
# Checksum files: one line, for this archive and no other.

def read_with_sum(item, folder, name, sum_needed=True):
    """NAME's bytes, once NAME and NAME.sha256 are both regular files and the
    checksum file is the one line that names NAME with its sum; else None.
    Without SUM_NEEDED, NAME alone where there is no NAME.sha256: its bytes
    are compared whole, which a sum adds nothing to."""
    path = os.path.join(folder, name)
    if not sum_needed and not os.path.lexists(path + ".sha256"):
        try:
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                item.fail(f"{source.kind_of(st.st_mode)}, not a regular file, so it is not read")
                return None
            data = source.read_regular(path, bounds.MAX_ARCHIVE_BYTES)
        except OSError as e:
            item.fail(f"cannot be read: {shown(str(e))}")
            return None
        if data is None:
            item.fail(f"more than {bounds.MAX_ARCHIVE_BYTES} bytes, the bound for an archive")
        return data
    for p in (path, path + ".sha256"):
        try:
            st = os.lstat(p)
        except FileNotFoundError:
            item.fail("missing", os.path.basename(p))
            return None
        if not stat.S_ISREG(st.st_mode):
            if p == path:
                item.fail(f"{source.kind_of(st.st_mode)}, not a regular file, so it is not read")
            else:
                item.fail(f"{source.kind_of(st.st_mode)}, not a regular file, so neither it nor "
                          f"{shown(name)} is read", os.path.basename(p))
            return None
    try:
        line = source.read_regular(path + ".sha256", bounds.MAX_SUM_BYTES)
        if line is None:
            item.fail(f"more than {bounds.MAX_SUM_BYTES} bytes, the bound for a checksum file",
                      name + ".sha256")
            return None
        data = source.read_regular(path, bounds.MAX_ARCHIVE_BYTES)
        if data is None:
            item.fail(f"more than {bounds.MAX_ARCHIVE_BYTES} bytes, the bound for an archive")
            return None
    except (OSError, MemoryError) as e:
        # Read into memory within its bound: no memory for it is this
        # system's limit, as is a file that cannot be opened for want of one.
        limit = system_limit(e, [(folder, "the set's folder")])
        if limit is None:
            item.fail(f"cannot be read: {shown(str(e))}")
        else:
            item.stopped(limit)
        return None
    try:
        lines = sums.read(line)
    except formats.Refused:
        lines = []
    if len(lines) != 1 or lines[0][1] != name.encode("utf-8", "surrogateescape"):
        item.fail(f"not the one line \"SHA256  {shown(name)}\": \"{shown(line[:bounds.QUOTED_LINE])}\"",
                  name + ".sha256")
        return None
    if lines[0][0] != _sha256(data):
        item.fail(f"gives the sum {lines[0][0]}, and the archive's is {_sha256(data)}",
                  name + ".sha256")
        return None
    return data




# ----------------------------------------------------------------------------
# Unpacking, with the tools a user has, in the sandbox, and the tree they leave.

def unpack(item, box, data, is_zip, entries):
    """Unpack DATA (the bytes that were checked, not the file again) with
    GNU tar or unzip in the sandbox BOX, and compare the tree they left
    (packed again there by GNU tar, and read by the checker's own reader),
    name by name, with ENTRIES. Whether they agree, or it could not be
    unpacked here (which is said)."""
    tool = "unzip" if is_zip else "tar"
    status, got, timed_out = sandbox.unpack(box, data, is_zip)
    if status is None:
        item.not_checked(f"what {tool} unpacks of it: {got}")
        return True
    if timed_out:
        item.fail(f"{tool} ran for more than {bounds.UNPACK_SECONDS} seconds to unpack it")
        return False
    if status != 0:
        item.fail(f"{tool} cannot unpack it ({status}): "
                  f"{shown(got[:bounds.TOOL_ERROR_BYTES].decode('utf-8', 'replace'))}")
        return False
    try:
        tree = formats.read_tar(got, formats.Deadline(), canonical=False)
    except formats.Refused as e:
        item.fail(f"what {tool} unpacked: {e.what}", e.entry)
        return False
    want = {e.name: e for e in entries}
    found = {e.name[2:] if e.name.startswith(b"./") else e.name: e for e in tree if e.name != b"."}
    ok = True
    for name in sorted(set(want) | set(found)):
        if name not in found:
            item.fail("not unpacked, though its entry list names it", name)
            ok = False
            continue
        if name not in want:
            item.fail("unpacked, though its entry list does not name it", name)
            ok = False
            continue
        e, g = want[name], found[name]
        if (g.kind, g.mode) != (e.kind, e.mode):
            item.fail(f"unpacked as {rules.article(g.kind)} {g.kind} of mode {g.mode:04o}, and "
                      f"its entry is {rules.article(e.kind)} {e.kind} of mode {e.mode:04o}", name)
            ok = False
        elif g.kind == "file" and g.data != e.data:
            item.fail("unpacked to other bytes than its entry holds", name)
            ok = False
    return ok




class Checker:
    """What the checks of a set, or of one archive, share: the release, the
    sandbox and what each check leaves for the next."""

    def __init__(self, tmp, release):
        self.tmp = tmp
        self.release = release
        self.sandbox = sandbox.Sandbox(tmp)
        self.table = sandbox.TestTable(self.sandbox, release.root, tmp)
        self.groff = sandbox.Groff(self.sandbox)
        self.sums = {}  # name -> (sum, size) of each archive read
        self.works = 0
        self.binaries = {}  # target name -> the binary's bytes
        self.source_ok = False
        self.source_bytes = None
        # The compressors whose bytes are compared too: this system's, where
        # the set's buildinfo names the same versions.
        self.exact = set()
        # The binaries' builds here (confirm.py): target name -> Build; what
        # release/make gives of its own build instead (--built); the set's
        # buildinfo as it lies beside the archives, read first (None where
        # there is none), and its fields and bytes once they passed (what
        # the rebuild compares with); the targets whose binaries are not
        # confirmed here, and why.
        self.builds = {}
        self.made = None
        self.set_buildinfo = None
        self.buildinfo = None
        self.buildinfo_data = None
        self.unconfirmed = {}
        self.build_source = ""  # what the binaries are built from
        self.chosen = release.rows  # the targets of the set
        # The signers file that a signature is held to: (its name, shown;
        # its bytes; how many keys it lists).
        self.signers = ("no signers file", b"", 0)
        self.wanted = None  # the targets built here, where not all of CHOSEN
        self.confirmed = set()  # the targets whose binaries are the builds'
        self.archive_mode = False  # the binaries compared with the builds alone
        self.advice = []  # what to do where the verdict is exit 3
        self.rebuild_advice = confirm.REBUILD  # its line for a rebuild, of a set or of FILE...

    def advise(self, what):
        if what not in self.advice:
            self.advice.append(what)

    def work(self, what):
        self.works += 1
        return os.path.join(self.tmp, f"{self.works}-{what}")

    def places(self):
        """Where the checker writes, for system_limit(): its folder's, in
        TMPDIR (else in /tmp, sandbox.work_base() says why), and the cache."""
        return [sandbox.tmp_place(self.tmp), (os.path.join(cache_home(), "alphabet"), "the cache")]

    def check_file(self, tally, folder, name, what, sum_needed=True):
        """Check the archive or package NAME in FOLDER; WHAT is "source", a
        Target, or ("deb", Target). Without SUM_NEEDED, a NAME.sha256 is
        read where it is there."""
        item = Item(name)
        data = read_with_sum(item, folder, name, sum_needed)
        if data is not None:
            self.sums[name] = (_sha256(data), len(data))
            try:
                if what == "source":
                    check_source(self, item, data)
                elif isinstance(what, tuple):
                    check_deb(self, item, what[1], data)
                else:
                    check_target(self, item, what, data)
            except sandbox.Refused as e:
                item.stopped(str(e))
            except (OSError, MemoryError) as e:
                limit = system_limit(e, self.places())
                if limit is None:
                    item.fail(f"cannot be checked: {shown(str(e))}")
                else:
                    item.stopped(limit)
            except Failure as e:
                item.fail(f"cannot be checked: {shown(str(e))}")
            except Exception as e:  # noqa: BLE001 - never a traceback: a refusal
                item.fail(f"cannot be checked: the checker met {type(e).__name__}: {shown(str(e))}")
        tally.count(item)
        return item


# ----------------------------------------------------------------------------
# The source archive: what it must hold, what it says of itself, its bytes.

def check_source(c, item, data):
    r = c.release
    top = r.top.encode()
    if r.incomplete:
        item.not_checked(f"that its files and cmake/commit-time are a commit's: {r.incomplete}")
    try:
        entries, tar = formats.read_tar_gz(data, formats.Deadline())
    except formats.Refused as e:
        item.fail(e.what, e.entry)
        item.fail("not unpacked")
        return
    got = {e.name[len(top) + 1:]: e for e in entries
           if e.kind == "file" and e.name.startswith(top + b"/")}
    expected = source_files(r, entries, got)
    files = {name: mode for name, (mode, _) in expected.items()}
    rules.check_entries(item.fail, entries, top, files, utc(r.time), r.time_from)
    source_claims(r, item, got, top)
    if item.failed:
        item.fail("not unpacked")
        return
    if not unpack(item, c.sandbox, data, False, entries):
        return
    source_bytes_of(c, item, data, tar, got, expected, top)
    if not item.failed:
        item.established = f"identical to what release/make packs of {shown(r.origin)}"
        c.source_ok = True
        c.source_bytes = data  # what the rebuild unpacks: the bytes that passed
        r.docs = {n: (e.mode, e.data) for n, e in got.items()}
        r.docs_from = r.source_name
        confirm.start_builds(c, data, r.source_name)


def source_files(r, entries, got):
    """The files that the source archive of the release R must hold: the
    release's; where nothing that can be trusted gives the release time,
    the time that the archive says (GOT, its files), checked against
    nothing."""
    if r.time is not None:
        return r.files
    named = source.commit_file({n: (0, e.data) for n, e in got.items()})
    when, commit = named if named else (entries[0].mtime if entries else 0, "")
    r.take_time(when, commit, f"{r.source_name}, unchecked")
    expected = dict(r.files)
    if b"cmake/commit-time" in got:
        expected[b"cmake/commit-time"] = (0o644, got[b"cmake/commit-time"].data)
    return expected


def source_claims(r, item, got, top):
    """What the source archive of the release R says of itself, read from
    its files GOT (nothing is unpacked): its version, changelog entry and
    commit."""
    def text(name):
        e = got.get(name)
        return e.data.decode("utf-8", "replace") if e else ""
    try:
        if project.version_of(text(b"CMakeLists.txt"), r.source_name) != r.version:
            raise Failure("another version")
    except Failure:
        item.fail(f"its project() is not version {r.version}", top + b"/CMakeLists.txt")
    if not project.changelog_has(text(b"CHANGELOG.md"), r.version):
        item.fail(f"its newest entry is not \"## [{r.version}] - YYYY-MM-DD\"", top + b"/CHANGELOG.md")
    named = source.commit_file({n: (0, e.data) for n, e in got.items()})
    if not r.incomplete and named != (r.time, r.commit):
        item.fail((f"names commit {named[1][:12]} at {utc(named[0])}" if named else
                   "names no commit and time") +
                  f", not HEAD's commit {r.commit[:12]} at {utc(r.time)}",
                  top + b"/cmake/commit-time")


def source_bytes_of(c, item, data, tar, got, expected, top):
    """DATA (its tar TAR, its files GOT) byte for byte what release/make
    packs of the EXPECTED files: each differing file named, else the
    place of the first differing byte."""
    r = c.release
    differ = False
    for name in sorted(expected):
        mode, content = expected[name]
        e = got.get(name)
        if e is None:
            continue  # said by the rules
        if e.data != content:
            item.fail(f"not the file of {shown(r.origin)}", top + b"/" + name)
            differ = True
        elif e.mode != mode:
            item.fail(f"mode {e.mode:04o}, and {shown(r.origin)} has {mode:04o}", top + b"/" + name)
            differ = True
    if differ:
        return
    stage = c.work("made")
    os.mkdir(stage)
    source.write_tree(expected, os.path.join(stage, r.top))
    env = base_env(stage, stage)
    made_tar = pack.tar_bytes(stage, r.top, r.time, env)
    ours = f"the same tar as release/make packs of {shown(r.origin)}"
    if repack.compare(lambda what, entry: item.fail(f"not {ours}: {what}", entry),
                      tar, made_tar, repack.tar_regions):
        made = pack.gzip_bytes(made_tar, env)
        repack.compressed(item, data, made, repack.gzip_expected, repack.gzip_regions,
                          "gzip" in c.exact, "gzip")


# ----------------------------------------------------------------------------
# A target's archive: its entries, its bytes packed again, its documents,
# its binary.

def doc_folder(target):
    """Where TARGET's archive holds the release's documents."""
    return b"share/doc/alphabet/" if target.unix_layout() else b""


def check_target(c, item, target, data):
    r = c.release
    top = f"alphabet-{r.version}-{target.name}".encode()
    binary = target.binary.encode()
    files = {binary: 0o755}
    files.update({doc_folder(target) + d.encode(): 0o644 for d in DOCUMENTS})
    if target.unix_layout():
        files[b"share/man/man1/alphabet.1"] = 0o644
    deadline = formats.Deadline()
    is_zip = target.format == "zip"
    try:
        if is_zip:
            entries, tar = formats.read_zip(data, item.fail, deadline), None
        else:
            entries, tar = formats.read_tar_gz(data, deadline)
    except formats.Refused as e:
        item.fail(e.what, e.entry)
        item.fail("not unpacked")
        return
    if r.time is None:
        item.not_checked(f"its release time: {r.incomplete}")
        stamp, stamp_from = None, ""
    else:
        stamp = formats.zip_stamp(r.time) if is_zip else utc(r.time)
        stamp_from = r.time_from
    rules.check_entries(item.fail, entries, top, files, stamp, stamp_from)
    if item.failed:
        item.fail("not unpacked")
        return
    if not unpack(item, c.sandbox, data, is_zip, entries):
        return
    got = {e.name[len(top) + 1:]: e.data for e in entries if e.kind == "file"}
    repack_target(c, item, data, entries, top, is_zip, tar)
    target_documents(c, item, target, top, got, entries)
    target_binary(c, item, target, top + b"/" + binary, got[binary])


def repack_target(c, item, data, entries, top, is_zip, tar):
    """Pack the entries read of a target's archive DATA again, as
    release/make packs an install tree, and compare the bytes."""
    r = c.release
    when = r.time if r.time is not None else entries[0].mtime
    if when is None:
        item.not_checked(f"its bytes against release/make's packing of them: {r.incomplete}")
        return
    stage = c.work("repack")
    os.mkdir(stage)
    source.write_tree({e.name[len(top) + 1:]: (e.mode, e.data) for e in entries if e.kind == "file"},
                      os.path.join(os.fsencode(stage), top))
    env = base_env(stage, stage)
    if is_zip:
        made = pack.zip_bytes(stage, top.decode("utf-8", "surrogateescape"), when)
        repack.compressed(item, data, made, repack.zip_expected, repack.zip_regions,
                          "zlib" in c.exact, "zlib")
        return
    made = pack.tar_bytes(stage, top.decode("utf-8", "surrogateescape"), when, env)
    if repack.compare(item.fail, tar, made, repack.tar_regions):
        made = pack.gzip_bytes(made, env)
        repack.compressed(item, data, made, repack.gzip_expected, repack.gzip_regions,
                          "gzip" in c.exact, "gzip")


def target_documents(c, item, target, top, got, entries):
    """The documents of TARGET's archive (its files GOT) the release's, its
    changelog's newest entry this version's, its manual page the release's
    and read by groff without a warning."""
    r = c.release
    docs = doc_folder(target)
    for d in DOCUMENTS:
        if got[docs + d.encode()] != r.docs.get(d.encode(), (0, None))[1]:
            item.fail(f"not the release's {d} (of {shown(r.docs_from)})", top + b"/" + docs + d.encode())
    if not project.changelog_has(got[docs + b"CHANGELOG.md"].decode("utf-8", "replace"), r.version):
        item.fail(f"its newest entry is not \"## [{r.version}] - YYYY-MM-DD\"", top + b"/" + docs + b"CHANGELOG.md")
    if target.unix_layout():
        # Its date is the release time's: where nothing gives that, the
        # time that its entries all carry.
        page = top + b"/share/man/man1/alphabet.1"
        own = r.page(r.time if r.time is not None else entries[0].mtime)
        if got[b"share/man/man1/alphabet.1"] != own:
            item.fail(f"not the release's alphabet.1 (of {shown(r.docs_from)})", page)
        else:
            c.groff.check(item, page, own)


def target_binary(c, item, target, entry, program):
    """PROGRAM, the binary of TARGET's archive (its ENTRY): its headers
    TARGET's, the test table passed, and confirmed against a build here."""
    c.binaries[target.name] = program
    for fault in binaries.binary_faults(program, target.processor):
        item.fail(fault, entry)
    c.table.run_cases(item, target, entry.decode("utf-8", "surrogateescape"), program)
    item.established = "packing identical" if item.partial else "packing identical, tests passed"
    confirm.check_binary(c, item, target, entry, program)


# ----------------------------------------------------------------------------
# A Debian package.

def check_deb(c, item, target, data):
    """The Debian package of TARGET: its entries by the tarballs' rules,
    its files the release's own, lintian's verdict."""
    r = c.release
    binary = c.binaries.get(target.name)
    binary_from = "the target's archive"
    confirmed = target.name in c.confirmed
    if binary is None and c.archive_mode:
        # Alone, its binary is compared with the build of the source here.
        record = confirm.built(c, target.name)
        if record is not None:
            binary, binary_from = record["binaries"][target.name], f"the build of {shown(c.build_source)} here"
            confirmed = True
    elif binary is None:
        item.not_checked("usr/bin/alphabet against the binary of the target's archive, "
                         "which was not read")
    documents = None
    if r.time is not None and all(d.encode() in r.docs for d in DOCUMENTS):
        documents = {d: r.docs[d.encode()][1] for d in DOCUMENTS}
        documents["alphabet.1"] = r.page(r.time)
    try:
        deb.check_package(item, data, target, r.version, r.time, r.time_from, documents,
                          binary, c.sandbox, c.exact, c.work("deb"), binary_from)
    except formats.Refused as e:
        item.fail(e.what, e.entry)
    if item.failed:
        return
    # Its binary is the one it was compared with: only as good as that.
    if confirmed:
        item.established = f"built again from {confirm.built_from(c)}: identical"
    elif target.name in c.unconfirmed:
        item.established = "packing identical"
        item.unbuilt(c.unconfirmed[target.name])
    elif binary is not None:
        item.fail(f"the binary of {shown(target.archive(r.version))}, which is not what its source "
                  "builds (above)", b"./usr/bin/alphabet")


# ----------------------------------------------------------------------------
# The buildinfo: its bytes release/make's writer's, its fields the set's.

def check_buildinfo(c, item, archives):
    """The buildinfo, read before the archives (read_buildinfo): written
    again from what was read, by release/make's own writer, it must be
    its bytes; its release fields the set's, its environment release/make's,
    its sums the archives'; and what it says of the system and of each
    toolchain what the build here that confirmed the binaries says."""
    got = c.set_buildinfo
    if got is None or "fault" in got:
        item.fail(got["fault"] if got else "missing")
        return
    data, fields, sums, faults = got["data"], got["fields"], got["sums"], got["faults"]
    for fault in faults:
        item.fail(fault)
    buildinfo_again(item, data, fields, sums, faults, [t.name for t in c.chosen])
    if fields or not faults:
        buildinfo_release(c, item, fields)
    buildinfo_sums(c, item, sums, archives)
    buildinfo_lines(c, item, fields, faults)
    c.buildinfo = fields
    c.buildinfo_data = data
    if not item.failed:
        item.established = ("identical to what release/make writes of the files checked" if c.archive_mode
                            else "identical to what release/make writes of the set")
    confirm.system_lines(c, item, fields, lambda: this_system(c, item))


def buildinfo_again(item, data, fields, sums, faults, targets):
    """DATA, the buildinfo, what release/make's writer writes of what was
    read of it (FIELDS, SUMS), in its order (of the set's TARGETS' names),
    where it could be read without FAULTS."""
    args = buildinfo.arguments(fields, sums, targets)
    if isinstance(args, str):
        item.fail(f"not what release/make writes: {args}")
    elif not faults:
        again = buildinfo.text(**args)
        if again != data:
            item.fail("not what release/make's writer writes of what it says: "
                      + buildinfo.first_difference(data, again))


def buildinfo_release(c, item, fields):
    """The buildinfo's release FIELDS the set's, its environment the one
    that release/make writes."""
    r = c.release
    for key, want in (("Format", buildinfo.FORMAT), ("Source", "alphabet"),
                      ("Version", r.version), ("Commit", r.commit or "none"),
                      ("Release-Time", f"{r.time} ({utc(r.time)})" if r.time is not None else None),
                      ("Build-Environment", release_environment(c))):
        if want is None:
            continue
        if key not in fields:
            item.fail(f"gives no {key}")
        elif fields[key] != want:
            item.fail(f"gives the {key} \"{shown(fields[key][:bounds.QUOTED_LINE])}\", and "
                      + (f"release/make writes \"{want}\"" if key == "Build-Environment" else f"the set's is \"{want}\""))


def this_system(c, item):
    """What release/make writes of this system (confirm.this_system), or
    None, said, where it cannot be had."""
    try:
        return confirm.this_system(c.work("system"))
    except (Failure, OSError) as e:
        item.not_checked(f"what it says of this system: {shown(str(e))}")
        return None


def release_environment(c):
    """The Build-Environment that release/make writes for this release."""
    if c.release.time is None:
        return None
    return buildinfo.environment(build.release_env(c.tmp, c.release.time))


def buildinfo_sums(c, item, sums, archives):
    """The buildinfo's SUMS those of the set's ARCHIVES, and of no other."""
    for name in archives:
        if name not in sums:
            item.fail(f"Checksums-Sha256 does not list {shown(name)}")
        elif name in c.sums and sums[name] != c.sums[name]:
            item.fail(f"Checksums-Sha256 gives {shown(name)} the sum {sums[name][0]} and size "
                      f"{sums[name][1]}, and it has {c.sums[name][0]} and {c.sums[name][1]}")
    for name in sorted(set(sums) - set(archives)):
        item.fail(f"Checksums-Sha256 lists {shown(name)}, which is not an archive of the set")


def buildinfo_lines(c, item, fields, faults):
    """The buildinfo gives each line of the system and of the set's
    toolchains that release/make writes, and no other target's."""
    chosen = {f"Toolchain-{t.name}" for t in c.chosen}
    for key in ("Build-Origin", "Build-Architecture", "Build-Tools") + tuple(sorted(chosen)):
        if key not in fields and (fields or not faults):
            item.fail(f"gives no {key}, which release/make writes")
    for key in fields:
        if key.startswith("Toolchain-") and key not in chosen:
            item.fail(f"gives {shown(key[:bounds.QUOTED])}, and release/make builds no such target of this set")


def read_buildinfo(path):
    """The buildinfo PATH, read within its bound before the archives are:
    {"data", "fields", "sums", "faults"}, {"fault": why it cannot be read},
    or None where there is no such file."""
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            return {"fault": f"{source.kind_of(st.st_mode)}, not a regular file, so it is not read"}
        data = source.read_regular(path, bounds.MAX_BUILDINFO_BYTES)
    except FileNotFoundError:
        return None
    except OSError as e:
        return {"fault": f"cannot be read: {shown(str(e))}"}
    if data is None:
        return {"fault": f"more than {bounds.MAX_BUILDINFO_BYTES} bytes, the bound for a buildinfo"}
    try:
        fields, sums, faults = buildinfo.parse(data, formats.Deadline())
    except formats.Refused as e:
        return {"fault": e.what}
    return {"data": data, "fields": fields, "sums": sums, "faults": faults}


class OtherVersion(Exception):
    """A set of another version than this tree's, which only that
    version's own checker knows."""

    def __init__(self, version):
        super().__init__(version)
        self.version = version


def set_modes(folder, names):
    """The file type and mode of each of NAMES in FOLDER; None, said in one
    line, where one cannot be had (a folder that can be listed but not gone
    through, a path past the system's limit)."""
    modes = {}
    for name in names:
        try:
            modes[name] = os.lstat(os.path.join(os.fsencode(folder), name)).st_mode
        except OSError as e:
            print(cut(f"release: cannot read the files of {shown_path(folder)}: {shown(e.strerror or str(e))}"),
                  file=sys.stderr)
            return None
    return modes


def check_set(checker, tally, folder, chosen):
    """Check the whole set in FOLDER: exactly its files, then each archive,
    then the buildinfo. The names of its archives."""
    r = checker.release
    archives, buildinfo = project.set_files(r.version, chosen)
    wanted = project.set_names(r.version, chosen)

    listing = Item(folder)
    try:
        with os.scandir(os.fsencode(folder)) as it:
            names = []
            for entry in it:
                names.append(entry.name)
                if len(names) > bounds.MAX_SET_FILES:
                    break
    except OSError as e:
        print(cut(f"release: cannot read {shown_path(folder)}: {shown(str(e))}"), file=sys.stderr)
        return None
    if len(names) > bounds.MAX_SET_FILES:
        listing.fail(f"more than {bounds.MAX_SET_FILES} files, the bound for a release folder")
    texts = {n.decode("utf-8", "surrogateescape") for n in names}
    if not texts & wanted:
        versions = {m.group(1) for m in (re.match(r"alphabet[-_]([0-9]+\.[0-9]+\.[0-9]+)[-._]", n)
                                         for n in texts) if m}
        if len(versions) == 1:
            raise OtherVersion(versions.pop())
    modes = set_modes(folder, names)
    if modes is None:
        return None
    for name in sorted(names):
        text = name.decode("utf-8", "surrogateescape")
        if text not in wanted and text not in project.SIGNED:
            listing.fail(f"not a file of release {r.version}", name)
        elif not stat.S_ISREG(modes[name]):
            listing.fail(f"{source.kind_of(modes[name])}, not a regular file", name)
    for name in sorted(wanted):
        if name.encode("utf-8", "surrogateescape") not in names:
            listing.fail("missing", name)
    if listing.failed:
        tally.count(listing)

    checker.chosen = chosen
    checker.set_buildinfo = read_buildinfo(os.path.join(folder, buildinfo)) or {"fault": "missing"}
    checker.exact = repack.exact_compressors(checker.set_buildinfo.get("fields", {}).get("Build-Tools", ""))
    for name, what in archives:
        checker.check_file(tally, folder, name, what)
    item = Item(buildinfo)
    check_buildinfo(checker, item, [n for n, _ in archives])
    tally.count(item)
    check_signed(checker, tally, {n.decode("utf-8", "surrogateescape"): folder for n in names}, chosen)
    return [n for n, _ in archives]


def check_signed(c, tally, present, chosen, at_hand=False):
    """The signed sums of the set of the targets CHOSEN (None where only
    some files of a set are at hand, AT_HAND: the named files), among the
    files PRESENT (name -> its folder), checked after the files that they
    name (sums.check): each of SHA256SUMS and its signature is counted where
    it is there or its absence fails; tally.signer is who signed, where
    every check of them passed."""
    sums_item, sig_item = Item(project.SUMS), Item(project.SIGNATURE)
    signer = sums.check(c, sums_item, sig_item, present, chosen, at_hand)
    for item in (sums_item, sig_item):
        if item.name in present or item.failed or item.partial:
            tally.count(item)
    tally.signer = signer


def head_source(c):
    """The source archive that release/make packs of HEAD (of the tree,
    without git), or None where nothing gives the release time."""
    r = c.release
    if r.time is None:
        return None
    stage = c.work("head")
    os.mkdir(stage)
    source.write_tree(r.files, os.path.join(stage, r.top))
    env = base_env(stage, stage)
    return pack.gzip_bytes(pack.tar_bytes(stage, r.top, r.time, env), env)


def kind(r, name):
    """What the file NAME is of the release R: "source", "buildinfo",
    "signed" (SHA256SUMS or its signature), a Target (its archive), ("deb",
    Target), or None for no file of it."""
    if name == r.source_name:
        return "source"
    if name == f"{r.top}.buildinfo":
        return "buildinfo"
    if name in project.SIGNED:
        return "signed"
    for t in r.rows:
        if name == t.archive(r.version):
            return t
        if t.deb and name == t.deb_name(r.version):
            return ("deb", t)
    return None


def check_files(checker, tally, paths, head=False):
    """Check the files PATHS, any of a release's, each where it lies: the
    source archive first, whose build the targets' binaries are compared
    with (with HEAD, the source that release/make packs of HEAD), then each
    target's archive and package (with its .sha256 where it lies beside
    it), then the buildinfo, against the files checked. A file of no
    release is one failure, and the others are still checked."""
    r = checker.release
    found = {}  # name -> (folder, kind)
    strangers = []
    for path in paths:
        name = os.path.basename(path)
        folder = os.path.dirname(path) or "."
        base = name[:-len(".sha256")] if name.endswith(".sha256") else name
        what = kind(r, base)
        if what is None or (base != name and what in ("buildinfo", "signed")):
            strangers.append(path)
            continue
        if base != name and not os.path.lexists(os.path.join(folder, base)):
            # A sum alone says nothing of a file that is not here.
            item = Item(name)
            item.established = ""
            item.not_checked(f"{shown(base)}, which it is the sum of, is not beside it")
            tally.count(item)
            continue
        if base in found and os.path.realpath(found[base][0]) != os.path.realpath(folder):
            Item(path).fail(f"another {shown(base)} is checked, in {shown(found[base][0])}")
            tally.failed += 1
            continue
        found[base] = (folder, what)
    if strangers and len(strangers) == len(paths):
        # Every file of another version: that version's checker knows them.
        versions = {m.group(1) for m in (re.match(r"alphabet[-_]([0-9]+\.[0-9]+\.[0-9]+)[-._]",
                                                  os.path.basename(p)) for p in strangers) if m}
        if len(versions) == 1:
            raise OtherVersion(versions.pop())
    for path in strangers:
        item = Item(path)
        item.fail(f"not a file of release {r.version}")
        tally.count(item)

    targets = {(w if isinstance(w, Target) else w[1]).name for _, w in found.values()
               if w not in ("source", "buildinfo", "signed")}
    checker.archive_mode = True
    checker.wanted = [t for t in r.rows if t.name in targets]
    # The set's buildinfo: the one named, else the one beside the files.
    info_name = f"{r.top}.buildinfo"
    places = [found[info_name][0]] if info_name in found else list(dict.fromkeys(f for f, _ in found.values()))
    info = next((i for i in (read_buildinfo(os.path.join(f, f"{r.top}.buildinfo")) for f in places) if i), None)
    checker.set_buildinfo = info if info and "fields" in info and not info["faults"] else None
    fields = (checker.set_buildinfo or {}).get("fields", {})
    checker.exact = repack.exact_compressors(fields.get("Build-Tools", ""))
    # The set's targets are the ones its buildinfo lists.
    listed = set((checker.set_buildinfo or {}).get("sums", {}))
    checker.chosen = [t for t in r.rows if t.archive(r.version) in listed] if listed else checker.wanted

    if r.source_name in found:
        checker.check_file(tally, found[r.source_name][0], r.source_name, "source", sum_needed=False)
    # The builds that the binaries are compared with: of the source archive
    # that passed (started by its check), else of HEAD's where asked.
    if checker.wanted and not checker.builds and not checker.unconfirmed:
        if head or r.source_name not in found:
            if not head:
                for t in checker.wanted:
                    checker.unconfirmed[t.name] = f"{r.source_name}, which builds it, is not among the files"
                checker.advise(f"name {r.source_name} too, to build the binaries again from it "
                               "(or --archive, to build the source of HEAD)")
            elif (source := head_source(checker)) is not None:
                confirm.start_builds(checker, source, f"the source of {r.origin}")
            else:
                for t in checker.wanted:
                    checker.unconfirmed[t.name] = f"nothing gives the release time: {r.incomplete}"
        else:
            for t in checker.wanted:
                checker.unconfirmed[t.name] = f"{r.source_name} did not pass its check"
    for t in r.rows:
        name = t.archive(r.version)
        if name in found:
            checker.check_file(tally, found[name][0], name, t, sum_needed=False)
    for t in r.rows:
        name = t.deb_name(r.version) if t.deb else None
        if name in found:
            checker.check_file(tally, found[name][0], name, ("deb", t), sum_needed=False)
    if info_name in found:
        item = Item(info_name)
        checker.set_buildinfo = info
        archives, _ = project.set_files(r.version, checker.chosen)
        check_buildinfo(checker, item, [n for n, _ in archives])
        tally.count(item)
    # The files at hand that SHA256SUMS's lines are compared with: the
    # named ones, and the sums read beside the named archives.
    present = {}
    for name, (folder, what) in found.items():
        present[name] = folder
        if what not in ("buildinfo", "signed") and os.path.lexists(os.path.join(folder, name + ".sha256")):
            present[name + ".sha256"] = folder
    check_signed(checker, tally, present, None, at_hand=True)
    confirm.advise_rebuild(checker)
