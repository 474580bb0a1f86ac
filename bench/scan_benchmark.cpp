// Benchmark: one process scan against the floors of the same /proc walk, with idle processes added.
//
// The comm floor opens /proc and, for every numeric entry, opens, reads once and closes its name
// file (comm), and does nothing else: no scan can do less. The stat floor does the same with the
// stat line, which is what a scan pays that reads every process's start time, as psutil-style
// tools do. Each size runs the three interleaved at random over several repetitions; the table
// at the end gives median times and the scan's ratio to each floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "proc_floor.h"
#include "scan/scan_processes.h"

namespace {

using gamedetect::bench::comm_floor_walk;
using gamedetect::bench::IdleProcesses;
using gamedetect::bench::stat_floor_walk;

constexpr std::array<int, 3> kExtraProcesses = {0, 500, 2000};

const gamedetect::catalog::GameCatalog* g_catalog = nullptr;

void BM_CommFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(comm_floor_walk());
}

void BM_StatFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(stat_floor_walk());
}

void BM_Scan(benchmark::State& state) {
  for (auto _ : state) {
    gamedetect::detection::ScanResult result = gamedetect::scan::scan_processes(*g_catalog);
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_Scan)->ArgName("extra")->Arg(0)->Arg(500)->Arg(2000)->MinWarmUpTime(0.2);
BENCHMARK(BM_CommFloor)->ArgName("extra")->Arg(0)->Arg(500)->Arg(2000)->MinWarmUpTime(0.2);
BENCHMARK(BM_StatFloor)->ArgName("extra")->Arg(0)->Arg(500)->Arg(2000)->MinWarmUpTime(0.2);

// Passes everything to the console and keeps the medians for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      Medians& medians = medians_[run.run_name.args];
      const std::string& name = run.run_name.function_name;
      Times& times = name == "BM_Scan"        ? medians.scan
                     : name == "BM_CommFloor" ? medians.comm
                                              : medians.stat;
      times = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time is what a host waits for; CPU time (user and system) is steadier on a busy
  // machine.
  void print_table() const {
    std::printf("\n%-22s %11s %11s %11s %7s %7s | %11s %11s %7s\n", "", "scan real", "comm real",
                "stat real", "/comm", "/stat", "scan cpu", "comm cpu", "/comm");
    for (const int extra : kExtraProcesses) {
      const auto found = medians_.find("extra:" + std::to_string(extra));
      if (found == medians_.end()) continue;
      const Medians& m = found->second;
      std::printf(
          "%5d extra processes   %8.0f us %8.0f us %8.0f us %7.3f %7.3f | %8.0f us %8.0f us "
          "%7.3f\n",
          extra, m.scan.real / 1000, m.comm.real / 1000, m.stat.real / 1000,
          m.scan.real / m.comm.real, m.scan.real / m.stat.real, m.scan.cpu / 1000,
          m.comm.cpu / 1000, m.scan.cpu / m.comm.cpu);
    }
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  struct Medians {
    Times scan;
    Times comm;
    Times stat;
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

  auto loaded = gamedetect::catalog::parse_catalog(gamedetect::catalog::embedded_catalog_text());
  if (!std::holds_alternative<gamedetect::catalog::GameCatalog>(loaded)) return 1;
  const auto catalog = std::get<gamedetect::catalog::GameCatalog>(std::move(loaded));
  g_catalog = &catalog;

  IdleProcesses idle;
  RatioReporter reporter;
  for (const int extra : kExtraProcesses) {
    if (!idle.resize(static_cast<std::size_t>(extra))) {
      std::fprintf(stderr, "could not start %d idle processes\n", extra);
      return 1;
    }
    benchmark::RunSpecifiedBenchmarks(
        &reporter, "^BM_(Scan|CommFloor|StatFloor)/extra:" + std::to_string(extra) + "(/|$)");
  }
  idle.resize(0);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
