// Command-line rules of the tools: what each accepts, and the usage error for the rest.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gamedetect::tools {

struct ShowHelp {};
struct ShowVersion {};
// An unknown option or an argument too many; `message` is one line without its line feed.
struct UsageError {
  std::string message;
};

// gamedetect-scan: one scan (with the rejected processes when `explain`), or one name.
struct RunScan {
  bool explain = false;
};
struct ExplainName {
  std::string name;
};
using ScanCommand = std::variant<RunScan, ExplainName, ShowHelp, ShowVersion, UsageError>;

// `arguments` excludes the program name. The word after --explain is always the name, even
// when it starts with '-'.
ScanCommand parse_scan_arguments(const std::vector<std::string>& arguments);

// gamedetect-fakegame: run until killed, until the end of standard input or `lifetime`.
struct RunFakeGame {
  std::optional<std::chrono::seconds> lifetime;
};
using FakeGameCommand = std::variant<RunFakeGame, ShowHelp, ShowVersion, UsageError>;

// The only argument, when given, is a whole number of seconds up to kMaxLifetimeSeconds.
FakeGameCommand parse_fakegame_arguments(const std::vector<std::string>& arguments);

inline constexpr long long kMaxLifetimeSeconds = 1'000'000'000;

}  // namespace gamedetect::tools
