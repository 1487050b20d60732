"""The one way that release/make packs a tree: a tar.gz in GNU tar's format
through gzip -9n, or a zip written by zipfile with Unix modes and no extra
fields; names in byte order, every entry root's (0/0), of mode 0755 or
0644, stamped with the release time, so that the same files give the same
bytes. Each install tree is packed once; release/check packs what it read
again with these same functions (repack.py)."""

import io
import os
import time
import zipfile

import bounds
from common import Failure, run, shown

# The times that a zip's DOS times can hold: from 1980-01-01 to the end of
# 2107, UTC.
ZIP_EPOCH = 315532800
ZIP_END = 4354819200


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


def tar_bytes(stage, top, when, env):
    """STAGE/TOP as GNU tar packs it for a release: entries in byte order,
    each owned by root (0/0), stamped WHEN, mode 0755 or 0644, in GNU tar's
    format. The check packs what it read through this too, so that the two
    cannot drift apart."""
    names = _entries(stage, top)
    return run(["tar", "--create", "--file=-", "--format=gnu", "--directory", stage, "--owner=root:0",
                "--group=root:0", f"--mtime=@{when}", "--mode=u=rwX,go=rX", "--no-recursion",
                "--null", "--verbatim-files-from", "--files-from=-"],
               env, cwd=stage, timeout=bounds.PACK_SECONDS, data=b"\0".join(names) + b"\0")


def gzip_bytes(data, env):
    """DATA through gzip -9n: no name and no time in its header."""
    return run(["gzip", "-9n"], env, timeout=bounds.PACK_SECONDS, data=data)


def pack_tar(stage, top, out, when, env):
    """Pack STAGE/TOP into the tar.gz OUT, as tar_bytes() and gzip -9n
    make it: the same files give the same bytes."""
    with open(out, "wb") as f:
        f.write(gzip_bytes(tar_bytes(stage, top, when, env), env))


def zip_bytes(stage, top, when):
    """STAGE/TOP as a zip: exactly these entries, in byte order, with Unix
    modes 0755 or 0644 and no owners, each stamped WHEN (in UTC, as a zip's
    DOS times hold it), with no extra fields and no comment."""
    if not ZIP_EPOCH <= when < ZIP_END:
        raise Failure(f"the release time {when} is not from 1980 to 2107, which a zip cannot hold")
    stamp = time.gmtime(when)[:6]
    base = os.fsencode(stage)
    out = io.BytesIO()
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
    return out.getvalue()


def pack_zip(stage, top, out, when):
    """Pack STAGE/TOP into the zip OUT, as zip_bytes() makes it."""
    data = zip_bytes(stage, top, when)
    with open(out, "wb") as f:
        f.write(data)
    return out
