# quorvel_session: AdhocSession (relay connection, receive loop, stream loop, status poll,
# diagnostic report), key and pointer mapping.
add_library(quorvel_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/adhoc_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pointer_map.cpp)
target_include_directories(quorvel_session PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Some of these are defined in list files read later (src/adhoc), hence the generator
# expressions; a piece not yet in the tree is simply left out.
target_link_libraries(quorvel_session
  PUBLIC quorvel_thirdparty quorvel_hmac quorvel_text
    $<TARGET_NAME_IF_EXISTS:quorvel_desktop>
    $<TARGET_NAME_IF_EXISTS:quorvel_relay>
    $<TARGET_NAME_IF_EXISTS:quorvel_logger>
  PRIVATE quorvel_warnings)
