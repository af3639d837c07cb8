# Writes the version header with the revision the sources are at, when the build runs (not only
# when it is configured). Run with -DSOURCE_DIR, -DINPUT, -DOUTPUT and -DPROJECT_VERSION.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(revision MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${revision}" 0 8 BREVALTO_REVISION)
else()
  set(BREVALTO_REVISION "00000000")
endif()
# configure_file leaves the file alone when nothing changed, so nothing is rebuilt needlessly.
configure_file(${INPUT} ${OUTPUT} @ONLY)
