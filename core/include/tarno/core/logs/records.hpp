#pragma once
// The value records of the log viewer: a saved log source, a user parse
// rule, the display mode, the catalog the service holds and the form in
// which the catalog is stored (kind "logs", id "catalog").
//
// Source and Parser refuse unknown keys and take defaults for missing ones;
// the stored catalog ignores unknown keys. A source's group lives in the
// stored catalog's `source_groups`, not in the source, so a stored source
// written without a group reads back with the group of its entry.
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::logs {

enum class DisplayMode { raw, formatted };

constexpr auto json_enum(json::tag<DisplayMode>) {
  using enum DisplayMode;
  return json::enumeration<DisplayMode>("DisplayMode", {{raw, "raw"}, {formatted, "formatted"}});
}

struct Source {
  std::string id;
  std::string target = "local";
  std::string path;
  std::string name;
  std::string group;
  std::string parser = "auto";
  DisplayMode display = DisplayMode::formatted;
  std::string directory;

  // Normalizes path, directory and name in place and checks target, path
  // and name. A source that fails may be partly normalized already.
  std::expected<void, protocol::RpcError> validate_path();

  friend bool operator==(const Source&, const Source&) = default;

  friend constexpr auto json_record(json::tag<Source>) {
    return json::record<Source>("LogSource", json::field("id", &Source::id).or_default(),
                                json::field("target", &Source::target).or_default("local"),
                                json::field("path", &Source::path).or_default(),
                                json::field("name", &Source::name).or_default(),
                                json::field("group", &Source::group).or_default().omit_if_empty(),
                                json::field("parser", &Source::parser).or_default("auto"),
                                json::field("display", &Source::display).or_default(DisplayMode::formatted),
                                json::field("directory", &Source::directory).or_default());
  }
};

struct Parser {
  std::string id;
  std::string name;
  std::string pattern;
  std::string template_text;
  std::string json_field;

  friend bool operator==(const Parser&, const Parser&) = default;

  friend constexpr auto json_record(json::tag<Parser>) {
    return json::record<Parser>("LogParser", json::field("id", &Parser::id).or_default(),
                                json::field("name", &Parser::name).or_default(),
                                json::field("pattern", &Parser::pattern).or_default(),
                                json::field("template", &Parser::template_text).or_default(),
                                json::field("json_field", &Parser::json_field).or_default());
  }
};

using GroupOrder = std::map<std::string, std::vector<std::string>>;

struct Catalog {
  std::vector<Source> sources;
  std::vector<Parser> parsers;
  std::vector<std::string> groups;
  GroupOrder group_order;

  friend bool operator==(const Catalog&, const Catalog&) = default;

  friend constexpr auto json_record(json::tag<Catalog>) {
    return json::record<Catalog>("LogCatalog", json::field("sources", &Catalog::sources),
                                 json::field("parsers", &Catalog::parsers),
                                 json::field("groups", &Catalog::groups).or_default(),
                                 json::field("group_order", &Catalog::group_order).or_default());
  }
};

// The stored record: the catalog's members at the top level beside the
// group of each source by id.
struct StoredCatalog {
  std::vector<Source> sources;
  std::vector<Parser> parsers;
  std::vector<std::string> groups;
  GroupOrder group_order;
  std::map<std::string, std::string> source_groups;

  friend constexpr auto json_record(json::tag<StoredCatalog>) {
    return json::record<StoredCatalog>("StoredLogCatalog", json::field("sources", &StoredCatalog::sources),
                                       json::field("parsers", &StoredCatalog::parsers),
                                       json::field("groups", &StoredCatalog::groups).or_default(),
                                       json::field("group_order", &StoredCatalog::group_order).or_default(),
                                       json::field("source_groups", &StoredCatalog::source_groups).or_default())
        .ignore_unknown();
  }

  // Each source takes the group of its entry (over its own), and the map
  // is dropped.
  Catalog into_catalog() &&;
  // Every non-empty group moves out of its source into `source_groups`.
  static StoredCatalog from_catalog(const Catalog& catalog);
};

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string limited_text(std::string_view text, std::size_t limit);

// Unicode White_Space removed at both ends.
std::string trim_space(std::string_view text);
// Full Unicode lower-casing in the root locale.
std::string lower_case(std::string_view text);
// Whether the text holds a character of category Cc.
bool has_control(std::string_view text);
// Whether the text reads as a UUID in one of its four written forms.
bool is_uuid(std::string_view text);

}  // namespace tarno::core::logs
