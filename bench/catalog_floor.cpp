// The catalog load beside its floor: reads a catalog document once, then, in interleaved
// rounds, times one bare pass of the JSON library over it (a SAX parse whose handler does
// nothing) and one load of it by the agent's own code (parse_catalog: reading, records, index).
// Prints "sax_ns load_ns" as the medians of the rounds, and the catalog's size.
// Usage: catalog_floor FILE [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "json_floor.h"

namespace {

using Json = nlohmann::json;

template <typename Work>
long long time_ns(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

long long median(std::vector<long long> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: catalog_floor FILE [ROUNDS]\n", stderr);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  std::vector<long long> sax;
  std::vector<long long> load;
  std::size_t names = 0;
  std::variant<gamedetect::catalog::GameCatalog, std::string> loaded;
  for (int round = 0; round < rounds; ++round) {
    sax.push_back(time_ns([&] {
      gamedetect::bench::NothingHandler handler;
      if (!Json::sax_parse(text.data(), text.data() + text.size(), &handler)) std::exit(1);
    }));
    loaded = std::string();  // the last catalog goes before the clock starts
    load.push_back(time_ns([&] {
      loaded = gamedetect::catalog::parse_catalog(text);
      if (!std::holds_alternative<gamedetect::catalog::GameCatalog>(loaded)) std::exit(1);
      names = std::get<gamedetect::catalog::GameCatalog>(loaded).by_executable.size();
    }));
  }
  std::printf("%lld %lld %zu\n", median(sax), median(load), names);
  return 0;
}
