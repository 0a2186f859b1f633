# quorvel_winhttp_proxy: the system proxy and proxy authentication both WinHTTP adapters share (Windows only).
if(WIN32)
  add_library(quorvel_winhttp_proxy STATIC ${CMAKE_CURRENT_LIST_DIR}/winhttp_proxy.cpp)
  quorvel_export_headers(quorvel_winhttp_proxy core/net)
  target_link_libraries(quorvel_winhttp_proxy PUBLIC winhttp PRIVATE quorvel_warnings)
endif()
