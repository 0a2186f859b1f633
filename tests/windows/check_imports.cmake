cmake_minimum_required(VERSION 3.25)
# cmake -DOBJDUMP=... -DEXE=... -P check_imports.cmake
# Fails unless every DLL in the executable's static import table is one the loader takes
# from System32 whatever lies beside the executable: a KnownDLL, or ntdll (always loaded
# first). Everything else has to be delay-loaded after the DLL search is limited.
set(allowed advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll gdiplus.dll
    imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll oleaut32.dll
    psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll wldap32.dll
    ws2_32.dll ntdll.dll)
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
if(NOT names)
  message(FATAL_ERROR "no import table found in ${EXE}")
endif()
set(bad "")
foreach(n ${names})
  string(REGEX REPLACE "^DLL Name: " "" dll "${n}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  message(STATUS "imports ${dll}")
  if(NOT lower IN_LIST allowed)
    list(APPEND bad ${dll})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "static imports that are not KnownDLLs (a copy beside the .exe would load first): ${bad}; "
                      "add them to QUORVEL_DELAY_LOADED (cmake/delay_imports.cmake)")
endif()
