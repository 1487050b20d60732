# Run by cpack for the source package: the archive is what git archive makes
# of the commit that the tree was configured at (cpack-project.cmake has
# checked that HEAD still is, and that no tracked file differs from it): every
# tracked file under one folder, stamped with the commit's time and owned by
# root. Only the commit says what goes in:
# - git runs with no GIT_* variable and no user or system configuration
#   (git.cmake);
# - it runs in a repository made here for the archive, whose objects are the
#   clone's and which has nothing else: no configuration, no refs (nor
#   refs/replace), no info/attributes, which git archive reads (and which
#   could set eol=crlf or a filter), so attributes come only from the
#   commit's own .gitattributes;
# - the file modes and the compressor are pinned, and gzip runs without
#   GZIP, whose options it still takes from the environment.
if(NOT EXISTS ${CPACK_ALPHABET_SOURCE_DIR}/.git OR CPACK_ALPHABET_COMMIT STREQUAL "")
  message(FATAL_ERROR "A source archive is made from a git checkout, and "
    "${CPACK_ALPHABET_SOURCE_DIR} is not the top of one.")
endif()
include(${CPACK_ALPHABET_SOURCE_DIR}/cmake/git.cmake)

execute_process(COMMAND ${git} rev-parse --path-format=absolute --git-path objects
  WORKING_DIRECTORY ${CPACK_ALPHABET_SOURCE_DIR}
  OUTPUT_VARIABLE objects OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(repository ${CPACK_TOPLEVEL_DIRECTORY}/objects.git)
file(REMOVE_RECURSE ${repository})
execute_process(COMMAND ${git} init --quiet --bare --template= --initial-branch=archive
  ${repository} COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${repository}/objects/info/alternates "${objects}\n")

set(archive ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.tar.gz)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=GZIP ${git} --git-dir=${repository}
    -c tar.umask=022 -c "tar.tar.gz.command=gzip -cn" archive --format=tar.gz
    --prefix=${CPACK_PACKAGE_FILE_NAME}/ --output=${archive} ${CPACK_ALPHABET_COMMIT}
  COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${archive})
