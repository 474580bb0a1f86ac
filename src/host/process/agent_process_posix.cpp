// The agent as a POSIX process: posix_spawn, pipes opened close-on-exec, a process group of
// its own, one thread per output pipe and one that reaps the child.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "host/process/agent_process.h"
#include "host/process/library_thread.h"

extern char** environ;

namespace gamedetect::host {
namespace {

std::string describe_errno(int error) { return std::strerror(error); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The program as posix_spawn needs it: a name without a slash is looked up on PATH, as a
// shell would, but nothing else of a shell applies.
std::optional<std::string> find_program(const std::string& program) {
  auto usable = [](const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  if (program.find('/') != std::string::npos) {
    if (usable(program)) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (usable(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

class PosixAgentProcess final : public AgentProcess {
 public:
  PosixAgentProcess(pid_t pid, Fd input, Fd output, Fd error, Pipe wake, ProcessSink sink)
      : pid_(pid),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)),
        wake_(std::move(wake)),
        sink_(std::move(sink)) {
    output_reader_ = start_library_thread([this] { read_loop(output_.get(), true); });
    error_reader_ = start_library_thread([this] { read_loop(error_.get(), false); });
    waiter_ = start_library_thread([this] { wait_loop(); });
  }

  ~PosixAgentProcess() override {
    kill();
    if (waiter_.joinable()) waiter_.join();
    stop_reading();
  }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

  bool write(std::string_view bytes) override {
    std::lock_guard lock(input_mutex_);
    while (!bytes.empty() && input_.get() >= 0) {
      // SIGPIPE is blocked on the library's threads; a caller's thread gets EPIPE only where
      // the host ignores it, so commands are written from the library's threads.
      ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        input_.reset();
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return input_.get() >= 0;
  }

  void close_input() override {
    std::lock_guard lock(input_mutex_);
    input_.reset();
  }

  void kill() override {
    // The child is reaped under this lock only, so its pid cannot have been reused here.
    std::lock_guard lock(reap_mutex_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  void stop_reading() override {
    {
      std::lock_guard lock(stop_mutex_);
      if (!stopped_) {
        stopped_ = true;
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_.write.get(), &byte, 1);
      }
    }
    if (output_reader_.joinable() && output_reader_.get_id() != std::this_thread::get_id())
      output_reader_.join();
    if (error_reader_.joinable() && error_reader_.get_id() != std::this_thread::get_id())
      error_reader_.join();
  }

 private:
  bool stopped() {
    std::lock_guard lock(stop_mutex_);
    return stopped_;
  }

  void read_loop(int fd, bool is_output) {
    std::array<char, 65536> buffer;
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0 || stopped()) return;
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (is_output) sink_(ProcessNote{ProcessNote::Kind::kOutputEnd, {}, {}});
        return;
      }
      sink_(ProcessNote{is_output ? ProcessNote::Kind::kOutput : ProcessNote::Kind::kError,
                        std::string(buffer.data(), static_cast<size_t>(n)),
                        {}});
    }
  }

  void wait_loop() {
    // Wait without reaping, then reap under the lock kill() takes.
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    ProcessEnd end;
    {
      std::lock_guard lock(reap_mutex_);
      int status = 0;
      pid_t reaped;
      do {
        reaped = ::waitpid(pid_, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      reaped_ = true;
      // ECHILD: the host reaps children itself (SIGCHLD ignored, or its own handler); how
      // the agent ended is then unknown.
      if (reaped == pid_) {
        if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
      }
    }
    sink_(ProcessNote{ProcessNote::Kind::kExited, {}, end});
  }

  pid_t pid_;
  std::mutex input_mutex_;
  Fd input_;
  Fd output_;
  Fd error_;
  Pipe wake_;
  ProcessSink sink_;
  std::mutex reap_mutex_;
  bool reaped_ = false;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::thread output_reader_;
  std::thread error_reader_;
  std::thread waiter_;
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::thread start_library_thread(std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

std::variant<std::unique_ptr<AgentProcess>, SpawnFailure> AgentProcess::start(
    const SpawnRequest& request, ProcessSink sink) {
  auto program = find_program(request.program);
  if (!program) {
    return SpawnFailure{SpawnFailure::Kind::kNoProgram,
                        "the agent program " + request.program +
                            " does not exist or is not a file: pass the path of gamedetect"};
  }
  auto input = make_pipe();
  auto output = make_pipe();
  auto error = make_pipe();
  auto wake = make_pipe();
  if (!input || !output || !error || !wake) {
    return SpawnFailure{SpawnFailure::Kind::kSystem,
                        "no pipe for the agent: " + describe_errno(errno)};
  }

  SpawnAttributes spawn;
  // A process group of its own: a terminal's Ctrl-C reaches the host alone, which then shuts
  // the agent down. Signals the host ignores or blocks are not passed on.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setflags(&spawn.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // dup2 clears close-on-exec on the three ends the agent gets; every other descriptor of the
  // host that is not close-on-exec is closed too.
  posix_spawn_file_actions_adddup2(&spawn.actions, input->read.get(), 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, output->write.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, error->write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
#endif

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program->c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int failed =
      ::posix_spawn(&pid, program->c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (failed != 0) {
    return SpawnFailure{SpawnFailure::Kind::kCannotStart,
                        "the agent program " + request.program +
                            " could not be started: " + describe_errno(failed)};
  }
  input->read.reset();
  output->write.reset();
  error->write.reset();
  return std::unique_ptr<AgentProcess>(
      new PosixAgentProcess(pid, std::move(input->write), std::move(output->read),
                            std::move(error->read), std::move(*wake), std::move(sink)));
}

}  // namespace gamedetect::host
