# One benchmark's short run, as CI makes it: passes when the program exits 0
# and printed its figures (output matching FIGURES). It times nothing.
#   cmake -DEMULATOR=... -DBENCH=... -DFIGURES=... -DWORKDIR=... -P short_run_check.cmake
execute_process(COMMAND ${EMULATOR} ${BENCH} --short
  WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BENCH} --short ended with ${result}\n${errors}")
endif()
if(NOT output MATCHES "${FIGURES}")
  message(FATAL_ERROR "${BENCH} --short printed no figures matching: ${FIGURES}")
endif()
