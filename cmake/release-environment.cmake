# Clears, in this process and so for every compiler, linker and make that it
# starts, the variables in release-environment.txt. A release tree's
# configure includes this before project() detects the compiler (the pinned
# preset names it in CMAKE_PROJECT_INCLUDE_BEFORE), and cpack before it
# packages, which can build.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/release-environment.txt release_environment
  REGEX "^[A-Z]")
set(release_environment_cleared "")
foreach(name IN LISTS release_environment)
  if(DEFINED ENV{${name}})
    unset(ENV{${name}})
    list(APPEND release_environment_cleared ${name})
  endif()
endforeach()
if(release_environment_cleared)
  list(JOIN release_environment_cleared ", " release_environment_cleared)
  message(STATUS "A release is built without ${release_environment_cleared} from the environment")
endif()
