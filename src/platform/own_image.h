// The bytes that a product put into this program's own file after it was built (the catalog
// payload), found in the program's own image; one .cpp per OS.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gamedetect::platform {

// The payload as found: a view into the mapped image (Windows) or a copy read from the
// program's own file (Linux). Giving it up, by its end of life, returns its memory: the copy is
// freed, the mapped pages leave the resident set.
class OwnPayload {
 public:
  explicit OwnPayload(std::string_view mapped) : bytes_(mapped) {}
  explicit OwnPayload(std::vector<char> copy)
      : copy_(std::move(copy)), bytes_(copy_.data(), copy_.size()) {}
  OwnPayload(OwnPayload&& other) noexcept
      : copy_(std::move(other.copy_)), bytes_(std::exchange(other.bytes_, {})) {}
  OwnPayload& operator=(OwnPayload&&) = delete;
  ~OwnPayload();

  // The payload, header first; it may go on past the payload's end (zero padding).
  std::string_view bytes() const { return bytes_; }

 private:
  std::vector<char> copy_;
  std::string_view bytes_;
};

struct NoOwnPayload {};
// Why the program's own image could not be read: one line without its line feed.
struct OwnImageUnreadable {
  std::string reason;
};

// Looks in this program's own image, and nowhere else, for a payload.
std::variant<NoOwnPayload, OwnPayload, OwnImageUnreadable> find_own_payload();

}  // namespace gamedetect::platform
