// What a planted program or DLL does when it runs: leaves "<its own path>.ran" beside itself,
// so a test can tell that it was run or loaded, and from where.
#pragma once

#include <windows.h>

inline void leave_marker(HMODULE self) {
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  lstrcatW(path, L".ran");
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
}
