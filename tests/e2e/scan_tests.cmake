# End-to-end tests of process scanning: a probe program runs real scans while fake games,
# copies of gamedetect-fakegame under catalogued names, come and go.
include(${CMAKE_CURRENT_LIST_DIR}/scan_environment.cmake)

gamedetect_add_e2e(scan test_scan LOCK_PROCESSES TIMEOUT 300 ENV ${GAMEDETECT_SCAN_E2E_ENV})
