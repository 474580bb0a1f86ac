// Builds a loaded catalog from the games of a document, handed over one field at a time: by the
// reader as it reads, or from records already read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/catalog.h"

namespace gamedetect::lib {

class CatalogBuilder {
 public:
  // `text_size`, the size of the document the fields come from, bounds the bytes of all its
  // texts together: room for them is set aside once, and only the part used is ever touched.
  explicit CatalogBuilder(std::size_t text_size = 0);

  // Fields go to the game begun last.
  void begin_game();
  void set_game_id(std::string_view game_id);
  void set_display_name(std::string_view display_name);
  void add_executable_name(std::string_view name);
  void add_path_suffix(std::string_view suffix);
  void set_catalog_version(std::uint32_t version);  // the document's

  // The catalog, under the rules of build_catalog.
  GameCatalog finish() &&;

 private:
  // A text kept in `bytes_`.
  struct Text {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct Draft {
    Text game_id;
    Text display_name;
    std::uint32_t first_suffix = 0;  // in `suffixes_`
    std::uint32_t suffix_count = 0;
  };
  Text keep(std::string_view text);

  std::string bytes_;  // gameIds, display names and path suffixes, one after the other
  std::vector<Text> suffixes_;
  std::vector<Draft> drafts_;
  std::string names_;  // every usable executable name, normalised, one after the other
  std::vector<CatalogIndex::Name> entries_;
  std::uint32_t catalog_version_ = 0;
};

}  // namespace gamedetect::lib
