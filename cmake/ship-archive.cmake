# The ship test of a release tree (CMakeLists.txt registers it), run after
# cpack: checks the archive that cpack made in the tree's unchecked/ folder
# with tests/release.sh, and only when it passes copies it and its checksum to
# where cpack was asked to put them (build/packages for the presets). On any
# failure, there is then neither there: a full disk, a short copy, a checksum
# that does not match.
#   cmake -DTREE=BUILD-TREE -P cmake/ship-archive.cmake
set(unchecked ${TREE}/unchecked)
if(NOT EXISTS ${unchecked}/ship.cmake)
  message(FATAL_ERROR "cpack has made no archive in ${TREE} to ship: package first "
    "(cpack --preset with the tree's preset).")
endif()
include(${unchecked}/ship.cmake)
set(shipped ${destination}/${archive})

# fail(MESSAGE...): stop, and leave nothing of this archive where it ships.
macro(fail)
  file(REMOVE ${shipped} ${shipped}.sha256 ${shipped}.part ${shipped}.sha256.part)
  message(FATAL_ERROR ${ARGN})
endmacro()

file(REMOVE ${shipped} ${shipped}.sha256)
# What cpack made is of the commit the tree was configured at, as it was
# then: HEAD and the work tree must still be that, or the archive is another
# commit's.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH source)
if(NOT commit STREQUAL "")
  include(${source}/cmake/git.cmake)
  git_check_release(${source} ${commit} ${TREE})
endif()
if(NOT EXISTS ${unchecked}/${archive} OR NOT EXISTS ${unchecked}/${archive}.sha256)
  fail("cpack did not make ${unchecked}/${archive} and its checksum: package again.")
endif()
find_program(bash bash NO_CACHE REQUIRED)
execute_process(COMMAND ${bash} ${source}/tests/release.sh --archive ${unchecked}/${archive}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  fail("${archive} fails its checks (${result}, above), so it does not ship.")
endif()

# What is copied is what was checked.
file(SHA256 ${unchecked}/${archive} sum)
file(READ ${unchecked}/${archive}.sha256 line)
if(NOT line STREQUAL "${sum}  ${archive}\n")
  fail("${unchecked}/${archive}.sha256 is not the checksum line of ${archive}: ${line}")
endif()
file(MAKE_DIRECTORY ${destination})
file(COPY_FILE ${unchecked}/${archive} ${shipped}.part RESULT copied)
if(NOT copied EQUAL 0)
  fail("Cannot copy ${archive} to ${destination}: ${copied}")
endif()
file(SHA256 ${shipped}.part copy)
file(WRITE ${shipped}.sha256.part "${line}")
file(READ ${shipped}.sha256.part written)
if(NOT copy STREQUAL sum OR NOT written STREQUAL line)
  fail("The copies of ${archive} and its checksum in ${destination} are not whole: is the disk full?")
endif()
file(RENAME ${shipped}.part ${shipped} RESULT renamed)
if(renamed EQUAL 0)
  file(RENAME ${shipped}.sha256.part ${shipped}.sha256 RESULT renamed)
endif()
if(NOT renamed EQUAL 0)
  fail("Cannot rename the copies of ${archive} in ${destination}: ${renamed}")
endif()
message(STATUS "Shipped ${shipped}, checked, with its checksum")
