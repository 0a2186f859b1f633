# Dependencies, warnings and the test helper shared by every target.
find_package(Threads REQUIRED)

# ccache when installed (scripts/bootstrap installs it): a second build of an unchanged tree
# compiles nothing. CCACHE_BASEDIR lets two checkouts at different paths share the cache.
find_program(QUORVEL_CCACHE ccache)
if(QUORVEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${QUORVEL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${QUORVEL_CCACHE})
endif()

add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
# scripts/test builds every tree with warnings as errors; a plain preset keeps them warnings
# (a newer compiler's new warning should not stop someone's build).
option(QUORVEL_WERROR "Treat warnings as errors" OFF)
if(QUORVEL_WERROR)
  target_compile_options(quorvel_warnings INTERFACE -Werror)
endif()

# Headers and libraries every module may use: Boost.Asio, nlohmann::json, spdlog/fmt, stb.
add_library(quorvel_thirdparty INTERFACE)
target_include_directories(quorvel_thirdparty INTERFACE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(quorvel_thirdparty INTERFACE Threads::Threads)

if(WIN32)
  # Debian's headers, reached through links of our own: adding /usr/include would pull in glibc.
  set(QUORVEL_TP_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty-include)
  file(MAKE_DIRECTORY ${QUORVEL_TP_INCLUDE})
  foreach(dir boost nlohmann spdlog fmt stb)
    if(NOT EXISTS ${QUORVEL_TP_INCLUDE}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${QUORVEL_TP_INCLUDE}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(quorvel_thirdparty SYSTEM INTERFACE ${QUORVEL_TP_INCLUDE} ${QUORVEL_TP_INCLUDE}/stb)
  target_compile_definitions(quorvel_thirdparty INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000006 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
    SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
  target_compile_options(quorvel_thirdparty INTERFACE -Wa,-mbig-obj)
  target_link_libraries(quorvel_thirdparty INTERFACE ws2_32 mswsock)
  # Static runtime: the executable imports system DLLs only.
  add_link_options(-static -static-libgcc -static-libstdc++)
  include(${CMAKE_CURRENT_LIST_DIR}/delay_imports.cmake)

  # libjpeg-turbo cross-built by scripts/windows-deps into a cache outside the repo.
  set(WINDOWS_DEPS_DIR "$ENV{HOME}/.cache/quorvel-deps/mingw64-r2" CACHE PATH "Cross-built static libraries")
  if(NOT EXISTS ${WINDOWS_DEPS_DIR}/lib/libjpeg.a)
    message(FATAL_ERROR "libjpeg-turbo for Windows missing in ${WINDOWS_DEPS_DIR}: run scripts/windows-deps")
  endif()
  add_library(quorvel_jpeg STATIC IMPORTED GLOBAL)
  set_target_properties(quorvel_jpeg PROPERTIES
    IMPORTED_LOCATION ${WINDOWS_DEPS_DIR}/lib/libjpeg.a
    INTERFACE_INCLUDE_DIRECTORIES ${WINDOWS_DEPS_DIR}/include)
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(JPEG REQUIRED)
  find_package(X11 REQUIRED)
  target_include_directories(quorvel_thirdparty SYSTEM INTERFACE /usr/include/stb)
  target_link_libraries(quorvel_thirdparty INTERFACE Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog)
  add_library(quorvel_jpeg INTERFACE)
  target_link_libraries(quorvel_jpeg INTERFACE JPEG::JPEG)
endif()

# quorvel_export_headers(target module ...): the target's public include root holds only the
# named modules (folders under src/, e.g. core/net), as links into src/ staged in the build
# tree. A target sees another module's headers only by linking a target that exports them;
# the include spelling stays "core/net/http_client.hpp". One root per module, shared by the
# targets built from that folder.
function(quorvel_export_headers target)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  foreach(module ${ARGN})
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${module})
      message(FATAL_ERROR "quorvel_export_headers(${target}): no module src/${module}")
    endif()
    string(REPLACE "/" "_" root_name ${module})
    set(root ${CMAKE_BINARY_DIR}/include/${root_name})
    get_filename_component(parent ${root}/${module} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    set(link_target "")
    if(IS_SYMLINK ${root}/${module})
      file(READ_SYMLINK ${root}/${module} link_target)
    endif()
    # (Re)made when missing or left pointing at another checkout.
    if(NOT link_target STREQUAL "${PROJECT_SOURCE_DIR}/src/${module}")
      file(REMOVE ${root}/${module})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${module} ${root}/${module} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()

# GoogleTest: Debian's package natively, its sources for the cross build.
if(QUORVEL_BUILD_TESTS)
  if(WIN32)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    add_library(quorvel_gtest INTERFACE)
    target_link_libraries(quorvel_gtest INTERFACE gtest gmock gtest_main)
    # Each Windows test runs under Wine in the build's own prefix (scripts/wine-prefix).
    set(QUORVEL_TEST_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
  else()
    find_package(GTest REQUIRED)
    add_library(quorvel_gtest INTERFACE)
    target_link_libraries(quorvel_gtest INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)
    set(QUORVEL_TEST_ENV "")
  endif()
endif()

# A sanitizer tree's tests carry the sanitizers' options and the suppression files themselves,
# so `ctest` run by hand there behaves as scripts/test's run: fontconfig's leaks and the races
# inside uninstrumented libraries are suppressed, and the first error stops the test.
set(QUORVEL_SANITIZER_ENV "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(QUORVEL_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()

# quorvel_add_test(NAME SOURCES a.cpp ... LIBS lib ... [ENV K=V ...] [LABELS l ...] [TIMEOUT s])
# One executable, one ctest entry; cross builds run it through CMAKE_CROSSCOMPILING_EMULATOR.
function(quorvel_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quorvel_gtest quorvel_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${QUORVEL_TEST_ENV};${QUORVEL_SANITIZER_ENV};QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORVEL_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}"
    LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  # Tests that drive the shared X display (pointer, keyboard, clipboard, windows) run one at a time.
  if("display" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK display)
  endif()
endfunction()

# Release identity and reproducibility: the same commit built anywhere gives the same bytes.
# The commit is asked of git at configure time unless given; "-dirty" marks uncommitted edits.
set(QUORVEL_BUILD_COMMIT "" CACHE STRING "Commit the build is made from (empty: asked of git)")
set(QUORVEL_COMMIT "${QUORVEL_BUILD_COMMIT}")
if(QUORVEL_COMMIT STREQUAL "")
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE QUORVEL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR QUORVEL_COMMIT STREQUAL "")
    set(QUORVEL_COMMIT "unknown")
  else()
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT dirty STREQUAL "")
      string(APPEND QUORVEL_COMMIT "-dirty")
    endif()
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${CMAKE_BINARY_DIR}/generated/quorvel/build_info.h @ONLY)
# No build path reaches an object (sources, the build tree's include links, the cross-built
# libraries); the linker takes the PE timestamp from SOURCE_DATE_EPOCH (scripts/release sets
# it to the commit's time); archives carry no dates or owners; __DATE__/__TIME__ are refused.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=/quorvel;-Wdate-time>")
string(FIND "${CMAKE_BINARY_DIR}/" "${PROJECT_SOURCE_DIR}/" inside)
if(NOT inside EQUAL 0)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=/quorvel-build>")
endif()
if(WIN32)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${WINDOWS_DEPS_DIR}=/quorvel-deps>")
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
