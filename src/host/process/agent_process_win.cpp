// The agent as a Windows process: no shell, no window, only its three pipe ends inherited
// (a handle list), the host's ends never inheritable, a kill-on-close job where allowed, the
// process handle watched and reads that still block after its end cancelled.
#include <windows.h>

#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include "host/process/agent_process.h"
#include "host/process/library_thread.h"

namespace gamedetect::host {
namespace {

// Owns one handle from the line that opens it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string describe_error(DWORD error) {
  wchar_t* text = nullptr;
  DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(error);
  if (size > 0 && text) {
    int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), utf8.data(), bytes, nullptr,
                        nullptr);
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' '))
      utf8.pop_back();
    message = utf8 + " (" + message + ")";
  }
  if (text) LocalFree(text);
  return message;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// space or a quote, backslashes doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A pipe for one output stream: the host's end overlapped (so that a read can be cancelled
// from another thread), the agent's end plain. Neither is inheritable here. The name is new
// for each try; one already taken (FILE_FLAG_FIRST_PIPE_INSTANCE) means another try.
bool make_output_pipe(Handle& host_end, Handle& agent_end) {
  for (int attempt = 0; attempt < 16 && !host_end; ++attempt) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    wchar_t name[128];
    swprintf(name, 128, L"\\\\.\\pipe\\gamedetect-host-%lu-%p-%lld-%d", GetCurrentProcessId(),
             static_cast<void*>(&host_end), static_cast<long long>(now.QuadPart), attempt);
    host_end = Handle(CreateNamedPipeW(
        name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr));
    if (host_end) {
      agent_end = Handle(CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    }
  }
  return host_end && agent_end;
}

class WinAgentProcess final : public AgentProcess {
 public:
  WinAgentProcess(Handle process, uint32_t pid, Handle job, Handle input, Handle output,
                  Handle error, ProcessSink sink)
      : process_(std::move(process)),
        pid_(pid),
        job_(std::move(job)),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        sink_(std::move(sink)) {
    output_reader_ = start_library_thread([this] { read_loop(output_.get(), true); });
    error_reader_ = start_library_thread([this] { read_loop(error_.get(), false); });
    waiter_ = start_library_thread([this] { wait_loop(); });
  }

  ~WinAgentProcess() override {
    kill();
    if (waiter_.joinable()) waiter_.join();
    stop_reading();
  }

  uint32_t pid() const override { return pid_; }

  bool write(std::string_view bytes) override {
    std::lock_guard lock(input_mutex_);
    while (!bytes.empty() && input_) {
      DWORD written = 0;
      if (!WriteFile(input_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) ||
          written == 0) {
        input_.reset();
        return false;
      }
      bytes.remove_prefix(written);
    }
    return static_cast<bool>(input_);
  }

  void close_input() override {
    std::lock_guard lock(input_mutex_);
    input_.reset();
  }

  void kill() override {
    // The process handle stays open, so the id cannot be reused while it is held.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process_.get(), 1);
  }

  void stop_reading() override {
    SetEvent(stop_.get());
    if (output_reader_.joinable() && output_reader_.get_id() != std::this_thread::get_id())
      output_reader_.join();
    if (error_reader_.joinable() && error_reader_.get_id() != std::this_thread::get_id())
      error_reader_.join();
  }

 private:
  void read_loop(HANDLE pipe, bool is_output) {
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::array<char, 65536> buffer;
    while (true) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = done.get();
      ResetEvent(done.get());
      DWORD n = 0;
      bool ok =
          ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
      if (!ok && GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {done.get(), stop_.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          // Stopped: a pipe end leaked to another process may keep this read open for ever.
          CancelIoEx(pipe, &overlapped);
          GetOverlappedResult(pipe, &overlapped, &n, TRUE);
          return;
        }
        ok = true;
      }
      if (ok) ok = GetOverlappedResult(pipe, &overlapped, &n, TRUE);
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
      if (!ok && GetLastError() == ERROR_MORE_DATA) ok = true;
      if (!ok || n == 0) {
        if (!ok && is_output) sink_(ProcessNote{ProcessNote::Kind::kOutputEnd, {}, {}});
        if (!ok) return;
        continue;
      }
      sink_(ProcessNote{is_output ? ProcessNote::Kind::kOutput : ProcessNote::Kind::kError,
                        std::string(buffer.data(), n),
                        {}});
    }
  }

  void wait_loop() {
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    ProcessEnd end;
    if (GetExitCodeProcess(process_.get(), &code)) end.exit_code = static_cast<int64_t>(code);
    sink_(ProcessNote{ProcessNote::Kind::kExited, {}, end});
  }

  Handle process_;
  uint32_t pid_;
  Handle job_;
  std::mutex input_mutex_;
  Handle input_;
  Handle output_;
  Handle error_;
  Handle stop_;
  ProcessSink sink_;
  std::thread output_reader_;
  std::thread error_reader_;
  std::thread waiter_;
};

// A job that kills what it holds when its last handle closes, that is when the host ends,
// however it ends.
Handle make_kill_on_close_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    job.reset();
  return job;
}

}  // namespace

std::thread start_library_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

std::variant<std::unique_ptr<AgentProcess>, SpawnFailure> AgentProcess::start(
    const SpawnRequest& request, ProcessSink sink) {
  std::wstring program = to_wide(request.program);
  DWORD attributes = GetFileAttributesW(program.c_str());
  if (program.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return SpawnFailure{SpawnFailure::Kind::kNoProgram,
                        "the agent program " + request.program +
                            " does not exist or is not a file: pass the path of gamedetect.exe"};
  }
  auto system_failure = [](const char* what) {
    return SpawnFailure{SpawnFailure::Kind::kSystem,
                        std::string(what) + ": " + describe_error(GetLastError())};
  };

  // Created not inheritable: another thread's CreateProcess in the meantime inherits none of
  // them. The agent's ends are made inheritable only around CreateProcess below, and the
  // host's ends never are, so an end leaked in that window cannot hold the agent's input open.
  HANDLE input_read_raw = nullptr, input_write_raw = nullptr;
  if (!CreatePipe(&input_read_raw, &input_write_raw, nullptr, 0))
    return system_failure("no pipe for the agent");
  Handle input_read(input_read_raw), input_write(input_write_raw);
  Handle output_read, output_write, error_read, error_write;
  if (!make_output_pipe(output_read, output_write) || !make_output_pipe(error_read, error_write)) {
    return system_failure("no pipe for the agent");
  }

  HANDLE inherited[3] = {input_read.get(), output_write.get(), error_write.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_storage(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
    return system_failure("no attribute list");
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } list_guard{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return system_failure("no handle list");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input_read.get();
  startup.StartupInfo.hStdOutput = output_write.get();
  startup.StartupInfo.hStdError = error_write.get();
  startup.lpAttributeList = list;

  std::wstring command_line;
  append_argument(command_line, program);
  for (const auto& arg : request.args) append_argument(command_line, to_wide(arg));

  Handle job = request.use_job ? make_kill_on_close_job() : Handle();
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                (job ? CREATE_SUSPENDED : 0);
  for (HANDLE handle : inherited)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD create_error = GetLastError();
  for (HANDLE handle : inherited) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  if (!created) {
    return SpawnFailure{SpawnFailure::Kind::kCannotStart,
                        "the agent program " + request.program +
                            " could not be started: " + describe_error(create_error)};
  }
  Handle process(info.hProcess), thread(info.hThread);
  if (job) {
    // Refused where the host's own job forbids a nested one: the agent runs without, and
    // still ends with the host through the end of its input.
    if (!AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ResumeThread(thread.get());
  }
  input_read.reset();
  output_write.reset();
  error_write.reset();
  return std::unique_ptr<AgentProcess>(new WinAgentProcess(
      std::move(process), info.dwProcessId, std::move(job), std::move(input_write),
      std::move(output_read), std::move(error_read), std::move(sink)));
}

}  // namespace gamedetect::host
