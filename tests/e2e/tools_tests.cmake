# End-to-end tests of the host tools, gamedetect-scan and gamedetect-fakegame, and of a resume
# made from what the scan tool prints.

# gamedetect-scan with a catalog whose game lists a path suffix, so that a process can be
# turned down for its path: the same sources, another embedded document.
gamedetect_add_catalog_data(path_catalog_data ${CMAKE_CURRENT_SOURCE_DIR}/path_catalog.json)
add_executable(gamedetect-scan_path_catalog ${PROJECT_SOURCE_DIR}/src/tools/scan_main.cpp)
target_link_libraries(gamedetect-scan_path_catalog PRIVATE gamedetect_tools_core path_catalog_data
                      gamedetect_warnings)
target_compile_definitions(gamedetect-scan_path_catalog
                           PRIVATE GAMEDETECT_VERSION="${PROJECT_VERSION}")

gamedetect_add_e2e(tools test_tools LOCK_PROCESSES TIMEOUT 600
                   ENV "GAMEDETECT_PATH_CATALOG_SCAN=$<TARGET_FILE:gamedetect-scan_path_catalog>"
                       "GAMEDETECT_VERSION=${PROJECT_VERSION}")
