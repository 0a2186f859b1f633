# quorvel_toolkit: the WindowToolkit renderers, Win32 on Windows and FLTK 1.3 elsewhere,
# with the text layout both share.
if(QUORVEL_BUILD_GUI)
  if(WIN32)
    add_library(quorvel_toolkit STATIC ${CMAKE_CURRENT_LIST_DIR}/window_win32.cpp
                ${CMAKE_CURRENT_LIST_DIR}/text_render.cpp)
    target_link_libraries(quorvel_toolkit PUBLIC user32 gdi32)
  else()
    find_library(FLTK_LIB NAMES fltk REQUIRED)
    find_path(FLTK_INCLUDE FL/Fl.H REQUIRED)
    find_package(Fontconfig REQUIRED)
    find_package(Freetype REQUIRED)
    add_library(quorvel_toolkit STATIC ${CMAKE_CURRENT_LIST_DIR}/window_fltk.cpp
                ${CMAKE_CURRENT_LIST_DIR}/text_render.cpp)
    target_include_directories(quorvel_toolkit SYSTEM PRIVATE ${FLTK_INCLUDE})
    target_link_libraries(quorvel_toolkit PUBLIC ${FLTK_LIB} Fontconfig::Fontconfig Freetype::Freetype X11::X11)
  endif()
  quorvel_export_headers(quorvel_toolkit adhoc)
  target_link_libraries(quorvel_toolkit PUBLIC quorvel_layout quorvel_thirdparty PRIVATE quorvel_text quorvel_warnings)
endif()
