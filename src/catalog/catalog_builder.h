// Builds a loaded catalog from the games of a document, handed over one field at a time: by the
// reader as it reads, or from a CatalogFile already read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"

namespace gamedetect::catalog {

class CatalogBuilder {
 public:
  // `text_size`, the size of the document the fields come from, bounds the bytes of all its
  // texts together: room for them is set aside once, and only the part used is ever touched.
  // `observe`, when set, is told what finish() leaves out or settles; it must outlive the
  // builder.
  explicit CatalogBuilder(std::size_t text_size = 0, const CatalogObserver* observe = nullptr);

  // Fields go to the game begun last; `offset` places the game in its document for notices.
  void begin_game(std::size_t offset = 0);
  void set_game_id(std::string_view game_id);
  void set_display_name(std::string_view display_name);
  void add_executable_name(std::string_view name);
  void add_path_suffix(std::string_view suffix);
  void set_catalog_version(std::uint32_t version);  // the document's

  // The catalog, under the rules of build_catalog_from_file; the observer hears of every game and
  // name left out and every shared name and gameId.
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
  Text store_text(std::string_view text);
  std::string_view text_of(Text text) const;
  // Adds the rule that `suffix`, normalised into the index's bytes, leads to `game`; an empty
  // suffix makes none.
  void add_rule(std::string_view suffix, std::uint32_t game,
                std::vector<CatalogIndex::PathRule>& rules);
  // How a name that several games list is shared out among them (`games`, in document order):
  // the game that takes the processes no suffix matches (the last without suffixes), and each
  // normalised non-empty suffix with the last game that lists it, in byte order.
  struct SharedOut {
    std::uint32_t other_paths_game = CatalogIndex::kNoGame;
    std::vector<std::pair<std::string, std::uint32_t>> suffixes;
  };
  SharedOut share_out(std::span<const std::uint32_t> games) const;
  // Notices of what finish() drops and settles: `usable` and `stays` per game, as finish()
  // decided them; `claims`, every usable name in byte order, of one name in document order.
  void report_dropped(const std::vector<bool>& usable, const std::vector<bool>& stays,
                      const std::vector<CatalogIndex::Name>& claims) const;
  void report_shared_names(const std::vector<CatalogIndex::Name>& claims) const;
  void report_shared_game_ids(const GameCatalog& catalog,
                              const std::vector<std::uint32_t>& kept_positions) const;
  GameMention mention(std::size_t game) const;

  // Kept only while observing.
  struct Rejected {
    std::uint32_t game;
    std::string name;
  };

  std::string bytes_;  // gameIds, display names and path suffixes, one after the other
  std::vector<Text> suffixes_;
  std::vector<Draft> drafts_;
  std::string names_;  // every usable executable name, normalised, one after the other
  std::vector<CatalogIndex::Name> entries_;
  std::uint32_t catalog_version_ = 0;
  const CatalogObserver* observe_ = nullptr;
  std::vector<std::size_t> offsets_;  // of each game, while observing
  std::vector<Rejected> rejected_;
};

}  // namespace gamedetect::catalog
