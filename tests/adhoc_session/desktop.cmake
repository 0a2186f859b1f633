# Monitor numbering with a fake capturer (no display), then the real adapters against the
# test display: Xvfb natively, Wine + Xvfb for the Windows build. Adapter tests drive the
# shared display, so they run one at a time (LABELS display).
quorvel_add_test(monitors_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitors_test.cpp
  LIBS quorvel_desktop)

if(WIN32)
  quorvel_add_test(gdi_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gdi_capture_test.cpp
    LIBS quorvel_desktop quorvel_frames LABELS display TIMEOUT 300)
  quorvel_add_test(sendinput_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sendinput_test.cpp
    LIBS quorvel_desktop LABELS display TIMEOUT 300)
  quorvel_add_test(win32_clipboard_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/win32_clipboard_test.cpp
    LIBS quorvel_desktop LABELS display TIMEOUT 300)
else()
  quorvel_add_test(xshm_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/xshm_capture_test.cpp
    LIBS quorvel_desktop quorvel_frames LABELS display TIMEOUT 300)
  quorvel_add_test(xtest_input_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/xtest_input_test.cpp
    LIBS quorvel_desktop LABELS display TIMEOUT 300)
  quorvel_add_test(x11_clipboard_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_clipboard_test.cpp
    LIBS quorvel_desktop LABELS display TIMEOUT 300)
endif()

# Two monitors, one left of the primary, for the Windows build: Xvfb shows Wine one monitor,
# so this runs on an Xorg display with the dummy driver (two_monitor_display.sh), in a Wine
# prefix of its own (its wineserver must see that display). Skipped (77) without Xorg.
if(WIN32)
  add_executable(gdi_two_monitor_test ${CMAKE_CURRENT_LIST_DIR}/gdi_two_monitor_test.cpp)
  target_link_libraries(gdi_two_monitor_test PRIVATE quorvel_desktop quorvel_frames quorvel_session quorvel_portal quorvel_image
    quorvel_gtest quorvel_warnings)
  target_include_directories(gdi_two_monitor_test PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  add_test(NAME gdi_two_monitor_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/two_monitor_display.sh ${CMAKE_BINARY_DIR}/two-monitors
      --wine ${CMAKE_BINARY_DIR}/wineprefix-two-monitors
      -- /usr/lib/wine/wine64 $<TARGET_FILE:gdi_two_monitor_test>)
  set_tests_properties(gdi_two_monitor_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORVEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
