// Local records as sync items, the checks of items, and their comparisons.
#include "items.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "../../storage/rows.hpp"
#include "../../storage/store_impl.hpp"
#include "resources.hpp"
#include "tarno/core/config/imported_key.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/identity.hpp"

namespace tarno::core::storage::cloud {

namespace {

// Option names outside this list are dropped from host and group items by filter_options.
constexpr std::array<std::string_view, 8> kPortableOptions{
    "timeout",       "keepalive",       "compression",          "keepalive_max",
    "tcp_keepalive", "identities_only", "requires_local_proxy", "preferred_authentications"};

// The item id is authenticated along with the sealed text, so an envelope copied to an item with
// another id does not open there.
ByteView aad(const Uuid& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

// The view borrows the buffer's bytes and must not outlive it.
std::string_view text_of(const platform::SecretBuffer& buffer) { return {buffer.data(), buffer.size()}; }

const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool known_kind(std::string_view kind) {
  return std::ranges::find(SYNC_KINDS, kind) != SYNC_KINDS.end() ||
         std::ranges::find(EXTENDED_KINDS, kind) != EXTENDED_KINDS.end();
}

bool is_extended_kind(std::string_view kind) { return std::ranges::find(EXTENDED_KINDS, kind) != EXTENDED_KINDS.end(); }

std::expected<json::Value, Error> parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(cloud_error(value.error().message));
  return std::move(*value);
}

// Compares the sealed form exactly, unlike same_secret, which also accepts two envelopes that hold
// the same text.
bool same_envelope(const std::optional<Envelope>& a, const std::optional<Envelope>& b) { return a == b; }

// A pin that differs in other fields but keeps its fingerprint counts as unchanged, so it causes
// no new item.
bool same_fingerprint(const known_hosts::Pin& a, const known_hosts::Pin& b) { return a.fingerprint == b.fingerprint; }

}  // namespace

Uuid reserved_id() {
  Uuid id;
  id.bytes[15] = 1;
  return id;
}

protocol::Error condition(std::string_view rule) { return cloud_error("Condition failed: " + std::string(rule)); }

bool portable_option(std::string_view name) {
  return std::ranges::find(kPortableOptions, name) != kPortableOptions.end();
}

// Leaves a value that is not an object as it is. For example, a timeout together with a
// proxy_command becomes the timeout and requires_local_proxy set to true: the command itself is
// removed and only the need for one is kept.
void filter_options(json::Value& object) {
  if (!object.is_object()) return;
  // This has to be asked before the loop, which erases proxy_command.
  const bool proxy = object.contains("proxy_command");
  for (auto it = object.begin(); it != object.end();) {
    if (portable_option(it.key()))
      ++it;
    else
      it = object.erase(it);
  }
  if (proxy) object["requires_local_proxy"] = true;
}

// Passes the options through a JSON object so that hosts and groups share one filter. Validation
// comes after the filter and so judges the host as it will be synced, without its local options.
std::expected<protocol::HostProfile, Error> portable_host(const json::Value& value) {
  auto host = json::read<protocol::HostProfile>(value);
  if (!host) return std::unexpected(cloud_error(std::move(host.error())));
  json::Value options(json::Value::value_t::object);
  for (auto& [name, option] : host->options) options[name] = option;
  filter_options(options);
  host->options.clear();
  for (auto it = options.begin(); it != options.end(); ++it) host->options.emplace(it.key(), it.value());
  if (auto valid = host->validate(); !valid) return std::unexpected(Error(std::move(valid.error())));
  return std::move(*host);
}

// Rejects anything but an object, which filter_options alone would let through unchanged.
std::expected<json::Value, Error> group_options(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(cloud_error("invalid type: " + std::string(value.type_name()) + ", expected a map"));
  json::Value out = value;
  filter_options(out);
  return out;
}

// Strings come back as they are and numbers as JSON text. Arrays join their strings and skip the
// rest, so "a", 1, "b" gives "a, b" and an empty array gives an empty string. Booleans, objects
// and null count as not present.
std::optional<std::string> present_value(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return json::write(*value);
  if (value->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& element : *value) {
      if (!element.is_string()) continue;
      if (!first) out += ", ";
      out += element.get<std::string>();
      first = false;
    }
    return out;
  }
  return std::nullopt;
}

// Everything about the pin is inside the sealed text, so the outer data must be null. After
// opening, the pin is also checked against the item's local id, which ties the readable part to
// the sealed one.
std::expected<known_hosts::Pin, Error> open_known_host(const Uuid& id, const Item& item, const Key& key) {
  if (item.kind != KNOWN_HOSTS_KIND || !item.data.is_null() ||
      id != core::cloud::item_id(KNOWN_HOSTS_KIND, item.local_id))
    return std::unexpected(condition("a host trust item has null data and the id of its local id"));
  if (!item.secret) return std::unexpected(cloud_error("Host trust record is unsealed"));
  auto text = item.secret->open_with_aad(key, aad(id));
  if (!text) return std::unexpected(cloud_error(std::move(text.error())));
  auto pin = json::read_text<known_hosts::Pin>(text_of(*text));
  if (!pin) return std::unexpected(cloud_error(std::move(pin.error())));
  if (auto shared = pin->validate_shared(item.local_id); !shared) return std::unexpected(cloud_error(shared.error()));
  return std::move(*pin);
}

// The id is derived from the value's own local id, so a changed local id shows up when the
// envelope, sealed for another id, fails to open.
std::expected<known_hosts::Pin, Error> known_host_from_value(const json::Value& value, const Key& key) {
  auto item = json::read<Item>(value);
  if (!item) return std::unexpected(cloud_error(std::move(item.error())));
  return open_known_host(core::cloud::item_id(KNOWN_HOSTS_KIND, item->local_id), *item, key);
}

// Checks the rules common to all kinds first, then those of the one kind. Known kinds without a
// branch of their own end up at the group checks at the bottom, so a new kind in SYNC_KINDS needs
// its branch before them.
std::expected<void, Error> validate_item(const Uuid& id, const Item& item, const Key& key) {
  if (!known_kind(item.kind)) return std::unexpected(condition("the item's kind is synced"));
  if (item.local_id.empty() || item.local_id.size() > 256)
    return std::unexpected(condition("the local id has 1 to 256 bytes"));
  // The id follows from kind and local id, so a record cannot be filed under the id of another
  // one.
  if (id != core::cloud::item_id(item.kind, item.local_id))
    return std::unexpected(condition("the item id is the id of its kind and local id"));
  if (item.kind == "hosts") {
    auto host = portable_host(item.data);
    if (!host) return std::unexpected(std::move(host.error()));
    if (host->id != item.local_id) return std::unexpected(condition("the host's id is the local id"));
    if (item.secret) return std::unexpected(condition("a host item carries no secret"));
    return {};
  }
  if (item.kind == "identities") {
    auto identity = json::read<protocol::Identity>(item.data);
    if (!identity) return std::unexpected(cloud_error(std::move(identity.error())));
    if (identity->id != item.local_id || !Uuid::parse(identity->id))
      return std::unexpected(condition("the identity's id is the local id and a UUID"));
    if (identity->kind != "key" && identity->kind != "password")
      return std::unexpected(condition("the identity's kind is key or password"));
    // An identity without a secret is valid. If there is one it must open, but the text is
    // examined further only for keys.
    if (!item.secret) return {};
    auto text = item.secret->open_with_aad(key, aad(id));
    if (!text) return std::unexpected(cloud_error(std::move(text.error())));
    if (identity->kind == "key") {
      auto imported = json::read_text<ssh::ImportedKey>(text_of(*text));
      if (!imported) return std::unexpected(cloud_error(std::move(imported.error())));
      // Emptiness is noted first because the wipe overwrites the text. Both parts are wiped before
      // the result is judged, so the error return leaves no decrypted key in these strings.
      const bool empty = imported->private_key.empty();
      platform::secure_wipe(imported->private_key.data(), imported->private_key.size());
      if (imported->passphrase) platform::secure_wipe(imported->passphrase->data(), imported->passphrase->size());
      if (empty) return std::unexpected(condition("a key identity's private key is not empty"));
    }
    return {};
  }
  if (item.kind == KNOWN_HOSTS_KIND) {
    auto pin = open_known_host(id, item, key);
    if (!pin) return std::unexpected(std::move(pin.error()));
    return {};
  }
  if (is_extended_kind(item.kind)) {
    auto opened = resources::open(id, item, key);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
  }
  if (!item.data.is_object()) return std::unexpected(condition("a group item's data is an object"));
  if (item.secret) return std::unexpected(condition("a group item carries no secret"));
  return {};
}

// The item as the base last had it. A deleted or unreadable base entry gives nothing, and callers
// then treat the record as having no earlier version.
std::optional<Item> old_item(const Replica& replica, const Uuid& id) {
  const auto it = replica.base.find(id);
  if (it == replica.base.end() || !it->second.value) return std::nullopt;
  auto item = json::read<Item>(*it->second.value);
  if (!item) return std::nullopt;
  return std::move(*item);
}

bool same_secret(const Uuid& id, const Key& key, const std::optional<Envelope>& a, const std::optional<Envelope>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  // Equal nonce and ciphertext settle the matter without decrypting. Different ones do not prove a
  // difference, since the same text can be sealed under two nonces, so both are opened below.
  if (a->nonce == b->nonce && a->ciphertext == b->ciphertext) return true;
  auto first = a->open_with_aad(key, aad(id));
  // A secret that cannot be opened counts as different, so the change is not silently passed over.
  if (!first) return false;
  auto second = b->open_with_aad(key, aad(id));
  if (!second) return false;
  return text_of(*first) == text_of(*second);
}

// Kinds with sealed content are compared by what they hold, since a fresh seal of the same content
// would otherwise look like an edit. Two missing items are equal, and one missing item differs
// from any present one.
bool same_item(const Uuid& id, const Key& key, const std::optional<Item>& a, const std::optional<Item>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->kind == "identities" && b->kind == "identities")
    return a->local_id == b->local_id && a->data == b->data && same_secret(id, key, a->secret, b->secret);
  if (a->kind == KNOWN_HOSTS_KIND && b->kind == KNOWN_HOSTS_KIND) {
    auto first = open_known_host(id, *a, key);
    if (!first) return false;
    auto second = open_known_host(id, *b, key);
    if (!second) return false;
    return same_fingerprint(*first, *second);
  }
  if (a->kind == b->kind && is_extended_kind(a->kind)) return resources::equivalent(id, *a, *b, key);
  return a->kind == b->kind && a->local_id == b->local_id && a->data == b->data && same_envelope(a->secret, b->secret);
}

bool changed_target(const Item& a, const Item& b) {
  // Stands in for a missing member, so a field absent on one side and null on the other is no
  // change of target.
  static const json::Value null;
  for (std::string_view name : core::cloud::kConnectionGroup) {
    const json::Value* x = member(a.data, name);
    const json::Value* y = member(b.data, name);
    if (*(x ? x : &null) != *(y ? y : &null)) return true;
  }
  return false;
}

// A missing entry is a normal empty result, while any other keychain failure is an error. Merging
// the two would make an unreadable keychain look like a removed secret.
std::expected<std::optional<platform::SecretBuffer>, Error> sync_keychain_secret(std::string_view account) {
  auto secret = secret_get(account);
  if (!secret) {
    if (secret.error().kind == platform::SecretErrorKind::not_found) return std::optional<platform::SecretBuffer>{};
    return std::unexpected(secret_error(secret.error()));
  }
  return std::optional<platform::SecretBuffer>(std::move(*secret));
}

namespace {

// Prefers the sealed secret in the store and asks the keychain only when there is none. Whenever
// the text equals that of the base item, the base's own envelope is returned, so an unchanged
// secret keeps its sealed form from one collection to the next.
std::expected<std::optional<Envelope>, Error> identity_secret(sqlite::Connection& db, const Replica& replica,
                                                              const Uuid& id, std::string_view local_id,
                                                              const Key& key) {
  const auto old = old_item(replica, id);
  const std::optional<Envelope> old_secret = old ? old->secret : std::nullopt;
  auto sealed = read<Envelope>(db, kSecretsKind, local_id);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (*sealed) {
    if (same_secret(id, key, *sealed, old_secret)) return old_secret;
    return *sealed;
  }
  auto secret = sync_keychain_secret(local_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (!*secret) return std::optional<Envelope>{};
  if (old_secret) {
    // If the old envelope does not open, the comparison is skipped and the secret is sealed anew.
    auto opened = old_secret->open_with_aad(key, aad(id));
    if (opened && text_of(*opened) == text_of(**secret)) return old_secret;
  }
  auto envelope = Envelope::seal_with_aad(key, aad(id), text_of(**secret));
  if (!envelope) return std::unexpected(cloud_error(std::move(envelope.error())));
  return std::optional<Envelope>(std::move(*envelope));
}

std::expected<Item, Error> known_host_item(const Replica& replica, const Uuid& id, std::string_view local_id,
                                           const json::Value& value, const Key& key) {
  auto pin = json::read<known_hosts::Pin>(value);
  if (!pin) return std::unexpected(cloud_error(std::move(pin.error())));
  if (auto shared = pin->validate_shared(local_id); !shared) return std::unexpected(cloud_error(shared.error()));
  // With the same fingerprint the whole base item is reused, envelope included, so only a changed
  // or new pin is sealed again.
  if (auto old = old_item(replica, id)) {
    auto opened = open_known_host(id, *old, key);
    if (opened && same_fingerprint(*opened, *pin)) return std::move(*old);
  }
  auto envelope = Envelope::seal_with_aad(key, aad(id), json::write(*pin));
  if (!envelope) return std::unexpected(cloud_error(std::move(envelope.error())));
  return Item{std::string(KNOWN_HOSTS_KIND), std::string(local_id), json::Value(), std::move(*envelope)};
}

}  // namespace

namespace {

// The item a host or group row makes; nothing when the row does not read
// or check.
std::optional<Item> row_item(std::string_view kind, const std::string& local_id, std::string_view text) {
  auto value = parse(text);
  if (!value) return std::nullopt;
  if (kind == "hosts") {
    auto host = portable_host(*value);
    if (!host) return std::nullopt;
    return Item{std::string(kind), local_id, json::to_value(*host), std::nullopt};
  }
  auto options = group_options(*value);
  if (!options) return std::nullopt;
  return Item{std::string(kind), local_id, std::move(*options), std::nullopt};
}

std::expected<void, Error> refresh_kept(sqlite::Connection& db, KeptItems& kept, const TouchedRows& touched);

// Whether `made`, taken from the store's kept items, still is the store's
// hosts and groups as this collection would read them.
std::expected<bool, Error> still_current(sqlite::Connection& db, const KeptItems& made, bool hosts, bool groups) {
  // Items kept while hosts or groups were switched off do not contain them, so a changed selection
  // makes them outdated even if the store was not written.
  if (!made.current || made.current->hosts != hosts || made.current->groups != groups) return false;
  auto mark = db.write_mark();
  if (!mark) return std::unexpected(std::move(mark.error()));
  return *mark == made.current->mark;
}

}  // namespace

// Items are keyed by the id derived from kind and local id. Records that cannot be read go to
// held_back, while store and keychain failures end the collection with an error. Both pointers may
// be null; without kept, all rows are read and made anew.
std::expected<Items, Error> collect_items(sqlite::Connection& db, const Replica& replica, const Key& key,
                                          HeldBack* held_back, KeptItems* kept) {
  // Hosts and groups come out of the same row text the same way, and every
  // sync step reads them all again: the items last made from them are taken
  // over from `kept` (moved, not copied) while their row text is the same,
  // and all of them without reading the rows while nothing has written
  // since the last replica transaction brought them up to date.
  KeptItems made;
  // The caller's kept is emptied here and refilled along the way. After an early error return it
  // has no current mark, so the next collection reads the rows again.
  if (kept) made = std::exchange(*kept, {});
  const auto syncs = [&](std::string_view kind) {
    const auto category = protocol::sync::for_kind(kind);
    return category && replica.syncs_category(*category);
  };
  bool current = false;
  if (kept) {
    kept->hosts = syncs("hosts");
    kept->groups = syncs("groups");
    auto still = still_current(db, made, kept->hosts, kept->groups);
    if (!still) return std::unexpected(std::move(still.error()));
    current = *still;
    // The mark covers writes made up to the last transaction, but the rows that transaction
    // touched are not yet in the kept items. They are read again here, before anything is taken
    // over.
    if (current)
      if (auto refreshed = refresh_kept(db, made, made.current->touched); !refreshed)
        return std::unexpected(std::move(refreshed.error()));
  }
  Items items;
  for (std::string_view kind : SYNC_KINDS) {
    const auto category = protocol::sync::for_kind(kind);
    if (!category || !replica.syncs_category(*category)) continue;
    // Only hosts and groups depend on their row text alone. Identities and host pins also depend
    // on the base, the key or the keychain, so they are made again each time.
    const bool same_each_time = (kind == "hosts" || kind == "groups") && kept;
    if (same_each_time && current) {
      kept->texts[std::string(kind)] = std::move(made.texts[std::string(kind)]);
      for (auto it = made.items.begin(); it != made.items.end();) {
        if (it->second.kind != kind) {
          ++it;
          continue;
        }
        // Extracting a node invalidates its iterator, so the next position is taken first.
        auto next = std::next(it);
        items.insert(made.items.extract(it));
        it = next;
      }
      for (const auto& [id, held] : made.held) {
        // No row is read on this path, so the records held back earlier have to be reported again
        // from kept, limited to the category in hand.
        if (held != *category) continue;
        kept->held.insert_or_assign(id, held);
        if (held_back) held_back->insert_or_assign(id, held);
      }
      continue;
    }
    auto records = rows::of_kind(db, kind);
    if (!records) return std::unexpected(std::move(records.error()));
    KeptItems::Texts* made_texts = nullptr;
    KeptItems::Texts* kept_texts = nullptr;
    if (same_each_time) {
      made_texts = &made.texts[std::string(kind)];
      kept_texts = &kept->texts[std::string(kind)];
    }
    for (auto& [local_id, text] : *records) {
      if (same_each_time) {
        auto it = made_texts->find(local_id);
        if (it != made_texts->end() && it->second.first == text) {
          // The node is empty when the text was kept but its item was never given back through
          // keep_items. The row is then made again below.
          if (auto node = made.items.extract(it->second.second)) {
            items.insert(std::move(node));
            kept_texts->insert(made_texts->extract(it));
            continue;
          }
        }
      }
      const Uuid id = core::cloud::item_id(kind, local_id);
      // A record that does not read or validate is held back on its own
      // rather than stopping every sync step.
      const auto hold = [&] {
        items.erase(id);
        if (held_back) held_back->insert_or_assign(id, *category);
        // A held record gets no kept text, so a later full read tries its row again.
        if (same_each_time) kept->held.insert_or_assign(id, *category);
      };
      Item item;
      if (kind == "hosts" || kind == "groups") {
        auto made_item = row_item(kind, local_id, text);
        if (!made_item) {
          hold();
          continue;
        }
        item = std::move(*made_item);
      } else {
        auto value = parse(text);
        if (!value) {
          hold();
          continue;
        }
        if (kind == "identities") {
          auto identity = json::read<protocol::Identity>(*value);
          if (!identity) {
            hold();
            continue;
          }
          auto secret = identity_secret(db, replica, id, local_id, key);
          // A secret that cannot be read ends the whole collection. Leaving the identity out or
          // sending it without its secret would look like a change made by the user.
          if (!secret) return std::unexpected(std::move(secret.error()));
          item = Item{std::string(kind), local_id, json::to_value(*identity), std::move(*secret)};
        } else {
          auto pinned = known_host_item(replica, id, local_id, *value, key);
          if (!pinned) {
            hold();
            continue;
          }
          item = std::move(*pinned);
        }
      }
      // The text is moved only now, after its last use above, and is stored with the id so that a
      // later match need not derive it again.
      if (same_each_time) kept_texts->insert_or_assign(local_id, std::pair{std::move(text), id});
      items.insert_or_assign(id, std::move(item));
    }
  }
  // These items join the same map, and kept is not passed on, so nothing is taken over from it for
  // them.
  if (auto added = resources::collect(db, replica, key, items, held_back); !added)
    return std::unexpected(std::move(added.error()));
  return items;
}

namespace {

// Makes `kept` what a collection would make of these rows now.
std::expected<void, Error> refresh_kept(sqlite::Connection& db, KeptItems& kept, const TouchedRows& touched) {
  // Each touched row is first removed from items, held and texts, then added back according to
  // what the store has now. That covers edits, deletions and rows that became readable or
  // unreadable.
  for (const auto& [kind, local_id] : touched) {
    const Uuid id = core::cloud::item_id(kind, local_id);
    kept.items.erase(id);
    kept.held.erase(id);
    auto& texts = kept.texts[kind];
    texts.erase(local_id);
    auto text = read_text(db, kind, local_id);
    if (!text) return std::unexpected(std::move(text.error()));
    // The row was deleted, so having removed it above is all there is to do.
    if (!*text) continue;
    auto item = row_item(kind, local_id, **text);
    if (!item) {
      if (const auto category = protocol::sync::for_kind(kind)) kept.held.insert_or_assign(id, *category);
      continue;
    }
    texts.insert_or_assign(local_id, std::pair{std::move(**text), id});
    kept.items.insert_or_assign(id, std::move(*item));
  }
  return {};
}

}  // namespace

// Ties the kept items to the store's present write mark; a later write moves the mark and forces a
// full read. The touched rows are only noted here and are read again by the next collection.
std::expected<void, Error> mark_kept_current(sqlite::Connection& db, KeptItems& kept, TouchedRows touched) {
  auto mark = db.write_mark();
  if (!mark) return std::unexpected(std::move(mark.error()));
  kept.current = KeptItems::Current{*mark, kept.hosts, kept.groups, std::move(touched)};
  return {};
}

// Gives the items back after collect_items moved them out of kept. This has to accompany
// mark_kept_current: with a matching mark the next collection takes kept.items as complete and
// does not look for missing rows.
void keep_items(KeptItems& kept, Items items) {
  // Only the items of a kept text are ever taken over again.
  for (auto it = items.begin(); it != items.end();) {
    const bool made_from_text = it->second.kind == "hosts" || it->second.kind == "groups";
    it = made_from_text ? std::next(it) : items.erase(it);
  }
  kept.items = std::move(items);
}

// Created on first use and owned by the store, so the reference is good only as long as the store
// keeps it.
Kept& kept(Store::Impl& store) {
  if (!store.cloud_kept) store.cloud_kept = std::make_shared<Kept>();
  return *store.cloud_kept;
}

// Clears the buffer first, which lets callers reuse one string across a whole loop.
void base_value_text(std::string& out, const Change& change) {
  out.clear();
  json::write_to(out, change);
}

// Entries are compared by their written JSON, the same text that goes into the replica.
bool same_base(const core::cloud::ReplicaBase& base, const KeptBase& kept) {
  std::string text;
  const auto same_entry = [&](const Change& change, const KeptEntry& entry) {
    base_value_text(text, change);
    return text == entry.value();
  };
  // Equal marks mean both sides once held the same entries, so only ids edited since then can
  // differ. Mark 0 stands for nothing kept and never matches.
  if (kept.mark != 0 && base.mark() == kept.mark) {
    for (const Uuid& id : base.edited()) {
      const auto now = base.find(id);
      const auto then = kept.entries.find(id);
      // The id was added or removed since the entries were kept.
      if ((now == base.end()) != (then == kept.entries.end())) return false;
      if (now != base.end() && !same_entry(now->second, then->second)) return false;
    }
    return true;
  }
  // The size test must come first, because std::equal is given no end for the kept entries and
  // would run past them if the base were longer. Both sides are walked in id order.
  return base.size() == kept.entries.size() &&
         std::equal(base.begin(), base.end(), kept.entries.begin(),
                    [&](const auto& a, const auto& b) { return a.first == b.first && same_entry(a.second, b.second); });
}

namespace {

// Counts from 1, since 0 means that nothing is kept. One counter serves the whole process, so two
// replicas are never given the same mark.
std::uint64_t next_mark() {
  static std::atomic<std::uint64_t> marks{0};
  return marks.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The text is a finished member of the base object: quoted id, colon, value. For an id of n plain
// characters the value begins at n + 3, and value_at lets it be compared without the id.
KeptEntry kept_entry(const Uuid& id, const Change& change, std::string value) {
  KeptEntry entry{change, {}, 0};
  json::write_string(entry.text, id.text());
  entry.text += ':';
  entry.value_at = entry.text.size();
  entry.text += value;
  return entry;
}

// Brings `kept` to the entries of `base`, writing out only those that may
// have changed: the edited ones while the marks agree, else every one.
void update_kept(const core::cloud::ReplicaBase& base, KeptBase& kept) {
  std::string value;
  if (kept.mark != 0 && base.mark() == kept.mark) {
    for (const Uuid& id : base.edited()) {
      const auto now = base.find(id);
      if (now == base.end()) {
        kept.entries.erase(id);
        continue;
      }
      base_value_text(value, now->second);
      if (auto it = kept.entries.find(id); it != kept.entries.end()) {
        // An id can be listed as edited and still have its old value; its entry then stays. The
        // moved string is usable again because base_value_text clears it on the next round.
        if (it->second.value() != value) it->second = kept_entry(id, now->second, std::move(value));
      } else {
        kept.entries.emplace(id, kept_entry(id, now->second, std::move(value)));
      }
    }
    return;
  }
  // Walks both maps in id order. With A, B and C kept and a base of A, a changed C and D, the node
  // of A is moved over, B is passed by, and C and D are written anew.
  std::map<Uuid, KeptEntry> next;
  auto old = kept.entries.begin();
  for (const auto& [id, change] : base) {
    while (old != kept.entries.end() && old->first < id) ++old;
    base_value_text(value, change);
    // Only an entry that changed is copied.
    if (old != kept.entries.end() && old->first == id && old->second.value() == value) {
      // The iterator steps on before its node is extracted, which would invalidate it. The end is
      // the right hint because ids arrive in rising order.
      auto taken = old++;
      next.insert(next.end(), kept.entries.extract(taken));
      continue;
    }
    next.emplace_hint(next.end(), id, kept_entry(id, change, std::move(value)));
  }
  // Entries still in the old map, such as those of deleted records, are dropped here.
  kept.entries = std::move(next);
}

// The extra one per entry is for its comma, so the sum is one more than needed when there are
// entries. It serves only to reserve space.
std::size_t kept_size(const KeptBase& kept) {
  std::size_t size = 0;
  for (const auto& [id, entry] : kept.entries) size += entry.text.size() + 1;
  return size;
}

}  // namespace

namespace {

// Everything but the base is written by its record as always, and the base
// goes where its record put the empty map: the text, and where that map's
// braces begin; none when that place is not plain. The members before it
// have no member of that name.
std::optional<std::pair<std::string, std::size_t>> text_around_base(Replica& replica) {
  constexpr std::string_view kAround = ",\"base\":{},\"conflicts\":";
  std::string text;
  text.reserve(256);
  {
    // The base is out of the replica only while the rest is written. Its mark and edited ids have
    // to survive both moves, since update_kept reads them afterwards.
    core::cloud::ReplicaBase base = std::exchange(replica.base, {});
    json::write_to(text, replica);
    replica.base = std::move(base);
  }
  // JSON escapes quotes inside strings, so this sequence cannot come from a text value. A second
  // match could still come from a nested object, and the place is then ambiguous.
  const std::size_t at = text.find(kAround);
  if (at == std::string::npos || text.find(kAround, at + 1) != std::string::npos) return std::nullopt;
  // The prefix has 8 characters, so a match at 100 puts the opening brace at 108.
  const std::size_t empty = at + std::string_view(",\"base\":").size();
  return std::pair{std::move(text), empty};
}

void with_kept_base(const std::string& text, std::size_t empty, const KeptBase& kept, std::string& out) {
  out.clear();
  out.reserve(text.size() + kept_size(kept) + 2);
  out.append(text, 0, empty);
  out += '{';
  bool first = true;
  for (const auto& [id, entry] : kept.entries) {
    if (!first) out += ',';
    first = false;
    out += entry.text;
  }
  out += '}';
  // Skips the two characters of the empty map, which the filled one replaces.
  out.append(text, empty + 2);
}

}  // namespace

// Writes the replica as JSON while reusing the texts of unchanged base entries. If the place of
// the base cannot be found, the kept entries are dropped and everything is written the plain way,
// so the output does not depend on the shortcut.
void replica_text(Replica& replica, KeptBase& kept, std::string& out) {
  auto around = text_around_base(replica);
  if (!around) {
    kept.entries.clear();
    kept.mark = 0;
    out.clear();
    json::write_to(out, replica);
    return;
  }
  update_kept(replica.base, kept);
  // The new mark is given only after update_kept, which compares the old marks to decide between
  // the edited ids and a full walk. Kept and base then share it until one of them is replaced.
  kept.mark = next_mark();
  replica.base.set_mark(kept.mark);
  with_kept_base(around->first, around->second, kept, out);
}

std::string replica_text(Replica& replica, KeptBase& kept) {
  std::string out;
  replica_text(replica, kept, out);
  return out;
}

// Gives the text without touching kept, and only while the base is exactly the one kept: same
// mark, not 0, and no edits. The other members are written fresh, so changes to them are included.
// With no result, the caller needs replica_text.
std::optional<std::string> kept_replica_text(Replica& replica, const KeptBase& kept) {
  if (kept.mark == 0 || replica.base.mark() != kept.mark || !replica.base.edited().empty()) return std::nullopt;
  auto around = text_around_base(replica);
  if (!around) return std::nullopt;
  std::string out;
  with_kept_base(around->first, around->second, kept, out);
  return out;
}

}  // namespace tarno::core::storage::cloud
