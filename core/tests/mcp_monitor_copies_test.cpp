// The agents' monitor and managed-copy handlers in process: the parts of a
// monitor answer an agent gets, whatever the sample's shape, and the
// managed-copy handler against a stand-in for the copy service, with the
// agent gate that closes the family in front of it.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <optional>
#include <string>

#include "core_fixture.hpp"
#include "service/mcp/file_copies.hpp"
#include "service/mcp/monitor.hpp"
#include "tarno/core/managed_copies/record.hpp"
#include "tarno/core/rpc/core.hpp"

namespace {

namespace mon = tarno::core::service::mcp_monitor;
namespace fc = tarno::core::service::mcp_file_copies;
using tarno::testing::CoreTest;
using tarno::testing::Json;

// Each byte becomes two lower-case hex digits, high half first, so the 32 bytes give 64 characters
// and a byte of 0x0f gives "0f". The tests hash the expected text themselves, so a change to what
// the viewer id is made from shows up.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Each item carries its own index, so a test can tell which items were kept, not just how many.
Json numbered(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(Json{{"n", i}});
  return list;
}

// The hashed text is the compact JSON array of both values, with no space after the comma. The
// quoting keeps the two values apart, and the last case pins that a quote inside the grant id is
// escaped before hashing.
TEST(McpMonitor, ViewerIsTheDigestOfGrantAndTarget) {
  EXPECT_EQ(mon::viewer_id("g-1", "host-a"), "mcp-" + sha256_hex(R"(["g-1","host-a"])"));
  EXPECT_NE(mon::viewer_id("g-1", "host-a"), mon::viewer_id("g-1", "host-b"));
  EXPECT_EQ(mon::viewer_id("g\"", "t"), "mcp-" + sha256_hex(R"(["g\"","t"])"));
}

TEST(McpMonitor, SampleListsAreCutAndTheProcessListGoes) {
  // The list lengths lie on both sides of the limit of eight: 20, 9 and 12 are cut, while 3 and 8
  // stay whole. A value that is not a list passes through as it is.
  Json answer = {{"sample",
                  {{"disks", numbered(20)},
                   {"networks", numbered(9)},
                   {"disk_io", numbered(3)},
                   {"warnings", "not a list"},
                   {"processes", numbered(30)},
                   {"cpu", 12.5}}},
                 {"rates", {{"networks", numbered(12)}, {"disk_io", numbered(8)}, {"cpu", 1}}},
                 {"sequence", 4}};
  const Json out = mon::trimmed_sample(answer);
  EXPECT_EQ(out["sample"]["disks"].size(), 8u);
  // Index 7 in the last kept place shows that the front of the list is kept, in its order.
  EXPECT_EQ(out["sample"]["disks"][7]["n"], 7);
  EXPECT_EQ(out["sample"]["networks"].size(), 8u);
  EXPECT_EQ(out["sample"]["disk_io"].size(), 3u);
  EXPECT_EQ(out["sample"]["warnings"], "not a list");
  EXPECT_FALSE(out["sample"].contains("processes"));
  EXPECT_EQ(out["sample"]["cpu"], 12.5);
  EXPECT_EQ(out["rates"]["networks"].size(), 8u);
  EXPECT_EQ(out["rates"]["disk_io"].size(), 8u);
  EXPECT_EQ(out["sequence"], 4);

  // No rates yet: the member is there with null lists.
  const Json first = mon::trimmed_sample(Json{{"sample", Json::object()}});
  EXPECT_EQ(first["rates"], (Json{{"disk_io", nullptr}, {"networks", nullptr}}));
}

TEST(McpMonitor, ProcessPagesStayOnOneSample) {
  const Json answer = {{"sample", {{"processes", numbered(10)}}},
                       {"snapshot_id", "snap-1"},
                       {"sequence", 7},
                       {"process_sampled_at", 1234}};
  auto page = mon::process_page(answer, Json::object());
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["items"].size(), 10u);
  // Ten items from offset 0 reach the end of the list, so there is no next offset.
  EXPECT_EQ((*page)["next_offset"], nullptr);
  EXPECT_EQ((*page)["snapshot_id"], "snap-1");
  EXPECT_EQ((*page)["sequence"], 7);
  EXPECT_EQ((*page)["sampled_at"], 1234);

  // `items` is compared only where `conflicts` is false; a conflict carries no page.
  struct Case {
    Json params;
    bool conflicts;
    std::size_t items;
  };
  // An offset at or past the end gives an empty page, not an error. Offset 4 of ten leaves six
  // items. A negative or text offset counts as 0 and gives all ten. Snapshot and sequence must
  // each match if given, so the right snapshot with sequence 6 still conflicts.
  const Case cases[] = {
      {{{"offset", 10}}, false, 0},
      {{{"offset", 99}}, false, 0},
      {{{"offset", 4}, {"snapshot_id", "snap-1"}, {"sequence", 7}}, false, 6},
      {{{"offset", -3}}, false, 10},
      {{{"offset", "4"}}, false, 10},
      // A sequence the record would refuse counts as not given.
      {{{"sequence", "8"}}, false, 10},
      {{{"sequence", -1}}, false, 10},
      {{{"sequence", 8}}, true, 0},
      {{{"snapshot_id", "snap-0"}}, true, 0},
      {{{"snapshot_id", 5}}, false, 10},
      {{{"snapshot_id", "snap-1"}, {"sequence", 6}}, true, 0},
  };
  for (const Case& c : cases) {
    auto got = mon::process_page(answer, c.params);
    if (c.conflicts) {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().code, "revision_conflict");
      EXPECT_EQ(got.error().message, "The monitor sample changed. Read the first page.");
    } else {
      ASSERT_TRUE(got) << c.params << got.error().message;
      EXPECT_EQ((*got)["items"].size(), c.items) << c.params;
    }
  }

  // With 25 processes and a page of ten, offset 10 gives items 10 to 19 and the next offset 20.
  // This answer names no snapshot or sampling time, and the page then holds null for both.
  const Json longer = {{"sample", {{"processes", numbered(25)}}}};
  auto second = mon::process_page(longer, Json{{"offset", 10}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["items"][0]["n"], 10);
  EXPECT_EQ((*second)["next_offset"], 20);
  EXPECT_EQ((*second)["snapshot_id"], nullptr);
  EXPECT_EQ((*second)["sampled_at"], nullptr);
}

// What the stand-in saw and answers.
struct Stub {
  static inline std::string method;
  static inline Json params;
  static inline std::optional<std::string> grant_id;
  static inline tarno::core::service::file_copies::Answer answer;
};

// Notes the call, then gives the prepared answer. The strings and parameters are taken by value,
// so they live in the coroutine's own frame.
boost::asio::awaitable<tarno::core::service::file_copies::Answer> stub_access(
    tarno::core::service::Core&, std::string method, Json params,
    std::optional<tarno::core::service::file_copies::AgentCaller> caller) {
  Stub::method = method;
  Stub::params = params;
  // A call without a caller is noted as nullopt, so a handler that dropped the grant would fail
  // the comparison with "g-7".
  Stub::grant_id = caller ? std::optional(caller->grant.id) : std::nullopt;
  co_return Stub::answer;
}

class McpManagedCopy : public CoreTest {
 protected:
  tarno::core::service::dispatch::Result run(std::string name, tarno::core::service::file_copies::Answer answer) {
    Stub::method.clear();
    Stub::answer = std::move(answer);
    tarno::protocol::Grant grant;
    grant.id = "g-7";
    return runtime.run_until(
        fc::mcp_managed_copy(*core, std::move(name), Json{{"id", "x"}}, grant, "token", &stub_access));
  }
};

TEST_F(McpManagedCopy, AnswersAreReshapedForTheAgent) {
  tarno::core::managed_copies::ManagedCopy copy;
  copy.id = "0b8e4a5c-8f0e-4c57-9b1f-1c1d1e1f2021";
  copy.target = "host-a";
  copy.path = "/srv/app.conf";
  // This path is set only to be looked for later: it must not reach the agent.
  copy.path_on_disk = "/data/copies/0b8e/app.conf";
  copy.revision = "r1";
  copy.owner = "g-7";
  const Json record = tarno::core::managed_copies::record_value(copy);

  auto summary = run("file_copies.get", record);
  ASSERT_TRUE(summary) << summary.error().message;
  // Both sides come from the same copy, so this alone would follow any change to `copy_summary`.
  // The member count and the names below pin the shape itself.
  EXPECT_EQ(*summary, tarno::core::managed_copies::copy_summary(copy));
  EXPECT_EQ(summary->size(), 6u);
  for (const char* key : {"id", "target", "path", "downloaded", "pending_download", "pending_return"})
    EXPECT_TRUE(summary->contains(key)) << key;
  // Searching the whole text finds the path under any key and at any depth.
  EXPECT_FALSE(summary->dump().contains("/data/copies"));
  EXPECT_EQ(Stub::method, "file_copies.get");
  EXPECT_EQ(Stub::grant_id, "g-7");
  EXPECT_EQ(Stub::params, (Json{{"id", "x"}}));

  // A null result means that the transfer has not ended, which the agent gets as a state it can
  // read.
  auto running = run("file_copies.result", Json(nullptr));
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, (Json{{"state", "running"}}));
  // The answers to a read are not copy records and pass through unchanged, whatever their shape.
  for (const Json& plain : {Json(true), Json{{"id", "transfer-1"}}, Json{{"text", "abc"}, {"revision", "r2"}}}) {
    auto same = run("file_copies.read", plain);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, plain);
  }
  // A `get` answer that is no complete record becomes an error; it is not handed on with its path.
  auto broken = run("file_copies.get", Json{{"path_on_disk", "/x"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "operation_failed");
  // An error from the service keeps its own code.
  auto refused = run("file_copies.write", std::unexpected(tarno::protocol::RpcError("revision_conflict", "moved")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "revision_conflict");

  // Names outside the ten never reach the service.
  for (const char* name : {"file_copies.save", "file_copies.usage", "file_copies.other", "files.read"}) {
    auto unknown = run(name, Json(true));
    ASSERT_FALSE(unknown) << name;
    EXPECT_EQ(unknown.error().code, "unknown_action");
    EXPECT_EQ(unknown.error().message, "Unknown managed copy action.");
    // `run` emptied this before the call, so a name left from an earlier pass cannot hide or fake
    // a call.
    EXPECT_TRUE(Stub::method.empty()) << name;
  }
}

TEST_F(McpManagedCopy, TheAgentGateClosesTheFamily) {
  enable_mcp();
  // The grant has full access, so the refusals below cannot come from a missing capability or
  // host.
  const auto agent = save_grant(
      {{"name", "editor"}, {"hosts", Json::array()}, {"capabilities", Json::array()}, {"full_access", true}});
  for (const char* name :
       {"list", "create", "get", "download", "downloaded", "read", "write", "return", "result", "delete"}) {
    auto answer = call(agent.token, std::string("mcp.file_copies.") + name, Json{{"id", "x"}});
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().code, "permission_denied") << name;
    EXPECT_EQ(answer.error().message,
              "This operation is available in the Tarno desktop. Agent file transfers use agent_files actions.");
  }
  // The desktop is no agent.
  auto desktop = admin_call("mcp.file_copies.list", Json::object());
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().code, "permission_denied");
}

}  // namespace
