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

# fail(MESSAGE...): stop, and leave no archive behind. cpack reports a failed
# script but still ships the archive it has, unsorted and owned by the builder.
macro(fail)
  file(REMOVE ${CPACK_PACKAGE_FILES})
  message(FATAL_ERROR ${ARGN})
endmacro()

if(CPACK_GENERATOR STREQUAL "External")
  return() # the source archive, already made by git archive
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(flags czf)
  set(format paxr)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(flags cf)
  set(format zip)
else()
  fail("no rule to make a ${CPACK_GENERATOR} archive again")
endif()
find_program(FAKEROOT fakeroot)
if(NOT FAKEROOT)
  fail("fakeroot is needed to make archives whose entries belong to root")
endif()
set(ENV{TZ} UTC)

# The manifest's paths, made relative to the folder the archive is made in.
# They are read as plain text: a path can hold [ ], which a CMake list takes
# for brackets.
file(READ ${CPACK_ALPHABET_BINARY_DIR}/install_manifest.txt manifest)
string(REPLACE "${CPACK_TOPLEVEL_DIRECTORY}/" "" manifest "${manifest}")
# An install folder of "." (the Windows layout) leaves /./ in the paths.
string(REPLACE "/./" "/" manifest "${manifest}")
string(REPLACE "\n" ";" files "${manifest}")
list(REMOVE_ITEM files "")
list(SORT files)
if(NOT files)
  fail("The install put no files into ${CPACK_TOPLEVEL_DIRECTORY}")
endif()
foreach(file IN LISTS files)
  set(path "${CPACK_TOPLEVEL_DIRECTORY}/${file}")
  if(IS_ABSOLUTE "${file}" OR NOT EXISTS "${path}" OR IS_SYMLINK "${path}")
    fail("The install manifest names ${file}, which is not a file in "
      "${CPACK_TOPLEVEL_DIRECTORY}")
  endif()
endforeach()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND ${FAKEROOT} ${CMAKE_COMMAND} -E tar ${flags} ${archive} --format=${format} -- ${files}
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail("${archive} could not be made again: ${result}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archive}
    OUTPUT_VARIABLE made RESULT_VARIABLE result)
  string(REPLACE "\n" ";" made "${made}")
  list(FILTER made EXCLUDE REGEX "(^|/)$")
  list(SORT made)
  if(NOT result EQUAL 0 OR NOT made STREQUAL files)
    list(JOIN made "\n  " made)
    list(JOIN files "\n  " files)
    fail("${archive} was made with the files\n  ${made}\nbut the install tree has\n  ${files}")
  endif()
endforeach()
