# End-to-end tests of the host library (src/host): its C interface with a misbehaving caller
# (host_api_test), and a host over it (gamedetect-host-driver) against the real agent and fake
# games: every event kind, the ends of a host, and the agent ending with a hard-killed host.
gamedetect_add_e2e(host_library test_host_library LOCK_PROCESSES TIMEOUT 600
                   ENV "GAMEDETECT_HOST_DRIVER=$<TARGET_FILE:gamedetect-host-driver>")

gamedetect_process_test_launcher(launcher lock)
if(launcher)
  add_test(NAME host_api_test COMMAND ${launcher} $<TARGET_FILE:host_api_test>)
else()
  add_test(NAME host_api_test COMMAND host_api_test)  # under Wine in the cross build
endif()
set_tests_properties(host_api_test PROPERTIES TIMEOUT 300
                     ENVIRONMENT "GAMEDETECT_AGENT=$<TARGET_FILE:gamedetect>")
if(lock)
  set_tests_properties(host_api_test PROPERTIES RESOURCE_LOCK ${lock})
endif()
