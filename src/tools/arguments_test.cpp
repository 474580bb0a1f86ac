// Tests of the tools' command lines.
#include "tools/arguments.h"

#include <gtest/gtest.h>

namespace gamedetect::tools {
namespace {

using Args = std::vector<std::string>;

// The command as a short text, so that a table can state what it expects.
std::string describe(const ScanCommand& command) {
  // Each ScanCommand alternative becomes a short text, so a table row can state what it expects as
  // a plain string. A RunScan gives "scan" or "explain", with " with FILE" added when a catalog is
  // set: {"--catalog", "c.json"} gives "scan with c.json".
  if (const auto* run = std::get_if<RunScan>(&command)) {
    return (run->explain ? "explain" : "scan") + (run->catalog ? " with " + *run->catalog : "");
  }
  // The name is copied exactly, so an empty name gives "name:" and a name that looks like an
  // option gives "name:--help". Two rows check this.
  if (const auto* name = std::get_if<ExplainName>(&command)) {
    return "name:" + name->name + (name->catalog ? " with " + *name->catalog : "");
  }
  if (std::holds_alternative<ShowHelp>(command)) return "help";
  if (std::holds_alternative<ShowVersion>(command)) return "version";
  // Reaching this line assumes UsageError is the only alternative left. If ScanCommand gains
  // another alternative, std::get throws std::bad_variant_access here.
  return "error:" + std::get<UsageError>(command).message;
}

std::string describe(const FakeGameCommand& command) {
  if (const auto* run = std::get_if<RunFakeGame>(&command)) {
    // A set lifetime shows its count of seconds, so {"30"} gives "run:30". No lifetime gives a
    // bare "run".
    return run->lifetime ? "run:" + std::to_string(run->lifetime->count()) : "run";
  }
  if (std::holds_alternative<ShowHelp>(command)) return "help";
  if (std::holds_alternative<ShowVersion>(command)) return "version";
  return "error:" + std::get<UsageError>(command).message;
}

std::string describe(const CatalogCommand& command) {
  if (const auto* run = std::get_if<RunCatalogAction>(&command)) {
    // kWords is indexed by the enum's value, so its order must match the order of CatalogAction's
    // enumerators (kCheck first, kDocument last). A missing file shows as "-", so a bare list
    // gives "list:-".
    constexpr const char* kWords[] = {"check", "list", "shared", "dropped", "document"};
    return std::string(kWords[static_cast<int>(run->action)]) + ":" + run->file.value_or("-") +
           (run->strict ? ":strict" : "");
  }
  if (const auto* embed = std::get_if<EmbedCatalog>(&command)) {
    // The fields are joined in the order catalog, agent, output, with ":allow" only when warnings
    // are allowed: "embed:c.json:agent:out:allow".
    return "embed:" + embed->catalog + ":" + embed->agent + ":" + embed->output +
           (embed->allow_warnings ? ":allow" : "");
  }
  if (std::holds_alternative<ShowHelp>(command)) return "help";
  if (std::holds_alternative<ShowVersion>(command)) return "version";
  return "error:" + std::get<UsageError>(command).message;
}

// The rows fix the order rules. After --help or --version, any further word is an error about that
// word, so "--version --explain" reports --explain as unknown. --catalog always takes the next
// word, even "--explain", and a second --catalog is refused.
TEST(ScanArgumentsTest, EachCommandLineMeansOneThing) {
  const struct {
    Args args;
    std::string expected;
  } cases[] = {
      {{}, "scan"},
      {{"--explain"}, "explain"},
      {{"--explain", "cs2.exe"}, "name:cs2.exe"},
      {{"--explain", "--help"}, "name:--help"},
      {{"--explain", ""}, "name:"},
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"--version"}, "version"},
      {{"--bogus"}, "error:unknown option '--bogus'"},
      {{"-x"}, "error:unknown option '-x'"},
      {{"cs2.exe"}, "error:unexpected argument 'cs2.exe'"},
      {{"--explain", "a", "b"}, "error:unexpected argument 'b'"},
      {{"--version", "--explain"}, "error:unknown option '--explain'"},
      {{"--help", "x"}, "error:unexpected argument 'x'"},
      {{"--EXPLAIN"}, "error:unknown option '--EXPLAIN'"},
      {{"--catalog", "c.json"}, "scan with c.json"},
      {{"--explain", "--catalog", "gamedetect.exe"}, "explain with gamedetect.exe"},
      {{"--catalog", "c.json", "--explain", "x.exe"}, "name:x.exe with c.json"},
      {{"--explain", "x.exe", "--catalog", "--explain"}, "name:x.exe with --explain"},
      {{"--catalog"}, "error:--catalog needs the catalog document or the agent"},
      {{"--catalog", "a", "--catalog", "b"}, "error:--catalog is given twice"},
      {{"--catalog", "a", "b"}, "error:unexpected argument 'b'"},
  };
  // Printing the arguments on failure names the row that failed, since several rows expect the
  // same text.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_scan_arguments(c.args)), c.expected) << testing::PrintToString(c.args);
  }
}

// The rows pin the range edges: 1000000000 is accepted and one more is refused. A number too long
// for 64 bits, a decimal, a leading space, an empty word and a lone '-' all get the range message.
// "-1" is taken as an option, not as a number.
TEST(FakeGameArgumentsTest, LifetimeIsOneWholeNumberOfSeconds) {
  const std::string range_error = "error:the lifetime must be a whole number of seconds from 0 to ";
  const struct {
    Args args;
    std::string expected;
  } cases[] = {
      {{}, "run"},
      {{"0"}, "run:0"},
      {{"30"}, "run:30"},
      {{"1000000000"}, "run:1000000000"},
      {{"1000000001"}, range_error + "1000000000, not '1000000001'"},
      {{"99999999999999999999999"}, range_error + "1000000000, not '99999999999999999999999'"},
      {{"1.5"}, range_error + "1000000000, not '1.5'"},
      {{" 5"}, range_error + "1000000000, not ' 5'"},
      {{""}, range_error + "1000000000, not ''"},
      {{"-"}, range_error + "1000000000, not '-'"},
      {{"-1"}, "error:unknown option '-1'"},
      {{"--bogus"}, "error:unknown option '--bogus'"},
      {{"5", "6"}, "error:unexpected argument '6'"},
      {{"--help"}, "help"},
      {{"--version"}, "version"},
      {{"--version", "5"}, "error:unexpected argument '5'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_fakegame_arguments(c.args)), c.expected)
        << testing::PrintToString(c.args);
  }
}

// check needs FILE, while list and document take it or leave it. An option belonging to one action
// is unknown to the others (--strict after list or embed, --allow-warnings after check). Embed's
// words and options may come in any order after the action word.
TEST(CatalogArgumentsTest, EachActionTakesItsOwnOptionsAnywhereAfterIt) {
  const struct {
    Args args;
    std::string expected;
  } cases[] = {
      {{"check", "a.json"}, "check:a.json"},
      {{"check", "--strict", "a.json"}, "check:a.json:strict"},
      {{"check", "a.json", "--strict"}, "check:a.json:strict"},
      {{"check"}, "error:check needs the catalog document to check"},
      {{"list", "--strict"}, "error:unknown option '--strict'"},
      {{"list"}, "list:-"},
      {{"document"}, "document:-"},
      {{"document", "gamedetect.exe"}, "document:gamedetect.exe"},
      {{"dropped", "a.json", "b.json"}, "error:unexpected argument 'b.json'"},
      {{"embed", "c.json", "agent", "-o", "out"}, "embed:c.json:agent:out"},
      {{"embed", "-o", "out", "--allow-warnings", "c.json", "agent"},
       "embed:c.json:agent:out:allow"},
      {{"embed", "c.json", "agent"}, "error:embed needs -o and the file to write"},
      {{"embed", "c.json", "agent", "-o"}, "error:-o needs the file to write"},
      {{"embed", "c.json", "-o", "out"}, "error:embed needs the catalog document and the agent"},
      {{"embed", "c.json", "agent", "x", "-o", "out"}, "error:unexpected argument 'x'"},
      {{"embed", "c.json", "agent", "-o", "out", "--strict"}, "error:unknown option '--strict'"},
      {{"check", "a.json", "--allow-warnings"}, "error:unknown option '--allow-warnings'"},
      {{}, "error:an action is needed: check, list, shared, dropped, document or embed"},
      {{"--version"}, "version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_catalog_arguments(c.args)), c.expected)
        << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace gamedetect::tools
