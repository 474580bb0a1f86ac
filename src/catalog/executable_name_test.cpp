// Tests of executable-name normalisation and Unicode whitespace trimming.
#include "catalog/executable_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gamedetect::catalog {
namespace {

struct NameCase {
  std::string input;
  std::string expected;  // empty: rejected
};

// Every Unicode White_Space character outside ASCII, in UTF-8.
const std::vector<std::string> kWideWhitespace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

TEST(NormalizeExecutableName, Table) {
  const std::string letters80(80, 'a');
  const std::string exe81 = std::string(77, 'b') + ".exe";
  const std::string exe80 = std::string(76, 'b') + ".exe";
  const std::vector<NameCase> cases = {
      // Case and extension.
      {"cs2", "cs2.exe"},
      {"CS2.EXE", "cs2.exe"},
      {"Cs2.Exe", "cs2.exe"},
      {"VALORANT-Win64-Shipping.EXE", "valorant-win64-shipping.exe"},
      {"foo.ex", "foo.ex.exe"},
      {"foo.exe.exe", "foo.exe.exe"},
      {"exe", "exe.exe"},
      {"ab", "ab.exe"},
      {"a", "a.exe"},
      {"a.exe", "a.exe"},
      {".exe", ""},
      {".EXE", ""},
      // Whitespace: trimmed at both ends, kept inside.
      {"  cs2.exe  ", "cs2.exe"},
      {"\t\n\v\f\rcs2\r\n", "cs2.exe"},
      {"\xC2\xA0"
       "cs2.exe"
       "\xC2\xA0",
       "cs2.exe"},
      {"\xE3\x80\x80"
       "cs2"
       "\xE3\x80\x80\xE3\x80\x80",
       "cs2.exe"},
      {" \xC2\x85\xE2\x80\xA8 cs2 \xE2\x81\x9F", "cs2.exe"},
      {"League of Legends.exe", "league of legends.exe"},
      {"game\ttab.exe", ""},
      {"game\xC2\xA0nbsp.exe", ""},
      {"\xE2\x80\x8B"
       "cs2.exe",
       ""},  // zero-width space is not whitespace
      {"", ""},
      {"     ", ""},
      {"\xE3\x80\x80\xC2\xA0", ""},
      // Length: at most 80 bytes after trimming.
      {letters80, letters80 + ".exe"},
      {"  " + letters80 + "\xE3\x80\x80", letters80 + ".exe"},
      {letters80 + "a", ""},
      {exe80, exe80},
      {exe81, ""},
      // Paths are never names.
      {"C:\\Games\\cs2.exe", ""},
      {"bin/cs2.exe", ""},
      {"cs2.exe/", ""},
      {"\\cs2", ""},
      // Allowed characters; the first must be a letter or digit.
      {"_a.exe", ""},
      {"-a.exe", ""},
      {".a.exe", ""},
      {" .a.exe", ""},
      {"9a.exe", "9a.exe"},
      {"a_-. b.exe", "a_-. b.exe"},
      {"game (x86).exe", ""},
      {"caf\xC3\xA9.exe", ""},
      {"oyun\xC5\x9F", ""},
      {"\xC3\x89T\xC3\x89.exe", ""},
      {std::string("a\0b.exe", 7), ""},
      {"a:b.exe", ""},
      {"a*.exe", ""},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(normalize_executable_name(c.input), c.expected) << '"' << c.input << '"';
  }
}

TEST(NormalizeExecutableName, EveryUnicodeWhitespaceIsTrimmed) {
  for (const std::string& ws : kWideWhitespace) {
    EXPECT_EQ(normalize_executable_name(ws + "cs2" + ws), "cs2.exe") << ws;
    EXPECT_EQ(normalize_executable_name(ws), "") << ws;
  }
}

TEST(TrimUnicodeWhitespace, Table) {
  const std::vector<NameCase> cases = {
      {"", ""},
      {"a", "a"},
      {" a b ", "a b"},
      {"\xC2\xA0\xE3\x80\x80 x \xE2\x80\x8A", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // A lone continuation byte is not the end of U+0085.
      {"x\x85", "x\x85"},
      {"\xC3\xA9\xC2\xA0", "\xC3\xA9"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << '"' << c.input << '"';
  }
}

}  // namespace
}  // namespace gamedetect::catalog
