# Read by cpack before it makes each package.

if(NOT CPACK_ALPHABET_RELEASE)
  message(FATAL_ERROR "${CPACK_ALPHABET_BINARY_DIR} is not a release tree, and only a "
    "release tree makes release archives. Make them with the release presets: "
    "release, release-windows-x86, release-linux-aarch64 and release-source "
    "(cmake --workflow --preset release --fresh, and so on).")
endif()

# What cpack makes goes into this tree's unchecked/ folder, and only the ship
# test, once it has checked the archive, puts it where cpack was asked to put
# it (build/packages for the presets). That place never holds an archive
# without its checksum, nor one that failed: this target's are removed first,
# whatever this run then fails on.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(archive ${CPACK_PACKAGE_FILE_NAME}.zip)
else()
  set(archive ${CPACK_PACKAGE_FILE_NAME}.tar.gz)
endif()
set(unchecked ${CPACK_ALPHABET_BINARY_DIR}/unchecked)
file(REMOVE ${CPACK_PACKAGE_DIRECTORY}/${archive} ${CPACK_PACKAGE_DIRECTORY}/${archive}.sha256)
file(REMOVE ${unchecked}/${archive} ${unchecked}/${archive}.sha256 ${unchecked}/ship.cmake)
file(MAKE_DIRECTORY ${unchecked})
set(CPACK_OUTPUT_FILE_PREFIX ${unchecked})
# cpack's staging tree goes into the build tree too.
set(destination ${CPACK_PACKAGE_DIRECTORY})
set(CPACK_PACKAGE_DIRECTORY ${CPACK_ALPHABET_BINARY_DIR})

# The install that stages the archive copies files: CMAKE_INSTALL_MODE could
# make it link them into the build tree instead. cpack may build, too.
unset(ENV{CMAKE_INSTALL_MODE})
include(${CPACK_ALPHABET_SOURCE_DIR}/cmake/release-environment.cmake)

# A tree configured in a git work tree packages the commit that it was
# configured at, whose time it has, and that commit as it is.
if(NOT CPACK_ALPHABET_COMMIT STREQUAL "")
  include(${CPACK_ALPHABET_SOURCE_DIR}/cmake/git.cmake)
  execute_process(COMMAND ${git} log -1 --format=%H
    WORKING_DIRECTORY ${CPACK_ALPHABET_SOURCE_DIR}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    git_reason(reason "${result}" "${error}")
    message(FATAL_ERROR "Cannot tell which commit ${CPACK_ALPHABET_SOURCE_DIR} is at. ${reason}")
  elseif(NOT head STREQUAL CPACK_ALPHABET_COMMIT)
    message(FATAL_ERROR "${CPACK_ALPHABET_BINARY_DIR} was configured at commit "
      "${CPACK_ALPHABET_COMMIT}, and HEAD is now ${head}: its release time is the old "
      "commit's. Configure it again (cmake ${CPACK_ALPHABET_BINARY_DIR}, or its preset) "
      "and build, then package.")
  endif()
  git_changes(changes ${CPACK_ALPHABET_SOURCE_DIR})
  if(NOT changes STREQUAL "")
    message(FATAL_ERROR "A release is the commit it names, but these tracked files "
      "differ from HEAD (${head}), or git is told not to compare them:\n${changes}\n"
      "Undo the changes, or commit them and configure again.")
  endif()
endif()

# The release time was checked when the tree was configured.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ALPHABET_RELEASE_TIME})

# For the ship test: what to ship, and where.
file(WRITE ${unchecked}/ship.cmake
  "set(archive [==[${archive}]==])\nset(destination [==[${destination}]==])\n")
