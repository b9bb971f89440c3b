// The managed copy record: its id, texts, file name, summary and clock.
#include "tarno/core/managed_copies/record.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::managed_copies {

// Returns the parsed UUID formatted anew, not the text given, so spellings that parse to the same
// UUID yield one id.
std::expected<std::string, std::string> read_copy_id(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::texts::invalid_type(v, "a UUID string"));
  const auto uuid = platform::parse_uuid(v.get_ref<const std::string&>());
  if (!uuid) return std::unexpected("UUID parsing failed: invalid UUID `" + v.get<std::string>() + "`");
  return platform::format_uuid(*uuid);
}

// File paths may hold arbitrary bytes while JSON text must be UTF-8, so both disk paths are
// checked before writing. record_value makes no such check.
std::expected<std::string, protocol::Error> record_text(const ManagedCopy& copy) {
  if (!text::utf8::valid(copy.path_on_disk) || (copy.pending && !text::utf8::valid(copy.pending->source)))
    return std::unexpected(protocol::Error("path contains invalid UTF-8 characters"));
  return json::write(copy);
}

json::Value record_value(const ManagedCopy& copy) { return json::to_value(copy); }

std::expected<ManagedCopy, std::string> read_record_text(std::string_view text) {
  return json::read_text<ManagedCopy>(text);
}

std::expected<ManagedCopy, std::string> read_record_value(const json::Value& value) {
  return json::read<ManagedCopy>(value);
}

// Works on the text alone and never touches the disk. "docs/a.txt/./" loses its slash, then "/.",
// and gives "a.txt"; "/", "." and "docs/.." give no name.
std::optional<std::string> copy_file_name(std::string_view path) {
  // Trailing separators and "." components say nothing of the name.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    if (path.ends_with("/.")) {
      // Removing "/." can expose another slash, as "a//." becomes "a/", so the trimming starts
      // over.
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // A NUL would end the name early in system calls that take C strings.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// The limits count bytes and are inclusive. The NUL test covers the path alone, not target or
// context.
bool valid_source(std::string_view target, std::string_view path, std::string_view context) {
  return path.size() <= kMaxPath && target.size() <= kMaxTarget && context.size() <= kMaxContext &&
         path.find('\0') == std::string_view::npos;
}

// The three flags tell whether an optional part of the record is present, without exposing its
// contents.
json::Value copy_summary(const ManagedCopy& copy) {
  return json::Value{{"downloaded", copy.revision.has_value()},
                     {"id", copy.id},
                     {"path", copy.path},
                     {"pending_download", copy.download.has_value()},
                     {"pending_return", copy.pending.has_value()},
                     {"target", copy.target}};
}

// Pages by position, ten at a time. With 23 summaries, offset 10 gives items 10 to 19 and
// next_offset 20; offset 20 gives the last three and null.
json::Value copy_page(const std::vector<json::Value>& summaries, std::uint64_t offset) {
  constexpr std::size_t kPage = 10;
  const std::size_t n = summaries.size();
  // Clamping to n turns an offset past the end into an empty last page and keeps start + kPage
  // from overflowing.
  const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, n));
  const std::size_t end = std::min(start + kPage, n);
  json::Value items = json::Value::array();
  for (std::size_t i = start; i < end; ++i) items.push_back(summaries[i]);
  return json::Value{{"items", std::move(items)},
                     {"next_offset", start + kPage < n ? json::Value(end) : json::Value()}};
}

// The sign is checked before the cast, which would turn a time before the epoch into a huge
// unsigned number.
std::expected<std::uint64_t, protocol::Error> now_nanoseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(protocol::Error("time went backwards"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Joining with an absolute path would discard the directory, so id has to be a plain component,
// such as the result of read_copy_id.
std::filesystem::path copy_directory(const std::filesystem::path& directory, std::string_view id) {
  return directory / std::string(id);
}

}  // namespace tarno::core::managed_copies
