# End-to-end tests of the agent's start-up and line protocol.

# The agent with a catalog document that fails to load, for the fatal
# start-up path: the same sources, another embedded document.
gamedetect_embed_file(${CMAKE_CURRENT_SOURCE_DIR}/broken_catalog.json embedded_catalog_text
                      ${CMAKE_CURRENT_BINARY_DIR}/broken_catalog.cpp)
add_executable(gamedetect_broken_catalog ${PROJECT_SOURCE_DIR}/src/agent/main.cpp
                                         ${CMAKE_CURRENT_BINARY_DIR}/broken_catalog.cpp)
target_link_libraries(gamedetect_broken_catalog PRIVATE gamedetect_agent_core gamedetect_warnings)

gamedetect_add_e2e(protocol test_protocol TIMEOUT 900
                   ENV "GAMEDETECT_BROKEN_CATALOG_AGENT=$<TARGET_FILE:gamedetect_broken_catalog>")
