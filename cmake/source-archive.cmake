# Run by cpack for the source package: the archive is what git archive makes
# of the commit checked out, every tracked file under one folder, stamped with
# the commit's time and owned by root. git makes it the same, byte for byte,
# every time; the file modes and the compressor are pinned, as a user's git
# configuration may set them otherwise (the modes from the umask, say).
if(NOT EXISTS ${CPACK_ALPHABET_SOURCE_DIR}/.git)
  message(FATAL_ERROR "A source archive is made from a git checkout, and "
    "${CPACK_ALPHABET_SOURCE_DIR} is not the top of one.")
endif()
set(archive ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.tar.gz)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE
    git -c tar.umask=022 -c "tar.tar.gz.command=gzip -cn" archive --format=tar.gz
    --prefix=${CPACK_PACKAGE_FILE_NAME}/ --output=${archive} HEAD
  WORKING_DIRECTORY ${CPACK_ALPHABET_SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${archive})

# Ship the archive and its checksum, in the form that sha256sum -c reads.
set(shipped ${CPACK_ALPHABET_PACKAGE_DIR}/${CPACK_PACKAGE_FILE_NAME}.tar.gz)
file(MAKE_DIRECTORY ${CPACK_ALPHABET_PACKAGE_DIR})
file(COPY_FILE ${archive} ${shipped})
file(SHA256 ${shipped} sum)
file(WRITE ${shipped}.sha256 "${sum}  ${CPACK_PACKAGE_FILE_NAME}.tar.gz\n")
message(STATUS "- package: ${shipped} generated.")
