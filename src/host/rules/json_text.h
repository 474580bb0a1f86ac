// The JSON rules shared by the agent's lines and the saved form: strict UTF-8, a strict reader
// that keeps every integer literal exact, and a writer of texts and identities.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/rules/host_session.h"

namespace gamedetect::host {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view text);

// Reads one JSON text, whitespace around it allowed. An integer literal in the unsigned 64-bit
// range is kept as an unsigned value; one beyond it, or a number with a fraction or exponent,
// is a float, which no 64-bit key accepts (1e400 too). Nesting deeper than 128, number
// literals of 400 characters or more and NUL bytes are refused. The problem in words otherwise.
std::variant<nlohmann::json, std::string> parse_json_text(std::string_view text);

// The value of an integer literal in the unsigned 64-bit range (-0 included), else nothing.
std::optional<uint64_t> unsigned_literal(const nlohmann::json& value);

// Why `value` is not a list of identities the agent could have reported ({"pid", "created"},
// pid 1 to 2^32-1 and an integer literal, created an unsigned 64-bit integer literal, at most
// kMaxIdentities), or nothing.
std::optional<std::string> identities_problem(const nlohmann::json& value);
// The identities of a list identities_problem() accepts.
std::vector<Identity> read_identities(const nlohmann::json& value);

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped (\b \f
// \n \r \t, others as \u00xx), everything else as it is.
void append_json_string(std::string& out, std::string_view text);
// Appends [{"pid":..,"created":..},...] with the exact digits.
void append_identities(std::string& out, const std::vector<Identity>& identities);

}  // namespace gamedetect::host
