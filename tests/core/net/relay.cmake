# The relay adapter against the devstack relay (node). Linux: the test starts the relays
# itself. Windows under Wine: a ctest fixture starts them beside the test.
set(relay_test_env "")
if(WIN32)
  set(relay_test_env QUORVEL_RELAY_DIR=${CMAKE_CURRENT_BINARY_DIR}/relay-fixture)
endif()
quorvel_add_test(relay_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_connection_test.cpp
  LIBS quorvel_relay quorvel_test_http
  ENV ${relay_test_env}
  TIMEOUT 300)
if(WIN32)
  set(fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/relay-fixture)
  add_test(NAME relay_devstack_start COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/relay_fixture.sh start ${fixture_dir})
  add_test(NAME relay_devstack_stop COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/relay_fixture.sh stop ${fixture_dir})
  set_tests_properties(relay_devstack_start PROPERTIES FIXTURES_SETUP relay_devstack TIMEOUT 60)
  set_tests_properties(relay_devstack_stop PROPERTIES FIXTURES_CLEANUP relay_devstack TIMEOUT 60)
  # Wine reads http_proxy once per process: the run through the proxy is a run of its own.
  get_test_property(relay_connection_test ENVIRONMENT relay_env)
  add_test(NAME relay_connection_proxy_test COMMAND relay_connection_test)
  set_tests_properties(relay_connection_test PROPERTIES FIXTURES_REQUIRED relay_devstack
    ENVIRONMENT "${relay_env};GTEST_FILTER=-RelayConnectionProxy.*")
  set_tests_properties(relay_connection_proxy_test PROPERTIES FIXTURES_REQUIRED relay_devstack TIMEOUT 120
    ENVIRONMENT "${relay_env};GTEST_FILTER=RelayConnectionProxy.*")
endif()

# The environment's proxy for the relay (portable, both builds).
quorvel_add_test(core_proxy_env_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_env_test.cpp LIBS quorvel_thirdparty)

# The ping-watching watchdog of the WinHTTP adapter (portable logic, both builds).
quorvel_add_test(relay_liveness_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_liveness_test.cpp LIBS quorvel_relay)

# The close order with a send in flight, against a fake link (portable logic, both builds).
quorvel_add_test(relay_close_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_close_order_test.cpp LIBS quorvel_relay)
