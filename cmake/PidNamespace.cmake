# Tests that start processes run natively in a PID namespace of their own, with their own /proc,
# where Linux allows it (tests/support/run_in_pid_namespace.py): the agent sees every process of
# its system, and there it sees only those of its test. Where no namespace is allowed they see
# the machine's processes and take the CTest lock "processes", one after another.
include_guard(GLOBAL)

option(GAMEDETECT_TEST_PID_NAMESPACE
       "Run each native test that starts processes in a PID namespace of its own where Linux allows it"
       ON)

set_property(GLOBAL PROPERTY GAMEDETECT_PID_NAMESPACE_LAUNCHER
             ${PROJECT_SOURCE_DIR}/tests/support/run_in_pid_namespace.py)

# The way this machine allows ("root", "user" or "none"), probed at every configure run, and
# why none. Under Wine the tests keep the lock: they share one Wine prefix, whose wineserver
# keeps a process list of its own that no namespace of Linux changes.
function(gamedetect_probe_pid_namespace)
  set(why "")
  if(CMAKE_CROSSCOMPILING OR NOT CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux")
    set(mode "emulated")
  elseif(NOT GAMEDETECT_TEST_PID_NAMESPACE)
    set(mode "none")
    set(why "GAMEDETECT_TEST_PID_NAMESPACE is OFF")
  else()
    get_property(launcher GLOBAL PROPERTY GAMEDETECT_PID_NAMESPACE_LAUNCHER)
    execute_process(COMMAND ${GAMEDETECT_E2E_PYTHON} ${launcher} probe
                    OUTPUT_VARIABLE probed OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_VARIABLE said)
    if(failed)
      set(probed "none: the probe failed: ${said}")
    endif()
    string(REGEX MATCH "^([a-z]+):? *(.*)" probed "${probed}")
    set(mode "${CMAKE_MATCH_1}")
    set(why "${CMAKE_MATCH_2}")
  endif()
  if(mode STREQUAL "none")
    message(STATUS "Tests that start processes: no PID namespace (${why}); they take the "
                   "CTest lock \"processes\" and see every process of the machine")
  elseif(NOT mode STREQUAL "emulated")
    message(STATUS "Tests that start processes: each in a PID namespace of its own (${mode})")
  endif()
  set_property(GLOBAL PROPERTY GAMEDETECT_PID_NAMESPACE_MODE "${mode}")
  set_property(GLOBAL PROPERTY GAMEDETECT_PID_NAMESPACE_WHY "${why}")
endfunction()
gamedetect_probe_pid_namespace()

# gamedetect_process_test_launcher(<launcher-var> <lock-var>): the words to put before the
# command of a test that starts processes, and the CTest lock it takes ("processes", or empty
# in a namespace of its own).
function(gamedetect_process_test_launcher launcher_var lock_var)
  get_property(mode GLOBAL PROPERTY GAMEDETECT_PID_NAMESPACE_MODE)
  get_property(launcher GLOBAL PROPERTY GAMEDETECT_PID_NAMESPACE_LAUNCHER)
  if(mode STREQUAL "emulated")
    set(${launcher_var} "" PARENT_SCOPE)
  else()
    set(${launcher_var} ${GAMEDETECT_E2E_PYTHON} ${launcher} ${mode} -- PARENT_SCOPE)
  endif()
  if(mode STREQUAL "root" OR mode STREQUAL "user")
    set(${lock_var} "" PARENT_SCOPE)
  else()
    set(${lock_var} processes PARENT_SCOPE)
  endif()
endfunction()
