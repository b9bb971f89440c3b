// The travelling form of a remote log source: its check, and the listing
// of the stored catalog in that form.
#include <algorithm>
#include <utility>

#include "tarno/core/logs/format.hpp"
#include "tarno/core/logs/portable.hpp"

namespace tarno::core::logs {

namespace {

// The limit counts bytes, not characters. The message in validate() repeats the number, so change
// the two together.
constexpr std::size_t kMaxPortableGroupBytes = 512;

}  // namespace

// Tells a value of the wrong shape from an object whose fields do not read, so the caller gets a
// separate message for each.
std::expected<StoredCatalog, protocol::Error> read_stored_value(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(protocol::Error("The stored log catalog is not a JSON object"));
  auto stored = json::read<StoredCatalog>(value);
  if (!stored) return std::unexpected(protocol::Error("The stored log catalog cannot be read: " + stored.error()));
  return std::move(*stored);
}

// Stops at the first broken rule. Most rules answer with a plain string, while a Failure passed on
// from a helper keeps what that helper reported.
std::expected<void, std::variant<std::string, protocol::RpcError>> PortableRemoteSource::validate() {
  using Failure = std::variant<std::string, protocol::RpcError>;
  if (!is_uuid(source.id)) return std::unexpected(Failure("the log source id is not a UUID"));
  if (!is_uuid(source.target)) return std::unexpected(Failure("the log source target is not an SSH host id"));
  if (auto valid = source.validate_path(); !valid) return std::unexpected(Failure(std::move(valid.error())));
  if (source.group.size() > kMaxPortableGroupBytes || has_control(source.group))
    return std::unexpected(Failure("the log source group is longer than 512 bytes or holds a control character"));
  if (!parser) {
    // These names mean the same without a definition beside them. Any other parser name must come
    // with its parser in the record.
    static constexpr std::string_view kTravelling[] = {"auto", "text", "json", "simple", "syslog", "access"};
    if (std::find(std::begin(kTravelling), std::end(kTravelling), source.parser) == std::end(kTravelling))
      return std::unexpected(Failure("the log source names a parser that did not travel with it"));
    return {};
  }
  // portable_remote_sources() clears both fields when it attaches a parser: the link is the
  // pairing inside the record, not an id. Change the two functions together.
  if (!parser->id.empty() || !source.parser.empty())
    return std::unexpected(Failure("a travelling log parser must have an empty id, and its source an empty parser"));
  // Trimming only decides whether the name is empty. The length is that of the untrimmed name, so
  // 118 letters and 4 spaces make 122 bytes and are refused.
  if (trim_space(parser->name).empty() || parser->name.size() > 120)
    return std::unexpected(Failure("the travelling log parser name is empty or longer than 120 bytes"));
  // The rule is built only to see whether it can be, then thrown away.
  if (auto rule = format::Rule::from_parser(*parser); !rule) return std::unexpected(Failure(std::move(rule.error())));
  return {};
}

// An absent record gives an empty list, while an unreadable one is an error. The entries are not
// run through validate() here.
std::expected<std::vector<PortableRemoteSource>, protocol::Error> portable_remote_sources(
    const std::optional<json::Value>& record) {
  std::vector<PortableRemoteSource> out;
  if (!record) return out;
  auto stored = read_stored_value(*record);
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (const auto& saved : stored->sources) {
    // Only sources whose target is a UUID are listed; one with an "adb:" target is left out.
    if (!is_uuid(saved.target)) continue;
    PortableRemoteSource portable{saved, std::nullopt};
    // A group in the separate map replaces the one saved in the source. Without an entry there,
    // the source keeps its own.
    if (const auto it = stored->source_groups.find(saved.id); it != stored->source_groups.end())
      portable.source.group = it->second;
    // A name such as "json" that matches no stored parser stays in the source as it is, and the
    // record then carries no parser.
    const auto parser = std::find_if(stored->parsers.begin(), stored->parsers.end(),
                                     [&](const Parser& p) { return p.id == saved.parser; });
    if (parser != stored->parsers.end()) {
      portable.parser = *parser;
      portable.parser->id.clear();
      portable.source.parser.clear();
    }
    out.push_back(std::move(portable));
  }
  return out;
}

}  // namespace tarno::core::logs
