// Where the process may load DLLs from. Windows only.
#pragma once

namespace quorvel::adhoc {

// Limits every later DLL load of the process, the delay-loaded system DLLs included, to
// System32: the program is started from Downloads, where anything may lie beside it.
// Then loads, by full System32 path, the system DLLs that the system DLLs it uses load by
// name, so no loader that ignores the limit can take one from elsewhere later.
// Call it first thing in wWinMain, before anything that may load a DLL.
void restrict_dll_search();

}  // namespace quorvel::adhoc
