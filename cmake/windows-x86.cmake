# 32-bit x86 Windows, cross-built with MinGW-w64 and tested under 32-bit wine:
#   cmake -S . -B build/windows-x86 --toolchain cmake/windows-x86.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)

# Wine keeps its prefix in the build tree. Its menu builder would write menus
# and desktop files into $HOME, and its first start would look for Mono and
# Gecko, which a console program needs neither of: all three are turned off.
# Wine reads file names in the locale's encoding, and without a UTF-8 locale
# (the tests run the program with an empty environment) it cannot open a
# program whose path has letters such as ü. Its debug output is off but for
# the loader's errors, which say why a program cannot start (a DLL that is
# not there, say). Wine 10 (Debian 13) crashes at start, "free(): invalid
# pointer", whenever TMPDIR is set, whatever the folder: it is unset.
set(CMAKE_CROSSCOMPILING_EMULATOR env -u TMPDIR LC_ALL=C.UTF-8 WINEARCH=win32 WINEDEBUG=-all,err+module
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" "WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d"
  wine)
# Wine's server holds the prefix open and writes into it. Debian starts it to
# end as soon as its last program does, and a program started at that moment
# meets a server that is going ("recvmsg: Connection reset by peer"). So the
# tests, once the first start has set the prefix up and its server has ended,
# keep one server of their own for the whole run, which ends by itself 30
# seconds after its last program should the run be cut short; and after the
# last case they stop it and wait for it to end. Anything that runs the
# emulator by hand should do the same. (The path goes to sh as an argument:
# it may hold spaces and [ ]. The server keeps no standard stream of the test
# open, which would wait for it to end.)
set(ALPHABET_EMULATOR_SERVE env -u TMPDIR sh -c [[export WINEPREFIX="$1" && wineserver -w && exec wineserver -p30 </dev/null >/dev/null 2>&1]]
  sh "${CMAKE_BINARY_DIR}/wine")
set(ALPHABET_EMULATOR_STOP env -u TMPDIR sh -c [[export WINEPREFIX="$1" && (wineserver -k || true) && exec wineserver -w]]
  sh "${CMAKE_BINARY_DIR}/wine")
