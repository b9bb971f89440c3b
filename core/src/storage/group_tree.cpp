// The in-memory group tree and the reader of its edits.
#include "tarno/core/storage/groups/tree.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "tarno/core/storage/groups.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::storage::groups::tree {
namespace {

using protocol::RpcError;

// The index of a name is cast straight to TreeAction::Op, so this order must stay that of the
// enum. The name "delete" stands for Op::remove.
constexpr std::array<std::string_view, 4> kVariants{"create", "rename", "delete", "move"};
// Items in order lists and the `node` of a move carry one of these two prefixes. A folder item
// holds the full path, as in "group:a/b", so it changes when the folder moves; an entry item holds
// the member key and does not.
constexpr std::string_view kGroupItem = "group:";
constexpr std::string_view kEntryItem = "entry:";
// Limits the bytes of the whole path, slashes included, not of one level.
constexpr std::size_t kMaxPath = 256;

RpcError not_found() { return RpcError::localized("group_not_found", "core.groups.not_found"); }
RpcError taken() { return RpcError::localized("group_exists", "core.groups.exists"); }
RpcError bad_name() { return RpcError::localized("invalid_input", "core.groups.invalid_name"); }
RpcError bad_move() { return RpcError::localized("invalid_input", "core.groups.invalid_move"); }

std::unexpected<RpcError> refuse(RpcError e) { return std::unexpected(std::move(e)); }

// "a/b/c" gives "c", and a path without a slash is returned whole.
std::string last_level(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---- Reading ----

enum class Presence { required, nullable, sequence };
// The presence decides which pointer is used: `text` for required, `optional` for nullable, and
// neither for sequence, which is read into `siblings`. A new entry must set the matching pointer,
// since the reader follows it without a null check.
struct FieldSpec {
  std::string_view key;
  Presence presence;
  std::string TreeAction::*text = nullptr;
  std::optional<std::string> TreeAction::*optional = nullptr;
};

using Specs = std::vector<FieldSpec>;

Specs fields_of(TreeAction::Op op) {
  switch (op) {
    case TreeAction::Op::create:
      return {{"parent", Presence::required, &TreeAction::parent}, {"name", Presence::required, &TreeAction::name}};
    case TreeAction::Op::rename:
      return {{"path", Presence::required, &TreeAction::path}, {"name", Presence::required, &TreeAction::name}};
    case TreeAction::Op::remove:
      return {{"path", Presence::required, &TreeAction::path}};
    case TreeAction::Op::move:
      return {{"node", Presence::required, &TreeAction::node},
              {"parent", Presence::required, &TreeAction::parent},
              {"from", Presence::nullable, nullptr, &TreeAction::from},
              {"before", Presence::nullable, nullptr, &TreeAction::before},
              {"after", Presence::nullable, nullptr, &TreeAction::after},
              {"siblings", Presence::sequence}};
  }
  return {};
}

// Takes the name or its index, so "delete" and 2 mean the same operation. An index of 4 is an
// invalid value, while a negative or fractional number falls through to the type error.
std::expected<TreeAction::Op, std::string> read_op(const json::Value& v) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kVariants.size(); ++i)
      if (kVariants[i] == name) return static_cast<TreeAction::Op>(i);
    return std::unexpected(json::texts::unknown_variant(name, kVariants));
  }
  if (v.is_number_unsigned()) {
    const auto index = v.get<std::uint64_t>();
    if (index < kVariants.size()) return static_cast<TreeAction::Op>(index);
    return std::unexpected(json::texts::invalid_value(v, "variant index 0 <= i < 4"));
  }
  return std::unexpected(json::texts::invalid_type(v, "variant identifier"));
}

// The operation's members are only read once all members were seen, since
// `op` decides which of them are fields.
std::expected<TreeAction, std::string> read_members(const json::Value::object_t& members, std::string_view skip) {
  auto op_member = members.find("op");
  if (op_member == members.end()) return std::unexpected(json::texts::missing_field("op"));
  auto op = read_op(op_member->second);
  if (!op) return std::unexpected(std::move(op.error()));
  TreeAction action;
  action.op = *op;
  const Specs specs = fields_of(*op);
  std::vector<bool> seen(specs.size(), false);
  for (const auto& [key, value] : members) {
    // A member that matches no field of this operation is passed over without reading its value. A
    // `path` sent with a create, for instance, is ignored even if it is not a string.
    if (key == "op" || key == skip) continue;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const FieldSpec& spec = specs[i];
      if (spec.key != key) continue;
      seen[i] = true;
      std::string error;
      switch (spec.presence) {
        case Presence::required: {
          if (!json::Codec<std::string>::read(value, action.*(spec.text), error)) return std::unexpected(error);
          break;
        }
        case Presence::nullable: {
          if (!json::Codec<std::optional<std::string>>::read(value, action.*(spec.optional), error))
            return std::unexpected(error);
          break;
        }
        case Presence::sequence: {
          if (!json::Codec<std::vector<std::string>>::read(value, action.siblings, error))
            return std::unexpected(error);
          break;
        }
      }
    }
  }
  // Only required fields are reported, the first in table order: a move without `node` and
  // `parent` names `node`. Absent nullable fields and `siblings` keep the values of a new
  // TreeAction.
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (!seen[i] && specs[i].presence == Presence::required)
      return std::unexpected(json::texts::missing_field(specs[i].key));
  return action;
}

}  // namespace

// The confirmation and the action's members lie side by side in one object, so the same object
// serves both reads, and read_members is told to pass over the confirmation.
std::expected<TreeEdit, std::string> read_edit(const json::Value& value) {
  const auto* object = value.get_ptr<const json::Value::object_t*>();
  if (object == nullptr) return std::unexpected(json::texts::invalid_type(value, "struct TreeEdit"));
  TreeEdit edit;
  if (auto it = object->find("confirm_inheritance"); it != object->end()) {
    std::string error;
    if (!json::Codec<std::optional<std::string>>::read(it->second, edit.confirm_inheritance, error))
      return std::unexpected(error);
  }
  auto action = read_members(*object, "confirm_inheritance");
  if (!action) return std::unexpected(std::move(action.error()));
  edit.action = std::move(*action);
  return edit;
}

std::expected<TreeAction, std::string> read_action(const json::Value& value) {
  const auto* object = value.get_ptr<const json::Value::object_t*>();
  if (object == nullptr) return std::unexpected(json::texts::invalid_type(value, "struct TreeAction"));
  return read_members(*object, {});
}

// ---- Paths ----

std::string join(std::string_view parent, std::string_view name) {
  // The empty path is the root, and paths have no leading slash: joining the root and "a" gives
  // "a", not "/a".
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

// A top level path gives the empty root path. The result is a view into `path` and must not
// outlive its text.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The test for a slash keeps siblings with a common beginning apart: "a/b" is within "a", but "ab"
// is not. A folder is within itself, and everything is within the root.
bool within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  return path == folder || (path.size() > folder.size() && starts_with(path, folder) && path[folder.size()] == '/');
}

// ---- The tree ----

GroupTree::GroupTree(Folders folders, Order order, Members members)
    : folders_(std::move(folders)), order_(std::move(order)), members_(std::move(members)) {}

// A folder needs no record of its own; a record below it or a member in or below it is enough.
// Order lists do not count, so a folder named only there does not exist.
bool GroupTree::exists(std::string_view path) const {
  if (path.empty()) return true;
  // Paths with the same beginning are adjacent in the sorted map, but the first need not match.
  // Looking for "a" may meet "a-b" before "a/b", since '-' sorts before '/', so the loop goes on
  // while the prefix holds.
  for (auto it = folders_.lower_bound(std::string(path)); it != folders_.end() && starts_with(it->first, path); ++it)
    if (within(it->first, path)) return true;
  for (const auto& [key, member] : members_)
    if (!member.group.empty() && within(member.group, path)) return true;
  return false;
}

// Lists direct children only, including folders known merely from deeper paths. Folders come first
// in path order, then entries by name; this is the default order where none is stored.
std::vector<std::string> GroupTree::children(std::string_view folder) const {
  std::set<std::string> groups;
  const auto add = [&](std::string_view path) {
    // The child of `folder` on the way down to `path`.
    if (path.empty() || path == folder || !within(path, folder)) return;
    // Cuts the path at the first slash after `folder`. With folder "a" and path "a/b/c" the search
    // starts at 2, finds the slash at 3 and adds "a/b". Without a further slash the whole path is
    // taken.
    const std::size_t start = folder.empty() ? 0 : folder.size() + 1;
    const auto slash = path.find('/', start);
    groups.insert(std::string(path.substr(0, slash)));
  };
  for (const auto& [path, data] : folders_) add(path);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, member] : members_) {
    add(member.group);
    if (member.group == folder) entries.emplace_back(member.name, key);
  }
  // The key is the second part of the pair, so members of the same name still come out in a fixed
  // order.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(std::string(kGroupItem) + g);
  for (const auto& [name, key] : entries) out.push_back(std::string(kEntryItem) + key);
  return out;
}

std::expected<void, RpcError> GroupTree::apply(const TreeAction& action) {
  // Cleared before the copy is made, so that after a refusal, or an action that relocates nothing,
  // no renames from an earlier action remain.
  renamed_.clear();
  // Work on a copy so that a refusal leaves the tree as it was.
  GroupTree next = *this;
  std::expected<void, RpcError> done;
  switch (action.op) {
    case TreeAction::Op::create:
      done = next.create(action);
      break;
    case TreeAction::Op::rename:
      done = next.rename(action);
      break;
    case TreeAction::Op::remove:
      done = next.remove(action);
      break;
    case TreeAction::Op::move:
      done = next.move(action);
      break;
  }
  if (!done) return done;
  *this = std::move(next);
  return {};
}

std::expected<void, RpcError> GroupTree::create(const TreeAction& action) {
  // The normalized name is the one used from here on. A slash is refused because it would turn one
  // name into two levels.
  const auto name = normalize_name(action.name);
  if (!name || name->find('/') != std::string::npos) return refuse(bad_name());
  if (!exists(action.parent)) return refuse(not_found());
  std::string path = join(action.parent, *name);
  if (path.size() > kMaxPath) return refuse(bad_name());
  if (exists(path)) return refuse(taken());
  // The empty record makes the folder exist by itself, before it has members or subfolders.
  folders_[path] = json::Value::object();
  // A parent without a stored list gets none here; its default order already includes the new
  // folder.
  if (auto list = order_.find(action.parent); list != order_.end())
    list->second.push_back(std::string(kGroupItem) + path);
  return {};
}

std::expected<void, RpcError> GroupTree::rename(const TreeAction& action) {
  // The root counts as existing, so the empty path needs its own test to keep it from being
  // renamed.
  if (action.path.empty() || !exists(action.path)) return refuse(not_found());
  const auto name = normalize_name(action.name);
  if (!name || name->find('/') != std::string::npos) return refuse(bad_name());
  const std::string destination = join(parent_of(action.path), *name);
  // Must come before relocate(), which would find the unchanged path in existence and refuse it as
  // taken.
  if (destination == action.path) return {};
  return relocate(action.path, destination);
}

// Gives the folder at `path`, and everything below it, the path
// `destination` in place of `path`.
std::expected<void, RpcError> GroupTree::relocate(const std::string& path, const std::string& destination) {
  // Folders are not merged: a destination that exists in any form, even only through a member, is
  // refused.
  if (exists(destination)) return refuse(taken());
  // Swaps the leading part and keeps the rest. Moving "a/b" to "x/b" turns "a/b/c" into "x/b" plus
  // "/c".
  const auto moved = [&](std::string_view old) { return destination + std::string(old.substr(path.size())); };

  // Old path to new path for the whole subtree. Records, members and order lists are all searched
  // because a folder may be known from just one of them.
  std::map<std::string, std::string> map;
  for (const auto& [folder, data] : folders_)
    if (within(folder, path)) map.emplace(folder, moved(folder));
  for (const auto& [key, member] : members_)
    if (!member.group.empty() && within(member.group, path)) map.emplace(member.group, moved(member.group));
  for (const auto& [folder, items] : order_)
    if (!folder.empty() && within(folder, path)) map.emplace(folder, moved(folder));
  // The folder itself may be only implied by deeper paths. Without this entry its item in the
  // parent's list would keep the old path.
  map.emplace(path, destination);
  // A move can lengthen paths far below the folder, so each new path is checked before anything is
  // changed. Moving a top level folder under "docs" adds 5 bytes, and a descendant of 252 bytes
  // would then reach 257 and refuse the move.
  for (const auto& [old, fresh] : map)
    if (fresh.size() > kMaxPath) return refuse(bad_name());

  const auto rekey = [&](const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? name : it->second;
  };
  // Map keys cannot be changed in place, so the folders, and the order lists below, are rebuilt
  // under their new paths.
  Folders folders;
  for (auto& [folder, data] : folders_) folders.emplace(rekey(folder), std::move(data));
  folders_ = std::move(folders);
  Order order;
  for (auto& [folder, items] : order_) {
    for (auto& item : items) {
      // Only folder items contain paths. Entry items are left alone, as member keys do not depend
      // on the group.
      if (starts_with(item, kGroupItem)) item = std::string(kGroupItem) + rekey(item.substr(kGroupItem.size()));
    }
    order.emplace(rekey(folder), std::move(items));
  }
  order_ = std::move(order);
  for (auto& [key, member] : members_)
    if (!member.group.empty()) member.group = rekey(member.group);
  renamed_ = std::move(map);
  return {};
}

// Deletes the folder with its subfolders but keeps the members, which all rise to the folder's
// parent. Removing "a/b" puts a member of "a/b/c" into "a", not into a folder of its own.
std::expected<void, RpcError> GroupTree::remove(const TreeAction& action) {
  if (action.path.empty() || !exists(action.path)) return refuse(not_found());
  const std::string& path = action.path;
  const std::string parent(parent_of(path));
  std::erase_if(folders_, [&](const auto& entry) { return within(entry.first, path); });
  std::erase_if(order_, [&](const auto& entry) { return !entry.first.empty() && within(entry.first, path); });
  for (auto& [folder, items] : order_) {
    std::erase_if(items, [&](const std::string& item) {
      return starts_with(item, kGroupItem) && within(std::string_view(item).substr(kGroupItem.size()), path);
    });
  }
  // Looked up after the erasures. The parent lies outside the removed subtree, so its list is
  // still there if it had one, and the lifted members are appended to it; otherwise the default
  // order covers them.
  auto parent_list = order_.find(parent);
  for (auto& [key, member] : members_) {
    if (member.group.empty() || !within(member.group, path)) continue;
    member.group = parent;
    if (parent_list != order_.end()) parent_list->second.push_back(std::string(kEntryItem) + key);
  }
  return {};
}

std::expected<void, RpcError> GroupTree::move(const TreeAction& action) {
  const std::string& destination = action.parent;
  if (!exists(destination)) return refuse(not_found());
  std::string item;
  if (starts_with(action.node, kGroupItem)) {
    const std::string path = action.node.substr(kGroupItem.size());
    if (path.empty() || !exists(path)) return refuse(not_found());
    // `from` is where the client believes the node to be. If it was moved in the meantime the
    // action is refused; an empty string means the root, while an absent `from` skips the check.
    if (action.from && *action.from != parent_of(path)) return refuse(not_found());
    // Covers the folder itself as well as its descendants: moving "a" into "a" or "a/b" would put
    // it below itself.
    if (within(destination, path)) return refuse(bad_move());
    const std::string target = join(destination, last_level(path));
    // An equal target means the folder stays under its parent and is only reordered. relocate()
    // would refuse that as taken.
    if (target != path) {
      if (auto r = relocate(path, target); !r) return r;
    }
    item = std::string(kGroupItem) + target;
  } else if (starts_with(action.node, kEntryItem)) {
    auto member = members_.find(action.node.substr(kEntryItem.size()));
    if (member == members_.end()) return refuse(not_found());
    if (action.from && *action.from != member->second.group) return refuse(not_found());
    // The group has to change before place() runs, since place() keeps only what children() finds
    // in the destination.
    member->second.group = destination;
    item = action.node;
  } else {
    return refuse(bad_move());
  }
  // Takes the item out of the old parent's list and the destination's alike, so that it ends up in
  // one place. For a folder, relocate() has already rewritten the lists, so the search is for the
  // new path.
  for (auto& [folder, items] : order_) std::erase(items, item);
  place(destination, item, action);
  return {};
}

// The destination's list: the client's order when it sent one, else the
// stored one, else the default one; only actual children stay, folders
// before members, and the moved item goes where `before` or `after` says.
void GroupTree::place(const std::string& folder, const std::string& item, const TreeAction& action) {
  const std::vector<std::string> actual = children(folder);
  const std::set<std::string> present(actual.begin(), actual.end());
  std::vector<std::string> base;
  // An empty `siblings` counts as not sent and falls back to the stored or default order.
  if (!action.siblings.empty()) {
    base = action.siblings;
  } else if (auto stored = order_.find(folder); stored != order_.end()) {
    base = stored->second;
  } else {
    base = actual;
  }
  std::vector<std::string> list;
  std::set<std::string> taken_items;
  for (const auto& candidate : base) {
    // Leaves out the moved item, which is inserted below, anything that is not a child of this
    // folder, and repeats, as insert() reports false for an item already taken.
    if (candidate == item || !present.contains(candidate) || !taken_items.insert(candidate).second) continue;
    list.push_back(candidate);
  }
  // The end is the fallback, also when the named neighbor is not in the list. `before` wins if
  // both are given, even when its item is not found.
  auto at = list.end();
  if (action.before) {
    if (auto it = std::find(list.begin(), list.end(), *action.before); it != list.end()) at = it;
  } else if (action.after) {
    if (auto it = std::find(list.begin(), list.end(), *action.after); it != list.end()) at = std::next(it);
  }
  list.insert(at, item);
  // Runs after the insertion, so folders stay first whatever neighbor was named, and the order
  // within both halves is kept. An entry y placed before folder a in [a, b, x] gives [y, a, b, x]
  // and ends as [a, b, y, x].
  std::stable_partition(list.begin(), list.end(), [](const std::string& i) { return starts_with(i, kGroupItem); });
  order_[folder] = std::move(list);
}

}  // namespace tarno::core::storage::groups::tree
