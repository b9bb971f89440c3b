// The table of catalog actions, in catalog order, and its lookup. Rows join
// the table as their core methods come to be served; the order of the rows
// decides nothing but the order of iteration.
#include <array>

#include "tarno/mcp/catalog/agent_files.hpp"
#include "tarno/mcp/catalog/arguments.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/mcp/catalog/database_arguments.hpp"
#include "tarno/mcp/catalog/validate.hpp"
#include "tarno/protocol/exec_start.hpp"

namespace tarno::mcp::catalog {

namespace {

namespace a = arguments;

template <class T>
constexpr Action row(std::string_view name, std::string_view domain, std::string_view method,
                     std::string_view permission, std::string_view summary, std::string_view keywords,
                     std::string_view result) {
  return Action{name, domain, method, permission, summary, keywords, result, &schema<T>, &validate<T>};
}

// A row whose arguments are amended or further checked by `gate`.
template <class T>
constexpr Action gated(Validated (*gate)(json::Value), std::string_view name, std::string_view domain,
                       std::string_view method, std::string_view permission, std::string_view summary,
                       std::string_view keywords, std::string_view result) {
  return Action{name, domain, method, permission, summary, keywords, result, &schema<T>, gate};
}

constexpr std::array kActions = {
    row<a::Empty>("agent_files.shared", "transfers", "mcp.agent_files.shared", "",
                  "List files the Tarno user explicitly shared with this Agent.", "共享 文件 shared file",
                  "Returns file IDs, names, and sizes for available shares."),
    row<a::Id>("agent_files.shared_download", "transfers", "mcp.agent_files.shared_download", "",
               "Accept a file the Tarno user shared with this Agent.", "共享 下载 shared download",
               "Returns a short-lived GET URL and data_token. Save the raw bytes in the Agent environment."),
    row<AgentArtifactInput>("agent_files.stage", "transfers", "mcp.agent_files.stage", "",
                            "Prepare a temporary upload of an APK or SSH configuration.",
                            "上传 文件 APK SSH config stage",
                            "Set target_id to apk or ssh_config. Send raw bytes with the returned PUT ticket. Use "
                            "artifact_id with Android APK actions or agent_files.preview_ssh_config."),
    row<AgentArtifactPreview>("agent_files.preview_ssh_config", "transfers", "mcp.agent_files.preview_ssh_config", "",
                              "Preview a submitted SSH configuration file.", "SSH config preview 配置",
                              "Returns bounded aliases. Use reviewed aliases to create profiles. Includes are not "
                              "read from the Tarno host."),
    row<a::Empty>("agent_files.targets", "transfers", "mcp.agent_files.targets", "",
                  "List the saved SSH hosts this Agent can use for SFTP.", "上传 下载 文件 目标 upload download",
                  "Returns SSH host IDs for target_id and the permitted operations."),
    row<AgentFileUpload>("agent_files.upload", "transfers", "mcp.agent_files.upload", "",
                         "Prepare an upload of file bytes from the Agent's environment.",
                         "上传 文件 二进制 sftp upload",
                         "Use the returned URL and data_token as Bearer authorization in a single HTTP PUT. Open the "
                         "file in the Agent environment and send its raw bytes. Supply the saved SSH host ID, "
                         "absolute remote file path, size, and digest."),
    row<AgentFileDownload>("agent_files.download", "transfers", "mcp.agent_files.download", "",
                           "Prepare a download from an absolute path on an authorized SSH host.",
                           "下载 文件 sftp download",
                           "Use the returned URL and data_token as Bearer authorization in a single HTTP GET. Save the "
                           "returned bytes in the Agent environment and verify the x-tarno-sha256 header."),
    row<AgentFileBrowse>("agent_files.browse", "transfers", "mcp.agent_files.browse", "",
                         "List an absolute directory on an authorized SSH host.", "列目录 文件 list browse",
                         "Returns a page of entries with names, sizes, and directory and symlink flags."),
    row<a::Id>("agent_files.status", "transfers", "mcp.agent_files.status", "",
               "Check the state of an Agent file transfer.", "传输 状态 transfer status",
               "Returns the ticket state. Use the same request_id to recover the same ticket."),
    row<a::Id>("agent_files.cancel", "transfers", "mcp.agent_files.cancel", "",
               "Cancel an Agent file transfer before publication.", "取消 文件 transfer cancel",
               "Returns the current ticket state."),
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
    row<a::JournalList>("operation_log.list", "terminal", "mcp.operation_log.list", "operation_log.read",
                        "List recordings for an authorized SSH host.", "操作日志 录制 列表",
                        "Returns recording metadata and next_offset."),
    row<a::JournalId>("operation_log.get", "terminal", "mcp.operation_log.get", "operation_log.read",
                      "Inspect metadata for a recording on an authorized host.", "操作日志 录制 详情",
                      "Returns metadata, live status and recording availability."),
    row<a::JournalRead>("operation_log.read", "terminal", "mcp.operation_log.read", "operation_log.read",
                        "Read an SSH operation recording a few events at a time.", "操作日志 回放 分页",
                        "Returns bounded recorded events, cursor and live status. Output events contain base64 "
                        "terminal bytes."),
    row<a::Id>("tunnels.get", "forwarding", "mcp.tunnels.get", "tunnels.manage",
               "Read a saved forwarding rule and its revision.", "转发配置 规则 详情 forward",
               "Returns the rule and revision, with listen_port for a running Android listener. Use resource.get for "
               "its state."),
    row<a::SaveForward>("tunnels.save", "forwarding", "mcp.tunnels.save", "tunnels.manage",
                        "Create or edit an SSH or Android (ADB) forwarding rule on an authorized target.",
                        "创建转发 编辑转发 规则 save forward adb android",
                        "Returns the rule and revision. Use kind=adb for Mac to Android or adb_reverse for Android to "
                        "Mac, host_id=adb:<device ID>, and loopback addresses. Reverse requires android.reverse. Set "
                        "listen_port=0 to allocate a port on the listening side. Edits require the current revision "
                        "and a stopped listener."),
    row<a::WithRevision>("tunnels.delete", "forwarding", "mcp.tunnels.delete", "tunnels.manage",
                         "Delete a stopped forwarding rule by revision.", "删除转发 规则 delete forward",
                         "Returns value=true after deleting the rule."),
    row<a::Target>("remote_sessions.list", "ssh", "remote_sessions.list", "remote_sessions",
                   "List persistent tmux and GNU Screen sessions on an authorized SSH host, including detached "
                   "sessions.",
                   "持久会话 远端会话 恢复 断线 tmux screen reconnect persistent",
                   "Returns available, incomplete and sessions with key, backend, name, attached and optional "
                   "activity. Pass a key as remote_session_key to session.open."),
    row<a::CreateRemoteSession>("remote_sessions.create", "ssh", "remote_sessions.create", "remote_sessions",
                                "Create a detached persistent SSH session for a long-running task.",
                                "持久会话 新建 长任务 tmux screen persistent",
                                "Returns the new session key. Prefers tmux and falls back to GNU Screen when tmux is "
                                "unavailable. Retry creation with the same request_id."),
    row<a::RenameRemoteSession>("remote_sessions.rename", "ssh", "remote_sessions.rename", "remote_sessions.manage",
                                "Rename a persistent tmux or GNU Screen session.",
                                "持久会话 重命名 改名 tmux screen persistent",
                                "Returns value=true after the session is renamed. Its key stays the same."),
    row<a::RemoteSessionKey>("remote_sessions.end", "ssh", "remote_sessions.end", "remote_sessions.manage",
                             "End a persistent tmux or GNU Screen session and stop its jobs.",
                             "持久会话 结束 终止 tmux screen persistent",
                             "Returns value=true after the multiplexer accepts the request. Use session.close to "
                             "detach a terminal and leave the remote jobs running."),
    gated<a::OpenSession>(&open_session, "session.open", "ssh", "session.open", "terminal",
                          "Open an interactive SSH terminal or connect to a persistent remote session.",
                          "远程会话 持久会话 重新接入 打开终端 交互式 ssh shell pty tmux screen",
                          "Returns the terminal ID and input generation. Use a remote_session_key with a new "
                          "request_id to reconnect to the same persistent session after an SSH drop."),
    row<a::Id>("session.attach", "ssh", "session.attach", "terminal",
               "Attach to an authorized desktop SSH terminal or your own SSH session.",
               "共享现有 SSH 继续上次 会话 协作 交接 attach resume",
               "Returns session, controller, generation, shared_input, and can_input. Reuse this session ID and "
               "generation to type."),
    gated<a::SessionScreen>(&compact<a::SessionScreen>, "session.screen", "ssh", "session.screen", "terminal",
                            "Read a bounded screen from an SSH terminal.", "终端画面 屏幕 screen tui",
                            "Returns a plain-text screen, alternate-screen flag, cursor and truncation flag."),
    gated<a::SessionRead>(&compact<a::SessionRead>, "session.read", "ssh", "session.read", "terminal",
                          "Read SSH terminal output by byte cursor.", "终端输出 日志 scrollback output",
                          "Returns the selected output page, cursor, total_bytes and gap. Defaults to 4096 bytes."),
    gated<a::SessionInput>(&input_session, "session.input", "ssh", "session.input", "terminal",
                           "Send text or control keys to a shared SSH terminal or a terminal you control.",
                           "发送命令 终端输入 中断 ctrl-c tty",
                           "Returns value=true after input is queued. Use the current generation and read the "
                           "session to verify output."),
    row<a::Resize>("session.resize", "ssh", "session.resize", "terminal", "Resize a terminal you control.",
                   "终端尺寸 resize", "Returns value=true after the resize is queued."),
    row<a::Generation>("session.close", "ssh", "session.close", "terminal",
                       "Close an SSH terminal you own and control.", "关闭会话 close ssh",
                       "Returns value=true after the close is requested. If attached to tmux or GNU Screen, this "
                       "closes only the SSH terminal connection."),
    row<protocol::ExecStart>("exec.start", "execution", "exec.start", "exec",
                             "Start a command in a separate SSH channel or on an authorized local shell.",
                             "远端命令 执行命令 构建 run execute stdout stderr",
                             "Returns execution_id and reused. Supply a dedupe_key for retries, then call tarno_wait "
                             "or exec.get."),
    row<a::Id>("exec.get", "execution", "exec.get", "exec", "Check command state, exit code and output sizes.",
               "执行状态 退出码 构建结果 status job",
               "Returns execution_id, state, exit_code, stdout_bytes and stderr_bytes."),
    row<a::ExecOutput>("exec.output", "execution", "exec.output", "exec",
                       "Read stdout or stderr by cursor, or read its tail.",
                       "命令输出 失败日志 stderr stdout tail errors",
                       "Returns a bounded page, next cursor, total bytes and gap. Defaults to text, up to 4096 bytes."),
    row<a::Id>("exec.cancel", "execution", "exec.cancel", "exec", "Request cancellation of an execution.",
               "取消 命令 cancel job",
               "Returns cancel_requested. A remote channel close does not prove the process stopped."),
    row<a::Id>("exec.release", "execution", "exec.release", "exec",
               "Release a finished execution and its buffered output.", "释放任务 清理结果 release job",
               "Returns value=true after releasing the result. Deduplication is retained."),
    row<a::Empty>("exec.dedupe_status", "execution", "exec.dedupe_status", "exec",
                  "Inspect the integration's command deduplication namespace.", "执行去重 命令去重 retry dedupe",
                  "Returns the active namespace and its capacity."),
    row<a::Rotate>("exec.dedupe_rotate", "execution", "exec.dedupe_rotate", "exec",
                   "Rotate a deduplication namespace after resolving unknown outcomes.", "执行去重 命令去重 rotate",
                   "Returns the new namespace. Old keys remain invalid."),
    row<a::Directory>("files.list", "files", "mcp.files_list", "files.read", "List a page of directory entries.",
                      "列出文件 目录 sftp 命名 files directory",
                      "Returns entries, next_offset, and listing_revision. Pass the revision when paging."),
    row<a::FileRead>("files.read", "files", "mcp.files_read", "files.read",
                     "Read file metadata or a bounded UTF-8 excerpt.", "文本文件 文件预览 文本读取 sftp text read",
                     "By default returns byte count, revision, and no file body. Pass offset and limit to read text."),
    gated<a::FileWrite>(&file_write, "files.write", "files", "files.write", "files.write",
                        "Create or update a UTF-8 text file.", "文本文件 写入 保存 sftp text write",
                        "Returns the new content revision. Updating requires the previous revision and "
                        "create_only=false."),
    row<a::FilePath>("files.mkdir", "files", "files.mkdir", "files.write", "Create a directory.", "创建目录 mkdir sftp",
                     "Returns value=true after creating the directory."),
    row<a::Rename>("files.rename", "files", "files.rename", "files.write", "Rename an authorized file or directory.",
                   "文件改名 移动 rename sftp", "Returns value=true after the rename."),
    row<a::FilePath>("files.remove", "files", "files.remove", "files.write",
                     "Remove an authorized file or empty directory.", "删除文件 remove sftp",
                     "Returns value=true after removal."),
    row<a::Mode>("files.chmod", "files", "files.chmod", "files.write", "Change mode bits on an authorized path.",
                 "文件权限 chmod sftp", "Returns value=true after updating the mode."),
    row<a::SqlExport>("database.query.export", "sql", "mcp.database.query.export", "database.read+files.write",
                      "Stream a read-only SQL query into a new local CSV file.", "数据库 查询 完整结果 CSV 导出",
                      "Returns a query ID. Wait on database_query for progress and completion. The new file appears "
                      "only after success."),
    row<a::Id>("database.profile.get", "sql", "mcp.database.profile.get", "profiles.manage",
               "Get an authorized SQL connection configuration.", "数据库 配置详情",
               "Returns connection settings, credential presence and revision."),
    row<a::SqlProfileSave>("database.profile.save", "sql", "mcp.database.profile.save", "profiles.manage",
                           "Create or update an authorized SQL connection configuration.", "数据库 保存连接",
                           "Omit the profile ID to create. Edits require expected_revision. Passwords go to the "
                           "keychain."),
    row<a::ProfileId>("database.profile.test", "sql", "mcp.database.profile.test", "database.read",
                      "Test an authorized saved SQL connection.", "数据库 测试连接",
                      "Returns value=true after a successful connection probe."),
    row<a::WithRevision>("database.profile.delete", "sql", "mcp.database.profile.delete", "profiles.manage",
                         "Delete an authorized saved SQL connection.", "数据库 删除连接",
                         "Returns value=true. Close active sessions before deleting."),
    row<a::SavedQueryList>("database.saved.list", "sql", "mcp.database.saved.list", "database.read",
                           "List saved SQL queries without their text.", "数据库 查询收藏 列表",
                           "Returns up to ten summaries and next_offset. Use database.saved.get for the SQL."),
    row<a::SavedQueryId>("database.saved.get", "sql", "mcp.database.saved.get", "database.read",
                         "Read one saved SQL query.", "数据库 查询收藏 内容", "Returns the saved query and SQL text."),
    row<a::SavedQuerySave>("database.saved.save", "sql", "mcp.database.saved.save", "database.write",
                           "Create or update a query saved under an authorized SQL connection.", "数据库 保存查询",
                           "Returns the saved query summary and ID."),
    row<a::SavedQueryId>("database.saved.delete", "sql", "mcp.database.saved.delete", "database.write",
                         "Delete a saved SQL query.", "数据库 删除查询", "Returns value=true."),
    row<a::SqlFormat>("database.format", "sql", "mcp.database.format", "database.read",
                      "Format SQL using the dialect of a saved connection.", "数据库 SQL 格式化",
                      "Returns the formatted text."),
    row<a::SqlComplete>("database.complete", "sql", "mcp.database.complete", "database.read",
                        "Suggest SQL identifiers at a byte offset.", "数据库 SQL 补全",
                        "Returns a bounded set of completion candidates and the replacement range."),
    Action{"database.rows.mutate", "sql", "mcp.database.rows.mutate", "database.write",
           "Insert, update or delete rows in a SQL table.", "数据库 写入 更新 删除 sql edit mutate",
           "Returns the affected row count as value. Requires database.read and database.write.", &rows_mutate_schema,
           &rows_mutate},
    Action{"database.rows.import", "sql", "mcp.database.rows.import", "database.write",
           "Import typed rows into a SQL table.", "数据库 导入 数据 sql insert rows",
           "Returns the inserted row count as value. Requires database.read and database.write.", &rows_import_schema,
           &rows_import},
    row<a::Profile>("database.open", "sql", "mcp.database.open", "database.read",
                    "Open an authorized saved SQL connection in the background.",
                    "数据库连接 打开数据库 sql session connect",
                    "Returns the database session ID. This session belongs to the calling integration."),
    row<a::Browse>("database.browse", "sql", "mcp.database.browse", "database.read",
                   "Browse the schemas and objects of an open SQL connection.", "浏览数据库 表结构 对象列表 sql browse",
                   "Returns schemas or a page of objects with the next offset."),
    row<a::DescribeObject>("database.describe", "sql", "mcp.database.describe", "database.read",
                           "Describe one database object.", "数据库列 表结构 describe columns schema",
                           "Returns the table or view and its columns."),
    row<a::QueryStart>("database.query.start", "sql", "mcp.database.query.start", "database.read",
                       "Start a read-only SQL query.", "数据库查询 执行查询 select sql rows",
                       "Returns the query id. Use tarno_wait with database_query and the session_id, or "
                       "database.query.status."),
    row<a::QueryId>("database.query.status", "sql", "mcp.database.query.status", "database.read",
                    "Read a SQL query's state and result size.", "查询进度 行数 sql query status",
                    "Returns state, available rows, column count, error code and truncation. Row values are "
                    "retrieved separately."),
    row<a::QueryRows>("database.query.rows", "sql", "mcp.database.query.rows", "database.read",
                      "Read a bounded preview from an existing SQL result.",
                      "查询结果 数据库结果 下一页 sql rows preview",
                      "Returns selected columns and cells with an offset and truncation indicators."),
    row<a::QueryId>("database.query.cancel", "sql", "mcp.database.query.cancel", "database.read",
                    "Cancel an active SQL query.", "取消查询 sql cancel",
                    "Returns value=true after cancellation is requested."),
    row<a::QueryId>("database.query.release", "sql", "mcp.database.query.release", "database.read",
                    "Release a SQL result or cancel and release an active query.", "释放查询 sql release",
                    "Returns value=true after release."),
    row<a::Id>("database.close", "sql", "mcp.database.close", "database.read",
               "Close a SQL connection opened by this integration.", "关闭数据库 sql close",
               "Returns value=true after closing the session."),
    row<a::Id>("tunnels.start", "forwarding", "tunnels.start", "tunnels", "Start a saved forwarding rule.",
               "端口转发 启动 socks5 tunnel forward",
               "Returns the listener state, with listen_port for Android forwarding."),
    row<a::Id>("tunnels.stop", "forwarding", "tunnels.stop", "tunnels", "Stop a saved forwarding rule.",
               "端口转发 停止 socks5 tunnel forward", "Returns the resulting listener state."),
    row<a::LocalConsoleOpen>("local.shell.open", "local", "mcp.local.shell.open", "exec",
                             "Open an interactive local terminal owned by this integration.", "本机 终端 交互",
                             "Returns a console ID and initial state. Use resource.list with kind=local_shell."),
    row<a::Id>("local.shell.get", "local", "mcp.local.shell.get", "exec",
               "Check a local terminal owned by this integration.", "本机 终端 状态",
               "Returns status and the count of output bytes."),
    row<a::ConsoleRead>("local.shell.read", "local", "mcp.local.shell.read", "exec",
                        "Read a page of output from an owned local terminal.", "本机 终端 读取",
                        "Returns the selected output by byte cursor."),
    gated<a::ConsoleInput>(&console_input, "local.shell.input", "local", "mcp.local.shell.input", "exec",
                           "Send input and control keys to an owned local terminal.", "本机 终端 输入",
                           "Returns accepted after queueing input. Check the console output for results."),
    row<a::ConsoleResize>("local.shell.resize", "local", "mcp.local.shell.resize", "exec",
                          "Resize an owned local terminal.", "本机 终端 调整大小",
                          "Returns accepted after queueing the new dimensions."),
    row<a::Id>("local.shell.close", "local", "mcp.local.shell.close", "exec", "Close an owned local terminal.",
               "本机 终端 关闭", "Returns closing or closed."),
    row<a::SimplePage>("serial.ports", "serial", "mcp.serial.ports", "serial.manage",
                       "List attached serial port metadata.", "串口 端口 port list",
                       "Returns a bounded page of device paths and descriptions."),
    row<a::Id>("serial.get", "serial", "mcp.serial.get", "serial.manage", "Read one authorized serial profile.",
               "串口 配置详情 serial profile", "Returns baud rate, serial parameters and device path."),
    row<a::SerialSave>("serial.save", "serial", "mcp.serial.save", "serial.manage",
                       "Save a serial profile referencing an attached port.", "串口 保存 波特率 serial configure",
                       "Returns the saved profile and its ID. A new profile is added to the enrolling grant."),
    row<a::Id>("serial.delete", "serial", "mcp.serial.delete", "serial.manage", "Delete an authorized serial profile.",
               "串口 删除 serial remove", "Returns the profile ID and deletion acknowledgement."),
    row<a::ConsoleOpen>("serial.shell.open", "serial", "mcp.serial.shell.open", "serial.shell",
                        "Open a background serial console from a saved profile.", "串口 终端 serial console open",
                        "Returns a console ID and state. Supply a request_id to recover the same console on retry."),
    row<a::Id>("serial.shell.get", "serial", "mcp.serial.shell.get", "serial.shell",
               "Check a serial console and its output byte count.", "串口 状态 serial status",
               "Returns console state, exit code and output size."),
    row<a::ConsoleRead>("serial.shell.read", "serial", "mcp.serial.shell.read", "serial.shell",
                        "Read a bounded serial console output page.", "串口 输出 serial read",
                        "Returns text or base64 and the next byte cursor."),
    gated<a::ConsoleInput>(&console_input, "serial.shell.input", "serial", "mcp.serial.shell.input", "serial.shell",
                           "Send bytes to your serial console.", "串口 写入 数据 serial input",
                           "Returns accepted=true after queueing."),
    row<a::Id>("serial.shell.close", "serial", "mcp.serial.shell.close", "serial.shell",
               "Close your background serial console.", "串口 关闭 serial close", "Returns closed or closing."),
    row<a::Inventory>("resource.list", "resources", "mcp.inventory", "",
                      "Find authorized saved resources, SSH sessions and jobs.",
                      "资源清单 现有连接 已保存主机 会话查找 inventory search",
                      "Returns a small page of resource summaries and next_cursor. Each item has an ID, kind, state, "
                      "URI and actions."),
    row<a::ResourceId>("resource.get", "resources", "mcp.resource", "",
                       "Get a single authorized resource by kind and ID.", "资源详情 resource metadata",
                       "Returns one resource summary. Pass its ID to the appropriate action."),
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
