"""The signed sums of a set: SHA256SUMS, in sha256sum's own form, a line
for each other file of the set in the set's order (project.set_order), so
that `sha256sum -c --ignore-missing SHA256SUMS` checks whichever of them a
user has; and SHA256SUMS.sig, an OpenSSH signature of it in the namespace
"file" (ssh-keygen -Y sign). Who may sign is release/signers of the
repository, in ssh's allowed-signers form: a user takes it from the
repository, never from beside the download.

release/make --sign KEY writes both (write, sign). release/check reads them
as someone else's bytes: SHA256SUMS with the one reader of sums files (a
.sha256 is one line of the same form), then written again by the writer
here from the sums of the files at hand and compared byte for byte; the
signature is checked by ssh-keygen -Y find-principals and -Y verify, run in
the sandbox, against the signers file (check)."""

import hashlib
import os
import re
import shutil
import subprocess

import bounds
import buildinfo
import formats
import project
import source
from common import SYSTEM_PATH, Failure, sha256_file, shown
from project import SIGNATURE, SUMS

NAMESPACE = "file"
LINE = re.compile(rb"([0-9a-f]{64})  ([^\n]+)")


def line(digest, name):
    """NAME's line in a sums file, as sha256sum writes it."""
    return f"{digest}  {name}\n"


def write(names, digests):
    """SHA256SUMS for the files NAMES, in that order, of the sums DIGESTS."""
    return "".join(line(digests[n], n) for n in names).encode("utf-8", "surrogateescape")


def read(data):
    """The lines of the sums file DATA (read within its bound):
    [(sum, name)], names as bytes; formats.Refused for any line that is not
    sha256sum's "SUM  NAME" (no binary-mode "*", no escaped name), or a last
    line without its end."""
    if not data:
        return []
    if not data.endswith(b"\n"):
        last = data.rsplit(b"\n", 1)[-1]
        raise formats.Refused(f"its last line has no line end: \"{shown(last[:bounds.QUOTED_LINE])}\"")
    found = []
    for number, text in enumerate(data[:-1].split(b"\n"), 1):
        m = LINE.fullmatch(text)
        if not m:
            raise formats.Refused(f"its line {number} is not \"SHA256  NAME\": \"{shown(text[:bounds.QUOTED_LINE])}\"")
        found.append((m.group(1).decode(), m.group(2)))
    return found


def keygen():
    return shutil.which("ssh-keygen", path=SYSTEM_PATH)


def signers(path):
    """The signers file PATH, read within its bound: (its bytes, how many
    keys it lists). A Failure where it cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read(bounds.MAX_SIGNERS_BYTES + 1)
    except OSError as e:
        raise Failure(f"--signers {shown(path)}: {shown(e.strerror or str(e))}") from None
    if len(data) > bounds.MAX_SIGNERS_BYTES:
        raise Failure(f"--signers {shown(path)}: more than {bounds.MAX_SIGNERS_BYTES} bytes, "
                      "the bound for a signers file")
    keys = [ln for ln in data.split(b"\n") if ln.strip() and not ln.lstrip().startswith(b"#")]
    return data, len(keys)


# ----------------------------------------------------------------------------
# Made: release/make --sign.

def sign(folder, names, key, env):
    """Write SHA256SUMS of the files NAMES in FOLDER, and sign it with KEY
    (a private key file, or a public key whose private half ssh-agent
    holds: SSH_AUTH_SOCK in ENV), asking on the terminal for a passphrase
    where the key has one."""
    path = os.path.join(folder, project.SUMS)
    with open(path, "wb") as f:
        f.write(write(names, {n: sha256_file(os.path.join(folder, n)) for n in names}))
    found = keygen()
    if not found:
        raise Failure("--sign: ssh-keygen is not installed (Debian's openssh-client)")
    p = subprocess.run([found, "-Y", "sign", "-f", key, "-n", NAMESPACE, path], env=env,
                       cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    said = (p.stdout + p.stderr)[-bounds.TOOL_ERROR_BYTES:].decode("utf-8", "replace")
    if p.returncode != 0 or not os.path.isfile(path + ".sig"):
        raise Failure(f"ssh-keygen -Y sign -f {shown(key)} failed ({p.returncode}): "
                      f"{shown(said.strip(), lines=True) or 'no reason given'}")


def own_signer(folder, signers_file, env):
    """Who of SIGNERS_FILE signed FOLDER's SHA256SUMS, just made here: the
    principal where that file lists the key and the signature verifies,
    else None."""
    found, sig = keygen(), os.path.join(folder, project.SIGNATURE)
    p = subprocess.run([found, "-Y", "find-principals", "-s", sig, "-f", signers_file], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True)
    principal = p.stdout.decode("utf-8", "replace").split("\n")[0].split(",")[0]
    if p.returncode != 0 or not principal:
        return None
    with open(os.path.join(folder, project.SUMS), "rb") as f:
        p = subprocess.run([found, "-Y", "verify", "-f", signers_file, "-I", principal, "-n", NAMESPACE,
                            "-s", sig], env=env, stdin=f, capture_output=True)
    return principal if p.returncode == 0 else None


# ----------------------------------------------------------------------------
# Checked: release/check.

def check(c, sums_item, sig_item, present, chosen, at_hand=False):
    """The signed sums among the files PRESENT (name -> its folder), the
    set of the targets CHOSEN (None where only some files of a set are at
    hand, AT_HAND: the set is then of the targets whose archives SHA256SUMS
    names, and the lines of the files not at hand are compared with
    nothing), held to the signers of c.signers: its signature by a key that
    those list, in the namespace "file", where they list one (else it is
    not checked, and a set without one is unsigned, as release/make writes
    it without --sign); SHA256SUMS, what release/make writes for the set,
    of these files' bytes (c.sums, where the checker read them). Failures
    go to SUMS_ITEM and SIG_ITEM, what was established to their verdicts.
    Who signed it, once every check passed; else None."""
    shown_signers, keys_data, keys = c.signers
    has_sums, has_sig = SUMS in present, SIGNATURE in present
    if not has_sums and not has_sig:
        if keys:
            sig_item.fail(f"missing: {shown_signers} lists the release's signers, and the set is not signed")
        return None
    data = read_bounded(sums_item, present[SUMS], SUMS, bounds.MAX_SUMS_BYTES, "SHA256SUMS") \
        if has_sums else None
    sig = read_bounded(sig_item, present[SIGNATURE], SIGNATURE, bounds.MAX_SIGNATURE_BYTES, "a signature") \
        if has_sig else None
    signer = None
    if not has_sums:
        if at_hand:
            sig_item.established = ""
            sig_item.not_checked(f"{SUMS}, which it signs, is not among the files")
            c.advise(f"name {SUMS} too")
        else:
            sums_item.fail(f"missing, and {SIGNATURE} beside it is its signature")
    elif not has_sig:
        # Among some files, one left out is not a fault of the release:
        # who wrote the sums is then not known.
        if keys and at_hand:
            sums_item.not_checked(f"who wrote it: {SIGNATURE} is not among the files")
            c.advise(f"name {SIGNATURE} too, to check who signed")
        elif keys:
            sig_item.fail(f"missing: {shown_signers} lists the release's signers, and SHA256SUMS is not signed")
        else:
            sums_item.note("unsigned")
    elif sig is not None and data is not None:
        if keys:
            signer = verify(c.sandbox, sig_item, sig, data, keys_data, shown_signers)
            if signer is not None:
                sig_item.established = f"a good signature of SHA256SUMS by {shown(signer)}, a key that {shown_signers} lists"
        else:
            sig_item.established = ""
            sig_item.not_checked(f"who made it: {shown_signers} lists no key to check it against")
            c.advise("--signers FILE checks it against the keys of FILE")
    if data is not None:
        check_sums(c, sums_item, data, present, chosen, at_hand, signer)
    return signer if not (sums_item.failed or sig_item.failed or sig_item.partial) else None


def read_bounded(item, folder, name, bound, what):
    try:
        data = source.read_regular(os.path.join(folder, name), bound)
    except OSError as e:
        item.fail(f"cannot be read: {shown(str(e))}")
        return None
    if data is None:
        item.fail(f"more than {bound} bytes, the bound for {what}")
    return data


def verify(box, item, sig, data, keys_data, shown_signers):
    """ssh-keygen, in the sandbox BOX, on the signature SIG of DATA with the
    signers KEYS_DATA: its principal, or None (said in ITEM)."""
    found = keygen()
    if not found:
        item.not_checked("who made it: ssh-keygen is not installed (Debian's openssh-client)")
        return None
    reason = box.usable()
    if reason:
        item.not_checked(f"who made it: {reason}")
        return None
    tools, run = box.folders()
    paths = {}
    for name, value in (("signers", keys_data), ("SHA256SUMS", data), ("SHA256SUMS.sig", sig)):
        paths[name] = os.path.join(tools, name)
        with open(paths[name], "wb") as f:
            f.write(value)
    status, out, timed_out = box.run(tools, run, [found, "-Y", "find-principals", "-s", paths["SHA256SUMS.sig"],
                                                  "-f", paths["signers"]], bounds.TOOL_SECONDS, results=[])
    said = tool_said(out)
    if timed_out:
        item.fail(f"ssh-keygen -Y find-principals ran for more than {bounds.TOOL_SECONDS} seconds on it")
        return None
    if status != 0:
        item.fail(f"made by no key that {shown_signers} lists: ssh-keygen -Y find-principals: {said}")
        return None
    principal = out.decode("utf-8", "replace").split("\n")[0].split(",")[0]
    status, out, timed_out = box.run(
        tools, run, ["/bin/sh", "-c", 'exec "$0" -Y verify -f "$1" -I "$2" -n "$3" -s "$4" < "$5"', found,
                     paths["signers"], principal, NAMESPACE, paths["SHA256SUMS.sig"], paths["SHA256SUMS"]],
        bounds.TOOL_SECONDS, results=[])
    if timed_out or status != 0:
        said = tool_said(out)
        item.fail(f"not a good signature of SHA256SUMS in the namespace \"{NAMESPACE}\" by "
                  f"{shown(principal)}: ssh-keygen -Y verify: " + (f"ran for more than {bounds.TOOL_SECONDS} seconds"
                                                              if timed_out else said))
        return None
    return principal


def tool_said(out):
    """What ssh-keygen said, OUT, on one line (it ends its lines with CR LF)."""
    text = out[:bounds.TOOL_ERROR_BYTES].decode("utf-8", "replace")
    return " | ".join(shown(x.strip()) for x in text.splitlines() if x.strip()) or "no reason given"


def check_sums(c, item, data, present, chosen, at_hand, signer):
    """SHA256SUMS, DATA: what release/make writes for the set of CHOSEN, its
    sums those of the files PRESENT; the lines of files not at hand, where
    only some are (AT_HAND), are the word of its SIGNER."""
    r = c.release
    try:
        lines = read(data)
    except formats.Refused as e:
        item.fail(e.what)
        return
    listed = {}
    for digest, raw in lines:
        name = raw.decode("utf-8", "surrogateescape")
        if name in listed:
            item.fail(f"names {shown(name)} twice")
        listed[name] = digest
    if chosen is None:
        # Some files of a set, not the whole: the set is of the targets
        # whose archives it names.
        chosen = [t for t in r.rows if t.archive(r.version) in listed]
    names = project.set_order(r.version, chosen)
    for name in listed:
        if name not in names:
            item.fail(f"names {shown(name)}, which is not a file of the set of release {r.version}")
    compared = 0
    for name in names:
        if name not in listed:
            item.fail(f"does not name {shown(name)}, a file of the set")
        elif name in present:
            digest = digest_of(c, present[name], name)
            if digest is not None and digest != listed[name]:
                item.fail(f"gives {shown(name)} the sum {listed[name]}, and it has {digest}")
            compared += digest is not None
    if not item.failed:
        again = write(names, listed)
        if again != data:
            item.fail("not what release/make writes of what it says: "
                      + buildinfo.first_difference(data, again))
    rest = len(names) - compared
    if not at_hand:
        item.established = f"its sums of the set's {compared} other files identical"
        return
    item.established = f"its sums of the {compared} files at hand identical"
    if rest:
        item.established += (f"; its {rest} other lines, of files not at hand, are "
                             + (f"the word of {shown(signer)}" if signer else "compared with nothing"))


def digest_of(c, folder, name):
    """The sum of the file NAME of FOLDER: of the bytes the checker read of
    it, where it read them; else read now, within the bound of an archive
    (None where it cannot be: its own check says why)."""
    if name in c.sums:
        return c.sums[name][0]
    try:
        data = source.read_regular(os.path.join(folder, name), bounds.MAX_ARCHIVE_BYTES)
    except OSError:
        return None
    return None if data is None else hashlib.sha256(data).hexdigest()
