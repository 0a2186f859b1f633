# quorvel_session: AdhocSession (relay connection, receive loop, stream loop, status poll,
# diagnostic report), key and pointer mapping.
add_library(quorvel_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/adhoc_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pointer_map.cpp)
quorvel_export_headers(quorvel_session adhoc_session)
# quorvel_portal is defined in a list file read later (src/adhoc); CMake resolves the name
# when it generates, and an unknown name fails the link.
target_link_libraries(quorvel_session
  PUBLIC quorvel_thirdparty quorvel_hmac quorvel_text quorvel_desktop quorvel_relay quorvel_logger
  PRIVATE quorvel_warnings)
