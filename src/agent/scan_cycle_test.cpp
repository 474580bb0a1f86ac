// Tests of the scan cycle's clock rule.
#include "agent/scan_cycle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace gamedetect::agent {
namespace {

constexpr std::uint64_t kUnixEpoch = 116444736000000000;

struct ScanAtCase {
  std::uint64_t filetime;
  std::uint64_t scan_at;
};

void PrintTo(const ScanAtCase& c, std::ostream* out) { *out << "FILETIME " << c.filetime; }

class ScanAtTest : public ::testing::TestWithParam<ScanAtCase> {};

TEST_P(ScanAtTest, MillisecondsSinceTheUnixEpoch) {
  EXPECT_EQ(scan_at_from_filetime(GetParam().filetime), GetParam().scan_at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanAtTest,
    ::testing::Values(ScanAtCase{0, 0},                    // 1601
                      ScanAtCase{kUnixEpoch - 1, 0},       // just before 1970
                      ScanAtCase{kUnixEpoch, 0},           // the epoch itself
                      ScanAtCase{kUnixEpoch + 1, 0},       // 100 ns after: truncated
                      ScanAtCase{kUnixEpoch + 9'999, 0},   // just under 1 ms
                      ScanAtCase{kUnixEpoch + 10'000, 1},  // 1 ms
                      ScanAtCase{kUnixEpoch + 10'000'000, 1'000},
                      // 2024-01-01 00:00:00.123 UTC
                      ScanAtCase{133485408001230000, 1704067200123},
                      ScanAtCase{
                          std::numeric_limits<std::uint64_t>::max(),
                          (std::numeric_limits<std::uint64_t>::max() - kUnixEpoch) / 10'000}));

}  // namespace
}  // namespace gamedetect::agent
