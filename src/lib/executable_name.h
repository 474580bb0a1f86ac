// The one rule by which executable file names are compared.
#pragma once

#include <string>
#include <string_view>

namespace gamedetect::lib {

// Trims Unicode whitespace, lower-cases ASCII letters, appends ".exe" when
// missing and checks the allowed characters. An empty result means rejected.
std::string normalize_executable_name(std::string_view name);

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace gamedetect::lib
