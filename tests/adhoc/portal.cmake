quorvel_add_test(adhoc_command_line_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp LIBS quorvel_cmdline)
quorvel_add_test(adhoc_portal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_test.cpp
  LIBS quorvel_portal quorvel_logger quorvel_test_http quorvel_health)
