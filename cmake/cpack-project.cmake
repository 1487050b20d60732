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
  git_check_release(${CPACK_ALPHABET_SOURCE_DIR} ${CPACK_ALPHABET_COMMIT} ${CPACK_ALPHABET_BINARY_DIR})
endif()

# The release time was checked when the tree was configured.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ALPHABET_RELEASE_TIME})

# For the ship test: what to ship, and where.
file(WRITE ${unchecked}/ship.cmake "set(archive [==[${archive}]==])\n"
  "set(destination [==[${destination}]==])\nset(commit [==[${CPACK_ALPHABET_COMMIT}]==])\n")
