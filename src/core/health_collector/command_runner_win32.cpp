// CommandRunner on Windows: programs started by their full System32 path with System32 as
// the current folder, no console window, only their own pipe handles inherited, output in the
// OEM code page decoded, and a time limit after which the process is ended.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "core/health_collector/health_collector.hpp"
#include "core/health_collector/sources_win32.hpp"
#include "core/platform/win32_error.hpp"

namespace quorvel::health {

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

std::string last_error(const std::string& what) {
  const DWORD code = GetLastError();
  return what + ": " + platform::win32_error_text(code);
}

void quote_into(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

std::string from_oem(const std::string& bytes) {
  if (bytes.empty()) return "";
  int n =
      MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return narrow(w);
}

std::wstring system_directory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) throw SourceError(last_error("GetSystemDirectory"));
  return std::wstring(buf, n);
}

bool is_absolute(const std::wstring& p) {
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
         p.rfind(L"\\\\", 0) == 0;
}

// The attribute list of one run: exactly the handles its child may inherit.
struct AttributeList {
  std::vector<unsigned char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

std::wstring Win32CommandRunner::program_path(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (!is_absolute(name)) throw SourceError("cannot run " + program + ": a relative path");
    return name;
  }
  // Never a search: the folder the client runs from is Downloads, where a planted
  // powershell.exe would otherwise run first with the customer's rights.
  const std::wstring sys = system_directory();
  std::wstring lower = name;
  for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
  if (lower == L"powershell" || lower == L"powershell.exe")
    return sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  return sys + L"\\" + name + (lower.find(L'.') == std::wstring::npos ? L".exe" : L"");
}

std::wstring Win32CommandRunner::command_line(const std::string& program,
                                              const std::vector<std::string>& args) {
  std::wstring out;
  quote_into(out, widen(program));
  for (const auto& a : args) {
    out += L' ';
    quote_into(out, widen(a));
  }
  return out;
}

CommandResult Win32CommandRunner::run(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit, unsigned creation_flags) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle read_end, write_end, null_in, null_err;
  if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) throw SourceError(last_error("CreatePipe"));
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  null_err.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  if (!null_in.h || null_in.h == INVALID_HANDLE_VALUE || !null_err.h ||
      null_err.h == INVALID_HANDLE_VALUE)
    throw SourceError(last_error("open NUL"));
  const std::wstring application = program_path(program);
  const std::wstring folder = system_directory();

  // Only these three handles go to the child: with plain inheritance it would also get
  // every other inheritable handle of the process, such as the pipe of a run going on at
  // the same time, and hold that run's output open after its own child had ended.
  HANDLE inherited[] = {null_in.h, write_end.h, null_err.h};
  AttributeList attrs;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  attrs.storage.resize(attr_size);
  attrs.list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.data());
  if (!InitializeProcThreadAttributeList(attrs.list, 1, 0, &attr_size)) {
    attrs.list = nullptr;
    throw SourceError(last_error("InitializeProcThreadAttributeList"));
  }
  if (!UpdateProcThreadAttribute(attrs.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr))
    throw SourceError(last_error("UpdateProcThreadAttribute"));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = write_end.h;
  si.StartupInfo.hStdError = null_err.h;
  si.lpAttributeList = attrs.list;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(program, args);
  // The job ends the whole tree on a time-out (cmd's children hold the pipe too).
  Handle job;
  job.h = CreateJobObjectW(nullptr, nullptr);
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &lim, sizeof lim);
  }
  // The program by its full path, started in the system folder: nothing is looked up in
  // the client's folder or the current one.
  BOOL ok = CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           creation_flags | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                           nullptr, folder.c_str(), &si.StartupInfo, &pi);
  if (!ok) throw SourceError(last_error("cannot run " + program));
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  if (job.h) AssignProcessToJobObject(job.h, pi.hProcess);
  ResumeThread(pi.hThread);
  write_end.reset();  // the child holds the only write end now

  // Read on a thread of our own so a child that writes a lot never blocks on a full pipe,
  // and so the read can be cancelled if something outside the job still holds the pipe.
  struct Reader {
    HANDLE pipe;
    std::string raw;
    static DWORD WINAPI main(void* self) {
      auto* r = static_cast<Reader*>(self);
      char buf[4096];
      DWORD got = 0;
      while (ReadFile(r->pipe, buf, sizeof buf, &got, nullptr) && got > 0) r->raw.append(buf, got);
      return 0;
    }
  } reader{read_end.h, {}};
  Handle reader_thread;
  reader_thread.h = CreateThread(nullptr, 0, &Reader::main, &reader, 0, nullptr);
  if (!reader_thread.h) {
    TerminateProcess(pi.hProcess, 1);
    throw SourceError(last_error("CreateThread"));
  }
  auto finish_reading = [&] {
    if (WaitForSingleObject(reader_thread.h, 5000) != WAIT_OBJECT_0) {
      CancelSynchronousIo(reader_thread.h);
      WaitForSingleObject(reader_thread.h, INFINITE);
    }
  };
  DWORD wait =
      WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::max<long long>(0, limit.count())));
  if (wait != WAIT_OBJECT_0) {
    if (job.h) TerminateJobObject(job.h, 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    finish_reading();
    throw SourceError(program + ": timed out");
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // Children that outlive it keep the pipe open: end them so the read finishes.
  if (job.h) TerminateJobObject(job.h, 0);
  finish_reading();
  const std::string& raw = reader.raw;
  CommandResult r;
  r.exit_status = static_cast<int>(code);
  r.output = from_oem(raw);
  return r;
}

}  // namespace quorvel::health
