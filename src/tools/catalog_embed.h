// Writes a catalog payload into a copy of a built agent (gamedetect-catalog embed).
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace gamedetect::tools {

// Why an agent cannot take a catalog.
struct EmbedRefusal {
  std::string reason;
};

// Puts `payload` (catalog::encode_catalog_payload) into `agent`, a whole program file (PE, or
// 64-bit little-endian ELF): a payload already there is replaced. Returns the new file's bytes.
std::variant<std::string, EmbedRefusal> embed_catalog_payload(std::string_view agent,
                                                              std::string_view payload);

}  // namespace gamedetect::tools
