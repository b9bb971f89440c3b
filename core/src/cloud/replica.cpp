// The replica's category rules, headers, status rows and keychain names.
#include "tarno/core/cloud/replica.hpp"

#include <algorithm>

namespace tarno::core::cloud {

namespace {

// The view points into the given value and must not outlive it. Nullopt covers a deletion, a value
// that isn't an object and a kind that isn't text.
std::optional<std::string_view> kind_of(const std::optional<json::Value>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("kind");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::set<storage::known_hosts::ItemId> ids_of(const auto& map) {
  std::set<storage::known_hosts::ItemId> out;
  for (const auto& [id, _] : map) out.insert(id.bytes);
  return out;
}

}  // namespace

// Answers what is chosen, not what can sync right now: an explicit override wins, otherwise the
// category's default applies. Vault lock and server support are left to syncs_category.
bool Replica::category_enabled(Category c) const {
  if (auto it = overrides.find(c); it != overrides.end()) return it->second;
  switch (c) {
    case Category::hosts:
    case Category::groups:
    case Category::credentials:
      return true;
    case Category::host_fingerprints:
      return known_hosts_enabled;
    case Category::databases:
    case Category::remote_logs:
      return extended_sync_enabled;
  }
  return false;
}

// Adds to the choice what the category needs at this moment. Hosts and groups sync even with a
// locked vault, credentials need it unlocked, and the rest need server support as well.
bool Replica::syncs_category(Category c) const {
  const auto it = overrides.find(c);
  const bool not_off = it == overrides.end() || it->second;
  switch (c) {
    case Category::hosts:
    case Category::groups:
      return not_off;
    case Category::credentials:
      return not_off && !vault_locked;
    case Category::host_fingerprints:
      return category_enabled(c) && !vault_locked && known_hosts_supported;
    case Category::databases:
    case Category::remote_logs:
      return category_enabled(c) && !vault_locked && extended_sync_supported;
  }
  return false;
}

// Finds a record's category from the first source that names a kind: the given value, the base
// copy, then the remote side of a conflict. A deletion has no value, so it depends on the later
// sources. A kind that maps to no category falls back to what was noted at quarantine.
std::optional<Category> Replica::record_category(const Uuid& id, const std::optional<json::Value>& value) const {
  auto from_quarantine = [&]() -> std::optional<Category> {
    if (auto it = quarantined_categories.find(id); it != quarantined_categories.end()) return it->second;
    return std::nullopt;
  };
  if (auto kind = kind_of(value)) {
    if (auto c = protocol::sync::for_kind(*kind)) return c;
    return from_quarantine();
  }
  if (auto it = base.find(id); it != base.end()) {
    if (auto kind = kind_of(it->second.value)) {
      if (auto c = protocol::sync::for_kind(*kind)) return c;
      return from_quarantine();
    }
  }
  if (auto it = conflicts.find(id); it != conflicts.end()) {
    if (auto kind = kind_of(it->second.remote.value)) {
      if (auto c = protocol::sync::for_kind(*kind)) return c;
    }
  }
  return from_quarantine();
}

// When no category can be found, a change with a value is let through and a deletion is not.
bool Replica::allows_change(const Change& change, const std::optional<Item>& local) const {
  auto category = record_category(change.id, change.value);
  if (!category && local) category = protocol::sync::for_kind(local->kind);
  if (category) return syncs_category(*category);
  return change.value.has_value();
}

// Returns false and touches nothing if the choice is already in effect, so a default isn't turned
// into an override.
bool Replica::set_category(Category c, bool enabled) {
  if (enabled == category_enabled(c)) return false;
  overrides[c] = enabled;
  // Without this, category_status would go on showing the time of a sync from before the switch.
  last_category_sync.erase(c);
  if (c == Category::host_fingerprints) {
    known_hosts_enabled = enabled;
    known_hosts_backfilled = false;
  }
  // Drops the queued mutations of this category whether it goes on or off. Those whose category is
  // unknown compare unequal and stay.
  std::erase_if(pending, [&](const Mutation& m) { return record_category(m.id, m.value) == c; });
  if (enabled) cursor = -1;
  return true;
}

void Replica::apply_category_selection(const Snapshot& snapshot, const std::optional<std::set<Category>>& selection) {
  if (!selection) return;
  for (Category c : categories::available_categories(snapshot)) set_category(c, selection->contains(c));
  // Must follow the loop, since set_category sets the cursor to -1 for each category it turns on.
  cursor = snapshot.cursor;
}

void Replica::record_category_success(std::uint64_t now, const categories::Progress& progress) {
  for (Category c : protocol::sync::kCategories) {
    if (!syncs_category(c)) continue;
    const auto it = progress.find(c);
    // A category missing from progress counts as having nothing outstanding and gets the new time;
    // one with pending, conflicting or blocked records keeps its old time.
    if (it != progress.end() && (it->second.pending || it->second.conflicts || it->second.blocked)) continue;
    last_category_sync[c] = now;
  }
}

// The highest version seen in any of the places that keep one. With cursor -1, a base record at 7
// and a quarantined one at 9, it is 9, so resetting the cursor doesn't lower the head while such
// records are held.
std::int64_t Replica::observed_head() const {
  std::int64_t head = cursor;
  for (const auto& [id, change] : base) head = std::max(head, change.version);
  for (const auto& [id, conflict] : conflicts) head = std::max(head, conflict.remote.version);
  for (const auto& [id, version] : quarantined) head = std::max(head, version);
  return head;
}

// Built from the choices and the vault lock, without looking at the server support flags.
// Directory categories are listed even while the vault is locked; the others need it open.
std::vector<std::pair<std::string, std::string>> Replica::category_headers() const {
  std::vector<Category> listed;
  for (Category c : protocol::sync::kCategories) {
    if (category_enabled(c) && (categories::is_directory(c) || !vault_locked)) listed.push_back(c);
  }
  const bool known_hosts = category_enabled(Category::host_fingerprints) && !vault_locked;
  const bool extended =
      !vault_locked && (category_enabled(Category::databases) || category_enabled(Category::remote_logs));
  return {{"x-tarno-sync-categories", protocol::sync::category_list(listed)},
          {"x-tarno-known-hosts", known_hosts ? "1" : "0"},
          {"x-tarno-extended-sync", extended ? "1" : "0"}};
}

// Makes one row per category. The chain below is a ranking in which the first match names the
// state, so its order decides what is shown: a paused category with two conflicts reads "paused",
// though its row still counts both.
json::Value Replica::category_status(std::string_view status, bool running, bool unlocked,
                                     const categories::Progress& progress) const {
  json::Value rows = json::Value::array();
  for (Category c : protocol::sync::kCategories) {
    bool available = true;
    if (c == Category::host_fingerprints) available = known_hosts_supported;
    if (categories::is_extended(c)) available = extended_sync_supported;
    const bool choice = category_enabled(c);
    const bool enabled = available && choice;
    categories::CategoryProgress counts;
    if (auto it = progress.find(c); it != progress.end()) counts = it->second;

    std::optional<std::uint64_t> last;
    if (auto it = last_category_sync.find(c); it != last_category_sync.end()) {
      last = it->second;
    } else if (!overrides.contains(c) && choice && available) {
      last = last_sync;
    }

    std::string state;
    const bool unsynced = !last || counts.pending > 0;
    if (status == "reauth_required" || status == "device_removed") {
      state = status;
    } else if (!enabled) {
      state = available ? "off" : "server_update";
    } else if (status == "reset_required" || status == "recovery_required") {
      state = status;
    } else if (paused) {
      state = "paused";
    } else if (!categories::is_directory(c) && !unlocked) {
      state = "locked";
    } else if (counts.conflicts > 0) {
      state = "conflicts";
    } else if (counts.blocked > 0) {
      state = "blocked_records";
    } else if ((status == "waiting_network" || status == "sync_failed") && unsynced) {
      state = status;
    } else if (running && unsynced) {
      state = "syncing";
    } else {
      // With a last time and nothing pending this is "synced", even during a run. With 3 pending
      // it would be "syncing" above while running, and is "pending" here otherwise.
      state = last && counts.pending == 0 ? "synced" : "pending";
    }
    rows.push_back(json::Value{{"id", protocol::sync::name(c)},
                               {"available", available},
                               {"enabled", enabled},
                               {"state", state},
                               {"last_sync", last ? json::Value(*last) : json::Value()},
                               {"pending_count", counts.pending},
                               {"conflict_count", counts.conflicts},
                               {"blocked_count", counts.blocked}});
  }
  return rows;
}

// Names a keychain entry as sync-, the kind, a colon and the account. The sandbox scheme adds a
// prefix, so both setups can hold entries for the same account without overwriting each other.
// Changing the format would cut off entries already stored.
std::string Replica::credential_id(std::string_view kind) const {
  std::string prefix;
  if (oauth) {
    const std::string& uri = oauth->profile.redirect_uri;
    const auto colon = uri.find(':');
    if (colon != std::string::npos && ascii_iequal(std::string_view(uri).substr(0, colon), "app.tarno.sbx"))
      prefix = "sandbox:";
  }
  return "sync-" + std::string(kind) + ":" + prefix + account.text();
}

bool is_extended_mutation(const Mutation& mutation, const Replica& replica) {
  const std::optional<json::Value>* value = &mutation.value;
  // A deletion has no kind of its own, so the base copy supplies it; with no base record the
  // answer is false.
  if (!mutation.value) {
    const auto it = replica.base.find(mutation.id);
    if (it == replica.base.end()) return false;
    value = &it->second.value;
  }
  const auto kind = kind_of(*value);
  return kind && (*kind == "redis_profiles" || *kind == "database_profiles" || *kind == "remote_log_sources");
}

protocol::sync::Commit commit_of(const Replica& replica) {
  // Sends the observed head rather than the bare cursor, which can be -1 after a category was
  // turned on.
  return {replica.generation, replica.epoch, replica.observed_head(), replica.pending};
}

storage::known_hosts::ReplicaView replica_view(const Replica& replica) {
  storage::known_hosts::ReplicaView view;
  view.remote_signed_out = replica.remote_signed_out;
  view.known_hosts_enabled = replica.known_hosts_enabled;
  view.known_hosts_supported = replica.known_hosts_supported;
  // No replica key names a directory-only mode; it stays off.
  view.directory_only = false;
  // Set just for an explicit choice, so the reader can tell that from the default.
  if (auto it = replica.overrides.find(Category::host_fingerprints); it != replica.overrides.end())
    view.host_fingerprints_override = it->second;
  view.account = replica.account.text();
  view.generation = replica.generation.text();
  view.base = ids_of(replica.base);
  view.conflicts = ids_of(replica.conflicts);
  view.quarantined = ids_of(replica.quarantined);
  // Hands over the function itself, so the known hosts code derives the same ids as the ones
  // listed in the sets above.
  view.item_id = &item_id_bytes;
  return view;
}

}  // namespace tarno::core::cloud
