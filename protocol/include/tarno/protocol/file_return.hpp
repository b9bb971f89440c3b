#pragma once
// FileReturnStart, the parameters of a copy-return start, and the form of
// the operation ids that name copy-returns.
//
// An operation id is "return:" and one or two UUIDs joined by ":", each
// written as 32 hexadecimal digits, hyphenated (8-4-4-4-12) or hyphenated
// in braces, digits of either case. The reservation hands out two parts,
// "return:<epoch>:<uuid>"; one part is the form of ids from before an
// epoch existed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"

namespace tarno::protocol {

struct FileReturnStart {
  std::string id;
  std::string target;
  std::string path;
  std::string source;
  std::string revision;
  std::optional<std::string> expected_context;  // none: not checked

  friend bool operator==(const FileReturnStart&, const FileReturnStart&) = default;
  friend constexpr auto json_record(json::tag<FileReturnStart>) {
    using T = FileReturnStart;
    return json::record<T>("FileReturnStart", json::field("id", &T::id), json::field("target", &T::target),
                           json::field("path", &T::path), json::field("source", &T::source),
                           json::field("revision", &T::revision), json::field("expected_context", &T::expected_context))
        .optional_tail_in_arrays();
  }
};

inline constexpr std::string_view kReturnPrefix = "return:";

namespace detail {

constexpr bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One UUID in any of the three accepted forms.
constexpr bool uuid_piece(std::string_view s) {
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  }
  if (s.size() == 32) {
    for (char c : s)
      if (!hex_digit(c)) return false;
    return true;
  }
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
  }
  return true;
}

}  // namespace detail

// The UUID texts of an operation id as written, or none when the id is
// not of the form above.
inline std::optional<std::vector<std::string_view>> operation_id_parts(std::string_view id) {
  if (id.size() < kReturnPrefix.size() || !id.starts_with(kReturnPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kReturnPrefix.size());
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    if (!detail::uuid_piece(piece)) return std::nullopt;
    parts.push_back(piece);
    if (parts.size() > 2) return std::nullopt;
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return parts;
}

}  // namespace tarno::protocol
