# Compiles a file's bytes into the program: a generated source defines
#   std::string_view <symbol>()
# in namespace gamedetect::lib, returning the file's exact bytes.
function(gamedetect_embed_file input symbol output)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE ${output}.tmp
"// Generated from ${input} at configure time; do not edit.
#include <string_view>

namespace gamedetect::lib {
namespace {
constexpr char kBytes[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${symbol}() { return {kBytes, ${size}}; }
}  // namespace gamedetect::lib
")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
