// Build-time check of the catalog document to be compiled into the programs: the report of
// `gamedetect-catalog check`, so that a bad edit stops the build instead of the agent. Exit 1
// when the agent would refuse the document, and with --strict when there are warnings.
// Standard C++ only, so that a cross build compiles it for the build machine.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "catalog/catalog_check.h"

int main(int argc, char** argv) {
  const bool strict = argc == 3 && std::string_view(argv[2]) == "--strict";
  if (argc != 2 && !strict) {
    std::fputs("usage: gamedetect_catalog_check FILE [--strict]\n", stderr);
    return 2;
  }
  errno = 0;
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file) {
    const int error = errno;
    const std::string reason =
        error != 0 ? std::generic_category().message(error) : "unknown reason";
    std::fputs(gamedetect::catalog::unreadable_catalog_report(argv[1], reason).c_str(), stderr);
    return 1;
  }
  const gamedetect::catalog::CatalogCheck check =
      gamedetect::catalog::check_catalog_document(text, argv[1]);
  std::string report = check.report;
  const bool refused = !check.loads || (strict && check.warnings > 0);
  if (check.loads && refused) {
    report += gamedetect::catalog::refused_for_warnings_report(
        argv[1], check.warnings, "configure with -DGAMEDETECT_CATALOG_STRICT=OFF to build it");
  }
  std::fputs(report.c_str(), stderr);
  return refused ? 1 : 0;
}
