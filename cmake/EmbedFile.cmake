# Compiles a file's bytes into the program: a generated source defines
#   std::string_view <symbol>()
# in namespace gamedetect::catalog, returning the file's exact bytes.
#
# The bytes lie in the program between marks, so that a tool can find the document in a built
# program's file (gamedetect-catalog list AGENT): the word "gdcatdoc", the length as a
# little-endian 32-bit number, the bytes, then the word "gdcatend".
#
# At configure time: gamedetect_embed_file(input symbol output). At build time, in a custom
# command: cmake -DINPUT=<file> -DSYMBOL=<name> -DOUTPUT=<source> -P EmbedFile.cmake
function(gamedetect_embed_file input symbol output)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  math(EXPR length_hex "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${length_hex}" 2 -1 length_hex)
  string(LENGTH "${length_hex}" digits)
  math(EXPR padding "8 - ${digits}")
  string(REPEAT "0" ${padding} zeros)
  string(TOLOWER "${zeros}${length_hex}" length_hex)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" length_le "${length_hex}")
  # "gdcatdoc", the length, the bytes, "gdcatend".
  set(hex "6764636174646f63${length_le}${hex}6764636174656e64")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE ${output}.tmp
"// Generated from ${input}; do not edit.
#include <string_view>

namespace gamedetect::catalog {
namespace {
constexpr int kMarkBytes = 12;
constexpr char kBytes[kMarkBytes + ${size} + 8 + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${symbol}() { return {kBytes + kMarkBytes, ${size}}; }
}  // namespace gamedetect::catalog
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
