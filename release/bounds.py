"""Bounds on everything that the release tools read from outside, and on the
time that what they run may take. A release is a few archives of a few dozen
small files; each bound is far above that and far below what could exhaust
the machine. Every tool takes its bounds from here."""

# The source of a release: a few dozen small files.
MAX_SOURCE_FILES = 10_000
MAX_SOURCE_BYTES = 64 << 20

MAX_SET_FILES = 1000  # files in a release folder
MAX_SUM_BYTES = 1024  # a .sha256 file: one line
MAX_BUILDINFO_BYTES = 64 << 10
MAX_ARCHIVE_BYTES = 64 << 20  # an archive or package, as it lies on disk
MAX_ENTRIES = 1000  # entries of one archive (or of one tar in a package)
MAX_ENTRY_BYTES = 32 << 20  # one unpacked entry
MAX_UNPACKED_BYTES = 64 << 20  # all unpacked entries of one archive
# A tar inside an archive: the entries' data and, per entry, up to three
# headers (a long name's two and its own) and padding.
MAX_TAR_BYTES = MAX_UNPACKED_BYTES + MAX_ENTRIES * 4 * 512 + 10240
MAX_AR_MEMBERS = 16  # members of a Debian package's ar archive
MAX_LONG_NAME = 4096  # a GNU tar long name

READ_SECONDS = 60  # reading one archive's entries, without unpacking it
UNPACK_SECONDS = 120  # GNU tar or unzip on one archive
# One case of the test table, emulator included. The first case that runs
# out of it ends the archive's table: a binary that never ends costs one
# case's time, not the table's.
CASE_SECONDS = 180
FIRST_START_SECONDS = 300  # an emulator's first start (wine sets up its prefix)
GROFF_SECONDS = 30
GROFF_MEMORY = 512 << 20
LINTIAN_SECONDS = 300
OUTPUT_BYTES = 64 << 10  # what is read of a sandboxed run's output
SANDBOX_FILE_BYTES = 64 << 20  # the largest file a sandboxed run may write
SANDBOX_PROCESSES = 4096  # processes of the sandbox's user: no fork bomb
REBUILD_SECONDS = 3600  # the set's own release/make, in the rebuild's sandbox
ROOT_SECONDS = 3600  # making a rebuild's root: mmdebstrap, downloads and install
# The package lists of a rebuild's root, which its pins are looked up in:
# a suite's Packages files for each architecture, as apt keeps them (xz).
MAX_LISTS = 64  # Packages files of one suite and its updates
MAX_LIST_XZ_BYTES = 128 << 20  # one, as apt keeps it
MAX_LIST_BYTES = 512 << 20  # one, unpacked (Debian 13's main: about 70 MB)
MAX_LIST_PARAGRAPHS = 500_000  # packages in one (Debian 13's main: about 70,000)
LISTS_SECONDS = 600  # apt-get update of them; reading one
DIFF_SECONDS = 300  # diffoscope on one pair of archives
LINE = 300  # the longest line that a rebuild prints
