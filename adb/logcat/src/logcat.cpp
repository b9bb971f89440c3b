#include "keldaron/logcat/logcat.hpp"

namespace keldaron::logcat {

namespace {

// The length of the white space character at the front of `s`, 0 if none.
// Invalid UTF-8 is never white space.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    const auto d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if (c == 0xE1 && s.size() >= 3)
    return static_cast<unsigned char>(s[1]) == 0x9A && static_cast<unsigned char>(s[2]) == 0x80 ? 3 : 0;
  if (c == 0xE2 && s.size() >= 3) {
    const auto d = static_cast<unsigned char>(s[1]);
    const auto e = static_cast<unsigned char>(s[2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3 && s.size() >= 3)
    return static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) == 0x80 ? 3 : 0;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (auto n = space_at(s)) s.remove_prefix(n);
  return s;
}

// The length of a trailing white space character of `s`, 0 if none.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (auto n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

std::optional<std::uint32_t> parse_id(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

LogcatEntry unparsed(std::string_view line) {
  LogcatEntry e;
  e.raw = std::string(line);
  e.message = e.raw;
  return e;
}

}  // namespace

LogPriority priority_from_token(std::string_view token) {
  if (token.size() != 1) return LogPriority::Unknown;
  switch (token[0]) {
    case 'V':
      return LogPriority::Verbose;
    case 'D':
      return LogPriority::Debug;
    case 'I':
      return LogPriority::Info;
    case 'W':
      return LogPriority::Warn;
    case 'E':
      return LogPriority::Error;
    case 'F':
    case 'A':
      return LogPriority::Fatal;
    default:
      return LogPriority::Unknown;
  }
}

std::optional<std::pair<std::string_view, std::string_view>> take_field(std::string_view text) {
  text = trim_start(text);
  if (text.empty()) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size()) {
    if (space_at(text.substr(at))) return std::pair{text.substr(0, at), text.substr(at)};
    ++at;
  }
  return std::nullopt;
}

LogcatEntry parse_threadtime(std::string_view line) {
  std::string_view fields[5];
  std::string_view rest = line;
  for (auto& f : fields) {
    auto taken = take_field(rest);
    if (!taken) return unparsed(line);
    f = taken->first;
    rest = taken->second;
  }
  const auto& date = fields[0];
  if (date.size() != 5 || date[2] != '-') return unparsed(line);
  auto pid = parse_id(fields[2]);
  auto tid = parse_id(fields[3]);
  if (!pid || !tid) return unparsed(line);
  rest = trim_start(rest);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return unparsed(line);
  const auto tag = trim(rest.substr(0, colon));
  if (tag.empty()) return unparsed(line);
  LogcatEntry e;
  e.raw = std::string(line);
  e.timestamp = std::string(date) + " " + std::string(fields[1]);
  e.pid = pid;
  e.tid = tid;
  e.priority = priority_from_token(fields[4]);
  e.tag = std::string(tag);
  e.message = std::string(trim_start(rest.substr(colon + 1)));
  return e;
}

}  // namespace keldaron::logcat
