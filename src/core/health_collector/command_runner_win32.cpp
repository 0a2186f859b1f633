// CommandRunner on Windows: programs started by their full System32 path with System32 as
// the current folder, no console window, only their own pipe handles inherited, output in the
// OEM code page decoded, and a time limit after which the process is ended.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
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
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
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

OutputPipe create_output_pipe() {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\quorvel-output-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  // One instance, created here first: nobody else can take the other end.
  Handle read;
  read.h = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
  if (read.h == INVALID_HANDLE_VALUE) throw SourceError(last_error("CreateNamedPipe"));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE write = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (write == INVALID_HANDLE_VALUE) throw SourceError(last_error("open the output pipe"));
  OutputPipe p{read.h, write};
  read.h = nullptr;
  return p;
}

OutputEnd read_output(HANDLE pipe, HANDLE exited, std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds grace, const std::function<void()>& on_exit,
                      std::string& out) {
  using clock = std::chrono::steady_clock;
  // On the heap: a read that will not end even when cancelled still owns it (see below).
  struct Read {
    OVERLAPPED ov{};
    char buf[4096];
  };
  auto read = std::make_unique<Read>();
  Handle event;
  event.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event.h) throw SourceError(last_error("CreateEvent"));
  auto end_by = deadline;
  bool watching_exit = exited != nullptr;
  for (;;) {
    read->ov = OVERLAPPED{};
    read->ov.hEvent = event.h;
    ResetEvent(event.h);
    DWORD got = 0;
    if (!ReadFile(pipe, read->buf, sizeof read->buf, nullptr, &read->ov)) {
      const DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return OutputEnd::complete;  // ERROR_BROKEN_PIPE: all closed
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_by - clock::now());
        const DWORD wait_ms = static_cast<DWORD>(std::max<long long>(0, left.count()));
        HANDLE waits[2] = {event.h, exited};
        const DWORD w = WaitForMultipleObjects(watching_exit ? 2 : 1, waits, FALSE, wait_ms);
        if (w == WAIT_OBJECT_0) break;
        if (w == WAIT_OBJECT_0 + 1) {
          watching_exit = false;
          on_exit();
          end_by = std::min(deadline, clock::now() + grace);
          continue;
        }
        // The deadline: cancel the read and let it complete before its buffer goes.
        CancelIoEx(pipe, &read->ov);
        if (WaitForSingleObject(event.h, 2000) == WAIT_OBJECT_0) {
          if (GetOverlappedResult(pipe, &read->ov, &got, FALSE)) out.append(read->buf, got);
        } else {
          // A read that even a cancel does not end keeps its buffer and event for good.
          read.release();
          event.h = nullptr;
        }
        return OutputEnd::timed_out;
      }
    }
    if (!GetOverlappedResult(pipe, &read->ov, &got, FALSE)) return OutputEnd::complete;
    out.append(read->buf, got);
  }
}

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
  const OutputPipe pipe = create_output_pipe();
  read_end.h = pipe.read;
  write_end.h = pipe.write;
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

  // Read while the child runs so a child that writes a lot never blocks on a full pipe.
  // The read ends by the deadline whatever holds the pipe: a process outside the job (a
  // console host, a program the child handed its output to) is beyond TerminateJobObject.
  const auto deadline =
      std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(0));
  std::string raw;
  bool exited = false;
  const OutputEnd end = read_output(
      read_end.h, pi.hProcess, deadline, std::chrono::seconds(5),
      [&] {
        exited = true;
        // Children that outlive it keep the pipe open.
        if (job.h) TerminateJobObject(job.h, 0);
      },
      raw);
  if (end == OutputEnd::complete && !exited) {
    // The output ended first: the child is on its way out, or runs on without it.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    exited =
        WaitForSingleObject(
            pi.hProcess, static_cast<DWORD>(std::max<long long>(0, left.count()))) == WAIT_OBJECT_0;
    if (exited && job.h) TerminateJobObject(job.h, 0);
  }
  if (!exited || end == OutputEnd::timed_out) {
    if (job.h) TerminateJobObject(job.h, 1);
    TerminateProcess(pi.hProcess, 1);
    throw SourceError(program + ": timed out");
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CommandResult r;
  r.exit_status = static_cast<int>(code);
  r.output = from_oem(raw);
  return r;
}

}  // namespace quorvel::health
