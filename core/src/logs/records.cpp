// Source::validate_path and the conversions between the catalog and its
// stored form.
#include <utility>

#include "tarno/core/android/errors.hpp"
#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/records.hpp"
#include "tarno/text/paths.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::logs {

namespace {

// Normalizes a log source in place and converts the catalog to and from its stored form.
// validate_path checks the target, rewrites the path to an absolute one with forward slashes, and
// derives directory and name from it. The stored form keeps each source's group in a separate map
// by source id, which from_catalog fills and into_catalog folds back.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxNameBytes = 256;

protocol::RpcError host_error() { return log_error("invalid_input", "log.error.host"); }
protocol::RpcError path_error() { return log_error("invalid_input", "log.error.path"); }

}  // namespace

// Later checks rely on the earlier rewriting, so the order matters. A failed call may leave path
// already rewritten.
std::expected<void, protocol::RpcError> Source::validate_path() {
  if (target.size() >= 4 && target.starts_with("adb:")) {
    if (!is_uuid(std::string_view(target).substr(4))) return std::unexpected(host_error());
    if (path != "/logcat") {
      if (path.size() < 8 || !path.starts_with("/logcat/")) return std::unexpected(path_error());
      // The prefix "/logcat/" is 8 bytes long, so "/logcat/com.example.app" has "com.example.app"
      // checked as the package.
      if (auto valid = android::validate_package(std::string_view(path).substr(8)); !valid)
        return std::unexpected(std::move(valid.error()));
    }
  } else if (target == "local") {
    // Only a local path has "~/" expanded here. For other targets it stays as it is and fails the
    // leading slash check below.
    if (path.size() >= 2 && path.starts_with("~/")) path = text::utf8::lossy(text::expand_path(path).string());
  } else if (!is_uuid(target)) {
    return std::unexpected(host_error());
  }
  // A Windows drive path becomes an absolute one: "C:\logs\a.log" turns into "/C:/logs/a.log".
  // This comes before the length check, so the added slash counts.
  if (target != "local" && path.size() >= 2 && path[1] == ':') {
    for (char& c : path)
      if (c == '\\') c = '/';
    path.insert(path.begin(), '/');
  }
  if (path.size() > kMaxPathBytes) return std::unexpected(path_error());
  if (has_control(path) || path.empty() || path.front() != '/' || path.back() == '/')
    return std::unexpected(path_error());
  const auto slash = path.rfind('/');
  const std::string_view file = std::string_view(path).substr(slash + 1);
  if (file == "." || file == "..") return std::unexpected(path_error());
  // "/var/log/a.log" gives "/var/log", while "/a.log" gives "/" and not an empty directory.
  directory = slash == 0 ? std::string("/") : path.substr(0, slash);
  name = trim_space(name);
  if (name.empty()) name = limited_text(file, kMaxNameBytes);
  if (name.size() > kMaxNameBytes || has_control(name))
    return std::unexpected(log_error("invalid_input", "log.error.name"));
  return {};
}

Catalog StoredCatalog::into_catalog() && {
  Catalog catalog{std::move(sources), std::move(parsers), std::move(groups), std::move(group_order)};
  for (auto& source : catalog.sources) {
    // A source without an entry in the map keeps the group it was stored with.
    if (auto it = source_groups.find(source.id); it != source_groups.end()) {
      source.group = std::move(it->second);
      source_groups.erase(it);
    }
  }
  source_groups.clear();
  return catalog;
}

StoredCatalog StoredCatalog::from_catalog(const Catalog& catalog) {
  StoredCatalog stored{catalog.sources, catalog.parsers, catalog.groups, catalog.group_order, {}};
  for (auto& source : stored.sources) {
    // Ungrouped sources get no entry. The groups are taken from the copy in stored, so the
    // caller's catalog stays unchanged.
    if (source.group.empty()) continue;
    stored.source_groups[source.id] = std::move(source.group);
    source.group.clear();
  }
  return stored;
}

}  // namespace tarno::core::logs
