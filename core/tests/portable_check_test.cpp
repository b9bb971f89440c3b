// The check of a portable configuration document: the envelope, the ten
// lists and their limits, the item ids, each kind's record rule, the
// references, and the rewriting into what is stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/core/service/portable_check.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/settings.hpp"

namespace tarno::core::storage {
namespace {

using Json = nlohmann::json;

// Runs the backup check over whole restore requests, each made from one small valid document in
// which a test changes a single part. The helpers nest: a record is wrapped as an item, items fill
// the document's lists, and the document goes into a confirmed request. A refusal takes one of two
// forms, the general backup error or the error of a record's own validator, and the tests keep
// them apart. Where the check passes, several tests look at the entries it returns, since these
// may differ from the input.
Json host(const std::string& id) {
  return Json{{"id", id}, {"name", id}, {"address", id + ".example.net"}, {"username", "u"}};
}

// The item has an id of its own beside the one inside the record, which lets a test make the two
// disagree.
Json item(const std::string& id, Json data) { return Json{{"id", id}, {"data", std::move(data)}}; }

// A complete document of the current form with one host and the settings.
Json document() {
  Json entries = Json::object();
  // All ten lists are present even when empty, because leaving some of them out makes the document
  // count as an older one.
  for (const char* kind : {"hosts", "groups", "database_groups", "serial_profiles", "redis_profiles",
                           "database_profiles", "identities", "proxies", "forwards", "settings"})
    entries[kind] = Json::array();
  // Host "h1" is what forwards and profiles in later tests refer to. A test that replaces the host
  // list loses it.
  entries["hosts"].push_back(item("h1", host("h1")));
  entries["settings"].push_back(item("global", Json{{"timeout", 20}}));
  return Json{{"format", "tarno.configuration"}, {"version", 1}, {"entries", entries}};
}

// The confirmation is a JSON value and not a bool, so a test can also send the text "true".
Json request(Json backup, Json confirm = true) {
  return Json{{"confirm", std::move(confirm)}, {"backup", std::move(backup)}};
}

constexpr const char* kBackupError = "Invalid Tarno configuration backup";

// Whether the check refuses with the backup error.
bool refused(const Json& params) {
  // Gives false when the check passes. When it refuses with another error, the expectations below
  // fail the test themselves, although the function still returns true.
  auto checked = check_backup(params);
  if (checked) return false;
  EXPECT_EQ(checked.error().code, "invalid_input");
  EXPECT_EQ(checked.error().message, kBackupError);
  // The general error carries no data, unlike the host and proxy validator errors tested below,
  // which bring a translation key.
  EXPECT_TRUE(checked.error().data.is_null());
  return true;
}

TEST(CheckBackup, TheEnvelopeAndTheConfirmation) {
  struct Case {
    const char* name;
    Json params;
    bool passes;
  };
  // Sets one top-level member of a fresh document. Given null, the member stays present with a
  // null value.
  auto with = [](const char* key, Json value) {
    Json d = document();
    d[key] = std::move(value);
    return request(d);
  };
  // Here the member is really removed, which differs from setting it to null.
  Json no_entries = document();
  no_entries.erase("entries");
  // The version must be the integer 1, so 1.0 and "1" are refused like 2, and the format is
  // compared with its case. Unknown members beside the known ones are let through.
  const Case cases[] = {
      {"complete", request(document()), true},
      {"confirm false", request(document(), false), false},
      {"confirm text", request(document(), "true"), false},
      {"confirm missing", Json{{"backup", document()}}, false},
      {"no backup", Json{{"confirm", true}}, false},
      {"params not an object", Json::array({true}), false},
      {"version 1.0", with("version", 1.0), false},
      {"version text", with("version", "1"), false},
      {"version 2", with("version", 2), false},
      {"format case", with("format", "Tarno.configuration"), false},
      {"format missing", with("format", nullptr), false},
      {"entries not an object", with("entries", Json::array()), false},
      {"entries missing", request(no_entries), false},
      {"other top-level members", with("comment", "kept aside"), true},
  };
  for (const auto& c : cases) {
    if (c.passes) {
      // A passing row is checked directly, so that an unexpected refusal prints its message.
      auto checked = check_backup(c.params);
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      EXPECT_TRUE(refused(c.params)) << c.name;
    }
  }
}

TEST(CheckBackup, TheSizeCountsTheCompactTextOfTheDocument) {
  Json d = document();
  d["padding"] = "";
  // Measured with empty padding, so the quotes and the key are already counted. Each "p" then adds
  // exactly one byte, as it needs no escaping.
  const std::size_t base = json::write(d).size();
  // The limit is 4 MiB, or 4,194,304 bytes, and the document itself may reach it exactly. The
  // request around it does not count, or this case would already be too large.
  d["padding"] = std::string(4194304 - base, 'p');
  ASSERT_EQ(json::write(d).size(), 4194304u);
  EXPECT_TRUE(check_backup(request(d)));
  // A single further byte goes over the limit.
  d["padding"] = std::string(4194304 - base + 1, 'p');
  EXPECT_TRUE(refused(request(d)));
}

TEST(CheckBackup, OlderDocumentsGetTheListsTheyLackAndTheShapeIsExact) {
  Json older = document();
  // These three lists may be absent from an older document.
  for (const char* kind : {"database_groups", "redis_profiles", "database_profiles"}) older["entries"].erase(kind);
  auto checked = check_backup(request(older));
  ASSERT_TRUE(checked) << checked.error().message;
  // Tells the caller that the document lacked these lists. It stays false for the complete
  // document checked below.
  EXPECT_TRUE(checked->legacy_groups);
  // The missing lists are added as empty ones, so code that uses the result finds all ten.
  EXPECT_EQ(checked->entries.size(), 10u);
  EXPECT_EQ(checked->entries["database_groups"], Json::array());
  EXPECT_EQ(checked->entries["redis_profiles"], Json::array());

  auto current = check_backup(request(document()));
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->legacy_groups);

  // An eleventh list is refused, even an empty one.
  Json extra = document();
  extra["entries"]["favorites"] = Json::array();
  EXPECT_TRUE(refused(request(extra)));
  // This document still has ten lists, but one required name is replaced by an unknown one.
  // Counting the lists would not be enough to notice it.
  Json swapped = document();
  swapped["entries"].erase("forwards");
  swapped["entries"]["favorites"] = Json::array();
  EXPECT_TRUE(refused(request(swapped)));
  Json not_a_list = document();
  not_a_list["entries"]["groups"] = Json::object();
  EXPECT_TRUE(refused(request(not_a_list)));
}

TEST(CheckBackup, ListLimits) {
  Json hosts = document();
  // Clearing the list first removes "h1", so that the loop alone decides the number of hosts.
  hosts["entries"]["hosts"] = Json::array();
  for (int i = 0; i < 10000; ++i)
    hosts["entries"]["hosts"].push_back(item("h" + std::to_string(i), host("h" + std::to_string(i))));
  // Ten thousand hosts come to about one megabyte of text, so the refusal of one more is due to
  // the number of items and not to the size of the document.
  EXPECT_TRUE(check_backup(request(hosts)));
  hosts["entries"]["hosts"].push_back(item("h10000", host("h10000")));
  EXPECT_TRUE(refused(request(hosts)));

  Json groups = document();
  // Groups have a much lower limit of their own: 256 pass, and the next one fails.
  for (int i = 0; i < 256; ++i) groups["entries"]["groups"].push_back(item("g" + std::to_string(i), Json::object()));
  EXPECT_TRUE(check_backup(request(groups)));
  groups["entries"]["groups"].push_back(item("g256", Json::object()));
  EXPECT_TRUE(refused(request(groups)));
}

TEST(CheckBackup, ItemIds) {
  // The euro sign takes three bytes in UTF-8, so 100 of them make 300 bytes. The refusal shows
  // that the limit of 256 counts bytes and not characters.
  std::string three_byte_chars;
  for (int i = 0; i < 100; ++i) three_byte_chars += "\u20ac";
  struct Case {
    const char* name;
    Json groups;
    bool passes;
  };
  // An id must be unique within its own list only: a second group "g" is refused, while a group
  // may share "h1" with a host. Control characters are refused wherever they stand, U+0085 among
  // them.
  const Case cases[] = {
      {"256 bytes", Json::array({item(std::string(256, 'g'), Json::object())}), true},
      {"257 bytes", Json::array({item(std::string(257, 'g'), Json::object())}), false},
      {"300 bytes in 100 characters", Json::array({item(three_byte_chars, Json::object())}), false},
      {"tab", Json::array({item("a\tb", Json::object())}), false},
      {"line feed", Json::array({item("a\n", Json::object())}), false},
      {"C1 control", Json::array({item("a\u0085", Json::object())}), false},
      {"empty", Json::array({item("", Json::object())}), false},
      {"not a text", Json::array({Json{{"id", 5}, {"data", Json::object()}}}), false},
      {"not an object", Json::array({"g"}), false},
      {"repeated", Json::array({item("g", Json::object()), item("g", Json::object())}), false},
      {"same id as a host", Json::array({item("h1", Json::object())}), true},
  };
  for (const auto& c : cases) {
    Json d = document();
    d["entries"]["groups"] = c.groups;
    if (c.passes) {
      EXPECT_TRUE(check_backup(request(d))) << c.name;
    } else {
      EXPECT_TRUE(refused(request(d))) << c.name;
    }
  }
}

TEST(CheckBackup, HostsAndTheirReferences) {
  struct Case {
    const char* name;
    Json hosts;
    Json identities;
    const char* error;  // nullptr: passes; "" the backup error; else the validator's message
  };
  Json self = host("a");
  self["jumps"] = {"a"};
  // Host "a" jumps through "b", which comes after it in the list. References can therefore be
  // judged only once all hosts are known.
  Json forward = host("a");
  forward["jumps"] = {"b"};
  Json dangling = host("a");
  dangling["jumps"] = {"zz"};
  Json proxied = host("a");
  proxied["proxy_id"] = "p";
  Json keyed = host("a");
  keyed["identity_id"] = "i";
  // The record says "other" while the item around it says "a".
  Json mismatched = host("other");
  // A port of 0 can be read but is not valid, so this host reaches its validator. The port given
  // as text in the table below cannot even be read and gives the general error.
  Json invalid = host("a");
  invalid["port"] = 0;
  // The same identity serves two rows, once present in the document and once left out, so only the
  // reference decides between them.
  const Json identity = item("i", Json{{"id", "i"}, {"name", "key"}, {"kind", "key"}});
  const Case cases[] = {
      {"jump to a later host", Json::array({item("a", forward), item("b", host("b"))}), Json::array(), nullptr},
      {"jump to itself", Json::array({item("a", self)}), Json::array(), ""},
      {"jump to nowhere", Json::array({item("a", dangling)}), Json::array(), ""},
      {"proxy not in the document", Json::array({item("a", proxied)}), Json::array(), ""},
      {"identity in the document", Json::array({item("a", keyed)}), Json::array({identity}), nullptr},
      {"identity not in the document", Json::array({item("a", keyed)}), Json::array(), ""},
      {"record id differs", Json::array({item("a", mismatched)}), Json::array(), ""},
      {"unreadable", Json::array({item("a", Json{{"port", "22"}})}), Json::array(), ""},
      {"no data", Json::array({Json{{"id", "a"}}}), Json::array(), ""},
      {"invalid", Json::array({item("a", invalid)}), Json::array(),
       "Name, address, username, and a valid port are required"},
  };
  for (const auto& c : cases) {
    Json d = document();
    d["entries"]["hosts"] = c.hosts;
    // Both lists are replaced in each row, since a host's identity must be found among the
    // identities of the same document.
    d["entries"]["identities"] = c.identities;
    auto checked = check_backup(request(d));
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else if (c.error[0] == '\0') {
      EXPECT_TRUE(refused(request(d))) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.error) << c.name;
      // A host error keeps its translation key on the way through the backup check, so the reason
      // can still be shown in the user's language.
      EXPECT_EQ(checked.error().data["i18n"]["key"], "core.name.address.username.and.a.valid.947d4c1b");
    }
  }
}

TEST(CheckBackup, GroupsIdentitiesAndTheKindsWithoutRecordTypes) {
  struct Case {
    const char* name;
    const char* kind;
    Json items;
    bool passes;
  };
  // A group's data may be any of its options but must be an object. A database group's data must
  // be an empty object, except under the id "group_order", where it maps folders to lists of
  // texts. An identity may have an empty name, though not one of 257 bytes or an unknown kind.
  const Case cases[] = {
      {"group options", "groups", Json::array({item("g", Json{{"timeout", 30}})}), true},
      {"group without data", "groups", Json::array({Json{{"id", "g"}}}), false},
      {"group data null", "groups", Json::array({item("g", nullptr)}), false},
      {"group data a list", "groups", Json::array({item("g", Json::array())}), false},
      {"database group", "database_groups", Json::array({item("d", Json::object())}), true},
      {"database group null", "database_groups", Json::array({item("d", nullptr)}), false},
      {"database group with a member", "database_groups", Json::array({item("d", Json{{"a", 1}})}), false},
      {"database folder order", "database_groups",
       Json::array({item("group_order", Json{{"", Json::array({"group:d", "entry:redis:r"})}})}), true},
      {"database folder order of numbers", "database_groups",
       Json::array({item("group_order", Json{{"", Json::array({1})}})}), false},
      {"identity with an empty name", "identities",
       Json::array({item("i", Json{{"id", "i"}, {"name", ""}, {"kind", "password"}})}), true},
      {"identity of another kind", "identities",
       Json::array({item("i", Json{{"id", "i"}, {"name", "n"}, {"kind", "token"}})}), false},
      {"identity name of 257 bytes", "identities",
       Json::array({item("i", Json{{"id", "i"}, {"name", std::string(257, 'n')}, {"kind", "key"}})}), false},
      {"identity id differs", "identities", Json::array({item("i", Json{{"id", "j"}, {"name", "n"}, {"kind", "key"}})}),
       false},
      {"proxy with a member of no profile", "proxies",
       Json::array({item("p", Json{{"id", "p"}, {"name", "n"}, {"address", "a"}, {"password", "pw"}})}), false},
      {"forward", "forwards",
       Json::array({item(
           "f", Json{{"id", "f"}, {"name", "socks"}, {"host_id", "h1"}, {"kind", "dynamic"}, {"listen_port", 1080}})}),
       true},
      {"forward without name, port or host", "forwards",
       Json::array({item("f", Json{{"id", "f"}, {"kind", "dynamic"}})}), false},
      {"forward id differs", "forwards", Json::array({item("f", Json{{"id", "g"}})}), false},
      {"forward port as text", "forwards", Json::array({item("f", Json{{"id", "f"}, {"listen_port", "22"}})}), false},
      {"redis profile", "redis_profiles", Json::array({item("r", Json{{"id", "r"}})}), false},
      {"database profile", "database_profiles", Json::array({item("d", Json{{"id", "d"}})}), false},
  };
  for (const auto& c : cases) {
    Json d = document();
    // Only the list under test is replaced, so host "h1" remains for the forward that names it.
    d["entries"][c.kind] = c.items;
    if (c.passes) {
      auto checked = check_backup(request(d));
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      EXPECT_TRUE(refused(request(d))) << c.name;
    }
  }
}

// A saved rule of the given kind on host h1 of the document, which holds
// to every rule of a restore.
Json forward_rule(const std::string& kind) {
  // A complete rule, so that a test changing one member can blame a refusal on that member alone.
  return Json{{"id", "f"},
              {"name", "web"},
              {"host_id", "h1"},
              {"kind", kind},
              {"listen_port", 8080},
              {"target_port", 80},
              {"listen_address", "127.0.0.1"},
              {"target_address", "127.0.0.1"}};
}

TEST(CheckBackup, ForwardingRulesAreHeldToTheRulesOfASaveAndComeBackStopped) {
  // Android rules carry a device id of this form in `host_id`, where the other rules name a host
  // of the document.
  const std::string device = "adb:urn:uuid:3f0c6d2e-8d4b-4a53-9c1e-2b7f5a9e1c44";
  struct Case {
    const char* name;
    Json rule;
    bool passes;
  };
  // Replaces the named members in a copy of the rule and leaves the others as they are.
  const auto with = [](Json rule, const Json& changes) {
    rule.update(changes);
    return rule;
  };
  // The kind decides which ports are needed. A dynamic rule has no fixed target and passes with
  // target port 0, while a local one does not. Listen port 0 is refused for "remote" but accepted
  // for "adb_reverse". An "adb" rule needs a device id in place of a host, a target port, and the
  // local machine as its target address.
  const Case cases[] = {
      {"local", forward_rule("local"), true},
      {"remote", forward_rule("remote"), true},
      {"dynamic without a target port", with(forward_rule("dynamic"), {{"target_port", 0}}), true},
      {"name of 256 bytes", with(forward_rule("local"), {{"name", std::string(256, 'n')}}), true},
      {"empty name", with(forward_rule("local"), {{"name", ""}}), false},
      {"name of 257 bytes", with(forward_rule("local"), {{"name", std::string(257, 'n')}}), false},
      {"local without a target port", with(forward_rule("local"), {{"target_port", 0}}), false},
      {"remote without a listen port", with(forward_rule("remote"), {{"listen_port", 0}}), false},
      {"dynamic without a listen port", with(forward_rule("dynamic"), {{"listen_port", 0}, {"target_port", 0}}), false},
      {"unknown kind", forward_rule("socks"), false},
      {"kind in capitals", forward_rule("Local"), false},
      {"host not in the document", with(forward_rule("local"), {{"host_id", "elsewhere"}}), false},
      {"no host", with(forward_rule("local"), {{"host_id", ""}}), false},
      {"android forward without a host of the document", with(forward_rule("adb"), {{"host_id", device}}), true},
      {"android reverse", with(forward_rule("adb_reverse"), {{"host_id", device}, {"listen_port", 0}}), true},
      {"android forward on an ssh host", forward_rule("adb"), false},
      {"android forward to another address",
       with(forward_rule("adb"), {{"host_id", device}, {"target_address", "10.0.0.2"}}), false},
      {"android forward without a target port", with(forward_rule("adb"), {{"host_id", device}, {"target_port", 0}}),
       false},
  };
  for (const auto& c : cases) {
    Json d = document();
    // The item's id is fixed as "f", which is also the id in forward_rule(), so no row fails over
    // differing ids.
    d["entries"]["forwards"] = Json::array({item("f", c.rule)});
    if (c.passes) {
      auto checked = check_backup(request(d));
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      EXPECT_TRUE(refused(request(d))) << c.name;
    }
  }

  // A rule that was running and failed comes back stopped and without its
  // error.
  Json failed =
      with(forward_rule("local"),
           {{"state", "failed"},
            {"error", "Address already in use"},
            {"error_message", {{"key", "core.forward.bind_failed"}, {"args", Json::array()}, {"fallback", "In use"}}}});
  Json d = document();
  d["entries"]["forwards"] = Json::array({item("f", failed)});
  auto checked = check_backup(request(d));
  ASSERT_TRUE(checked) << checked.error().message;
  // Refers into the checked result, which therefore has to outlive it.
  const Json& stored = checked->entries["forwards"][0]["data"];
  EXPECT_EQ(stored["state"], "stopped");
  // The two error members are treated differently: `error` stays in the record as null, while
  // `error_message` is removed altogether.
  EXPECT_EQ(stored["error"], nullptr);
  EXPECT_FALSE(stored.contains("error_message")) << stored.dump();
  // What does not describe the running state comes through unchanged.
  EXPECT_EQ(stored["name"], "web");
}

TEST(CheckBackup, ProfilesLoseTheirKeychainAccountAndTunnelThroughAHostOfTheDocument) {
  // The profile names a keychain account, which belongs to the machine that made the backup and
  // means nothing where it is restored.
  const Json postgres = {
      {"id", "d"},         {"name", "orders"},       {"engine", "postgresql"},           {"address", "db.example.net"},
      {"username", "app"}, {"ssh_host_id", nullptr}, {"credential_id", "database:other"}};
  Json mysql = postgres;
  mysql["engine"] = "mysql";
  const Json redis = {{"id", "r"}, {"name", "cache"}, {"address", "cache.example.net"}, {"credential_id", "redis:old"}};

  // Both engines take the same path, so the account must be dropped whichever of them the profile
  // names.
  for (const Json& profile : {postgres, mysql}) {
    Json d = document();
    d["entries"]["database_profiles"] = Json::array({item("d", profile)});
    auto checked = check_backup(request(d));
    ASSERT_TRUE(checked) << checked.error().message;
    // The member is kept and set to null, so the restored profile has no stored account.
    EXPECT_EQ(checked->entries["database_profiles"][0]["data"]["credential_id"], nullptr) << profile["engine"];
  }

  struct Case {
    const char* name;
    const char* kind;
    Json profile;
    bool passes;
  };
  // Sets the tunnel host. It takes a JSON value, so null can stand for a direct connection.
  const auto through = [](Json profile, Json host) {
    profile["ssh_host_id"] = std::move(host);
    return profile;
  };
  // A tunnel host must be among the document's hosts, and here that is "h1" alone. Null asks for
  // no tunnel and passes, while "gone" and "p" name no host and are refused.
  const Case cases[] = {
      {"redis through a host of the document", "redis_profiles", through(redis, "h1"), true},
      {"redis without a host", "redis_profiles", through(redis, nullptr), true},
      {"redis through a host elsewhere", "redis_profiles", through(redis, "gone"), false},
      {"database through a host of the document", "database_profiles", through(postgres, "h1"), true},
      {"database through a host elsewhere", "database_profiles", through(postgres, "gone"), false},
      {"database through a proxy's id", "database_profiles", through(postgres, "p"), false},
  };
  for (const auto& c : cases) {
    Json d = document();
    // The item takes its id from the profile, so the ids agree and only the tunnel host can cause
    // a refusal.
    d["entries"][c.kind] = Json::array({item(c.profile["id"], c.profile)});
    if (c.passes) {
      auto checked = check_backup(request(d));
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      EXPECT_TRUE(refused(request(d))) << c.name;
    }
  }
}

// A Redis, proxy or database profile that breaks a rule of its own refuses
// the backup with its validator's error, which names what is wrong; an
// unreadable one, or one under another id, is the backup error. The id is
// compared after the Redis and proxy validators and before the database one.
TEST(CheckBackup, ProfilesThatFailTheirValidatorSayWhy) {
  const Json redis = {{"id", "r"}, {"name", "cache"}, {"address", "cache.example.net"}};
  const Json proxy = {{"id", "p"}, {"name", "corp"}, {"kind", "http"}, {"address", "10.0.0.1"}, {"port", 3128}};
  const Json postgres = {
      {"id", "d"}, {"name", "orders"}, {"engine", "postgresql"}, {"address", "db.example.net"}, {"username", "app"}};
  // SQLite profiles have a file in place of an address and a user. The path here is absolute, and
  // the row that changes it to "app.db" is refused.
  const Json sqlite = {{"id", "d"}, {"name", "local"}, {"engine", "sqlite"}, {"file", "/tmp/app.db"}};
  // Changes single members of a valid profile, so each row has just the faults it names.
  const auto with = [](Json profile, const Json& changes) {
    profile.update(changes);
    return profile;
  };
  const char* const kRedisText = "Check the Redis connection name, address, port and authentication fields.";
  const char* const kNameText = "Enter a valid connection name and group.";
  const char* const kHostText = "Enter a valid database host, username and database.";
  const char* const kFileText = "Choose a local SQLite database file.";
  const char* const kProxyText =
      "Invalid proxy name, type, address, port or username. Enter a hostname or an unbracketed IP address.";
  struct Case {
    const char* name;
    const char* kind;
    Json profile;
    // Database profiles answer with codes of their own, "database_profile" or "database_file", so
    // comparing the message alone would miss a wrong code.
    std::string code;
    std::string message;  // empty: the backup error
  };
  // Port 0 can be read and fails in the validator, whereas a port given as text cannot be read and
  // gives the general error. An unknown proxy kind is the validator's business, but an unknown
  // database engine already makes the profile unreadable.
  const Case cases[] = {
      {"redis without a port", "redis_profiles", with(redis, {{"port", 0}}), "invalid_input", kRedisText},
      {"redis with a blank name", "redis_profiles", with(redis, {{"name", " "}}), "invalid_input", kRedisText},
      {"redis blank and under another id", "redis_profiles", with(redis, {{"name", " "}, {"id", "s"}}), "invalid_input",
       kRedisText},
      {"redis under another id", "redis_profiles", with(redis, {{"id", "s"}}), "invalid_input", ""},
      {"redis unreadable", "redis_profiles", with(redis, {{"port", "6379"}}), "invalid_input", ""},
      {"proxy without a port", "proxies", with(proxy, {{"port", 0}}), "invalid_input", kProxyText},
      {"proxy of an unknown kind", "proxies", with(proxy, {{"kind", "ftp"}}), "invalid_input", kProxyText},
      {"proxy broken and under another id", "proxies", with(proxy, {{"port", 0}, {"id", "q"}}), "invalid_input",
       kProxyText},
      {"proxy under another id", "proxies", with(proxy, {{"id", "q"}}), "invalid_input", ""},
      {"proxy unreadable", "proxies", with(proxy, {{"port", "3128"}}), "invalid_input", ""},
      {"database with a blank name", "database_profiles", with(postgres, {{"name", ""}}), "database_profile",
       kNameText},
      {"database without a user", "database_profiles", with(postgres, {{"username", " "}}), "database_profile",
       kHostText},
      {"sqlite with a relative file", "database_profiles", with(sqlite, {{"file", "app.db"}}), "database_file",
       kFileText},
      {"database blank and under another id", "database_profiles", with(postgres, {{"name", ""}, {"id", "e"}}),
       "invalid_input", ""},
      {"database unreadable", "database_profiles", with(postgres, {{"engine", "oracle"}}), "invalid_input", ""},
  };
  for (const auto& c : cases) {
    Json d = document();
    const std::string kind = c.kind;
    // The item's id depends on the kind alone and never follows the profile, so a row that changes
    // the profile's id makes the two differ.
    d["entries"][kind] = Json::array({item(kind == "redis_profiles" ? "r" : kind == "proxies" ? "p" : "d", c.profile)});
    auto checked = check_backup(request(d));
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, c.code) << c.name;
    // An empty message in the table stands for the general backup error.
    EXPECT_EQ(checked.error().message, c.message.empty() ? std::string(kBackupError) : c.message) << c.name;
  }
}

TEST(CheckBackup, ProxyProfilesAreHeldToTheirRulesAndLoseTheirKeychainAccount) {
  const Json proxy = {{"id", "p"},
                      {"name", "corp"},
                      {"kind", "http"},
                      {"address", "10.0.0.1"},
                      {"port", 3128},
                      {"username", "u"},
                      {"credential_id", "proxy:old"}};
  Json d = document();
  d["entries"]["proxies"] = Json::array({item("p", proxy)});
  // The host uses the proxy, so this passes only if the reference is found in the proxy list of
  // the same document.
  Json proxied = host("h1");
  proxied["proxy_id"] = "p";
  d["entries"]["hosts"] = Json::array({item("h1", proxied)});
  auto checked = check_backup(request(d));
  ASSERT_TRUE(checked) << checked.error().message;
  // The whole record is compared, which shows that the account is the only member to change.
  Json expected = proxy;
  expected["credential_id"] = nullptr;
  EXPECT_EQ(checked->entries["proxies"][0]["data"], expected);

  // A profile that breaks a rule fails with the profile's own error.
  Json bad = proxy;
  bad["port"] = 0;
  d["entries"]["proxies"] = Json::array({item("p", bad)});
  auto refused_profile = check_backup(request(d));
  ASSERT_FALSE(refused_profile);
  // The key shows that the error comes from the proxy's validator, since the general error has no
  // data.
  EXPECT_EQ(refused_profile.error().data["i18n"]["key"], "core.proxy.invalid");
  Json unknown = proxy;
  // A proxy profile has no member of this name. Unknown members make it unreadable, so the general
  // error follows, and a password in the text is not carried into the stored form.
  unknown["password"] = "pw";
  d["entries"]["proxies"] = Json::array({item("p", unknown)});
  EXPECT_TRUE(refused(request(d)));
}

TEST(CheckBackup, SerialProfilesAreHeldToTheirRules) {
  const Json profile = {{"id", "s"}, {"name", "Lab"}, {"port", "/dev/ttyUSB0"}, {"baud_rate", 9600}};
  // Works on a copy, so the shared profile keeps its valid values for the next case.
  const auto with = [&](const Json& changes) {
    Json p = profile;
    p.update(changes);
    return p;
  };
  Json d = document();
  d["entries"]["serial_profiles"] = Json::array({item("s", profile)});
  auto checked = check_backup(request(d));
  ASSERT_TRUE(checked) << checked.error().message;
  // A valid profile comes back exactly as given, without defaults added for the members it leaves
  // out.
  EXPECT_EQ(checked->entries["serial_profiles"][0]["data"], profile);

  // A profile that fails its own validation refuses the whole backup with
  // the validation's error; the other refusals are the backup error.
  for (const Json& bad : {with({{"baud_rate", 0}}), with({{"name", " "}}), Json{{"id", "s"}}}) {
    d["entries"]["serial_profiles"] = Json::array({item("s", bad)});
    auto refusal = check_backup(request(d));
    ASSERT_FALSE(refusal) << bad.dump();
    EXPECT_EQ(refusal.error().code, "invalid_input");
    EXPECT_EQ(refusal.error().message, "Invalid serial connection name, device, or communication settings");
  }
  // These fail outside the validator: an id that differs from the item's, an unknown member, a
  // rate given as text, and data that is no object.
  for (const Json& bad : {with({{"id", "t"}}), with({{"speed", 1}}), with({{"baud_rate", "9600"}}), Json("s")}) {
    d["entries"]["serial_profiles"] = Json::array({item("s", bad)});
    EXPECT_TRUE(refused(request(d))) << bad.dump();
  }
}

TEST(CheckBackup, SettingsAreCompletedWithMcpOff) {
  Json d = document();
  // The document asks for MCP to be on and gives only one other setting, so both the override and
  // the filling in of defaults can be seen.
  d["entries"]["settings"] = Json::array({item("global", Json{{"mcp_enabled", true}, {"timeout", 20}})});
  auto checked = check_backup(request(d));
  ASSERT_TRUE(checked) << checked.error().message;
  const Json& settings = checked->entries["settings"][0]["data"];
  // The expected result is the full set of defaults with the document's timeout on top and MCP
  // switched off, although the document had it on. A restored file thus cannot turn that access on
  // by itself.
  Json expected = protocol::default_settings();
  expected["timeout"] = 20;
  expected["mcp_enabled"] = false;
  EXPECT_EQ(settings, expected);

  struct Case {
    const char* name;
    Json items;
    bool passes;
  };
  // The settings list may be empty, but an item in it must have the id "global" and hold an object
  // with known members only.
  const Case cases[] = {
      {"no settings", Json::array(), true},
      {"another id", Json::array({item("local", Json::object())}), false},
      {"an unknown member", Json::array({item("global", Json{{"colour", "red"}})}), false},
      {"not an object", Json::array({item("global", Json::array())}), false},
  };
  for (const auto& c : cases) {
    Json doc = document();
    doc["entries"]["settings"] = c.items;
    if (c.passes) {
      EXPECT_TRUE(check_backup(request(doc))) << c.name;
    } else {
      EXPECT_TRUE(refused(request(doc))) << c.name;
    }
  }

  Json bad = document();
  // The member is known but its value has the wrong type. That is left to the settings check,
  // unlike the unknown member above, which gives the general error.
  bad["entries"]["settings"] = Json::array({item("global", Json{{"timeout", "soon"}})});
  auto invalid = check_backup(request(bad));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "invalid_input");
  EXPECT_NE(invalid.error().message, kBackupError) << "the settings check's own message comes through";
}

TEST(CheckBackup, TheStoredFormKeepsTheDocumentsOwnData) {
  Json d = document();
  Json extra = host("h1");
  // Hosts may carry members that the check does not know, while proxies, serial profiles and
  // settings with such members are refused.
  extra["unknown_member"] = {{"kept", true}};
  d["entries"]["hosts"] = Json::array({item("h1", extra)});
  // A further member on the item itself, beside its id and data, does not cause a refusal either.
  d["entries"]["hosts"][0]["note"] = "an item member";
  auto checked = check_backup(request(d));
  ASSERT_TRUE(checked) << checked.error().message;
  // The host's data must equal the input in full, so neither dropping the unknown member nor
  // adding defaults would pass.
  EXPECT_EQ(checked->entries["hosts"][0]["data"], extra);
}

}  // namespace
}  // namespace tarno::core::storage
