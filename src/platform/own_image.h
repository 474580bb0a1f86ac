// The bytes that a product put into this program's own file after it was built (the catalog
// payload), found in the program's own image; one .cpp per OS.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gamedetect::platform {

// The payload as found: a view into the image the loader mapped (Windows), or into a mapping of
// the program's own file made for it (Linux). Its end of life gives the memory back: the mapped
// pages leave the resident set, the mapping made for it is undone.
class OwnPayload {
 public:
  // `mapping` and `mapping_size` describe a mapping this object undoes; null when the bytes
  // lie in the loaded image.
  OwnPayload(std::string_view bytes, void* mapping, std::size_t mapping_size)
      : bytes_(bytes), mapping_(mapping), mapping_size_(mapping_size) {}
  OwnPayload(OwnPayload&& other) noexcept
      : bytes_(std::exchange(other.bytes_, {})),
        mapping_(std::exchange(other.mapping_, nullptr)),
        mapping_size_(std::exchange(other.mapping_size_, 0)) {}
  OwnPayload& operator=(OwnPayload&&) = delete;
  ~OwnPayload();

  // The payload, header first; it may go on past the payload's end (zero padding).
  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
  void* mapping_;
  std::size_t mapping_size_;
};

struct NoOwnPayload {};
// Why the program's own image could not be read: one line without its line feed.
struct OwnImageUnreadable {
  std::string reason;
};

// Looks in this program's own image, and nowhere else, for a payload.
std::variant<NoOwnPayload, OwnPayload, OwnImageUnreadable> find_own_payload();

}  // namespace gamedetect::platform
