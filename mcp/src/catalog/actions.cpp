// The table of catalog actions, in catalog order, and its lookup. Rows join
// the table as their core methods come to be served; the order of the rows
// decides nothing but the order of iteration.
#include <array>

#include "tarno/mcp/catalog/arguments.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/mcp/catalog/validate.hpp"

namespace tarno::mcp::catalog {

namespace {

namespace a = arguments;

template <class T>
constexpr Action row(std::string_view name, std::string_view domain, std::string_view method,
                     std::string_view permission, std::string_view summary, std::string_view keywords,
                     std::string_view result) {
  return Action{name, domain, method, permission, summary, keywords, result, &schema<T>, &validate<T>};
}

constexpr std::array kActions = {
    row<a::HostEdit>("hosts.update", "profiles", "mcp.host_update", "profiles.manage",
                     "Update an authorized SSH profile with a revision check.", "SSH 编辑连接 地址 跳板",
                     "Returns the updated profile and revision. Saved credentials cannot be redirected by changing "
                     "the route."),
    row<a::Id>("ssh.profile.list", "ssh", "mcp.ssh.profile.list", "profiles.manage",
               "List saved terminal sessions for an authorized SSH host.", "SSH 已保存会话 列表",
               "Returns session names, working directories, command sizes and the host revision."),
    row<a::SshProfileId>("ssh.profile.get", "ssh", "mcp.ssh.profile.get", "profiles.manage+exec",
                         "Read the saved startup command for an SSH terminal profile.", "SSH 已保存会话 启动命令",
                         "Returns the selected profile and host revision."),
    row<a::SshProfileSave>("ssh.profile.save", "ssh", "mcp.ssh.profile.save", "profiles.manage+exec",
                           "Save an SSH working directory and optional startup command.", "SSH 已保存会话 保存",
                           "Returns the updated host revision and profile_id."),
    row<a::SshProfileDelete>("ssh.profile.delete", "ssh", "mcp.ssh.profile.delete", "profiles.manage+exec",
                             "Remove a saved SSH terminal profile.", "SSH 已保存会话 删除",
                             "Returns the updated host revision."),
    row<a::Name>("groups.create", "profiles", "mcp.group_create", "profiles.manage", "Create a connection group.",
                 "创建分组 新建分组 create folder group",
                 "Returns value=true. Pass the group path to hosts.create or hosts.move."),
    row<a::CreateHost>("hosts.create", "profiles", "mcp.host_create", "profiles.manage",
                       "Save a new SSH host. Full access can select a saved authentication identity.",
                       "新增主机 保存主机 SSH 配置 create host",
                       "Returns the new host ID and revision. The current grant can discover the new host."),
    row<a::Id>("hosts.get", "profiles", "mcp.host_get", "profiles.manage",
               "Read an authorized SSH host's connection metadata and revision.", "主机配置 主机详情 profile get",
               "Returns ID, address, port, username, authentication method, group and revision."),
    row<a::RenameHost>("hosts.rename", "profiles", "mcp.host_rename", "profiles.manage",
                       "Rename an authorized SSH host.", "主机改名 编辑主机 rename",
                       "Returns the profile and its new revision."),
    row<a::MoveHost>("hosts.move", "profiles", "mcp.host_move", "profiles.manage",
                     "Move an authorized SSH host to a group.", "移动主机 分组 move group",
                     "Returns the profile and its new revision. Use an empty group to ungroup."),
    row<a::WithRevision>("hosts.delete", "profiles", "mcp.host_delete", "profiles.manage",
                         "Delete an authorized saved SSH host by revision.", "删除主机 remove delete profile",
                         "Returns id and deleted. Profiles referenced by a database connection must be unlinked "
                         "first."),
    row<a::ConnectionOpen>("connection.open", "ssh", "connection.open", "connections",
                           "Connect to a saved SSH host or reuse its connection.", "连接 已保存主机 登录 ssh connect",
                           "Returns target and connection state. Tarno may need to confirm host trust or unlock "
                           "credentials."),
};

}  // namespace

std::span<const Action> actions() { return kActions; }

const Action* find(std::string_view name) {
  // Lengths first: most names differ in length, so few bytes are compared.
  for (const Action& action : kActions) {
    if (action.name.size() == name.size() && action.name == name) return &action;
  }
  return nullptr;
}

}  // namespace tarno::mcp::catalog
