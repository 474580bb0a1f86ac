// gamedetect-catalog: for teams that edit a catalog document. Checks it with the agent's own
// reader, lists its games as the agent indexes them, and shows what the reader resolves or
// leaves out silently.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "lib/catalog.h"
#include "platform/standard_streams.h"
#include "platform/this_process.h"
#include "tools/arguments.h"
#include "tools/catalog_report.h"
#include "tools/common_requests.h"

namespace gamedetect::tools {
namespace {

constexpr int kRefusedExitCode = 1;

constexpr std::string_view kUsage =
    "Usage: gamedetect-catalog ACTION [FILE]\n"
    "\n"
    "Reads a game catalog document with the agent's own reader: FILE, or the catalog\n"
    "compiled into this program when FILE is left out.\n"
    "\n"
    "  check FILE      exit 0 when the agent would load FILE; else exit 1 with the report the\n"
    "                  agent would write at start, which places the fault by line and column\n"
    "  list [FILE]     one JSON line per game as the agent indexes it: gameId, displayName,\n"
    "                  executableNames (normalised, as processes are matched) and pathSuffixes\n"
    "  shared [FILE]   what the agent resolves silently: names that several games list (the\n"
    "                  later game wins) and gameIds that several games carry\n"
    "  dropped [FILE]  what the agent leaves out silently: games with a blank gameId or\n"
    "                  displayName, names the name rule rejects, games left without a name\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the document is refused or cannot be read, 2 for a\n"
    "usage error.\n";

// The document's text; nothing when the file cannot be read.
std::optional<std::string> read_document(const std::string& path) {
  // A path built from UTF-8 opens by its wide name on Windows, not through the code page.
  std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return text;
}

int run(int argc, char** argv) {
  const auto started = start_tool("gamedetect-catalog", GAMEDETECT_VERSION, kUsage, argc, argv,
                                  parse_catalog_arguments);
  if (const int* answered = std::get_if<int>(&started)) return *answered;
  const CatalogCommand& command = std::get<CatalogCommand>(started);
  const auto& request = std::get<RunCatalogAction>(command);

  std::string text(lib::embedded_catalog_text());
  std::string source = "the embedded catalog";
  if (request.file) {
    std::optional<std::string> read = read_document(*request.file);
    if (!read) {
      platform::write_standard_error("gamedetect-catalog: " + *request.file + ": cannot be read\n");
      return kRefusedExitCode;
    }
    text = std::move(*read);
    source = *request.file;
  }
  auto file = lib::read_catalog_file(text);
  if (const auto* error = std::get_if<std::string>(&file)) {
    platform::write_standard_error(source + ": " + lib::format_catalog_failure(*error) + "\n");
    return kRefusedExitCode;
  }
  const lib::CatalogFile& document = std::get<lib::CatalogFile>(file);
  switch (request.action) {
    case CatalogAction::kCheck:
      break;
    case CatalogAction::kList:
      platform::write_standard_output(catalog_list_lines(lib::build_catalog(document)));
      break;
    case CatalogAction::kShared:
      platform::write_standard_output(catalog_shared_lines(document));
      break;
    case CatalogAction::kDropped:
      platform::write_standard_output(catalog_dropped_lines(document));
      break;
  }
  return 0;
}

}  // namespace
}  // namespace gamedetect::tools

int main(int argc, char** argv) { return gamedetect::tools::run(argc, argv); }
