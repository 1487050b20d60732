"""The buildinfo, alphabet-VERSION.buildinfo: what made a release, written
by release/make and read back by release/check, here alone. "Key: value"
lines: the commit and release time, the system, the environment, the Debian
packages of the host's tools (Build-Tools) and of each target's toolchain
(Toolchain-TARGET), then Checksums-Sha256, one " SHA256 SIZE NAME" line for
each archive."""

import importlib
import os
import platform
import re
import shutil
import subprocess
import sys

import bounds
from common import Failure, shown, utc

FORMAT = "alphabet-buildinfo 1"
# The lines that say what made the bytes, which two buildinfos of the same
# bytes share.
TOOLCHAIN_KEYS = ("Build-Origin", "Build-Tools")


def cache_value(tree, key):
    """KEY's value in the CMake cache of TREE."""
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep and name.split(":", 1)[0] == key:
                return value
    return ""


def packages(paths, env):
    """The Debian packages, with their versions, that hold PATHS, as
    "name (= version)"; what dpkg does not know is named by its path."""
    found = set()
    for path in paths:
        owner = None
        # dpkg may know a file by the path it had before /bin and /lib moved
        # into /usr.
        real = os.path.realpath(path)
        candidates = [real, os.path.normpath(path)]
        candidates += [c[4:] for c in candidates if c.startswith("/usr/")]
        for candidate in dict.fromkeys(candidates):
            p = subprocess.run(["dpkg-query", "--search", candidate], env=env, cwd=env.get("TMPDIR"), capture_output=True,
                               stdin=subprocess.DEVNULL, text=True)
            for line in p.stdout.splitlines():
                # "package[, package...]: path"
                if p.returncode == 0 and line.endswith(": " + candidate):
                    owner = line[:-len(": " + candidate)].split(", ")[0]
                    break
            if owner:
                break
        if not owner:
            found.add(f"{path} (not from a package)")
            continue
        p = subprocess.run(["dpkg-query", "--show", "--showformat=${binary:Package} (= ${Version})",
                            owner], env=env, cwd=env.get("TMPDIR"), capture_output=True, stdin=subprocess.DEVNULL, text=True)
        found.add(p.stdout if p.returncode == 0 and p.stdout else f"{owner} (version unknown)")
    return ", ".join(sorted(found))


def toolchain(tree, env):
    """What built TREE's binary: its compiler, its parts, binutils, the C
    library (or the MinGW-w64 runtime) and the C++ library."""
    compiler = ""
    files = os.path.join(tree, "CMakeFiles")
    for version in os.listdir(files):
        detected = os.path.join(files, version, "CMakeCXXCompiler.cmake")
        if os.path.isfile(detected):
            with open(detected, encoding="utf-8", errors="replace") as f:
                m = re.search(r'^set\(CMAKE_CXX_COMPILER "([^"]+)"\)$', f.read(), re.M)
            compiler = m.group(1) if m else ""
    if not compiler:
        raise Failure(f"{tree}: CMake names no C++ compiler")
    paths = [compiler, cache_value(tree, "CMAKE_STRIP")]
    for ask in ("-print-prog-name=cc1plus", "-print-prog-name=as", "-print-prog-name=ld",
                "-print-file-name=libc.a", "-print-file-name=libmsvcrt.a",
                "-print-file-name=libstdc++.a", "-print-file-name=libgcc.a"):
        p = subprocess.run([compiler, ask], env=env, cwd=env.get("TMPDIR"), capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        path = p.stdout.strip()
        if p.returncode == 0 and path and not os.path.isabs(path):
            path = shutil.which(path, path=env["PATH"]) or ""
        if p.returncode == 0 and os.path.isabs(path) and os.path.exists(path):
            paths.append(path)
    return packages([p for p in paths if p], env)


def loaded_libraries(program, env):
    """The shared libraries that the loader gives PROGRAM, a tool of the
    system's own, as ldd lists them."""
    try:
        p = subprocess.run(["ldd", program], env=env, cwd=env.get("TMPDIR"), capture_output=True,
                           stdin=subprocess.DEVNULL, text=True, timeout=bounds.TOOL_SECONDS)
    except (OSError, subprocess.TimeoutExpired):
        return []
    found = []
    for line in p.stdout.splitlines() if p.returncode == 0 else []:
        # "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)", or the
        # loader itself, "\t/lib64/ld-linux-x86-64.so.2 (0x...)".
        m = re.fullmatch(r"\s*(?:\S+ => )?(/\S+) \(0x[0-9a-f]+\)", line)
        if m:
            found.append(m.group(1))
    return found


def python_libraries():
    """The shared libraries mapped into this Python once the modules that
    pack have been loaded (zlib deflates the zip; lzma, zipfile)."""
    for module in ("lzma", "zipfile", "zlib"):
        importlib.import_module(module)
    found = set()
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            for line in f.read(bounds.MAPS_BYTES).splitlines():
                path = line.split(None, 5)[5] if len(line.split(None, 5)) == 6 else ""
                if path.startswith("/") and re.search(r"\.so(\.[0-9]+)*$", path):
                    found.add(path)
    except OSError:
        pass
    return sorted(found)


def host_tools(env):
    """What packs the archives and packages: CMake and make, tar and gzip,
    dpkg-deb, and Python; and the libraries that the packing tools load,
    found from the tools themselves, as their bytes depend on them (zlib's
    deflate makes the zip, liblzma the packages' xz)."""
    tools = [shutil.which(t, path=env["PATH"]) for t in ("cmake", "make", "tar", "gzip", "dpkg-deb")]
    packers = [shutil.which(t, path=env["PATH"]) for t in ("tar", "gzip", "dpkg-deb")]
    libraries = [lib for t in packers if t for lib in loaded_libraries(t, env)] + python_libraries()
    return packages([t for t in tools if t] + [sys.executable] + libraries, env)


def os_release():
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f.read(bounds.SYSTEM_FILE_BYTES).splitlines():
                key, _, value = line.partition("=")
                if key == "PRETTY_NAME":
                    return value.strip().strip('"')
    except OSError:
        pass
    return "unknown"


def environment(env):
    """The Build-Environment line's value of ENV, a build's environment."""
    return " ".join(f"{k}={'(temporary)' if k in ('HOME', 'TMPDIR') else v}" for k, v in sorted(env.items()))


def text(version, commit, when, origin, architecture, env, tools, toolchains, sums):
    """The buildinfo's bytes: the one writer, which release/make writes with
    and release/check writes again from what it read. ENV: {name: value}
    (HOME and TMPDIR are written "(temporary)"); TOOLCHAINS: [(target,
    packages)]; SUMS: [(name, sha256, size)] of each archive."""
    lines = [f"Format: {FORMAT}", "Source: alphabet", f"Version: {version}",
             f"Commit: {commit or 'none'}", f"Release-Time: {when} ({utc(when)})",
             f"Build-Origin: {origin}", f"Build-Architecture: {architecture}",
             f"Build-Environment: {environment(env)}", f"Build-Tools: {tools}"]
    lines += [f"Toolchain-{name}: {what}" for name, what in toolchains]
    lines.append("Checksums-Sha256:")
    lines += [f" {digest} {size} {name}" for name, digest, size in sums]
    return ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape")


def write(path, version, commit, when, env, tools, toolchains, sums):
    """Write the buildinfo PATH of this system's build (text())."""
    with open(path, "wb") as f:
        f.write(text(version, commit, when, os_release(), platform.machine(), env, tools, toolchains, sums))


def parse(data, deadline):
    """The buildinfo DATA (bytes) read: (fields {key: value}, sums {name:
    (sha256, size)}, faults [one line each, bounds.LISTED at most, then
    how many more]). Each value is what follows "Key: " on its line, as
    it is; arguments() and text() write it again, and only those bytes
    being DATA's say that nothing was lost here (an order, a size's zeros,
    a field given twice). Linear in DATA, the deadline looked at every
    bounds.FIELD_STEP_LINES lines."""
    faults = []
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return {}, {}, ["not UTF-8 text"]
    if not text.endswith("\n"):
        faults.append("does not end with a line end")
    fields, sums, in_sums = {}, {}, False
    for n, line in enumerate(text.split("\n")[:-1]):
        if n % bounds.FIELD_STEP_LINES == 0:
            deadline.check()
        if in_sums and line.startswith(" "):
            m = re.fullmatch(r" ([0-9a-f]{64}) ([0-9]{1,12}) (\S+)", line)
            if not m:
                faults.append(f"a Checksums-Sha256 line that is not \" SHA256 SIZE NAME\": \"{shown(line[:bounds.QUOTED_LINE])}\"")
            elif m.group(3) in sums:
                faults.append(f"Checksums-Sha256 lists {shown(m.group(3))} twice")
            else:
                sums[m.group(3)] = (m.group(1), int(m.group(2)))
            continue
        key, sep, value = line.partition(":")
        if not sep or not re.fullmatch(r"[A-Za-z0-9_-]+", key):
            faults.append(f"a line that is not \"Key: value\": \"{shown(line[:bounds.QUOTED_LINE])}\"")
            continue
        if key in fields:
            faults.append(f"gives {shown(key)} twice")
        fields[key] = value[1:] if value.startswith(" ") else value
        in_sums = key == "Checksums-Sha256"
    if len(faults) > bounds.LISTED:
        # Bound: each is a line of the verdict.
        faults[bounds.LISTED:] = [f"and {len(faults) - bounds.LISTED} more faults"]
    return fields, sums, faults


def arguments(fields, sums, targets):
    """The arguments of text() that the parsed FIELDS and SUMS give, in the
    order in which release/make writes them: the toolchains in the order of
    TARGETS (the names of the set's targets, in release/targets' order;
    another target's after them, as read), the sums in the order of the
    archives' names. {name: value}, or a string that says which field
    text() cannot take back."""
    when = re.fullmatch(r"([0-9]{1,20}) \((.*)\)", fields.get("Release-Time", ""))
    if not when or int(when.group(1)) > bounds.LAST_RELEASE_TIME:
        return "its Release-Time is not \"SECONDS (UTC)\" of a time from 1970 to 9999"
    env = {}
    for part in fields.get("Build-Environment", "").split(" "):
        name, sep, value = part.partition("=")
        if not sep or not name:
            return f"its Build-Environment holds \"{shown(part[:bounds.QUOTED])}\", not NAME=VALUE"
        env[name] = value
    rank = {name: n for n, name in enumerate(targets)}
    return {"version": fields.get("Version", ""), "commit": "" if fields.get("Commit") == "none" else fields.get("Commit", ""),
            "when": int(when.group(1)), "origin": fields.get("Build-Origin", ""),
            "architecture": fields.get("Build-Architecture", ""), "env": env,
            "tools": fields.get("Build-Tools", ""),
            "toolchains": sorted(((k[len("Toolchain-"):], v) for k, v in fields.items() if k.startswith("Toolchain-")),
                                 key=lambda t: rank.get(t[0], len(rank))),
            "sums": sorted((name, digest, size) for name, (digest, size) in sums.items())}


def first_difference(got, made):
    """Where the bytes GOT of a buildinfo and MADE, what text() writes,
    first differ: "its line N, ..." in one line, or None."""
    a, b = got.split(b"\n"), made.split(b"\n")
    for n, (x, y) in enumerate(zip(a, b), 1):
        if x != y:
            # Both lines from a little before where they differ, so that
            # the two fit one line of the verdict with where they part.
            at = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
            start = at - 10 if at > bounds.QUOTED_DIFFERENCE - 10 else 0
            cut = lambda line: ("..." if start else "") + shown(line[start:start + bounds.QUOTED_DIFFERENCE])
            return (f"its line {n}" + (f", from byte {start + 1}," if start else "") + f" is \"{cut(x)}\", "
                    f"and release/make writes \"{cut(y)}\"")
    n = min(len(a), len(b))
    if len(a) > len(b):
        return f"its line {n + 1} is \"{shown(a[n][:bounds.QUOTED_LINE])}\", after the last that release/make writes"
    if len(a) < len(b):
        return f"it ends before its line {n + 1}, \"{shown(b[n][:bounds.QUOTED_LINE])}\", which release/make writes"
    return None


def toolchain_lines(fields):
    """The fields of a parsed buildinfo that say what made the bytes."""
    return {k: v for k, v in fields.items() if k.startswith("Toolchain-") or k in TOOLCHAIN_KEYS}
