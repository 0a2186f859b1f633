// Windows: an unhandled-exception filter hands the fault to a thread started at install
// time, which writes the line and the minidump and then ends the process. The faulting
// thread may have no stack left (a stack overflow) or hold locks, so it only signals and
// waits; dbghelp is loaded at install time by its System32 path (never searched for) and
// nothing is loaded or allocated once the fault has happened.
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include "core/platform/crash_handler.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::crash {

namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

struct State {
  wchar_t log_file[MAX_PATH * 2] = {};
  wchar_t dump_prefix[MAX_PATH * 2] = {};  // <log folder>\quorvel-crash-
  char logger_name[64] = {};
  // The exe's preferred base as its file says: addr2line works in those addresses, and the
  // loaded base differs under ASLR.
  ULONGLONG preferred_base = 0;
  MiniDumpWriteDumpFn write_dump = nullptr;
  HANDLE fault_event = nullptr;
  EXCEPTION_POINTERS* pointers = nullptr;
  DWORD thread_id = 0;
  volatile LONG claimed = 0;
};

State g_state;

const char* fault_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW:
      return "integer overflow";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "misaligned access";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "array bounds exceeded";
    case EXCEPTION_BREAKPOINT:
      return "breakpoint";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return "floating-point division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION:
      return "invalid floating-point operation";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION:
      return "non-continuable exception";
    case 0xC0000409:
      return "stack buffer overrun";  // STATUS_STACK_BUFFER_OVERRUN
    default:
      return nullptr;
  }
}

ULONGLONG file_image_base(const wchar_t* path) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  unsigned char head[4096];
  DWORD got = 0;
  const BOOL ok = ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  if (!ok || got < sizeof(IMAGE_DOS_HEADER)) return 0;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
      static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > got) {
    return 0;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(head + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return 0;
  }
  return nt->OptionalHeader.ImageBase;
}

// The module's file name without its folder, as UTF-8; "?" when unknown.
void module_name(HMODULE module, char* out, size_t size) {
  wchar_t path[MAX_PATH * 2];
  const DWORD n = module ? GetModuleFileNameW(module, path, MAX_PATH * 2) : 0;
  if (n == 0 || n >= MAX_PATH * 2) {
    std::snprintf(out, size, "?");
    return;
  }
  const wchar_t* base = path;
  for (const wchar_t* p = path; *p; ++p) {
    if (*p == L'\\' || *p == L'/') base = p + 1;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, base, -1, out, static_cast<int>(size), nullptr, nullptr) ==
      0) {
    std::snprintf(out, size, "?");
  }
}

void append_line(const char* text, int len) {
  HANDLE f = CreateFileW(g_state.log_file, FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(f, text, static_cast<DWORD>(len), &written, nullptr);
    FlushFileBuffers(f);
    CloseHandle(f);
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(out, text, static_cast<DWORD>(len), &written, nullptr);
  }
}

void report() {
  EXCEPTION_POINTERS* ep = g_state.pointers;
  const EXCEPTION_RECORD* rec = ep ? ep->ExceptionRecord : nullptr;
  const DWORD code = rec ? rec->ExceptionCode : 0;
  const auto address = reinterpret_cast<ULONGLONG>(rec ? rec->ExceptionAddress : nullptr);

  // The module holding the faulting instruction, found without the loader lock.
  MEMORY_BASIC_INFORMATION mbi{};
  HMODULE module = nullptr;
  if (address && VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) == sizeof mbi &&
      mbi.Type == MEM_IMAGE) {
    module = static_cast<HMODULE>(mbi.AllocationBase);
  }
  char name[MAX_PATH * 3];
  module_name(module, name, sizeof name);

  char where[MAX_PATH * 3 + 64];
  if (module) {
    const ULONGLONG offset = address - reinterpret_cast<ULONGLONG>(module);
    if (module == GetModuleHandleW(nullptr) && g_state.preferred_base) {
      std::snprintf(where, sizeof where, "%s+0x%llx (0x%llx)", name, offset,
                    g_state.preferred_base + offset);
    } else {
      std::snprintf(where, sizeof where, "%s+0x%llx", name, offset);
    }
  } else {
    std::snprintf(where, sizeof where, "0x%llx", address);
  }

  SYSTEMTIME t{};
  GetLocalTime(&t);
  wchar_t dump_path[MAX_PATH * 2 + 64];
  std::swprintf(dump_path, sizeof dump_path / sizeof dump_path[0],
                L"%ls%04u%02u%02u-%02u%02u%02u-%lu.dmp", g_state.dump_prefix, t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, GetCurrentProcessId());
  bool dumped = false;
  if (g_state.write_dump) {
    HANDLE f = CreateFileW(dump_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      MINIDUMP_EXCEPTION_INFORMATION info{};
      info.ThreadId = g_state.thread_id;
      info.ExceptionPointers = ep;
      info.ClientPointers = FALSE;
      dumped =
          g_state.write_dump(GetCurrentProcess(), GetCurrentProcessId(), f,
                             static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo),
                             ep ? &info : nullptr, nullptr, nullptr) != FALSE;
      CloseHandle(f);
      if (!dumped) DeleteFileW(dump_path);
    }
  }
  char dump_utf8[MAX_PATH * 6];
  if (!dumped || WideCharToMultiByte(CP_UTF8, 0, dump_path, -1, dump_utf8, sizeof dump_utf8,
                                     nullptr, nullptr) == 0) {
    std::snprintf(dump_utf8, sizeof dump_utf8, "not written");
  }

  char what[48];
  const char* known = fault_name(code);
  if (known) {
    std::snprintf(what, sizeof what, "%s", known);
  } else {
    std::snprintf(what, sizeof what, "exception 0x%08lx", static_cast<unsigned long>(code));
  }
  char line[MAX_PATH * 12];
  const int len = std::snprintf(
      line, sizeof line,
      "%04u-%02u-%02u %02u:%02u:%02u [CRITICAL] %s: Crash: %s at %s \xE2\x80\x94 dump %s\n",
      t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, g_state.logger_name, what, where,
      dump_utf8);
  if (len > 0) append_line(line, std::min(len, static_cast<int>(sizeof line) - 1));
}

DWORD exit_code() {
  const EXCEPTION_POINTERS* ep = g_state.pointers;
  return ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionCode : 1;
}

// The reporter also ends the process: the faulting thread is then parked in a wait.
// Wine workaround: with the faulting thread ending the process as the reporter thread
// returned, Wine 8 left the process a zombie, its reporter thread in a read of its server
// pipe (crash_test.sh's first case hung until killed); ended from the reporter, with the
// faulting thread parked in Sleep, 6 of 6 cases ended in about 2 s each.
DWORD WINAPI reporter_thread(void*) {
  WaitForSingleObject(g_state.fault_event, INFINITE);
  report();
  TerminateProcess(GetCurrentProcess(), exit_code());
  return 0;
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* ep) {
  // Only the first fault reports; a later one (another thread, or the reporter) waits for
  // the end the first one brings.
  if (InterlockedCompareExchange(&g_state.claimed, 1, 0) == 0) {
    g_state.pointers = ep;
    g_state.thread_id = GetCurrentThreadId();
    SetEvent(g_state.fault_event);
  }
  // Bounded: a reporter stuck in a lock the fault left held must not keep a dead process.
  Sleep(30000);
  TerminateProcess(GetCurrentProcess(),
                   ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionCode : 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

void copy_wide(wchar_t* out, size_t size, const std::wstring& from) {
  const size_t n = from.size() < size - 1 ? from.size() : size - 1;
  std::wmemcpy(out, from.data(), n);
  out[n] = L'\0';
}

}  // namespace

void install(const std::string& log_file, const std::string& logger_name) {
  const std::wstring log = utf16::widen(log_file);
  const size_t slash = log.find_last_of(L"\\/");
  const std::wstring dir = slash == std::wstring::npos ? std::wstring(L".") : log.substr(0, slash);
  copy_wide(g_state.log_file, sizeof g_state.log_file / sizeof(wchar_t), log);
  copy_wide(g_state.dump_prefix, sizeof g_state.dump_prefix / sizeof(wchar_t),
            dir + L"\\quorvel-crash-");
  std::snprintf(g_state.logger_name, sizeof g_state.logger_name, "%s", logger_name.c_str());

  wchar_t exe[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
  if (n > 0 && n < MAX_PATH * 2) g_state.preferred_base = file_image_base(exe);

  if (!g_state.write_dump) {
    wchar_t system[MAX_PATH];
    const UINT len = GetSystemDirectoryW(system, MAX_PATH);
    if (len > 0 && len < MAX_PATH) {
      const std::wstring path = std::wstring(system, len) + L"\\dbghelp.dll";
      HMODULE dbghelp = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (dbghelp) {
        g_state.write_dump = reinterpret_cast<MiniDumpWriteDumpFn>(
            reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
      }
    }
  }
  if (!g_state.fault_event) {
    g_state.fault_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = g_state.fault_event
                        ? CreateThread(nullptr, 256 * 1024, reporter_thread, nullptr, 0, nullptr)
                        : nullptr;
    if (!thread) return;  // no reporter: the system's own handling stays
    CloseHandle(thread);
  }
  // Room on the installing (main) thread for the filter after a stack overflow: by default
  // the system leaves about a page, less than the exception's dispatch may need.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(on_unhandled);
}

}  // namespace quorvel::crash
