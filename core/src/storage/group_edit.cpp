// The store's tree edit: one action on a scope's group tree, in one writer
// transaction, held back behind a confirmation when it changes the options
// that hosts inherit from their group.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>

#include "groups_impl.hpp"
#include "store_impl.hpp"
#include "tarno/core/storage/groups/tree.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::storage {
namespace {

using groups::tree::GroupTree;
using json::Value;

constexpr std::size_t kPreviewHosts = 8;
constexpr std::size_t kPreviewFields = 12;
constexpr std::array<std::string_view, 3> kGlobalOptions{"timeout", "keepalive", "keepalive_max"};

bool global_option(std::string_view key) {
  for (auto k : kGlobalOptions)
    if (k == key) return true;
  return false;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

struct MemberRow {
  std::string kind;
  std::string id;
  std::string text;
  Value data;
};

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The options a folder gives its hosts: its record's object, none without one.
const Value& options_of(const groups::tree::Folders& folders, const std::string& group) {
  static const Value kNone = Value::object();
  auto it = folders.find(group);
  return it != folders.end() && it->second.is_object() ? it->second : kNone;
}

// What moving a host from one group to another changes in its inherited
// options: every key of either group that the host does not set itself,
// compared with the global setting (for the three global options) or null
// standing in where a group lacks the key.
Value inheritance_changes(const Value& host, const Value& before_options, const Value& after_options,
                          const Value& settings) {
  const Value* own = member(host, "options");
  std::set<std::string> keys;
  for (const auto& [key, value] : before_options.items()) keys.insert(key);
  for (const auto& [key, value] : after_options.items()) keys.insert(key);
  Value changes = Value::array();
  for (const auto& key : keys) {
    if (own != nullptr && own->is_object() && own->contains(key)) continue;
    Value fallback = nullptr;
    if (global_option(key)) {
      if (const Value* global = member(settings, key)) fallback = *global;
    }
    const Value before = before_options.contains(key) ? before_options[key] : fallback;
    const Value after = after_options.contains(key) ? after_options[key] : fallback;
    if (before == after) continue;
    changes.push_back(Value{{"key", key}, {"before", before}, {"after", after}});
  }
  return changes;
}

// Integers of the three global options are shown when they fit 64 signed
// bits; anything else there shows as null.
Value preview_value(std::string_view key, const Value& v) {
  if (!global_option(key)) return v;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return v;
  return nullptr;
}

}  // namespace

std::expected<Value, Error> Store::edit_group_tree(groups::Scope scope, const groups::tree::TreeEdit& edit,
                                                   const Value& settings) {
  const std::string_view record_kind = groups::record_kind(scope);
  auto db = impl_->write_db();
  bool applied = false;
  auto result = in_transaction(*db, [&]() -> std::expected<Value, Error> {
    // The tree as stored.
    groups::tree::Folders folders;
    groups::tree::Order order;
    std::optional<std::string> order_text;
    auto records = rows::of_kind(*db, record_kind);
    if (!records) return failed(records);
    for (auto& [id, data] : *records) {
      if (id == kGroupOrderId) {
        order_text = data;
        continue;
      }
      if (!groups::group_record(id)) continue;
      auto value = json::parse(data);
      if (!value) return std::unexpected(Error(value.error().message));
      folders.emplace(id, std::move(*value));
    }
    if (order_text) {
      auto stored = json::read_text<groups::tree::Order>(*order_text);
      if (!stored) return std::unexpected(Error(std::move(stored.error())));
      order = std::move(*stored);
    }
    std::map<std::string, MemberRow> rows;
    groups::tree::Members members;
    for (std::string_view kind : groups::member_kinds(scope)) {
      auto listed = rows::of_kind(*db, kind);
      if (!listed) return failed(listed);
      for (auto& [id, text] : *listed) {
        auto data = json::parse(text);
        if (!data) return std::unexpected(Error(data.error().message));
        const Value* group = member(*data, "group");
        const Value* name = member(*data, "name");
        std::string key = groups::member_key(kind, id);
        members.emplace(
            key, groups::tree::TreeMember{group != nullptr && group->is_string() ? group->get<std::string>() : "",
                                          name != nullptr && name->is_string() ? name->get<std::string>() : id});
        rows.emplace(std::move(key), MemberRow{std::string(kind), id, std::move(text), std::move(*data)});
      }
    }

    GroupTree tree(folders, order, members);
    if (auto done = tree.apply(edit.action); !done) return std::unexpected(Error(std::move(done.error())));
    // The order row lives among the group records and cannot be a folder.
    if (tree.folders().contains(std::string(kGroupOrderId)))
      return std::unexpected(Error(protocol::RpcError::localized("group_exists", "core.groups.exists")));

    // Hosts whose group changed, with what they would inherit differently.
    Value affected = Value::array();
    if (scope == groups::Scope::terminal) {
      for (const auto& [key, before] : members) {
        const auto& after = tree.members().at(key);
        const MemberRow& row = rows.at(key);
        if (before.group == after.group || row.kind != "hosts") continue;
        Value changes = inheritance_changes(row.data, options_of(folders, before.group),
                                            options_of(tree.folders(), after.group), settings);
        if (changes.empty()) continue;
        affected.push_back(Value{{"id", row.id}, {"changes", std::move(changes)}});
      }
    }
    if (!affected.empty()) {
      // The confirmation names exactly these changes: the digest of their
      // compact JSON, hosts in id order, changes in key order.
      const std::string confirmation = sha256_hex(json::write(affected));
      if (edit.confirm_inheritance != confirmation) {
        Value preview = Value::array();
        for (const Value& host : affected) {
          if (preview.size() == kPreviewHosts) break;
          const MemberRow& row = rows.at(host["id"].get<std::string>());
          const Value* name = member(row.data, "name");
          Value fields = Value::array();
          for (const Value& change : host["changes"]) {
            if (fields.size() == kPreviewFields) break;
            const auto& key = change["key"].get_ref<const std::string&>();
            fields.push_back(Value{{"key", key},
                                   {"before", preview_value(key, change["before"])},
                                   {"after", preview_value(key, change["after"])}});
          }
          preview.push_back(Value{{"id", row.id},
                                  {"name", name != nullptr && name->is_string() ? *name : Value(row.id)},
                                  {"fields", std::move(fields)}});
        }
        return Value{{"applied", false},
                     {"inheritance", std::move(preview)},
                     {"affected", affected.size()},
                     {"confirmation", confirmation}};
      }
    }

    // Write the tree back: folder records, the order row, member groups.
    for (const auto& [id, data] : folders)
      if (!tree.folders().contains(id))
        if (auto r = rows::remove(*db, record_kind, id); !r) return failed(r);
    for (const auto& [id, data] : tree.folders()) {
      auto old = folders.find(id);
      if (old != folders.end() && old->second == data) continue;
      if (auto r = rows::put(*db, record_kind, id, json::write(data)); !r) return failed(r);
    }
    if (tree.order() != order) {
      if (auto r = rows::put(*db, record_kind, kGroupOrderId, json::write(tree.order())); !r) return failed(r);
    }
    for (const auto& [key, before] : members) {
      const auto& after = tree.members().at(key);
      if (before.group == after.group) continue;
      const MemberRow& row = rows.at(key);
      if (auto r = groups::set_member_group(*db, row.kind, row.id, row.text, after.group); !r) return failed(r);
    }
    if (auto r = check_quota(*db, record_kind); !r) return failed(r);
    applied = true;
    return Value{{"applied", true}};
  });
  if (result && applied) impl_->changed(record_kind);
  return result;
}

}  // namespace tarno::core::storage
