// Windows answers to the scan's questions: the toolhelp walk and limited-query process handles.
#include <windows.h>
// tlhelp32.h needs the types of windows.h.
#include <tlhelp32.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/utf16.h"
#include "scan/os_processes.h"

namespace gamedetect::scan {
namespace {

// The x64 record size that Process32FirstW/Process32NextW check.
constexpr DWORD kProcessEntrySize = 568;
static_assert(sizeof(PROCESSENTRY32W) == kProcessEntrySize);
constexpr DWORD kPathUnits = 1024;

// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
    return *this;
  }
  ~UniqueHandle() { reset(); }

  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void reset() {
    // A failing close leaves nothing to do.
    if (*this) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One process opened with PROCESS_QUERY_LIMITED_INFORMATION; the handle closes with it.
class ToolhelpProcess final : public OsProcess {
 public:
  explicit ToolhelpProcess(UniqueHandle handle) : handle_(std::move(handle)) {}

  std::optional<std::uint64_t> creation_time() override {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(handle_.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  }

  std::optional<std::string> image_path() override {
    std::array<wchar_t, kPathUnits> path{};
    DWORD size = kPathUnits;
    // Fails, rather than cutting the path, when it does not fit.
    if (!::QueryFullProcessImageNameW(handle_.get(), 0, path.data(), &size)) return std::nullopt;
    if (size > kPathUnits) return std::nullopt;
    return platform::utf16_to_utf8(std::wstring_view(path.data(), size));
  }

 private:
  UniqueHandle handle_;
};

class ToolhelpProcesses final : public OsProcesses {
 public:
  bool start() override {
    snapshot_ = UniqueHandle(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot_) return false;
    entry_ = PROCESSENTRY32W{};
    entry_.dwSize = kProcessEntrySize;
    if (!::Process32FirstW(snapshot_.get(), &entry_)) {
      snapshot_.reset();
      return false;
    }
    first_pending_ = true;
    return true;
  }

  std::optional<ProcessEntry> next() override {
    if (!snapshot_ || ended_) return std::nullopt;
    if (first_pending_) {
      first_pending_ = false;
    } else if (!::Process32NextW(snapshot_.get(), &entry_)) {
      // The normal end of the list and any other failure alike end the walk.
      ended_ = true;
      return std::nullopt;
    }
    // szExeFile need not be terminated when the name fills all 260 units.
    const std::wstring_view field(entry_.szExeFile, std::size(entry_.szExeFile));
    name_ = platform::utf16_to_utf8(platform::until_nul(field));
    return ProcessEntry{entry_.th32ProcessID, name_, false};
  }

  // The toolhelp name is whole already.
  std::optional<std::string> full_name() override { return std::nullopt; }

  // The image path comes from the handle; the name is not needed to find it.
  std::unique_ptr<OsProcess> open_process(std::uint32_t pid, std::string_view) override {
    UniqueHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!handle) return nullptr;
    return std::make_unique<ToolhelpProcess>(std::move(handle));
  }

  std::optional<std::uint32_t> foreground_pid() override {
    const HWND window = ::GetForegroundWindow();
    if (window == nullptr) return std::nullopt;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    return pid;
  }

 private:
  UniqueHandle snapshot_;
  PROCESSENTRY32W entry_{};
  bool first_pending_ = false;
  bool ended_ = false;
  std::string name_;
};

}  // namespace

std::unique_ptr<OsProcesses> system_processes() { return std::make_unique<ToolhelpProcesses>(); }

}  // namespace gamedetect::scan
