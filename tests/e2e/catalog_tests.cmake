# End-to-end tests of catalog documents other than the embedded one: gamedetect-catalog, the
# build's check of the document it compiles in, and an agent built with a generated catalog.
include(${CMAKE_CURRENT_LIST_DIR}/scan_environment.cmake)

# An agent with a generated catalog of 10,000 games, written and checked by the build.
gamedetect_add_generated_catalog_agent(gamedetect_large_catalog 10000)

# The document of the build-check test, written by the test into the build tree before it
# builds these two targets: the document checked as the build checks -DGAMEDETECT_CATALOG, and
# an agent with the same document unchecked, which shows the agent's own report. Neither is
# part of the default build.
set(trial_catalog ${CMAKE_CURRENT_BINARY_DIR}/trial_catalog.json)
gamedetect_add_catalog_data(trial_checked_data ${trial_catalog})
gamedetect_add_catalog_data(trial_unchecked_data ${trial_catalog} CHECK_SKIPPED)
gamedetect_add_agent(gamedetect_trial_catalog trial_unchecked_data)
set_target_properties(trial_checked_data trial_unchecked_data gamedetect_trial_catalog
                      PROPERTIES EXCLUDE_FROM_ALL ON)

gamedetect_add_e2e(catalog test_catalog LOCK_PROCESSES TIMEOUT 1200
                   ENV ${GAMEDETECT_SCAN_E2E_ENV}
                       "GAMEDETECT_CATALOG_TOOL=$<TARGET_FILE:gamedetect-catalog>"
                       "GAMEDETECT_LARGE_CATALOG_AGENT=$<TARGET_FILE:gamedetect_large_catalog>"
                       "GAMEDETECT_LARGE_CATALOG=${CMAKE_CURRENT_BINARY_DIR}/gamedetect_large_catalog.json"
                       "GAMEDETECT_CMAKE=${CMAKE_COMMAND}"
                       "GAMEDETECT_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       "GAMEDETECT_TRIAL_CATALOG=${trial_catalog}"
                       "GAMEDETECT_TRIAL_DIR=${CMAKE_CURRENT_BINARY_DIR}"
                       "GAMEDETECT_TRIAL_AGENT=$<TARGET_FILE:gamedetect_trial_catalog>")
