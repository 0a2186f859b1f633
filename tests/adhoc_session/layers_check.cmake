# Layers point down only: core/ includes nothing of adhoc_session/ or adhoc/, adhoc_session/
# nothing of adhoc/, and neither reads the build-time settings (main hands them down).
# Run as: cmake -DSRC=<repo>/src -P layers_check.cmake
set(rules
  "core|#include[ \t]*[<\"](adhoc/|adhoc_session/|quorvel/settings\\.hpp)"
  "adhoc_session|#include[ \t]*[<\"](adhoc/|quorvel/settings\\.hpp)")
set(broken "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 dir)
  list(SUBLIST parts 1 -1 pattern_parts)
  list(JOIN pattern_parts "|" pattern)
  file(GLOB_RECURSE files "${SRC}/${dir}/*.cpp" "${SRC}/${dir}/*.hpp" "${SRC}/${dir}/*.h")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" hits REGEX "${pattern}")
    foreach(h IN LISTS hits)
      file(RELATIVE_PATH rel "${SRC}" "${f}")
      string(APPEND broken "  ${rel}: ${h}\n")
    endforeach()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "includes that point up a layer:\n${broken}")
endif()
message(STATUS "layers: every include points down")
