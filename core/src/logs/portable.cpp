// Merging a received portable remote log source into the stored catalog,
// and the replica update around it.
#include <algorithm>
#include <utility>

#include "tarno/core/logs/logs.hpp"
#include "tarno/core/logs/portable.hpp"
#include "tarno/core/storage/record_transaction.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::logs {

namespace {

// Ties the parser to its source. The merge relies on `item_id` giving the same result for the same
// source, or an update would not find the parser it stored before.
std::string parser_local_id(ItemIdFn item_id, std::string_view source_id) {
  return platform::format_uuid(item_id("remote_log_parser", source_id));
}

}  // namespace

// Reads the catalog, replaces or removes one source with its parser and group, and writes the
// whole catalog back. An empty `item` means removal. Every error returns before the write, so a
// refused item changes nothing in the record.
std::expected<void, protocol::Error> apply_portable_remote_source(storage::RecordTransaction& tx, std::string_view id,
                                                                  const std::optional<PortableRemoteSource>& item,
                                                                  ItemIdFn item_id) {
  auto record = tx.read(kCatalogKind, kCatalogId);
  if (!record) return std::unexpected(std::move(record.error()));
  // With no record yet, the merge starts from an empty catalog.
  StoredCatalog stored;
  if (*record) {
    auto read = read_stored_value(**record);
    if (!read) return std::unexpected(std::move(read.error()));
    stored = std::move(*read);
  }
  const auto write = [&]() { return tx.set(kCatalogKind, kCatalogId, json::to_value(stored)); };
  const auto saved =
      std::find_if(stored.sources.begin(), stored.sources.end(), [&](const Source& s) { return s.id == id; });
  // A stored source whose target is not a UUID is not a remote one to be replaced, so an item with
  // the same id leaves it alone and the catalog is written back as read.
  if (saved != stored.sources.end() && !is_uuid(saved->target)) return write();

  const std::string local_parser = parser_local_id(item_id, id);
  // Another source may use this source's parser. It is then kept for that source, and an incoming
  // parser gets a fresh id below instead of overwriting it.
  const bool shared = std::any_of(stored.sources.begin(), stored.sources.end(),
                                  [&](const Source& s) { return s.id != id && s.parser == local_parser; });
  if (!shared) std::erase_if(stored.parsers, [&](const Parser& p) { return p.id == local_parser; });
  // Dropped for removal and update alike; an incoming source without a group thus loses the one it
  // had.
  stored.source_groups.erase(std::string(id));
  if (!item) {
    std::erase_if(stored.sources, [&](const Source& s) { return s.id == id; });
  } else {
    // A copy, because `item` is const while the source and parser are moved out of it below.
    PortableRemoteSource incoming = *item;
    if (auto valid = incoming.validate(); !valid) {
      if (auto* text = std::get_if<std::string>(&valid.error())) return std::unexpected(protocol::Error(*text));
      return std::unexpected(protocol::Error(std::get<protocol::RpcError>(valid.error())));
    }
    Source source = std::move(incoming.source);
    if (incoming.parser) {
      Parser parser = std::move(*incoming.parser);
      parser.id = shared ? platform::uuid_v4_string() : local_parser;
      source.parser = parser.id;
      stored.parsers.push_back(std::move(parser));
    }
    // Groups are stored in the map keyed by source id, not in the source. The explicit clear is
    // needed because a moved-from string has no guaranteed content.
    if (!source.group.empty()) {
      stored.source_groups[source.id] = std::move(source.group);
      source.group.clear();
    }
    const auto existing =
        std::find_if(stored.sources.begin(), stored.sources.end(), [&](const Source& s) { return s.id == source.id; });
    // Replacing in place keeps the source's position in the list; only a new one goes to the end.
    if (existing != stored.sources.end())
      *existing = std::move(source);
    else
      stored.sources.push_back(std::move(source));
  }
  // Counted after the merge, so with 128 sources stored an update still passes and only a 129th is
  // refused.
  if (stored.sources.size() > kMaxSources)
    return std::unexpected(protocol::Error("The log catalog would hold more than 128 sources"));
  if (stored.parsers.size() > kMaxParsers)
    return std::unexpected(protocol::Error("The log catalog would hold more than 64 parsers"));
  return write();
}

// Runs `update` on the store and, if it reports a change, reloads the catalog and brings sessions
// and rules into line. False means that nothing changed. config_mutex_ is held throughout,
// `update` included, so its other holders do not see store and memory out of step.
std::expected<bool, protocol::Error> Logs::apply_cloud_catalog(
    storage::Store& store, const std::function<std::expected<bool, protocol::Error>()>& update) {
  std::unique_lock lock(config_mutex_);
  auto changed = update();
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return false;
  auto next = load_catalog(store);
  if (!next) {
    // The store holds the update; memory must not be written back over it.
    config_.unavailable = next.error().message();
    return std::unexpected(std::move(next.error()));
  }
  {
    // Taken while config_mutex_ is held; code needing both must lock in this order to avoid a
    // deadlock.
    std::lock_guard sessions(sessions_mutex_);
    const auto find = [](const Catalog& catalog, std::string_view id) -> const Source* {
      for (const auto& s : catalog.sources)
        if (s.id == id) return &s;
      return nullptr;
    };
    // An ended session leaves the map too, so that it holds no place of
    // the twelve.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& session = it->second;
      // A session survives if its source keeps target and path, so a change of parser or group
      // does not end it. One whose source is in neither catalog stays too; a source that was
      // added, removed or redirected ends it.
      const Source* before = find(config_.catalog, session->source_id);
      const Source* after = find(*next, session->source_id);
      if ((before && after && before->target == after->target && before->path == after->path) || (!before && !after)) {
        session->wake.notify_one();
        ++it;
      } else {
        // Cancelled before the erase, because `session` refers to the map entry that the erase
        // destroys.
        session->cancel.cancel();
        it = sessions_.erase(it);
      }
    }
  }
  // The rules are compiled first, since the next line moves the parsers away with the catalog.
  config_.rules = compile_rules(next->parsers);
  config_.catalog = std::move(*next);
  config_.unavailable.clear();
  // Published only once the new rules and catalog are in place, and before the waiters are woken,
  // so they find the new revision.
  published_revision_.store(++config_.revision);
  catalog_changed.notify_all();
  return true;
}

}  // namespace tarno::core::logs
