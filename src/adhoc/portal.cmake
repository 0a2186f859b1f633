add_library(quorvel_cmdline STATIC ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp)
target_include_directories(quorvel_cmdline PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorvel_cmdline PRIVATE quorvel_warnings)
