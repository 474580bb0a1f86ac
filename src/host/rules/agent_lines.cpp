// Decoding the agent's lines and encoding the host's commands.
#include "host/rules/agent_lines.h"

namespace gamedetect::host {

std::variant<AgentLine, LineProblem> decode_agent_line(std::string_view) {
  return LineProblem{"EMALFORMED", "not decoded yet"};
}

std::optional<std::string> encode_config(bool detect, const Session*) {
  return std::string("{\"kind\":\"config\",\"detect\":") + (detect ? "true" : "false") +
         ",\"identities\":true}\n";
}

std::string encode_sleep(bool asleep) {
  return std::string("{\"kind\":\"sleep\",\"asleep\":") + (asleep ? "true" : "false") + "}\n";
}

std::string encode_shutdown() { return "{\"kind\":\"shutdown\"}\n"; }

}  // namespace gamedetect::host
