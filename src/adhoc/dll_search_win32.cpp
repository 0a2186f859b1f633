#include "adhoc/dll_search.hpp"

#include <windows.h>

namespace quorvel::adhoc {

void restrict_dll_search() {
  // Takes the current folder out of the search for callers that name a full path with
  // LOAD_WITH_ALTERED_SEARCH_PATH, which the default directories below do not cover.
  SetDllDirectoryW(L"");
  // From here on LoadLibrary and LoadLibraryEx without search flags (the delay-load helper
  // among them) look in System32 only: not the program's folder, not the current one,
  // not PATH. Failing that there is nothing better to do than to carry on.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace quorvel::adhoc
