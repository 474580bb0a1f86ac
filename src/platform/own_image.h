// This program's own image as bytes, in the form the OS gives it; one .cpp per OS. What the
// bytes hold (a catalog payload, say) is for portable code to find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gamedetect::platform {

// This program's own image, readable while the object lives. No byte is read ahead: a page
// becomes resident only when touched. A mapping made for the object is undone when it goes.
class OwnImage {
 public:
  // `mapping` and `mapping_size` describe a mapping this object undoes; null when the bytes
  // are the image the loader mapped.
  OwnImage(std::string_view bytes, void* mapping, std::size_t mapping_size)
      : bytes_(bytes), mapping_(mapping), mapping_size_(mapping_size) {}
  OwnImage(OwnImage&& other) noexcept
      : bytes_(std::exchange(other.bytes_, {})),
        mapping_(std::exchange(other.mapping_, nullptr)),
        mapping_size_(std::exchange(other.mapping_size_, 0)) {}
  OwnImage& operator=(OwnImage&&) = delete;
  ~OwnImage();

  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
  void* mapping_;
  std::size_t mapping_size_;
};

// Why the program's own image could not be had: one line without its line feed.
struct OwnImageUnreadable {
  std::string reason;
};

// This program's own image: on Windows the image the loader mapped, bounded by its size; on
// Linux a read-only mapping of the whole file it runs from.
std::variant<OwnImage, OwnImageUnreadable> map_own_image();

// Gives back the memory pages wholly inside `bytes`, constant data of the program's own image
// that it does not mean to read again soon: they leave the resident set, and are read back from
// the program's file if touched again. The bytes stay as they are.
void release_image_pages(std::string_view bytes);

// The pages of `page_bytes` bytes that lie wholly inside `bytes`: from the first page boundary
// at or after its start to the last at or before its end; `size` is 0 when no page does.
struct WholePages {
  std::uintptr_t first = 0;
  std::size_t size = 0;
};
inline WholePages whole_pages_inside(std::string_view bytes, std::uintptr_t page_bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + page_bytes - 1) / page_bytes * page_bytes;
  const std::uintptr_t last = (begin + bytes.size()) / page_bytes * page_bytes;
  if (first >= last) return {};
  return {first, last - first};
}

}  // namespace gamedetect::platform
