// The catalog half of Logs: loading and saving the record, the listing,
// and every change to sources, parsers and groups.
#include <algorithm>
#include <utility>

#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/storage/groups/tree.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/failure.hpp"

namespace tarno::core::logs {

namespace {

using protocol::RpcError;

RpcError source_missing() { return log_error("log_source_missing", "log.error.source_missing"); }
RpcError parser_missing() { return log_error("invalid_parser", "log.error.parser_missing"); }
RpcError catalog_limit() { return log_error("resource_limit", "log.error.catalog_limit"); }
RpcError revision_conflict() {
  return RpcError("revision_conflict", "The log source changed. Read its current revision.");
}

// Ends up in config_.unavailable when loading fails, where non-empty text is itself the sign of an
// unreadable catalog. The fixed prefix keeps it non-empty even if the reason is empty.
std::string unreadable(std::string_view reason) {
  return "The stored log catalog (kind logs, id catalog) cannot be read: " + std::string(reason);
}

// A saved parser counts only if its rule compiled; one that is in the catalog but absent from
// config.rules is refused.
bool usable(const Config& config, std::string_view parser) {
  return builtin_parser_id(parser) || config.rules.contains(parser);
}

// Groups exist by being listed, by having a listed subgroup, or by being used by a source. With
// only "prod/web" listed, "prod" exists too.
bool group_exists(const Catalog& catalog, std::string_view group) {
  const auto covers = [&](std::string_view g) {
    // The slash check keeps "production" from vouching for "prod".
    return g == group || (g.size() > group.size() && g.starts_with(group) && g[group.size()] == '/');
  };
  return std::any_of(catalog.groups.begin(), catalog.groups.end(), covers) ||
         std::any_of(catalog.sources.begin(), catalog.sources.end(), [&](const Source& s) { return covers(s.group); });
}

// ASCII case folded, for the copy-on-edit names.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads b without knowing its
  // end.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

}  // namespace

bool builtin_parser_id(std::string_view id) {
  return id == "auto" || id == "text" || id == "json" || id == "simple" || id == "syslog" || id == "access";
}

std::expected<Catalog, std::string> read_stored_catalog(std::string_view text) {
  auto stored = json::read_text<StoredCatalog>(text);
  if (!stored) return std::unexpected(unreadable(stored.error()));
  return std::move(*stored).into_catalog();
}

std::expected<Catalog, protocol::Error> load_catalog(const storage::Store& store) {
  auto text = store.get_text(kCatalogKind, kCatalogId);
  if (!text) return std::unexpected(std::move(text.error()));
  // No stored record means an empty catalog, not an error.
  if (!*text) return Catalog{};
  auto catalog = read_stored_catalog(**text);
  if (!catalog) return std::unexpected(protocol::Error(std::move(catalog.error())));
  return std::move(*catalog);
}

std::expected<void, protocol::Error> save_catalog(const Catalog& catalog, storage::Store& store) {
  return store.put(kCatalogKind, kCatalogId, StoredCatalog::from_catalog(catalog));
}

// A parser whose rule doesn't compile is left out instead of failing the whole load. The rules are
// shared and constant, so a holder keeps its old rule when the map gets a new one.
std::map<std::string, format::SharedRule, std::less<>> compile_rules(const std::vector<Parser>& parsers) {
  std::map<std::string, format::SharedRule, std::less<>> rules;
  for (const auto& parser : parsers)
    if (auto rule = format::Rule::from_parser(parser))
      rules[parser.id] = std::make_shared<const format::Rule>(std::move(*rule));
  return rules;
}

// A store that can't be read fails the load, but an unreadable record does not: the object is
// returned with the reason in config_.unavailable, and current tries the record again later.
std::expected<std::shared_ptr<Logs>, protocol::Error> Logs::load(storage::Store& store) {
  auto logs = std::make_shared<Logs>(store);
  auto text = store.get_text(kCatalogKind, kCatalogId);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) {
    // No lock is needed here, since no other thread can reach the new object yet.
    auto catalog = read_stored_catalog(**text);
    if (!catalog) {
      logs->config_.unavailable = std::move(catalog.error());
      return logs;
    }
    logs->config_.catalog = std::move(*catalog);
  }
  logs->config_.rules = compile_rules(logs->config_.catalog.parsers);
  return logs;
}

// Must run before config_.catalog is used: it does nothing while the catalog is available, and
// otherwise reads the record again. If that fails too, the caller gets the error and stops, so an
// unreadable record is not overwritten by an edit of an empty catalog. The unused lock parameter
// makes callers show that they hold config_mutex_.
Logs::Result<void> Logs::current(std::unique_lock<std::mutex>&) {
  if (config_.unavailable.empty()) return {};
  auto catalog = load_catalog(store_);
  if (!catalog) return std::unexpected(RpcError("operation_failed", catalog.error().message()));
  config_.catalog = std::move(*catalog);
  config_.rules = compile_rules(config_.catalog.parsers);
  config_.unavailable.clear();
  // The counter itself is guarded by config_mutex_; the atomic copy lets revision() answer without
  // that lock.
  published_revision_.store(++config_.revision);
  catalog_changed.notify_all();
  return {};
}

// Callers hold config_mutex_ and pass an edited copy of the catalog. It is saved first and put
// into memory second, so a failed save leaves the catalog, the revision and the waiters as they
// were. config.rules is not touched; a caller that changes parsers updates it afterwards.
Logs::Result<void> Logs::commit(Config& config, Catalog next, storage::Store& store) {
  if (auto saved = save_catalog(next, store); !saved) return std::unexpected(protocol::failure(saved.error()));
  config.catalog = std::move(next);
  published_revision_.store(++config.revision);
  catalog_changed.notify_all();
  return {};
}

std::uint64_t Logs::revision() const { return published_revision_.load(); }

// Only the copy is made under the lock; sorting and building the JSON happen after its release.
Logs::Json Logs::catalog() {
  Catalog copy;
  {
    std::unique_lock lock(config_mutex_);
    if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
    copy = config_.catalog;
  }
  // Orders the copy by target, then name, then path. The stored order stays as it is.
  std::stable_sort(copy.sources.begin(), copy.sources.end(), [](const Source& a, const Source& b) {
    return std::tie(a.target, a.name, a.path) < std::tie(b.target, b.name, b.path);
  });
  std::stable_sort(copy.parsers.begin(), copy.parsers.end(),
                   [](const Parser& a, const Parser& b) { return a.name < b.name; });
  json::Value builtins = json::Value::array();
  for (const auto& row : format::BUILTINS) builtins.push_back({{"id", row.id}, {"label", row.label}});
  return json::Value{{"sources", json::to_value(copy.sources)},
                     {"parsers", json::to_value(copy.parsers)},
                     {"builtins", std::move(builtins)},
                     {"groups", json::to_value(copy.groups)},
                     {"group_order", json::to_value(copy.group_order)}};
}

Logs::Result<std::vector<Source>> Logs::sources() {
  std::unique_lock lock(config_mutex_);
  if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
  return config_.catalog.sources;
}

Logs::Result<Source> Logs::source(std::string_view id) {
  std::unique_lock lock(config_mutex_);
  if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
  for (const auto& source : config_.catalog.sources)
    if (source.id == id) return source;
  return std::unexpected(source_missing());
}

// Passes no expected record, so an edit overwrites whatever revision is saved.
Logs::Result<Source> Logs::save_source(storage::Store& store, Source source) {
  return save_source_checked(store, std::move(source), std::nullopt);
}

// An empty id creates a source and any other id must name a saved one. With expected, an edit goes
// through only if the saved record still equals what the caller last saw.
Logs::Result<Source> Logs::save_source_checked(storage::Store& store, Source source, std::optional<Source> expected) {
  if (auto valid = source.validate_path(); !valid) return std::unexpected(std::move(valid.error()));
  {
    std::unique_lock lock(config_mutex_);
    if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
    if (!usable(config_, source.parser)) return std::unexpected(parser_missing());
    if (!source.group.empty() && !group_exists(config_.catalog, source.group))
      return std::unexpected(RpcError::localized("group_not_found", "core.groups.not_found"));
    Catalog next = config_.catalog;
    const auto duplicate = std::find_if(next.sources.begin(), next.sources.end(), [&](const Source& s) {
      // A source is the same log as another if target and path agree, whatever its name. The id
      // check lets a source be saved over itself.
      return s.id != source.id && s.target == source.target && s.path == source.path;
    });
    if (duplicate != next.sources.end()) {
      // Adding a log that is already there returns the existing source and saves nothing, so the
      // name, parser and group sent with the request are dropped. An edit that would collide with
      // another source is an error instead.
      if (source.id.empty()) return *duplicate;
      return std::unexpected(log_error("duplicate", "log.error.duplicate_source"));
    }
    if (source.id.empty()) {
      if (next.sources.size() >= kMaxSources) return std::unexpected(catalog_limit());
      source.id = platform::uuid_v4_string();
      next.sources.push_back(source);
    } else {
      const auto saved =
          std::find_if(next.sources.begin(), next.sources.end(), [&](const Source& s) { return s.id == source.id; });
      if (saved == next.sources.end()) return std::unexpected(source_missing());
      // Compares the whole record, so a change to any compared field since the caller read it
      // counts as a conflict.
      if (expected && *saved != *expected) return std::unexpected(revision_conflict());
      *saved = source;
    }
    if (auto done = commit(config_, std::move(next), store); !done) return std::unexpected(std::move(done.error()));
  }
  // Called once the scope above has released config_mutex_, so the two locks are not held together
  // here. A session waiting to reconnect then tries again at once.
  wake_sessions(source.id);
  return source;
}

// Changes just the parser and the display mode, and an absent one keeps its value. Since the edit
// starts from the saved record under the lock, a concurrent change to other fields is not lost.
// Sessions are not woken.
Logs::Result<Source> Logs::configure_source(storage::Store& store, std::string_view id,
                                            std::optional<std::string> parser, std::optional<DisplayMode> display) {
  std::unique_lock lock(config_mutex_);
  if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
  if (parser && !usable(config_, *parser)) return std::unexpected(parser_missing());
  Catalog next = config_.catalog;
  const auto saved =
      std::find_if(next.sources.begin(), next.sources.end(), [&](const Source& s) { return s.id == id; });
  if (saved == next.sources.end()) return std::unexpected(source_missing());
  if (parser) saved->parser = std::move(*parser);
  if (display) saved->display = *display;
  // Copied now because next, which saved points into, is moved away by commit.
  Source changed = *saved;
  if (auto done = commit(config_, std::move(next), store); !done) return std::unexpected(std::move(done.error()));
  return changed;
}

// Without expected, an id that isn't there is no error: the unchanged catalog is saved and the
// revision still goes up. With expected, a missing or changed source is a revision conflict.
Logs::Result<void> Logs::delete_source(storage::Store& store, std::string_view id, std::optional<Source> expected) {
  std::unique_lock lock(config_mutex_);
  if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
  Catalog next = config_.catalog;
  if (expected) {
    const auto saved =
        std::find_if(next.sources.begin(), next.sources.end(), [&](const Source& s) { return s.id == id; });
    if (saved == next.sources.end() || *saved != *expected) return std::unexpected(revision_conflict());
  }
  std::erase_if(next.sources, [&](const Source& s) { return s.id == id; });
  if (auto done = commit(config_, std::move(next), store); !done) return std::unexpected(std::move(done.error()));
  // Taken while config_mutex_ is still held. Code that holds sessions_mutex_ must therefore not
  // ask for config_mutex_, or the two could deadlock.
  std::lock_guard sessions(sessions_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->source_id == id) {
      // Cancelled before its entry is removed, so that a follower still holding the session stops.
      it->second->cancel.cancel();
      // erase returns the next entry, which is why only the other branch advances the iterator.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

// Creates a parser for an empty id, replaces the saved one otherwise, or turns an edit of a shared
// parser into a new copy. With source_id, that source is switched to the result in the same
// commit, so parser and source are saved together or not at all.
Logs::Json Logs::save_parser(storage::Store& store, Parser parser, std::optional<std::string> source_id,
                             bool update_shared) {
  parser.name = trim_space(parser.name);
  if (parser.name.empty() || parser.name.size() > kMaxParserNameBytes || has_control(parser.name))
    return std::unexpected(log_error("invalid_name", "log.error.name"));
  // Compiled before the lock is taken, so a bad parser is refused early and without blocking
  // others. The result is kept for the rule map at the end.
  auto rule = format::Rule::from_parser(parser);
  if (!rule) return std::unexpected(std::move(rule.error()));
  std::unique_lock lock(config_mutex_);
  if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
  Catalog next = config_.catalog;
  // Copy on edit: if sources A and B both use parser p and p is saved for A without update_shared,
  // clearing the id makes the edit a new parser. Only A is switched to it, and B keeps p.
  if (!update_shared && source_id && !parser.id.empty() &&
      std::any_of(next.sources.begin(), next.sources.end(),
                  [&](const Source& s) { return s.id != *source_id && s.parser == parser.id; })) {
    parser.id.clear();
    const auto taken = [&](std::string_view name) {
      return std::any_of(next.parsers.begin(), next.parsers.end(),
                         [&](const Parser& p) { return same_ignoring_ascii_case(p.name, name); });
    };
    if (taken(parser.name)) {
      // Shortened before the suffix of four or five bytes, as in " (2)" or " (66)", is added.
      const std::string stem = limited_text(parser.name, 110);
      std::string name;
      // Tries the numbers 2 to 66. If all are taken, the last name is kept and the duplicate check
      // below turns it down.
      for (int n = 2; n <= 66; ++n) {
        name = stem + " (" + std::to_string(n) + ")";
        if (!taken(name)) break;
      }
      parser.name = std::move(name);
    }
  }
  // Runs after the copy step, so it sees the final name and id. Leaving out the parser's own id
  // allows saving it again under the same name.
  const std::string lowered = lower_case(parser.name);
  if (std::any_of(next.parsers.begin(), next.parsers.end(),
                  [&](const Parser& p) { return p.id != parser.id && lower_case(p.name) == lowered; }))
    return std::unexpected(log_error("duplicate", "log.error.duplicate_parser"));
  if (!parser.id.empty()) {
    const auto saved =
        std::find_if(next.parsers.begin(), next.parsers.end(), [&](const Parser& p) { return p.id == parser.id; });
    if (saved == next.parsers.end()) return std::unexpected(parser_missing());
    *saved = parser;
  } else {
    if (next.parsers.size() >= kMaxParsers) return std::unexpected(catalog_limit());
    parser.id = platform::uuid_v4_string();
    next.parsers.push_back(parser);
  }
  json::Value changed_source = nullptr;
  if (source_id) {
    const auto saved =
        std::find_if(next.sources.begin(), next.sources.end(), [&](const Source& s) { return s.id == *source_id; });
    // Returning this late is harmless to the catalog, because the parser was added only to the
    // copy.
    if (saved == next.sources.end()) return std::unexpected(source_missing());
    // parser.id is final by now, whether it was kept or newly made. The display is switched to
    // formatted along with it.
    saved->parser = parser.id;
    saved->display = DisplayMode::formatted;
    changed_source = json::to_value(*saved);
  }
  if (auto done = commit(config_, std::move(next), store); !done) return std::unexpected(std::move(done.error()));
  // Done after the commit and still under the lock, so a failed save keeps the old rule and the
  // map stays in step with the catalog.
  config_.rules[parser.id] = std::make_shared<const format::Rule>(std::move(*rule));
  return json::Value{{"parser", json::to_value(parser)}, {"source", std::move(changed_source)}};
}

// Sources that used the parser fall back to "auto", a built-in id, so none is left naming a parser
// that is gone. An unknown id still commits and raises the revision.
Logs::Result<void> Logs::delete_parser(storage::Store& store, std::string_view id) {
  std::unique_lock lock(config_mutex_);
  if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
  Catalog next = config_.catalog;
  std::erase_if(next.parsers, [&](const Parser& p) { return p.id == id; });
  for (auto& source : next.sources)
    if (source.parser == id) source.parser = "auto";
  if (auto done = commit(config_, std::move(next), store); !done) return std::unexpected(std::move(done.error()));
  // The rule goes only after the commit succeeds; until then the saved catalog may still need it.
  if (auto it = config_.rules.find(id); it != config_.rules.end()) config_.rules.erase(it);
  return {};
}

// Loads the flat group list and the sources into a GroupTree, lets it apply the edit, and writes
// paths, order and memberships back to the copy. One edit can therefore move many sources in a
// single commit.
Logs::Json Logs::edit_groups(storage::Store& store, const storage::groups::tree::TreeEdit& edit) {
  namespace tree = storage::groups::tree;
  std::unique_lock lock(config_mutex_);
  if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
  Catalog next = config_.catalog;
  tree::Folders folders;
  // The catalog keeps only paths, so each folder gets an empty object as its data.
  for (const auto& group : next.groups) folders.emplace(group, json::Value::object());
  tree::Members members;
  // Keyed by source id, which is how the groups are matched to their sources again below.
  for (const auto& source : next.sources) members[source.id] = tree::TreeMember{source.group, source.name};
  tree::GroupTree groups(std::move(folders), next.group_order, std::move(members));
  if (auto applied = groups.apply(edit.action); !applied) return std::unexpected(std::move(applied.error()));
  // Checked after the edit, when the resulting number of folders is known; the refused result
  // exists only in local copies.
  if (groups.folders().size() > kMaxGroups) return std::unexpected(catalog_limit());
  next.groups.clear();
  for (const auto& [path, data] : groups.folders()) next.groups.push_back(path);
  // A source that the tree no longer lists keeps the group it had.
  for (auto& source : next.sources)
    if (const auto it = groups.members().find(source.id); it != groups.members().end()) source.group = it->second.group;
  next.group_order = groups.order();
  if (auto done = commit(config_, std::move(next), store); !done) return std::unexpected(std::move(done.error()));
  return json::Value{{"applied", true}};
}

// Ends the pause between attempts early for sessions of this source; the Logcat follow waits on
// the same signal.
void Logs::wake_sessions(std::string_view source_id) {
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_)
    if (session->source_id == source_id) session->wake.notify_one();
}

}  // namespace tarno::core::logs
