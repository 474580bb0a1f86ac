// Build-time check of the catalog document to be compiled into the programs: exit 0 when the
// agent would load it, else exit 1 with the agent's own start-up report on standard error, so
// that a bad edit stops the build instead of the agent. Standard C++ only, so that a cross
// build compiles it for the build machine.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "lib/catalog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: gamedetect_catalog_check FILE\n", stderr);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  const auto error = gamedetect::lib::read_catalog_file(text);
  if (const auto* message = std::get_if<std::string>(&error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1],
                 gamedetect::lib::format_catalog_failure(*message).c_str());
    return 1;
  }
  return 0;
}
