// Stands in for a DLL an attacker leaves in the download folder under a system DLL's name.
#include "planted_marker.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) leave_marker(self);
  return TRUE;
}
