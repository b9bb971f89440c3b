// Administration through Core::call: settings.update, grants and
// identities, their persistence across a reopen of the data directory, and
// the keychain side of identities.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/grant.hpp"

namespace {

namespace fs = std::filesystem;
using tarno::protocol::Grant;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::read_file;
using tarno::testing::Result;

// Keeps the permission bits along with setuid, setgid and sticky, and masks off the file type, so
// a plain private file compares equal to 0600. A failed stat is recorded as a test failure, but
// the function still returns.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The ASSERT leaves only this helper, so the calling test goes on with its next case. It also
// keeps error() from being read on a result that succeeded. Pass what in loops, otherwise a
// failure does not tell which case it belongs to.
void expect_error(const Result& result, const std::string& code, const std::string& message, const char* what = "") {
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().code, code) << what;
  EXPECT_EQ(result.error().message, message) << what;
}

// The keychain of the tests, whose writes can be made to fail.
class FlakySecrets final : public tarno::platform::SecretStore {
 public:
  std::expected<void, tarno::platform::SecretError> put(std::string_view account, std::string_view secret) override {
    // Refuses before inner is touched, so a failed put leaves an existing item as it was and
    // creates none. get and remove keep working while puts fail.
    if (fail_puts)
      return std::unexpected(tarno::platform::SecretError{tarno::platform::SecretErrorKind::failed, "denied"});
    return inner.put(account, secret);
  }
  std::expected<tarno::platform::SecretBuffer, tarno::platform::SecretError> get(std::string_view account) override {
    return inner.get(account);
  }
  std::expected<void, tarno::platform::SecretError> remove(std::string_view account) override {
    return inner.remove(account);
  }
  // Atomic so that a test can flip it while another thread is inside put.
  std::atomic<bool> fail_puts{false};
  tarno::platform::MemorySecretStore inner;
};

class Administration : public CoreTest {
 protected:
  // A failed read is recorded and gives a null Json, so the comparisons that follow fail too
  // instead of ending the run.
  Json settings() {
    auto current = core->settings();
    EXPECT_TRUE(current);
    return current ? *current : Json();
  }
  // Tests read this before and after a call and compare the difference; the absolute value depends
  // on what the fixture did earlier.
  std::uint64_t configuration_version() { return core->events().versions().configuration; }
  // Searches the raw bytes of the database and of its write-ahead log, since freshly committed
  // rows may so far exist only in the log. The needle must be stored as one unbroken piece of text
  // to be found.
  bool in_database(std::string_view needle) {
    for (const char* name : {"tarno.sqlite", "tarno.sqlite-wal"}) {
      if (fs::exists(data() / name) && read_file(data() / name).find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Any error of the store, not only a missing item, comes back as nullopt. The secret is copied
  // into a string because the buffer it is viewed from ends with this function.
  std::optional<std::string> keychain(const std::string& account) {
    auto secret = secrets->get(account);
    if (!secret) return std::nullopt;
    return std::string(secret->view());
  }
};

// ---- settings.update ----

TEST_F(Administration, SettingsUpdateMergesValidatesAndPersists) {
  const auto before = configuration_version();
  auto updated = admin_call("settings.update", {{"font_size", 16}, {"theme", "dark"}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ((*updated)["font_size"], 16);
  EXPECT_EQ((*updated)["theme"], "dark");
  // Two settings changed in one call raise the version by one, not by two: the step counts the
  // update, not the keys.
  EXPECT_EQ(configuration_version(), before + 1);

  // Reading after the reopen shows that the values come from the data directory and not from what
  // the core held in memory.
  reopen();
  EXPECT_EQ(settings()["font_size"], 16);
  EXPECT_EQ(settings()["theme"], "dark");
}

TEST_F(Administration, SettingsUpdateRefusalsStoreNothing) {
  struct Case {
    Json params;
    std::string code, message;
  };
  // In the third row font_size is fine by itself, yet it must not be stored beside a refused key.
  // keybindings_revision cannot be set by the caller. Shortcuts are checked for the required
  // names: with only "search" present the error names new_terminal, and a "find" that is not a
  // string counts as missing.
  const Case cases[] = {
      {Json::array(), "invalid_input", "Settings must be an object"},
      {{{"unknown_key", 1}}, "invalid_input", "Unknown setting: unknown_key"},
      {{{"font_size", 18}, {"unknown_key", 1}}, "invalid_input", "Unknown setting: unknown_key"},
      {{{"keybindings_revision", 4}},
       "invalid_input",
       "Use Command, Control or Option with a valid key. Each modifier may occur once."},
      {{{"shortcuts", "cmd+k"}}, "invalid_input", "Invalid shortcut settings"},
      {{{"shortcuts", {{"search", "cmd+k"}}}}, "invalid_input", "Missing shortcut: new_terminal"},
      {{{"shortcuts",
         {{"search", "cmd+k"},
          {"new_terminal", "cmd+t"},
          {"close_tab", "cmd+w"},
          {"hosts", "cmd+1"},
          {"files", "cmd+2"},
          {"find", 5}}}},
       "invalid_input",
       "Missing shortcut: find"},
  };
  // Taken once before the loop and compared after each refusal, so even a partial write by one
  // case shows up at that case.
  const Json stored = settings();
  const auto version = configuration_version();
  for (const auto& c : cases) {
    expect_error(admin_call("settings.update", c.params), c.code, c.message, c.params.dump().c_str());
    EXPECT_EQ(settings(), stored);
  }
  // The settings check of the whole object refuses too.
  EXPECT_FALSE(admin_call("settings.update", {{"font_size", "large"}}));
  EXPECT_EQ(settings(), stored);
  // The version is checked once at the end, which covers every refusal above: none of them may
  // announce a change.
  EXPECT_EQ(configuration_version(), version);
}

TEST_F(Administration, ShortcutsAreNormalizedAndExtraEntriesDropped) {
  // "Shift + CMD + k" has to lose its spaces and capitals and get its modifiers in a fixed order,
  // giving "cmd+shift+k". Without one stored form, equal shortcuts could compare as different.
  auto updated = admin_call("settings.update", {{"shortcuts",
                                                 {{"search", "Shift + CMD + k"},
                                                  {"new_terminal", "cmd+t"},
                                                  {"close_tab", "cmd+w"},
                                                  {"hosts", "cmd+1"},
                                                  {"files", "cmd+2"},
                                                  {"find", "cmd+f"},
                                                  {"seventh", "cmd+9"}}}});
  ASSERT_TRUE(updated) << updated.error().message;
  const auto shortcuts = settings()["shortcuts"];
  EXPECT_EQ(shortcuts["search"], "cmd+shift+k");
  // Six names are kept, the ones the refusal test above expects; the seventh is dropped silently
  // rather than refused.
  EXPECT_EQ(shortcuts.size(), 6u);
  EXPECT_FALSE(shortcuts.contains("seventh"));
}

TEST_F(Administration, KeybindingsRevision) {
  // The same bindings are sent throughout, so it is the revision and not a changed content that
  // decides between success and conflict.
  const Json bindings = {{"version", 1}, {"global_enabled", true}, {"overrides", Json::object()}};
  const std::string conflict = "Shortcuts changed in another window. Reopen the binding and try again.";
  // The defaults hold revision 0, so an edit must say it saw 0.
  expect_error(admin_call("settings.update", {{"keybindings", bindings}}), "settings_conflict", conflict);
  // Each accepted edit names the revision it saw and raises it by one: 0 becomes 1, then 1 becomes
  // 2. The later edit that still says 1 meets a stored 2 and is refused, so it cannot overwrite
  // what it has not seen.
  ASSERT_TRUE(admin_call("settings.update", {{"keybindings", bindings}, {"expected_keybindings_revision", 0}}));
  EXPECT_EQ(settings()["keybindings_revision"], 1);
  ASSERT_TRUE(admin_call("settings.update", {{"keybindings", bindings}, {"expected_keybindings_revision", 1}}));
  EXPECT_EQ(settings()["keybindings_revision"], 2);
  expect_error(admin_call("settings.update", {{"keybindings", bindings}, {"expected_keybindings_revision", 1}}),
               "settings_conflict", conflict);

  // 9 does not match the stored 2, but the update carries no keybindings, so the number is not
  // compared and the revision stays at 2. The field is a condition of the request and is not
  // stored as a setting.
  ASSERT_TRUE(admin_call("settings.update", {{"font_size", 12}, {"expected_keybindings_revision", 9}}));
  EXPECT_EQ(settings()["keybindings_revision"], 2);
  EXPECT_FALSE(settings().contains("expected_keybindings_revision"));

  // A stored revision that is no unsigned integer counts as none.
  Json stored = settings();
  stored["keybindings_revision"] = "x";
  ASSERT_TRUE(core->store().put("settings", "global", stored));
  // With no usable stored revision, an edit that names none is accepted, and counting starts again
  // at 1.
  ASSERT_TRUE(admin_call("settings.update", {{"keybindings", bindings}}));
  EXPECT_EQ(settings()["keybindings_revision"], 1);
}

// ---- grants ----

TEST_F(Administration, NewGrantGetsATokenKeptOnlyAsHashAndInItsFile) {
  const auto version = configuration_version();
  // An empty id asks for a new grant. The request also carries a hash, "local", a file capability,
  // roots and the shared identity, all of which must be gone or replaced in the answer.
  auto saved = admin_call("grants.save", {{"grant",
                                           {{"id", ""},
                                            {"name", "agent"},
                                            {"token_hash", "ignored"},
                                            {"shared_terminal_identity", true},
                                            {"hosts", {"h1", "local"}},
                                            {"capabilities", {"terminal", "files.read"}},
                                            {"roots", {"/srv"}}}}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(configuration_version(), version + 1);
  // The token is returned next to the grant, not inside it; the grant carries only its hash.
  const std::string token = (*saved)["token"];
  const Json grant = (*saved)["grant"];
  EXPECT_EQ(token.size(), 72u);
  const std::string id = grant["id"];
  EXPECT_TRUE(tarno::platform::parse_uuid(id));
  EXPECT_EQ(grant["token_hash"], tarno::core::permissions::hash_token(token));
  // The trimming seen in the agent view already happens on saving, so the answer shows what agents
  // will really get.
  EXPECT_EQ(grant["hosts"], Json({"h1"}));
  EXPECT_EQ(grant["capabilities"], Json({"terminal"}));
  EXPECT_EQ(grant["roots"], Json::array());
  EXPECT_EQ(grant["shared_terminal_identity"], false);

  const fs::path file = data() / "clients" / (id + ".token");
  // An exact comparison: the file holds the bare token with no line end, so a client can use its
  // content as it is.
  EXPECT_EQ(read_file(file), token);
  EXPECT_EQ(mode_of(file), 0600u);
  // The directory is closed to other users as well, so they cannot even list the grant ids that
  // serve as file names.
  EXPECT_EQ(mode_of(data() / "clients"), 0700u);
  EXPECT_FALSE(in_database(token));

  // Saving it again keeps the hash whatever the request says, and makes no token.
  Json again = grant;
  // The name is the one change that must get through; it tells a real update from a call that
  // merely returned the old record.
  again["name"] = "renamed";
  again["token_hash"] = std::string(64, '0');
  auto updated = admin_call("grants.save", {{"grant", again}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_TRUE((*updated)["token"].is_null());
  EXPECT_EQ((*updated)["grant"]["token_hash"], grant["token_hash"]);
  EXPECT_EQ((*updated)["grant"]["name"], "renamed");
  EXPECT_EQ(read_file(file), token);

  // The grant and its token outlive a restart.
  reopen();
  // The saves above ran without this call. It comes before the token is first used as a
  // credential.
  enable_mcp();
  auto stored = core->store().get<Grant>("grants", id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->name, "renamed");
  // The core has just been reopened, so this lookup has only the stored hash to match the token
  // against.
  auto as_agent = core->grant(token);
  ASSERT_TRUE(as_agent && *as_agent);
  EXPECT_EQ((*as_agent)->id, id);
}

TEST_F(Administration, FullAccessGrantsListNothing) {
  // The lists are emptied instead of checked: "not-a-capability" is accepted here because
  // full_access discards it, while an ordinary grant with an unknown name is refused in the next
  // test.
  auto saved = admin_call("grants.save", {{"grant",
                                           {{"id", ""},
                                            {"name", "all"},
                                            {"full_access", true},
                                            {"hosts", {"h1"}},
                                            {"capabilities", {"exec", "not-a-capability"}}}}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["grant"]["hosts"], Json::array());
  EXPECT_EQ((*saved)["grant"]["capabilities"], Json::array());
}

TEST_F(Administration, GrantRefusals) {
  const std::string exceed = "Grant fields exceed the limit";
  const std::string invalid = "Invalid grant name or capability";
  Json capabilities28 = Json::array();
  // 27 times "exec" and one "terminal" make 28 entries. Each name is valid, so only the length of
  // the list can be the reason for the refusal. The 1025 hosts below repeat a harmless name for
  // the same reason.
  for (int i = 0; i < 27; ++i) capabilities28.push_back("exec");
  capabilities28.push_back("terminal");
  Json hosts1025 = Json::array();
  for (int i = 0; i < 1025; ++i) hosts1025.push_back("h");
  struct Case {
    Json grant;
    std::string code, message;
  };
  // Builds a request for a new grant. Each row then spoils one argument and leaves the others
  // acceptable.
  auto g = [](Json name, Json hosts, Json capabilities) {
    return Json{
        {"id", ""}, {"name", std::move(name)}, {"hosts", std::move(hosts)}, {"capabilities", std::move(capabilities)}};
  };
  // The size rows come first and give a different message from the content rows. The three bytes
  // are the UTF-8 form of the ideographic space, so a name is blank by Unicode rules and not just
  // by ASCII ones. One unknown capability spoils the list even beside a valid "terminal".
  const Case cases[] = {
      {g(std::string(257, 'n'), Json::array(), Json::array()), "invalid_input", exceed},
      {g("n", hosts1025, Json::array()), "invalid_input", exceed},
      {g("n", Json::array(), capabilities28), "invalid_input", exceed},
      {g("n", {std::string(257, 'h')}, Json::array()), "invalid_input", exceed},
      {g("  \t", Json::array(), Json::array()), "invalid_input", invalid},
      {g("\xE3\x80\x80", Json::array(), Json::array()), "invalid_input", invalid},
      {g("n", Json::array(), {"terminal", "files.list"}), "invalid_input", invalid},
      {g("n", Json::array(), {"Terminal"}), "invalid_input", invalid},
  };
  for (const auto& c : cases) expect_error(admin_call("grants.save", {{"grant", c.grant}}), c.code, c.message);

  // A well-formed id without a stored grant is an error. A new grant cannot be created under an id
  // chosen by the caller.
  Json unknown = g("n", Json::array(), Json::array());
  unknown["id"] = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
  expect_error(admin_call("grants.save", {{"grant", unknown}}), "not_found", "Grant not found");
  expect_error(admin_call("grants.save", Json::object()), "operation_failed",
               "invalid type: null, expected struct Grant");

  // Read once after all refusals: none of them may have left a record or, as checked below, a
  // token file.
  auto listed = core->store().list<Grant>("grants");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The directory may be absent or empty; either shows that no token was written.
  EXPECT_FALSE(fs::exists(data() / "clients") && !fs::is_empty(data() / "clients"));
}

TEST_F(Administration, GrantsDelete) {
  auto saved = save_grant({{"name", "a"}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  const fs::path file = data() / "clients" / (saved.id + ".token");
  ASSERT_TRUE(fs::exists(file));
  auto deleted = admin_call("grants.delete", {{"id", saved.id}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, true);
  // The token file goes together with the record, so no credential stays behind for a grant that
  // is gone.
  EXPECT_FALSE(fs::exists(file));
  reopen();
  auto stored = core->store().get<Grant>("grants", saved.id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  // An id that is no UUID is never used as a file name.
  Grant odd;
  odd.id = "plain-id";
  odd.name = "odd";
  ASSERT_TRUE(core->store().put("grants", odd.id, odd));
  fs::create_directories(data() / "clients");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // delete call runs.
  std::ofstream(data() / "clients" / "plain-id.token") << "x";
  ASSERT_TRUE(admin_call("grants.delete", {{"id", "plain-id"}}));
  // The record goes but the file stays: the id is checked as a UUID before a path is built from
  // it, so an id containing path characters cannot lead to deleting something else.
  EXPECT_TRUE(fs::exists(data() / "clients" / "plain-id.token"));
  stored = core->store().get<Grant>("grants", "plain-id");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  // Deleting a grant that does not exist succeeds, so a repeated delete does no harm. An id of the
  // wrong type is an error and is reported like a missing one.
  EXPECT_TRUE(admin_call("grants.delete", {{"id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"}}));
  expect_error(admin_call("grants.delete", {{"id", 5}}), "invalid_input", "Missing field: id");
}

// ---- identities ----

TEST_F(Administration, PasswordIdentitySecretLivesInTheKeychain) {
  // Long and unusual, so that finding it in the database bytes could not be a coincidence.
  const std::string password = "correct horse battery staple 7731";
  const auto version = configuration_version();
  auto saved =
      admin_call("identities.save",
                 {{"identity", {{"id", ""}, {"name", "ops"}, {"kind", "password"}, {"fingerprint", "SHA256:x"}}},
                  {"secret", password}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(configuration_version(), version + 1);
  const std::string id = (*saved)["id"];
  EXPECT_TRUE(tarno::platform::parse_uuid(id));
  // A password has no fingerprint, so the one sent by the caller is dropped instead of stored.
  EXPECT_TRUE((*saved)["fingerprint"].is_null());
  // The keychain account is the identity's id, which is how the record in the database and its
  // secret find each other.
  EXPECT_EQ(keychain(id), password);
  EXPECT_FALSE(in_database(password));

  // Saving again without a secret keeps the keychain item.
  auto renamed = admin_call("identities.save", {{"identity", {{"id", id}, {"name", "ops 2"}, {"kind", "password"}}}});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(keychain(id), password);

  reopen();
  auto stored = core->store().get<Json>("identities", id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["name"], "ops 2");
  // An empty list after the reopen shows that the finished saves cleared their intents and left
  // nothing to reconcile.
  auto pending = admin_call("identities.pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, Json::array());

  ASSERT_TRUE(admin_call("identities.delete", {{"id", id}}));
  // Deleting removes the keychain item at once; the reopen below checks that the record is gone
  // for good too.
  EXPECT_FALSE(keychain(id));
  reopen();
  stored = core->store().get<Json>("identities", id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST_F(Administration, IdentityRefusals) {
  const std::string exceed = "Identity fields exceed the limit";
  const std::string invalid = "Invalid identity name or type";
  struct Case {
    Json params;
    std::string code, message;
  };
  auto identity = [](Json id, Json name, Json kind) { return Json{{"id", id}, {"name", name}, {"kind", kind}}; };
  // A malformed id is reported with the limit message. 65'537 is one more than 64 KiB, and is
  // refused for a secret as well as for a key file. An empty secret counts as none. A public key
  // gets its own message, as picking the .pub file is an easy slip. A request without "kind" fails
  // while being parsed, hence the other code.
  const Case cases[] = {
      {{{"identity", identity("", std::string(257, 'n'), "password")}, {"secret", "p"}}, "invalid_input", exceed},
      {{{"identity", identity("not-a-uuid", "n", "password")}, {"secret", "p"}}, "invalid_input", exceed},
      {{{"identity", identity("", "n", "password")}, {"secret", std::string(65'537, 's')}}, "invalid_input", exceed},
      {{{"identity", identity("", " ", "password")}, {"secret", "p"}}, "invalid_input", invalid},
      {{{"identity", identity("", "n", "agent")}, {"secret", "p"}}, "invalid_input", invalid},
      {{{"identity", identity("", "n", "password")}}, "invalid_input", "A password is required"},
      {{{"identity", identity("", "n", "password")}, {"secret", ""}}, "invalid_input", "A password is required"},
      {{{"identity", identity("", "n", "key")}}, "invalid_input", "Choose a key file"},
      {{{"identity", identity("", "n", "key")}, {"private_key", "not a key"}},
       "invalid_input",
       "Unrecognized private key file. Choose a valid OpenSSH or PEM private key."},
      {{{"identity", identity("", "n", "key")}, {"private_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB me@host"}},
       "invalid_input",
       "Public key files cannot be used to log in. Choose the private key (for example ~/.ssh/id_rsa, rather than "
       "id_rsa.pub). Configure the public key on the remote host."},
      {{{"identity", identity("", "n", "key")}, {"private_key", std::string(65'537, 'k')}}, "invalid_input", exceed},
      {{{"identity", Json{{"id", ""}, {"name", "n"}}}}, "operation_failed", "missing field `kind`"},
  };
  // The label is cut to 120 characters, since some rows carry a value of 65,537 characters that
  // would flood the output.
  for (const auto& c : cases)
    expect_error(admin_call("identities.save", c.params), c.code, c.message, c.params.dump().substr(0, 120).c_str());
  auto listed = core->store().list<Json>("identities");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  expect_error(admin_call("identities.delete", {{"id", "x"}}), "invalid_input", "Invalid identity ID");
  // As with grants, an unknown but well-formed id deletes nothing and still succeeds, while a
  // malformed one is refused.
  EXPECT_TRUE(admin_call("identities.delete", {{"id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"}}));
}

TEST_F(Administration, KeychainWriteFailureLeavesAnIntentToReconcile) {
  auto flaky = std::make_shared<FlakySecrets>();
  // Returns the store installed until now, which the last line of the test puts back so that later
  // tests do not run against this one.
  auto installed = tarno::platform::set_secret_store_for_testing(flaky);
  // Chosen by the test because the failing save returns no id, and the steps below need one to
  // address the pending record.
  const std::string id = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  const Json identity = {{"id", id}, {"name", "ops"}, {"kind", "password"}};

  flaky->fail_puts = true;
  auto failed = admin_call("identities.save", {{"identity", identity}, {"secret", "pw"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "operation_failed");

  // The intent must be on disk before the keychain is touched. Otherwise a crash or failure in
  // between would leave no trace that a secret may or may not have been written.
  reopen();  // the intent is durable
  auto pending = admin_call("identities.pending");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["operation"], "save");
  EXPECT_EQ((*pending)[0]["state"], "keychain_result_unknown");
  EXPECT_EQ((*pending)[0]["identity"]["id"], id);
  // The intent carries the whole identity, so finishing later needs no repeated input from the
  // user.
  EXPECT_EQ((*pending)[0]["identity"]["name"], "ops");
  flaky->fail_puts = false;

  // The keychain works again, yet a new save for this id is still refused. Until the open intent
  // is settled, nobody knows which secret the keychain holds.
  expect_error(admin_call("identities.save", {{"identity", identity}, {"secret", "pw"}}), "credential_pending",
               "Verify the unknown result in Keychain first");

  const std::string verify = "Verify the unknown result in Keychain first";
  expect_error(admin_call("identities.reconcile", {{"id", id}, {"choice", "finish"}}), "invalid_input", verify);
  // The acknowledgement must be the boolean true. A missing one and the number 1 are refused
  // alike, so it cannot be given by accident.
  expect_error(
      admin_call("identities.reconcile", {{"id", id}, {"choice", "finish"}, {"acknowledge_unknown_result", 1}}),
      "invalid_input", verify);
  expect_error(
      admin_call("identities.reconcile", {{"id", id}, {"choice", "redo"}, {"acknowledge_unknown_result", true}}),
      "invalid_input", "Invalid recovery option");
  // Finishing needs the keychain item to be there.
  EXPECT_FALSE(
      admin_call("identities.reconcile", {{"id", id}, {"choice", "finish"}, {"acknowledge_unknown_result", true}}));
  // A finish that fails keeps the intent, so it can be tried again.
  EXPECT_EQ(admin_call("identities.pending")->size(), 1u);

  // Written past the core, as if the earlier put had reached the keychain after all. Finishing
  // then only has to confirm the item and store the record.
  ASSERT_TRUE(flaky->put(id, "pw"));
  ASSERT_TRUE(
      admin_call("identities.reconcile", {{"id", id}, {"choice", "finish"}, {"acknowledge_unknown_result", true}}));
  EXPECT_EQ(*admin_call("identities.pending"), Json::array());
  // The identity reaches the store only now; its name comes from the intent, since the reconcile
  // call sends nothing but the id and the choice.
  auto stored = core->store().get<Json>("identities", id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["name"], "ops");

  // Settling an intent uses it up, so a second finish finds nothing. The malformed id below is
  // reported before the missing choice is.
  expect_error(
      admin_call("identities.reconcile", {{"id", id}, {"choice", "finish"}, {"acknowledge_unknown_result", true}}),
      "not_found", "Pending credential record not found");
  expect_error(admin_call("identities.reconcile", {{"id", "nope"}}), "invalid_input", "Invalid identity ID");

  // A delete intent finished by reconcile removes record and item; discard
  // drops only the intent.
  ASSERT_TRUE(
      core->store().put("credential_pending", id, Json{{"operation", "delete"}, {"state", "keychain_result_unknown"}}));
  ASSERT_TRUE(
      admin_call("identities.reconcile", {{"id", id}, {"choice", "finish"}, {"acknowledge_unknown_result", true}}));
  // Here finishing means carrying out the deletion: the item put there above is gone, and so is
  // the record.
  EXPECT_FALSE(flaky->get(id));
  stored = core->store().get<Json>("identities", id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  ASSERT_TRUE(
      core->store().put("credential_pending", id, Json{{"operation", "delete"}, {"state", "keychain_result_unknown"}}));
  // Discarding needs the same acknowledgement as finishing, because it too gives up the knowledge
  // that the keychain state was uncertain.
  ASSERT_TRUE(admin_call("identities.reconcile",
                         {{"id", id}, {"choice", "discard_record"}, {"acknowledge_unknown_result", true}}));
  EXPECT_EQ(*admin_call("identities.pending"), Json::array());

  tarno::platform::set_secret_store_for_testing(installed);
}

// ---- imported keys ----

struct KeyForm {
  const char* type;
  const char* bits;    // "" for the type's default
  const char* format;  // ssh-keygen -m
};

// Returns what the command prints on standard output; its exit status is not looked at. If the
// pipe cannot be opened the result is empty, so callers have to check the text. Lines longer than
// the buffer arrive in pieces and are joined again.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST_F(Administration, KeyIdentitiesFromRealKeys) {
  // The keys are made by the real tool, so the test is skipped where it is not installed instead
  // of failing.
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
  const KeyForm forms[] = {
      {"ed25519", "", "RFC4716"},  // the OpenSSH private key format
      {"rsa", "2048", "RFC4716"}, {"ecdsa", "256", "RFC4716"}, {"rsa", "2048", "PEM"},
      {"ecdsa", "384", "PEM"},    {"rsa", "2048", "PKCS8"},    {"ecdsa", "256", "PKCS8"},
  };
  // Gives each key its own file name. ssh-keygen asks before overwriting an existing file, which
  // would stall the test.
  int n = 0;
  for (const auto& form : forms) {
    // Seven forms, each with and without a passphrase, make 14 keys.
    for (const std::string passphrase : {"", "open sesame"}) {
      const fs::path key = dir / ("key" + std::to_string(n++));
      // The quotes around the passphrase are needed twice: "open sesame" contains a space, and the
      // empty one must still reach ssh-keygen as an argument, or -N would take the next option as
      // its value.
      std::string command = std::string("ssh-keygen -q -t ") + form.type + " -m " + form.format + " -C test -N '" +
                            passphrase + "' -f " + key.string();
      if (*form.bits) command += std::string(" -b ") + form.bits;
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      const std::string listed = run("ssh-keygen -lf " + key.string() + ".pub");
      // Takes the text between the first and second space. For "256 SHA256:abc test (ED25519)" the
      // spaces are at 3 and 14, so it starts at 4 and takes 14 - 3 - 1 = 10 characters,
      // "SHA256:abc". Empty output gives an empty string, which the check below catches.
      const std::string expected =
          listed.substr(listed.find(' ') + 1, listed.find(' ', listed.find(' ') + 1) - listed.find(' ') - 1);
      ASSERT_TRUE(expected.starts_with("SHA256:")) << listed;
      const std::string text = read_file(key);
      const std::string what = std::string(form.type) + " " + form.format + (passphrase.empty() ? "" : " encrypted");

      // The forged fingerprint must lose against the one computed from the key, which is compared
      // with ssh-keygen's own answer further down.
      Json params = {{"identity", {{"id", ""}, {"name", "key"}, {"kind", "key"}, {"fingerprint", "SHA256:forged"}}},
                     {"private_key", text},
                     {"remember_passphrase", false}};
      if (!passphrase.empty()) {
        // Without its passphrase, or with a wrong one, the key does not open.
        for (const Json& wrong : {Json(), Json("wrong")}) {
          // A copy, so that the wrong passphrase does not stay in params, which is used for the
          // real save afterwards.
          Json attempt = params;
          if (!wrong.is_null()) attempt["secret"] = wrong;
          expect_error(
              admin_call("identities.save", attempt), "invalid_input",
              "The private key needs a passphrase, or the passphrase is incorrect. Enter this key's passphrase.",
              what.c_str());
        }
        params["secret"] = passphrase;
      }
      auto saved = admin_call("identities.save", params);
      ASSERT_TRUE(saved) << what << ": " << saved.error().message;
      EXPECT_EQ((*saved)["fingerprint"], expected) << what;
      const std::string id = (*saved)["id"];
      auto secret = keychain(id);
      ASSERT_TRUE(secret) << what;
      // For keys the keychain item is a JSON object with the key text and the passphrase, not the
      // bare secret as for passwords.
      const auto imported = Json::parse(*secret);
      EXPECT_EQ(imported["private_key"], text) << what;
      // Holds for encrypted keys too: the passphrase was needed to open the key, but
      // remember_passphrase is false, so it is not kept.
      EXPECT_TRUE(imported["passphrase"].is_null()) << what;
      // Skips the first line, a header that says nothing about this key, and looks for the 40
      // characters after it.
      EXPECT_FALSE(in_database(text.substr(text.find('\n') + 1, 40))) << what;

      if (!passphrase.empty()) {
        // Remembered on request, still in the keychain only.
        params["identity"]["id"] = id;
        params["remember_passphrase"] = true;
        auto remembered = admin_call("identities.save", params);
        ASSERT_TRUE(remembered) << what << ": " << remembered.error().message;
        EXPECT_EQ(Json::parse(*keychain(id))["passphrase"], passphrase) << what;
        EXPECT_FALSE(in_database(passphrase)) << what;
      }

      // Without a new key file the stored key and its fingerprint stay.
      auto kept = admin_call("identities.save", {{"identity", {{"id", id}, {"name", "renamed"}, {"kind", "key"}}}});
      ASSERT_TRUE(kept) << what << ": " << kept.error().message;
      EXPECT_EQ((*kept)["fingerprint"], expected) << what;
      EXPECT_EQ(Json::parse(*keychain(id))["private_key"], text) << what;
    }
  }
}

}  // namespace
