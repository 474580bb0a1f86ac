// Tests of the Windows process layer against the running system.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/utf16.h"
#include "scan/scan_processes.h"

namespace gamedetect::scan {
namespace {

// Takes the running executable's path, converts it to UTF-8 and keeps what follows the last slash
// or backslash, so "C:\t\scan_test.exe" gives "scan_test.exe"; with no separator, npos + 1 wraps
// to 0 and the whole path is kept.
std::string own_executable_name() {
  wchar_t path[1024] = {};
  const DWORD size = ::GetModuleFileNameW(nullptr, path, 1024);
  const std::string utf8 = platform::utf16_to_utf8(std::wstring_view(path, size));
  return utf8.substr(utf8.find_last_of("\\/") + 1);
}

// Joins the FILETIME halves as high << 32 | low, unconverted 100-ns units, so the scan's creation
// time can be compared exactly.
std::uint64_t own_creation_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  EXPECT_TRUE(::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user));
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

TEST(ToolhelpProcesses, FindsThisProcessWithItsRawCreationTime) {
  catalog::GameRecord self;
  self.game_id = "self";
  self.display_name = "self";
  self.executable_names = {own_executable_name()};
  const catalog::GameCatalog catalog = catalog::build_catalog_from_file({.games = {self}});
  ASSERT_FALSE(catalog.by_executable.empty()) << self.executable_names[0];

  // Gives nullopt both when the scan fails and when this pid is missing; the second call must
  // match the first, so the identity stays stable across scans.
  const auto find_self = [&]() -> std::optional<detection::ProcessCandidate> {
    const detection::ScanResult result = scan_processes(catalog);
    if (!std::holds_alternative<detection::ProcessSnapshot>(result)) return std::nullopt;
    for (const detection::ProcessCandidate& c :
         std::get<detection::ProcessSnapshot>(result).candidates) {
      if (c.pid == ::GetCurrentProcessId()) return c;
    }
    return std::nullopt;
  };
  const std::optional<detection::ProcessCandidate> first = find_self();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->created, own_creation_time());
  EXPECT_EQ(find_self(), first);
}

TEST(ToolhelpProcesses, ReadsTheImagePathForSuffixes) {
  wchar_t path[1024] = {};
  const DWORD size = ::GetModuleFileNameW(nullptr, path, 1024);
  const std::string own_path = platform::utf16_to_utf8(std::wstring_view(path, size));
  const std::string name = own_path.substr(own_path.find_last_of("\\/") + 1);

  catalog::GameRecord matching;
  matching.game_id = "matching";
  matching.display_name = "matching";
  matching.executable_names = {name};
  // The directory and file name, written with forward slashes and in upper case.
  const std::string parent = own_path.substr(0, own_path.find_last_of("\\/"));
  // From "C:\b\Tests\scan_test.exe" this builds "Tests/scan_test.exe", then upper-cases it, so the
  // expected hit shows that case and slash direction are ignored.
  std::string suffix = parent.substr(parent.find_last_of("\\/") + 1) + "/" + name;
  // Only ASCII a to z change, so bytes of multibyte UTF-8 characters pass through untouched.
  for (char& c : suffix) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  matching.path_suffixes = {suffix};
  catalog::GameCatalog catalog = catalog::build_catalog_from_file({.games = {matching}});
  const detection::ScanResult hit = scan_processes(catalog);
  ASSERT_TRUE(std::holds_alternative<detection::ProcessSnapshot>(hit));
  bool found = false;
  for (const auto& c : std::get<detection::ProcessSnapshot>(hit).candidates) {
    found = found || c.pid == ::GetCurrentProcessId();
  }
  EXPECT_TRUE(found) << own_path << " against " << suffix;

  // The name still matches but the directory does not, so this pid alone must be absent; other
  // processes may still appear.
  matching.path_suffixes = {"elsewhere\\" + name};
  catalog = catalog::build_catalog_from_file({.games = {matching}});
  const detection::ScanResult miss = scan_processes(catalog);
  ASSERT_TRUE(std::holds_alternative<detection::ProcessSnapshot>(miss));
  for (const auto& c : std::get<detection::ProcessSnapshot>(miss).candidates) {
    EXPECT_NE(c.pid, ::GetCurrentProcessId());
  }
}

}  // namespace
}  // namespace gamedetect::scan
