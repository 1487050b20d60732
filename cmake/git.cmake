# Sets git to the command that runs git for a release: with no GIT_*
# variable from the environment (GIT_DIR and GIT_WORK_TREE, as hooks set
# them, point git at another repository; GIT_CONFIG_* configure it) and with
# neither the user's nor the system's configuration (an attributes file of
# the user's, or a filter, would change what git archive writes). Only the
# user's safe.directory entries are kept: they say which repositories of
# other users the user trusts to run git in, and change nothing that git
# reads or writes.
#
# git_reason(VARIABLE RESULT ERROR): set VARIABLE to what to tell the user
# when git exited with RESULT and wrote ERROR.

execute_process(COMMAND ${CMAKE_COMMAND} -E environment OUTPUT_VARIABLE git_environment)
string(REGEX MATCHALL "\nGIT_[A-Za-z0-9_]*=" git_names "\n${git_environment}")
set(git_trusted "")
foreach(scope --system --global)
  execute_process(COMMAND git config ${scope} --includes --get-all safe.directory
    OUTPUT_VARIABLE trusted OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" trusted "${trusted}")
  list(APPEND git_trusted ${trusted})
endforeach()

set(git ${CMAKE_COMMAND} -E env)
foreach(name IN LISTS git_names)
  string(REGEX REPLACE "^\n(.*)=$" "--unset=\\1" name "${name}")
  list(APPEND git ${name})
endforeach()
list(APPEND git GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null GIT_CONFIG_NOSYSTEM=1 git)
foreach(directory IN LISTS git_trusted)
  list(APPEND git -c safe.directory=${directory})
endforeach()

function(git_reason variable result error)
  string(STRIP "${error}" error)
  set(reason "git failed (${result}): ${error}")
  if(error MATCHES "dubious ownership")
    string(APPEND reason "\nThe repository belongs to another user, so git will not "
      "work in it. Release as that user, or, if you trust the repository, add it to "
      "safe.directory in your git configuration, as git says above.")
  endif()
  set(${variable} "${reason}" PARENT_SCOPE)
endfunction()

# git_changes(VARIABLE DIR): set VARIABLE to the tracked files of the work
# tree DIR that differ from its HEAD, changed or staged, one a line in git's
# short form, and those that git is told not to compare; or stop when git
# cannot tell.
function(git_changes variable dir)
  execute_process(
    COMMAND ${git} --no-optional-locks status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE changes ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    git_reason(reason "${result}" "${error}")
    message(FATAL_ERROR "Cannot tell whether ${dir} is the commit it names: ${reason}")
  endif()
  # git status does not look at the files that the index marks
  # assume-unchanged (a lower-case tag) or skip-worktree (S): they may differ.
  execute_process(COMMAND ${git} ls-files -v
    WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE files ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    git_reason(reason "${result}" "${error}")
    message(FATAL_ERROR "Cannot tell whether ${dir} is the commit it names: ${reason}")
  endif()
  string(REGEX MATCHALL "(^|\n)[a-zS] [^\n]*" unseen "${files}")
  foreach(file IN LISTS unseen)
    string(REGEX REPLACE "^\n?. " "" file "${file}")
    string(APPEND changes "   ${file} (marked assume-unchanged or skip-worktree)\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" changes "${changes}")
  if(NOT changes STREQUAL "")
    # Indented, so that message() shows them as they are.
    string(REPLACE "\n" "\n    " changes "    ${changes}")
  endif()
  set(${variable} "${changes}" PARENT_SCOPE)
endfunction()

# git_check_release(DIR COMMIT TREE): stop unless the work tree DIR is still
# at COMMIT, the commit that the build tree TREE was configured at and whose
# time it stamps a release with, and no tracked file differs from it.
function(git_check_release dir commit tree)
  execute_process(COMMAND ${git} log -1 --format=%H
    WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    git_reason(reason "${result}" "${error}")
    message(FATAL_ERROR "Cannot tell which commit ${dir} is at. ${reason}")
  elseif(NOT head STREQUAL commit)
    message(FATAL_ERROR "${tree} was configured at commit ${commit}, and HEAD is now "
      "${head}: its release time is the old commit's. Configure it again (cmake ${tree}, "
      "or its preset) and build, then package.")
  endif()
  git_changes(changes ${dir})
  if(NOT changes STREQUAL "")
    message(FATAL_ERROR "A release is the commit it names, but these tracked files "
      "differ from HEAD (${head}), or git is told not to compare them:\n${changes}\n"
      "Undo the changes, or commit them and configure again.")
  endif()
endfunction()
