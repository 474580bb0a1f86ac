// Fuzzes catalog reading and the payload that carries a catalog in a built agent: any bytes give
// a usable catalog or a placed error text, and a payload or an error text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_payload.h"
#include "catalog/executable_name.h"
#include "catalog/text_place.h"
#include "reference_json.h"
#include "tools/catalog_embed.h"

namespace gamedetect {
namespace {

void require(bool holds, const char* what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Reads the decimal number that starts `text`, or nothing when there is none.
std::optional<std::uint64_t> leading_number(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 19) {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// An error is one line of message placed inside the document or just past its last byte, and
// the agent's text is the message with that place.
void check_error(std::string_view document, const catalog::CatalogReadError& error,
                 const std::string& text) {
  const std::string& message = error.message;
  require(!message.empty() && message.find('\n') == std::string::npos,
          "error message empty or spanning lines", message);
  require(error.offset <= document.size(), "error placed past the document", message);
  const catalog::TextPlace place = catalog::LineStarts(document).place_of(error.offset);
  require(text == message + " at line " + std::to_string(place.line) + " column " +
                      std::to_string(place.column),
          "the agent's error text is not the message and its place", text);
  require(place.line >= 1 && place.column >= 1, "line or column counted from 0", text);

  // Find the line's first byte, then require the column within it (or at its end) and the
  // offset at it.
  std::size_t line_start = 0;
  for (std::uint64_t n = 1; n < place.line; ++n) {
    const std::size_t newline = document.find('\n', line_start);
    require(newline != std::string_view::npos, "error line past the document", text);
    line_start = newline + 1;
  }
  const std::size_t line_end = std::min(document.find('\n', line_start), document.size());
  require(place.column <= line_end - line_start + 1, "error column past its line", text);
  require(line_start + place.column - 1 == error.offset, "error place is not its offset", text);
}

// Lower case, ".exe" at the end, 5 to 84 bytes of letters, digits, space, "-",
// "." and "_", a letter or digit first. Not normalise(key) == key: a name of 80
// bytes without ".exe" gains the suffix, and 84 bytes are past the input limit.
bool in_normal_form(std::string_view key) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (key.size() < 5 || key.size() > 84 || !key.ends_with(".exe") || !alnum(key.front())) {
    return false;
  }
  return std::all_of(key.begin(), key.end(), [&alnum](char c) {
    return alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_';
  });
}

// Whether `game` is the loaded form of `record`.
bool loads_as(const catalog::LoadedGame& game, const catalog::GameRecord& record) {
  return game.game_id == record.game_id && game.display_name == record.display_name &&
         std::equal(game.path_suffixes.begin(), game.path_suffixes.end(),
                    record.path_suffixes.begin(), record.path_suffixes.end());
}

// Who keeps one name, worked out from the records as written: every path suffix goes to the
// last record that lists it, the processes no suffix matches to the last record without
// suffixes; a name of one record is that record's whatever its suffixes.
struct NameModel {
  std::vector<const catalog::GameRecord*> records;  // that list the name, once each, in order
  const std::string* written = nullptr;             // the name as the last of them writes it
  const catalog::GameRecord* other_paths = nullptr;
  std::map<std::string, const catalog::GameRecord*> by_suffix;  // normalised

  std::vector<const catalog::GameRecord*> keepers() const {
    if (records.size() == 1) return records;
    std::vector<const catalog::GameRecord*> kept;
    for (const catalog::GameRecord* record : records) {
      const bool owns = record == other_paths ||
                        std::any_of(by_suffix.begin(), by_suffix.end(),
                                    [record](const auto& claim) { return claim.second == record; });
      if (owns) kept.push_back(record);
    }
    return kept;
  }
};

// Every index key is a normalised name of the records that keep it, as the document was read the
// other way, into records as written; the lookups find its games, and a process's image path
// goes where the model says.
void check_catalog(std::string_view document, const catalog::GameCatalog& catalog) {
  const JsonShape shape = read_json_shape(document);
  require(shape.valid, "a catalog was read from text that is not one JSON value");
  require(shape.depth >= 1, "a catalog was read from a scalar");

  const auto file = catalog::read_catalog_document(document);
  require(std::holds_alternative<catalog::CatalogFile>(file),
          "a document that loads fails to read as records");
  std::map<std::string, NameModel> models;
  for (const catalog::GameRecord& record : std::get<catalog::CatalogFile>(file).games) {
    if (catalog::trim_unicode_whitespace(record.game_id).empty() ||
        catalog::trim_unicode_whitespace(record.display_name).empty()) {
      continue;
    }
    for (const std::string& name : record.executable_names) {
      const std::string key = catalog::normalize_executable_name(name);
      if (key.empty()) continue;
      NameModel& model = models[key];
      model.written = &name;
      if (!model.records.empty() && model.records.back() == &record) continue;
      model.records.push_back(&record);
      if (record.path_suffixes.empty()) model.other_paths = &record;
      for (const std::string& suffix : record.path_suffixes) {
        if (!suffix.empty()) model.by_suffix[catalog::normalize_image_path(suffix)] = &record;
      }
    }
  }
  std::erase_if(models, [](const auto& entry) { return entry.second.keepers().empty(); });
  require(models.size() == catalog.by_executable.size(), "the index and the records differ");

  for (std::size_t i = 0; i < catalog.by_executable.size(); ++i) {
    const std::string key(catalog.by_executable.name(i));
    require(i == 0 || catalog.by_executable.name(i - 1) < key, "index keys out of order", key);
    require(in_normal_form(key), "index key is not in normal form", key);
    const auto found = models.find(key);
    require(found != models.end(), "index key names none of the records' executables", key);
    const NameModel& model = found->second;
    // Looked up by the name as written: a key may be past the length a name may have (a name
    // of 80 bytes gains ".exe").
    const std::optional<catalog::NameOwners> owners =
        catalog::find_executable_owners(catalog, *model.written);
    require(owners.has_value(), "lookup by executable misses its own name", key);
    const std::vector<const catalog::LoadedGame*> games = owners->games();
    const std::vector<const catalog::GameRecord*> keepers = model.keepers();
    require(games.size() == keepers.size(), "another number of games keeps a name", key);
    for (std::size_t k = 0; k < games.size(); ++k) {
      require(loads_as(*games[k], *keepers[k]), "a name kept by another game than its owner", key);
      const catalog::LoadedGame* by_id = catalog::find_game_by_id(catalog, games[k]->game_id);
      require(by_id != nullptr && by_id->game_id == games[k]->game_id, "lookup by gameId misses",
              games[k]->game_id);
    }
    require((catalog::find_game_for_executable(catalog, *model.written) != nullptr) ==
                (games.size() == 1),
            "the lookup without a path answers for a name of several games", key);
    // A path that is a suffix itself goes to that suffix's game: no longer suffix can end it.
    const auto takes = [&](std::optional<std::string_view> path,
                           const catalog::GameRecord* expected) {
      const catalog::LoadedGame* game = owners->game_for_path(path);
      require(expected == nullptr ? game == nullptr : game != nullptr && loads_as(*game, *expected),
              "a process's path leads to another game than the model's", key);
    };
    const catalog::GameRecord* sole = model.records.size() == 1 ? model.records.front() : nullptr;
    for (const auto& [suffix, record] : model.by_suffix) takes(suffix, sole ? sole : record);
    takes(std::nullopt, sole ? (sole->path_suffixes.empty() ? sole : nullptr) : model.other_paths);
    require(catalog::catalog_may_hold_name_starting_with(catalog, key.substr(0, 15)),
            "prefix test misses a catalogued name", key);
  }
}

// The notices of an observed reading agree with the catalog it builds, which is the catalog of
// an unobserved one: every game of the document is kept or told dropped, and every notice is
// placed inside the document.
void check_notices(std::string_view document, const catalog::GameCatalog& catalog) {
  std::size_t dropped = 0;
  std::size_t notices = 0;
  const auto observed = catalog::parse_catalog(document, [&](const catalog::CatalogNotice& notice) {
    ++notices;
    std::visit(
        [&](const auto& n) {
          using Notice = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<Notice, catalog::GameDropped>) {
            ++dropped;
            require(n.game.offset < document.size(), "a dropped game placed past the end");
          } else if constexpr (std::is_same_v<Notice, catalog::NameShared> ||
                               std::is_same_v<Notice, catalog::GameIdShared>) {
            require(n.games.size() >= 2, "a shared name or gameId of one game");
            for (std::size_t i = 1; i < n.games.size(); ++i) {
              require(n.games[i - 1].position < n.games[i].position, "sharers out of order");
            }
          } else if constexpr (std::is_same_v<Notice, catalog::UnknownKey>) {
            require(n.offset < document.size() && document[n.offset] == '"',
                    "an unknown key not placed at its opening quote", n.key);
          }
        },
        notice);
  });
  require(std::holds_alternative<catalog::GameCatalog>(observed), "observing made a reading fail");
  const auto& seen = std::get<catalog::GameCatalog>(observed);
  require(seen.games.size() == catalog.games.size() &&
              seen.by_executable.size() == catalog.by_executable.size(),
          "observing changed the catalog");
  const auto file = catalog::read_catalog_document(document);
  require(catalog.games.size() + dropped == std::get<catalog::CatalogFile>(file).games.size(),
          "a game neither kept nor told dropped");
}

// Any bytes decode as a payload or give an error text; a payload made of them decodes back to
// them, and put into any program file that takes it, is found there again.
void check_payload(std::string_view bytes) {
  const auto decoded = catalog::decode_catalog_payload(bytes);
  if (const auto* document = std::get_if<std::string_view>(&decoded)) {
    require(document->data() == bytes.data() + catalog::kPayloadHeaderBytes &&
                document->size() <= bytes.size() - catalog::kPayloadHeaderBytes,
            "a decoded document outside its payload");
  }
  const std::string payload = catalog::encode_catalog_payload(bytes);
  const auto again = catalog::decode_catalog_payload(payload);
  require(
      std::holds_alternative<std::string_view>(again) && std::get<std::string_view>(again) == bytes,
      "a payload does not decode to its document");
  (void)catalog::find_payload_section(bytes);
  // Any bytes as a program's own image, read as an ELF file and, with a PE image's first word,
  // as a loaded PE image: a payload found lies inside them.
  std::string as_pe(bytes);
  as_pe.replace(0, std::min<std::size_t>(2, as_pe.size()), "MZ");
  for (const std::string_view image : {std::string_view(bytes), std::string_view(as_pe)}) {
    const auto found = catalog::find_catalog_payload(image);
    if (const auto* inside = std::get_if<std::string_view>(&found)) {
      require(inside->data() >= image.data() &&
                  inside->data() + inside->size() <= image.data() + image.size(),
              "a payload found outside the image");
    }
  }
  const auto embedded = tools::embed_catalog_payload(bytes, payload);
  if (const auto* program = std::get_if<std::string>(&embedded)) {
    if (program->starts_with("MZ")) {
      const auto place = catalog::find_payload_section(*program);
      require(place.has_value() && place->size == payload.size(),
              "an embedded payload section is not found");
    } else {
      require(program->ends_with(payload), "an ELF file does not end with its payload");
      const auto found = catalog::find_catalog_payload(*program);
      require(std::holds_alternative<std::string_view>(found) &&
                  std::get<std::string_view>(found) == payload,
              "an ELF file's own image does not give its payload");
    }
  }
}

}  // namespace
}  // namespace gamedetect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto result = gamedetect::catalog::parse_catalog(document);
  if (const auto* error = std::get_if<std::string>(&result)) {
    const auto loaded = gamedetect::catalog::load_catalog_document(document);
    const auto* value = std::get_if<gamedetect::catalog::CatalogReadError>(&loaded);
    gamedetect::require(value != nullptr, "parse_catalog fails where loading does not", *error);
    gamedetect::check_error(document, *value, *error);
    // Reading into records as written fails the same way.
    const auto file = gamedetect::catalog::read_catalog_document(document);
    const auto* file_error = std::get_if<std::string>(&file);
    gamedetect::require(file_error != nullptr && *file_error == *error,
                        "the two readings fail differently", *error);
  } else {
    gamedetect::check_catalog(document, std::get<gamedetect::catalog::GameCatalog>(result));
    gamedetect::check_notices(document, std::get<gamedetect::catalog::GameCatalog>(result));
  }
  gamedetect::check_payload(document);
  return 0;
}
