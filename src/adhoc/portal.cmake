add_library(quorvel_cmdline STATIC ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp)
quorvel_export_headers(quorvel_cmdline adhoc)
target_link_libraries(quorvel_cmdline PRIVATE quorvel_warnings)

# quorvel_portal: the portal's ad-hoc API and the host identity sent with the PIN.
if(WIN32)
  set(QUORVEL_HOST_IDENTITY ${CMAKE_CURRENT_LIST_DIR}/host_identity_win32.cpp)
else()
  set(QUORVEL_HOST_IDENTITY ${CMAKE_CURRENT_LIST_DIR}/host_identity_posix.cpp)
endif()
add_library(quorvel_portal STATIC ${CMAKE_CURRENT_LIST_DIR}/portal_api.cpp ${QUORVEL_HOST_IDENTITY})
quorvel_export_headers(quorvel_portal adhoc)
target_link_libraries(quorvel_portal PUBLIC quorvel_thirdparty quorvel_http quorvel_logger PRIVATE quorvel_platform quorvel_text quorvel_warnings)
