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
#include <set>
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

  // A process directory with its name in comm and in the stat line, as the kernel shows it.
  void add(const std::string& dir, const std::string& comm, std::uint64_t start_ticks) {
    write(dir, "comm", comm + "\n");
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
  bool opened = false;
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
    Seen s{std::string(entry->name), false, std::nullopt, std::nullopt};
    if (entry->name_may_be_truncated) {
      if (std::optional<std::string> whole = os->full_name()) s.name = *whole;
    }
    if (const std::unique_ptr<OsProcess> process = os->open_process(entry->pid, s.name)) {
      s.opened = true;
      s.created = process->creation_time();
      s.path = process->image_path();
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
  proc.write("108", "comm", "cs2.exe\n");
  proc.write("108", "stat", "108 (cs2.exe) S 1 1 1\n");

  const std::uint64_t hz = ticks_per_second();
  const auto created = [hz](std::uint64_t ticks) { return clock_ticks_to_100ns(ticks, hz); };
  const std::map<std::uint32_t, Seen> expected = {
      {100, {"cs2.exe", true, created(250), "/opt/cs2/cs2.exe"}},
      {101,
       {"Valorant-Win64-Shipping.exe", true, created(1),
        "C:\\Riot Games\\VALORANT\\Valorant-Win64-Shipping.exe"}},
      {102,
       {"Valorant-Win64-Shipping.exe", true, created(2), "/opt/v/Valorant-Win64-Shipping.exe"}},
      {103, {"League of Legends.exe", true, created(3), "/home/u/Games/League of Legends.exe"}},
      {104, {"cs2.exe) R 1", true, created(4), std::nullopt}},
      {105, {"eurotrucks2.exe", true, created(5), std::nullopt}},
      {106, {"suffixed.exe", true, created(6), "/mnt/My Games/Suffixed/suffixed.exe"}},
      {107, {"suffixed.exe", true, created(7), std::nullopt}},
      {108, {"cs2.exe", true, std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(walk(proc.root()), expected);
}

TEST(ProcProcesses, SkipsWhatIsNotALiveProcess) {
  FakeProc proc;
  proc.add("self", "cs2.exe", 1);
  proc.add("12abc", "cs2.exe", 1);
  proc.add("99999999999", "cs2.exe", 1);  // beyond 32 bits
  proc.add("0203", "cs2.exe", 1);         // not how the kernel writes a pid
  proc.write("sys", "stat", "x");
  proc.write("200", "status", "");  // ended: its directory outlived its files
  proc.add("201", "cs2.exe", 9);
  // A zombie: ended, its status not yet collected by its parent. Its name is still listed,
  // but it does not open.
  proc.write("202", "comm", "cs2.exe\n");
  proc.write("202", "stat",
             std::string("202 (cs2.exe) Z ") + (kFieldsBeforeStart + 2) + " 9 0 0\n");
  // Named, but its stat line is gone by the time it is opened.
  proc.write("203", "comm", "cs2.exe\n");
  const std::uint64_t hz = ticks_per_second();
  const std::map<std::uint32_t, Seen> expected = {
      {201, {"cs2.exe", true, clock_ticks_to_100ns(9, hz), std::nullopt}},
      {202, {"cs2.exe", false, std::nullopt, std::nullopt}},
      {203, {"cs2.exe", false, std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(walk(proc.root()), expected);
}

catalog::GameCatalog tree_catalog() {
  std::vector<catalog::GameRecord> games(3);
  games[0].game_id = "cs2";
  games[0].executable_names = {"cs2.exe"};
  games[1].game_id = "valorant";
  games[1].executable_names = {"valorant-win64-shipping.exe"};
  games[2].game_id = "suffixed";
  games[2].executable_names = {"suffixed.exe"};
  games[2].path_suffixes = {"games\\suffixed\\suffixed.exe"};
  for (catalog::GameRecord& game : games) game.display_name = game.game_id;
  return catalog::build_catalog_from_file({.games = std::move(games)});
}

TEST(ProcProcesses, ScanOverTheTreeKeepsTheRules) {
  const catalog::GameCatalog catalog = tree_catalog();

  FakeProc proc;
  proc.add("10", "cs2.exe", 100);
  proc.add("11", "Valorant-Win64-", 110);
  proc.cmdline("11", {"Z:\\opt\\Valorant-Win64-Shipping.exe"});
  proc.add("12", "cs2.exe) R 1", 120);
  proc.add("13", "suffixed.exe", 130);
  proc.exe("13", "/srv/Games/Suffixed/suffixed.exe");
  proc.add("14", "suffixed.exe", 140);
  proc.exe("14", "/srv/Other/suffixed.exe");

  const detection::ScanResult result =
      scan_processes(catalog, *proc_processes(proc.root().string()));
  ASSERT_TRUE(std::holds_alternative<detection::ProcessSnapshot>(result));
  const detection::ProcessSnapshot& snapshot = std::get<detection::ProcessSnapshot>(result);
  // Directory order is the file system's own; compare without it.
  std::vector<detection::ProcessCandidate> candidates = snapshot.candidates;
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  const std::uint64_t hz = ticks_per_second();
  const std::vector<detection::ProcessCandidate> expected = {
      {"cs2", 10, clock_ticks_to_100ns(100, hz)},
      {"valorant", 11, clock_ticks_to_100ns(110, hz)},
      {"suffixed", 13, clock_ticks_to_100ns(130, hz)},
  };
  EXPECT_EQ(candidates, expected);
  EXPECT_FALSE(snapshot.foreground_pid);  // two games, but no display server is asked
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iterator's own descriptor is counted every time alike.
  for ([[maybe_unused]] const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(ProcProcesses, ScansLeaveNoDescriptorOpen) {
  // Every way a catalogued process is taken or turned away, on the way in and out.
  FakeProc proc;
  proc.add("10", "cs2.exe", 100);
  proc.add("11", "Valorant-Win64-", 110);
  proc.cmdline("11", {"Z:\\opt\\Valorant-Win64-Shipping.exe"});
  proc.add("12", "suffixed.exe", 120);
  proc.exe("12", "/usr/lib/wine/wine64-preloader");
  proc.cmdline("12", {"./suffixed.exe"});
  proc.write("12", "maps", "1000-2000 r-xp 00000000 fe:00 43 /srv/Games/Suffixed/suffixed.exe\n");
  proc.add("13", "suffixed.exe", 130);
  proc.exe("13", "/srv/Other/suffixed.exe");
  proc.add("14", "suffixed.exe", 140);
  proc.write("15", "comm", "cs2.exe\n");
  proc.write("15", "stat", std::string("15 (cs2.exe) Z ") + (kFieldsBeforeStart + 2) + " 9 0 0\n");
  proc.write("16", "comm", "cs2.exe\n");
  proc.write("16", "stat", "16 (cs2.exe) S 1\n");
  const catalog::GameCatalog catalog = tree_catalog();

  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  catalog::GameRecord self{.game_id = "self", .display_name = "self", .executable_names = {comm}};
  const catalog::GameCatalog self_catalog = catalog::build_catalog_from_file({.games = {self}});

  const std::size_t before = open_descriptors();
  std::set<std::optional<Rejection>> outcomes;
  const auto note = [&](const ProcessFinding& finding) { outcomes.insert(finding.rejection); };
  for (int i = 0; i < 50; ++i) {
    scan_processes(catalog, *proc_processes(proc.root().string()), note);
    EXPECT_TRUE(std::holds_alternative<detection::ProcessSnapshot>(scan_processes(self_catalog)));
  }
  EXPECT_EQ(open_descriptors(), before);
  const std::set<std::optional<Rejection>> every = {
      std::nullopt, Rejection::kCannotOpen, Rejection::kNoCreationTime, Rejection::kNoImagePath,
      Rejection::kPathMismatch};
  EXPECT_EQ(outcomes, every);
}

TEST(ProcProcesses, ARootThatListsNoProcessIsAScanFailure) {
  const catalog::GameCatalog catalog;
  const auto scan = [&](const fs::path& root) {
    return scan_processes(catalog, *proc_processes(root.string()));
  };
  const detection::ScanResult failure = detection::ScanFailure{};
  EXPECT_EQ(scan(fs::temp_directory_path() / "gamedetect-no-such-proc"), failure);

  FakeProc proc;
  EXPECT_EQ(scan(proc.root()), failure);
  proc.write("sys", "stat", "x");
  proc.add("self", "cs2.exe", 1);
  EXPECT_EQ(scan(proc.root()), failure);
  // A process that has ended since the listing still shows that the list was read.
  proc.write("300", "status", "");
  EXPECT_EQ(scan(proc.root()), detection::ScanResult(detection::ProcessSnapshot{}));
}

TEST(ProcProcesses, FindsThisProcessOnTheRealSystemWithAStableIdentity) {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  catalog::GameRecord self;
  self.game_id = "self";
  self.display_name = "self";
  self.executable_names = {comm};
  const catalog::GameCatalog catalog = catalog::build_catalog_from_file({.games = {self}});
  ASSERT_FALSE(catalog.by_executable.empty()) << comm;

  const auto find_self = [&]() -> std::optional<detection::ProcessCandidate> {
    const detection::ScanResult result = scan_processes(catalog);
    if (!std::holds_alternative<detection::ProcessSnapshot>(result)) return std::nullopt;
    for (const detection::ProcessCandidate& c :
         std::get<detection::ProcessSnapshot>(result).candidates) {
      if (c.pid == static_cast<std::uint32_t>(::getpid())) return c;
    }
    return std::nullopt;
  };
  const std::optional<detection::ProcessCandidate> first = find_self();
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
