// The replica transaction: one sync step and every row it changes, in one
// writer transaction.
#include "../../storage/rows.hpp"
#include "../../storage/store_impl.hpp"
#include "items.hpp"
#include "resources.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"

namespace tarno::core::storage {

namespace cloud {
namespace {

bool is_protected(std::string_view kind) {
  return kind == "database_profiles" || kind == "redis_profiles" || kind == "remote_log_sources";
}

std::expected<void, Error> write_host(sqlite::Connection& db, const Item& item) {
  auto host = portable_host(item.data);
  if (!host) return std::unexpected(std::move(host.error()));
  auto stored = read<protocol::HostProfile>(db, "hosts", item.local_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    for (const auto& [name, option] : (*stored)->options)
      if (!portable_option(name) && !host->options.contains(name)) host->options.emplace(name, option);
  }
  return set(db, "hosts", item.local_id, *host);
}

std::expected<void, Error> write_group(sqlite::Connection& db, const Item& item) {
  auto options = group_options(item.data);
  if (!options) return std::unexpected(std::move(options.error()));
  auto stored = read<json::Value>(db, "groups", item.local_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->is_object()) {
    for (auto it = (*stored)->begin(); it != (*stored)->end(); ++it)
      if (!portable_option(it.key())) (*options)[it.key()] = it.value();
  }
  return set(db, "groups", item.local_id, *options);
}

// One item write; whether it touched a remote log source.
// A base value that no longer reads or checks holds back its own record:
// the write is set aside and the id quarantined at the base's version.
void hold_back(Replica& replica, const Change& base) {
  replica.conflicts.erase(base.id);
  if (auto category = replica.record_category(base.id, base.value)) replica.quarantined_categories[base.id] = *category;
  replica.quarantined[base.id] = base.version;
}

std::expected<bool, Error> apply_write(sqlite::Connection& db, Replica& replica, const std::map<Uuid, Change>& base,
                                       const Uuid& id, const std::optional<Item>& next, const Key& key) {
  std::optional<Item> previous;
  if (const auto it = base.find(id); it != base.end() && it->second.value && id != reserved_id()) {
    auto read = json::read<Item>(*it->second.value);
    if (!read) {
      hold_back(replica, it->second);
      return false;
    }
    previous = std::move(*read);
  }
  if (next) {
    if (auto valid = validate_item(id, *next, key); !valid) return std::unexpected(std::move(valid.error()));
    const Item& item = *next;
    if (is_protected(item.kind)) {
      if (auto r = resources::apply(db, id, item, false, key); !r) return std::unexpected(std::move(r.error()));
      return item.kind == "remote_log_sources";
    }
    std::expected<void, Error> written;
    if (item.kind == KNOWN_HOSTS_KIND) {
      auto pin = open_known_host(id, item, key);
      if (!pin) return std::unexpected(std::move(pin.error()));
      written = set(db, KNOWN_HOSTS_KIND, item.local_id, *pin);
    } else if (item.kind == "hosts") {
      written = write_host(db, item);
    } else if (item.kind == "groups") {
      written = write_group(db, item);
    } else {
      written = set(db, item.kind, item.local_id, item.data);
    }
    if (!written) return std::unexpected(std::move(written.error()));
    if (item.kind == "identities") {
      auto secret = item.secret ? set(db, kSecretsKind, item.local_id, *item.secret)
                                : rows::remove(db, kSecretsKind, item.local_id);
      if (!secret) return std::unexpected(std::move(secret.error()));
    }
    return false;
  }
  if (!previous) return false;
  if (auto valid = validate_item(id, *previous, key); !valid) {
    hold_back(replica, base.at(id));
    return false;
  }
  if (is_protected(previous->kind)) {
    if (auto r = resources::apply(db, id, *previous, true, key); !r) return std::unexpected(std::move(r.error()));
    return previous->kind == "remote_log_sources";
  }
  if (auto r = rows::remove(db, previous->kind, previous->local_id); !r) return std::unexpected(std::move(r.error()));
  if (previous->kind == "identities")
    if (auto r = rows::remove(db, kSecretsKind, previous->local_id); !r) return std::unexpected(std::move(r.error()));
  return false;
}

}  // namespace
}  // namespace cloud

std::expected<bool, Error> Store::update_replica(core::cloud::Replica& replica, const core::cloud::Key& key,
                                                 const cloud::Step& step) {
  auto db = impl_->write_db();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  cloud::HeldBack held_back;
  auto items = cloud::collect_items(*db, replica, key, &held_back);
  if (!items) return std::unexpected(std::move(items.error()));
  replica.held_back = std::move(held_back);
  const auto base = replica.base;
  auto writes = step(replica, std::move(*items));
  replica.held_back.clear();
  if (!writes) return std::unexpected(std::move(writes.error()));
  bool logs_changed = false;
  for (const auto& [id, next] : *writes) {
    auto applied = cloud::apply_write(*db, replica, base, id, next, key);
    if (!applied) return std::unexpected(std::move(applied.error()));
    logs_changed = logs_changed || *applied;
  }
  for (std::string_view kind : cloud::kSyncedKinds)
    if (auto quota = check_quota(*db, kind); !quota) return std::unexpected(std::move(quota.error()));
  if (auto stored = cloud::set(*db, cloud::kReplicaKind, cloud::kReplicaId, replica); !stored)
    return std::unexpected(std::move(stored.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  if (!writes->empty())
    for (std::string_view kind : cloud::kSyncedKinds) impl_->changed(kind);
  return logs_changed;
}

}  // namespace tarno::core::storage
