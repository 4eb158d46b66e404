# Writes the header with the line -version prints: LINE and, with GIT set
# and the sources a git checkout, the revision they are at now. Run at every
# build; the header is written only when its text changes, so that an
# unchanged revision compiles nothing again.
#   cmake -DLINE=... -DSOURCE_DIR=... -DOUTPUT=... [-DGIT=...] -P version_line.cmake
set(version_line "${LINE}")
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} describe --always --dirty
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE git_status OUTPUT_VARIABLE git_revision ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_status EQUAL 0 AND git_revision)
    string(APPEND version_line " (revision ${git_revision})")
  endif()
endif()
set(text "// The line -version prints; written by the build.\n#define QUENMAR_VERSION_LINE \"${version_line}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
