# Windows: system DLLs that are not KnownDLLs are delay-loaded, so none of them is looked
# up before wWinMain has limited the DLL search to System32 (a winhttp.dll planted beside
# the downloaded .exe would otherwise load first). For each one a delay-import library with
# the import library's own name is made in a folder searched before MinGW's, so every
# target's plain `-lwinhttp` picks it up. The functions come from MinGW's import library.
set(QUORVEL_DELAY_LOADED winhttp crypt32 bcrypt iphlpapi powrprof wtsapi32 netapi32 secur32 dwmapi
    d3d11 dxgi
    CACHE STRING "System DLLs the Windows build delay-loads")
set(QUORVEL_DELAYLIB_DIR ${CMAKE_BINARY_DIR}/delayimp)
file(MAKE_DIRECTORY ${QUORVEL_DELAYLIB_DIR})
find_program(QUORVEL_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
find_program(QUORVEL_MINGW_NM NAMES x86_64-w64-mingw32-nm REQUIRED)

foreach(lib ${QUORVEL_DELAY_LOADED})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=lib${lib}.a
                  OUTPUT_VARIABLE implib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${implib}" OR NOT EXISTS "${implib}")
    message(FATAL_ERROR "no MinGW import library for ${lib}")
  endif()
  set(out ${QUORVEL_DELAYLIB_DIR}/lib${lib}.a)
  # recipe-2: made with relative names (below); libraries of the older recipe are remade.
  if(EXISTS ${out} AND EXISTS ${QUORVEL_DELAYLIB_DIR}/recipe-2 AND NOT ${implib} IS_NEWER_THAN ${out})
    continue()
  endif()
  execute_process(COMMAND ${QUORVEL_MINGW_NM} ${implib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${implib}")
  endif()
  # The DLL's own name as the import library spells it (what the loader will look for).
  execute_process(COMMAND ${QUORVEL_DLLTOOL} --identify ${implib} OUTPUT_VARIABLE dllname
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR dllname STREQUAL "")
    message(FATAL_ERROR "cannot tell which DLL ${implib} imports from")
  endif()
  string(REGEX MATCHALL "I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
  list(TRANSFORM imports REPLACE "^I __imp_" "")
  list(REMOVE_DUPLICATES imports)
  list(JOIN imports "\n" exports)
  file(WRITE ${QUORVEL_DELAYLIB_DIR}/${lib}.def "LIBRARY ${dllname}\nEXPORTS\n${exports}\n")
  # Relative names: dlltool names its symbols after the output path, and a build path in
  # the symbol table changes the release's symbol file (and the exe's debug link CRC).
  execute_process(COMMAND ${QUORVEL_DLLTOOL} --input-def ${lib}.def --dllname ${dllname}
                          --output-delaylib lib${lib}.a
                  WORKING_DIRECTORY ${QUORVEL_DELAYLIB_DIR}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool could not make a delay-import library for ${lib}: ${err}")
  endif()
endforeach()
file(TOUCH ${QUORVEL_DELAYLIB_DIR}/recipe-2)
# Searched by a path relative to the build tree (links run there): ld orders the import
# sections it gathers by their archives' paths, so an absolute path put the libraries before
# or after MinGW's own (/tmp/… before /usr/…, /work/… after) and moved the import table
# (measured: two clones' exes differed in 19 570 bytes).
file(RELATIVE_PATH QUORVEL_DELAYLIB_REL ${CMAKE_BINARY_DIR} ${QUORVEL_DELAYLIB_DIR})
add_link_options(-L${QUORVEL_DELAYLIB_REL})
