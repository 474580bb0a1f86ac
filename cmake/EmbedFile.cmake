# Compiles a file's bytes into the program: a generated source defines
#   std::string_view <symbol>()
# in namespace gamedetect::lib, returning the file's exact bytes.
#
# At configure time: gamedetect_embed_file(input symbol output). At build time, in a custom
# command: cmake -DINPUT=<file> -DSYMBOL=<name> -DOUTPUT=<source> -P EmbedFile.cmake
function(gamedetect_embed_file input symbol output)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE ${output}.tmp
"// Generated from ${input}; do not edit.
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
  file(REMOVE ${output}.tmp)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  gamedetect_embed_file(${INPUT} ${SYMBOL} ${OUTPUT})
endif()
