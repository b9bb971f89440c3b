#pragma once
// The argument records of the catalog actions. A record checks the shape of
// an action's arguments and publishes their schema; it never changes them:
// the validator reads a copy and the core method receives the arguments as
// the agent sent them. Every record refuses members it does not declare.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/serial.hpp"

namespace tarno::mcp::catalog::arguments {

// ---- Shared records ----

enum class Encoding { text, base64 };
constexpr auto json_enum(json::tag<Encoding>) {
  using enum Encoding;
  return json::enumeration<Encoding>("Encoding", {{text, "text"}, {base64, "base64"}});
}

struct Empty {
  friend constexpr auto json_record(json::tag<Empty>) { return json::record<Empty>("Empty"); }
};

struct Id {
  std::string id;
  friend constexpr auto json_record(json::tag<Id>) { return json::record<Id>("Id", json::field("id", &Id::id)); }
};

struct ProfileId {
  std::string profile_id;
  friend constexpr auto json_record(json::tag<ProfileId>) {
    return json::record<ProfileId>("ProfileId", json::field("profile_id", &ProfileId::profile_id));
  }
};

struct OffsetPage {
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<OffsetPage>) {
    return json::record<OffsetPage>("OffsetPage", json::field("offset", &OffsetPage::offset));
  }
};

struct Inventory {
  std::optional<std::string> kind, query, group, state, cursor;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<Inventory>) {
    return json::record<Inventory>(
        "Inventory",
        json::field("kind", &Inventory::kind)
            .describe("local, local_shell, ssh_host, ssh_session, operation_recording, execution, forward, "
                      "database_profile, database_session, redis_profile, redis_session, transfer, android_device, "
                      "android_shell, android_install, log_source, log_session, serial_profile, or serial_session"),
        json::field("query", &Inventory::query).describe("Match a name, group, or target."),
        json::field("group", &Inventory::group), json::field("state", &Inventory::state),
        json::field("cursor", &Inventory::cursor).describe("Opaque cursor returned for the same filters."),
        json::field("limit", &Inventory::limit)
            .as<std::optional<json::usize>>()
            .describe("Default 6, maximum 20. The byte budget may shorten a page."));
  }
};

struct SimplePage {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> revision;
  friend constexpr auto json_record(json::tag<SimplePage>) {
    return json::record<SimplePage>("SimplePage", json::field("offset", &SimplePage::offset),
                                    json::field("limit", &SimplePage::limit).as<std::optional<json::usize>>(),
                                    json::field("revision", &SimplePage::revision));
  }
};

struct WithRevision {
  std::string id;
  std::string expected_revision;
  friend constexpr auto json_record(json::tag<WithRevision>) {
    return json::record<WithRevision>("WithRevision", json::field("id", &WithRevision::id),
                                      json::field("expected_revision", &WithRevision::expected_revision));
  }
};

struct ResourceId {
  std::string kind;
  std::string id;
  friend constexpr auto json_record(json::tag<ResourceId>) {
    return json::record<ResourceId>("ResourceId", json::field("kind", &ResourceId::kind),
                                    json::field("id", &ResourceId::id));
  }
};

struct Target {
  std::string target;
  friend constexpr auto json_record(json::tag<Target>) {
    return json::record<Target>(
        "Target", json::field("target", &Target::target).describe("Authorized host ID from resource.list."));
  }
};

// ---- Hosts, groups and connections ----

struct CreateHost {
  std::string name;
  std::string address;
  std::string username;
  std::optional<std::uint16_t> port;
  std::optional<std::string> group;
  std::optional<std::string> auth;
  std::optional<std::string> identity_id;
  std::optional<std::string> proxy_id;
  std::optional<std::vector<std::string>> jumps;
  friend constexpr auto json_record(json::tag<CreateHost>) {
    return json::record<CreateHost>(
        "CreateHost", json::field("name", &CreateHost::name), json::field("address", &CreateHost::address),
        json::field("username", &CreateHost::username), json::field("port", &CreateHost::port),
        json::field("group", &CreateHost::group), json::field("auth", &CreateHost::auth),
        json::field("identity_id", &CreateHost::identity_id), json::field("proxy_id", &CreateHost::proxy_id),
        json::field("jumps", &CreateHost::jumps));
  }
};

struct HostEdit {
  std::string id;
  std::string expected_revision;
  std::optional<std::string> address;
  std::optional<std::string> username;
  std::optional<std::uint16_t> port;
  std::optional<std::vector<std::string>> jumps;
  std::optional<std::uint16_t> timeout;
  std::optional<std::uint16_t> keepalive;
  std::optional<std::uint16_t> keepalive_max;
  std::optional<bool> shell_integration;
  std::optional<bool> system_monitoring;
  std::optional<std::string> proxy_id;
  std::optional<bool> clear_proxy;
  std::optional<std::string> auth;
  std::optional<std::string> identity_id;
  std::optional<bool> clear_identity;
  friend constexpr auto json_record(json::tag<HostEdit>) {
    return json::record<HostEdit>(
        "HostEdit", json::field("id", &HostEdit::id), json::field("expected_revision", &HostEdit::expected_revision),
        json::field("address", &HostEdit::address), json::field("username", &HostEdit::username),
        json::field("port", &HostEdit::port), json::field("jumps", &HostEdit::jumps),
        json::field("timeout", &HostEdit::timeout), json::field("keepalive", &HostEdit::keepalive),
        json::field("keepalive_max", &HostEdit::keepalive_max),
        json::field("shell_integration", &HostEdit::shell_integration),
        json::field("system_monitoring", &HostEdit::system_monitoring), json::field("proxy_id", &HostEdit::proxy_id),
        json::field("clear_proxy", &HostEdit::clear_proxy), json::field("auth", &HostEdit::auth),
        json::field("identity_id", &HostEdit::identity_id), json::field("clear_identity", &HostEdit::clear_identity));
  }
};

struct RenameHost {
  std::string id;
  std::string name;
  std::string expected_revision;
  friend constexpr auto json_record(json::tag<RenameHost>) {
    return json::record<RenameHost>("RenameHost", json::field("id", &RenameHost::id),
                                    json::field("name", &RenameHost::name),
                                    json::field("expected_revision", &RenameHost::expected_revision));
  }
};

struct MoveHost {
  std::string id;
  std::string group;
  std::string expected_revision;
  friend constexpr auto json_record(json::tag<MoveHost>) {
    return json::record<MoveHost>("MoveHost", json::field("id", &MoveHost::id), json::field("group", &MoveHost::group),
                                  json::field("expected_revision", &MoveHost::expected_revision));
  }
};

struct Name {
  std::string name;
  friend constexpr auto json_record(json::tag<Name>) {
    return json::record<Name>("Name", json::field("name", &Name::name));
  }
};

struct GroupList {
  std::optional<std::string> scope;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<GroupList>) {
    return json::record<GroupList>("GroupList", json::field("scope", &GroupList::scope),
                                   json::field("offset", &GroupList::offset));
  }
};

struct HostProbe {
  std::string id;
  std::optional<std::string> password;
  friend constexpr auto json_record(json::tag<HostProbe>) {
    return json::record<HostProbe>("HostProbe", json::field("id", &HostProbe::id),
                                   json::field("password", &HostProbe::password));
  }
};

struct ConnectionOpen {
  std::string target;
  std::optional<std::string> password;
  friend constexpr auto json_record(json::tag<ConnectionOpen>) {
    return json::record<ConnectionOpen>("ConnectionOpen", json::field("target", &ConnectionOpen::target),
                                        json::field("password", &ConnectionOpen::password));
  }
};

// ---- Saved terminal profiles of an SSH host ----

struct SshProfileId {
  std::string id;
  std::string profile_id;
  friend constexpr auto json_record(json::tag<SshProfileId>) {
    return json::record<SshProfileId>("SshProfileId", json::field("id", &SshProfileId::id),
                                      json::field("profile_id", &SshProfileId::profile_id));
  }
};

// The terminal profile as an agent supplies it; read from an object or, by
// position, from an array of exactly five elements.
struct SshProfileDraft {
  std::optional<std::string> id;
  std::string name;
  std::string directory;
  std::string command;
  bool run_on_reconnect = false;
  friend constexpr auto json_record(json::tag<SshProfileDraft>) {
    return json::record<SshProfileDraft>(
        "SshProfileDraft", json::field("id", &SshProfileDraft::id), json::field("name", &SshProfileDraft::name),
        json::field("directory", &SshProfileDraft::directory), json::field("command", &SshProfileDraft::command),
        json::field("run_on_reconnect", &SshProfileDraft::run_on_reconnect));
  }
};

struct SshProfileSave {
  std::string id;
  std::string expected_revision;
  SshProfileDraft profile;
  friend constexpr auto json_record(json::tag<SshProfileSave>) {
    return json::record<SshProfileSave>("SshProfileSave", json::field("id", &SshProfileSave::id),
                                        json::field("expected_revision", &SshProfileSave::expected_revision),
                                        json::field("profile", &SshProfileSave::profile));
  }
};

struct SshProfileDelete {
  std::string id;
  std::string profile_id;
  std::string expected_revision;
  friend constexpr auto json_record(json::tag<SshProfileDelete>) {
    return json::record<SshProfileDelete>("SshProfileDelete", json::field("id", &SshProfileDelete::id),
                                          json::field("profile_id", &SshProfileDelete::profile_id),
                                          json::field("expected_revision", &SshProfileDelete::expected_revision));
  }
};

// ---- Persistent remote sessions ----

struct CreateRemoteSession {
  std::string target;
  std::string request_id;
  friend constexpr auto json_record(json::tag<CreateRemoteSession>) {
    return json::record<CreateRemoteSession>(
        "CreateRemoteSession", json::field("target", &CreateRemoteSession::target),
        json::field("request_id", &CreateRemoteSession::request_id)
            .describe("Unique ID for this creation, 1\u2013128 bytes. Reuse it only to retry the same creation."));
  }
};

inline constexpr std::string_view kRemoteSessionKeyText =
    "Session key returned by remote_sessions.list or remote_sessions.create.";

struct RemoteSessionKey {
  std::string target;
  std::string key;
  friend constexpr auto json_record(json::tag<RemoteSessionKey>) {
    return json::record<RemoteSessionKey>("RemoteSessionKey", json::field("target", &RemoteSessionKey::target),
                                          json::field("key", &RemoteSessionKey::key).describe(kRemoteSessionKeyText));
  }
};

struct RenameRemoteSession {
  std::string target;
  std::string key;
  std::string name;
  friend constexpr auto json_record(json::tag<RenameRemoteSession>) {
    return json::record<RenameRemoteSession>(
        "RenameRemoteSession", json::field("target", &RenameRemoteSession::target),
        json::field("key", &RenameRemoteSession::key).describe(kRemoteSessionKeyText),
        json::field("name", &RenameRemoteSession::name).describe("New name, up to 64 bytes."));
  }
};

// ---- SSH terminals ----

struct OpenSession {
  std::string target;
  std::optional<std::string> request_id;
  std::optional<std::string> remote_session_key;
  std::optional<std::string> terminal_profile_id;
  std::optional<bool> run_startup;
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;
  friend constexpr auto json_record(json::tag<OpenSession>) {
    using S = OpenSession;
    return json::record<S>(
        "OpenSession", json::field("target", &S::target),
        json::field("request_id", &S::request_id).describe("Retry with the same ID to recover the original shell."),
        json::field("remote_session_key", &S::remote_session_key)
            .describe("Persistent session key from remote_sessions.list or .create. Requires the remote_sessions "
                      "grant and replaces the saved-profile options."),
        json::field("terminal_profile_id", &S::terminal_profile_id),
        json::field("run_startup", &S::run_startup).describe("Execute the saved startup command with the exec grant."),
        json::field("task_id", &S::task_id)
            .describe("Reuse the same six-character uppercase ASCII letter-and-digit ID for one task."),
        json::field("task_title", &S::task_title)
            .describe("Optional display title of the task, up to 120 characters. Requires task_id."));
  }
};

struct Generation {
  std::string id;
  std::uint64_t generation = 0;
  friend constexpr auto json_record(json::tag<Generation>) {
    return json::record<Generation>("Generation", json::field("id", &Generation::id),
                                    json::field("generation", &Generation::generation));
  }
};

struct Resize {
  std::string id;
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend constexpr auto json_record(json::tag<Resize>) {
    return json::record<Resize>("Resize", json::field("id", &Resize::id),
                                json::field("generation", &Resize::generation), json::field("cols", &Resize::cols),
                                json::field("rows", &Resize::rows));
  }
};

struct SessionInput {
  std::string id;
  std::uint64_t generation = 0;
  std::optional<std::string> text;
  std::optional<std::string> data;
  friend constexpr auto json_record(json::tag<SessionInput>) {
    return json::record<SessionInput>(
        "SessionInput", json::field("id", &SessionInput::id), json::field("generation", &SessionInput::generation),
        json::field("text", &SessionInput::text)
            .describe("Text to send verbatim. Include a newline to submit a shell line."),
        json::field("data", &SessionInput::data)
            .describe("Base64 bytes, including control keys. Supply either text or data."));
  }
};

struct SessionRead {
  std::string id;
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<Encoding> encoding;
  friend constexpr auto json_record(json::tag<SessionRead>) {
    return json::record<SessionRead>("SessionRead", json::field("id", &SessionRead::id),
                                     json::field("cursor", &SessionRead::cursor),
                                     json::field("limit", &SessionRead::limit)
                                         .as<std::optional<json::usize>>()
                                         .describe("Maximum output bytes. 4096 by default, up to 32768."),
                                     json::field("encoding", &SessionRead::encoding));
  }
};

struct SessionScreen {
  std::string id;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<SessionScreen>) {
    return json::record<SessionScreen>("SessionScreen", json::field("id", &SessionScreen::id),
                                       json::field("limit", &SessionScreen::limit)
                                           .as<std::optional<json::usize>>()
                                           .describe("Maximum visible text bytes. 4096 by default, up to 32768."));
  }
};

// ---- Command executions ----

enum class Stream { stdout_, stderr_ };
constexpr auto json_enum(json::tag<Stream>) {
  using enum Stream;
  return json::enumeration<Stream>("Stream", {{stdout_, "stdout"}, {stderr_, "stderr"}});
}

struct ExecOutput {
  std::string id;
  std::optional<Stream> stream;
  std::optional<std::uint64_t> cursor;
  std::optional<bool> tail;
  std::optional<std::uint64_t> limit;
  std::optional<Encoding> encoding;
  friend constexpr auto json_record(json::tag<ExecOutput>) {
    return json::record<ExecOutput>("ExecOutput", json::field("id", &ExecOutput::id),
                                    json::field("stream", &ExecOutput::stream),
                                    json::field("cursor", &ExecOutput::cursor), json::field("tail", &ExecOutput::tail),
                                    json::field("limit", &ExecOutput::limit)
                                        .as<std::optional<json::usize>>()
                                        .describe("Maximum output bytes. 4096 by default, up to 32768."),
                                    json::field("encoding", &ExecOutput::encoding));
  }
};

struct Rotate {
  std::string expected_namespace;
  bool acknowledge_unknown_results = false;
  friend constexpr auto json_record(json::tag<Rotate>) {
    return json::record<Rotate>("Rotate", json::field("expected_namespace", &Rotate::expected_namespace),
                                json::field("acknowledge_unknown_results", &Rotate::acknowledge_unknown_results));
  }
};

// ---- Tunnels ----

struct SaveForward {
  protocol::ForwardRule rule;
  std::optional<std::string> expected_revision;
  friend constexpr auto json_record(json::tag<SaveForward>) {
    return json::record<SaveForward>("SaveForward", json::field("rule", &SaveForward::rule),
                                     json::field("expected_revision", &SaveForward::expected_revision));
  }
};

// ---- Operation log ----

struct JournalList {
  std::string target;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<JournalList>) {
    return json::record<JournalList>("JournalList", json::field("target", &JournalList::target),
                                     json::field("offset", &JournalList::offset));
  }
};

struct JournalId {
  std::string target;
  std::string id;
  friend constexpr auto json_record(json::tag<JournalId>) {
    return json::record<JournalId>("JournalId", json::field("target", &JournalId::target),
                                   json::field("id", &JournalId::id));
  }
};

struct JournalRead {
  std::string target;
  std::string id;
  std::optional<std::uint64_t> cursor;
  friend constexpr auto json_record(json::tag<JournalRead>) {
    return json::record<JournalRead>("JournalRead", json::field("target", &JournalRead::target),
                                     json::field("id", &JournalRead::id), json::field("cursor", &JournalRead::cursor));
  }
};

// ---- Files ----

struct Directory {
  std::string target;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> listing_revision;
  friend constexpr auto json_record(json::tag<Directory>) {
    return json::record<Directory>("Directory", json::field("target", &Directory::target),
                                   json::field("path", &Directory::path), json::field("offset", &Directory::offset),
                                   json::field("limit", &Directory::limit).as<std::optional<json::usize>>(),
                                   json::field("listing_revision", &Directory::listing_revision));
  }
};

struct FilePath {
  std::string target;
  std::string path;
  friend constexpr auto json_record(json::tag<FilePath>) {
    return json::record<FilePath>("FilePath", json::field("target", &FilePath::target),
                                  json::field("path", &FilePath::path));
  }
};

struct FileRead {
  std::string target;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> revision;
  friend constexpr auto json_record(json::tag<FileRead>) {
    return json::record<FileRead>("FileRead", json::field("target", &FileRead::target),
                                  json::field("path", &FileRead::path),
                                  json::field("offset", &FileRead::offset)
                                      .as<std::optional<json::usize>>()
                                      .describe("UTF-8 byte offset from the previous result."),
                                  json::field("limit", &FileRead::limit)
                                      .as<std::optional<json::usize>>()
                                      .describe("Number of UTF-8 bytes to read. Omit to get only metadata."),
                                  json::field("revision", &FileRead::revision));
  }
};

struct FileWrite {
  std::string target;
  std::string path;
  std::string text;
  std::optional<std::string> revision;
  std::optional<bool> create_only;
  friend constexpr auto json_record(json::tag<FileWrite>) {
    return json::record<FileWrite>("FileWrite", json::field("target", &FileWrite::target),
                                   json::field("path", &FileWrite::path), json::field("text", &FileWrite::text),
                                   json::field("revision", &FileWrite::revision),
                                   json::field("create_only", &FileWrite::create_only)
                                       .describe("Defaults to true. Existing files require false and a revision."));
  }
};

struct Rename {
  std::string target;
  std::string path;
  std::string new_path;
  friend constexpr auto json_record(json::tag<Rename>) {
    return json::record<Rename>("Rename", json::field("target", &Rename::target), json::field("path", &Rename::path),
                                json::field("new_path", &Rename::new_path));
  }
};

struct Mode {
  std::string target;
  std::string path;
  std::uint32_t mode = 0;
  friend constexpr auto json_record(json::tag<Mode>) {
    return json::record<Mode>("Mode", json::field("target", &Mode::target), json::field("path", &Mode::path),
                              json::field("mode", &Mode::mode));
  }
};

// ---- Consoles ----

struct ConsoleOpen {
  std::string id;
  std::optional<std::string> request_id;
  friend constexpr auto json_record(json::tag<ConsoleOpen>) {
    return json::record<ConsoleOpen>("ConsoleOpen", json::field("id", &ConsoleOpen::id),
                                     json::field("request_id", &ConsoleOpen::request_id));
  }
};

struct ConsoleRead {
  std::string id;
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<bool> tail;
  std::optional<Encoding> encoding;
  friend constexpr auto json_record(json::tag<ConsoleRead>) {
    return json::record<ConsoleRead>(
        "ConsoleRead", json::field("id", &ConsoleRead::id), json::field("cursor", &ConsoleRead::cursor),
        json::field("limit", &ConsoleRead::limit).as<std::optional<json::usize>>(),
        json::field("tail", &ConsoleRead::tail), json::field("encoding", &ConsoleRead::encoding));
  }
};

struct ConsoleInput {
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> data;
  friend constexpr auto json_record(json::tag<ConsoleInput>) {
    return json::record<ConsoleInput>("ConsoleInput", json::field("id", &ConsoleInput::id),
                                      json::field("text", &ConsoleInput::text),
                                      json::field("data", &ConsoleInput::data));
  }
};

struct ConsoleResize {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend constexpr auto json_record(json::tag<ConsoleResize>) {
    return json::record<ConsoleResize>("ConsoleResize", json::field("id", &ConsoleResize::id),
                                       json::field("cols", &ConsoleResize::cols),
                                       json::field("rows", &ConsoleResize::rows));
  }
};

struct LocalConsoleOpen {
  std::optional<std::string> cwd;
  std::optional<std::string> request_id;
  friend constexpr auto json_record(json::tag<LocalConsoleOpen>) {
    return json::record<LocalConsoleOpen>("LocalConsoleOpen", json::field("cwd", &LocalConsoleOpen::cwd),
                                          json::field("request_id", &LocalConsoleOpen::request_id));
  }
};

struct SerialSave {
  protocol::serial::SerialProfile profile;
  friend constexpr auto json_record(json::tag<SerialSave>) {
    return json::record<SerialSave>("SerialSave", json::field("profile", &SerialSave::profile));
  }
};

}  // namespace tarno::mcp::catalog::arguments
