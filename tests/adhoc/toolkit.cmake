# The renderer core against a fake native layer (no display), the renderers' shared text
# layout, and the checks of every screen through the platform's real renderer (they need
# a display: scripts/test provides Xvfb, and the Windows build runs them under Wine on it).
quorvel_add_test(adhoc_renderer_core_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_core_test.cpp ${PROJECT_SOURCE_DIR}/src/adhoc/renderer_core.cpp
                 LIBS quorvel_layout)
# The window-thread checks are on here whatever the build type, so the test sees them.
target_compile_definitions(adhoc_renderer_core_test PRIVATE QUORVEL_WINDOW_THREAD_CHECKS=1)

if(QUORVEL_BUILD_GUI)
  quorvel_add_test(adhoc_text_render_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_render_test.cpp
                   LIBS quorvel_toolkit)
  # quorvel_toolkit_testing: what the window tests ask of the real renderer (its window's
  # properties, the close button, the clipboard, an event pump). Never in the program.
  if(WIN32)
    add_library(quorvel_toolkit_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/toolkit_testing_win32.cpp)
    target_link_libraries(quorvel_toolkit_testing PUBLIC quorvel_toolkit PRIVATE quorvel_text quorvel_warnings)
    set(QUORVEL_GRAB_LIBS user32 gdi32)
  else()
    add_library(quorvel_toolkit_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/toolkit_testing_fltk.cpp)
    target_include_directories(quorvel_toolkit_testing SYSTEM PRIVATE ${FLTK_INCLUDE})
    target_link_libraries(quorvel_toolkit_testing PUBLIC quorvel_toolkit PRIVATE quorvel_warnings)
    set(QUORVEL_GRAB_LIBS X11::X11 X11::Xtst)
  endif()
  target_include_directories(quorvel_toolkit_testing PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  quorvel_add_test(adhoc_toolkit_test
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/toolkit_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screen_grab.cpp
                   LIBS quorvel_toolkit_testing ${QUORVEL_GRAB_LIBS}
                   LABELS display TIMEOUT 300)
  quorvel_add_test(adhoc_screenshot_test
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/screenshot_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screen_grab.cpp
                   LIBS quorvel_app quorvel_toolkit_testing ${QUORVEL_GRAB_LIBS}
                   LABELS display TIMEOUT 300)
endif()

# The Win32 renderer again at 150 % (144 DPI), in a Wine prefix of its own.
if(WIN32 AND QUORVEL_BUILD_GUI)
  set(dpi_prefix ${CMAKE_BINARY_DIR}/wineprefix-144dpi)
  set(dpi_script ${CMAKE_CURRENT_LIST_DIR}/wine_dpi_prefix.sh)
  add_test(NAME adhoc_dpi_prefix_setup COMMAND bash ${dpi_script} setup ${dpi_prefix} 144)
  add_test(NAME adhoc_dpi_prefix_cleanup COMMAND bash ${dpi_script} cleanup ${dpi_prefix})
  add_test(NAME adhoc_screenshot_test_144dpi COMMAND adhoc_screenshot_test)
  set_tests_properties(adhoc_dpi_prefix_setup PROPERTIES FIXTURES_SETUP wine_144dpi TIMEOUT 300)
  set_tests_properties(adhoc_dpi_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine_144dpi)
  set_tests_properties(adhoc_screenshot_test_144dpi PROPERTIES
    FIXTURES_REQUIRED wine_144dpi RESOURCE_LOCK display LABELS display TIMEOUT 300
    ENVIRONMENT "WINEPREFIX=${dpi_prefix};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;QUORVEL_BINARY_DIR=${CMAKE_BINARY_DIR};QUORVEL_EXPECT_SCALE=1.5")
  # Where a capture finds a widget, with layout pixels scaled to device pixels.
  add_test(NAME adhoc_toolkit_desktop_rect_144dpi
           COMMAND adhoc_toolkit_test --gtest_filter=Toolkit.DesktopRect*)
  set_tests_properties(adhoc_toolkit_desktop_rect_144dpi PROPERTIES
    FIXTURES_REQUIRED wine_144dpi RESOURCE_LOCK display LABELS display TIMEOUT 300
    ENVIRONMENT "WINEPREFIX=${dpi_prefix};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
endif()
