quorvel_add_test(net_hmac_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hmac_test.cpp LIBS quorvel_hmac)
