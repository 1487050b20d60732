"""Make the release of HEAD: the source archive, and from it, for each row of
release/targets, the target's archive; a .sha256 for each, and the
buildinfo. Every build runs from the unpacked source archive, in a folder of
its own, in an environment made from nothing; the set is checked with
release/check and only then moved into the output folder, whole: copied
into a folder of its own there, verified, then renamed into place. A full
disk or a failing step names the step, with its output, and leaves nothing
of the release in the output folder.

With --sign KEY, the set is signed too: SHA256SUMS, a line for each of its
files, and SHA256SUMS.sig, its signature by KEY (ssh-keygen -Y sign -n
file). Where the output folder already holds the whole set of HEAD (made
here, or on another machine and confirmed there), that set is signed as it
is, not built again: a copy of it is checked with release/check first, and
only its signature is added. Without --sign, the set is unsigned, and an
earlier signature in the output folder is removed with the files it named.

Run it from a clone whose work tree is HEAD, or from an unpacked source
archive (which is its own commit). It stops before it builds, naming what
it found, where the work tree is not HEAD's or holds files that git neither
tracks nor ignores; where the CHANGELOG has no entry for the version (an
"## [Unreleased]" section above it is taken as it is); where a tag vVERSION
names another commit (that version is released); where the output folder
holds files of another release; where a caller's SOURCE_DATE_EPOCH is not
the commit's time; where the release time is one that a format cannot carry
(a zip before 1980, a Debian package before 1975, which lintian refuses);
where a native target's processor is not the host's (under linux32, say);
and where a command that a chosen target's build runs is missing (one line,
naming its Debian package)."""

import os
import platform
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import bounds
import buildinfo
import deb
import pack
import project
import source
import sums
from build import Steps, build, missing_line, missing_tools, record_system, record_target, release_env, say
from common import ROOT, SYSTEM_PATH, Failure, Once, Options, base_env, sha256_file, shown, utc


EXIT_STATUS = """exit status:
  0  the release is in DIR
  1  a step failed; nothing of the release is then in DIR
  2  a usage error"""


def options():
    parser = Options("release/make", "release/make [--out DIR] [--sign KEY] [--source | TARGET...]",
                     __doc__, EXIT_STATUS)
    parser.add_argument("--out", metavar="DIR",
                        help="where the release goes (build/packages of this tree by default)")
    parser.add_argument("--sign", action=Once, metavar="KEY",
                        help="sign the set's SHA256SUMS with KEY: an OpenSSH private key file, or a "
                        "public key whose private half ssh-agent holds; a set of HEAD already whole "
                        "in DIR is checked and signed, not built again")
    parser.add_argument("--source", action="store_true",
                        help="make the source archive alone (on any host)")
    parser.add_argument("targets", nargs="*", metavar="TARGET",
                        help="make the source archive and these targets only")
    return parser


def main(argv):
    parser = options()
    # Intermixed: TARGET... may stand before, between or after the options.
    given = parser.parse_intermixed_args(argv)
    out = given.out if given.out is not None else os.path.join(ROOT, "build", "packages")
    names, source_only = given.targets, given.source
    if source_only and names:
        parser.error("--source makes the source archive alone, and TARGET... names targets too")
    root = ROOT
    rows = project.targets(root)
    known = {t.name: t for t in rows}
    for n in names:
        if n not in known:
            parser.error(f"no target {n} in release/targets: {', '.join(known)}")
    # In release/targets' order, whatever the order named: the buildinfo's
    # toolchain lines follow it, and the check wants them so.
    chosen = [] if source_only else [t for t in rows if t.name in names] if names else rows
    key = os.path.abspath(given.sign) if given.sign is not None else None
    if key is not None and not os.path.isfile(key):
        parser.error(f"--sign {given.sign}: no such key file")
    if key is not None and not sums.keygen():
        raise Failure("--sign: ssh-keygen is not installed (Debian's openssh-client), and it signs the set")
    # Found out now, not after the builds, and without making or changing
    # anything: the folder is made when the release is put into it.
    where = os.path.abspath(out)
    while not os.path.lexists(where):
        where = os.path.dirname(where)
    if not os.path.isdir(where) or not os.access(where, os.W_OK | os.X_OK):
        raise Failure(f"cannot write into the output folder {shown(out)}: "
                      f"{shown(where)} is not a folder that can be written to")

    # Stopped, it ends what it started and removes its folder.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    tmp = tempfile.mkdtemp(prefix="alphabet-release.")
    try:
        return make(root, chosen, rows, out, tmp, key)
    finally:
        stop_emulators(tmp)
        shutil.rmtree(tmp, ignore_errors=True)


def stop_emulators(tmp):
    """Stop the emulator servers that the build trees' tests may have left
    when they were stopped in the middle (wine's, which outlive the test that
    starts them and go on writing into the tree), with each tree's own
    emulator_stops test, where it has one."""
    trees = os.path.join(tmp, "build")
    if not os.path.isdir(trees):
        return
    env = base_env(os.path.join(tmp, "home"), os.path.join(tmp, "tmp"))
    for name in sorted(os.listdir(trees)):
        tree = os.path.join(trees, name)
        if os.path.isfile(os.path.join(tree, "CTestTestfile.cmake")):
            subprocess.run(["ctest", "--test-dir", tree, "-R", "^emulator_stops$", "--timeout", str(bounds.STOP_SECONDS)], cwd=tree,
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


def make(root, chosen, rows, out, tmp, key=None):
    for folder in ("home", "tmp", "git", "src", "out"):
        os.mkdir(os.path.join(tmp, folder))
    in_git = source.in_git(root)
    say(f"source: {'HEAD of ' + root if in_git else 'the tree ' + root}")
    src = release_source(root, in_git, tmp)
    version = release_version(root, src, in_git, tmp)
    refuse_unmakeable(chosen, src)
    refuse_missing(root, chosen)
    refuse_output(root, out, version, chosen, in_git)
    if key is not None and os.path.isdir(out) and \
            project.set_names(version, chosen) <= set(os.listdir(out)):
        return sign_whole(out, version, chosen, rows, tmp, key)

    env = release_env(tmp, src.time)
    steps = Steps(tmp, env)
    staged = os.path.join(tmp, "out")
    top = f"alphabet-{version}"
    unpacked = pack_source(src, top, tmp, steps, env, staged)
    built = {}
    for t in chosen:
        built[t.name] = build(t, unpacked, tmp, steps, env, version, staged)
    tools = buildinfo.host_tools(env)
    write_sums(staged, version, src, env, tools, built)
    record = record_built(tmp, version, chosen, built, tools)
    say("check")
    check_staged(staged, chosen, rows, tmp, record)
    if key is not None:
        sign(staged, version, chosen, tmp, key)
    publish(staged, sorted(os.listdir(staged)), out)
    say(f"released into {out}: " + ", ".join(n for n in sorted(os.listdir(staged))
                                              if not n.endswith(".sha256")))
    if key is None:
        say(f"unsigned: no {project.SUMS} or {project.SIGNATURE} (release/make --sign KEY signs the set)")
    return 0


def sign_whole(out, version, chosen, rows, tmp, key):
    """Sign the whole set of HEAD that OUT holds, without building it again:
    a copy of its files is checked, as release/make checks what it builds,
    then signed, and only the signature goes into OUT, once OUT's files are
    still the bytes that were checked."""
    names = project.set_order(version, chosen)
    staged = os.path.join(tmp, "out")
    say(f"sign the set in {shown(out)}: HEAD's whole set, checked as it is, not built again")
    for n in names:
        if not stat.S_ISREG(os.lstat(os.path.join(out, n)).st_mode):
            raise Failure(f"{shown(n)} in {shown(out)} is not a regular file: a set is signed as it is published")
        shutil.copyfile(os.path.join(out, n), os.path.join(staged, n))
    say("check")
    check_staged(staged, chosen, rows, tmp, None)
    sign(staged, version, chosen, tmp, key)
    changed = [n for n in names if sha256_file(os.path.join(out, n)) != sha256_file(os.path.join(staged, n))]
    if changed:
        raise Failure(f"{', '.join(changed)} in {shown(out)} changed while the set was checked: nothing is signed")
    publish(staged, list(project.SIGNED), out)
    say(f"signed in {shown(out)}: {project.SUMS}, {project.SIGNATURE}")
    return 0


def sign(staged, version, chosen, tmp, key):
    """SHA256SUMS of the checked set in STAGED, signed with KEY; said: who
    release/signers knows it as, or that it does not list the key."""
    env = base_env(os.path.join(tmp, "home"), os.path.join(tmp, "tmp"))
    if "SSH_AUTH_SOCK" in os.environ:
        env["SSH_AUTH_SOCK"] = os.environ["SSH_AUTH_SOCK"]
    say(f"sign {project.SUMS} with {shown(key)}")
    sums.sign(staged, project.set_order(version, chosen), key, env)
    signers = os.path.join(ROOT, "release", "signers")
    principal = sums.own_signer(staged, signers, env)
    if principal:
        say(f"signed by {shown(principal)}, a key of release/signers")
    else:
        # What a check without --signers will do: with no key listed, it
        # cannot check the signature; with others, the signature fails.
        does = ("refuses the signature" if sums.signers(signers)[1] else
                "without --signers does not check the signature (exit 3)")
        say(f"signed with a key that release/signers does not list: release/check {does} until a "
            "maintainer's line for it is committed there (HACKING.md, \"Signing\")")


def release_source(root, in_git, tmp):
    """The release's source: HEAD's files, or the unpacked source archive's;
    it stops where the work tree is not that commit, or where
    SOURCE_DATE_EPOCH names another time."""
    src = source.source(root, os.path.join(tmp, "git"))
    if src.time is None:
        raise Failure(f"{root} is neither a git clone nor an unpacked source archive (its "
                      "cmake/commit-time names no commit), and a release names the commit it is "
                      "made of. Make it from a clone (git clone, then release/make), or from a "
                      "source archive that release/make --source made in one (tar -xzf it, then "
                      "release/make in its folder). SOURCE_DATE_EPOCH dates a build with CMake, "
                      "not a release.")
    if in_git:
        refuse_worktree(root, src, tmp)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None and epoch != str(src.time):
        raise Failure(f"SOURCE_DATE_EPOCH is \"{shown(epoch)}\", but the release time, the commit's, "
                      f"is {src.time}: unset SOURCE_DATE_EPOCH, or set it to {src.time}")
    return src


def refuse_worktree(root, src, tmp):
    """Stop where the clone's work tree is not HEAD's files, or HEAD's
    cmake/commit-time does not name it."""
    changed = source.worktree_changes(root, src)
    if changed:
        raise Failure(f"a release is the commit it names, but these files of the work tree "
                      f"are not HEAD's ({src.commit[:12]}):\n  " + "\n  ".join(changed) +
                      "\nCommit the changes or undo them, and make the release again.")
    new = source.untracked(root, os.path.join(tmp, "git"))
    if new:
        raise Failure("a release is the commit it names, and these files of the work tree are "
                      "neither committed nor ignored, so they would not be in it:\n  " +
                      "\n  ".join(new[:bounds.LISTED_LINES]) + ("\n  ..." if len(new) > bounds.LISTED_LINES else "") +
                      "\nCommit them, remove them, or name them in .gitignore.")
    if source.commit_file(src.files) != (src.time, src.commit) or \
            source.named_tree(src.files) != src.tree or source.tree_id(src.files) != src.tree:
        raise Failure("cmake/commit-time of HEAD does not name its commit, time and tree as "
                      f"it should: it must be {source.COMMIT_TIME.decode().strip()}, with the "
                      "export-subst attribute in .gitattributes")


def release_version(root, src, in_git, tmp):
    """The version that the source's project() names, once its CHANGELOG has
    that version's entry and no tag of it names another commit."""
    cmake_lists = src.files.get(b"CMakeLists.txt", (0, b""))[1].decode("utf-8", "replace")
    version = project.version_of(cmake_lists, src.origin)
    changelog = src.files.get(b"CHANGELOG.md", (0, b""))[1].decode("utf-8", "replace")
    if not project.changelog_has(changelog, version):
        raise Failure(f"CHANGELOG.md's newest release entry (below an \"## [Unreleased]\" section, "
                      f"if any) is not \"## [{version}] - YYYY-MM-DD\" for the version that "
                      "project() names")
    if in_git:
        tagged = source.tag_commit(root, os.path.join(tmp, "git"), f"v{version}")
        if tagged and tagged != src.commit:
            raise Failure(f"the tag v{version} names the commit {tagged[:12]}, and HEAD is "
                          f"{src.commit[:12]}: version {version} is released already, and another "
                          "commit cannot be it. Raise the version in project() (and move the "
                          "CHANGELOG's Unreleased lines under it), or release the tagged commit.")
    return version


def refuse_unmakeable(chosen, src):
    """Stop, before anything is built, at a release time that a target's
    format cannot carry, or a native target of another processor."""
    for t in chosen:
        if t.format == "zip" and not pack.ZIP_EPOCH <= src.time < pack.ZIP_END:
            raise Failure(f"the release time {utc(src.time)} is not from 1980 to 2107, the times "
                          f"that {t.name}'s zip can hold")
        if t.deb and src.time < deb.DEB_EPOCH:
            raise Failure(f"the release time {utc(src.time)} is before 1975, which lintian refuses "
                          f"in {t.name}'s Debian package (package-contains-ancient-file)")
        if not t.toolchain and platform.machine() != t.processor:
            raise Failure(f"{t.name} is built natively, for {t.processor}, and this host is "
                          f"{shown(platform.machine())}: make it on a host of that processor")


def refuse_missing(root, chosen):
    """Stop, before anything is built, where a command that a chosen
    target's build runs is not installed: one line, which names its Debian
    package, and the targets that could be made alone."""
    missing = missing_tools(chosen, SYSTEM_PATH, root)
    if missing:
        lacking = {n for _, _, names in missing for n in names}
        raise Failure(missing_line(missing, [t.name for t in chosen if t.name not in lacking],
                                   [t.name for t in chosen]))


def refuse_output(root, out, version, chosen, in_git):
    """One release in the output folder: its own files are replaced, whole,
    and anything else stops the release before it is built."""
    others = sorted(set(os.listdir(out) if os.path.isdir(out) else []) -
                    project.set_names(version, chosen) - set(project.SIGNED))
    if others:
        raise Failure(f"the output folder {shown(out)} holds files that are not of this release "
                      f"({version}, {', '.join(t.name for t in chosen) or 'the source alone'}): " +
                      ", ".join(shown(n) for n in others[:bounds.LISTED]) + (", ..." if len(others) > bounds.LISTED else "") +
                      ". Move them away, or name another folder with --out.")
    if not in_git:
        tree, target = os.path.realpath(root), os.path.realpath(out)
        if os.path.commonpath([tree, target]) == tree and \
                os.path.commonpath([os.path.join(tree, "build"), target]) != os.path.join(tree, "build"):
            raise Failure(f"the output folder {shown(out)} is inside the tree {shown(root)}, whose "
                          "files are the release's source: the next release would hold this one. "
                          "Name a folder outside it, or below its build folder.")


def pack_source(src, top, tmp, steps, env, staged):
    """Pack the source archive into STAGED, and unpack it for the builds:
    the unpacked tree's path."""
    say(f"{top}.tar.gz: {src.origin}, released {utc(src.time)}")
    source.write_tree(src.files, os.path.join(tmp, "src", top))
    source_archive = os.path.join(staged, f"{top}.tar.gz")
    pack.pack_tar(os.path.join(tmp, "src"), top, source_archive, src.time, env)
    # The builds take their source from the archive, and from nothing else.
    os.mkdir(os.path.join(tmp, "unpacked"))
    steps.run("unpack the source archive", ["tar", "-xzf", source_archive, "-C",
                                            os.path.join(tmp, "unpacked"), "--no-same-owner"])
    return os.path.join(tmp, "unpacked", top)


def write_sums(staged, version, src, env, tools, built):
    """A .sha256 for each archive in STAGED, and the buildinfo."""
    top = f"alphabet-{version}"
    made = sorted(os.listdir(staged))
    for name in made:
        with open(os.path.join(staged, name + ".sha256"), "w") as f:
            f.write(f"{sha256_file(os.path.join(staged, name))}  {name}\n")
    buildinfo.write(os.path.join(staged, f"{top}.buildinfo"), version, src.commit, src.time, env,
                    tools, list(built.items()),
                    [(n, sha256_file(os.path.join(staged, n)), os.path.getsize(os.path.join(staged, n)))
                     for n in made])


def record_built(tmp, version, chosen, built, tools):
    """What was just built (a record, as build.py writes it), for the check to compare
    the set's binaries with, where it would otherwise build them again."""
    record = os.path.join(tmp, "built")
    os.mkdir(record)
    for t in chosen:
        record_target(record, t.name, os.path.join(tmp, "stage", t.name,
                                                           f"alphabet-{version}-{t.name}", t.binary),
                              built[t.name])
    record_system(record, tools)
    return record


def check_staged(staged, chosen, rows, tmp, record):
    """release/check on the set in STAGED, its binaries compared with those
    of RECORD (else built again by the check): nothing is released unless
    it passes. Its signature is not yet made: the check holds it to no
    signer."""
    check = [sys.executable, "-I", os.path.join(os.path.dirname(os.path.realpath(__file__)), "check"),
             "--signers", os.devnull] + (["--built", record] if record else [])
    if len(chosen) != len(rows):
        check += ["--targets", ",".join(t.name for t in chosen)]
    p = subprocess.Popen(check + [staged], stdin=subprocess.DEVNULL, cwd=tmp)
    try:
        status = p.wait()
    except BaseException:
        # Stopped, the check ends its sandboxes and removes its folder.
        p.terminate()
        try:
            p.wait(bounds.STOP_SECONDS)
        except subprocess.TimeoutExpired:
            p.kill()
        raise
    if status != 0:
        raise Failure(f"release/check failed ({status}), above: nothing is released")


def publish(staged, names, out):
    """Move NAMES from STAGED into OUT, all of them or none: they are copied
    into a folder of OUT's own, checked, and only then renamed into place."""
    os.makedirs(out, exist_ok=True)
    part = tempfile.mkdtemp(prefix=".release-partial.", dir=out)
    moved = []
    try:
        # A signature of the files replaced would no longer be theirs: it
        # goes first, so that a publish cut short leaves none.
        for n in project.SIGNED:
            if n not in names and os.path.lexists(os.path.join(out, n)):
                os.unlink(os.path.join(out, n))
        for n in names:
            shutil.copyfile(os.path.join(staged, n), os.path.join(part, n))
            if sha256_file(os.path.join(part, n)) != sha256_file(os.path.join(staged, n)):
                raise Failure(f"the copy of {n} in {out} is not whole: is the disk full?")
        for n in names:
            os.replace(os.path.join(part, n), os.path.join(out, n))
            moved.append(n)
    except OSError as e:
        for n in moved:
            try:
                os.unlink(os.path.join(out, n))
            except OSError:
                pass
        raise Failure(f"cannot put the release into {out}: {e}") from None
    except Failure:
        for n in moved:
            os.unlink(os.path.join(out, n))
        raise
    finally:
        shutil.rmtree(part, ignore_errors=True)


def command(argv):
    """release/make: main, with its failures as text and an exit status."""
    try:
        return main(argv)
    except (Failure, OSError) as e:
        print(f"release: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
