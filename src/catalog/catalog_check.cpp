// The catalog checks' report: the reader's notices and its error, placed by line and column.
#include "catalog/catalog_check.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "catalog/ascii.h"
#include "catalog/catalog.h"
#include "catalog/text_place.h"

namespace gamedetect::catalog {
namespace {

// "LINE:COLUMN" of a byte offset.
std::string place_text(const LineStarts& line_starts, std::size_t offset) {
  const TextPlace place = line_starts.place_of(offset);
  return std::to_string(place.line) + ":" + std::to_string(place.column);
}

// A text of the document as reports show it.
std::string quoted(std::string_view text) { return quote_catalog_text(text); }

// Names a game as "games[N]" followed by its quoted gameId, where N is its position in the
// document's games list, so a notice can be traced back even when several games share a gameId.
std::string game_text(const GameMention& game) {
  return "games[" + std::to_string(game.position) + "] " + quoted(game.game_id);
}

// Each reason is phrased to follow "is left out: " in a GameDropped warning; the empty string is
// returned only for a value outside the three listed reasons.
std::string_view drop_reason_text(DropReason reason) {
  switch (reason) {
    case DropReason::kBlankGameId:
      return "its gameId is blank";
    case DropReason::kBlankDisplayName:
      return "its displayName is blank";
    case DropReason::kNoNameLeft:
      return "no executable name is left to it (each is rejected or listed by a later game)";
  }
  return "";
}

// A name holding a slash or a backslash gets the path advice; every other rejected name gets the
// general name rule. Either text follows "it " in the warning.
std::string rejected_name_text(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return "is a path: give the file name alone, and the folder in pathSuffixes";
  }
  return "breaks the name rule (at most 80 bytes; a letter or digit, then letters, digits, "
         "space, '-', '.' or '_')";
}

// Joins with ", " and puts " and " before the last game: three games give "A, B and C", one gives
// A alone, none gives an empty string.
std::string list_of_games(std::span<const GameMention> games) {
  std::string out;
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (i > 0) out += i + 1 == games.size() ? " and " : ", ";
    out += game_text(games[i]);
  }
  return out;
}

// Levenshtein distance kept in one row: before the inner loop, row[j] is the cost for the first
// i-1 bytes of a against the first j bytes of b, and `diagonal` holds the old row[j-1] before it
// is overwritten. For example, "nmae" against "name" costs 2: two substitutions, since swapping
// neighbours is not a single step here.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Formats each notice as it comes.
class NoticeWriter {
 public:
  NoticeWriter(std::string_view file, const LineStarts& line_starts, CatalogCheck& check)
      : file_(file), line_starts_(line_starts), check_(check) {}

  // Sends each kind of notice to its write overload; each overload that writes adds one report
  // line and one warning.
  void operator()(const CatalogNotice& notice) {
    std::visit([this](const auto& n) { write(n); }, notice);
  }

 private:
  // One line in the form "file:LINE:COLUMN: warning: text", and the warning is counted in
  // check_.warnings.
  void warn(std::size_t offset, const std::string& text) {
    check_.report +=
        std::string(file_) + ":" + place_text(line_starts_, offset) + ": warning: " + text + "\n";
    ++check_.warnings;
  }
  void write(const GameDropped& n) {
    warn(n.game.offset,
         game_text(n.game) + " is left out: " + std::string(drop_reason_text(n.reason)));
  }
  void write(const NameRejected& n) {
    warn(n.game.offset, game_text(n.game) + ": executable name " + quoted(n.name) +
                            " is left out: it " + rejected_name_text(n.name));
  }
  // Nothing is written when every game that lists the name is a keeper and none lost a suffix to
  // another game.
  void write(const NameShared& n) {
    const auto lost_some = [](const NameKeeper& keeper) { return keeper.lost_some; };
    // Games whose path suffixes tell them apart all keep the name, whole: nothing is lost.
    if (n.keepers.size() == n.games.size() &&
        std::none_of(n.keepers.begin(), n.keepers.end(), lost_some)) {
      return;
    }
    std::string text =
        "executable name " + quoted(n.name) + " is listed by " + list_of_games(n.games) + "; ";
    // The short form is used only when one game keeps the name and that game is the last one
    // listing it.
    if (n.keepers.size() == 1 && n.keepers.front().game.position == n.games.back().position) {
      text += "the last, " + game_text(n.games.back()) + ", wins it";
    } else {
      text += "each path suffix, and the lack of one, goes to the last game that has it: ";
      std::vector<std::string> parts;
      // Only games that lose the name entirely, or keep it for just some of their suffixes, are
      // named; a game that keeps all of its suffixes goes unmentioned.
      for (const GameMention& game : n.games) {
        const auto keeper =
            std::find_if(n.keepers.begin(), n.keepers.end(),
                         [&game](const NameKeeper& k) { return k.game.position == game.position; });
        if (keeper == n.keepers.end()) {
          parts.push_back(game_text(game) + " loses it");
        } else if (keeper->lost_some) {
          std::string kept;
          for (const std::string_view suffix : keeper->path_suffixes) {
            kept += (kept.empty() ? "" : ", ") + quoted(suffix);
          }
          parts.push_back(game_text(game) + " keeps it only for " + kept);
        }
      }
      for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? ", " : "") + parts[i];
    }
    // Placed at the last listing game, because the document order of the claims decides which game
    // wins.
    warn(n.games.back().offset, text);
  }
  void write(const GameIdShared& n) {
    warn(n.games.back().offset,
         "gameId " + quoted(n.game_id) + " is carried by " + list_of_games(n.games) +
             "; their processes count as one game, reported under the displayName of the last, " +
             game_text(n.games.back()));
  }
  void write(const SuffixNeverMatches& n) {
    warn(n.game.offset,
         game_text(n.game) + ": path suffix " + quoted(n.suffix) +
             (n.suffix.empty() ? " is empty and matches no path"
                               : " matches no process: an image path ends with the program's "
                                 "file name, and this suffix cannot end with any of the "
                                 "game's executable names"));
  }
  void write(const NoGames&) { warn(0, "games is empty: the agent would detect no game"); }
  void write(const UnknownKey& n) {
    std::string text =
        "unknown key " + quoted(n.key) + (n.in_game ? " in a game" : "") + " is ignored";
    // A hint is given only when some known key lies within an edit distance of 2.
    if (const std::string_view near = nearest_known_key(n.key, n.in_game); !near.empty()) {
      text += "; did you mean " + quoted(near) + "?";
    }
    warn(n.offset, text);
  }

  std::string_view file_;
  const LineStarts& line_starts_;
  CatalogCheck& check_;
};

}  // namespace

// A match that differs only in letter case counts as distance 0. Otherwise the edit distance must
// be below 3, and because the comparison is strict, the earlier known key wins a tie. For example,
// "gameid" meets "gameId" at distance 0.
std::string_view nearest_known_key(std::string_view key, bool in_game) {
  std::string_view best;
  std::size_t best_distance = 3;
  for (const std::string_view known : catalog_field_keys(in_game)) {
    const std::size_t distance = ascii_iequals(key, known) ? 0 : edit_distance(key, known);
    if (distance < best_distance) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

CatalogCheck check_catalog_document(std::string_view text, std::string_view file) {
  CatalogCheck check;
  const LineStarts line_starts(text);
  NoticeWriter writer(file, line_starts, check);
  // The writer is the observer, so every notice the reader sends is written to the report before
  // any error is added.
  const auto loaded = load_catalog_document(text, [&writer](const CatalogNotice& n) { writer(n); });
  // On a read error, the report gets the error line and, only when in_json_terms is non-empty, a
  // note at the same place. The function returns without setting loads or the counts.
  if (const auto* error = std::get_if<CatalogReadError>(&loaded)) {
    const std::string place = std::string(file) + ":" + place_text(line_starts, error->offset);
    check.report += place + ": error: " + error->message + "\n";
    if (!error->in_json_terms.empty()) {
      check.report += place + ": note: " + std::string(error->in_json_terms) + "\n";
    }
    return check;
  }
  const GameCatalog& catalog = std::get<GameCatalog>(loaded);
  check.loads = true;
  check.games = catalog.games.size();
  // Counts the distinct executable names that the index keeps, not every name listed in the
  // document.
  check.names = catalog.by_executable.size();
  check.catalog_version = catalog.catalog_version;
  return check;
}

std::string unreadable_catalog_report(std::string_view file, std::string_view reason) {
  return std::string(file) + ": error: cannot be read: " + std::string(reason) + "\n";
}

// "warning" is used only for exactly one warning; any other count, zero included, gets "warnings".
std::string refused_for_warnings_report(std::string_view file, std::size_t warnings,
                                        std::string_view remedy) {
  return std::string(file) + ": error: refused for " + std::to_string(warnings) +
         (warnings == 1 ? " warning" : " warnings") + " (" + std::string(remedy) + ")\n";
}

}  // namespace gamedetect::catalog
