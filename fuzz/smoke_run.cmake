# Runs one fuzzer for SECONDS over a fresh copy of its seeds in WORK, so that
# the seed folders are never written to. Any finding fails the test; the
# crashing input is left in WORK. SEEDS is a list of one or more folders.
#   cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DSECONDS=... -DOPTIONS=... -P smoke_run.cmake
foreach(required FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "smoke_run.cmake needs -D${required}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
list(TRANSFORM SEEDS APPEND /* OUTPUT_VARIABLE seed_patterns)
file(GLOB seeds ${seed_patterns})
file(COPY ${seeds} DESTINATION ${WORK}/corpus)

execute_process(
  COMMAND ${FUZZER} ${OPTIONS} -max_total_time=${SECONDS} -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK}/corpus
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); its input is in ${WORK}")
endif()
