# End-to-end tests of the agent's start-up and line protocol.

# The agent with a catalog document that fails to load, for the fatal
# start-up path: the same sources, another embedded document, which the build lets through
# unchecked.
gamedetect_add_catalog_data(broken_catalog_data ${CMAKE_CURRENT_SOURCE_DIR}/broken_catalog.json
                            CHECK_SKIPPED)
gamedetect_add_agent(gamedetect_broken_catalog broken_catalog_data)

gamedetect_add_e2e(protocol test_protocol TIMEOUT 900
                   ENV "GAMEDETECT_BROKEN_CATALOG_AGENT=$<TARGET_FILE:gamedetect_broken_catalog>")
