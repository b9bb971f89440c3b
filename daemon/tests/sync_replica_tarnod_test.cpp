// The real tarnod with a sync replica planted in its store behind its
// back: the trust.* methods read it for every call, so a pin in dispute is
// no longer offered for sharing and the share revision is bound to the
// replica's account and generation; and a replica row that does not read
// holds up sync alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"
#include "tarno/core/cloud/crypto.hpp"
#include "tarno/core/cloud/item.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarno::daemon::testing::answer;
using tarno::daemon::testing::result;

std::string hex(const auto& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  return hex(tarno::core::cloud::crypto::sha256(tarno::core::cloud::bytes_of(text)));
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

struct PlantedPin {
  std::string id;
  std::string json;
};

PlantedPin pin(std::string_view address, char fill) {
  const std::string scope =
      R"({"endpoint":{"address":")" + std::string(address) + R"(","port":22},"hops":[],"local_route":null})";
  const std::string fingerprint = "SHA256:" + std::string(42, fill) + "A";
  return {sha256_hex(scope),
          R"({"scope":)" + scope + R"(,"fingerprint":")" + fingerprint + R"(","algorithm":"ssh-ed25519"})"};
}

class SyncReplicaTarnod : public tarno::daemon::testing::TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  }

  // Runs SQL on the daemon's store through the sqlite3 tool.
  void sql(const std::string& statements) {
    const auto file = dir / "plant.sql";
    std::ofstream(file) << ".timeout 10000\n" << statements << "\n";
    const std::string command = "sqlite3 '" + (data() / "tarno.sqlite").string() + "' < '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << statements;
  }

  void put(std::string_view kind, std::string_view id, std::string_view data) {
    sql("INSERT OR REPLACE INTO metadata(kind,id,data) VALUES(" + quoted(kind) + "," + quoted(id) + "," + quoted(data) +
        ");");
  }
};

TEST_F(SyncReplicaTarnod, TrustMethodsFollowThePlantedReplica) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // The store exists once a method has used it.
  ASSERT_EQ(result(*daemon, "trust.list", json::object())["entries"], json::array());
  const PlantedPin disputed = pin("db.example.org", 'B');
  const PlantedPin free = pin("web.example.org", 'C');
  put("known_hosts_local", disputed.id, disputed.json);
  put("known_hosts_local", free.id, free.json);

  // Without a replica nothing is offered for sharing.
  const json before = result(*daemon, "trust.list", json::object());
  EXPECT_EQ(before["entries"].size(), 2u) << before.dump();
  EXPECT_EQ(before["shareable"], json::array());
  EXPECT_EQ(before["revision"], nullptr);
  EXPECT_EQ(before["sync_enabled"], false);

  const std::string account = "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b";
  const std::string generation = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
  const std::string conflict = tarno::core::cloud::item_id("known_hosts", disputed.id).text();
  put("sync_state", "replica",
      R"({"url":"http://127.0.0.1:9/","oauth":null,"account":")" + account + R"(","generation":")" + generation +
          R"(","epoch":"1b4e28ba-2fa1-4d2d-883f-0016d3cca427","cursor":3,"vault":{"nonce":"n","ciphertext":"c"},)"
          R"("vault_version":1,"paused":false,"known_hosts_enabled":true,"known_hosts_supported":true,"base":{},)"
          R"("conflicts":{")" +
          conflict + R"(":{"remote":{"id":")" + conflict + R"(","version":3,"value":null}}},"pending":[]})");

  const json listed = result(*daemon, "trust.list", json::object());
  EXPECT_EQ(listed["sync_enabled"], true) << listed.dump();
  EXPECT_EQ(listed["shareable"], json::array({free.id}));
  const std::string revision =
      sha256_hex(R"([[")" + account + R"(",")" + generation + R"("],{")" + free.id + R"(":)" + free.json + "}]");
  EXPECT_EQ(listed["revision"], revision);
  for (const json& entry : listed["entries"]) EXPECT_EQ(entry["shareable"], entry["id"] == free.id) << entry.dump();

  // The disputed pin cannot be shared; the free one can, by the revision.
  EXPECT_EQ(answer(*daemon, "trust.share", {{"id", disputed.id}})["error"].value("code", ""), "trust_stale");
  EXPECT_EQ(answer(*daemon, "trust.share_many", {{"revision", "0"}})["error"].value("code", ""), "trust_stale");
  const json shared = result(*daemon, "trust.share_many", {{"revision", revision}});
  EXPECT_EQ(shared["shared"], json::array({free.id})) << shared.dump();
  const json after = result(*daemon, "trust.list", json::object());
  EXPECT_EQ(after["shareable"], json::array());
  bool found = false;
  for (const json& entry : after["entries"]) {
    if (entry["id"] != free.id) continue;
    found = true;
    EXPECT_EQ(entry["shared"], true);
  }
  EXPECT_TRUE(found) << after.dump();
  EXPECT_EQ(result(*daemon, "trust.revoke", {{"id", free.id}})["revoked"], free.id);
  EXPECT_EQ(
      answer(*daemon, "trust.accept", {{"trust_id", "none"}, {"fingerprint", "SHA256:x"}})["error"].value("code", ""),
      "trust_stale");

  // A replica that no longer reads is an error, not a silent "no replica".
  put("sync_state", "replica", R"({"url":"x"})");
  const json broken = answer(*daemon, "trust.list", json::object());
  EXPECT_TRUE(broken.contains("error")) << broken.dump();
  sql("DELETE FROM metadata WHERE kind='sync_state';");
  EXPECT_EQ(result(*daemon, "trust.list", json::object())["sync_enabled"], false);
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

struct DamagedForm {
  std::string name;
  // The SQL value planted as the row's data.
  std::string value;
  // The bytes its copy holds.
  std::string bytes;
};

std::vector<DamagedForm> damaged_forms() {
  const std::string whole =
      R"({"url":"http://127.0.0.1:9/","oauth":null,"account":"2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b",)"
      R"("generation":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","epoch":"1b4e28ba-2fa1-4d2d-883f-0016d3cca427",)"
      R"("cursor":3,"vault":{"nonce":"n","ciphertext":"c"},"vault_version":1,"paused":false,"base":{},)"
      R"("conflicts":{},"pending":[]})";
  const std::string half = whole.substr(0, whole.size() / 2);
  return {{"cut_in_half", ::quoted(half), half},
          {"not_json", "'replica of a Mac'", "replica of a Mac"},
          {"json_array", "'[1,2,3]'", "[1,2,3]"},
          {"json_null", "'null'", "null"},
          {"blob", "X'7b00ff22'", std::string("{\0\xff\"", 4)}};
}

TEST_F(SyncReplicaTarnod, ADamagedReplicaRowHoldsUpSyncAloneUntilAReset) {
  for (const DamagedForm& form : damaged_forms()) {
    SCOPED_TRACE(form.name);
    fs::remove_all(data());
    fs::create_directories(data());
    auto first = start();
    ASSERT_TRUE(first);
    const std::string host =
        result(*first, "hosts.save",
               {{"host", {{"id", ""}, {"name", "web"}, {"address", "web.example"}, {"username", "u"}, {"port", 22}}}})
            .value("id", "");
    ASSERT_FALSE(host.empty());
    ASSERT_EQ(first->stop(), 0) << first->stderr_text();
    sql("INSERT OR REPLACE INTO metadata(kind,id,data) VALUES('sync_state','replica'," + form.value + ");");

    auto daemon = start();
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(answer(*daemon, "hello", json::object()).contains("result"));
    EXPECT_EQ(result(*daemon, "hosts.list", json::object()).size(), 1u);
    // The status fails as a sync error whose message, shown as it is, names
    // the record, its copy and the way out.
    const json status = answer(*daemon, "sync.status", json::object());
    ASSERT_TRUE(status.contains("error")) << status.dump();
    EXPECT_EQ(status["error"].value("code", ""), "sync_error") << status.dump();
    EXPECT_TRUE(status["error"].value("data", json()).is_null()) << status.dump();
    const std::string message = status["error"].value("message", "");
    EXPECT_TRUE(message.starts_with("The stored sync record (kind sync_state, id replica) cannot be read: "))
        << message;
    // The row's bytes are kept aside, named in the message, and the row stays.
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().ends_with(".damaged")) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(message.ends_with(". A copy of it is kept at " + copies[0].string() + ". Reset sync to start it over."))
        << message;
    std::ifstream in(copies[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), form.bytes);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    // Another command names the record too.
    json now = answer(*daemon, "sync.now", json::object());
    ASSERT_TRUE(now.contains("error")) << now.dump();
    EXPECT_NE(now["error"].value("message", "").find("(kind sync_state, id replica)"), std::string::npos) << now.dump();

    // A second start keeps the same copy.
    ASSERT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    auto again = start();
    ASSERT_TRUE(again);
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().ends_with(".damaged")) ++kept;
    EXPECT_EQ(kept, 1u);

    EXPECT_EQ(answer(*again, "sync.reset", json::object())["error"].value("message", ""), "Confirm the vault reset");
    EXPECT_EQ(result(*again, "sync.reset", {{"confirm", true}}), true);
    const json after = result(*again, "sync.status", json::object());
    EXPECT_EQ(after.value("status", ""), "local") << after.dump();
    EXPECT_FALSE(after.contains("message")) << after.dump();
    EXPECT_EQ(result(*again, "hosts.list", json::object()).size(), 1u);
    EXPECT_TRUE(fs::exists(copies[0]));
    EXPECT_EQ(again->stop(), 0) << again->stderr_text();
  }
}

}  // namespace
