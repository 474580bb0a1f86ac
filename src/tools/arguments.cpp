// Reads the tools' command lines.
#include "tools/arguments.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

namespace gamedetect::tools {
namespace {

// A lone "-" is not an option, so it is reported as an unexpected argument, not as an unknown
// option.
bool is_option(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

UsageError unexpected(const std::string& argument) {
  if (is_option(argument)) return {"unknown option '" + argument + "'"};
  return {"unexpected argument '" + argument + "'"};
}

// --help and --version stand alone, like the other options.
std::optional<std::variant<ShowHelp, ShowVersion>> help_or_version(const std::string& argument) {
  if (argument == "--help" || argument == "-h") return ShowHelp{};
  if (argument == "--version") return ShowVersion{};
  return std::nullopt;
}

}  // namespace

// --catalog is taken out wherever it appears and may appear once. The arguments left must be
// nothing (a plain scan), --explain alone, --explain with a name, or --help, -h or --version
// standing alone.
ScanCommand parse_scan_arguments(const std::vector<std::string>& given) {
  std::optional<std::string> catalog;
  std::vector<std::string> arguments;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--catalog") {
      if (catalog) return UsageError{"--catalog is given twice"};
      if (i + 1 == given.size()) {
        return UsageError{"--catalog needs the catalog document or the agent"};
      }
      catalog = given[++i];
      continue;
    }
    arguments.push_back(given[i]);
    // --explain takes the next argument as its name unless that argument is --catalog. So
    // "--explain --catalog c" is an explaining scan with a catalog, while "--explain x.exe
    // --catalog c" explains x.exe.
    if (given[i] == "--explain" && i + 1 < given.size() && given[i + 1] != "--catalog") {
      arguments.push_back(given[++i]);
    }
  }
  if (arguments.empty()) return RunScan{.catalog = catalog};
  const std::string& first = arguments[0];
  if (first == "--explain") {
    if (arguments.size() == 1) return RunScan{.explain = true, .catalog = catalog};
    if (arguments.size() == 2) return ExplainName{arguments[1], catalog};
    // For "--explain a b", the arguments are {--explain, a, b}, so 'b' is reported.
    return unexpected(arguments[2]);
  }
  if (const auto shown = help_or_version(first)) {
    if (arguments.size() > 1) return unexpected(arguments[1]);
    if (std::holds_alternative<ShowHelp>(*shown)) return ShowHelp{};
    return ShowVersion{};
  }
  return unexpected(first);
}

// The command is accepted with nothing, with --help, -h or --version standing alone, or with a
// single lifetime in seconds.
FakeGameCommand parse_fakegame_arguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return RunFakeGame{};
  const std::string& first = arguments[0];
  if (const auto shown = help_or_version(first)) {
    if (arguments.size() > 1) return unexpected(arguments[1]);
    if (std::holds_alternative<ShowHelp>(*shown)) return ShowHelp{};
    return ShowVersion{};
  }
  // An option-shaped first argument such as "-5" is reported as an unknown option before any
  // number is parsed.
  if (is_option(first)) return unexpected(first);
  long long seconds = 0;
  const char* end = first.data() + first.size();
  const auto [ptr, ec] = std::from_chars(first.data(), end, seconds);
  // from_chars accepts a leading '-'; a lifetime is a count of seconds.
  if (first.empty() || first[0] == '-' || ec != std::errc() || ptr != end ||
      seconds > kMaxLifetimeSeconds) {
    return UsageError{"the lifetime must be a whole number of seconds from 0 to " +
                      std::to_string(kMaxLifetimeSeconds) + ", not '" + first + "'"};
  }
  // The lifetime is checked before extra arguments, so a bad lifetime is reported first.
  if (arguments.size() > 1) return unexpected(arguments[1]);
  return RunFakeGame{std::chrono::seconds(seconds)};
}

CatalogCommand parse_catalog_arguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return UsageError{"an action is needed: check, list, shared, dropped, document or embed"};
  }
  const std::string& first = arguments[0];
  if (const auto shown = help_or_version(first)) {
    if (arguments.size() > 1) return unexpected(arguments[1]);
    if (std::holds_alternative<ShowHelp>(*shown)) return ShowHelp{};
    return ShowVersion{};
  }
  // The words after the action that are not its options, and the options it takes.
  std::vector<std::string> words;
  bool strict = false;
  bool allow_warnings = false;
  std::optional<std::string> output;
  const bool embed = first == "embed";
  // Options count only after their own action: --strict belongs to check, and -o and
  // --allow-warnings belong to embed. Anywhere else they fall through to is_option and are
  // rejected as unknown options.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--strict" && first == "check") {
      strict = true;
    } else if (argument == "--allow-warnings" && embed) {
      allow_warnings = true;
    } else if (argument == "-o" && embed) {
      if (i + 1 == arguments.size()) return UsageError{"-o needs the file to write"};
      output = arguments[++i];
    } else if (is_option(argument)) {
      return unexpected(argument);
    } else {
      words.push_back(argument);
    }
  }
  if (embed) {
    // The checks run in order: too few files, then too many, then the missing -o. So "embed a -o
    // f" reports the missing agent first.
    if (words.size() < 2) return UsageError{"embed needs the catalog document and the agent"};
    if (words.size() > 2) return unexpected(words[2]);
    if (!output) return UsageError{"embed needs -o and the file to write"};
    return EmbedCatalog{words[0], words[1], *output, allow_warnings};
  }
  // embed was handled above and is not in this table.
  static const std::pair<std::string_view, CatalogAction> kActions[] = {
      {"check", CatalogAction::kCheck},
      {"list", CatalogAction::kList},
      {"shared", CatalogAction::kShared},
      {"dropped", CatalogAction::kDropped},
      {"document", CatalogAction::kDocument}};
  const auto* found = std::find_if(std::begin(kActions), std::end(kActions),
                                   [&](const auto& action) { return action.first == first; });
  if (found == std::end(kActions)) {
    // For "--strict check", the first argument is the option, so it is reported as an unknown
    // option rather than as an unknown action.
    if (is_option(first)) return unexpected(first);
    return UsageError{"unknown action '" + first + "'"};
  }
  RunCatalogAction run{.action = found->second, .strict = strict};
  // Every action takes at most one file; only check requires it.
  if (!words.empty()) run.file = words[0];
  if (words.size() > 1) return unexpected(words[1]);
  if (run.action == CatalogAction::kCheck && !run.file) {
    return UsageError{"check needs the catalog document to check"};
  }
  return run;
}

}  // namespace gamedetect::tools
