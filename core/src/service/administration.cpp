// The administration family: settings.update, grants.*, identities.*.
#include "tarno/core/service/administration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/android/install_jobs.hpp"
#include "tarno/core/config/shortcut.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/config/imported_key.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/core/service/settings.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/protocol/capabilities.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/protocol/settings.hpp"
#include "rpc/token_files.hpp"
#include "service/mcp/consoles.hpp"

namespace tarno::core::service::administration {

namespace {

namespace fs = std::filesystem;
using protocol::Error;
using protocol::Grant;
using protocol::Identity;
using protocol::RpcError;
using Result = std::expected<json::Value, RpcError>;

// The store kind that holds unfinished keychain changes, keyed by identity ID. save_identity also
// answers this same word as its error code while such a record exists.
constexpr std::string_view kPending = "credential_pending";
constexpr std::string_view kUnknownResult = "keychain_result_unknown";
// Limits count bytes, not characters, and are inclusive: a name of 256 bytes passes and one of 257
// is refused.
constexpr std::size_t kMaxGrantText = 256;
constexpr std::size_t kMaxGrantHosts = 1024;
constexpr std::size_t kMaxSecretBytes = 65'536;

RpcError invalid(std::string_view key, std::vector<std::string> args = {}) {
  return RpcError::localized("invalid_input", key, std::move(args));
}

RpcError invalid_identity_id() { return RpcError("invalid_input", "Invalid identity ID"); }

const json::Value& member(const json::Value& params, std::string_view key) { return dispatch::member(params, key); }

// Accepts a non-negative integer whether it is held as signed or unsigned; -1, 3.0 and a missing
// member all come back as no value.
std::optional<std::uint64_t> non_negative(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The member when it is a non-empty string.
std::optional<std::string_view> text_param(const json::Value& params, std::string_view key) {
  const auto& value = member(params, key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  // A view into params, not a copy, so it is valid only while params is alive and unchanged.
  return std::string_view(value.get_ref<const std::string&>());
}

// Blank after trimming Unicode white space.
bool blank(std::string_view text) {
  static constexpr std::array<std::string_view, 16> kWide{
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87"};
  static constexpr std::array<std::string_view, 3> kWideMore{"\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A"};
  while (!text.empty()) {
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      text.remove_prefix(1);
      continue;
    }
    // Removes the sequence as it tests for it, so any_of stops at the first match with the text
    // already advanced. The outer loop then starts over, because ASCII white space may follow.
    auto skip = [&](std::string_view space) {
      if (!text.starts_with(space)) return false;
      text.remove_prefix(space.size());
      return true;
    };
    if (std::any_of(kWide.begin(), kWide.end(), skip) || std::any_of(kWideMore.begin(), kWideMore.end(), skip))
      continue;
    // The first character that is no white space settles it, so the rest of a long name is not
    // scanned.
    return false;
  }
  // Also reached at once for an empty text, which therefore counts as blank.
  return true;
}

// ---- settings.update ----

Result update_settings(Core& core, const json::Value& params) {
  // Held from reading the settings to storing them, so that two updates cannot both pass the
  // revision check against the same stored state.
  std::lock_guard lock(core.administration_lock);
  if (!params.is_object()) return std::unexpected(invalid("core.settings.must.be.an.object.d39f6318"));
  // All edits below go to this copy. A refusal at any step before the put leaves the stored
  // settings as they were, with no partial update.
  auto current = core.settings();
  if (!current) return std::unexpected(failure(current.error()));
  json::Value settings = std::move(*current);

  if (params.contains("keybindings")) {
    // Optimistic check for key bindings: the caller names the revision it edited. With 4 stored, a
    // request expecting 4 passes and stores 5; a second one still expecting 4 gets
    // settings_conflict. Both sides absent also match, and the revision then starts at 1.
    const auto expected = non_negative(member(params, "expected_keybindings_revision"));
    const auto stored = non_negative(member(settings, "keybindings_revision"));
    if (expected != stored) return std::unexpected(RpcError::localized("settings_conflict", "shortcut.changed"));
    settings["keybindings_revision"] = stored ? *stored + 1 : 1;
  }

  // A shallow merge: each value given replaces the stored one whole, and keys the settings do not
  // already have are refused. The revision itself may not be set by the caller, since only the
  // step above advances it, and the expected revision is skipped because it is no setting.
  for (const auto& [key, value] : params.items()) {
    if (key == "keybindings_revision") return std::unexpected(invalid("shortcut.invalid"));
    if (key == "expected_keybindings_revision") continue;
    if (!settings.contains(key)) return std::unexpected(invalid("core.unknown.setting.key.b20f1c52", {key}));
    settings[key] = value;
  }

  // Taken from the merged settings, so the stored shortcuts are normalized again even when the
  // request does not mention them. This reference is into `settings` and must not be used after
  // the assignment below the loop.
  const auto& shortcuts = member(settings, "shortcuts");
  if (!shortcuts.is_object()) return std::unexpected(invalid("core.invalid.shortcut.settings.6790a058"));
  // Rebuilt from the known names only: other names are dropped, and a missing one is refused. As
  // the merge replaces `shortcuts` whole, a request that changes one shortcut has to send them
  // all.
  json::Value normalized = json::Value::object();
  for (std::string_view name : protocol::kShortcutNames) {
    const auto& entry = member(shortcuts, name);
    if (!entry.is_string()) return std::unexpected(invalid("core.missing.shortcut.key.ac97ca83", {std::string(name)}));
    auto shortcut = config::normalize_shortcut(entry.get_ref<const std::string&>());
    if (!shortcut) return std::unexpected(std::move(shortcut.error()));
    normalized[std::string(name)] = std::move(*shortcut);
  }
  settings["shortcuts"] = std::move(normalized);

  // Runs last, on the merged and normalized whole, because that is exactly what gets stored.
  if (auto valid = settings::validate_settings(settings); !valid) return std::unexpected(std::move(valid.error()));
  if (auto put = core.store().put("settings", "global", settings); !put) return std::unexpected(failure(put.error()));
  // Only after the put succeeded, so notifications are not set up from settings that were refused.
  configure_notifications(core, settings);
  // The answer carries the new revision, which the caller needs as the expected one for its next
  // key binding change.
  return settings;
}

// ---- grants ----

fs::path token_file(const Core& core, std::string_view grant_id) {
  // The ID becomes part of the path unchecked, so callers must pass only an ID that cannot leave
  // the directory: save_grant passes one it just generated, and delete_grant parses it as a UUID
  // first.
  return core.data_dir() / "clients" / (std::string(grant_id) + ".token");
}

std::expected<void, Error> write_token_file(const Core& core, std::string_view grant_id, std::string_view token) {
  const fs::path dir = core.data_dir() / "clients";
  if (auto made = storage::private_dir(dir); !made)
    return std::unexpected(Error::system(made.error()).context("Cannot create " + dir.string()));
  const fs::path file = token_file(core, grant_id);
  auto written = files::write_new(file, token, 0600);
  if (!written) {
    // A localized error is passed on as it is; only a plain one gets the path added in front.
    if (written.error().localized()) return std::unexpected(std::move(written.error()));
    return std::unexpected(std::move(written.error()).context("Cannot write " + file.string()));
  }
  return {};
}

// An empty ID creates a grant with a new token; any other ID updates a stored grant, which keeps
// its token.
Result save_grant(Core& core, const json::Value& params) {
  std::lock_guard lock(core.grants_lock);
  auto read = json::read<Grant>(member(params, "grant"));
  if (!read) return std::unexpected(failure(Error(std::move(read.error()))));
  Grant grant = permissions::agent_grant(std::move(*read));
  // Full access makes the lists meaningless, so they are emptied before the limits are checked;
  // oversized lists sent along with it do not cause a refusal.
  if (grant.full_access) {
    grant.hosts.clear();
    grant.capabilities.clear();
  }

  std::optional<std::string> token;
  if (grant.id.empty()) {
    grant.id = platform::uuid_v4_string();
    token = tokens::make_token();
    // The record keeps only the hash. The token's plain text goes to the token file and into this
    // one answer.
    grant.token_hash = permissions::hash_token(*token);
  } else {
    auto stored = core.store().get<Grant>("grants", grant.id);
    if (!stored) return std::unexpected(failure(stored.error()));
    if (!*stored) return std::unexpected(RpcError::localized("not_found", "core.grant.not.found.c561c0c6"));
    // The hash comes from the store and replaces whatever the request carried, so an update cannot
    // change which token the grant accepts.
    grant.token_hash = (*stored)->token_hash;
  }

  // The number of capabilities is capped at the number that exist, so repeated entries count
  // towards the limit as well.
  const bool oversized = grant.id.size() > kMaxGrantText || grant.name.size() > kMaxGrantText ||
                         grant.hosts.size() > kMaxGrantHosts ||
                         grant.capabilities.size() > protocol::kGrantCapabilities.size() ||
                         std::any_of(grant.hosts.begin(), grant.hosts.end(),
                                     [](const std::string& h) { return h.size() > kMaxGrantText; });
  if (oversized) return std::unexpected(invalid("core.grant.fields.exceed.the.limit.e8aa9a14"));
  // all_of holds for an empty list, so a grant without capabilities is accepted; a name of white
  // space only is not.
  if (blank(grant.name) || !std::all_of(grant.capabilities.begin(), grant.capabilities.end(),
                                        [](const std::string& c) { return protocol::is_grant_capability(c); }))
    return std::unexpected(invalid("core.invalid.grant.name.or.capability.db5485e7"));

  // The file comes before the record: if it cannot be written, no grant is stored whose token
  // nobody could read. If the record then fails, the new file is removed again. An update has no
  // token here and leaves the files alone.
  if (token) {
    if (auto written = write_token_file(core, grant.id, *token); !written)
      return std::unexpected(failure(written.error()));
  }
  if (auto put = core.store().put("grants", grant.id, grant); !put) {
    if (token) {
      std::error_code ignored;
      fs::remove(token_file(core, grant.id), ignored);
    }
    return std::unexpected(failure(put.error()));
  }
  // `token` is null for an update, since the plain text cannot be had back from the stored hash.
  return json::Value{{"grant", json::to_value(grant)}, {"token", token ? json::Value(*token) : json::Value()}};
}

Result delete_grant(Core& core, const json::Value& params) {
  std::lock_guard lock(core.grants_lock);
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The record goes first, so a failure in the cleanup below returns an error although the grant
  // is already deleted.
  if (auto removed = core.store().remove("grants", *id); !removed) return std::unexpected(failure(removed.error()));
  revoke_agent_files(core, *id);
  // The grant's console open receipts go with it.
  if (auto cleared = core.store().clear_kind(mcp_consoles::receipt_kind(*id)); !cleared)
    return std::unexpected(failure(cleared.error()));
  // So do its transfer receipts, its batches and their release markers,
  // and its APK install receipts.
  for (const auto& kind : {transfers::receipt_kind(*id), mcp_transfers::batch_kind(*id),
                           mcp_transfers::marker_kind(*id), core::android::install::receipt_kind(*id)})
    if (auto cleared = core.store().clear_kind(kind); !cleared) return std::unexpected(failure(cleared.error()));
  // Only a UUID is ever used as a file name: any other id could name a path
  // outside the directory.
  if (platform::parse_uuid(*id)) {
    // A failed removal does not fail the call, because the grant record and its token hash are
    // gone by this point.
    std::error_code ignored;
    fs::remove(token_file(core, *id), ignored);
  }
  return true;
}

// ---- identities ----

json::Value intent(std::string_view operation, const Identity* identity) {
  // Written before the keychain is touched, with the state `keychain_result_unknown`, because a
  // crash in between leaves no way to tell whether the change took place. A save carries the whole
  // identity so that it can be finished later; a delete needs only the ID it is stored under.
  json::Value out{{"operation", operation}, {"state", kUnknownResult}};
  if (identity) out["identity"] = json::to_value(*identity);
  return out;
}

Error secret_failure(const platform::SecretError& error) { return storage::secret_error(error); }

// The identity, the end of its pending intent and (after a new secret) the
// end of the sealed synced copy, which no longer matches, in one
// transaction: a failure leaves the intent to be reconciled.
std::expected<void, Error> store_identity(Core& core, const Identity& identity, bool new_secret) {
  return core.store().save_identity(identity, new_secret);
}

// The keychain and the store cannot change in one transaction, so a new secret goes in three
// steps: record the intent, write the keychain, then store the identity and clear the intent
// together. Whatever interrupts this leaves the intent behind for reconcile_identity.
Result save_identity(Core& core, const json::Value& params) {
  std::lock_guard lock(core.identities_lock);
  auto read = json::read<Identity>(member(params, "identity"));
  if (!read) return std::unexpected(failure(Error(std::move(read.error()))));
  Identity identity = std::move(*read);
  // Chosen before anything is stored, as the intent, the keychain item and the identity record
  // share this ID.
  if (identity.id.empty()) identity.id = platform::uuid_v4_string();

  const auto& secret_value = member(params, "secret");
  if (secret_value.is_string() && secret_value.get_ref<const std::string&>().size() > kMaxSecretBytes)
    return std::unexpected(invalid("core.identity.fields.exceed.the.limit.18b1e35a"));
  if (auto valid = identity.validate(); !valid) return std::unexpected(std::move(valid.error()));

  auto existing = core.store().get<Identity>("identities", identity.id);
  if (!existing) return std::unexpected(failure(existing.error()));
  auto pending = core.store().get<json::Value>(kPending, identity.id);
  if (!pending) return std::unexpected(failure(pending.error()));
  // While an earlier change is unresolved, a further save could overwrite the evidence of it, so
  // the caller has to reconcile first.
  if (*pending)
    return std::unexpected(
        RpcError::localized("credential_pending", "core.verify.the.unknown.result.in.keychain.0339ac53"));

  // Stays empty when the request brings no new secret; the keychain and the intent are then
  // skipped and only the record is stored.
  std::optional<platform::SecretBuffer> secret;
  // For a password identity this is the password, for a key identity the passphrase of the private
  // key.
  const auto given = text_param(params, "secret");
  if (identity.kind == "password") {
    // A fingerprint belongs to a key, so one sent with a password identity is dropped.
    identity.fingerprint.reset();
    if (given) {
      secret.emplace(*given);
    } else if (!*existing || (*existing)->kind != "password") {
      // Leaving the password out keeps the current one, which works only if the stored identity is
      // a password identity too. Turning a key identity into a password one needs the password.
      return std::unexpected(invalid("core.a.password.is.required.b68f7f6d"));
    }
  } else if (const auto key = text_param(params, "private_key")) {
    // Reads the key with the passphrase before anything is stored, so a key that yields no
    // fingerprint is refused here. The fingerprint is always the computed one, not the caller's.
    auto fingerprint = ssh::imported_key_fingerprint(*key, given);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    identity.fingerprint = std::move(*fingerprint);
    // The keychain item of a key identity is a JSON text of the key and, only when the flag is
    // exactly true and a passphrase was given, the passphrase.
    ssh::ImportedKey imported{std::string(*key), std::nullopt};
    if (dispatch::flag_param(params, "remember_passphrase") && given) imported.passphrase = std::string(*given);
    std::string text = json::write(imported);
    secret.emplace(text);
    // The buffer holds its own copy by now, so the temporary plain texts are overwritten instead
    // of being left in freed memory. Wiping them any earlier would store wiped bytes.
    platform::secure_wipe(text.data(), text.size());
    platform::secure_wipe(imported.private_key.data(), imported.private_key.size());
    if (imported.passphrase) platform::secure_wipe(imported.passphrase->data(), imported.passphrase->size());
  } else if (*existing && (*existing)->kind == "key" && (*existing)->fingerprint) {
    // No key was sent, as when only the name changes: the stored fingerprint stays, whatever the
    // request says, and the keychain item is not touched.
    identity.fingerprint = (*existing)->fingerprint;
  } else {
    return std::unexpected(invalid("core.choose.a.key.file.03effcf7"));
  }

  if (secret) {
    if (auto put = core.store().put(kPending, identity.id, intent("save", &identity)); !put)
      return std::unexpected(failure(put.error()));
    // On failure the intent is left in place on purpose: an error does not prove that nothing was
    // written. Further saves of this ID answer credential_pending until it is reconciled.
    if (auto put = storage::secret_put(identity.id, secret->view()); !put)
      return std::unexpected(failure(secret_failure(put.error())));
  }
  if (auto stored = store_identity(core, identity, secret.has_value()); !stored)
    return std::unexpected(failure(stored.error()));
  return json::to_value(identity);
}

// Insists on a UUID before the ID reaches the keychain, and returns an owned string, not a view
// into params.
std::expected<std::string, RpcError> identity_id(const json::Value& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (!platform::parse_uuid(*id)) return std::unexpected(invalid_identity_id());
  return std::string(*id);
}

// The keychain item goes first. If the store then fails, the intent is still there and the removal
// can be finished through reconcile_identity; the other order could leave a secret that no record
// points to.
std::expected<void, Error> remove_identity(Core& core, const std::string& id) {
  if (auto removed = storage::secret_remove(id); !removed) return std::unexpected(secret_failure(removed.error()));
  using Change = storage::Store::Change;
  const Change changes[] = {Change::remove("identities", id), Change::remove(kPending, id)};
  return core.store().apply(changes);
}

Result delete_identity(Core& core, const json::Value& params) {
  std::lock_guard lock(core.identities_lock);
  auto id = identity_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  // Uses the same key as a save's intent, so for this ID the pending operation is now the delete.
  if (auto put = core.store().put(kPending, *id, intent("delete", nullptr)); !put)
    return std::unexpected(failure(put.error()));
  if (auto removed = remove_identity(core, *id); !removed) return std::unexpected(failure(removed.error()));
  return true;
}

// Takes no identities_lock, so the list can include the intent of a save or delete that is still
// running.
Result pending_identities(Core& core) {
  auto pending = core.store().list<json::Value>(kPending);
  if (!pending) return std::unexpected(failure(pending.error()));
  return json::Value(std::move(*pending));
}

// Settles an intent that was left behind, by one of two choices: `finish` completes the recorded
// operation, `discard_record` only forgets it.
Result reconcile_identity(Core& core, const json::Value& params) {
  std::lock_guard lock(core.identities_lock);
  auto id = identity_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto pending = core.store().get<json::Value>(kPending, *id);
  if (!pending) return std::unexpected(failure(pending.error()));
  if (!*pending)
    return std::unexpected(RpcError::localized("not_found", "core.pending.credential.record.not.found.097a980b"));
  // The caller has to confirm with the JSON value true; a missing member, 1 or "true" is refused.
  const auto& acknowledged = member(params, "acknowledge_unknown_result");
  if (!acknowledged.is_boolean() || !acknowledged.get<bool>())
    return std::unexpected(invalid("core.verify.the.unknown.result.in.keychain.0339ac53"));
  auto choice = string(params, "choice");
  if (!choice) return std::unexpected(std::move(choice.error()));

  const auto& operation = member(**pending, "operation");
  if (*choice == "discard_record") {
    // Only the intent is dropped; the keychain item and the identity record stay as they are.
    if (auto removed = core.store().remove(kPending, *id); !removed) return std::unexpected(failure(removed.error()));
  } else if (*choice == "finish" && operation == "save") {
    // The identity comes from the intent, not from this request, so what is finished is the save
    // that was interrupted.
    auto identity = json::read<Identity>(member(**pending, "identity"));
    if (!identity) return std::unexpected(failure(Error(std::move(identity.error()))));
    // Without a readable keychain item the save cannot be finished, and the intent stays.
    if (auto present = storage::secret_get(*id); !present)
      return std::unexpected(failure(secret_failure(present.error())));
    // Passes true because an intent is only written for a save with a new secret, so the sealed
    // synced copy has to go here too.
    if (auto stored = store_identity(core, *identity, true); !stored) return std::unexpected(failure(stored.error()));
  } else if (*choice == "finish" && operation == "delete") {
    // Repeats the whole removal from the keychain step on, as it is unknown how far the first
    // attempt got.
    if (auto removed = remove_identity(core, *id); !removed) return std::unexpected(failure(removed.error()));
  } else {
    // Also reached by `finish` when the recorded operation is neither a save nor a delete.
    return std::unexpected(invalid("core.invalid.recovery.option.3da7431c"));
  }
  return true;
}

}  // namespace

// Gives code outside this file the same save as the identities.save method. It takes
// identities_lock itself, so the caller must not hold it. The wake and the change event belong to
// the method entry and do not happen on this path.
std::expected<json::Value, RpcError> save_identity_record(Core& core, const json::Value& params) {
  return save_identity(core, params);
}

std::expected<json::Value, RpcError> delete_identity_record(Core& core, const json::Value& params) {
  return delete_identity(core, params);
}

}  // namespace tarno::core::service::administration

namespace tarno::core::service::dispatch {

namespace {

using namespace administration;
using events::ResourceKind;

Result identities_reconcile(const Call& call, const json::Value& params) {
  return reconcile_identity(*call.core, params);
}

// The `true` beside this kind in the table below has the event published also when an agent's
// desktop action wraps the method.
constexpr auto kConfiguration = ResourceKind::configuration;

// Settings and grants stay on this device; identities follow the cloud.
constexpr Method kMethods[] = {
    sync_method<of_core<update_settings>>("settings.update", Access::admin, Runs::database)
        .publishes(kConfiguration, true),
    sync_method<of_core<save_grant>>("grants.save", Access::admin, Runs::database).publishes(kConfiguration, true),
    sync_method<of_core<delete_grant>>("grants.delete", Access::admin, Runs::database).publishes(kConfiguration, true),
    sync_method<of_core<save_identity>>("identities.save", Access::admin, Runs::database)
        .wakes()
        .publishes(kConfiguration, true),
    sync_method<of_core<delete_identity>>("identities.delete", Access::admin, Runs::database)
        .wakes()
        .publishes(kConfiguration, true),
    sync_method<of_core<pending_identities>>("identities.pending", Access::admin, Runs::database),
    sync_method<identities_reconcile>("identities.reconcile", Access::admin, Runs::database),
};

}  // namespace

// Outside the anonymous namespace so that method_tables.cpp can link to it.
std::span<const Method> administration_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
