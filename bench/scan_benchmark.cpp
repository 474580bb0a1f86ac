// Benchmark: one process scan against the floor of the same /proc walk, with idle processes added.
//
// The floor opens /proc and, for every numeric entry, opens, reads once and closes its stat file
// with the same calls and buffer size the scanner uses, and does nothing else. The scan adds
// parsing, the name lookup and, for possible matches, the further reads. Each size runs the two
// interleaved at random over several repetitions; the table at the end gives median times and
// their ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/catalog.h"
#include "scan/scan_processes.h"

namespace {

constexpr std::array<int, 3> kExtraProcesses = {0, 500, 2000};
constexpr std::size_t kStatBytes = 1024;

// Names that idle processes take, as on a busy desktop: none is catalogued, and the 15-byte
// ones look cut short, so they also pay for the prefix test.
constexpr std::array<const char*, 10> kIdleNames = {
    "bash",    "sshd",           "systemd-journal", "gnome-shell", "chrome",
    "python3", "pipewire-pulse", "containerd-shim", "Xwayland",    "kworker/u8:2-ev"};

const gamedetect::lib::GameCatalog* g_catalog = nullptr;

// Children that wait in pause() until killed; they die with this process too.
class IdleProcesses {
 public:
  IdleProcesses() = default;
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  ~IdleProcesses() { resize(0); }

  bool resize(std::size_t count) {
    while (pids_.size() > count) {
      const pid_t pid = pids_.back();
      pids_.pop_back();
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    const pid_t parent = ::getpid();
    while (pids_.size() < count) {
      const pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NAME, kIdleNames[pids_.size() % kIdleNames.size()]);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
    return true;
  }

 private:
  std::vector<pid_t> pids_;
};

std::size_t floor_walk() {
  std::size_t bytes = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  const int proc = ::dirfd(dir);
  std::array<char, kStatBytes> buffer;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() < '0' || name.front() > '9') continue;
    std::array<char, 32> path{};
    if (name.size() + 6 > path.size()) continue;
    name.copy(path.data(), name.size());
    std::string_view("/stat").copy(path.data() + name.size(), 5);
    const int fd = ::openat(proc, path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (n > 0) bytes += static_cast<std::size_t>(n);
  }
  ::closedir(dir);
  return bytes;
}

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor_walk());
}

void BM_Scan(benchmark::State& state) {
  for (auto _ : state) {
    gamedetect::lib::ScanResult result = gamedetect::scan::scan_processes(*g_catalog);
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_Scan)->ArgName("extra")->Arg(0)->Arg(500)->Arg(2000)->MinWarmUpTime(0.2);
BENCHMARK(BM_Floor)->ArgName("extra")->Arg(0)->Arg(500)->Arg(2000)->MinWarmUpTime(0.2);

// Passes everything to the console and keeps the medians for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      Medians& medians = medians_[run.run_name.args];
      (run.run_name.function_name == "BM_Scan" ? medians.scan : medians.floor) = {
          run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time is what a host waits for; CPU time (user and system) is steadier on a busy
  // machine.
  void print_table() const {
    std::printf("\n%-22s %12s %12s %8s %12s %12s %8s\n", "", "scan real", "floor real", "ratio",
                "scan cpu", "floor cpu", "ratio");
    for (const int extra : kExtraProcesses) {
      const auto found = medians_.find("extra:" + std::to_string(extra));
      if (found == medians_.end()) continue;
      const Medians& m = found->second;
      std::printf("%5d extra processes   %9.0f us %9.0f us %8.3f %9.0f us %9.0f us %8.3f\n", extra,
                  m.scan.real / 1000, m.floor.real / 1000, m.scan.real / m.floor.real,
                  m.scan.cpu / 1000, m.floor.cpu / 1000, m.scan.cpu / m.floor.cpu);
    }
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  struct Medians {
    Times scan;
    Times floor;
  };
  std::map<std::string, Medians> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that flags given on the command line win.
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=12";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  args.push_back(aggregates.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  auto loaded = gamedetect::lib::parse_catalog(gamedetect::lib::embedded_catalog_text());
  if (!std::holds_alternative<gamedetect::lib::GameCatalog>(loaded)) return 1;
  const auto catalog = std::get<gamedetect::lib::GameCatalog>(std::move(loaded));
  g_catalog = &catalog;

  IdleProcesses idle;
  RatioReporter reporter;
  for (const int extra : kExtraProcesses) {
    if (!idle.resize(static_cast<std::size_t>(extra))) {
      std::fprintf(stderr, "could not start %d idle processes\n", extra);
      return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter,
                                      "^BM_(Scan|Floor)/extra:" + std::to_string(extra) + "(/|$)");
  }
  idle.resize(0);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
