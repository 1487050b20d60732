# Run by cpack once it has made an archive of the install tree: make the
# archive again, so that two releases of one commit give the same bytes
# whoever makes them and wherever:
# - the entries go in name order, not in the order that the file system lists
#   them, which differs from one file system to another;
# - every entry belongs to root (0/0), not to whoever builds, which fakeroot
#   makes the archiver see, as in Debian's own package builds;
# - times come from SOURCE_DATE_EPOCH, and since a zip keeps local times, the
#   time zone is UTC.
# The files are those of cpack's own archive, and the new archive must list
# exactly the same, so no file can go missing on the way.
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

# list_files(ARCHIVE VAR): the names of the files (not folders) in ARCHIVE,
# in name order.
function(list_files archive var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archive}
    OUTPUT_VARIABLE entries COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" entries "${entries}")
  list(FILTER entries EXCLUDE REGEX "(^|/)$")
  list(SORT entries)
  set(${var} "${entries}" PARENT_SCOPE)
endfunction()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  list_files(${archive} files)
  if(NOT files)
    message(FATAL_ERROR "${archive} holds no files")
  endif()
  execute_process(
    COMMAND ${FAKEROOT} ${CMAKE_COMMAND} -E tar ${flags} ${archive} --format=${format} -- ${files}
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
  list_files(${archive} made)
  if(NOT made STREQUAL files)
    message(FATAL_ERROR "${archive} was made with the files\n  ${made}\nbut the install tree has\n  ${files}")
  endif()
endforeach()
