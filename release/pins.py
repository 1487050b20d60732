"""The packages of a rebuild's root, looked up before anything is installed:
each pin of the buildinfo by its exact name and version, and each package
that the root adds by its name, in the Debian archive's own package lists,
which apt fetches and verifies, unprivileged, in a sandbox of its own. What
mmdebstrap then gets is name:arch=version for each pin and name:arch for
each other package, nothing that apt could read as a pattern, a release or
a removal. A pin of a package that is Multi-Arch: same and is needed for
i386 too (wine32:i386 needs libc6:i386, whose version must be libc6:amd64's)
is pinned for i386 at the same version: without it, apt holds the two at
different versions and gives up ("held broken packages")."""

import os
import re
import shutil
import tempfile

import bounds
import formats
import project
import sandbox
import source
from common import shown

# Debian policy's package name: lower-case letters, digits, + - and ., at
# least two, the first a letter or digit.
NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
FIELD = re.compile(r"[!-9;-~]+")  # a deb822 field's name: printable, no colon
VERSION = re.compile(r"(?:([0-9]+):)?([0-9][A-Za-z0-9.+~:-]*?)(?:-([A-Za-z0-9.+~]+))?")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# As mmdebstrap does: the suite of a Debian release has its updates and its
# security updates beside it, but for the ones that have none.
UNRELEASED = ("testing", "unstable", "sid", "experimental", "rc-buggy")
OLD_SECURITY = ("jessie", "stretch", "buster")  # security updates in SUITE/updates
FIELDS = ("Package", "Version", "Architecture", "Multi-Arch", "Depends", "Pre-Depends", "Provides")


def is_version(text):
    """Whether TEXT is a Debian version as policy writes it: [epoch:]
    upstream[-revision], the upstream part starting with a digit, with a
    hyphen only where a revision follows and a colon only after an epoch;
    and not ending in + or -, which apt would read as install or remove."""
    m = VERSION.fullmatch(text)
    if not m or text.endswith(("+", "-")):
        return False
    epoch, upstream, revision = m.groups()
    return (":" not in upstream or epoch is not None) and ("-" not in upstream or revision is not None)


def split_pin(package):
    """(name, architecture or None) of PACKAGE, "name" or "name:arch" with
    the Debian name of a processor (not apt's any or native), or None when
    it is not that."""
    name, sep, arch = package.partition(":")
    if not NAME.fullmatch(name) or sep and arch not in project.DEBIAN_ARCHITECTURES.values():
        return None
    return name, arch or None


def root_architectures(arch):
    """The architectures of a root for ARCH: i386 too on amd64, for wine32."""
    return [arch, "i386"] if arch == "amd64" else [arch]


def sources(suite, snapshot):
    """The sources.list lines that mmdebstrap reads SUITE from (its own
    defaults, or SNAPSHOT alone), each signed by Debian's archive keys."""
    signed = f"[signed-by={KEYRING}]"
    if snapshot:
        return [f"deb [check-valid-until=no signed-by={KEYRING}] {snapshot} {suite} main"]
    lines = [f"deb {signed} http://deb.debian.org/debian {suite} main"]
    if suite not in UNRELEASED:
        security = f"{suite}/updates" if suite in OLD_SECURITY else f"{suite}-security"
        lines += [f"deb {signed} http://deb.debian.org/debian {suite}-updates main",
                  f"deb {signed} http://security.debian.org/debian-security {security} main"]
    return lines


def fetch_lists(suite, arch, snapshot, tmp):
    """Run apt-get update for SUITE in a sandbox with the network and
    nothing else of the host's apt: its own sources, state and cache in TMP,
    Debian's keys. The folder of the Packages files it verified, or a
    one-line reason."""
    box = sandbox.Sandbox(tmp)
    why = box.usable()
    if why:
        return None, why
    if not os.path.isfile(KEYRING):
        return None, f"{KEYRING} (debian-archive-keyring) is not installed"
    tools, run = box.folders()
    apt = os.path.join(run, "apt")
    for d in ("etc/apt.conf.d", "etc/preferences.d", "etc/trusted.gpg.d", "etc/sources.list.d",
              "lists/partial", "cache/archives/partial", "state"):
        os.makedirs(os.path.join(apt, d))
    with open(os.path.join(apt, "etc", "sources.list"), "w", encoding="utf-8") as f:
        f.write("\n".join(sources(suite, snapshot)) + "\n")
    open(os.path.join(apt, "status"), "w").close()
    arches = "".join(f' "{a}";' for a in root_architectures(arch))
    # Read through APT_CONFIG, which apt reads before any part of the
    # host's configuration, so that none of the host's is read at all. The
    # lists are kept as the archive's xz, which apt has checked.
    conf = os.path.join(tools, "apt.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f'Dir "/";\nDir::Etc "{apt}/etc/";\nDir::Etc::Parts "{apt}/etc/apt.conf.d/";\n'
                f'Dir::State "{apt}/state/";\nDir::State::Lists "{apt}/lists/";\n'
                f'Dir::State::status "{apt}/status";\nDir::Cache "{apt}/cache/";\n'
                'Debug::NoLocking "true";\n'
                f'APT::Architecture "{arch}";\nAPT::Architectures {{{arches} }};\n'
                'Acquire::Languages "none";\nAcquire::PDiffs "false";\n'
                'Acquire::CompressionTypes::Order { "xz"; };\n'
                'Acquire::IndexTargets::deb::Packages::KeepCompressed "true";\n'
                'Acquire::IndexTargets::deb::Packages::KeepCompressedAs "xz";\n')
    if os.geteuid() == 0:
        for top, dirs, files in os.walk(apt):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.chown(name, sandbox.SANDBOX_UID, sandbox.SANDBOX_UID)
    log = os.path.join(os.path.dirname(run), "apt.log")
    with open(log, "wb") as out:
        status, timed_out = box.spawn(box.command(tools, run, ["env", f"APT_CONFIG={conf}", "apt-get",
                                                               "-q", "update"], net=True),
                                      run, out, bounds.LISTS_SECONDS)
    with open(log, "rb") as f:
        text = f.read(bounds.OUTPUT_BYTES).decode("utf-8", "replace")
    # apt says "W: ..." and exits 0 where a list could not be had; both are
    # a failure here, as a pin looked up in part of the archive is not.
    errors = [ln for ln in text.split("\n") if ln.startswith(("E:", "W:", "Err:"))]
    if timed_out:
        return None, f"apt-get update ran for more than {bounds.LISTS_SECONDS} seconds"
    if status != 0 or errors:
        return None, f"apt-get update failed ({status}): {shown((errors or text.split(chr(10))[-2:])[0])}"
    return os.path.join(apt, "lists"), None


def paragraphs(text, deadline):
    """The paragraphs of the deb822 TEXT, each {field: value} of FIELDS
    alone (a continued value joined with line ends), at most
    bounds.MAX_LIST_PARAGRAPHS of them."""
    count = 0
    for block in text.split("\n\n"):
        if not block.strip("\n"):
            continue
        count += 1
        if count > bounds.MAX_LIST_PARAGRAPHS:
            raise formats.Refused(f"more than {bounds.MAX_LIST_PARAGRAPHS} paragraphs, the bound for "
                                  "a package list")
        if count % 4096 == 0:
            deadline.check()
        fields, key = {}, None
        for line in block.strip("\n").split("\n"):
            if line[:1] in (" ", "\t"):
                if key is None:
                    raise formats.Refused(f"a continued line before any field: \"{shown(line[:100])}\"")
                if key in fields:
                    fields[key] += "\n" + line.strip()
                continue
            if line.startswith("#"):
                continue
            key, sep, value = line.partition(":")
            if not sep or not FIELD.fullmatch(key):
                raise formats.Refused(f"a line that is not \"Field: value\": \"{shown(line[:100])}\"")
            if key in FIELDS:
                fields[key] = value.strip()
        yield fields


class Archive:
    """The package lists of a suite for the root's architectures: every
    version of every package, and what provides each virtual name."""

    def __init__(self, native, arches):
        self.native, self.arches = native, arches
        self.versions = {}  # (name, arch): {version: fields}
        self.providers = {}  # (virtual name, arch): {name}

    def read(self, lists):
        """Read every Packages file in the folder LISTS (a file name that
        apt gave it: ..._binary-ARCH_Packages.xz); a one-line reason, or None."""
        try:
            names = sorted(os.listdir(lists))
        except OSError as e:
            return f"the package lists cannot be read: {shown(str(e))}"
        names = [n for n in names if n.endswith("_Packages.xz")]
        if not names:
            return "apt fetched no package list"
        if len(names) > bounds.MAX_LISTS:
            return f"more than {bounds.MAX_LISTS} package lists, the bound for a suite"
        for name in names:
            m = re.search(r"_binary-([a-z0-9-]+)_Packages\.xz$", name)
            if not m or m.group(1) not in self.arches:
                continue
            deadline = formats.Deadline(bounds.LISTS_SECONDS)
            try:
                data = source.read_regular(os.path.join(lists, name), bounds.MAX_LIST_XZ_BYTES)
                if data is None:
                    return f"{shown(name)}: more than {bounds.MAX_LIST_XZ_BYTES} bytes, the bound for a list"
                text = formats.unxz(data, deadline, bounds.MAX_LIST_BYTES).decode("utf-8", "replace")
                for fields in paragraphs(text, deadline):
                    self.add(fields, m.group(1))
            except OSError as e:
                return f"{shown(name)} cannot be read: {shown(str(e))}"
            except formats.Refused as e:
                return f"{shown(name)}: {e.what}"
        return None

    def add(self, fields, arch):
        name, version = fields.get("Package", ""), fields.get("Version", "")
        if not NAME.fullmatch(name) or not is_version(version):
            return  # no name or version that a pin could be
        self.versions.setdefault((name, arch), {})[version] = fields
        for part in fields.get("Provides", "").split(","):
            virtual = part.split("(")[0].strip()
            if virtual:
                self.providers.setdefault((virtual, arch), set()).add(name)

    def stanza(self, name, arch, version):
        return self.versions.get((name, arch), {}).get(version)

    def needed(self, arch, start, pinned):
        """The names of ARCH that installing START (names of ARCH) may
        install: their Depends and Pre-Depends, every alternative and every
        provider, followed to the end. More than apt will choose, never less:
        what is not installed gets no pin. PINNED {name: version} gives the
        version whose relations count; of others, every version's count."""
        seen, todo = set(), list(start)
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            versions = self.versions.get((name, arch), {})
            chosen = [versions[pinned[name]]] if pinned.get(name) in versions else list(versions.values())
            for fields in chosen:
                if fields.get("Architecture") == "all":
                    continue  # its relations are the native architecture's
                relations = fields.get("Depends", "") + "," + fields.get("Pre-Depends", "")
                for alternative in re.split(r"[,|]", relations):
                    dep = alternative.split("(")[0].split("[")[0].split("<")[0].strip()
                    dep, _, qualifier = dep.partition(":")
                    if not dep or qualifier and qualifier != arch:
                        continue  # :any and :native are met by the native package
                    todo += [dep] + sorted(self.providers.get((dep, arch), ()))
        return seen

    def foreign_only(self, name, arch):
        """Whether every version of NAME for ARCH is Multi-Arch: foreign,
        so that the native package meets its dependents there."""
        versions = self.versions.get((name, arch), {})
        return bool(versions) and all(f.get("Multi-Arch") == "foreign" for f in versions.values())


def include_list(archive, pins, extra, arch, advice=""):
    """mmdebstrap's --include list: ([name:arch=version and name:arch], the
    pins and packages that are not in ARCHIVE, each (its name, one line));
    ADVICE follows a version that the archive does not have."""
    missing, include, pinned = [], [], {}
    for package, version in pins:
        parts = split_pin(package)
        if not parts or not is_version(version):
            what = f"\"{shown(package)} (= {shown(version)})\""
            missing.append((what, f"{what}, which the buildinfo pins: not a Debian package name and version"))
            continue
        name, at = parts
        at = at or arch
        fields = archive.stanza(name, at, version)
        if fields is None:
            have = sorted(archive.versions.get((name, at), {}))
            what = f"{shown(package)} (= {shown(version)})"
            missing.append((what, f"{what}, which the package archive "
                            + (f"has at {', '.join(shown(v) for v in have[:3])} only" if have else "does not have")
                            + advice))
            continue
        pinned.setdefault(at, {})[name] = version
        include.append(f"{name}:{at if fields.get('Architecture') != 'all' else arch}={version}")
    others = []
    for package in extra:
        parts = split_pin(package)
        name, at = parts if parts else (package, None)
        at = at or arch
        if not parts or (name, at) not in archive.versions:
            missing.append((shown(package), f"{shown(package)}, which the root adds, and which the package "
                            "archive does not have"))
            continue
        others.append((name, at))
        include.append(f"{name}:{at}")
    # The other architectures' packages that the root holds, and the pins
    # that are Multi-Arch: same among them: the same version there.
    for other in archive.arches:
        if other == arch:
            continue
        start = [n for n, a in others if a == other] + list(pinned.get(other, {}))
        needed = {n for n in archive.needed(other, start, pinned.get(other, {}))
                  if not archive.foreign_only(n, other)}
        for name, version in sorted(pinned.get(arch, {}).items()):
            fields = archive.stanza(name, arch, version)
            if fields.get("Multi-Arch") != "same" or name not in needed or name in pinned.get(other, {}):
                continue
            if archive.stanza(name, other, version) is None:
                what = f"{shown(name)}:{other} (= {shown(version)})"
                missing.append((what, f"{what}, which {shown(name)}:{arch}'s version needs for {other} too "
                                f"(Multi-Arch: same), and which the package archive does not have" + advice))
                continue
            include.append(f"{name}:{other}={version}")
    return include, missing


def included(suite, arch, pins, extra, snapshot, verdict):
    """The --include list of mmdebstrap for a root of SUITE with exactly PINS
    [(package, version)] and the packages EXTRA, each looked up in the
    archive's package lists; or None, with what is not there said, before
    anything is downloaded but the lists."""
    tmp = tempfile.mkdtemp(prefix="alphabet-pins.", dir=sandbox.work_base())
    os.chmod(tmp, 0o755)
    try:
        lists, why = fetch_lists(suite, arch, snapshot, tmp)
        archive = Archive(arch, root_architectures(arch))
        why = why or archive.read(lists)
        if why:
            verdict.lack(f"the package lists of {suite}" + (f" from {shown(snapshot)}" if snapshot else "")
                         + f", which each pin is looked up in: {why}", f"the package lists of {suite}")
            return None
        include, missing = include_list(archive, pins, extra, arch,
                                        "" if snapshot else ": --snapshot URL names an archive of older versions")
        for short, line in missing[:5]:
            verdict.lack(line, short)
        return None if missing else include
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
