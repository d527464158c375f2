# Run at build time (cmake -P): writes OUTPUT with the commit id of SOURCE_DIR's checkout and the
# version text VERSION-BUILD_NUMBER.g<commit id>.x64, touching OUTPUT only when its text changes.
execute_process(COMMAND git rev-parse --short=8 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  set(commit "00000000")
endif()
file(WRITE ${OUTPUT}.tmp
  "// Generated at build time by cmake/QorinCommitId.cmake; rewritten when the commit id changes.\n"
  "#pragma once\n"
  "#define QORIN_COMMIT_ID \"${commit}\"\n"
  "#define QORIN_VERSION_TEXT \"${VERSION}-${BUILD_NUMBER}.g${commit}.x64\"\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
