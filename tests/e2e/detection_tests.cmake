# End-to-end tests of detection through the protocol: the agent with fake games under
# catalogued names, and the "diag" and "activity" lines its scans bring.
include(${CMAKE_CURRENT_LIST_DIR}/scan_environment.cmake)

# An agent with path_catalog.json (compiled for gamedetect-scan too, tools_tests.cmake), whose
# two games share launcher.exe and are told apart by their folders.
gamedetect_add_agent(gamedetect_path_catalog path_catalog_data)

gamedetect_add_e2e(detection test_detection LOCK_PROCESSES TIMEOUT 600
                   ENV ${GAMEDETECT_SCAN_E2E_ENV}
                       "GAMEDETECT_PATH_CATALOG_AGENT=$<TARGET_FILE:gamedetect_path_catalog>")

# Identities on the wire, by opt-in: what a host reads and hands back.
gamedetect_add_e2e(identities test_identities LOCK_PROCESSES TIMEOUT 600
                   ENV ${GAMEDETECT_SCAN_E2E_ENV})
