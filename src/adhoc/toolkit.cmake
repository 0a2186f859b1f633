# quorvel_toolkit: the WindowToolkit renderer, one portable core (renderer_core.cpp) over
# the platform's native layer, Win32 on Windows and FLTK 1.3 elsewhere, each with its
# fonts, and the text layout both share.
if(QUORVEL_BUILD_GUI)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  if(WIN32)
    add_library(quorvel_toolkit STATIC ${dir}/renderer_core.cpp ${dir}/window_win32.cpp ${dir}/font_win32.cpp
                ${dir}/dpi_win32.cpp ${dir}/text_render.cpp)
    target_link_libraries(quorvel_toolkit PUBLIC user32 gdi32)
  else()
    find_library(FLTK_LIB NAMES fltk REQUIRED)
    find_path(FLTK_INCLUDE FL/Fl.H REQUIRED)
    find_package(Fontconfig REQUIRED)
    find_package(Freetype REQUIRED)
    add_library(quorvel_toolkit STATIC ${dir}/renderer_core.cpp ${dir}/window_fltk.cpp ${dir}/font_fltk.cpp
                ${dir}/text_render.cpp)
    target_include_directories(quorvel_toolkit SYSTEM PRIVATE ${FLTK_INCLUDE})
    target_link_libraries(quorvel_toolkit PUBLIC ${FLTK_LIB} Fontconfig::Fontconfig Freetype::Freetype X11::X11)
  endif()
  quorvel_export_headers(quorvel_toolkit adhoc)
  target_link_libraries(quorvel_toolkit PUBLIC quorvel_layout quorvel_thirdparty quorvel_platform PRIVATE quorvel_text quorvel_warnings)
endif()
