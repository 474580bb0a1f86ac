// Test program: one process scan with the embedded catalog per line read, one JSON line out.
//
// Output per scan (any line but "handles"):
//   {"candidates":[{"created":C,"gameId":"G","pid":P},...],"foregroundPid":F|null,"ok":true}
// or {"ok":false} for a scan failure. The line "handles" is answered with how many handles
// (file descriptors on Linux) the probe holds open, {"handles":{"listed":L,"reported":R}}
// (see handle_count.h; null where the system does not tell), so that a test can tell
// whether scans leave any open. Ends at the end of standard input.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "catalog/catalog.h"
#include "handle_count.h"
#include "scan/scan_processes.h"

namespace {

std::string describe(const gamedetect::detection::ScanResult& result) {
  const auto* snapshot = std::get_if<gamedetect::detection::ProcessSnapshot>(&result);
  if (snapshot == nullptr) return nlohmann::json{{"ok", false}}.dump();
  nlohmann::json candidates = nlohmann::json::array();
  for (const gamedetect::detection::ProcessCandidate& c : snapshot->candidates) {
    candidates.push_back({{"created", c.created}, {"gameId", c.game_id}, {"pid", c.pid}});
  }
  nlohmann::json foreground = nullptr;
  if (snapshot->foreground_pid) foreground = *snapshot->foreground_pid;
  return nlohmann::json{{"candidates", candidates}, {"foregroundPid", foreground}, {"ok", true}}
      .dump();
}

}  // namespace

int main() {
  auto loaded = gamedetect::catalog::parse_catalog(gamedetect::catalog::embedded_catalog_text());
  if (const auto* error = std::get_if<std::string>(&loaded)) {
    std::fprintf(stderr, "catalog: %s\n", error->c_str());
    return 101;
  }
  const auto& catalog = std::get<gamedetect::catalog::GameCatalog>(loaded);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string out;
    if (line.ends_with('\r')) line.pop_back();
    if (line == "handles") {
      const HandleCounts counts = open_handle_counts();
      const auto number = [](std::optional<std::uint64_t> n) {
        return n ? nlohmann::json(*n) : nlohmann::json();
      };
      out = nlohmann::json{{"handles",
                            {{"listed", number(counts.listed)},
                             {"reported", number(counts.reported)}}}}
                .dump();
    } else {
      out = describe(gamedetect::scan::scan_processes(catalog));
    }
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
