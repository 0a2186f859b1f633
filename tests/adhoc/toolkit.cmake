# The renderers' shared text layout, and the screenshot checks of every screen through
# the platform's real renderer (they need a display: scripts/test provides Xvfb, and the
# Windows build runs them under Wine on it).
if(TARGET quorvel_toolkit)
  quorvel_add_test(adhoc_text_render_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_render_test.cpp
                   LIBS quorvel_toolkit)
  if(TARGET quorvel_app)
    if(WIN32)
      set(QUORVEL_GRAB_LIBS user32 gdi32)
    else()
      set(QUORVEL_GRAB_LIBS X11::X11 X11::Xtst)
    endif()
    quorvel_add_test(adhoc_screenshot_test
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/screenshot_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screen_grab.cpp
                     LIBS quorvel_app quorvel_toolkit ${QUORVEL_GRAB_LIBS}
                     LABELS display TIMEOUT 300)
  endif()
endif()
