# Run by cpack once it has made an archive of the install tree: make the
# archive again, so that two releases of one commit give the same bytes
# whoever makes them and wherever:
# - the entries go in name order, not in the order that the file system lists
#   them, which differs from one file system to another;
# - every entry belongs to root (0/0), not to whoever builds, which fakeroot
#   makes the archiver see, as in Debian's own package builds;
# - times come from SOURCE_DATE_EPOCH, and since a zip keeps local times, the
#   time zone is UTC.
# The files are those that the install wrote into the staging tree, as its
# manifest lists them, and the new archive must list exactly the same, so no
# file can go missing on the way. (cpack's own archive may hold none: it finds
# the files by a pattern, and takes any [ ] in the path for one.)
if(CPACK_GENERATOR STREQUAL "External")
  return() # the source archive, already made by git archive
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(flags czf)
  set(format paxr)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(flags cf)
  set(format zip)
else()
  message(FATAL_ERROR "no rule to make a ${CPACK_GENERATOR} archive again")
endif()
find_program(FAKEROOT fakeroot)
if(NOT FAKEROOT)
  message(FATAL_ERROR "fakeroot is needed to make archives whose entries belong to root")
endif()
set(ENV{TZ} UTC)

# The manifest's paths, made relative to the folder the archive is made in.
# They are read as plain text: a path can hold [ ], which a CMake list takes
# for brackets.
file(READ ${CPACK_ALPHABET_BINARY_DIR}/install_manifest.txt manifest)
string(REPLACE "${CPACK_TOPLEVEL_DIRECTORY}/" "" manifest "${manifest}")
string(REPLACE "\n" ";" files "${manifest}")
list(REMOVE_ITEM files "")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "The install put no files into ${CPACK_TOPLEVEL_DIRECTORY}")
endif()
foreach(file IN LISTS files)
  if(IS_ABSOLUTE "${file}" OR NOT EXISTS "${CPACK_TOPLEVEL_DIRECTORY}/${file}")
    message(FATAL_ERROR "The install manifest names ${file}, which is not in "
      "${CPACK_TOPLEVEL_DIRECTORY}")
  endif()
endforeach()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND ${FAKEROOT} ${CMAKE_COMMAND} -E tar ${flags} ${archive} --format=${format} -- ${files}
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archive}
    OUTPUT_VARIABLE made COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" made "${made}")
  list(FILTER made EXCLUDE REGEX "(^|/)$")
  list(SORT made)
  if(NOT made STREQUAL files)
    message(FATAL_ERROR "${archive} was made with the files\n  ${made}\nbut the install tree has\n  ${files}")
  endif()
endforeach()
