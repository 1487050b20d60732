"""Bounds on everything that the release tools read from outside, on the
time that what they run may take, and on how much of outside text a message
quotes. A release is a few archives of a few dozen small files; each bound
is far above that and far below what could exhaust the machine. Every tool
takes its bounds from here: a number that bounds a size, a count or a time
stands nowhere else (a format's own fields and limits, such as a tar block
or the first time a zip can hold, are the format's, in its module)."""

# The source of a release: a few dozen small files.
MAX_SOURCE_FILES = 10_000
MAX_SOURCE_BYTES = 64 << 20

MAX_SET_FILES = 1000  # files in a release folder
MAX_SUM_BYTES = 1024  # a .sha256 file: one line
# SHA256SUMS, a line for each file of a set; its signature (an armoured
# OpenSSH signature: a few hundred bytes for ed25519, some 3 KB for a
# 16384-bit RSA key); the file of the maintainers' keys (a line each).
MAX_SUMS_BYTES = 64 << 10
MAX_SIGNATURE_BYTES = 16 << 10
MAX_SIGNERS_BYTES = 1 << 20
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
MAX_CACHE_ENTRY_BYTES = 64 << 10  # an entry of release/attacks' cache of good sets

READ_SECONDS = 60  # reading one archive's entries, without unpacking it
UNPACK_SECONDS = 120  # GNU tar or unzip on one archive
PACK_SECONDS = 300  # tar, gzip or dpkg-deb packing one archive or package
# One case of the test table, emulator included: the slowest, under wine on
# a loaded machine, takes a few seconds. The first case that runs out of it
# ends the archive's table: a binary that never ends costs one case's time,
# not the table's.
CASE_SECONDS = 60
# An archive's whole test table, after its emulator's first start: a binary
# slow in every case, each within CASE_SECONDS, costs no more than this
# (the table takes a few seconds natively, under wine some dozens).
TABLE_SECONDS = 120
FIRST_START_SECONDS = 300  # an emulator's first start (wine sets up its prefix)
GROFF_SECONDS = 30
GROFF_MEMORY = 512 << 20
LINTIAN_SECONDS = 300
OUTPUT_BYTES = 64 << 10  # what is read of a sandboxed run's output
SANDBOX_FILE_BYTES = 64 << 20  # the largest file a sandboxed run may write
# All that a bounded sandboxed run (a case of the test table; tar, unzip,
# dpkg-deb, lintian, groff on a set's bytes) writes: its /tmp in memory,
# which holds its home and TMPDIR, and its output file; the folders it is
# given are read-only to it, but for the result files its caller names,
# each of SANDBOX_FILE_BYTES at most (MAX_TAR_BYTES for an unpacked tree).
SANDBOX_WRITE_BYTES = 256 << 20
SANDBOX_TMP_BYTES = SANDBOX_WRITE_BYTES - SANDBOX_FILE_BYTES
# The memory of each process of a sandboxed run: its address space
# (RLIMIT_AS), natively and under qemu. Wine reserves more address space
# than that (a 32-bit Windows process's 4 GiB) before it runs anything: under
# wine each process gets WINE_ADDRESS_SPACE, and its private writable memory
# (RLIMIT_DATA, what it can touch but for shared mappings) SANDBOX_MEMORY.
SANDBOX_MEMORY = 1 << 30
WINE_ADDRESS_SPACE = 4 << 30
# What all the processes of a sandboxed run take together, their pages and
# their /tmp's, where the checker can make a memory group for the run
# (sandbox.RunGroup): many processes, each within its own bound, take no
# more than this.
SANDBOX_MEMORY_ALL = 1 << 30
# A case whose largest process reached more resident memory than this is
# refused: the program takes about 1 MiB, wine's programs a few dozen.
CASE_MEMORY_USED = 512 << 20
# The processes of one sandboxed run (no fork bomb), in a pids group of its
# own where the checker can make one: a build with its tests takes a few
# hundred. Elsewhere RLIMIT_NPROC bounds all the processes of the sandbox's
# user together (nobody's, as root: every check's of the machine that has
# no group), to SANDBOX_PROCESSES; a run in a group takes a quarter of
# that at most, so that beside one that holds all it can, such a check
# still has its own.
SANDBOX_PROCESSES = 4096
RUN_PROCESSES = SANDBOX_PROCESSES // 4
GROUP_TRIES = 3  # random names tried for a run's group
SWEEP_TRIES = 10  # removals, 50 ms apart, of a group whose maker is gone
REBUILD_SECONDS = 3600  # the set's own release/make, in the rebuild's sandbox; a build of the binaries
# The builds of the binaries that the user's cache keeps (a few MB each),
# and what is read of dpkg's record of the installed packages for their key.
BUILDS_KEPT = 8
DPKG_STATUS_BYTES = 64 << 20
ROOT_SECONDS = 3600  # making a rebuild's root: mmdebstrap, downloads and install
# The package lists of a rebuild's root, which its pins are looked up in:
# a suite's Packages files for each architecture, as apt keeps them (xz).
MAX_LISTS = 64  # Packages files of one suite and its updates
MAX_LIST_XZ_BYTES = 128 << 20  # one, as apt keeps it
MAX_LIST_BYTES = 512 << 20  # one, unpacked (Debian 13's main: about 70 MB)
MAX_LIST_PARAGRAPHS = 500_000  # packages in one (Debian 13's main: about 70,000)
LISTS_SECONDS = 600  # apt-get update of them; reading one
# The rebuild's roots that one cache keeps (2 to 3 GB each); making one more
# drops the one used longest ago.
ROOTS_KEPT = 3
REMOVE_SECONDS = 300  # removing a root, or what a stopped making left
APT_QUERY_SECONDS = 300  # apt-get --simulate or apt-cache show, on a root's packages
DIFF_SECONDS = 300  # diffoscope on one pair of archives
LINE = 300  # the longest line that release/check, a rebuild, or the build step's look-up of its commands, prints
SHOWN_PATH = 200  # the longest path a line shows whole; a longer one loses its middle

# The test table in a build tree: ctest takes one bound for every test, and
# emulator_starts (wine setting its prefix up) is one of them; the cases get
# CASE_SECONDS each when the check runs them.
CTEST_SECONDS = max(CASE_SECONDS, FIRST_START_SECONDS)
TOOL_SECONDS = 60  # a quick query of a system tool: git, ldd, cmake -P, the sandbox's probe
STOP_SECONDS = 60  # what was stopped, ending: an emulator's server, a stopped check
GIT_ARCHIVE_SECONDS = 300  # git archive of HEAD
DPKG_QUERY_SECONDS = 120  # dpkg-query on the packages of a root
CLEANUP_TRIES = 20  # removals of the check's folder, half a second apart, while a killed sandbox ends

# Files read whole, and what is read of a program's output.
TREE_FILE_BYTES = 1 << 20  # a file of the tree or an install tree: CMakeLists.txt, release/targets, a document
BUILT_BINARY_BYTES = 64 << 20  # the binary that a build installs, read to be packaged
SYSTEM_FILE_BYTES = 64 << 10  # a small file of the system or the tree: os-release, uid_map, a toolchain file
SUBID_FILE_BYTES = 1 << 20  # /etc/subuid or /etc/subgid, one line a user
MAPS_BYTES = 4 << 20  # /proc/self/maps, for the libraries that Python has loaded
DPKG_QUERY_BYTES = 1 << 20  # dpkg-query's list of a root's packages
BUILD_TMP_BYTES = 256 << 20  # the /tmp in memory of the rebuild's sandbox
DIFF_REPORT_BYTES = 64 << 10  # diffoscope's report on one pair of archives
# Work between two looks at a reader's deadline: compressed bytes that
# gunzip is given, bytes that unxz unpacks, and what the field readers read.
GZIP_STEP_BYTES = 64 << 10
XZ_STEP_BYTES = 1 << 20
LIST_STEP_PARAGRAPHS = 4096  # paragraphs of a package list
FIELD_STEP_LINES = 4096  # fields of a control file; lines of a buildinfo, of a list's paragraph
# The fields of a package's control file: release/make writes about ten, and
# each field read is kept, at some hundred bytes of the checker's memory.
MAX_CONTROL_FIELDS = 100
# Room under which a file system that a write failed on is full: a write's.
FULL_BYTES = 1 << 20
# deflate unpacks to at most about 1032 times its size: a .gz document in a
# package is read to that, and a little more for a small one, and never to
# more than MAX_DOCUMENT_BYTES, the bound its source file is read with
# (TREE_FILE_BYTES).
GZIP_RATIO = 1032
GZIP_SLACK = 1024
MAX_DOCUMENT_BYTES = TREE_FILE_BYTES

# The last second that a Release-Time's UTC stamp, of a four-digit year,
# can say (9999-12-31T23:59:59Z); time.gmtime fails past what time_t holds.
LAST_RELEASE_TIME = 253402300799

# What a message quotes of outside text, and how much of a list or a log it
# names; the rest is "..." or "(and N more)".
QUOTED = 100  # a field, a name or a version
QUOTED_LINE = 200  # a line of a file
QUOTED_DIFFERENCE = 70  # each of two lines that differ, from a little before where they do
URL_CHARS = 400  # a URL given on the command line
STEP_LOG_BYTES = 20000  # the end of a failed release step's log, shown whole
TOOL_ERROR_BYTES = 2000  # a tool's standard error: tar's, unzip's, cmake's
LINTIAN_REPORT_BYTES = 4000  # the end of lintian's report on a package
CASE_OUTPUT_CHARS = 1500  # the output of a failed case of the test table
REBUILD_LOG_BYTES = 3000  # the end of a failed rebuild's log, for its last lines
ROOT_LOG_BYTES = 200000  # the end of mmdebstrap's log, searched for packages it lacks
LOG_LINES = 3  # the last lines of a failed run's log that a verdict quotes
LISTED = 10  # names in one line: files an output folder or a rebuild holds beside the set's
LISTED_LINES = 20  # names one a line: the work tree's files that git does not know
LACKED_PACKAGES = 5  # packages and versions that a rebuild's root lacks, a line each
LISTED_VERSIONS = 3  # the versions of a package that the archive has, named for a pin it lacks
DIFFERING_PACKAGES = 2  # each side's packages named in a toolchain difference
TOOLCHAIN_LINES = 4  # the lines of a toolchain difference
DIFF_LINES = 12  # diffoscope's lines shown for one differing archive

# A program's headers: far more than a linker writes for a small program.
MAX_PROGRAM_HEADERS = 256  # ELF program headers
MAX_SECTIONS = 4096  # ELF section headers
MAX_PE_SECTIONS = 96  # PE sections (the format's own limit)
MAX_IMPORTS = 256  # the DLLs that a PE program imports
MAX_LIBRARY_NAME = 256  # the name of a library that a program needs
