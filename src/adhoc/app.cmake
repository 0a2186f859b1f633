# quorvel_layout: the one layout both window renderers share.
add_library(quorvel_layout STATIC ${CMAKE_CURRENT_LIST_DIR}/layout.cpp)
quorvel_export_headers(quorvel_layout adhoc)
target_link_libraries(quorvel_layout PUBLIC quorvel_thirdparty PRIVATE quorvel_warnings)

# quorvel_app: AdhocApp and its screens, portable over the window toolkit port.
add_library(quorvel_app STATIC ${CMAKE_CURRENT_LIST_DIR}/adhoc_app.cpp)
quorvel_export_headers(quorvel_app adhoc)
target_link_libraries(quorvel_app PUBLIC quorvel_layout quorvel_thirdparty quorvel_logger quorvel_session
                      PRIVATE quorvel_image quorvel_text quorvel_warnings)

# The program: main wires every piece.
set(QUORVEL_APP_PIECES quorvel_toolkit quorvel_portal quorvel_cmdline quorvel_http quorvel_session
    quorvel_frames quorvel_desktop quorvel_image quorvel_health quorvel_logger)
if(QUORVEL_BUILD_GUI)
  if(WIN32)
    add_executable(quorvel-adhoc WIN32 ${CMAKE_CURRENT_LIST_DIR}/main.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/dll_search_win32.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/quorvel-adhoc.rc)
    target_link_options(quorvel-adhoc PRIVATE -mwindows -municode)
    target_link_libraries(quorvel-adhoc PRIVATE shell32)
  else()
    add_executable(quorvel-adhoc ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  endif()
  # The program stands at the top of its build tree: build/<preset>/quorvel-adhoc[.exe].
  set_target_properties(quorvel-adhoc PROPERTIES OUTPUT_NAME quorvel-adhoc
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_libraries(quorvel-adhoc PRIVATE quorvel_app ${QUORVEL_APP_PIECES} quorvel_warnings)
endif()
