// Builds the loaded catalog from the games of a document: which games and names stay, which
// game wins a shared name, and the notices of what is left out or settled.
#include "catalog/catalog_builder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "catalog/executable_name.h"

namespace gamedetect::catalog {
namespace {

// Room for the lists is set aside as if a document held nothing but the shortest records with a
// name, `["a","b",["c"]],`, and the shortest names, `"c",`: enough for any real document. A list
// that outgrows it still grows.
constexpr std::size_t kSmallestRecordBytes = 16;
constexpr std::size_t kSmallestNameBytes = 4;
// What normalisation may add to a name.
constexpr std::size_t kExeSuffixBytes = 4;

// Whether some image path that ends with a file of one of `names` (normalised executable names)
// can end with `suffix` (normalised): the suffix is the end of such a name, or ends with a
// separator and the name. A name may be written without ".exe", as Linux programs are.
bool suffix_can_match(std::string_view suffix, const std::vector<std::string_view>& names) {
  constexpr std::string_view kExe = ".exe";
  for (std::string_view name : names) {
    for (int form = 0; form < 2; ++form) {
      if (form == 1) {
        if (!name.ends_with(kExe)) break;
        name.remove_suffix(kExe.size());
      }
      if (name.ends_with(suffix)) return true;
      if (suffix.size() > name.size() && suffix.ends_with(name) &&
          suffix[suffix.size() - name.size() - 1] == '\\') {
        return true;
      }
    }
  }
  return false;
}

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

CatalogBuilder::Text CatalogBuilder::store_text(std::string_view text) {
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
  drafts_.back().game_id = store_text(game_id);
}

void CatalogBuilder::set_display_name(std::string_view display_name) {
  drafts_.back().display_name = store_text(display_name);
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
  suffixes_.push_back(store_text(suffix));
  ++drafts_.back().suffix_count;
}

void CatalogBuilder::set_catalog_version(std::uint32_t version) { catalog_version_ = version; }

GameCatalog CatalogBuilder::finish() && {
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
  // In byte order, and of one name the claims in document order, which decides what the later
  // game wins. Entries were made in document order, so ordering ties by game keeps that order
  // without the buffer of a stable sort.
  std::sort(entries_.begin(), entries_.end(), [&](const auto& a, const auto& b) {
    const int order = name_of(a).compare(name_of(b));
    return order < 0 || (order == 0 && a.game < b.game);
  });
  // Every claim of a name, the losing ones too, for the notices.
  std::vector<CatalogIndex::Name> claims;
  if (observe_ != nullptr) claims = entries_;
  if (observe_ != nullptr && drafts_.empty()) (*observe_)(NoGames{});

  // Each name once, with the games that keep it: written over the claims, which are read ahead.
  std::vector<CatalogIndex::Name>& kept_names = entries_;
  std::vector<CatalogIndex::PathRule> rules;
  std::vector<std::uint32_t> sharers;
  std::size_t kept_count = 0;
  for (std::size_t first = 0; first < entries_.size();) {
    std::size_t end = first + 1;
    while (end < entries_.size() && name_of(entries_[end]) == name_of(entries_[first])) ++end;
    CatalogIndex::Name name = entries_[first];
    name.first_rule = static_cast<std::uint32_t>(rules.size());
    if (entries_[end - 1].game == name.game) {
      // One game, the common case: it keeps the name, and its own suffixes are the rules.
      const Draft& draft = drafts_[name.game];
      if (draft.suffix_count > 0) {
        name.game_takes_other_paths = false;
        for (std::uint32_t s = 0; s < draft.suffix_count; ++s) {
          add_rule(text_of(suffixes_[draft.first_suffix + s]), name.game, rules);
        }
      }
    } else {
      sharers.clear();
      for (std::size_t i = first; i < end; ++i) {
        if (sharers.empty() || sharers.back() != entries_[i].game) {
          sharers.push_back(entries_[i].game);
        }
      }
      const SharedOut shared = share_out(sharers);
      name.game = shared.other_paths_game;
      name.game_takes_other_paths = shared.other_paths_game != CatalogIndex::kNoGame;
      for (const auto& [suffix, game] : shared.suffixes) add_rule(suffix, game, rules);
    }
    name.rule_count = static_cast<std::uint32_t>(rules.size()) - name.first_rule;
    // Games that list only empty suffixes keep no shared name: no game may be left to it.
    if (name.game == CatalogIndex::kNoGame && name.rule_count == 0) {
      first = end;
      continue;
    }
    // Longest first, so that the first rule that matches a path is the longest that does.
    std::sort(rules.begin() + name.first_rule, rules.end(),
              [](const auto& a, const auto& b) { return a.length > b.length; });
    kept_names[kept_count++] = name;
    first = end;
  }
  kept_names.resize(kept_count);

  // Only the games that keep a name stay, in document order.
  constexpr std::uint32_t kDropped = UINT32_MAX;
  std::vector<std::uint32_t> new_position(drafts_.size(), kDropped);
  for (const auto& name : kept_names) {
    if (name.game != CatalogIndex::kNoGame) new_position[name.game] = 0;
  }
  for (const auto& rule : rules) new_position[rule.game] = 0;
  std::uint32_t kept = 0;
  for (std::uint32_t& position : new_position) {
    if (position != kDropped) position = kept++;
  }
  for (auto& name : kept_names) {
    if (name.game != CatalogIndex::kNoGame) name.game = new_position[name.game];
  }
  for (auto& rule : rules) rule.game = new_position[rule.game];
  if (observe_ != nullptr) {
    std::vector<bool> stays(drafts_.size());
    for (std::size_t i = 0; i < drafts_.size(); ++i) stays[i] = new_position[i] != kDropped;
    report_dropped(usable, stays, claims);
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
  catalog.by_executable = CatalogIndex(std::move(names_), std::move(kept_names), std::move(rules));
  catalog.by_id.reserve(catalog.games.size());
  const auto id_at = [&catalog](std::uint32_t i) { return catalog.games[i].game_id; };
  for (std::uint32_t i = 0; i < catalog.games.size(); ++i) {
    catalog.by_id.insert(catalog.games[i].game_id, i, id_at);  // a later game wins
  }
  if (observe_ != nullptr) report_shared_game_ids(catalog, kept_positions);
  return catalog;
}

std::string_view CatalogBuilder::text_of(Text text) const {
  return std::string_view(bytes_).substr(text.offset, text.length);
}

void CatalogBuilder::add_rule(std::string_view suffix, std::uint32_t game,
                              std::vector<CatalogIndex::PathRule>& rules) {
  // An empty suffix would match every path; it never matches.
  if (suffix.empty()) return;
  const auto offset = static_cast<std::uint32_t>(names_.size());
  names_ += normalize_image_path(suffix);
  rules.push_back({offset, static_cast<std::uint32_t>(suffix.size()), game});
}

CatalogBuilder::SharedOut CatalogBuilder::share_out(std::span<const std::uint32_t> games) const {
  SharedOut out;
  for (const std::uint32_t game : games) {
    const Draft& draft = drafts_[game];
    if (draft.suffix_count == 0) out.other_paths_game = game;  // the last one wins
    for (std::uint32_t s = 0; s < draft.suffix_count; ++s) {
      const std::string_view suffix = text_of(suffixes_[draft.first_suffix + s]);
      if (!suffix.empty()) out.suffixes.emplace_back(normalize_image_path(suffix), game);
    }
  }
  // Of one suffix, the last game that lists it wins: claims came in document order, and the
  // stable sort keeps it.
  std::stable_sort(out.suffixes.begin(), out.suffixes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t won = 0;
  for (std::size_t i = 0; i < out.suffixes.size(); ++i) {
    if (i + 1 < out.suffixes.size() && out.suffixes[i + 1].first == out.suffixes[i].first) {
      continue;
    }
    if (won != i) out.suffixes[won] = std::move(out.suffixes[i]);
    ++won;
  }
  out.suffixes.resize(won);
  return out;
}

GameMention CatalogBuilder::mention(std::size_t game) const {
  const Text id = drafts_[game].game_id;
  return {game, std::string_view(bytes_).substr(id.offset, id.length), offsets_[game]};
}

void CatalogBuilder::report_dropped(const std::vector<bool>& usable, const std::vector<bool>& stays,
                                    const std::vector<CatalogIndex::Name>& claims) const {
  // The usable names of each game, for its suffixes.
  std::vector<std::vector<std::string_view>> names(drafts_.size());
  for (const CatalogIndex::Name& claim : claims) {
    names[claim.game].push_back(std::string_view(names_).substr(claim.offset, claim.length));
  }
  auto rejected = rejected_.begin();
  for (std::size_t game = 0; game < drafts_.size(); ++game) {
    if (trim_unicode_whitespace(text_of(drafts_[game].game_id)).empty()) {
      (*observe_)(GameDropped{mention(game), DropReason::kBlankGameId});
    } else if (!usable[game]) {
      (*observe_)(GameDropped{mention(game), DropReason::kBlankDisplayName});
    }
    for (; rejected != rejected_.end() && rejected->game == game; ++rejected) {
      if (usable[game]) (*observe_)(NameRejected{mention(game), rejected->name});
    }
    if (!usable[game]) continue;
    // A game left without names has no process its suffixes could match: that is told below.
    const Draft& draft = drafts_[game];
    for (std::uint32_t s = 0; s < draft.suffix_count && !names[game].empty(); ++s) {
      const std::string_view suffix = text_of(suffixes_[draft.first_suffix + s]);
      if (suffix.empty() || !suffix_can_match(normalize_image_path(suffix), names[game])) {
        (*observe_)(SuffixNeverMatches{mention(game), suffix});
      }
    }
    if (!stays[game]) (*observe_)(GameDropped{mention(game), DropReason::kNoNameLeft});
  }
}

void CatalogBuilder::report_shared_names(const std::vector<CatalogIndex::Name>& claims) const {
  const auto name_of = [this](const CatalogIndex::Name& name) {
    return std::string_view(names_).substr(name.offset, name.length);
  };
  std::vector<std::uint32_t> sharers;
  std::vector<GameMention> games;
  std::vector<NameKeeper> keepers;
  // The suffixes as written of every keeper, each keeper's a run of it.
  std::vector<std::string_view> kept_suffixes;
  for (std::size_t first = 0; first < claims.size();) {
    std::size_t end = first;
    sharers.clear();
    for (; end < claims.size() && name_of(claims[end]) == name_of(claims[first]); ++end) {
      // A game that lists one name twice claims it once.
      if (sharers.empty() || sharers.back() != claims[end].game) {
        sharers.push_back(claims[end].game);
      }
    }
    const std::size_t name_end = end;
    if (sharers.size() > 1) {
      const SharedOut shared = share_out(sharers);
      games.clear();
      kept_suffixes.clear();
      // Each keeper: its game, where its run of kept suffixes begins, and whether it lost some.
      struct Run {
        std::uint32_t game;
        std::size_t first;
        bool lost_some;
      };
      std::vector<Run> runs;
      for (const std::uint32_t game : sharers) {
        games.push_back(mention(game));
        const std::size_t run = kept_suffixes.size();
        bool lost_some = false;
        const Draft& draft = drafts_[game];
        for (std::uint32_t s = 0; s < draft.suffix_count; ++s) {
          const std::string_view suffix = text_of(suffixes_[draft.first_suffix + s]);
          if (suffix.empty()) continue;
          const std::string normalized = normalize_image_path(suffix);
          const auto owner = std::lower_bound(
              shared.suffixes.begin(), shared.suffixes.end(), normalized,
              [](const auto& claim, const std::string& key) { return claim.first < key; });
          if (owner != shared.suffixes.end() && owner->second == game) {
            kept_suffixes.push_back(suffix);
          } else {
            lost_some = true;
          }
        }
        if (kept_suffixes.size() > run || game == shared.other_paths_game) {
          runs.push_back({game, run, lost_some});
        }
      }
      keepers.clear();
      const std::span<const std::string_view> all = kept_suffixes;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::size_t run_end = i + 1 < runs.size() ? runs[i + 1].first : all.size();
        keepers.push_back({mention(runs[i].game),
                           all.subspan(runs[i].first, run_end - runs[i].first), runs[i].lost_some});
      }
      (*observe_)(NameShared{name_of(claims[first]), games, keepers});
    }
    first = name_end;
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

}  // namespace gamedetect::catalog
