# The first step of a release tree's build: stop unless cmake/release-make,
# the tree's make program, runs it.
if(NOT "$ENV{ALPHABET_RELEASE_MAKE}" STREQUAL "1")
  message(FATAL_ERROR "A release tree is built by cmake --build (or cpack), which runs "
    "its make program, cmake/release-make: that builds without the compiler and make "
    "variables that cmake/release-environment.txt names, and make run by itself would not.")
endif()
