// The floor of the agent's start with a given catalog: a program with the same document
// compiled in and linked the same way, which makes one bare pass of the JSON library over it
// (a SAX parse whose handler does nothing), then writes one line and waits for the end of its
// input. Its start-to-line time is the least any program that reads that document at start
// can take, first touch of the document's pages included.
#include <unistd.h>

#include <string_view>

#include "catalog/catalog.h"
#include "json_floor.h"

int main() {
  const std::string_view text = gamedetect::catalog::embedded_catalog_text();
  gamedetect::bench::NothingHandler handler;
  if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler)) return 1;
  static constexpr char kLine[] = "hello\n";
  if (::write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) return 1;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
