# The release time: the time of every entry in the release archives, and the
# date of the manual page, so that two releases of one commit give the same
# bytes. It is the first of:
#   1. SOURCE_DATE_EPOCH, if it is set: a whole number of seconds since 1970;
#   2. the commit time that git archive writes into cmake/commit-time, in a
#      tree unpacked from a source archive;
#   3. the last commit's time, from git, when this folder is the top of a git
#      work tree (not a folder inside another project's repository).
# Without one the project still builds and tests; cpack refuses to package.
set(release_time "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/commit-time exported LIMIT_COUNT 1)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(release_time "$ENV{SOURCE_DATE_EPOCH}")
  set(release_time_from "SOURCE_DATE_EPOCH")
elseif(exported MATCHES "^[0-9]+$")
  set(release_time ${exported})
  set(release_time_from "The commit time in cmake/commit-time")
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  set(release_time_from "The last commit's time")
  # GIT_DIR and GIT_WORK_TREE, as git hooks set them, would point git at
  # another repository.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE git log -1 --format=%ct
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE release_time OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE git_error RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0)
    set(release_time "")
    message(WARNING "git cannot give the last commit's time (${git_result}):\n${git_error}")
  endif()
endif()

# A zip holds times up to 2^32 - 1 seconds (the year 2106); past that they
# would wrap round.
if(DEFINED ENV{SOURCE_DATE_EPOCH} OR NOT release_time STREQUAL "")
  if(NOT release_time MATCHES "^[0-9]+$" OR release_time GREATER 4294967295)
    message(FATAL_ERROR "${release_time_from} must be a whole number of "
      "seconds from 0 to 4294967295, but it is \"${release_time}\"")
  endif()
endif()
if(release_time STREQUAL "")
  message(WARNING "There is no release time, so this tree cannot make release "
    "archives: set SOURCE_DATE_EPOCH to the release's time, in seconds since "
    "1970, and configure again.")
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
