// gamedetect-catalog: for teams that keep a catalog document. Checks it with the agent's own
// reader, lists its games as the agent indexes them, shows what the reader settles or leaves
// out, and puts it into a copy of a built agent.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "lib/catalog.h"
#include "lib/catalog_check.h"
#include "lib/catalog_payload.h"
#include "platform/standard_streams.h"
#include "platform/this_process.h"
#include "tools/arguments.h"
#include "tools/catalog_report.h"
#include "tools/common_requests.h"

namespace gamedetect::tools {
namespace {

constexpr int kRefusedExitCode = 1;

constexpr std::string_view kUsage =
    "Usage: gamedetect-catalog ACTION [ARGUMENTS]\n"
    "\n"
    "Reads a game catalog document with the agent's own reader: FILE, or the catalog\n"
    "compiled into this program when FILE is left out. Document format: docs/catalog.md.\n"
    "\n"
    "  check FILE [--strict]\n"
    "                  report every game or name the agent would leave out, every name or\n"
    "                  gameId that several games share (with the winner) and every unknown key,\n"
    "                  as FILE:LINE:COLUMN: warning: lines; exit 0 with warnings (1 with\n"
    "                  --strict); exit 1 with FILE:LINE:COLUMN: error: when the agent would\n"
    "                  refuse FILE at start\n"
    "  list [FILE]     one JSON line per game as the agent indexes it: gameId, displayName,\n"
    "                  executableNames (normalised, as processes are matched) and pathSuffixes\n"
    "  shared [FILE]   JSON lines: names that several games list (the later game wins, or\n"
    "                  keptBy: the games their path suffixes tell apart) and gameIds that\n"
    "                  several games carry\n"
    "  dropped [FILE]  JSON lines: games with a blank gameId or displayName, names the name rule\n"
    "                  rejects, games left without a name\n"
    "  embed CATALOG AGENT -o OUT [--allow-warnings]\n"
    "                  write OUT, a copy of the built agent AGENT (gamedetect or gamedetect.exe,\n"
    "                  unsigned) that loads CATALOG in place of its own; CATALOG is checked as\n"
    "                  by check --strict first, or as by check with --allow-warnings\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0 on success, 1 when a document is refused or a file cannot be read or\n"
    "written, 2 for a usage error.\n";

// A file's bytes, or the OS's reason why they cannot be read.
std::variant<std::string, std::string> read_file(const std::string& path) {
  // A path built from UTF-8 opens by its wide name on Windows, not through the code page.
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));
  errno = 0;
  std::ifstream file(name, std::ios::binary);
  if (file) {
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.bad()) return std::variant<std::string, std::string>(std::in_place_index<0>, text);
  }
  // The stream keeps no reason; the C library's, left in errno, is the OS's.
  const int error = errno;
  std::string reason = error != 0 ? std::generic_category().message(error) : "unknown reason";
  std::error_code ignored;
  if (std::filesystem::is_directory(name, ignored)) reason = "it is a folder";
  return std::variant<std::string, std::string>(std::in_place_index<1>, reason);
}

// Reads and checks a catalog document, writing the report; the text when it may be used.
std::optional<std::string> checked_document(const std::string& path, bool strict,
                                            std::string_view remedy) {
  auto read = read_file(path);
  if (read.index() == 1) {
    platform::write_standard_error(lib::unreadable_catalog_report(path, std::get<1>(read)));
    return std::nullopt;
  }
  std::string text = std::move(std::get<0>(read));
  const lib::CatalogCheck check = lib::check_catalog_document(text, path);
  std::string report = check.report;
  if (check.loads && strict && check.warnings > 0) {
    report += lib::refused_for_warnings_report(path, check.warnings, remedy);
  }
  platform::write_standard_error(report);
  if (!check.loads || (strict && check.warnings > 0)) return std::nullopt;
  return text;
}

int embed(const EmbedCatalog& request) {
  const std::optional<std::string> document = checked_document(
      request.catalog, !request.allow_warnings, "embed --allow-warnings takes it as it is");
  if (!document) return kRefusedExitCode;
  auto agent = read_file(request.agent);
  if (agent.index() == 1) {
    platform::write_standard_error(request.agent +
                                   ": error: cannot be read: " + std::get<1>(agent) + "\n");
    return kRefusedExitCode;
  }
  const std::filesystem::path agent_path(std::u8string(request.agent.begin(), request.agent.end()));
  const std::filesystem::path output_path(
      std::u8string(request.output.begin(), request.output.end()));
  std::error_code same_error;
  if (std::filesystem::equivalent(agent_path, output_path, same_error)) {
    platform::write_standard_error(request.output +
                                   ": error: is the agent itself; the agent is left as it is, so "
                                   "-o must name another file\n");
    return kRefusedExitCode;
  }
  auto embedded =
      lib::embed_catalog_payload(std::get<0>(agent), lib::encode_catalog_payload(*document));
  if (const auto* refusal = std::get_if<lib::EmbedRefusal>(&embedded)) {
    platform::write_standard_error(request.agent +
                                   ": error: cannot take a catalog: " + refusal->reason + "\n");
    return kRefusedExitCode;
  }
  const std::string& bytes = std::get<std::string>(embedded);
  {
    errno = 0;
    std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
      const int error = errno;
      platform::write_standard_error(
          request.output + ": error: cannot be written: " +
          (error != 0 ? std::generic_category().message(error) : "unknown reason") + "\n");
      return kRefusedExitCode;
    }
  }
  // The copy runs as the agent does: on Linux it keeps the agent's execute bits.
  std::error_code ignored;
  std::filesystem::permissions(output_path,
                               std::filesystem::status(agent_path, ignored).permissions(), ignored);
  const auto loaded = lib::parse_catalog(*document);
  const lib::GameCatalog& catalog = std::get<lib::GameCatalog>(loaded);
  platform::write_standard_output(request.output + ": " + request.agent + " with " +
                                  request.catalog + " (catalogVersion " +
                                  std::to_string(catalog.catalog_version) + ", " +
                                  std::to_string(catalog.games.size()) + " games)\n");
  return 0;
}

int run(int argc, char** argv) {
  const auto started = start_tool("gamedetect-catalog", GAMEDETECT_VERSION, kUsage, argc, argv,
                                  parse_catalog_arguments);
  if (const int* answered = std::get_if<int>(&started)) return *answered;
  const CatalogCommand& command = std::get<CatalogCommand>(started);
  if (const auto* request = std::get_if<EmbedCatalog>(&command)) return embed(*request);
  const auto& request = std::get<RunCatalogAction>(command);

  if (request.action == CatalogAction::kCheck) {
    return checked_document(*request.file, request.strict, "check without --strict takes it")
               ? 0
               : kRefusedExitCode;
  }
  std::string text(lib::embedded_catalog_text());
  std::string source = "the embedded catalog";
  if (request.file) {
    auto read = read_file(*request.file);
    if (read.index() == 1) {
      platform::write_standard_error(
          lib::unreadable_catalog_report(*request.file, std::get<1>(read)));
      return kRefusedExitCode;
    }
    text = std::move(std::get<0>(read));
    source = *request.file;
  }
  std::string lines;
  const auto loaded = lib::parse_catalog(text, [&](const lib::CatalogNotice& notice) {
    std::optional<std::string> line;
    if (request.action == CatalogAction::kShared) line = catalog_shared_line(notice);
    if (request.action == CatalogAction::kDropped) line = catalog_dropped_line(notice);
    if (line) lines += *line;
  });
  if (std::holds_alternative<std::string>(loaded)) {
    platform::write_standard_error(lib::check_catalog_document(text, source).report);
    return kRefusedExitCode;
  }
  if (request.action == CatalogAction::kList) {
    lines = catalog_list_lines(std::get<lib::GameCatalog>(loaded));
  }
  platform::write_standard_output(lines);
  return 0;
}

}  // namespace
}  // namespace gamedetect::tools

int main(int argc, char** argv) { return gamedetect::tools::run(argc, argv); }
