// The group methods of Core::configure: the terminal tree (hosts and serial
// profiles, whose groups hold inherited connection options) and the database
// tree (Redis and SQL database profiles).
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/service/configuration.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/storage/groups/tree.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::configuration {

using protocol::RpcError;
using storage::groups::Scope;

namespace {

constexpr std::size_t kMaxGroupNameBytes = 256;
constexpr std::size_t kMaxGroupOptions = 64;
constexpr std::size_t kMaxGroupOptionsBytes = 65536;

RpcError invalid_scope() { return RpcError::localized("invalid_input", "core.groups.invalid_scope"); }
RpcError invalid_name() { return RpcError::localized("invalid_input", "core.groups.invalid_name"); }

Result list_groups(Core& core, const json::Value& params) {
  auto scope = group_scope(params);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto names = core.store().group_names(*scope);
  if (!names) return std::unexpected(failure(names.error()));
  return json::Value(*names);
}

// groups.save: the options a terminal group gives its hosts. Neither keys
// nor values are checked here; the record need not exist before.
Result save_group(Core& core, const json::Value& params) {
  auto scope = group_scope(params);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (*scope != Scope::terminal) return std::unexpected(invalid_scope());
  auto raw = string(params, "name");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto name = group_name(*raw);
  if (!name) return std::unexpected(std::move(name.error()));
  // The order row shares the id space of the group records; options saved
  // under its id would replace the folder order.
  if (*name == storage::kGroupOrderId) return std::unexpected(invalid_name());
  const auto& options = dispatch::member(params, "options");
  auto read = json::read<std::map<std::string, json::Value>>(options);
  if (!read) return std::unexpected(RpcError("operation_failed", std::move(read.error())));
  if (raw->size() > kMaxGroupNameBytes || options.size() > kMaxGroupOptions ||
      json::write(options).size() > kMaxGroupOptionsBytes)
    return std::unexpected(RpcError::localized("invalid_input", "core.group.fields.exceed.the.limit.88def4f3"));
  if (auto put = core.store().put("groups", *name, options); !put) return std::unexpected(failure(put.error()));
  return json::Value(true);
}

// groups.create, groups.rename and groups.delete: the store moves the
// members along. The current name of a rename or delete is taken as sent,
// untrimmed, since it must name the stored group exactly; a delete names no
// new group.
Result change_group(Core& core, const json::Value& params, std::optional<std::string_view> old_name,
                    std::string new_name) {
  auto scope = group_scope(params);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto changed = core.store().change_group(*scope, old_name, new_name); !changed)
    return std::unexpected(failure(changed.error()));
  return json::Value(true);
}

Result rename_group(Core& core, const json::Value& params) {
  auto raw = string(params, "name");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto wanted = string(params, "new_name");
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  auto name = group_name(*wanted);
  if (!name) return std::unexpected(std::move(name.error()));
  return change_group(core, params, *raw, std::move(*name));
}

Result delete_group(Core& core, const json::Value& params) {
  auto raw = string(params, "name");
  if (!raw) return std::unexpected(std::move(raw.error()));
  return change_group(core, params, *raw, {});
}

// The log catalog keeps its own source groups, edited in its own record.
Result edit_log_groups(Core& core, const storage::groups::tree::TreeEdit& edit) {
  return core.logs->edit_groups(core.store(), edit);
}

// groups.edit_tree: one create, rename, delete or move in a tree; a move
// that changes what hosts inherit answers a preview with the confirmation
// to send back, and applies only when it comes back.
Result edit_tree(Core& core, const json::Value& params) {
  if (!params.is_object()) return std::unexpected(RpcError::localized("invalid_input", "core.groups.invalid_move"));
  auto edit = storage::groups::tree::read_edit(params);
  if (!edit) return std::unexpected(RpcError::localized("invalid_input", "core.groups.invalid_move"));
  const auto& scope_member = dispatch::member(params, "scope");
  if (scope_member.is_string() && scope_member.get_ref<const std::string&>() == "logs")
    return edit_log_groups(core, *edit);
  auto scope = group_scope(params);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto settings = core.settings();
  if (!settings) return std::unexpected(failure(settings.error()));
  auto result = core.store().edit_group_tree(*scope, *edit, *settings);
  if (!result) return std::unexpected(failure(result.error()));
  return std::move(*result);
}

}  // namespace

std::expected<Scope, RpcError> group_scope(const json::Value& params) {
  if (!params.is_object()) return Scope::terminal;
  auto it = params.find("scope");
  if (it == params.end()) return Scope::terminal;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text == "terminal") return Scope::terminal;
    if (text == "database") return Scope::database;
  }
  return std::unexpected(invalid_scope());
}

std::expected<std::string, RpcError> group_name(std::string_view text) {
  auto name = storage::groups::normalize_name(text);
  if (!name) return std::unexpected(invalid_name());
  return std::move(*name);
}

Result create_group(Core& core, const json::Value& params) {
  auto raw = string(params, "name");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto name = group_name(*raw);
  if (!name) return std::unexpected(std::move(name.error()));
  return change_group(core, params, std::nullopt, std::move(*name));
}

}  // namespace tarno::core::service::configuration

namespace tarno::core::service::dispatch {

namespace {

using namespace configuration;
using events::ResourceKind;

// A tree edit changes something only once applied (a move first answers a
// preview); the cloud keeps the terminal tree alone.
bool applied(const json::Value& result) { return flag_param(result, "applied"); }
bool terminal_scope(const json::Value& params) {
  const auto& scope = member(params, "scope");
  return !scope.is_string() || scope.get_ref<const std::string&>() == "terminal";
}

constexpr auto kConfiguration = ResourceKind::configuration;

constexpr Method kMethods[] = {
    sync_method<of_core<list_groups>>("groups.list", Access::admin, Runs::run),
    sync_method<of_core<save_group>>("groups.save", Access::admin, Runs::run).wakes().publishes(kConfiguration, true),
    sync_method<of_core<create_group>>("groups.create", Access::admin, Runs::run).wakes().publishes(kConfiguration),
    sync_method<of_core<rename_group>>("groups.rename", Access::admin, Runs::run).wakes().publishes(kConfiguration),
    sync_method<of_core<delete_group>>("groups.delete", Access::admin, Runs::run)
        .wakes()
        .publishes(kConfiguration, true),
    sync_method<of_core<edit_tree>>("groups.edit_tree", Access::admin, Runs::run)
        .wakes_when("applied, terminal scope", terminal_scope, applied)
        .publishes_when(kConfiguration, "applied", applied, true),
};

}  // namespace

std::span<const Method> group_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
