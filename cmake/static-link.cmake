# Sets static_link: how a static GNU-style build links, from what this
# toolchain's start-up does.
#
# A static non-PIE link starts with crtbeginT.o, which registers .eh_frame
# with libgcc's unwinder at start. Since GCC 13, libgcc sorts all of a
# registered .eh_frame's entries (FDEs) at once, not when an exception first
# needs them: with g++ 14 that is about three quarters of a run of this
# program, which writes 52 bytes and throws nothing (a -static run takes
# 360,865 instructions, a -static-pie one 88,471). A static-pie link starts with
# crtbeginS.o instead, which registers nothing (the unwinder finds the frames
# through the program headers), but the program then relocates itself at
# start: with libgcc 12, which sorts nothing at start, that costs more than it
# saves (about 135,000 instructions a run against 93,000, measured in a
# login shell's environment of 44 variables, each of which adds about 500 to
# a static start; HACKING's table runs with an empty one). So: static-pie
# where libgcc is 13 or later, with packed relative relocations where the
# linker and libc handle them (they shrink the relocation table, and the time
# spent on it), and a plain static link elsewhere. What decides is libgcc's
# version, not the compiler's: clang links with the libgcc of the GCC
# installation it finds, so for another compiler than GCC the version is read
# from where crtbeginT.o is. Each static-pie link is tried and run before it
# is used (under the emulator for a cross build), on every configure, so that
# the flags of this tree count: a libc that cannot relocate itself, or one
# that ignores packed relocations, gives a program that crashes at start. A
# cross build with no emulator cannot run the check, and links as before.
# A PE (.exe) has none of this, and links -static as before.

set(static_link -static)
if(WIN32)
  return()
endif()

# say(WHY...): the link chosen, in the words of someone who builds the
# program; WHY, the start-up's reason for it, only with --log-level=VERBOSE.
function(say)
  string(JOIN "" why ${ARGV})
  list(JOIN static_link " " shown)
  message(STATUS "Linking statically (${shown}): the binary needs no shared libraries "
    "(-DALPHABET_STATIC=OFF links against them)")
  message(VERBOSE "${shown}: ${why}")
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(libgcc_version ${CMAKE_CXX_COMPILER_VERSION})
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtbeginT.o
    OUTPUT_VARIABLE crtbegin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(crtbegin MATCHES "/gcc(-cross)?/[^/]+/([0-9][0-9.]*)/crtbeginT\\.o$")
    set(libgcc_version ${CMAKE_MATCH_2})
  else()
    set(libgcc_version 0)
  endif()
endif()
if(libgcc_version VERSION_LESS 13)
  say("libgcc ${libgcc_version} sorts no unwind frames at start, so a static-pie start would "
    "only add its relocation")
  return()
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  say("libgcc ${libgcc_version} sorts unwind frames at start, but with no emulator a "
    "static-pie program cannot be tried here")
  return()
endif()

# A pointer in initialised data needs a relative relocation in a PIE: if it
# is not applied, the program reads the wrong byte or crashes.
set(relocated [[
static const char text[] = "relocated";
static const char *const where = text;
int main() { return where[0] != 'r'; }
]])
foreach(link IN ITEMS "-static-pie;-Wl,-z,pack-relative-relocs" "-static-pie")
  string(MAKE_C_IDENTIFIER "alphabet_runs${link}" check)
  try_run(${check} ${check}_builds SOURCE_FROM_CONTENT relocated.cpp "${relocated}"
    LINK_OPTIONS ${link})
  if(${check}_builds AND "${${check}}" STREQUAL "0")
    set(static_link ${link})
    break()
  endif()
endforeach()
if(static_link STREQUAL "-static")
  say("libgcc ${libgcc_version} sorts unwind frames at start, but no static-pie program "
    "links and runs here")
else()
  say("libgcc ${libgcc_version} sorts the unwind frames that a -static start registers; "
    "a static-pie start registers none")
endif()
