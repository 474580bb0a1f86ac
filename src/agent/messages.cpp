// Compact JSON encoding of outbound messages and the standard output writer.
#include "agent/messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <utility>

#include "platform/standard_streams.h"

namespace gamedetect::agent {
namespace {

// The protocol version that "hello" announces; every message carries "v" 1.
constexpr std::uint64_t kProtocolVersion = 1;
constexpr std::uint64_t kMessageVersion = 1;

// std::string_view compares through char_traits<char>, which orders bytes as
// unsigned char, so "z" sorts before any non-ASCII byte.
bool key_less(const AgentMessage::Entry& entry, std::string_view key) { return entry.first < key; }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out.push_back('"');
  std::size_t unchanged_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, unchanged_from, i - unchanged_from);
    unchanged_from = i + 1;
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0F]);
    }
  }
  out.append(text, unchanged_from);
  out.push_back('"');
}

void append_unsigned(std::string& out, std::uint64_t number) {
  std::array<char, 20> digits{};  // 2^64 - 1 has 20 digits
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out.append(digits.data(), end);
}

void append_object(std::string& out, const AgentMessage& message);

void append_value(std::string& out, const MessageValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    append_json_string(out, *text);
  } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    append_unsigned(out, *number);
  } else if (const auto* objects = std::get_if<MessageArray>(&value)) {
    out.push_back('[');
    for (std::size_t i = 0; i < objects->size(); ++i) {
      if (i != 0) out.push_back(',');
      append_object(out, (*objects)[i]);
    }
    out.push_back(']');
  } else {
    out.append("null");
  }
}

void append_object(std::string& out, const AgentMessage& message) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : message.entries()) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_value(out, value);
  }
  out.push_back('}');
}

// Room for the keys, the numbers (20 digits at most) and the texts, so that encoding
// allocates once.
std::size_t estimated_size(const AgentMessage& message) {
  std::size_t size = 2;
  for (const auto& [key, value] : message.entries()) {
    size += key.size() + 24;
    if (const auto* text = std::get_if<std::string>(&value)) size += text->size();
    if (const auto* objects = std::get_if<MessageArray>(&value)) {
      for (const AgentMessage& object : *objects) size += estimated_size(object) + 1;
    }
  }
  return size;
}

// Each identity as an object: "created" and "pid", in that order as every key.
MessageArray identity_objects(const IdentityList& identities) {
  MessageArray objects(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) {
    objects[i].set("created", identities[i].created).set("pid", std::uint64_t{identities[i].pid});
  }
  return objects;
}

}  // namespace

AgentMessage& AgentMessage::set(std::string_view key, MessageValue value) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (at != entries_.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    entries_.emplace(at, std::string(key), std::move(value));
  }
  return *this;
}

std::string encode_message(const AgentMessage& message) {
  std::string out;
  out.reserve(estimated_size(message));
  append_object(out, message);
  return out;
}

void write_line(const AgentMessage& message) {
  std::string line = encode_message(message);
  line.push_back('\n');
  // One write per line under the lock: a line leaves whole and is flushed
  // (the write is unbuffered) before the next one begins. Only the main thread
  // writes today, so the lock is never contended; it keeps lines whole should
  // another writer ever appear, at the cost of an uncontended lock per line.
  static std::mutex stdout_mutex;
  std::lock_guard lock(stdout_mutex);
  platform::write_standard_output(line);
}

AgentMessage hello_message(std::uint32_t catalog_version) {
  AgentMessage message;
  message.set("catalogVersion", std::uint64_t{catalog_version})
      .set("kind", std::string("hello"))
      .set("protocol", kProtocolVersion)
      .set("v", kMessageVersion);
  return message;
}

namespace {

// The four session keys of "diag" and of "activity" start and change: the
// summary's values, or null for each when there is no summary (idle "diag").
void set_session_keys(AgentMessage& message, const detection::SessionSummary* summary) {
  const auto value_of = [summary](auto field) -> MessageValue {
    if (summary == nullptr) return nullptr;
    return summary->*field;
  };
  message.set("displayName", value_of(&detection::SessionSummary::display_name))
      .set("firstDetectedAt", value_of(&detection::SessionSummary::first_detected_at))
      .set("gameId", value_of(&detection::SessionSummary::game_id))
      .set("localSessionId", value_of(&detection::SessionSummary::local_session_id));
}

}  // namespace

AgentMessage diag_message(const std::optional<detection::SessionSummary>& summary,
                          std::uint64_t sequence, std::uint64_t scan_at, std::uint64_t scan_ms,
                          const ReportedIdentities& identities) {
  AgentMessage message;
  set_session_keys(message, summary ? &*summary : nullptr);
  message.set("error", nullptr)
      .set("kind", std::string("diag"))
      .set("scanAt", scan_at)
      .set("scanMs", scan_ms)
      .set("sequence", sequence)
      .set("state", std::string(summary ? "playing" : "idle"))
      .set("v", kMessageVersion);
  if (identities) message.set("identities", identity_objects(*identities));
  return message;
}

std::optional<AgentMessage> activity_message(const detection::SessionChange& change,
                                             std::uint64_t sequence,
                                             const ReportedIdentities& identities) {
  const auto with_summary = [&identities](std::string event,
                                          const detection::SessionSummary& summary) {
    AgentMessage message;
    set_session_keys(message, &summary);
    message.set("event", std::move(event))
        .set("kind", std::string("activity"))
        .set("sequence", summary.sequence)
        .set("v", kMessageVersion);
    if (identities) message.set("identities", identity_objects(*identities));
    return message;
  };
  if (const auto* start = std::get_if<detection::Start>(&change)) {
    return with_summary("start", start->summary);
  }
  if (const auto* changed = std::get_if<detection::Change>(&change)) {
    return with_summary("change", changed->summary);
  }
  if (std::holds_alternative<detection::Stop>(change)) {
    AgentMessage message;
    message.set("event", std::string("stop"))
        .set("kind", std::string("activity"))
        .set("sequence", sequence)
        .set("v", kMessageVersion);
    return message;
  }
  return std::nullopt;
}

}  // namespace gamedetect::agent
