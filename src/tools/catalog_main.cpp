// gamedetect-catalog: for teams that keep a catalog document. Checks it with the agent's own
// reader, lists its games as the agent indexes them, shows what the reader settles or leaves
// out, and puts it into a copy of a built agent.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "catalog/catalog.h"
#include "catalog/catalog_check.h"
#include "catalog/catalog_payload.h"
#include "platform/standard_streams.h"
#include "platform/this_process.h"
#include "tools/arguments.h"
#include "tools/catalog_embed.h"
#include "tools/catalog_report.h"
#include "tools/catalog_source.h"
#include "tools/common_requests.h"
#include "tools/file_access.h"

namespace gamedetect::tools {
namespace {

// This is the exit status for a refused document and for a file that cannot be read or written.
// Every other return in this file is 0.
constexpr int kRefusedExitCode = 1;

// The exit statuses listed here are 0 and kRefusedExitCode from this file. Status 2 does not come
// from this file.
constexpr std::string_view kUsage =
    "Usage: gamedetect-catalog ACTION [ARGUMENTS]\n"
    "\n"
    "Reads a game catalog document with the agent's own reader. FILE is a catalog document or a\n"
    "built agent (gamedetect, gamedetect.exe), whose catalog is the one put into it with embed,\n"
    "else the one compiled into it; without FILE, the catalog compiled into this program.\n"
    "Document format: docs/catalog.md.\n"
    "\n"
    "  check FILE [--strict]\n"
    "                  report every game or name the agent would leave out, every name or\n"
    "                  gameId that several games share (with the winner) and every unknown key,\n"
    "                  as FILE:LINE:COLUMN: warning: lines; exit 0 with warnings (1 with\n"
    "                  --strict); exit 1 with FILE:LINE:COLUMN: error: when the agent would\n"
    "                  refuse FILE at start. On success one line: games, names, catalogVersion\n"
    "  list [FILE]     one JSON line per game as the agent indexes it: gameId, displayName,\n"
    "                  executableNames (normalised, as processes are matched) and pathSuffixes\n"
    "  shared [FILE]   JSON lines: names that several games list (the later game wins, or\n"
    "                  keptBy: the games their path suffixes tell apart) and gameIds that\n"
    "                  several games carry\n"
    "  dropped [FILE]  JSON lines: games with a blank gameId or displayName, names the name rule\n"
    "                  rejects, games left without a name\n"
    "  document [FILE] print the catalog document itself, byte for byte: without FILE the\n"
    "                  built-in one, a start for a product's own\n"
    "  embed CATALOG AGENT -o OUT [--allow-warnings]\n"
    "                  write OUT, a copy of the built agent AGENT (gamedetect or gamedetect.exe,\n"
    "                  unsigned) that loads CATALOG in place of its own; CATALOG is checked as\n"
    "                  by check --strict first, or as by check with --allow-warnings\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0 on success, 1 when a document is refused or a file cannot be read or\n"
    "written, 2 for a usage error.\n";

// request.file is dereferenced without a check; parse_catalog_arguments refuses check without FILE
// ("check needs the catalog document to check").
int check(const RunCatalogAction& request) {
  auto read = read_catalog_source(*request.file);
  if (const auto* none = std::get_if<NoCatalogSource>(&read)) {
    platform::write_standard_error(none->report);
    return kRefusedExitCode;
  }
  const CatalogSource& source = std::get<CatalogSource>(read);
  const catalog::CatalogCheck check = catalog::check_catalog_document(source.document, source.name);
  std::string report = check.report;
  // A document is refused when the reader would reject it, or under --strict when it has any
  // warning. The note on how to take it anyway is only added when it loads but warnings refuse it:
  // 3 warnings with --strict give the report, the note and exit 1.
  const bool refused = !check.loads || (request.strict && check.warnings > 0);
  if (check.loads && refused) {
    report += catalog::refused_for_warnings_report(source.name, check.warnings,
                                                   "check without --strict takes it");
  }
  // The report goes to standard error even on success, so standard output carries only the summary
  // line.
  platform::write_standard_error(report);
  if (refused) return kRefusedExitCode;
  platform::write_standard_output(
      catalog_summary_line(source.name, check.games, check.names, check.catalog_version));
  return 0;
}

// The files named by embed, read: the document and the agent, or the exit code of a refusal
// already reported.
struct EmbedInputs {
  std::string catalog;
  std::string agent;
};
// Both files are read before anything is reported, so when both are unreadable, one report names
// both.
std::variant<EmbedInputs, int> read_embed_inputs(const EmbedCatalog& request) {
  auto catalog = read_whole_file(request.catalog);
  auto agent = read_whole_file(request.agent);
  std::string report;
  if (const auto* unusable = std::get_if<FileUnusable>(&catalog)) {
    report += unreadable_report(request.catalog, *unusable);
  }
  if (const auto* unusable = std::get_if<FileUnusable>(&agent)) {
    report += unreadable_report(request.agent, *unusable);
  }
  if (!report.empty()) {
    platform::write_standard_error(report);
    return kRefusedExitCode;
  }
  EmbedInputs inputs{std::move(std::get<std::string>(catalog)),
                     std::move(std::get<std::string>(agent))};
  // A catalog argument that is itself a program is refused. When the agent argument is then not a
  // program, the two were most likely given in swapped order, and the message says so.
  if (looks_like_program(inputs.catalog)) {
    std::string text = request.catalog + ": error: is a program, not a catalog document";
    if (!looks_like_program(inputs.agent)) {
      text +=
          "; the arguments are probably swapped: embed takes the document first, then the "
          "agent (embed CATALOG AGENT -o OUT)";
    }
    platform::write_standard_error(text + "\n");
    return kRefusedExitCode;
  }
  return inputs;
}

// Why `agent` cannot take a catalog before it is even tried, or nothing.
std::optional<std::string> refusal_of_agent(const EmbedCatalog& request, std::string_view agent) {
  // "Not a program" is told apart from "a program but not a gamedetect agent", so each gets its
  // own message.
  if (!looks_like_program(agent)) {
    return request.agent +
           ": error: is not a program: embed puts the catalog into a built agent (gamedetect or "
           "gamedetect.exe)\n";
  }
  if (!is_agent_file(agent)) {
    return request.agent +
           ": error: is not a gamedetect agent: a catalog goes only into the agent as built "
           "(gamedetect or gamedetect.exe), never into another program\n";
  }
  return std::nullopt;
}

// Paths are built from UTF-8 bytes. Any error, such as an output that does not exist yet, makes
// equivalent return false, so such files count as different.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ignored;
  return std::filesystem::equivalent(std::filesystem::path(std::u8string(a.begin(), a.end())),
                                     std::filesystem::path(std::u8string(b.begin(), b.end())),
                                     ignored);
}

int embed(const EmbedCatalog& request) {
  // This runs before any file is read, so OUT can never overwrite the agent or the document being
  // read.
  for (const std::string* input : {&request.agent, &request.catalog}) {
    if (same_file(*input, request.output)) {
      platform::write_standard_error(
          request.output + ": error: is " +
          (input == &request.agent ? "the agent itself" : "the catalog document itself") +
          "; it is left as it is, so -o must name another file\n");
      return kRefusedExitCode;
    }
  }
  // The order is: read both inputs, check the agent, check the document, then build the copy.
  // Nothing is written until all of these pass.
  auto read = read_embed_inputs(request);
  if (const int* refused = std::get_if<int>(&read)) return *refused;
  const EmbedInputs& inputs = std::get<EmbedInputs>(read);
  if (const auto refusal = refusal_of_agent(request, inputs.agent)) {
    platform::write_standard_error(*refusal);
    return kRefusedExitCode;
  }
  const catalog::CatalogCheck check =
      catalog::check_catalog_document(inputs.catalog, request.catalog);
  std::string report = check.report;
  // Unlike check, any warning refuses here unless --allow-warnings is given, which makes it the
  // same rule as check --strict.
  const bool refused = !check.loads || (!request.allow_warnings && check.warnings > 0);
  if (check.loads && refused) {
    report += catalog::refused_for_warnings_report(request.catalog, check.warnings,
                                                   "embed --allow-warnings takes it as it is");
  }
  platform::write_standard_error(report);
  if (refused) return kRefusedExitCode;

  // Refusals that need the program's layout come only from the embedding: signed, damaged, no room
  // in the headers, or too large.
  auto embedded =
      embed_catalog_payload(inputs.agent, catalog::encode_catalog_payload(inputs.catalog));
  if (const auto* refusal = std::get_if<EmbedRefusal>(&embedded)) {
    platform::write_standard_error(request.agent +
                                   ": error: cannot take a catalog: " + refusal->reason + "\n");
    return kRefusedExitCode;
  }
  // A set result means the write failed, and its reason is reported.
  if (const auto failed = write_whole_file(request.output, std::get<std::string>(embedded))) {
    platform::write_standard_error(request.output +
                                   ": error: cannot be written: " + failed->reason + "\n");
    return kRefusedExitCode;
  }
  // The copy runs as the agent does: on Linux it keeps the agent's execute bits.
  std::error_code ignored;
  // Paths are built from UTF-8 bytes, as in same_file.
  const auto path_of = [](const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
  };
  // The output gets the agent's permission bits. Errors from either call are ignored, so OUT stays
  // written even when the bits cannot be copied.
  std::filesystem::permissions(
      path_of(request.output),
      std::filesystem::status(path_of(request.agent), ignored).permissions(), ignored);
  // "game" is singular only for exactly one game: "out: agent with c.json (catalogVersion 3, 1
  // game)".
  platform::write_standard_output(
      request.output + ": " + request.agent + " with " + request.catalog + " (catalogVersion " +
      std::to_string(check.catalog_version) + ", " + std::to_string(check.games) +
      (check.games == 1 ? " game)\n" : " games)\n"));
  return 0;
}

int run(int argc, char** argv) {
  const auto started = start_tool("gamedetect-catalog", GAMEDETECT_VERSION, kUsage, argc, argv,
                                  parse_catalog_arguments);
  // An int means start_tool has already answered, for help, version or a usage error, and it is
  // the exit status to return.
  if (const int* answered = std::get_if<int>(&started)) return *answered;
  const CatalogCommand& command = std::get<CatalogCommand>(started);
  if (const auto* request = std::get_if<EmbedCatalog>(&command)) return embed(*request);
  const auto& request = std::get<RunCatalogAction>(command);

  // check always has FILE and reads it itself. The other actions fall back to the compiled-in
  // catalog.
  if (request.action == CatalogAction::kCheck) return check(request);
  CatalogSource source{std::string(catalog::embedded_catalog_text()), "the compiled-in catalog"};
  if (request.file) {
    auto read = read_catalog_source(*request.file);
    if (const auto* none = std::get_if<NoCatalogSource>(&read)) {
      platform::write_standard_error(none->report);
      return kRefusedExitCode;
    }
    source = std::move(std::get<CatalogSource>(read));
  }
  // The document is printed before any parsing, so even a document the reader would refuse can be
  // printed.
  if (request.action == CatalogAction::kDocument) {
    platform::write_standard_output(source.document);
    return 0;
  }
  const std::string& text = source.document;
  std::string lines;
  // Notices arrive during parsing. shared and dropped turn them into lines, while list ignores
  // them and sets its lines after loading.
  const auto loaded = catalog::parse_catalog(text, [&](const catalog::CatalogNotice& notice) {
    std::optional<std::string> line;
    if (request.action == CatalogAction::kShared) line = catalog_shared_line(notice);
    if (request.action == CatalogAction::kDropped) line = catalog_dropped_line(notice);
    if (line) lines += *line;
  });
  // A string result means the reader refused the document. The full check report is printed to
  // explain why, and the tool exits with 1.
  if (std::holds_alternative<std::string>(loaded)) {
    platform::write_standard_error(catalog::check_catalog_document(text, source.name).report);
    return kRefusedExitCode;
  }
  const catalog::GameCatalog& catalog = std::get<catalog::GameCatalog>(loaded);
  if (request.action == CatalogAction::kList) lines = catalog_list_lines(catalog);
  // Which catalog of an agent the lines are about, for people: scripts read standard output.
  if (source.from_agent) {
    platform::write_standard_error(catalog_summary_line(
        source.name, catalog.games.size(), catalog.by_executable.size(), catalog.catalog_version));
  }
  // When there are no matching notices, lines is empty: nothing is printed and the exit status is
  // 0.
  platform::write_standard_output(lines);
  return 0;
}

}  // namespace
}  // namespace gamedetect::tools

// The exit status is whatever run_tool_guarded returns for run.
int main(int argc, char** argv) {
  return gamedetect::tools::run_tool_guarded("gamedetect-catalog", gamedetect::tools::run, argc,
                                             argv);
}
