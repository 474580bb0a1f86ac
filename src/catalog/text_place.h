// Places in a text by line and column, for reports about a document.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace gamedetect::catalog {

// A place in a text: line and column, both counted from 1, columns in bytes.
struct TextPlace {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The line starts of one text, found once, for turning its byte offsets into places. An offset
// past the last byte is the place just after it.
class LineStarts {
 public:
  explicit LineStarts(std::string_view text) : size_(text.size()) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }
  TextPlace place_of(std::size_t offset) const {
    offset = std::min(offset, size_);
    const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return {static_cast<std::size_t>(after - line_starts_.begin()), offset - *(after - 1) + 1};
  }

 private:
  std::vector<std::size_t> line_starts_;
  std::size_t size_;
};

}  // namespace gamedetect::catalog
