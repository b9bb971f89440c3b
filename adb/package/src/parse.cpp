#include "keldaron/package/parse.hpp"

#include <cstdio>
#include <limits>

namespace keldaron::package::parse {

namespace {

PackageError invalid(std::string detail) { return {PackageError::InvalidResponse{std::move(detail)}}; }
PackageError failed(std::string detail) { return {PackageError::CommandFailed{std::move(detail)}}; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the valid UTF-8 sequence at the front of `s`, 0 if none.
std::size_t sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

char32_t decode(std::string_view s, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The white space code point that ends `s`, and its length; 0 if none.
std::size_t trailing_white_space(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    if (sequence_length(tail) == n) return is_white_space(decode(tail, n)) ? n : 0;
  }
  return 0;
}

// The bytes of an invalid or cut sequence at the front of `s` that still
// began like a valid one (at least 1).
std::size_t invalid_prefix_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned c = b(0);
  std::size_t want = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t k = 1;
  if (k < s.size() && b(k) >= lo && b(k) <= hi)
    ++k;
  else
    return 1;
  while (k < want && k < s.size() && (b(k) & 0xC0) == 0x80) ++k;
  return k;
}

bool starts_with_white_space(std::string_view s, std::size_t& n) {
  n = sequence_length(s);
  return n != 0 && is_white_space(decode(s, n));
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are copied whole.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s, i, j - i);
    i = j;
    if (i >= s.size()) break;
    const std::size_t n = sequence_length(s.substr(i));
    if (n != 0) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    // One replacement per maximal prefix of a valid sequence.
    const std::size_t skip = invalid_prefix_length(s.substr(i));
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t n = 0;
  while (starts_with_white_space(text, n)) text.remove_prefix(n);
  while ((n = trailing_white_space(text)) != 0) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto at = text.find('\n');
    auto line = text.substr(0, at);
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::expected<void, PackageError> validate_package_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 255;
  for (const char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    ok = ok && allowed;
  }
  if (!ok) return std::unexpected(PackageError{PackageError::InvalidPackageName{std::string(name)}});
  return {};
}

std::string force_stop_command(std::string_view package) {
  return "am force-stop --user current " + shell_quote(package);
}

std::string legacy_exit_marker(std::uint64_t sequence) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(sequence));
  return std::string("__KELDARON_EXIT_") + digits + "__";
}

std::string wrap_legacy_command(std::string_view command, std::string_view marker) {
  std::string out(command);
  out += "\n__keldaron_exit=$?\nprintf '\\n";
  out += marker;
  out += "%s\\n' \"$__keldaron_exit\"";
  return out;
}

std::expected<std::uint8_t, PackageError> parse_legacy_exit_code(model::CommandOutput& output,
                                                                 std::string_view marker) {
  std::string& out = output.stdout_text;
  const auto at = marker.empty() ? std::string::npos : out.rfind(marker);
  if (at == std::string::npos) return std::unexpected(invalid("legacy shell response omitted the exit status"));
  const std::size_t start = at + marker.size();
  const auto end = out.find_first_of("\r\n", start);
  const std::string_view status =
      std::string_view(out).substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string_view rest = end == std::string::npos ? std::string_view() : std::string_view(out).substr(end);
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  if (!rest.empty()) return std::unexpected(invalid("legacy shell response contained data after the exit status"));
  const auto code = parse_decimal(status, 255);
  if (!code) return std::unexpected(invalid("legacy shell exit status is invalid"));
  std::size_t cut = at;
  if (cut > 0 && out[cut - 1] == '\n') --cut;
  out.resize(cut);
  return static_cast<std::uint8_t>(*code);
}

std::expected<void, PackageError> expect_success(const model::CommandOutput& output, std::string_view label) {
  for (const auto line : split_lines(output.stdout_text))
    if (trim(line) == "Success") return {};
  return std::unexpected(failed(std::string(label) + " did not return Success: " + output.failure_detail()));
}

std::expected<void, PackageError> expect_session_success(const model::CommandOutput& output, std::string_view label) {
  bool reported = false;
  for (const auto line : split_lines(output.stdout_text)) {
    const auto t = trim(line);
    if (t == "Success" || t.starts_with("Success:")) reported = true;
  }
  if (reported && output.exit_status == 0) return {};
  return std::unexpected(failed(std::string(label) + " did not report success: " + output.failure_detail()));
}

std::string install_create_command(bool replace_existing, bool allow_downgrade, std::uint64_t total) {
  std::string out = "cmd package install-create";
  if (replace_existing) out += " -r";
  if (allow_downgrade) out += " -d";
  out += " -S " + std::to_string(total);
  return out;
}

std::expected<std::uint32_t, PackageError> parse_install_session_id(std::string_view stdout_text) {
  const auto missing = [] { return std::unexpected(invalid("install-create did not return a session ID")); };
  for (const auto line : split_lines(stdout_text)) {
    const auto t = trim(line);
    if (!t.starts_with("Success:")) continue;
    const auto after = t.substr(8);
    const auto open = after.rfind('[');
    if (open == std::string_view::npos) continue;
    const auto close = after.find(']', open + 1);
    if (close == std::string_view::npos) continue;
    const auto id = parse_decimal(after.substr(open + 1, close - open - 1), std::numeric_limits<std::uint32_t>::max());
    if (!id) continue;
    if (*id == 0) return missing();
    return static_cast<std::uint32_t>(*id);
  }
  return missing();
}

std::expected<std::vector<std::string>, PackageError> parse_apk_paths(std::string_view stdout_text) {
  std::vector<std::string> paths;
  for (const auto line : split_lines(stdout_text)) {
    const auto t = trim(line);
    if (t.empty()) continue;
    if (!t.starts_with("package:")) return std::unexpected(invalid("unexpected APK path line: " + std::string(t)));
    if (t.size() == 8) return std::unexpected(invalid("Android returned an empty APK path"));
    paths.emplace_back(t.substr(8));
  }
  return paths;
}

std::optional<std::string_view> field_value(std::string_view text, std::string_view key) {
  for (const auto line : split_lines(text)) {
    const auto t = trim(line);
    if (!t.starts_with(key)) continue;
    const auto value = trim(t.substr(key.size()));
    if (value.empty() || value == "null") return std::nullopt;
    return value;
  }
  return std::nullopt;
}

namespace {

std::string_view first_word(std::string_view text) {
  std::size_t i = 0, n = 0;
  while (i < text.size()) {
    n = sequence_length(text.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_white_space(decode(text.substr(i), n))) break;
    i += n;
  }
  return text.substr(0, i);
}

}  // namespace

model::PackageDetails parse_package_details(std::string_view package, std::string_view dumpsys,
                                            std::vector<std::string> apk_paths) {
  model::PackageDetails details;
  details.package = std::string(package);
  if (auto v = field_value(dumpsys, "versionName=")) details.version_name = std::string(*v);
  if (auto v = field_value(dumpsys, "versionCode="))
    details.version_code = parse_decimal(first_word(*v), std::numeric_limits<std::uint64_t>::max());
  auto user = field_value(dumpsys, "userId=");
  if (!user) user = field_value(dumpsys, "appId=");
  if (user) {
    if (auto id = parse_decimal(*user, std::numeric_limits<std::uint32_t>::max()))
      details.user_id = static_cast<std::uint32_t>(*id);
  }
  if (auto v = field_value(dumpsys, "firstInstallTime=")) details.first_install_time = std::string(*v);
  if (auto v = field_value(dumpsys, "lastUpdateTime=")) details.last_update_time = std::string(*v);
  details.apk_paths = std::move(apk_paths);
  return details;
}

}  // namespace keldaron::package::parse

namespace keldaron::package::model {

std::string CommandOutput::failure_detail() const {
  if (auto e = parse::trim(stderr_text); !e.empty()) return std::string(e);
  if (auto o = parse::trim(stdout_text); !o.empty()) return std::string(o);
  if (exit_status) return "Android command exited with status " + std::to_string(*exit_status);
  return "Android command ended without an exit status";
}

}  // namespace keldaron::package::model
