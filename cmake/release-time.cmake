# The release time: the time of every entry in the release archives, and the
# date of the manual page, so that two releases of one commit give the same
# bytes. It is the commit's time:
#   - in a tree unpacked from a source archive, the time that git archive
#     wrote into cmake/commit-time;
#   - in a git work tree of this project's own (not a folder inside another
#     project's repository), HEAD's time, from git.
# SOURCE_DATE_EPOCH, when set, must be a whole number of seconds since 1970.
# In a release tree (ALPHABET_RELEASE) it may only repeat the commit's time:
# any other would stamp the binary archives with a time that the source
# archive, and every release built from it, does not carry. Elsewhere it
# dates the manual page. It is the release time only of a tree that has no
# commit time, neither a clone nor from a source archive.
#
# Sets release_time and release_date, and release_commit: HEAD's id in a git
# work tree, empty in a tree from a source archive, which is its own commit.
# A release tree stops here when it has no time, when it is a git work tree
# whose tracked files differ from HEAD, or when it is for Windows and the
# time is before 1980, which a zip cannot hold.
include(${CMAKE_CURRENT_LIST_DIR}/git.cmake)

# check_time(TIME FROM): stop unless TIME is one a zip can hold: up to
# 2^32 - 1 seconds (the year 2106); past that they would wrap round.
function(check_time time from)
  if(NOT time MATCHES "^[0-9]+$" OR time GREATER 4294967295)
    message(FATAL_ERROR "A release time must be a whole number of seconds from 0 "
      "to 4294967295, and ${from} is \"${time}\".")
  endif()
endfunction()

set(commit_time "")
set(release_commit "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/commit-time exported LIMIT_COUNT 1)
if(exported MATCHES "^[0-9]+$")
  set(commit_time ${exported})
  set(commit_time_from "the commit time in cmake/commit-time")
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  set(commit_time_from "HEAD's time")
  execute_process(COMMAND ${git} log -1 --format=%H/%ct
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE git_error RESULT_VARIABLE git_result)
  if(git_result EQUAL 0 AND head MATCHES "^([0-9a-f]+)/(.*)$")
    set(release_commit ${CMAKE_MATCH_1})
    set(commit_time ${CMAKE_MATCH_2})
  else()
    git_reason(reason "${git_result}" "${git_error}")
    if(ALPHABET_RELEASE)
      message(FATAL_ERROR "A release tree takes HEAD's id and time from git. ${reason}")
    endif()
    message(WARNING "git cannot give HEAD's time for the manual page's date. ${reason}")
  endif()
endif()
if(NOT commit_time STREQUAL "")
  check_time("${commit_time}" "${commit_time_from}")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(release_time "$ENV{SOURCE_DATE_EPOCH}")
  check_time("${release_time}" "SOURCE_DATE_EPOCH")
  if(ALPHABET_RELEASE AND NOT commit_time STREQUAL "" AND NOT release_time STREQUAL commit_time)
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is ${release_time}, but ${commit_time_from} "
      "is ${commit_time}: a release carries its commit's time, in every archive. Unset "
      "SOURCE_DATE_EPOCH, or set it to ${commit_time}, and configure again.")
  endif()
else()
  set(release_time "${commit_time}")
endif()

if(ALPHABET_RELEASE)
  if(release_time STREQUAL "")
    message(FATAL_ERROR "This tree is neither a git work tree nor unpacked from a "
      "source archive, so it has no commit time to stamp a release with: set "
      "SOURCE_DATE_EPOCH to the release's time, in seconds since 1970, and configure again.")
  endif()
  # 1980-01-01 00:00:00 UTC: a zip entry's DOS time cannot be earlier, and
  # would not match the Unix time beside it.
  if(WIN32 AND release_time LESS 315532800)
    message(FATAL_ERROR "The release time ${release_time} is before 1980, which the "
      "times of a zip cannot hold.")
  endif()
  if(NOT release_commit STREQUAL "")
    git_changes(changes ${PROJECT_SOURCE_DIR})
    if(NOT changes STREQUAL "")
      message(FATAL_ERROR "A release is the commit it names, but these tracked files "
        "differ from HEAD (${release_commit}), or git is told not to compare them:\n"
        "${changes}\n"
        "Commit the changes or undo them, and configure again.")
    endif()
  endif()
endif()

# string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when that is set. It
# is set here only for the call: a variable set empty stays defined, and a
# second configure in the same run (after a change of compiler) would find it.
if(release_time STREQUAL "" OR DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP release_date "%Y-%m-%d" UTC)
else()
  set(ENV{SOURCE_DATE_EPOCH} ${release_time})
  string(TIMESTAMP release_date "%Y-%m-%d" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
