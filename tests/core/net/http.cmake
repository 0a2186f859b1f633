quorvel_add_test(core_http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  LIBS quorvel_http quorvel_test_http)

# TLS: HTTPS servers with a throw-away CA, started once for the test below (needs node, openssl).
set(QUORVEL_TLS_DIR ${CMAKE_BINARY_DIR}/tests/tls-fixture)
add_test(NAME core_http_tls_start COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/tls_server/start.sh ${QUORVEL_TLS_DIR})
add_test(NAME core_http_tls_stop COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/tls_server/stop.sh ${QUORVEL_TLS_DIR})
set_tests_properties(core_http_tls_start PROPERTIES FIXTURES_SETUP http_tls TIMEOUT 120)
set_tests_properties(core_http_tls_stop PROPERTIES FIXTURES_CLEANUP http_tls)
quorvel_add_test(core_http_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_tls_test.cpp
  LIBS quorvel_http ENV QUORVEL_TLS_DIR=${QUORVEL_TLS_DIR})
set_tests_properties(core_http_tls_test PROPERTIES FIXTURES_REQUIRED http_tls)

# Through the devstack proxies, which relay_fixture.sh starts beside the relays. Linux: the
# test starts them itself. Windows under Wine: the relay tests' ctest fixture does.
set(proxy_test_env "")
if(WIN32)
  set(proxy_test_env QUORVEL_RELAY_DIR=${CMAKE_CURRENT_BINARY_DIR}/relay-fixture)
endif()
quorvel_add_test(core_http_proxy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_proxy_test.cpp
  LIBS quorvel_http quorvel_test_http ENV ${proxy_test_env})
if(WIN32)
  # Wine reads http_proxy once per process, so each proxy setting gets a run of its own.
  get_test_property(core_http_proxy_test ENVIRONMENT proxy_env)
  add_test(NAME core_http_proxy_auth_test COMMAND core_http_proxy_test)
  set_tests_properties(core_http_proxy_test PROPERTIES FIXTURES_REQUIRED relay_devstack
    ENVIRONMENT "${proxy_env};GTEST_FILTER=-HttpClientProxy.ProxyThatWantsCredentialsFailsClearly")
  set_tests_properties(core_http_proxy_auth_test PROPERTIES FIXTURES_REQUIRED relay_devstack TIMEOUT 120
    ENVIRONMENT "${proxy_env};GTEST_FILTER=HttpClientProxy.ProxyThatWantsCredentialsFailsClearly")
endif()

if(WIN32)
  quorvel_add_test(core_winhttp_proxy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/winhttp_proxy_test.cpp
    LIBS quorvel_winhttp_proxy)
endif()
