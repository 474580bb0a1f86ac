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

// gamedetect-scan: one scan (with the rejected processes when `explain`), or one name; with
// the catalog of `catalog` (a document or a built agent) when given, else the compiled-in one.
struct RunScan {
  bool explain = false;
  std::optional<std::string> catalog;
};
struct ExplainName {
  std::string name;
  std::optional<std::string> catalog;
};
using ScanCommand = std::variant<RunScan, ExplainName, ShowHelp, ShowVersion, UsageError>;

// `arguments` excludes the program name. --catalog FILE may come anywhere. The word after
// --explain is always the name, even when it starts with '-', unless it is --catalog (no name
// starts with '-').
ScanCommand parse_scan_arguments(const std::vector<std::string>& arguments);

// gamedetect-fakegame: run until killed, until the end of standard input or `lifetime`.
struct RunFakeGame {
  std::optional<std::chrono::seconds> lifetime;
};
using FakeGameCommand = std::variant<RunFakeGame, ShowHelp, ShowVersion, UsageError>;

// The only argument, when given, is a whole number of seconds up to kMaxLifetimeSeconds.
FakeGameCommand parse_fakegame_arguments(const std::vector<std::string>& arguments);

inline constexpr long long kMaxLifetimeSeconds = 1'000'000'000;

// gamedetect-catalog: one action on a catalog document or a built agent's catalog, the
// compiled-in one when `file` is empty. `strict` (check only) makes warnings refuse the document.
enum class CatalogAction { kCheck, kList, kShared, kDropped, kDocument };
struct RunCatalogAction {
  CatalogAction action;
  std::optional<std::string> file;
  bool strict = false;
};
// gamedetect-catalog embed: a copy of `agent` at `output` that carries the document `catalog`;
// warnings refuse it unless `allow_warnings`.
struct EmbedCatalog {
  std::string catalog;
  std::string agent;
  std::string output;
  bool allow_warnings = false;
};
using CatalogCommand =
    std::variant<RunCatalogAction, EmbedCatalog, ShowHelp, ShowVersion, UsageError>;

// An action word, then its arguments: check FILE [--strict]; list, shared, dropped or document
// [FILE];
// embed CATALOG AGENT -o OUT [--allow-warnings]. Options may come anywhere after the word.
CatalogCommand parse_catalog_arguments(const std::vector<std::string>& arguments);

}  // namespace gamedetect::tools
