# Read by cpack before it makes each package.

if(CPACK_ALPHABET_RELEASE_TIME STREQUAL "")
  message(FATAL_ERROR "There is no release time to stamp the archive with: "
    "set SOURCE_DATE_EPOCH to the release's time, in seconds since 1970, and "
    "configure again.")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ALPHABET_RELEASE_TIME})
# The install that stages the archive copies files: CMAKE_INSTALL_MODE could
# make it link them into the build tree instead.
unset(ENV{CMAKE_INSTALL_MODE})

# The archives and their checksums go where cpack was asked to put them
# (build/packages for the presets), but cpack's staging tree goes into the
# build tree, so that folder holds only what ships. The source archive is put
# there by its own script: cpack would ship a JSON file beside it, and its
# output goes to the staging tree instead.
set(CPACK_ALPHABET_PACKAGE_DIR ${CPACK_PACKAGE_DIRECTORY})
if(CPACK_GENERATOR STREQUAL "External")
  set(CPACK_OUTPUT_FILE_PREFIX ${CPACK_ALPHABET_BINARY_DIR}/_CPack_Packages)
else()
  set(CPACK_OUTPUT_FILE_PREFIX ${CPACK_PACKAGE_DIRECTORY})
endif()
set(CPACK_PACKAGE_DIRECTORY ${CPACK_ALPHABET_BINARY_DIR})
