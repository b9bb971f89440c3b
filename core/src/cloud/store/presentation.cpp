// The pending conflicts side by side (base, local, remote), field by field
// with secrets masked, and the identities whose secrets are synced.
#include "../../storage/store_impl.hpp"
#include "items.hpp"
#include "resources.hpp"
#include "tarno/protocol/identity.hpp"

namespace tarno::core::storage {

namespace {

using core::cloud::Category;
using core::cloud::Item;

// The same eight bullets for every secret, so neither its content nor its length shows.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// The order here is the order in which differing fields are listed.
constexpr std::array<std::string_view, 9> kHostFields{"name", "address",     "port",     "username", "group",
                                                      "auth", "identity_id", "proxy_id", "jumps"};
constexpr std::array<std::string_view, 2> kIdentityFields{"name", "fingerprint"};

// Points into the given data, so it is valid only as long as that value is. A missing field and
// data that is not an object both give null.
const json::Value* field(const json::Value& data, std::string_view name) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(name);
  return it == data.end() ? nullptr : &*it;
}

const json::Value* field(const std::optional<json::Value>& data, std::string_view name) {
  return data ? field(*data, name) : nullptr;
}

// Keeps an absent text apart from an empty one: the first becomes JSON null, the second an empty
// string.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

std::expected<cloud::Presentation, Error> Store::cloud_presentation(const core::cloud::Replica& replica,
                                                                    const core::cloud::Key* key) const {
  if (!key) {
    // These four categories cannot be presented without the vault key, so the call fails before
    // the database is opened. With none of them synced, a missing key is accepted.
    for (Category c : {Category::credentials, Category::host_fingerprints, Category::databases, Category::remote_logs})
      if (replica.syncs_category(c))
        return std::unexpected(Error("Condition failed: a vault key is at hand while secrets sync"));
  }
  const core::cloud::Key zero;
  const core::cloud::Key& used = key ? *key : zero;
  auto db = impl_->write_db();
  cloud::KeptItems& kept = cloud::kept_items(*impl_);
  auto local = cloud::collect_items(*db, replica, used, nullptr, &kept);
  if (!local) return std::unexpected(std::move(local.error()));
  cloud::Presentation out;
  const auto reserved = cloud::reserved_id();
  for (const auto& [id, change] : replica.base) {
    if (!change.value) continue;
    auto item = json::read<Item>(*change.value);
    if (!item) return std::unexpected(Error(std::move(item.error())));
    // Only identities whose base entry carries a secret count as synced; one known to the cloud
    // without its secret is left out.
    if (id == reserved || item->kind != "identities" || !item->secret) continue;
    auto identity = cloud::read<protocol::Identity>(*db, "identities", item->local_id);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // The details shown come from the local row. An identity still in the base but gone from the
    // database is skipped rather than reported as an error.
    if (!*identity) continue;
    out.synced_identities.push_back(json::Value{{"id", (*identity)->id},
                                                {"name", (*identity)->name},
                                                {"kind", (*identity)->kind},
                                                {"fingerprint", text_or_null((*identity)->fingerprint)}});
  }
  for (const auto& [id, conflict] : replica.conflicts) {
    const auto base = cloud::old_item(replica, id);
    std::optional<Item> remote;
    if (conflict.remote.value) {
      auto read = json::read<Item>(*conflict.remote.value);
      if (!read) return std::unexpected(Error(std::move(read.error())));
      remote = std::move(*read);
    }
    // The remote item describes the conflict; for a remote deletion the base stands in. With
    // neither there is no kind to show, and the conflict is not listed.
    const Item* item = remote ? &*remote : base ? &*base : nullptr;
    if (!item || item->kind == cloud::KNOWN_HOSTS_KIND) continue;
    const auto category = protocol::sync::for_kind(item->kind);
    if (!category || !replica.syncs_category(*category)) continue;
    auto row = cloud::read<json::Value>(*db, item->kind, item->local_id);
    if (!row) return std::unexpected(std::move(row.error()));
    std::string name = item->local_id;
    if (item->kind == "database_profiles" || item->kind == "redis_profiles" || item->kind == "remote_log_sources") {
      // The name of these kinds comes from a label that takes the key to read. Without the key or
      // a label, the local id remains as the name.
      if (key)
        if (auto label = cloud::resources::label(id, *item, *key)) name = std::move(*label);
    } else if (const auto* n = field(item->data, "name"); n && n->is_string()) {
      name = n->get<std::string>();
    }
    const auto mine = local->find(id);
    // The collected item is preferred. The plain row is the fallback, so a record that was not
    // collected but still exists is not shown as empty.
    std::optional<json::Value> local_data;
    if (mine != local->end())
      local_data = mine->second.data;
    else if (*row)
      local_data = **row;
    const std::optional<json::Value> base_data = base ? std::optional<json::Value>(base->data) : std::nullopt;
    const std::optional<json::Value> remote_data = remote ? std::optional<json::Value>(remote->data) : std::nullopt;
    json::Value fields = json::Value::array();
    const auto compare = [&](std::string_view f) {
      const auto o = cloud::present_value(field(base_data, f));
      const auto l = cloud::present_value(field(local_data, f));
      const auto r = cloud::present_value(field(remote_data, f));
      // Fields absent on all three sides or equal on all three are dropped. A port of 22 in base
      // and local against 2222 in remote gives a line, and so does a value missing on just one
      // side.
      if ((!o && !l && !r) || (o && l && r && *o == *l && *l == *r)) return;
      fields.push_back(json::Value{
          {"id", f}, {"original", text_or_null(o)}, {"local", text_or_null(l)}, {"remote", text_or_null(r)}});
    };
    if (item->kind == "hosts")
      for (auto f : kHostFields) compare(f);
    if (item->kind == "identities") {
      for (auto f : kIdentityFields) compare(f);
      const std::optional<cloud::Envelope> a = mine != local->end() ? mine->second.secret : std::nullopt;
      const std::optional<cloud::Envelope> b = remote ? remote->secret : std::nullopt;
      // Compares the sealed envelopes as they are, without opening them: a secret on one side
      // only, or two unequal envelopes, counts as a difference.
      const bool differ = a.has_value() != b.has_value() || (a && b && *a != *b);
      const auto mask = [](bool has) { return has ? json::Value(std::string(kMask)) : json::Value(); };
      // The line also appears when no other field differs, so an identity conflict has at least
      // one entry. The masks tell only which sides hold a secret.
      if (differ || fields.empty())
        fields.push_back(json::Value{{"id", "credential"},
                                     {"original", mask(base && base->secret)},
                                     {"local", mask(a.has_value())},
                                     {"remote", mask(b.has_value())}});
    }
    // Both must be missing; a row that was not collected still counts as present.
    const bool local_deleted = !*row && mine == local->end();
    bool keep = true;
    // Against a remote deletion the local side can be kept only if it still exists and is a group
    // or the deletion has version 0. A host deleted at version 5 cannot be kept. This matches
    // pending_changes, which sends only groups over a deletion held in the base.
    if (!conflict.remote.value) keep = !local_deleted && (item->kind == "groups" || conflict.remote.version == 0);
    out.conflicts.push_back(json::Value{{"id", id.text()},
                                        {"version", conflict.remote.version},
                                        {"kind", item->kind},
                                        {"name", name},
                                        {"deleted", !conflict.remote.value.has_value()},
                                        {"local_deleted", local_deleted},
                                        {"fields", std::move(fields)},
                                        {"can_keep_local", keep}});
  }
  // The totals are summed from the category counters, not from the conflicts listed above.
  out.categories = cloud::category_progress(replica, *local);
  for (const auto& [c, progress] : out.categories) {
    out.conflict_count += progress.conflicts;
    out.pending_count += progress.pending;
  }
  // Moves the collected items into the kept ones, so it has to come after the last use of local.
  cloud::keep_items(kept, std::move(*local));
  return out;
}

}  // namespace tarno::core::storage
