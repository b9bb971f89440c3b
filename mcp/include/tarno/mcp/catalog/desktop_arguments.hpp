#pragma once
// The argument records of the desktop actions: SSH authentication prompts,
// host keys, identities, the OpenSSH import, proxies, log parsers, the
// workspace, drafts, favorites, notifications, preferences, the
// configuration backup and the sync account. Like every record they check
// member names and JSON types only; the desktop handler decides the rest.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/protocol/proxy.hpp"
#include "tarno/protocol/workspace.hpp"

namespace tarno::mcp::catalog::arguments {

struct AuthChallenge {
  std::string challenge_id;
  friend constexpr auto json_record(json::tag<AuthChallenge>) {
    return json::record<AuthChallenge>("AuthChallenge", json::field("challenge_id", &AuthChallenge::challenge_id));
  }
};

struct AuthResponse {
  std::string challenge_id;
  std::vector<std::string> responses;
  std::optional<std::string> password;
  friend constexpr auto json_record(json::tag<AuthResponse>) {
    return json::record<AuthResponse>("AuthResponse", json::field("challenge_id", &AuthResponse::challenge_id),
                                      json::field("responses", &AuthResponse::responses),
                                      json::field("password", &AuthResponse::password));
  }
};

struct SshImportPreview {
  std::string text;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<SshImportPreview>) {
    return json::record<SshImportPreview>("SshImportPreview", json::field("text", &SshImportPreview::text),
                                          json::field("offset", &SshImportPreview::offset));
  }
};

struct SshImport {
  std::string text;
  std::vector<std::string> names;
  friend constexpr auto json_record(json::tag<SshImport>) {
    return json::record<SshImport>("SshImport", json::field("text", &SshImport::text),
                                   json::field("names", &SshImport::names));
  }
};

struct IdentitySave {
  protocol::Identity identity;
  std::optional<std::string> private_key;
  std::optional<std::string> secret;
  std::optional<bool> remember_passphrase;
  friend constexpr auto json_record(json::tag<IdentitySave>) {
    return json::record<IdentitySave>("IdentitySave", json::field("identity", &IdentitySave::identity),
                                      json::field("private_key", &IdentitySave::private_key),
                                      json::field("secret", &IdentitySave::secret),
                                      json::field("remember_passphrase", &IdentitySave::remember_passphrase));
  }
};

struct TrustAccept {
  std::string trust_id;
  std::string fingerprint;
  friend constexpr auto json_record(json::tag<TrustAccept>) {
    return json::record<TrustAccept>("TrustAccept", json::field("trust_id", &TrustAccept::trust_id),
                                     json::field("fingerprint", &TrustAccept::fingerprint));
  }
};

struct KnownHostEdit {
  std::string id;
  std::string fingerprint;
  friend constexpr auto json_record(json::tag<KnownHostEdit>) {
    return json::record<KnownHostEdit>("KnownHostEdit", json::field("id", &KnownHostEdit::id),
                                       json::field("fingerprint", &KnownHostEdit::fingerprint));
  }
};

struct ProxySave {
  protocol::proxy::ProxyProfile proxy;
  std::optional<std::string> secret;
  std::optional<std::string> expected_revision;
  friend constexpr auto json_record(json::tag<ProxySave>) {
    return json::record<ProxySave>("ProxySave", json::field("proxy", &ProxySave::proxy),
                                   json::field("secret", &ProxySave::secret),
                                   json::field("expected_revision", &ProxySave::expected_revision));
  }
};

struct ProxyTest {
  std::string id;
  std::string target_address;
  std::uint16_t target_port = 0;
  friend constexpr auto json_record(json::tag<ProxyTest>) {
    return json::record<ProxyTest>("ProxyTest", json::field("id", &ProxyTest::id),
                                   json::field("target_address", &ProxyTest::target_address),
                                   json::field("target_port", &ProxyTest::target_port));
  }
};

struct LogParserDraft {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> pattern;
  std::optional<std::string> template_;
  std::optional<std::string> json_field;
  friend constexpr auto json_record(json::tag<LogParserDraft>) {
    return json::record<LogParserDraft>(
        "LogParserDraft", json::field("id", &LogParserDraft::id), json::field("name", &LogParserDraft::name),
        json::field("pattern", &LogParserDraft::pattern), json::field("template", &LogParserDraft::template_),
        json::field("json_field", &LogParserDraft::json_field));
  }
};

struct ParserSave {
  LogParserDraft parser;
  friend constexpr auto json_record(json::tag<ParserSave>) {
    return json::record<ParserSave>("ParserSave", json::field("parser", &ParserSave::parser));
  }
};

struct ParserPreview {
  LogParserDraft parser;
  std::string sample;
  friend constexpr auto json_record(json::tag<ParserPreview>) {
    return json::record<ParserPreview>("ParserPreview", json::field("parser", &ParserPreview::parser),
                                       json::field("sample", &ParserPreview::sample));
  }
};

struct NotificationsList {
  std::optional<std::uint64_t> after;
  friend constexpr auto json_record(json::tag<NotificationsList>) {
    return json::record<NotificationsList>("NotificationsList", json::field("after", &NotificationsList::after));
  }
};

struct NotificationEdit {
  std::string id;
  std::string action;
  std::optional<std::uint64_t> until;
  friend constexpr auto json_record(json::tag<NotificationEdit>) {
    return json::record<NotificationEdit>("NotificationEdit", json::field("id", &NotificationEdit::id),
                                          json::field("action", &NotificationEdit::action),
                                          json::field("until", &NotificationEdit::until));
  }
};

struct WindowTabs {
  std::string window_id;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<WindowTabs>) {
    return json::record<WindowTabs>("WindowTabs", json::field("window_id", &WindowTabs::window_id),
                                    json::field("offset", &WindowTabs::offset));
  }
};

struct WorkspaceEdit {
  std::string instance_id;
  std::uint64_t expected_revision = 0;
  protocol::workspace::WorkspaceOperation operation;
  friend constexpr auto json_record(json::tag<WorkspaceEdit>) {
    return json::record<WorkspaceEdit>("WorkspaceEdit", json::field("instance_id", &WorkspaceEdit::instance_id),
                                       json::field("expected_revision", &WorkspaceEdit::expected_revision),
                                       json::field("operation", &WorkspaceEdit::operation));
  }
};

struct DraftRead {
  std::string id;
  std::optional<bool> baseline;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<DraftRead>) {
    return json::record<DraftRead>("DraftRead", json::field("id", &DraftRead::id),
                                   json::field("baseline", &DraftRead::baseline),
                                   json::field("offset", &DraftRead::offset), json::field("limit", &DraftRead::limit));
  }
};

struct DraftDelete {
  std::string id;
  std::uint64_t expected_version = 0;
  friend constexpr auto json_record(json::tag<DraftDelete>) {
    return json::record<DraftDelete>("DraftDelete", json::field("id", &DraftDelete::id),
                                     json::field("expected_version", &DraftDelete::expected_version));
  }
};

struct FavoriteSave {
  std::optional<std::string> id;
  std::string title;
  std::string command;
  friend constexpr auto json_record(json::tag<FavoriteSave>) {
    return json::record<FavoriteSave>("FavoriteSave", json::field("id", &FavoriteSave::id),
                                      json::field("title", &FavoriteSave::title),
                                      json::field("command", &FavoriteSave::command));
  }
};

struct SettingsGet {
  std::string section;
  friend constexpr auto json_record(json::tag<SettingsGet>) {
    return json::record<SettingsGet>("SettingsGet", json::field("section", &SettingsGet::section));
  }
};

struct ShortcutBinding {
  std::string key;
  std::vector<std::string> modifiers;
  friend constexpr auto json_record(json::tag<ShortcutBinding>) {
    return json::record<ShortcutBinding>("ShortcutBinding", json::field("key", &ShortcutBinding::key),
                                         json::field("modifiers", &ShortcutBinding::modifiers));
  }
};

struct ShortcutConfiguration {
  std::uint32_t version = 0;
  bool global_enabled = false;
  std::map<std::string, std::vector<ShortcutBinding>> overrides;
  friend constexpr auto json_record(json::tag<ShortcutConfiguration>) {
    using S = ShortcutConfiguration;
    return json::record<S>("ShortcutConfiguration", json::field("version", &S::version),
                           json::field("global_enabled", &S::global_enabled), json::field("overrides", &S::overrides));
  }
};

struct SettingsEdit {
  std::optional<std::string> theme;
  std::optional<std::string> language;
  std::optional<std::string> font;
  std::optional<std::uint8_t> font_size;
  std::optional<std::uint32_t> scrollback;
  std::optional<bool> recording;
  std::optional<bool> ssh_disk_history;
  std::optional<bool> follow_terminal;
  std::optional<ShortcutConfiguration> keybindings;
  std::optional<std::uint64_t> expected_keybindings_revision;
  friend constexpr auto json_record(json::tag<SettingsEdit>) {
    using S = SettingsEdit;
    return json::record<S>("SettingsEdit", json::field("theme", &S::theme), json::field("language", &S::language),
                           json::field("font", &S::font), json::field("font_size", &S::font_size),
                           json::field("scrollback", &S::scrollback), json::field("recording", &S::recording),
                           json::field("ssh_disk_history", &S::ssh_disk_history),
                           json::field("follow_terminal", &S::follow_terminal),
                           json::field("keybindings", &S::keybindings),
                           json::field("expected_keybindings_revision", &S::expected_keybindings_revision));
  }
};

struct LocalPath {
  std::string path;
  friend constexpr auto json_record(json::tag<LocalPath>) {
    return json::record<LocalPath>("LocalPath", json::field("path", &LocalPath::path));
  }
};

struct RestoreConfiguration {
  std::string path;
  bool confirm = false;
  friend constexpr auto json_record(json::tag<RestoreConfiguration>) {
    return json::record<RestoreConfiguration>("RestoreConfiguration", json::field("path", &RestoreConfiguration::path),
                                              json::field("confirm", &RestoreConfiguration::confirm));
  }
};

struct SyncResolve {
  std::string id;
  std::int64_t version = 0;
  std::string choice;
  friend constexpr auto json_record(json::tag<SyncResolve>) {
    return json::record<SyncResolve>("SyncResolve", json::field("id", &SyncResolve::id),
                                     json::field("version", &SyncResolve::version),
                                     json::field("choice", &SyncResolve::choice));
  }
};

struct VaultUnlock {
  std::string password;
  std::optional<bool> remember;
  friend constexpr auto json_record(json::tag<VaultUnlock>) {
    return json::record<VaultUnlock>("VaultUnlock", json::field("password", &VaultUnlock::password),
                                     json::field("remember", &VaultUnlock::remember));
  }
};

struct Confirm {
  bool confirm = false;
  friend constexpr auto json_record(json::tag<Confirm>) {
    return json::record<Confirm>("Confirm", json::field("confirm", &Confirm::confirm));
  }
};

// groups.edit_tree: one edit of a group tree, its operation flattened into
// the arguments object beside `scope` and `confirm_inheritance`.
struct GroupEdit {
  enum class Op { create, rename, remove, move };
  std::optional<std::string> scope;
  std::optional<std::string> confirm_inheritance;
  Op op = Op::create;
  std::optional<std::string> parent, name, path, node, from, before, after;
  std::vector<std::string> siblings;
};

std::expected<GroupEdit, std::string> read_group_edit(const json::Value& arguments);

}  // namespace tarno::mcp::catalog::arguments

namespace tarno::mcp::catalog {

json::Value group_edit_schema();
Validated group_edit(json::Value arguments);

}  // namespace tarno::mcp::catalog
