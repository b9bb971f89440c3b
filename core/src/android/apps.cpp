// The parsers of the app methods: package listings, the launcher line and
// the uninstall guard, with no device traffic.
#include "tarno/core/android/apps.hpp"

#include <algorithm>
#include <charconv>

#include "tarno/core/android/errors.hpp"
#include "tarno/json/write.hpp"
#include "tarno/text/white_space.hpp"

namespace tarno::core::android {

namespace {

// An ASCII byte that is not white space: a line that begins and ends with
// one has nothing to trim.
bool ascii_mark(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x80;
}

std::string_view trimmed(std::string_view line) {
  if (!line.empty() && ascii_mark(line.front()) && ascii_mark(line.back())) return line;
  return text::utf8::trim_white_space(line);
}

// Lines split at line feeds, each trimmed (which also takes a carriage
// return before the line feed).
template <class F>
void each_line(std::string_view text, F&& visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = end == std::string_view::npos ? text : text.substr(0, end);
    if (!visit(trimmed(line))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool component_class(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One record of a listing, still a view into the device's output; small,
// so that a listing of thousands sorts in little memory.
struct Listed {
  const char* name;
  std::uint64_t version_code;
  std::uint32_t size;  // a valid name has at most 255 bytes
  bool has_version;
  std::string_view view() const { return {name, size}; }
  std::optional<std::uint64_t> version() const { return has_version ? std::optional(version_code) : std::nullopt; }
};

// The records of a listing, sorted and thinned as views into the output,
// so that nothing is copied for the records that go.
std::expected<std::vector<Listed>, protocol::RpcError> listed_apps(std::string_view output) {
  constexpr std::string_view kPrefix = "package:";
  constexpr std::string_view kVersion = "versionCode:";
  std::vector<Listed> listed;
  listed.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  each_line(output, [&](std::string_view line) {
    if (!line.starts_with(kPrefix)) return true;
    line.remove_prefix(kPrefix.size());
    const auto space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    if (!validate_package(name)) return true;
    Listed app{name.data(), 0, static_cast<std::uint32_t>(name.size()), false};
    if (space != std::string_view::npos) {
      const std::string_view tail = line.substr(space + 1);
      if (tail.size() >= kVersion.size() && tail.starts_with(kVersion))
        if (const auto code = unsigned_decimal(trimmed(tail.substr(kVersion.size())))) {
          app.version_code = *code;
          app.has_version = true;
        }
    }
    listed.push_back(app);
    return true;
  });
  // By name, equal names in the order of the output (where they point), so
  // that the first of them is the one kept.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    const int order = a.view().compare(b.view());
    return order != 0 ? order < 0 : a.name < b.name;
  });
  listed.erase(
      std::unique(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.view() == b.view(); }),
      listed.end());
  if (listed.size() > kMaxApps)
    return std::unexpected(protocol::RpcError("invalid_input", "The device returned too many packages."));
  return listed;
}

}  // namespace

std::expected<std::vector<App>, protocol::RpcError> parse_apps(std::string_view output) {
  auto listed = listed_apps(output);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<App> apps;
  apps.reserve(listed->size());
  for (const auto& app : *listed) apps.push_back(App{std::string(app.view()), app.version()});
  return apps;
}

std::expected<std::string, protocol::RpcError> apps_text(std::string_view output) {
  auto listed = listed_apps(output);
  if (!listed) return std::unexpected(std::move(listed.error()));
  constexpr std::string_view kPackage = "{\"package\":", kVersionCode = ",\"version_code\":";
  std::size_t size = 2;
  for (const auto& app : *listed) size += app.size + kPackage.size() + kVersionCode.size() + 24;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& app : *listed) {
    if (out.size() > 1) out += ',';
    out += kPackage;
    json::write_string(out, app.view());
    out += kVersionCode;
    if (app.has_version) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, app.version_code).ptr;
      out.append(digits, end);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

json::Value apps_json(std::vector<App> apps) {
  json::Value out = json::Value::array();
  auto& entries = out.get_ref<json::Value::array_t&>();
  entries.reserve(apps.size());
  for (auto& app : apps) {
    json::Value::object_t entry;
    entry.emplace("package", std::move(app.package));
    entry.emplace("version_code", app.version_code ? json::Value(*app.version_code) : json::Value(nullptr));
    entries.emplace_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> launch_component(std::string_view output, std::string_view package) {
  std::optional<std::string> found;
  each_line(output, [&](std::string_view line) {
    const auto slash = line.find('/');
    if (slash != std::string_view::npos && line.substr(0, slash) == package && component_class(line.substr(slash + 1)))
      found = std::string(line);
    return true;
  });
  return found;
}

bool lists_user_package(std::string_view output, std::string_view package) {
  bool found = false;
  each_line(output, [&](std::string_view line) {
    found = line.size() == 8 + package.size() && line.starts_with("package:") && line.substr(8) == package;
    return !found;
  });
  return found;
}

}  // namespace tarno::core::android
