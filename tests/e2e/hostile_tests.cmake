# End-to-end tests of a hostile host: floods, endless lines, a host that stops reading or
# closes its end, adversarial JSON, and games that come and go during scans. One CTest test
# per group, so that the long ones run side by side; only the one that starts processes takes
# the lock, and only where it gets no PID namespace of its own.
include(${CMAKE_CURRENT_LIST_DIR}/scan_environment.cmake)

gamedetect_add_e2e(hostile_flood test_hostile.FloodTest TIMEOUT 1800)
gamedetect_add_e2e(hostile_closed_output test_hostile.ClosedReadingEndTest TIMEOUT 900)
gamedetect_add_e2e(hostile_endless_line test_hostile.EndlessLineTest TIMEOUT 900)
gamedetect_add_e2e(hostile_lines test_hostile.LineHandlingTest TIMEOUT 900)
gamedetect_add_e2e(hostile_process_churn test_hostile.ProcessChurnTest LOCK_PROCESSES
                   TIMEOUT 1800 ENV ${GAMEDETECT_SCAN_E2E_ENV})
