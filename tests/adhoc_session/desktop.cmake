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
