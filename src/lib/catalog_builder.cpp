// Builds the loaded catalog from the games of a document: which games and names stay, which
// game wins a shared name, and the notices of what is left out or settled.
#include "lib/catalog_builder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "lib/executable_name.h"

namespace gamedetect::lib {
namespace {

// Room for the lists is set aside as if a document held nothing but the shortest records with a
// name, `["a","b",["c"]],`, and the shortest names, `"c",`: enough for any real document. A list
// that outgrows it still grows.
constexpr std::size_t kSmallestRecordBytes = 16;
constexpr std::size_t kSmallestNameBytes = 4;
// What normalisation may add to a name.
constexpr std::size_t kExeSuffixBytes = 4;

}  // namespace

CatalogBuilder::CatalogBuilder(std::size_t text_size, const CatalogObserver* observe)
    : observe_(observe != nullptr && *observe ? observe : nullptr) {
  // The texts of a document, unescaped, never take more bytes than the document. Of all this
  // room only what is written is ever touched; the rest stays address space.
  bytes_.reserve(text_size);
  drafts_.reserve(text_size / kSmallestRecordBytes);
  entries_.reserve(text_size / kSmallestNameBytes);
  names_.reserve(text_size + text_size / kSmallestNameBytes * kExeSuffixBytes);
}

CatalogBuilder::Text CatalogBuilder::keep(std::string_view text) {
  const Text kept{static_cast<std::uint32_t>(bytes_.size()),
                  static_cast<std::uint32_t>(text.size())};
  bytes_ += text;
  return kept;
}

void CatalogBuilder::begin_game(std::size_t offset) {
  drafts_.push_back({.first_suffix = static_cast<std::uint32_t>(suffixes_.size())});
  if (observe_ != nullptr) offsets_.push_back(offset);
}

void CatalogBuilder::set_game_id(std::string_view game_id) {
  drafts_.back().game_id = keep(game_id);
}

void CatalogBuilder::set_display_name(std::string_view display_name) {
  drafts_.back().display_name = keep(display_name);
}

void CatalogBuilder::add_executable_name(std::string_view name) {
  const std::size_t offset = names_.size();
  if (!append_normalized_executable_name(name, names_)) {
    if (observe_ != nullptr) {
      rejected_.push_back({static_cast<std::uint32_t>(drafts_.size() - 1), std::string(name)});
    }
    return;
  }
  entries_.push_back({static_cast<std::uint32_t>(offset),
                      static_cast<std::uint32_t>(names_.size() - offset),
                      static_cast<std::uint32_t>(drafts_.size() - 1)});
}

void CatalogBuilder::add_path_suffix(std::string_view suffix) {
  // A game's suffixes come one after the other: lists are never read interleaved.
  suffixes_.push_back(keep(suffix));
  ++drafts_.back().suffix_count;
}

void CatalogBuilder::set_catalog_version(std::uint32_t version) { catalog_version_ = version; }

GameCatalog CatalogBuilder::finish() && {
  const auto text_of = [this](Text text) {
    return std::string_view(bytes_).substr(text.offset, text.length);
  };
  // The names of a game with a blank gameId or displayName do not count.
  std::vector<bool> usable(drafts_.size());
  for (std::size_t i = 0; i < drafts_.size(); ++i) {
    usable[i] = !trim_unicode_whitespace(text_of(drafts_[i].game_id)).empty() &&
                !trim_unicode_whitespace(text_of(drafts_[i].display_name)).empty();
  }
  std::erase_if(entries_, [&usable](const CatalogIndex::Name& name) { return !usable[name.game]; });

  const auto name_of = [this](const CatalogIndex::Name& name) {
    return std::string_view(names_).substr(name.offset, name.length);
  };
  // In byte order, and of one name the entry of the latest game last: that one wins. Entries
  // were made in document order, so ordering ties by game keeps that order without the buffer
  // of a stable sort.
  std::sort(entries_.begin(), entries_.end(), [&](const auto& a, const auto& b) {
    const int order = name_of(a).compare(name_of(b));
    return order < 0 || (order == 0 && a.game < b.game);
  });
  // Every claim of a name, the losing ones too, for the notices.
  std::vector<CatalogIndex::Name> claims;
  if (observe_ != nullptr) claims = entries_;
  std::vector<CatalogIndex::Name>& winners = entries_;
  std::size_t won = 0;
  for (std::size_t i = 0; i < winners.size(); ++i) {
    if (i + 1 < winners.size() && name_of(winners[i + 1]) == name_of(winners[i])) continue;
    winners[won++] = winners[i];
  }
  winners.resize(won);

  // Only the games that own a name stay, in document order.
  constexpr std::uint32_t kDropped = UINT32_MAX;
  std::vector<std::uint32_t> new_position(drafts_.size(), kDropped);
  for (const auto& winner : winners) new_position[winner.game] = 0;
  std::uint32_t kept = 0;
  for (std::uint32_t& position : new_position) {
    if (position != kDropped) position = kept++;
  }
  for (auto& winner : winners) winner.game = new_position[winner.game];
  if (observe_ != nullptr) {
    std::vector<bool> stays(drafts_.size());
    for (std::size_t i = 0; i < drafts_.size(); ++i) stays[i] = new_position[i] != kDropped;
    report_dropped(usable, stays);
    report_shared_names(claims);
  }

  // The views are taken once the storage has its final place.
  auto storage = std::make_shared<CatalogStorage>();
  storage->bytes = std::move(bytes_);
  const std::string_view bytes = storage->bytes;
  storage->path_suffixes.reserve(suffixes_.size());
  for (const Text suffix : suffixes_) {
    storage->path_suffixes.push_back(bytes.substr(suffix.offset, suffix.length));
  }
  const std::span<const std::string_view> all_suffixes = storage->path_suffixes;

  GameCatalog catalog;
  catalog.catalog_version = catalog_version_;
  catalog.games.reserve(kept);
  std::vector<std::uint32_t> kept_positions;  // in the document, while observing
  for (std::size_t i = 0; i < drafts_.size(); ++i) {
    if (new_position[i] == kDropped) continue;
    if (observe_ != nullptr) kept_positions.push_back(static_cast<std::uint32_t>(i));
    const Draft& draft = drafts_[i];
    catalog.games.push_back(
        {.game_id = bytes.substr(draft.game_id.offset, draft.game_id.length),
         .display_name = bytes.substr(draft.display_name.offset, draft.display_name.length),
         .path_suffixes = all_suffixes.subspan(draft.first_suffix, draft.suffix_count)});
  }
  catalog.storage = std::move(storage);
  catalog.by_executable = CatalogIndex(std::move(names_), std::move(winners));
  catalog.by_id.reserve(catalog.games.size());
  const auto id_at = [&catalog](std::uint32_t i) { return catalog.games[i].game_id; };
  for (std::uint32_t i = 0; i < catalog.games.size(); ++i) {
    catalog.by_id.insert(catalog.games[i].game_id, i, id_at);  // a later game wins
  }
  if (observe_ != nullptr) report_shared_game_ids(catalog, kept_positions);
  return catalog;
}

GameMention CatalogBuilder::mention(std::size_t game) const {
  const Text id = drafts_[game].game_id;
  return {game, std::string_view(bytes_).substr(id.offset, id.length), offsets_[game]};
}

void CatalogBuilder::report_dropped(const std::vector<bool>& usable,
                                    const std::vector<bool>& stays) const {
  auto rejected = rejected_.begin();
  for (std::size_t game = 0; game < drafts_.size(); ++game) {
    const auto text_of = [this](Text text) {
      return std::string_view(bytes_).substr(text.offset, text.length);
    };
    if (trim_unicode_whitespace(text_of(drafts_[game].game_id)).empty()) {
      (*observe_)(GameDropped{mention(game), DropReason::kBlankGameId});
    } else if (!usable[game]) {
      (*observe_)(GameDropped{mention(game), DropReason::kBlankDisplayName});
    }
    for (; rejected != rejected_.end() && rejected->game == game; ++rejected) {
      if (usable[game]) (*observe_)(NameRejected{mention(game), rejected->name});
    }
    if (usable[game] && !stays[game]) {
      (*observe_)(GameDropped{mention(game), DropReason::kNoNameLeft});
    }
  }
}

void CatalogBuilder::report_shared_names(const std::vector<CatalogIndex::Name>& claims) const {
  const auto name_of = [this](const CatalogIndex::Name& name) {
    return std::string_view(names_).substr(name.offset, name.length);
  };
  std::vector<GameMention> games;
  for (std::size_t first = 0; first < claims.size();) {
    std::size_t end = first;
    games.clear();
    for (; end < claims.size() && name_of(claims[end]) == name_of(claims[first]); ++end) {
      // A game that lists one name twice claims it once.
      if (games.empty() || games.back().position != claims[end].game) {
        games.push_back(mention(claims[end].game));
      }
    }
    if (games.size() > 1) (*observe_)(NameShared{name_of(claims[first]), games});
    first = end;
  }
}

void CatalogBuilder::report_shared_game_ids(
    const GameCatalog& catalog, const std::vector<std::uint32_t>& kept_positions) const {
  std::vector<std::uint32_t> order(catalog.games.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // By gameId, and of one gameId in document order.
  std::sort(order.begin(), order.end(), [&catalog](std::uint32_t a, std::uint32_t b) {
    const int by_id = catalog.games[a].game_id.compare(catalog.games[b].game_id);
    return by_id < 0 || (by_id == 0 && a < b);
  });
  std::vector<GameMention> games;
  for (std::size_t first = 0; first < order.size();) {
    const std::string_view game_id = catalog.games[order[first]].game_id;
    games.clear();
    std::size_t end = first;
    for (; end < order.size() && catalog.games[order[end]].game_id == game_id; ++end) {
      const std::uint32_t position = kept_positions[order[end]];
      games.push_back({position, game_id, offsets_[position]});
    }
    if (games.size() > 1) (*observe_)(GameIdShared{game_id, games});
    first = end;
  }
}

GameCatalog build_catalog_from_file(const CatalogFile& file, const CatalogObserver& observe) {
  CatalogBuilder builder(0, &observe);
  builder.set_catalog_version(file.catalog_version);
  for (const GameRecord& record : file.games) {
    builder.begin_game();
    builder.set_game_id(record.game_id);
    builder.set_display_name(record.display_name);
    for (const std::string& name : record.executable_names) builder.add_executable_name(name);
    for (const std::string& suffix : record.path_suffixes) builder.add_path_suffix(suffix);
  }
  return std::move(builder).finish();
}

}  // namespace gamedetect::lib
