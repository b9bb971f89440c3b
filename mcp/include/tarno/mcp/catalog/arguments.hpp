#pragma once
// The argument records of the catalog actions. A record checks the shape of
// an action's arguments and publishes their schema; it never changes them:
// the validator reads a copy and the core method receives the arguments as
// the agent sent them. Every record refuses members it does not declare.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"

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

}  // namespace tarno::mcp::catalog::arguments
