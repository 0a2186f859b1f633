# quorvel_test_http: a local HTTP/1.1 test server (support/http_server.hpp), both builds.
add_library(quorvel_test_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
target_include_directories(quorvel_test_http PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quorvel_test_http PUBLIC quorvel_thirdparty PRIVATE quorvel_text quorvel_warnings)
