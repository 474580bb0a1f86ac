# End-to-end tests of detection through the protocol: the agent with fake games under
# catalogued names, and the "diag" and "activity" lines its scans bring.
include(${CMAKE_CURRENT_LIST_DIR}/scan_environment.cmake)

gamedetect_add_e2e(detection test_detection LOCK_PROCESSES TIMEOUT 600
                   ENV ${GAMEDETECT_SCAN_E2E_ENV})

# Identities on the wire, by opt-in: what a host reads and hands back.
gamedetect_add_e2e(identities test_identities LOCK_PROCESSES TIMEOUT 600
                   ENV ${GAMEDETECT_SCAN_E2E_ENV})
