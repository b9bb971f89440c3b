#pragma once
// A group tree in memory: folders named by paths ("prod/web", with "/"
// between the levels and "" for the root), the display order of each
// folder's items, and the members filed in the folders. Both the store's
// connection groups and the log catalog's source groups are edited through
// it: the user builds a tree from its own records, applies one action and
// reads the tree back.
//
// Order lists hold item names: "group:" followed by a child folder's path,
// then "entry:" followed by a member's key. A folder exists when it is listed
// in the folders, when a member is filed in it, or when one of those lies
// below it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::storage::groups::tree {

// One edit of the tree, tagged by the member "op".
struct TreeAction {
  enum class Op {
    create,  // a folder `name` under `parent`
    rename,  // the folder at `path` gets the last level `name`
    remove,  // "delete": the folder at `path` and its subfolders; their members go to its parent
    move,    // the item `node` into the folder `parent`, placed by `before`/`after`/`siblings`
  };
  Op op = Op::create;
  std::string path;
  std::string parent;
  std::string name;
  std::string node;
  std::optional<std::string> from;    // move: the folder the client saw the item in
  std::optional<std::string> before;  // move: the item to stand before
  std::optional<std::string> after;   // move: the item to stand after
  std::vector<std::string> siblings;  // move: the destination's items as the client orders them
};

// The request of a tree edit: the action, with the members of its variant at
// the top level, and the confirmation of an inheritance preview.
struct TreeEdit {
  std::optional<std::string> confirm_inheritance;
  TreeAction action;
};

// Reads an edit from a JSON object. Members other than `confirm_inheritance`,
// `op` and the fields of the chosen variant are ignored; `op` is a variant
// name or its index 0 to 3. The refusal texts are the record reader's.
std::expected<TreeEdit, std::string> read_edit(const json::Value& value);
std::expected<TreeAction, std::string> read_action(const json::Value& value);

struct TreeMember {
  std::string group;
  std::string name;
  friend bool operator==(const TreeMember&, const TreeMember&) = default;
};

using Folders = std::map<std::string, json::Value>;
using Order = std::map<std::string, std::vector<std::string>>;
using Members = std::map<std::string, TreeMember>;

std::string join(std::string_view parent, std::string_view name);
// "" for a top-level folder.
std::string_view parent_of(std::string_view path);
// Whether `path` is `folder` or lies below it.
bool within(std::string_view path, std::string_view folder);

class GroupTree {
 public:
  GroupTree(Folders folders, Order order, Members members);

  // Applies the action, or refuses it and leaves the tree as it was:
  // group_not_found, group_exists, or invalid_input (a bad name, a move into
  // the item itself).
  std::expected<void, protocol::RpcError> apply(const TreeAction& action);

  bool exists(std::string_view path) const;

  const Folders& folders() const { return folders_; }
  const Order& order() const { return order_; }
  const Members& members() const { return members_; }
  // Old path to new path of every folder the last action renamed or moved.
  const std::map<std::string, std::string>& renamed() const { return renamed_; }

 private:
  std::expected<void, protocol::RpcError> create(const TreeAction& action);
  std::expected<void, protocol::RpcError> rename(const TreeAction& action);
  std::expected<void, protocol::RpcError> remove(const TreeAction& action);
  std::expected<void, protocol::RpcError> move(const TreeAction& action);
  std::expected<void, protocol::RpcError> relocate(const std::string& path, const std::string& destination);
  std::vector<std::string> children(std::string_view folder) const;
  void place(const std::string& folder, const std::string& item, const TreeAction& action);

  Folders folders_;
  Order order_;
  Members members_;
  std::map<std::string, std::string> renamed_;
};

}  // namespace tarno::core::storage::groups::tree
