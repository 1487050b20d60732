# Run by CPack after it has made an archive: make the archive again from the
# same staged files, in name order. CPack adds them in the order the file
# system lists them, which differs from one file system to another, and the
# archive's bytes would differ with it. Times come from SOURCE_DATE_EPOCH, and
# a zip keeps them as local time, so the time zone is pinned too.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(flags czf)
  set(format paxr)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(flags cf)
  set(format zip)
else()
  message(FATAL_ERROR "no rule to sort a ${CPACK_GENERATOR} archive")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false
  RELATIVE ${CPACK_TOPLEVEL_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY}/*)
list(SORT files)
set(ENV{TZ} UTC)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${flags} ${archive} --format=${format} -- ${files}
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
