// The replica transaction: one sync step and every row it changes, in one
// writer transaction.
#include <algorithm>
#include <utility>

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

// The row text a host item is stored as: its portable fields, with the
// options of the stored row that do not travel kept.
std::expected<std::string, Error> host_row(const Item& item, const std::optional<std::string>& stored) {
  auto host = portable_host(item.data);
  if (!host) return std::unexpected(std::move(host.error()));
  if (stored) {
    auto kept = json::read_text<protocol::HostProfile>(*stored);
    if (!kept) return std::unexpected(Error(std::move(kept.error())));
    for (const auto& [name, option] : kept->options)
      if (!portable_option(name) && !host->options.contains(name)) host->options.emplace(name, option);
  }
  std::string text;
  text.reserve(128);
  json::write_to(text, *host);
  return text;
}

// The replica's base as it was before the step: the entries the last
// transaction stored when the replica still holds exactly those (the usual
// case within one exchange), else a copy. Their texts tell, and only those
// of entries edited since need writing out while the base carries the mark
// of the kept ones.
class BaseBefore {
 public:
  BaseBefore(const core::cloud::ReplicaBase& base, const KeptBase& kept) {
    if (same_base(base, kept))
      kept_ = &kept.entries;
    else
      copy_ = base.entries();
  }
  const Change* find(const Uuid& id) const {
    if (kept_) {
      const auto it = kept_->find(id);
      return it == kept_->end() ? nullptr : &it->second.change;
    }
    const auto it = copy_.find(id);
    return it == copy_.end() ? nullptr : &it->second;
  }

 private:
  const std::map<Uuid, KeptEntry>* kept_ = nullptr;
  std::map<Uuid, Change> copy_;
};

// The host search index is an FTS5 table, which writes the changes it holds
// out as a new segment (and later merges the segments) at the start of
// every statement that may need undoing once it holds changes, and whenever
// it is handed a row id that is not above the last one. The search row of a
// host whose row changes is removed and made again under the next row id,
// so one statement that rewrites hosts one after the other hands the index
// a lower row id with each host, and the segments that makes take most of
// the time of a page's writes. So the hosts a step writes once go in two
// statements after its other writes: one that removes the rows of those
// that change, and one that adds all of them. The removal takes the rows in
// their own order, which is that of their search rows wherever these two
// statements made both; a host saved in between costs a segment or two.
struct HostWrites {
  struct Planned {
    // Nothing when the row holds this text already.
    std::optional<std::string> text;
    bool stored = false;
  };
  // For the hosts written once in the step, by local id.
  std::map<std::string, Planned, std::less<>> planned;
  // The planned rows the writes reached, in their order.
  std::vector<std::pair<std::string_view, const Planned*>> due;
};

std::optional<std::string> host_local_id(const std::optional<json::Value>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto kind = value->find("kind");
  const auto local_id = value->find("local_id");
  if (kind == value->end() || local_id == value->end() || *kind != "hosts" || !local_id->is_string())
    return std::nullopt;
  return local_id->get<std::string>();
}

// Anything that does not work out here is left to the write itself, which
// then fails or writes the host's row on its own (the slow way).
// `collected` holds the host rows as this transaction's collection read
// them, which nothing has written since.
std::expected<HostWrites, Error> plan_host_writes(sqlite::Connection& db, const BaseBefore& base,
                                                  const ItemWrites& writes, const KeptItems::Texts& collected) {
  HostWrites plan;
  // A host the step touches more than once is written the slow way.
  std::map<std::string, int, std::less<>> times;
  for (const auto& [id, next] : writes) {
    if (next) {
      if (next->kind == "hosts") ++times[next->local_id];
      continue;
    }
    if (const Change* before = base.find(id))
      if (auto local_id = host_local_id(before->value)) ++times[*local_id];
  }
  for (const auto& [id, next] : writes) {
    if (!next || next->kind != "hosts" || times.find(next->local_id)->second > 1) continue;
    const auto seen = collected.find(next->local_id);
    auto stored = seen != collected.end() ? std::optional<std::string>(seen->second.first)
                                          : read_text(db, "hosts", next->local_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto text = host_row(*next, *stored);
    if (!text) continue;
    HostWrites::Planned row{std::nullopt, stored->has_value()};
    if (!*stored || **stored != *text) row.text = std::move(*text);
    plan.planned.emplace(next->local_id, std::move(row));
  }
  return plan;
}

constexpr std::string_view kDropHosts =
    "DELETE FROM metadata WHERE kind='hosts' AND id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kPutHosts =
    "INSERT INTO metadata(kind,id,data) SELECT 'hosts',key,value FROM json_each(?1) WHERE true "
    "ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data";

std::expected<void, Error> run_with_json(sqlite::Connection& db, std::string_view sql, const std::string& json) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_text(1, json); !b) return b;
  return stmt->run();
}

std::expected<void, Error> write_due_hosts(sqlite::Connection& db, const HostWrites& plan) {
  if (plan.due.empty()) return {};
  std::string changed = "[";
  std::string rows = "{";
  for (const auto& [local_id, row] : plan.due) {
    if (row->stored) {
      if (changed.size() > 1) changed += ',';
      json::write_string(changed, local_id);
    }
    if (rows.size() > 1) rows += ',';
    json::write_string(rows, local_id);
    rows += ':';
    json::write_string(rows, *row->text);
  }
  changed += ']';
  rows += '}';
  if (changed.size() > 2)
    if (auto r = run_with_json(db, kDropHosts, changed); !r) return r;
  return run_with_json(db, kPutHosts, rows);
}

std::expected<void, Error> write_host(sqlite::Connection& db, const Item& item, HostWrites& plan) {
  if (const auto planned = plan.planned.find(item.local_id); planned != plan.planned.end()) {
    if (planned->second.text) plan.due.emplace_back(planned->first, &planned->second);
    return {};
  }
  auto stored = read_text(db, "hosts", item.local_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto text = host_row(item, *stored);
  if (!text) return std::unexpected(std::move(text.error()));
  return set_text(db, "hosts", item.local_id, *text);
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

bool from_text(std::string_view kind) { return kind == "hosts" || kind == "groups"; }

std::expected<bool, Error> apply_write(sqlite::Connection& db, Replica& replica, const BaseBefore& base, const Uuid& id,
                                       const std::optional<Item>& next, const Key& key, HostWrites& hosts,
                                       TouchedRows& touched) {
  std::optional<Item> previous;
  if (const Change* before = base.find(id); before && before->value && id != reserved_id()) {
    auto read = json::read<Item>(*before->value);
    if (!read) {
      hold_back(replica, *before);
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
    if (from_text(item.kind)) touched.emplace(item.kind, item.local_id);
    if (item.kind == KNOWN_HOSTS_KIND) {
      auto pin = open_known_host(id, item, key);
      if (!pin) return std::unexpected(std::move(pin.error()));
      written = set(db, KNOWN_HOSTS_KIND, item.local_id, *pin);
    } else if (item.kind == "hosts") {
      written = write_host(db, item, hosts);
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
    hold_back(replica, *base.find(id));
    return false;
  }
  if (is_protected(previous->kind)) {
    if (auto r = resources::apply(db, id, *previous, true, key); !r) return std::unexpected(std::move(r.error()));
    return previous->kind == "remote_log_sources";
  }
  if (from_text(previous->kind)) touched.emplace(previous->kind, previous->local_id);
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
  cloud::Kept& kept = cloud::kept(*impl_);
  kept.last.reset();
  kept.stored_at.reset();
  auto items = cloud::collect_items(*db, replica, key, &held_back, &kept.items);
  if (!items) return std::unexpected(std::move(items.error()));
  replica.held_back = std::move(held_back);
  const cloud::BaseBefore base(replica.base, kept.base);
  auto writes = step(replica, *items);
  cloud::keep_items(kept.items, std::move(*items));
  replica.held_back.clear();
  if (!writes) return std::unexpected(std::move(writes.error()));
  static const cloud::KeptItems::Texts none;
  const auto collected = kept.items.texts.find("hosts");
  auto hosts =
      cloud::plan_host_writes(*db, base, *writes, collected == kept.items.texts.end() ? none : collected->second);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  bool logs_changed = false;
  cloud::TouchedRows touched;
  for (const auto& [id, next] : *writes) {
    auto applied = cloud::apply_write(*db, replica, base, id, next, key, *hosts, touched);
    if (!applied) return std::unexpected(std::move(applied.error()));
    logs_changed = logs_changed || *applied;
  }
  if (auto written = cloud::write_due_hosts(*db, *hosts); !written) return std::unexpected(std::move(written.error()));
  for (std::string_view kind : cloud::kSyncedKinds)
    if (auto quota = check_quota(*db, kind); !quota) return std::unexpected(std::move(quota.error()));
  // The text goes into the room of the last one: a fresh buffer of a large
  // workspace's replica comes back from the system page by page.
  std::string text = std::exchange(kept.replica, {});
  cloud::replica_text(replica, kept.base, text);
  if (auto stored = cloud::set_text(*db, cloud::kReplicaKind, cloud::kReplicaId, text); !stored)
    return std::unexpected(std::move(stored.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  // Not knowing where the store stands only costs the next collection a read.
  (void)cloud::mark_kept_current(*db, kept.items, std::move(touched));
  kept.replica = std::move(text);
  kept.replica_backfilled = replica.known_hosts_backfilled;
  if (auto mark = db->write_mark()) kept.stored_at = *mark;
  if (!writes->empty())
    for (std::string_view kind : cloud::kSyncedKinds) impl_->changed(kind);
  return logs_changed;
}

}  // namespace tarno::core::storage
