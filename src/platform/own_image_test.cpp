// Tests of the program's own image: its bytes, and the release of its pages.
#include "platform/own_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

namespace gamedetect::platform {
namespace {

// Constant data of the image, several pages long, as the compiled-in catalog is.
constexpr std::size_t kImageBytes = 64 * 1024;
constexpr auto kImageData = [] {
  std::array<char, kImageBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}();

TEST(ReleaseImagePages, BytesReadTheSameAfterwards) {
  const std::string_view bytes(kImageData.data(), kImageData.size());
  std::size_t touched = 0;
  for (const char c : bytes) touched += c == 'a';
  ASSERT_GT(touched, 0u);
  // Released whole and from inside a page, twice over.
  release_image_pages(bytes);
  release_image_pages(bytes.substr(1000, 20'000));
  release_image_pages({});
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], static_cast<char>('a' + i % 26)) << i;
  }
}

// The own image is this very program, in the form of its system: it holds the program's own
// constant data, and a moved image stays readable once the one it came from is gone.
TEST(OwnImage, HoldsThisProgramInTheFormOfItsSystem) {
  auto mapped = map_own_image();
  ASSERT_TRUE(std::holds_alternative<OwnImage>(mapped))
      << std::get<OwnImageUnreadable>(mapped).reason;
  OwnImage image = std::get<OwnImage>(std::move(mapped));
  const std::string_view bytes = image.bytes();
#ifndef _WIN32
  {
    EXPECT_TRUE(
        bytes.starts_with("\x7f"
                          "ELF"));
  }
#else
  {
    EXPECT_TRUE(bytes.starts_with("MZ"));
    // The loaded image holds the data at its very address.
    EXPECT_GE(kImageData.data(), bytes.data());
    EXPECT_LE(kImageData.data() + kImageData.size(), bytes.data() + bytes.size());
  }
#endif
  const std::string_view data(kImageData.data(), 4096);
  const OwnImage moved(std::move(image));
  EXPECT_NE(moved.bytes().find(data), std::string_view::npos);
}

}  // namespace
}  // namespace gamedetect::platform
