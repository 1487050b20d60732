"""mmdebstrap's essential hook in a rebuild's root: once the essential
packages are in, and before the others are downloaded, the space that the
rest of the root needs, by apt's own figures, against the free space. It runs
in mmdebstrap's user namespace, as a file of its own beside a copy of
bounds.py: the release tools' folder may be one that user cannot read.

The space that the rest of the root needs is each package's Installed-Size
and download Size, as apt would choose them, beside the essential ones'
that dpkg already holds; it is compared with the free space where
mmdebstrap makes the root (/var/tmp: the packages and their unpacked files)
and in the cache, where the finished root is unpacked again (on one file
system, both at once). apt checks only its downloads' space, and nothing
checks the cache's: without this check a root that does not fit in the
cache is found by tar's ENOSPC once the whole root is downloaded and made
(measured with a cache of 64 MB for a Debian 13 root: 103 s, where this
check says it in 50 s, before the downloads, naming both figures), and one
that does not fit in /var/tmp fills the disk that the host's other
programs write on before dpkg stops. An ENOSPC all the same (a disk that
fills meanwhile, a file system out of inodes) is roots.failure_line's.

usage: python3 -I rootspace.py ROOT CACHE_FREE CACHE_DEVICE PACKAGE...
  ROOT          the root being made (mmdebstrap's temporary folder)
  CACHE_FREE    the bytes free where the finished root is unpacked
  CACHE_DEVICE  that file system's device number, to know whether it is ROOT's
  PACKAGE       mmdebstrap's --include list
Exit 0 when there is room, 1 (its line says why) when there is not."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # bounds.py, copied beside it
import bounds  # noqa: E402

# The line that the rebuild looks for in mmdebstrap's log.
SAYS = "alphabet-rebuild:"
MB = 1 << 20


def stanzas(text):
    """The paragraphs of a Debian control file TEXT: [{field: value}]."""
    out = []
    for block in text.split("\n\n"):
        fields, key = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if fields:
            out.append(fields)
    return out


def number(text):
    return int(text) if re.fullmatch(r"[0-9]{1,15}", text or "") else 0


def main(argv):
    root, cache_free, cache_device, packages = argv[0], int(argv[1]), int(argv[2]), argv[3:]
    # mmdebstrap hands its apt configuration to hooks under another name.
    env = dict(os.environ, LC_ALL="C.UTF-8", APT_CONFIG=os.environ.get("MMDEBSTRAP_APT_CONFIG", ""))
    apt = subprocess.run(["apt-get", "--simulate", "--no-install-recommends", "install"] + packages,
                         capture_output=True, stdin=subprocess.DEVNULL, env=env,
                         timeout=bounds.APT_QUERY_SECONDS)
    # What apt would install: "Inst NAME [OLD] (VERSION ARCHIVE [ARCH])".
    chosen = re.findall(r"^Inst ([^ :]+)(?::[a-z0-9]+)? (?:\[[^]]*\] )?\(([^ )]+) [^[]*\[([a-z0-9-]+)\]\)",
                        apt.stdout.decode("utf-8", "replace"), re.M)
    if apt.returncode != 0:
        # mmdebstrap's own install says why, with apt's words.
        return 0
    installed = downloads = 0
    if chosen:
        show = subprocess.run(["apt-cache", "show", "--no-all-versions"]
                              + [f"{n}:{a}={v}" for n, v, a in chosen],
                              capture_output=True, stdin=subprocess.DEVNULL, env=env,
                              timeout=bounds.APT_QUERY_SECONDS)
        for fields in stanzas(show.stdout.decode("utf-8", "replace")):
            installed += number(fields.get("Installed-Size")) * 1024
            downloads += number(fields.get("Size"))
    with open(os.path.join(root, "var", "lib", "dpkg", "status"), encoding="utf-8", errors="replace") as f:
        essential = sum(number(s.get("Installed-Size")) * 1024 for s in stanzas(f.read(bounds.MAX_LIST_BYTES)))
    # The root is made here (the packages and their unpacked files), then
    # unpacked again into the cache: on one file system, both at once.
    here = os.statvfs(root)
    free = here.f_bavail * here.f_frsize
    need_here, need_cache = installed + downloads, essential + installed
    same = os.stat(root).st_dev == cache_device
    if same:
        need_here += need_cache
    print(f"{SAYS} the root needs {(essential + installed) // MB} MB ({len(chosen)} packages "
          f"after the essential ones), and {downloads // MB} MB of downloads", file=sys.stderr)
    for need, have, where in ((need_here, free, "where mmdebstrap makes it" + (", and the cache" if same else "")),
                              (0 if same else need_cache, cache_free, "in the cache")):
        if need > have:
            print(f"{SAYS} too little space for the root: it needs {need // MB} MB {where}, "
                  f"and {have // MB} MB are free", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, ValueError, IndexError, subprocess.SubprocessError) as e:
        # Not measured is no reason to stop: apt and the unpacking still
        # fail on a full disk, and say so.
        print(f"{SAYS} the root's size could not be measured: {e}", file=sys.stderr)
        sys.exit(0)
