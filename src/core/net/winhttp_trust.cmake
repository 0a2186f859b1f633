# quorvel_winhttp_trust: the extra-CA check both WinHTTP adapters share (Windows only).
if(WIN32)
  add_library(quorvel_winhttp_trust STATIC ${CMAKE_CURRENT_LIST_DIR}/winhttp_trust.cpp)
  quorvel_export_headers(quorvel_winhttp_trust core/net)
  target_link_libraries(quorvel_winhttp_trust PUBLIC crypt32 PRIVATE winhttp quorvel_platform quorvel_text quorvel_warnings)
endif()
