# Sets release_date, the date of the manual page: the day of the commit it is
# built from, so that two builds of one commit give the same page. It is
#   - SOURCE_DATE_EPOCH's day, when that is set (release/make sets it to the
#     commit's time);
#   - in a tree unpacked from a source archive, the day of the commit time
#     that git archive wrote into cmake/commit-time;
#   - in a git work tree of this project's own (not a folder inside another
#     project's repository), the day of HEAD's time;
#   - else today, with a warning that says why.

set(commit_time "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/commit-time exported LIMIT_COUNT 1)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a whole "
      "number of seconds since 1970.")
  endif()
  set(commit_time "$ENV{SOURCE_DATE_EPOCH}")
elseif(exported MATCHES "^[0-9]+$")
  set(commit_time ${exported})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    message(WARNING "git is not installed, so the manual page is dated today, not with "
      "HEAD's time. Install git, or set SOURCE_DATE_EPOCH, for the commit's date.")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_VARIABLE error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(result EQUAL 0 AND head MATCHES "^[0-9]+$")
      set(commit_time ${head})
    elseif(error MATCHES "dubious ownership")
      message(WARNING "This clone belongs to another user, so git will not read it, and "
        "the manual page is dated today, not with HEAD's time. The build itself is not "
        "affected. If you trust the clone, add it to safe.directory as git says:\n${error}")
    else()
      message(WARNING "git cannot give HEAD's time, so the manual page is dated today. "
        "git failed (${result}): ${error}")
    endif()
  endif()
endif()

# string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when that is set: it
# is set here only for the call, and a variable set empty stays defined, so it
# is unset again after.
if(commit_time STREQUAL "" OR DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP release_date "%Y-%m-%d" UTC)
else()
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  string(TIMESTAMP release_date "%Y-%m-%d" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
