// Where the process may load DLLs from. Windows only.
#pragma once

namespace quorvel::adhoc {

// Limits every later DLL load of the process, the delay-loaded system DLLs included, to
// System32: the program is started from Downloads, where anything may lie beside it.
// Call it first thing in wWinMain, before anything that may load a DLL.
void restrict_dll_search();

}  // namespace quorvel::adhoc
