"""The packages of a rebuild's root, looked up before anything is installed:
each pin of the buildinfo by its exact name and version, and each package
that the root adds by its name, in the Debian archive's own package lists.
apt-get update fetches and verifies them as a user who is not root, in a
sandbox that has the network and nothing else of the host's apt (its own
sources, state and cache; Debian's archive keys); their Packages files are
read here by a bounded parser. A pin that is not a Debian package name and
version, or that the archive does not have at that version, is named with
the versions the archive has, and is exit 3: no root is made or tried.

What mmdebstrap then gets is name:arch=version for each pin and name:arch
for each other package, nothing that apt could read as a pattern, a release
or a removal; and two kinds of pins that the buildinfo does not write, for
what apt alone does not do. Measured with apt 2.6 (Debian 12's, which
mmdebstrap runs) on Debian 12's archive, with pins of the point release
where the security updates have newer versions, as a set made some weeks
ago has:

- apt takes each package that is not named at its newest version, which a
  relation at one exact version may not allow: libc6-dev=2.36-9+deb12u14
  alone is "libc6-dev : Depends: libc-dev-bin (= 2.36-9+deb12u14)" and
  "held broken packages". So what a pin depends on at one exact version
  is pinned at that version too (Plan.follow).
- A pin of a package that is Multi-Arch: same and is needed for i386 too
  (wine32:i386 needs libc6:i386, whose version must be libc6:amd64's) is
  pinned for i386 at the same version (Plan.mirror): without it, apt
  takes libc6:i386 at the newest, dpkg cannot hold the two, and apt says
  "Depends: libc6:i386 (>= 2.34) but it is not installable" of each i386
  package.

Left to the tools: apt's own resolver chooses everything else, and an
essential package that mmdebstrap installs first at the archive's newest
version is taken back to its pin by apt (roots.make allows the downgrade).
mmdebstrap too names a version that the archive lacks, once it has fetched
its lists and before it makes the root (apt's "Version '3.25.1-1' for
'cmake' was not found": Debian 12's pins for Debian 13, the whole check in
39 s, and 36 s with the look-up), but not the versions that the archive
has; the look-up, which the two relations above need anyway, says those,
with --snapshot's advice."""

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
    one-line reason; and apt's log, where apt ran."""
    box = sandbox.Sandbox(tmp)
    why = box.usable()
    if why:
        return None, why, None
    if not os.path.isfile(KEYRING):
        return None, f"{KEYRING} (debian-archive-keyring) is not installed", None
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
    try:
        with open(log, "wb") as out:
            status, timed_out = box.spawn(box.command(tools, run, ["env", f"APT_CONFIG={conf}", "apt-get",
                                                                   "-q", "update"], net=True),
                                          run, out, bounds.LISTS_SECONDS)
    except sandbox.Refused as e:
        return None, str(e), log
    with open(log, "rb") as f:
        text = f.read(bounds.OUTPUT_BYTES).decode("utf-8", "replace")
    # apt says "W: ..." and exits 0 where a list could not be had; both are
    # a failure here, as a pin looked up in part of the archive is not.
    errors = ([ln for ln in text.split("\n") if ln.startswith(("E:", "W:"))]
              + [ln for ln in text.split("\n") if ln.startswith("Err:")])
    if timed_out:
        return None, f"apt-get update ran for more than {bounds.LISTS_SECONDS} seconds", log
    if status != 0 or errors:
        return (None, f"apt-get update failed ({status}): {shown((errors or text.split(chr(10))[-2:])[0])}",
                log)
    return os.path.join(apt, "lists"), None, log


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
        if count % bounds.LIST_STEP_PARAGRAPHS == 0:
            deadline.check()
        # Each value's lines, joined once the paragraph is read: a value
        # made longer line by line would be copied at every line.
        fields, key = {}, None
        for n, line in enumerate(block.strip("\n").split("\n")):
            if n % bounds.FIELD_STEP_LINES == 0:
                deadline.check()
            if line[:1] in (" ", "\t"):
                if key is None:
                    raise formats.Refused(f"a continued line before any field: \"{shown(line[:bounds.QUOTED])}\"")
                if key in fields:
                    fields[key].append(line.strip())
                continue
            if line.startswith("#"):
                continue
            key, sep, value = line.partition(":")
            if not sep or not FIELD.fullmatch(key):
                raise formats.Refused(f"a line that is not \"Field: value\": \"{shown(line[:bounds.QUOTED])}\"")
            if key in FIELDS:
                fields[key] = [value.strip()]
        yield {k: "\n".join(v) for k, v in fields.items()}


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
                for group in relations(fields):
                    for dep, qualifier, _, _ in group:
                        if qualifier and qualifier != arch:
                            continue  # :any and :native are met by the native package
                        todo += [dep] + sorted(self.providers.get((dep, arch), ()))
        return seen

    def foreign_only(self, name, arch):
        """Whether every version of NAME for ARCH is Multi-Arch: foreign,
        so that the native package meets its dependents there."""
        versions = self.versions.get((name, arch), {})
        return bool(versions) and all(f.get("Multi-Arch") == "foreign" for f in versions.values())


# One alternative of a relation, as a Packages file writes it:
# name[:arch] [(op version)] [[arches]] [<profiles>].
RELATION = re.compile(r"([a-z0-9][a-z0-9+.-]+)(?::([a-z0-9-]+))?\s*"
                      r"(?:\(\s*(<<|<=|=|>=|>>)\s*([^\s()]+)\s*\))?\s*(?:\[[^]]*\]\s*)?(?:<[^>]*>\s*)*")


def relations(fields):
    """The Depends and Pre-Depends of FIELDS: one list of alternatives
    (name, architecture or "", operator or None, version or None) a group."""
    groups = []
    for group in (fields.get("Depends", "") + "," + fields.get("Pre-Depends", "")).split(","):
        alternatives = [m.groups("") for m in (RELATION.fullmatch(a.strip()) for a in group.split("|")) if m]
        if alternatives:
            groups.append([(n, q, op or None, v or None) for n, q, op, v in alternatives])
    return groups


class Plan:
    """The root's packages: each pin at its version, for each architecture,
    and what is not in the archive or cannot be had with the rest."""

    def __init__(self, archive, advice):
        self.archive, self.advice = archive, advice
        self.pinned = {}  # (name, arch): version
        self.todo, self.missing = [], []  # missing: (its name, one line)

    def pin(self, name, at, version, by=None):
        """Pin NAME:AT at VERSION, which BY needs (None: the buildinfo)."""
        what = f"{shown(name)}:{shown(at)} (= {shown(version)})"
        because = f", which {by} needs," if by else ""
        have = self.pinned.get((name, at))
        if have == version:
            return
        if have is not None:
            self.missing.append((what, f"{what}{because} where the buildinfo pins {shown(name)}:{shown(at)} "
                                 f"(= {shown(have)}): not one set of packages"))
            return
        if self.archive.stanza(name, at, version) is None:
            have = sorted(self.archive.versions.get((name, at), {}))
            self.missing.append((what, f"{what}{because or ','} which the package archive "
                                 + (f"has at {', '.join(shown(v) for v in have[:bounds.LISTED_VERSIONS])} only" if have
                                    else "does not have") + self.advice))
            return
        self.pinned[(name, at)] = version
        self.todo.append((name, at))

    def follow(self):
        """Pin what each pin depends on at one exact version (a library's
        -dev package on its -bin at its own version, say): apt takes every
        package that is not pinned at its newest version, which such a
        relation may not allow."""
        while self.todo:
            name, at = self.todo.pop()
            fields = self.archive.stanza(name, at, self.pinned[(name, at)])
            home = self.archive.native if fields.get("Architecture") == "all" else at
            for group in relations(fields):
                if len(group) != 1 or group[0][2] != "=":
                    continue
                dep, qualifier, _, version = group[0]
                dep_at = qualifier if qualifier in self.archive.arches else home
                if (dep, dep_at) not in self.archive.versions:
                    dep_at = self.archive.native  # a Multi-Arch: foreign package's
                self.pin(dep, dep_at, version, f"{shown(name)}:{at}")

    def mirror(self, other):
        """Pin at the same version for OTHER the native pins that are
        Multi-Arch: same and that OTHER's packages in the root may need:
        dpkg holds both at one version."""
        native = self.archive.native
        start = [n for n, a in self.pinned if a == other] + [n for n, a in self.others if a == other]
        pinned = {n: v for (n, a), v in self.pinned.items() if a == other}
        needed = {n for n in self.archive.needed(other, start, pinned)
                  if not self.archive.foreign_only(n, other)}
        for (name, at), version in sorted(self.pinned.items()):
            fields = self.archive.stanza(name, at, version)
            if at == native and name in needed and fields.get("Multi-Arch") == "same":
                self.pin(name, other, version, f"{shown(name)}:{native}, Multi-Arch: same,")


def include_list(archive, pins, extra, arch, advice=""):
    """mmdebstrap's --include list: ([name:arch=version and name:arch], the
    pins and packages that are not in ARCHIVE, or not with each other, each
    (its name, one line)); ADVICE follows a version that the archive does
    not have."""
    plan = Plan(archive, advice)
    for package, version in pins:
        parts = split_pin(package)
        if not parts or not is_version(version):
            what = f"\"{shown(package)} (= {shown(version)})\""
            plan.missing.append((what, f"{what}, which the buildinfo pins: not a Debian package name and version"))
            continue
        plan.pin(parts[0], parts[1] or arch, version)
    plan.others = []
    for package in extra:
        parts = split_pin(package)
        if not parts or (parts[0], parts[1] or arch) not in archive.versions:
            plan.missing.append((shown(package), f"{shown(package)}, which the root adds, and which the package "
                                 "archive does not have"))
            continue
        plan.others.append((parts[0], parts[1] or arch))
    plan.follow()
    for other in archive.arches:
        if other != arch:
            plan.mirror(other)
            plan.follow()
    include = []
    for (name, at), version in plan.pinned.items():
        fields = archive.stanza(name, at, version)
        include.append(f"{name}:{arch if fields.get('Architecture') == 'all' else at}={version}")
    include += [f"{n}:{a}" for n, a in plan.others if (n, a) not in plan.pinned]
    return include, plan.missing


def included(suite, arch, pins, extra, snapshot, verdict, log_to):
    """The --include list of mmdebstrap for a root of SUITE with exactly PINS
    [(package, version)] and the packages EXTRA, each looked up in the
    archive's package lists; or None, with what is not there said, before
    anything is downloaded but the lists. Where the lists cannot be had,
    apt's log is kept as LOG_TO, and named."""
    tmp = tempfile.mkdtemp(prefix="alphabet-pins.", dir=sandbox.work_base())
    os.chmod(tmp, 0o755)
    try:
        lists, why, log = fetch_lists(suite, arch, snapshot, tmp)
        kept = ""
        if not why and os.path.lexists(log_to):
            os.unlink(log_to)  # an earlier failure's
        if why and log:
            try:
                shutil.copyfile(log, log_to)
                kept = f" (apt's log: {log_to})"
            except OSError:
                pass
        archive = Archive(arch, root_architectures(arch))
        why = why or archive.read(lists)
        if why:
            # The log's path first, so that a long reason, cut, leaves it whole.
            verdict.lack(f"the package lists of {suite}" + (f" from {shown(snapshot)}" if snapshot else "")
                         + f"{kept}, which each pin is looked up in: {why}", f"the package lists of {suite}")
            return None
        include, missing = include_list(archive, pins, extra, arch,
                                        "" if snapshot else ": --snapshot URL names an archive of older versions")
        for short, line in missing[:bounds.LACKED_PACKAGES]:
            verdict.lack(line, short)
        return None if missing else include
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
