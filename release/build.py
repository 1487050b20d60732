"""The build step of a release: each target configured, built, tested and
installed from the unpacked source archive by CMake, in an environment made
from nothing, its install tree packed; and the record of what a build made.
release/make runs it for the release, and confirm.py in the sandbox for the
check that builds the binaries again, so that both build them alike.

Before a target is built, each command of the rows of release/packages that
serve it is looked up on the build's PATH (missing_tools): what is missing
is named in one line, with the Debian packages that give it (missing_line),
where CMake would say only that a compiler was not found; release/make
looks up every chosen target's before it builds any.

A record is one folder: for each target NAME.binary (the installed binary)
and NAME.toolchain (its Toolchain- line), and the lines that the buildinfo
says of the system: origin, architecture and tools."""

import os
import platform
import shutil
import signal
import stat
import subprocess
import sys

import bounds
import buildinfo
import deb
import pack
import project
from common import ROOT, Failure, base_env

# The files of a record besides each target's.
SYSTEM_FILES = ("origin", "architecture", "tools")


def say(text):
    print(f"release: {text}", flush=True)


class Steps:
    """Runs each build step with its output in a log, shown when it fails."""

    def __init__(self, tmp, env):
        self.tmp, self.env = tmp, env

    def run(self, name, args, cwd=None):
        log = os.path.join(self.tmp, "log")
        with open(log, "wb") as f:
            try:
                # A session of its own, so that all it starts can be ended
                # with it when the release is stopped.
                p = subprocess.Popen(args, env=self.env, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                                     stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
            except OSError as e:
                raise Failure(f"{name}: {args[0]}: {e}") from None
            try:
                status = p.wait()
            except BaseException:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                raise
        if status != 0:
            with open(log, "rb") as f:
                f.seek(max(0, os.path.getsize(log) - bounds.STEP_LOG_BYTES))
                sys.stderr.write(f.read().decode("utf-8", "replace"))
            raise Failure(f"{name} failed ({status}): {' '.join(args)}")


def missing_tools(targets, path, root=ROOT):
    """The commands that the builds of TARGETS run (the rows of ROOT's
    release/packages that serve them) and that are not on PATH: a list of
    (command, package, the names of the targets that run it). ROOT is this
    code's tree, not the source's: the checker builds the sources of older
    releases with its own build step."""
    found = {}
    for p in project.packages(root):
        for t in targets:
            if p.serving(t.name):
                for c in p.commands:
                    if shutil.which(c, path=path) is None:
                        found.setdefault((c, p.name), []).append(t.name)
    return [(c, package, names) for (c, package), names in found.items()]


def and_list(words):
    words = list(words)
    return ", ".join(words[:-1]) + " and " + words[-1] if len(words) > 1 else "".join(words)


def missing_line(missing, others=(), every=(), named=True):
    """The one line that names the commands that MISSING (missing_tools)
    lacks, and the Debian packages that give them; OTHERS, targets that
    lack nothing, are offered alone; EVERY, the targets that "every
    target" names; NAMED, whether it says the target of each (not where
    the line is of one target's build, and says so)."""
    by_targets = {}
    for c, _, names in missing:
        by_targets.setdefault(tuple(names), []).append(c)
    said, shown_commands = [], 0
    for names, commands in by_targets.items():
        if shown_commands >= bounds.LISTED:
            said.append("...")
            break
        commands = commands[:bounds.LISTED - shown_commands]
        shown_commands += len(commands)
        who = "every target" if len(names) > 1 and set(names) == set(every) else and_list(names)
        said.append(and_list(commands) + (f" (for {who})" if named else ""))
    packages = list(dict.fromkeys(p for _, p, _ in missing))
    line = (f"not installed here: {', '.join(said)}; "
            + ("its Debian package" if len(packages) == 1 else "their Debian packages")
            + ": apt-get install " + " ".join(packages))
    if others:
        line += f"; or make {and_list(others)} alone: release/make {' '.join(others)}"
    return line if len(line) <= bounds.LINE - len("release: ") else line[:bounds.LINE - len("release: ") - 4] + " ..."


def build(target, src, tmp, steps, env, version, out):
    """Build, test and install TARGET from the unpacked source SRC, and pack
    its install tree into OUT; what built it, for the buildinfo. A command
    that its build runs and this system lacks stops it first, named with
    its package, where CMake would say only that it was not found."""
    missing = missing_tools([target], env["PATH"])
    if missing:
        raise Failure(missing_line(missing, named=False))
    tree = os.path.join(tmp, "build", target.name)
    top = f"alphabet-{version}-{target.name}"
    stage = os.path.join(tmp, "stage", target.name)
    configure = ["cmake", "-S", src, "-B", tree, "-G", "Unix Makefiles",
                 "-DCMAKE_BUILD_TYPE=Release", "-DALPHABET_STATIC=ON", "-DBUILD_TESTING=ON",
                 "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"]
    if target.toolchain:
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(src, target.toolchain)}")
    else:
        configure.append("-DCMAKE_CXX_COMPILER=g++")
    say(f"{target.name}: configure, build, test, install")
    steps.run(f"{target.name}: configure", configure)
    steps.run(f"{target.name}: build", ["cmake", "--build", tree])
    steps.run(f"{target.name}: test", ["ctest", "--test-dir", tree, "--output-on-failure",
                                       "--no-tests=error", "--timeout", str(bounds.CTEST_SECONDS)])
    steps.run(f"{target.name}: install", ["cmake", "--install", tree, "--strip",
                                          "--prefix", os.path.join(stage, top)])
    archive = os.path.join(out, target.archive(version))
    if target.deb:
        deb.make_package(os.path.join(stage, top), target, version, int(env["SOURCE_DATE_EPOCH"]),
                         out, env, src)
    if target.format == "zip":
        pack.pack_zip(stage, top, archive, int(env["SOURCE_DATE_EPOCH"]))
    else:
        pack.pack_tar(stage, top, archive, int(env["SOURCE_DATE_EPOCH"]), env)
    return buildinfo.toolchain(tree, env)


def release_env(tmp, when):
    """The environment of every build step, made from nothing: HOME and
    TMPDIR in TMP, and the release time WHEN."""
    env = base_env(os.path.join(tmp, "home"), os.path.join(tmp, "tmp"))
    env["SOURCE_DATE_EPOCH"] = str(when)
    return env



def record_system(out, tools):
    """Write the system's lines of a record into OUT."""
    for name, value in (("origin", buildinfo.os_release()), ("architecture", platform.machine()),
                        ("tools", tools)):
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(value)


def record_target(out, name, binary, toolchain):
    """Write TARGET NAME's installed BINARY (its path) and TOOLCHAIN into OUT."""
    shutil.copyfile(binary, os.path.join(out, f"{name}.binary"))
    with open(os.path.join(out, f"{name}.toolchain"), "w", encoding="utf-8") as f:
        f.write(toolchain)


def read_record(folder, names):
    """The record in FOLDER of the targets NAMES, read through no link and
    within bounds: {"origin", "architecture", "tools": str, "binaries":
    {name: bytes}, "toolchains": {name: str}}; a Failure where it is not
    whole."""
    def read(name, bound):
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            raise Failure(f"the build left no {name}: {e.strerror}") from None
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise Failure(f"the build's {name} is not a regular file")
            data = f.read(bound + 1)
        if len(data) > bound:
            raise Failure(f"the build's {name} is more than {bound} bytes")
        return data
    text = lambda name: read(name, bounds.SYSTEM_FILE_BYTES).decode("utf-8", "surrogateescape")
    found = {n: text(n) for n in SYSTEM_FILES}
    found["binaries"] = {n: read(f"{n}.binary", bounds.BUILT_BINARY_BYTES) for n in names}
    found["toolchains"] = {n: text(f"{n}.toolchain") for n in names}
    return found
