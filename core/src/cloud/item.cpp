// Record ids, the host merge and the predicates on mutations.
#include "tarno/core/cloud/item.hpp"

#include <set>

#include "tarno/core/cloud/labels.hpp"

namespace tarno::core::cloud {

// The id is the first 16 bytes of a SHA-256 over the label, kind and local id, so equal inputs
// give equal ids wherever they are computed. The zero bytes mark the borders: kind "ab" with id
// "c" hashes differently from "a" with "bc". Changing the label, order or separators would give
// existing items new ids.
std::array<std::uint8_t, 16> item_id_bytes(std::string_view kind, std::string_view local_id) {
  const auto digest =
      crypto::Sha256().update(kItemIdLabel).update_byte(0).update(kind).update_byte(0).update(local_id).finish();
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

Uuid item_id(std::string_view kind, std::string_view local_id) { return Uuid{item_id_bytes(kind, local_id)}; }

namespace {

// The pointer refers into the object, so it is valid just as long as the object is alive and
// unchanged.
const json::Value* member(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool differs(const json::Value* a, const json::Value* b) {
  // With at least one side absent, comparing the pointers says "same" exactly when both are
  // absent.
  if (a == nullptr || b == nullptr) return a != b;
  return *a != *b;
}

bool group_differs(const json::Value& a, const json::Value& b) {
  for (std::string_view name : kConnectionGroup) {
    if (differs(member(a, name), member(b, name))) return true;
  }
  return false;
}

}  // namespace

// Three-way merge by top-level field; nullopt means a conflict, or items that can't be merged here
// because kind, id or shape don't fit. A side that left a field as in base yields to the side that
// changed it: base 1, local 2, remote 1 gives 2, while base 1, local 2, remote 3 is a conflict.
std::optional<Item> merge(const Item& base, const Item& local, const Item& remote) {
  if (base.kind != local.kind || local.kind != remote.kind) return std::nullopt;
  if (base.local_id != local.local_id || local.local_id != remote.local_id) return std::nullopt;
  if (local.kind != "hosts") return std::nullopt;
  if (!base.data.is_object() || !local.data.is_object() || !remote.data.is_object()) return std::nullopt;
  const auto &B = base.data, &L = local.data, &R = remote.data;
  // The connection group moves as one: when both sides changed it, and
  // not to the same values, the edits conflict.
  if (group_differs(L, B) && group_differs(R, B) && group_differs(L, R)) return std::nullopt;

  std::set<std::string> names;
  for (const auto* object : {&B, &L, &R})
    for (const auto& [key, value] : object->items()) names.insert(key);

  json::Value merged = json::Value::object();
  for (const std::string& name : names) {
    const json::Value* b = member(B, name);
    const json::Value* l = member(L, name);
    const json::Value* r = member(R, name);
    // Left in base alone, so both sides deleted it and it stays out.
    if (!l && !r) continue;
    if (l && r && *l == *r) {
      merged[name] = *l;
    } else if (!l) {  // r present
      if (!b) {
        merged[name] = *r;  // added remotely
      } else if (*r == *b) {
        continue;  // deleted locally
      } else {
        // Edited remotely but deleted locally: neither side can win without losing an edit.
        return std::nullopt;
      }
    } else if (!r) {  // l present
      if (!b) {
        merged[name] = *l;  // added locally
      } else if (*l == *b) {
        continue;  // deleted remotely
      } else {
        return std::nullopt;
      }
    } else if (!b) {
      return std::nullopt;  // added on both sides differently
    } else if (*r == *b) {
      merged[name] = *l;
    } else if (*l == *b) {
      merged[name] = *r;
    } else {
      return std::nullopt;
    }
  }
  // Everything outside data comes from the local item.
  Item out = local;
  out.data = std::move(merged);
  return out;
}

// A deletion carries no value and so isn't recognised here, whatever the record used to be.
bool is_known_host_mutation(const Mutation& mutation) {
  if (!mutation.value || !mutation.value->is_object()) return false;
  const auto* kind = member(*mutation.value, "kind");
  return kind && kind->is_string() && kind->get_ref<const std::string&>() == "known_hosts";
}

}  // namespace tarno::core::cloud
