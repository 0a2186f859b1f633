# quorvel_desktop: monitor numbering and the input vocabulary plus the screen capturer, input
# injector and clipboard adapters of the platform being built, the pointer drawn into grabs,
# and the sources that tell whether the screen can be shown and whether the window in front
# runs elevated.
add_library(quorvel_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/monitors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cursor_blend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_rules.cpp)
if(WIN32)
  target_sources(quorvel_desktop PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/win_dpi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screen_capturer_gdi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_injector_sendinput.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_source_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/integrity_source_win32.cpp)
  target_link_libraries(quorvel_desktop PUBLIC gdi32 user32 dwmapi wtsapi32 advapi32)
else()
  target_sources(quorvel_desktop PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/x11_display.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screen_capturer_xshm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_injector_xtest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_source_x11.cpp)
  target_link_libraries(quorvel_desktop PUBLIC X11::X11 X11::Xext X11::Xtst X11::Xrandr X11::Xfixes)
endif()
quorvel_export_headers(quorvel_desktop adhoc_session)
target_link_libraries(quorvel_desktop PUBLIC quorvel_thirdparty quorvel_platform PRIVATE quorvel_text quorvel_warnings)
