// Tests of the Linux process layer over a made-up proc tree and over the real /proc.
#include "scan/os_processes_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scan/scan_processes.h"

namespace gamedetect::scan {
namespace {

namespace fs = std::filesystem;

// Fields 3 to 21 of a stat line; the start time follows as field 22.
constexpr const char* kFieldsBeforeStart = "S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0";

std::uint64_t ticks_per_second() { return static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)); }

// A proc-like tree in a fresh temporary directory, removed at the end of the test.
class FakeProc {
 public:
  FakeProc() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("gamedetect-proc-" + std::to_string(random()));
    fs::create_directories(root_);
  }
  ~FakeProc() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }

  // A process directory with a stat line whose name field is `comm`.
  void add(const std::string& dir, const std::string& comm, std::uint64_t start_ticks) {
    write(dir, "stat",
          dir + " (" + comm + ") " + kFieldsBeforeStart + " " + std::to_string(start_ticks) +
              " 1000 200 18446744073709551615\n");
  }
  void write(const std::string& dir, const std::string& file, const std::string& text) {
    fs::create_directories(root_ / dir);
    std::ofstream(root_ / dir / file, std::ios::binary) << text;
  }
  // The exe link; its target need not exist, as with a deleted or foreign executable.
  void exe(const std::string& dir, const std::string& target) {
    fs::create_directories(root_ / dir);
    fs::create_symlink(target, root_ / dir / "exe");
  }
  void cmdline(const std::string& dir, const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += arg + '\0';
    write(dir, "cmdline", text);
  }

 private:
  fs::path root_;
};

// What the layer tells about one process.
struct Seen {
  std::string name;
  std::optional<std::uint64_t> created;
  std::optional<std::string> path;
  bool operator==(const Seen&) const = default;
};

// Walks the tree the way a scan does, completing every cut-short name.
std::map<std::uint32_t, Seen> walk(const fs::path& root) {
  std::map<std::uint32_t, Seen> seen;
  const std::unique_ptr<OsProcesses> os = proc_processes(root.string());
  EXPECT_TRUE(os->start());
  while (const std::optional<ProcessEntry> entry = os->next()) {
    Seen s{std::string(entry->name), std::nullopt, std::nullopt};
    if (entry->name_may_be_truncated) {
      if (std::optional<std::string> whole = os->full_name()) s.name = *whole;
    }
    if (os->open_process(entry->pid)) {
      s.created = os->creation_time();
      s.path = os->image_path();
      os->close_process();
    }
    EXPECT_FALSE(os->foreground_pid());
    seen.emplace(entry->pid, s);
  }
  return seen;
}

TEST(ProcProcesses, ReadsNamesTimesAndPathsOfAwkwardEntries) {
  FakeProc proc;
  // A native program.
  proc.add("100", "cs2.exe", 250);
  proc.exe("100", "/opt/cs2/cs2.exe");
  // A name longer than the kernel keeps: Wine shows the Windows program in argv[0]...
  proc.add("101", "Valorant-Win64-", 1);
  proc.exe("101", "/usr/lib/wine/wine64-preloader");
  proc.cmdline("101", {"C:\\Riot Games\\VALORANT\\Valorant-Win64-Shipping.exe", "-x"});
  // ...a native program in its exe link, whatever argv[0] says.
  proc.add("102", "Valorant-Win64-", 2);
  proc.exe("102", "/opt/v/Valorant-Win64-Shipping.exe");
  proc.cmdline("102", {"renamed"});
  // Spaces, and a Unix argv[0] from a shell that started Wine.
  proc.add("103", "League of Legen", 3);
  proc.exe("103", "/usr/bin/wine64");
  proc.cmdline("103", {"/home/u/Games/League of Legends.exe"});
  // A name that looks like the end of the name field.
  proc.add("104", "cs2.exe) R 1", 4);
  // Exactly 15 bytes with nothing more to read: the name is whole.
  proc.add("105", "eurotrucks2.exe", 5);
  // Wine started from a relative path: the mapped image names the program.
  proc.add("106", "suffixed.exe", 6);
  proc.exe("106", "/usr/lib/wine/wine64-preloader");
  proc.cmdline("106", {"./suffixed.exe"});
  proc.write("106", "maps",
             "140000000-140001000 r--p 00000000 fe:00 42      /usr/lib/wine/x86_64-windows/"
             "ntdll.dll\n"
             "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
             "140001000-140002000 r-xp 00001000 fe:00 43      /mnt/My Games/Suffixed/"
             "suffixed.exe\n");
  // The same without a map: no path.
  proc.add("107", "suffixed.exe", 7);
  proc.exe("107", "/usr/lib/wine/wine64-preloader");
  proc.cmdline("107", {"suffixed.exe"});
  // A stat line cut before the start time.
  proc.write("108", "stat", "108 (cs2.exe) S 1 1 1\n");

  const std::uint64_t hz = ticks_per_second();
  const auto created = [hz](std::uint64_t ticks) { return clock_ticks_to_100ns(ticks, hz); };
  const std::map<std::uint32_t, Seen> expected = {
      {100, {"cs2.exe", created(250), "/opt/cs2/cs2.exe"}},
      {101,
       {"Valorant-Win64-Shipping.exe", created(1),
        "C:\\Riot Games\\VALORANT\\Valorant-Win64-Shipping.exe"}},
      {102, {"Valorant-Win64-Shipping.exe", created(2), "/opt/v/Valorant-Win64-Shipping.exe"}},
      {103, {"League of Legends.exe", created(3), "/home/u/Games/League of Legends.exe"}},
      {104, {"cs2.exe) R 1", created(4), std::nullopt}},
      {105, {"eurotrucks2.exe", created(5), std::nullopt}},
      {106, {"suffixed.exe", created(6), "/mnt/My Games/Suffixed/suffixed.exe"}},
      {107, {"suffixed.exe", created(7), std::nullopt}},
      {108, {"cs2.exe", std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(walk(proc.root()), expected);
}

TEST(ProcProcesses, SkipsWhatIsNotALiveProcess) {
  FakeProc proc;
  proc.add("self", "cs2.exe", 1);
  proc.add("12abc", "cs2.exe", 1);
  proc.add("99999999999", "cs2.exe", 1);  // beyond 32 bits
  proc.write("sys", "stat", "x");
  proc.write("200", "status", "");  // ended: its directory outlived its stat
  proc.add("201", "cs2.exe", 9);
  // A zombie: ended, its status not yet collected by its parent.
  proc.write("202", "stat",
             std::string("202 (cs2.exe) Z ") + (kFieldsBeforeStart + 2) + " 9 0 0\n");
  const std::map<std::uint32_t, Seen> seen = walk(proc.root());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, 201u);
}

TEST(ProcProcesses, ScanOverTheTreeKeepsTheRules) {
  std::vector<lib::GameRecord> games(3);
  games[0].game_id = "cs2";
  games[0].executable_names = {"cs2.exe"};
  games[1].game_id = "valorant";
  games[1].executable_names = {"valorant-win64-shipping.exe"};
  games[2].game_id = "suffixed";
  games[2].executable_names = {"suffixed.exe"};
  games[2].path_suffixes = {"games\\suffixed\\suffixed.exe"};
  for (lib::GameRecord& game : games) game.display_name = game.game_id;
  lib::GameCatalog catalog;
  catalog.by_executable = lib::build_catalog_index(games);

  FakeProc proc;
  proc.add("10", "cs2.exe", 100);
  proc.add("11", "Valorant-Win64-", 110);
  proc.cmdline("11", {"Z:\\opt\\Valorant-Win64-Shipping.exe"});
  proc.add("12", "cs2.exe) R 1", 120);
  proc.add("13", "suffixed.exe", 130);
  proc.exe("13", "/srv/Games/Suffixed/suffixed.exe");
  proc.add("14", "suffixed.exe", 140);
  proc.exe("14", "/srv/Other/suffixed.exe");

  const lib::ScanResult result = scan_processes(catalog, *proc_processes(proc.root().string()));
  ASSERT_TRUE(std::holds_alternative<lib::ProcessSnapshot>(result));
  const lib::ProcessSnapshot& snapshot = std::get<lib::ProcessSnapshot>(result);
  // Directory order is the file system's own; compare without it.
  std::vector<lib::ProcessCandidate> candidates = snapshot.candidates;
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  const std::uint64_t hz = ticks_per_second();
  const std::vector<lib::ProcessCandidate> expected = {
      {"cs2", 10, clock_ticks_to_100ns(100, hz)},
      {"valorant", 11, clock_ticks_to_100ns(110, hz)},
      {"suffixed", 13, clock_ticks_to_100ns(130, hz)},
  };
  EXPECT_EQ(candidates, expected);
  EXPECT_FALSE(snapshot.foreground_pid);  // two games, but no display server is asked
}

TEST(ProcProcesses, MissingRootIsAScanFailure) {
  lib::GameCatalog catalog;
  const auto os = proc_processes((fs::temp_directory_path() / "gamedetect-no-such-proc").string());
  EXPECT_EQ(scan_processes(catalog, *os), lib::ScanResult(lib::ScanFailure{}));

  FakeProc empty;
  EXPECT_EQ(scan_processes(catalog, *proc_processes(empty.root().string())),
            lib::ScanResult(lib::ProcessSnapshot{}));
}

TEST(ProcProcesses, FindsThisProcessOnTheRealSystemWithAStableIdentity) {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  lib::GameRecord self;
  self.game_id = "self";
  self.display_name = "self";
  self.executable_names = {comm};
  lib::GameCatalog catalog;
  catalog.by_executable = lib::build_catalog_index({self});
  ASSERT_FALSE(catalog.by_executable.empty()) << comm;

  const auto find_self = [&]() -> std::optional<lib::ProcessCandidate> {
    const lib::ScanResult result = scan_processes(catalog);
    if (!std::holds_alternative<lib::ProcessSnapshot>(result)) return std::nullopt;
    for (const lib::ProcessCandidate& c : std::get<lib::ProcessSnapshot>(result).candidates) {
      if (c.pid == static_cast<std::uint32_t>(::getpid())) return c;
    }
    return std::nullopt;
  };
  const std::optional<lib::ProcessCandidate> first = find_self();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->game_id, "self");
  EXPECT_NE(first->created, 0u);
  EXPECT_EQ(find_self(), first);
}

TEST(ClockTicksTo100ns, ConvertsWithoutOverflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t ticks;
    std::uint64_t per_second;
    std::uint64_t units;
  };
  const Case cases[] = {
      {0, 100, 0},
      {1, 100, 100'000},
      {123'456'789, 100, 12'345'678'900'000},
      {7, 3, 23'333'333},  // rounds down
      {kMax / 100'000, 100, kMax / 100'000 * 100'000},
      {kMax / 100'000 + 1, 100, kMax},  // saturates
      {kMax, 1, kMax},
      {kMax, 10'000'000, kMax},
      {kMax, 1'000'000'000, kMax / 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_ticks_to_100ns(c.ticks, c.per_second), c.units)
        << c.ticks << " ticks at " << c.per_second << "/s";
  }
}

}  // namespace
}  // namespace gamedetect::scan
