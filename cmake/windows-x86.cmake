# 32-bit x86 Windows, cross-built with MinGW-w64 and tested under 32-bit wine:
#   cmake -S . -B build/windows-x86 --toolchain cmake/windows-x86.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
# The name that release archives carry for this target.
set(ALPHABET_TARGET windows-x86)

# Wine keeps its prefix in the build tree. Its menu builder would write menus
# and desktop files into $HOME, and its first start would look for Mono and
# Gecko, which a console program needs neither of: all three are turned off.
# Wine reads file names in the locale's encoding, and without a UTF-8 locale
# (the tests run the program with an empty environment) it cannot open a
# program whose path has letters such as ü. Its debug output is off but for
# the loader's errors, which say why a program cannot start (a DLL that is
# not there, say).
set(CMAKE_CROSSCOMPILING_EMULATOR env LC_ALL=C.UTF-8 WINEARCH=win32 WINEDEBUG=-all,err+module
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" "WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d"
  wine)
# Wine's server outlives the last program it ran by a few seconds, holding
# the prefix open and writing into it: this waits for it to end. The tests run
# it after the last case, and anything that runs the emulator by hand should.
set(ALPHABET_EMULATOR_STOP env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" wineserver -w)
