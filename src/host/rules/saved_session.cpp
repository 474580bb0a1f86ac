// The saved form of a session.
#include "host/rules/saved_session.h"

namespace gamedetect::host {

std::optional<std::string> saved_session_problem(const Session&) { return std::nullopt; }

std::string serialize_session(const Session&) { return "{}"; }

std::variant<Session, std::string> parse_saved_session(std::string_view) {
  return std::string("not read yet");
}

}  // namespace gamedetect::host
