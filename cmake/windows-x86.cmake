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
set(wine_environment env -u TMPDIR LC_ALL=C.UTF-8 WINEARCH=win32 WINEDEBUG=-all,err+module
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" "WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d")
set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_environment} wine)
# Wine's server holds the prefix open and writes into it. Debian starts it to
# end as soon as its last program does, and a program started at that moment
# meets a server that is going ("recvmsg: Connection reset by peer"). So the
# tests keep one server of their own for the whole run. SERVE stops any server
# of the prefix (the first start's, or one left by a run before), starts one
# that ends 10 seconds after its last program, and runs one program in it
# (cmd.exe, which sets the prefix up if nothing has): a server counts down
# only from the end of a program, and one that no program has used would run
# until stopped; so from just before it starts the server until that program
# has run, SERVE ignores SIGINT, SIGTERM and SIGHUP. STOP, after the last
# case, stops the server and waits until it has ended. So a run that ends, is
# cut short or runs SERVE alone leaves nothing of wine running for long: the
# server and wine's own programs end about 12 seconds after the last program.
# Anything that runs the emulator by hand should do the same. (The server and
# cmd.exe, and wine's programs that cmd.exe starts, keep no standard stream of
# the test open: the test would wait for them to end.)
#
# Debian's wine keeps the server's socket and lock in a folder that it makes
# with mkdtemp in TMPDIR (here, unset, /tmp), and names that folder, as
# wine-XXXXXX, in the file "wineserver" of the prefix, which every later start
# of a server for the prefix reuses; nothing removes it. So STOP, once the
# server has ended, removes the folder that the prefix names, where it is the
# caller's, and the file, so that the next start makes a new one: a run leaves
# nothing in /tmp. A run cut short leaves its folder until the next STOP of
# that build tree.
set(ALPHABET_EMULATOR_SERVE ${wine_environment} sh -c [[(wineserver -k 2>/dev/null || true) && wineserver -w && mkdir -p "$WINEPREFIX" && trap "" INT TERM HUP && wineserver -p10 </dev/null >/dev/null 2>&1 && exec wine cmd.exe /c exit </dev/null >/dev/null 2>&1]])
set(ALPHABET_EMULATOR_STOP ${wine_environment} sh -c [[(wineserver -k 2>/dev/null || true) && wineserver -w && named="$WINEPREFIX/wineserver" && (! grep -qx "wine-[A-Za-z0-9]*" "$named" 2>/dev/null || (folder="/tmp/$(cat "$named")" && (test ! -O "$folder" || rm -rf -- "$folder") && exec rm -f -- "$named"))]])
