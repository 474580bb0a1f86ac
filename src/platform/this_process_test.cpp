// Tests of what the program asks the OS about itself.
#include "platform/this_process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string_view>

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

}  // namespace
}  // namespace gamedetect::platform
