# quorvel_relay: the relay WebSocket port with the platform's adapter.
if(WIN32)
  add_library(quorvel_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/relay_connection_winhttp.cpp)
  target_link_libraries(quorvel_relay PUBLIC quorvel_thirdparty PRIVATE quorvel_winhttp_trust quorvel_winhttp_proxy quorvel_platform quorvel_text quorvel_warnings winhttp crypt32)
else()
  add_library(quorvel_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/relay_connection_beast.cpp)
  target_link_libraries(quorvel_relay PUBLIC quorvel_thirdparty PRIVATE quorvel_warnings OpenSSL::SSL OpenSSL::Crypto)
endif()
quorvel_export_headers(quorvel_relay core/net)
