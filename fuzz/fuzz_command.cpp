// Fuzzes command decoding and the message writer's JSON strings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/commands.h"
#include "agent/messages.h"
#include "reference_json.h"
#include "reference_utf8.h"

namespace gamedetect {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxNestingLevels = 127;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// `object` with `pair` ("key":value) added as its first member.
std::string with_first_member(std::string object, std::string_view pair) {
  const bool empty = object == "{}";
  object.insert(1, std::string(pair) + (empty ? "" : ","));
  return object;
}

// `object` with `pair` added as its last member.
std::string with_last_member(std::string object, std::string_view pair) {
  const bool empty = object == "{}";
  object.insert(object.size() - 1, (empty ? "" : ",") + std::string(pair));
  return object;
}

std::string flag(bool value) { return value ? "true" : "false"; }

// The command written back as a line: every text and number through the
// message writer, the booleans and nesting it has no values for spliced in.
std::string canonical_line(const agent::HostCommand& command) {
  agent::AgentMessage message;
  if (const auto* sleep = std::get_if<agent::Sleep>(&command)) {
    message.set("kind", std::string("sleep"));
    return with_first_member(agent::encode_message(message), "\"asleep\":" + flag(sleep->asleep));
  }
  if (std::holds_alternative<agent::Shutdown>(command)) {
    message.set("kind", std::string("shutdown"));
    return agent::encode_message(message);
  }
  const auto& config = std::get<agent::Config>(command);
  message.set("kind", std::string("config"));
  std::string line = with_first_member(
      agent::encode_message(message),
      "\"detect\":" + flag(config.detect) + ",\"identities\":" + flag(config.identities));
  if (!config.resume) return line;

  // The identities go back in the form and order the agent reports them in,
  // so a resume built from a reported list is read as that list.
  const detection::ResumeHint& hint = *config.resume;
  std::vector<detection::ProcessIdentity> sorted(hint.identities.begin(), hint.identities.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::pair(a.created, a.pid) < std::pair(b.created, b.pid);
  });
  agent::MessageArray identities(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    identities[i].set("pid", std::uint64_t{sorted[i].pid}).set("created", sorted[i].created);
  }
  agent::AgentMessage resume;
  resume.set("gameId", hint.game_id)
      .set("localSessionId", hint.local_session_id)
      .set("firstDetectedAt", hint.first_detected_at)
      .set("identities", std::move(identities));
  return with_last_member(line, "\"resume\":" + agent::encode_message(resume));
}

// The "kind" a decoded command came from; empty for an ignored line.
std::string_view kind_of(const agent::HostCommand& command) {
  if (std::holds_alternative<agent::Sleep>(command)) return "sleep";
  if (std::holds_alternative<agent::Config>(command)) return "config";
  if (std::holds_alternative<agent::Shutdown>(command)) return "shutdown";
  return {};
}

// The "kind" that a line of this shape must decode by; empty when it must be
// ignored.
std::string_view expected_kind(const JsonShape& shape) {
  if (!shape.valid || shape.depth > kMaxNestingLevels || !shape.kind) return {};
  for (std::string_view known : {"sleep", "config", "shutdown"}) {
    if (*shape.kind == known) return known;
  }
  return {};
}

void check_command(std::string_view line) {
  const agent::HostCommand command = agent::decode_command(line);
  require(kind_of(command) == expected_kind(read_json_shape(line)),
          "decoded otherwise than its JSON and its \"kind\" say");
  if (std::holds_alternative<agent::Ignored>(command)) return;

  // The same value written compactly or spread over lines decodes the same.
  // The JSON library cannot hold every valid line (a number beyond the range
  // of a double fails it), so this needs its reading to succeed.
  const Json value = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    require(agent::decode_command(value.dump()) == command, "the compact form decodes otherwise");
    require(agent::decode_command(value.dump(1, '\t')) == command,
            "the indented form decodes otherwise");
  }
  const std::string canonical = canonical_line(command);
  require(agent::decode_command(canonical) == command, "the written-back form decodes otherwise");
}

// A text written by the message writer reads back as the same text, and the
// line holds no raw control byte (it must stay one line).
void check_writer(std::string_view text) {
  if (!is_valid_utf8(text)) return;
  agent::AgentMessage message;
  message.set("kind", std::string(text)).set("v", std::uint64_t{1});
  const std::string line = agent::encode_message(message);
  require(std::none_of(line.begin(), line.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
          "a written line holds a control byte");
  const Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  require(!value.is_discarded() && value.is_object() && value.size() == 2,
          "a written line is no JSON object of its two keys");
  require(value.contains("kind") && value.at("kind") == std::string(text) && value.contains("v") &&
              value.at("v") == 1,
          "a written text reads back otherwise");
  require(line == value.dump(), "a written line differs from the JSON library's compact form");
}

}  // namespace
}  // namespace gamedetect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  gamedetect::check_command(line);
  gamedetect::check_writer(line);
  return 0;
}
