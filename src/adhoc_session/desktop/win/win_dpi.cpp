#include "adhoc_session/desktop/win/win_dpi.hpp"

#include <windows.h>

#include <mutex>

namespace quorvel::session {

void ensure_per_monitor_dpi_awareness() {
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    auto set_context = user32 ? reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
                                    GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                              : nullptr;
    if (set_context) {
      // Fails with access denied when the manifest already chose: that choice stands.
      set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    } else {
      SetProcessDPIAware();
    }
  });
}

}  // namespace quorvel::session
