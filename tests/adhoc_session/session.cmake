# AdhocSession against the in-memory relay and the recording desktop fakes.
if(WIN32)
  set(QUORVEL_SESSION_TEST_ENV "")
else()
  # The process-wide log writes its file here instead of /var/tmp.
  set(QUORVEL_SESSION_TEST_ENV "PROGRAMDATA=${CMAKE_CURRENT_BINARY_DIR}/programdata")
endif()
quorvel_add_test(session_input_mapping_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_mapping_test.cpp
  LIBS quorvel_session)
quorvel_add_test(session_dispatch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_dispatch_test.cpp
  LIBS quorvel_session quorvel_portal ENV ${QUORVEL_SESSION_TEST_ENV} TIMEOUT 900)
quorvel_add_test(session_lifecycle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_lifecycle_test.cpp
  LIBS quorvel_session quorvel_portal ENV ${QUORVEL_SESSION_TEST_ENV} TIMEOUT 900)
