// The parsers of the app methods: package listings, the launcher line and
// the uninstall guard, with no device traffic.
#include "tarno/core/android/apps.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "tarno/core/android/errors.hpp"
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
  std::uint64_t key;   // eight bytes of the name, for the sort
  std::uint32_t size;  // a valid name has at most 255 bytes
  bool has_version;
  std::string_view view() const { return {name, size}; }
  std::optional<std::uint64_t> version() const { return has_version ? std::optional(version_code) : std::nullopt; }
};

// By name in byte order, equal names in the order of the output (where they
// point), so that the first of them is the one kept.
bool before(const Listed& a, const Listed& b) {
  const int order = a.view().compare(b.view());
  return order != 0 ? order < 0 : a.name < b.name;
}

// The eight bytes of a name from `depth` as one number, the first byte
// highest, zeros past the end. A valid name holds no NUL, so numbers order
// as the bytes do and a name that ends sorts before those it begins.
std::uint64_t chunk(const Listed& r, std::size_t depth) {
  if (depth >= r.size) return 0;
  std::uint64_t k = 0;
  const std::size_t left = r.size - depth;
  if (left >= 8) {
    std::memcpy(&k, r.name + depth, 8);
    if constexpr (std::endian::native == std::endian::little) k = std::byteswap(k);
    return k;
  }
  for (std::size_t i = 0; i < left; ++i)
    k |= std::uint64_t(static_cast<unsigned char>(r.name[depth + i])) << (56 - 8 * i);
  return k;
}

// Sorts records that share their first `depth` bytes and hold their keys
// for it, as `before` does. Names of a listing share long beginnings
// ("com.google.android."), which a sort comparing whole names reads again
// at every step; this one splits three ways on eight bytes at a time and
// moves past what a part shares. `budget` bounds the splits that do not
// move on, after which the part is left to std::sort.
void sort_listed(Listed* first, std::size_t n, std::size_t depth, int budget) {
  while (n > 1) {
    if (n <= 16 || budget <= 0) {
      std::sort(first, first + n,
                [](const Listed& x, const Listed& y) { return x.key != y.key ? x.key < y.key : before(x, y); });
      return;
    }
    const std::uint64_t a = first[0].key, b = first[n / 2].key, c = first[n - 1].key;
    const std::uint64_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    std::size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const std::uint64_t k = first[i].key;
      if (k < pivot)
        std::swap(first[lt++], first[i++]);
      else if (k > pivot)
        std::swap(first[i], first[--gt]);
      else
        ++i;
    }
    sort_listed(first, lt, depth, budget - 1);
    sort_listed(first + gt, n - gt, depth, budget - 1);
    first += lt;
    n = gt - lt;
    if (pivot == 0) {
      // Names that end by `depth` are one and the same: by position.
      std::sort(first, first + n, [](const Listed& x, const Listed& y) { return x.name < y.name; });
      return;
    }
    depth += 8;
    for (std::size_t j = 0; j < n; ++j) first[j].key = chunk(first[j], depth);
  }
}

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
    Listed app{name.data(), 0, 0, static_cast<std::uint32_t>(name.size()), false};
    app.key = chunk(app, 0);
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
  sort_listed(listed.data(), listed.size(), 0, 2 * static_cast<int>(std::bit_width(listed.size())) + 8);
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
  // A valid name is letters, digits, "_" and ".": nothing in it is escaped.
  constexpr std::string_view kPackage = "{\"package\":\"", kVersionCode = "\",\"version_code\":";
  constexpr std::size_t kDigits = 20;  // of the largest 64-bit number
  std::size_t most = 2;
  for (const auto& app : *listed) most += kPackage.size() + app.size + kVersionCode.size() + kDigits + 2;
  std::string out;
  out.resize_and_overwrite(most, [&](char* begin, std::size_t) {
    char* at = begin;
    const auto put = [&](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
    *at++ = '[';
    for (const auto& app : *listed) {
      if (at - begin > 1) *at++ = ',';
      put(kPackage);
      put(app.view());
      put(kVersionCode);
      if (app.has_version)
        at = std::to_chars(at, at + kDigits, app.version_code).ptr;
      else
        put("null");
      *at++ = '}';
    }
    *at++ = ']';
    return static_cast<std::size_t>(at - begin);
  });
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
