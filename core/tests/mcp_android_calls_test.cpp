// mcp.android in process: the compact pages and their revisions, the
// device check of android.device.get (wider than its catalog gate), the
// checks before any device work, the inventory's saved devices, and what
// of the APK installs the catalog keeps out of reach: a path sent beside
// the artifact, a rotated token, another grant's jobs.
#include <gtest/gtest.h>

#include <map>

#include "core_fixture.hpp"
#include "fixed_body.hpp"
#include "service/mcp/android.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/android/device.hpp"
#include "tarno/core/android/install_jobs.hpp"
#include "tarno/core/android/state.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"

namespace {

namespace mcp_android = tarno::core::service::mcp_android;
namespace ca = tarno::core::android;
namespace af = tarno::core::agent_files;
namespace files = tarno::core::service::mcp_files;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

// This text and the next share the code permission_denied. Comparing the message shows which check
// refused: this one comes from the enrollment methods and android.device.get, the next from the
// authorization on a device target.
constexpr const char* kOutside = "The Android action is outside this integration's grant.";
constexpr const char* kNotAuthorized = "This access configuration is not authorized for the target host or capability";
constexpr const char* kExpired = "The Android listing changed. Start at the first page.";

// Builds entries whose ids are their positions, so a page's ids show which slice it holds. With
// bytes given, each entry serializes to that size: {"id":"0","name":""} is 20 bytes, so 3,000
// needs 2,980 letters. The letter x needs no escaping and counts as one byte.
Json entries(std::size_t count, std::size_t bytes = 0) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json entry = {{"id", std::to_string(i)}, {"name", ""}};
    // {"id":"N","name":"..."}: pad the name to the size asked for.
    const std::size_t base = entry.dump().size();
    // The comparison also keeps the unsigned subtraction from wrapping when the entry is already
    // larger than asked for.
    if (bytes > base) entry["name"] = std::string(bytes - base, 'x');
    out.push_back(std::move(entry));
  }
  return out;
}

// Keeps the page's order, so comparing the result checks the order as well as the set.
std::vector<std::string> ids_of(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["id"]);
  return out;
}

TEST(McpAndroidPage, CountsBytesAndRevisions) {
  const std::string revision = mcp_android::listing_revision("listing");
  EXPECT_EQ(revision.size(), 64u);
  const Json small = entries(30);
  struct Case {
    Json params;
    std::vector<std::string> ids;
    Json next;
  };
  // With no limit, the last argument of page() applies, here 10. A limit of 0 is raised to 1.
  // Offset 28 with limit 2 ends exactly at 30, so there is no next offset. An offset at or past
  // the end gives an empty page and no error, provided the revision matches.
  const Case cases[] = {
      {Json::object(), {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 10},
      {{{"limit", 0}}, {"0"}, 1},
      {{{"limit", 2}, {"offset", 28}, {"revision", revision}}, {"28", "29"}, nullptr},
      {{{"offset", 30}, {"revision", revision}}, {}, nullptr},
      {{{"offset", 1000}, {"revision", revision}}, {}, nullptr},
      {{{"offset", 0}, {"revision", revision}, {"limit", 3}}, {"0", "1", "2"}, 3},
  };
  for (const auto& c : cases) {
    auto got = mcp_android::page(small, c.params, revision, 10);
    ASSERT_TRUE(got) << c.params.dump() << ": " << got.error().message;
    EXPECT_EQ(ids_of(*got), c.ids) << c.params.dump();
    EXPECT_EQ((*got)["next_offset"], c.next) << c.params.dump();
    // The total is that of the whole listing, even when the page itself is empty.
    EXPECT_EQ((*got)["total"], 30);
    EXPECT_EQ((*got)["revision"], revision);
  }
  // A limit of 50 is cut to 20. These 20 entries come to about 410 bytes, so the byte budget plays
  // no part here.
  auto wide = mcp_android::page(small, {{"limit", 50}}, revision, 10);
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)["items"].size(), 20u);
  EXPECT_EQ((*wide)["next_offset"], 20);

  // 3,000-byte entries: two fit in 8,192 bytes, a third would not.
  const Json big = entries(5, 3000);
  // Checks the padding first, since the byte counts that follow depend on it.
  ASSERT_EQ(big[0].dump().size(), 3000u);
  // The limit would let all five entries through, so it is the byte budget that ends this page.
  auto first = mcp_android::page(big, {{"limit", 20}}, revision, 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ((*first)["next_offset"], 2);
  // An entry beyond the budget on its own still makes a page.
  auto huge = mcp_android::page(entries(2, 9000), Json::object(), revision, 20);
  ASSERT_TRUE(huge);
  EXPECT_EQ(ids_of(*huge), std::vector<std::string>{"0"});
  // The offset still moves on by one. An empty page with an unchanged offset would leave a client
  // asking for the same entry forever.
  EXPECT_EQ((*huge)["next_offset"], 1);
  // Exactly 8,192 bytes in two entries still fit.
  auto exact = mcp_android::page(entries(3, 4096), Json::object(), revision, 20);
  ASSERT_TRUE(exact);
  // The budget counts the entries alone. With the array's brackets and comma, these two would come
  // to 8,195 bytes and one would be left out.
  EXPECT_EQ((*exact)["items"].size(), 2u);

  // Three ways to lose the place: a later offset with no revision, a revision that does not match
  // even at offset 0, and a null revision, which counts as none. All of them send the caller back
  // to the first page.
  for (const Json& params : {Json{{"offset", 10}}, Json{{"offset", 0}, {"revision", "stale"}},
                             Json{{"offset", 10}, {"revision", nullptr}}}) {
    auto refused = mcp_android::page(small, params, revision, 10);
    ASSERT_FALSE(refused) << params.dump();
    EXPECT_EQ(refused.error().code, "cursor_expired");
    EXPECT_EQ(refused.error().message, kExpired);
  }
  // A listing that is not an array is an error of its own and is not shown as an empty page.
  auto broken = mcp_android::page(Json::object(), Json::object(), revision, 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "operation_failed");
  EXPECT_EQ(broken.error().message, "Android listing unavailable.");
}

TEST(McpAndroidDevice, DeviceGetAdmitsEveryDeviceCapability) {
  const std::string target = "adb:5b0c3e9a-1f52-4d1e-9c1a-2b3c4d5e6f70";
  // Fills in the hosts and capabilities and leaves full_access at its default, so the last case
  // can set it alone.
  auto grant = [&](std::vector<std::string> caps, std::vector<std::string> hosts) {
    tarno::protocol::Grant g;
    g.id = "g";
    g.hosts = std::move(hosts);
    g.capabilities = std::move(caps);
    return g;
  };
  // Each capability is tried by itself, so one that stopped being enough would be named in the
  // failure.
  for (const char* capability : {"android.connect", "android.enroll", "android.apps.read", "android.apps.write",
                                 "android.shell", "android.logs", "files.read", "files.write"})
    EXPECT_TRUE(mcp_android::device_readable(grant({capability}, {target}), target)) << capability;
  // The device is listed here, but neither capability is a device one. The next check is the
  // reverse: a right capability with another device listed.
  EXPECT_FALSE(mcp_android::device_readable(grant({"android.reverse", "connections"}, {target}), target));
  EXPECT_FALSE(mcp_android::device_readable(grant({"android.connect"}, {"adb:other"}), target));
  // Both lists are empty, so full_access alone must open the device.
  tarno::protocol::Grant full = grant({}, {});
  full.full_access = true;
  EXPECT_TRUE(mcp_android::device_readable(full, target));
}

// Devices are written straight into the store and agents are saved grants, so the calls run
// through the real core with no phone attached. The tests compare which refusal comes back, and
// that shows the order of the checks.
class McpAndroidCalls : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
  }

  // An empty message means that the code alone is compared. The ASSERT leaves this helper and not
  // the test, so the calls after a mismatch still run.
  void expect_error(const Result& result, const std::string& code, const std::string& message) {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code, code);
    if (!message.empty()) {
      EXPECT_EQ(result.error().message, message);
    }
  }

  // Nothing is contacted: the record goes directly into the store. A paired device is wireless and
  // has a guid and an address, while an unpaired one is a USB device with neither set here.
  ca::Device saved(const std::string& name, bool paired) {
    ca::Device device = ca::Device::create(name, paired ? ca::Transport::wireless : ca::Transport::usb);
    if (paired) {
      device.guid = "adb-" + name;
      device.address = "10.0.0.5:5555";
    }
    EXPECT_TRUE(core->store().put(ca::kDevicesKind, device.id, device));
    return device;
  }

  // Returns just the token. A test that also needs the grant's id calls save_grant itself.
  std::string agent(Json capabilities, Json hosts) {
    return save_grant({{"name", "agent"}, {"hosts", std::move(hosts)}, {"capabilities", std::move(capabilities)}})
        .token;
  }

  // A failed call is reported here and gives an empty list, so the missing page is never read. A
  // caller that expects an empty list still fails through the EXPECT.
  std::vector<Json> devices(const std::string& token) {
    auto page = call(token, "mcp.inventory", {{"kind", "android_device"}});
    EXPECT_TRUE(page) << page.error().message;
    if (!page) return {};
    return (*page)["items"].get<std::vector<Json>>();
  }
};

TEST_F(McpAndroidCalls, ChecksBeforeAnyDeviceWork) {
  const ca::Device phone = saved("phone", true);
  const std::string target = "adb:" + phone.id;
  // This grant lists the phone but cannot enroll. The next one can enroll but lists no device.
  // Between them they show which half of a check is missing.
  const std::string connect = agent({"android.connect"}, {target});
  const std::string enroll = agent({"android.enroll"}, Json::array());

  // Enrollment needs android.enroll and nothing else.
  for (const char* method : {"mcp.android.usb", "mcp.android.pair", "mcp.android.connect_usb"})
    expect_error(call(connect, method, {{"address", "10.0.0.5:37000"}, {"code", "123456"}, {"usb_id", "x"}}),
                 "permission_denied", kOutside);
  // With it, the device service's own refusals pass through.
  expect_error(call(enroll, "mcp.android.pair", {{"address", "10.0.0.5"}, {"code", "123456"}}), "invalid_input",
               "Enter the Android device IP address and port.");

  // The id first, then the action's name.
  expect_error(call(connect, "mcp.android.nothing", Json::object()), "invalid_input", "Missing field: id");
  // The same unknown method now has an id, so it gets past the field check and is refused for its
  // name.
  expect_error(call(connect, "mcp.android.nothing", {{"id", phone.id}}), "unknown_action", "Unknown Android action.");
  // A number is not accepted as an id. The message is left open and the code alone is checked.
  expect_error(call(connect, "mcp.android.connect", {{"id", 7}}), "invalid_input", "");

  // Device actions are authorized on "adb:<id>".
  const ca::Device other = saved("other", true);
  // The capability is right, but this device is not in the grant's hosts.
  expect_error(call(connect, "mcp.android.disconnect", {{"id", other.id}}), "permission_denied", kNotAuthorized);
  // Forgetting a device needs both android.enroll and the device listed. The first grant lacks the
  // capability and the second lacks the device, and both are refused alike.
  expect_error(call(connect, "mcp.android.forget", {{"id", phone.id}}), "permission_denied", kNotAuthorized);
  expect_error(call(enroll, "mcp.android.forget", {{"id", phone.id}}), "permission_denied", kNotAuthorized);
  expect_error(call(connect, "mcp.android.log.save", {{"id", phone.id}}), "permission_denied", kNotAuthorized);

  // device.get: the grant check, then the record.
  expect_error(call(connect, "mcp.android.device.get", {{"id", other.id}}), "permission_denied", kOutside);
  // The hosts name ids that have no saved device, so the grant check passes and the later steps
  // can be seen. A malformed id is invalid input, and a well-formed one that is not stored is not
  // found.
  const std::string listed = agent({"android.connect"}, {"adb:not-a-uuid", "adb:0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b"});
  expect_error(call(listed, "mcp.android.device.get", {{"id", "not-a-uuid"}}), "invalid_input",
               "Invalid Android device identifier.");
  expect_error(call(listed, "mcp.android.device.get", {{"id", "0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b"}}), "not_found",
               "Android device not found.");
  auto summary = call(connect, "mcp.android.device.get", {{"id", phone.id}});
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ((*summary)["id"], phone.id);
  EXPECT_EQ((*summary)["name"], "phone");
  // The record was saved but never connected, so the summary comes from the store alone.
  EXPECT_EQ((*summary)["connected"], false);
  EXPECT_EQ((*summary)["paired"], true);
  // The saved record does have a guid, so this shows that the summary leaves it out.
  EXPECT_FALSE(summary->contains("guid"));
  // A grant that lists the device with another device capability reads it too.
  const std::string shell = agent({"android.shell"}, {target});
  EXPECT_TRUE(call(shell, "mcp.android.device.get", {{"id", phone.id}}));

  // The desktop has no agent actions.
  expect_error(admin_call("mcp.android.device.get", {{"id", phone.id}}), "permission_denied", "");
  // The app actions are authorized on the device as well, before any
  // device work or artifact lookup.
  for (const char* method :
       {"mcp.android.apps", "mcp.android.app.info", "mcp.android.app.inspect", "mcp.android.app.install",
        "mcp.android.app.launch", "mcp.android.app.stop", "mcp.android.app.uninstall"})
    expect_error(call(connect, method, {{"id", phone.id}}), "permission_denied", kNotAuthorized);
  const std::string reader = agent({"android.apps.read"}, {target});
  // 256 bytes is one over the limit. The query of 255 bytes further down passes this check and
  // gets as far as the connection.
  expect_error(call(reader, "mcp.android.apps", {{"id", phone.id}, {"query", std::string(256, 'A')}}), "invalid_input",
               "Package search is too long.");
  // The bound is on the lower-cased text: "\u0130" is 2 bytes, its lower
  // case 3, so 86 of them (172 bytes) come to 258.
  std::string dotted;
  // 86 is the smallest count that fails: 85 letters would come to 85 * 3 = 255 bytes, which still
  // fits.
  for (int i = 0; i < 86; ++i) dotted += "\u0130";
  expect_error(call(reader, "mcp.android.apps", {{"id", phone.id}, {"query", dotted}}), "invalid_input",
               "Package search is too long.");
  // The device is saved but not connected: the device service says so.
  expect_error(call(reader, "mcp.android.apps", {{"id", phone.id}, {"query", std::string(255, 'A')}}),
               "android_disconnected", "");
  // The phone is not connected, yet the answer is about the missing field and, in the next call,
  // the unknown artifact. Both are checked before the connection.
  expect_error(call(reader, "mcp.android.app.inspect", {{"id", phone.id}}), "invalid_input",
               "Missing field: artifact_id");
  expect_error(call(reader, "mcp.android.app.inspect", {{"id", phone.id}, {"artifact_id", "nothing"}}), "not_found",
               "File transfer is unavailable or expired.");
  // This method takes the id of a job and not of a device, so no device is named in the call.
  expect_error(call(reader, "mcp.android.install.get", Json::object()), "invalid_input", "Missing field: id");
  // An unknown job reads as an expired result, the same answer a grant gets for a job that is not
  // its own.
  expect_error(call(reader, "mcp.android.install.get", {{"id", "nothing"}}), "result_expired",
               "The APK installation result is unavailable.");
  expect_error(call(reader, "mcp.android.app.nothing", {{"id", phone.id}}), "unknown_action",
               "Unknown Android action.");
  // Shells are served, and need android.shell on the device.
  expect_error(call(connect, "mcp.android.shell.open", {{"id", phone.id}}), "permission_denied", kNotAuthorized);
  // A failed open keeps no receipt: its repeat opens again.
  for (int i = 0; i < 2; ++i)
    expect_error(call(shell, "mcp.android.shell.open", {{"id", phone.id}, {"request_id", "shell-1"}}),
                 "android_disconnected", "Connect this Android device in Devices.");
}

// A request whose receipt names a job answers that job before anything
// is read of the device, so these hold with no phone: the receipt is over
// the artifact's own path whatever path is sent, it belongs to the grant
// (not its token), and the job is no other grant's.
TEST_F(McpAndroidCalls, InstallRequestsAnswerFromTheirReceipt) {
  namespace ci = tarno::core::android::install;
  tarno::core::service::mcp_http::set_mcp_http_status(*core,
                                                      tarno::core::service::mcp_http::McpHttpStatus::listening(4321));
  const ca::Device phone = saved("phone", true);
  const std::string target = "adb:" + phone.id;
  // Both parts of the saved grant are needed: the token makes the calls, and the id names the
  // owner of the job and its receipts.
  const SavedGrant writer = save_grant(
      {{"name", "writer"}, {"hosts", {target}}, {"capabilities", {"android.apps.write", "profiles.manage"}}});

  // Stages a file in two steps: a call declares its size and SHA-256 and gets a ticket, then the
  // body is received with the ticket's id and data token. Returns the artifact's id, or an empty
  // string when no ticket was given. The 16 bytes are not a real APK, which is enough because no
  // install runs here.
  const auto stage = [&](const std::string& kind, const std::string& request) {
    const std::string content = "PK not read here";
    auto ticket = call(writer.token, "mcp.agent_files.stage",
                       {{"target_id", kind},
                        {"name", "app"},
                        {"request_id", request},
                        {"size", content.size()},
                        {"sha256", af::sha256_hex(content)}});
    EXPECT_TRUE(ticket) << ticket.error().message;
    if (!ticket) return std::string();
    tarno::core::testing::FixedBody body(content);
    auto receiving = files::receive_agent_file(core, (*ticket)["id"].get<std::string>(),
                                               (*ticket)["data_token"].get<std::string>(), body);
    // Runs the receive to its end, so the artifact is complete before its id is returned.
    auto received = runtime.run_until(std::move(receiving));
    EXPECT_TRUE(received) << received.error().message;
    return (*ticket)["id"].get<std::string>();
  };
  const std::string artifact = stage("apk", "staged-apk");
  auto grant = core->store().get<tarno::protocol::Grant>("grants", writer.id);
  // The store's answer has two layers: whether the read worked, and whether a grant was there.
  // Both must hold before **grant is used.
  ASSERT_TRUE(grant && *grant);
  // The artifact is looked up for this grant and this kind. Its path is needed below to build the
  // same fingerprint as the handler.
  auto held = files::agent_artifact(*core, artifact, "apk", **grant);
  ASSERT_TRUE(held) << held.error().message;
  const std::string artifact_path = (*held)->path.string();

  // The receipt of an earlier request, and its job, as an install leaves them.
  auto& registry = core->android->android_installs;
  // The job is created by hand and no installer works on it, so it stays "running" until finish()
  // is called near the end. That keeps the state checks free of timing.
  auto job = std::make_shared<ci::InstallJob>("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", target, "com.example.app",
                                              writer.id, core->cancel().child(), registry.clock());
  const std::string kind = ci::receipt_kind(writer.id);
  // The fingerprint covers the device, the artifact's path and the package. A repeat must match
  // all three to be given this job.
  const std::string print = ci::fingerprint(target, artifact_path, "com.example.app");
  // The callback stores the receipt while the job is being admitted. The receipt is filed under
  // the hash of the request id, and its text ties the fingerprint to the job's id, which is how a
  // repeat finds the job.
  auto admitted = registry.admit(job, [&] {
    return core->store().insert_receipt_text(kind, tarno::core::permissions::hash_token("request-1"),
                                             ci::receipt_text(print, job->id), ci::kMaxReceipts, "$.id");
  });
  ASSERT_TRUE(admitted && *admitted);

  const Json request = {{"id", phone.id},
                        {"artifact_id", artifact},
                        {"package", "com.example.app"},
                        {"request_id", "request-1"},
                        {"path", "/somewhere/else.apk"}};
  // The core's agent check refuses a path before the handler; the
  // handler, reached past it, uses the artifact's path all the same.
  expect_error(call(writer.token, "mcp.android.app.install", request), "permission_denied", "");
  tarno::core::service::dispatch::Call direct;
  // The call is filled in by hand, grant included, because the core that would normally do so
  // refuses the request for its path.
  direct.core = core.get();
  direct.token = writer.token;
  direct.method = "mcp.android.app.install";
  direct.params = request;
  direct.caller.grant = **grant;
  auto repeated = runtime.run_until(mcp_android::mcp_android(direct));
  ASSERT_TRUE(repeated) << repeated.error().message;
  // The answer is the existing job's own status. Had the handler used the path it was sent, the
  // fingerprint would differ and the request would be a conflict.
  EXPECT_EQ(*repeated, job->status());
  EXPECT_EQ((*repeated)["state"], "running");
  Json sent = request;
  // Without the path the request passes the core's check and reaches the same job.
  sent.erase("path");
  auto through_core = call(writer.token, "mcp.android.app.install", sent);
  ASSERT_TRUE(through_core) << through_core.error().message;
  EXPECT_EQ((*through_core)["id"], job->id);
  // The request id is the same but the package is not, so the fingerprint no longer matches the
  // receipt. The answer is a conflict and not a second install.
  Json other_package = sent;
  other_package["package"] = "com.example.other";
  expect_error(call(writer.token, "mcp.android.app.install", other_package), "request_conflict",
               "The request ID belongs to a different APK installation.");
  // An artifact of another kind is no APK.
  Json config = sent;
  // This upload is complete and belongs to the same grant, so only its kind is wrong. The artifact
  // is checked before the receipt: otherwise its different path would give request_conflict.
  config["artifact_id"] = stage("ssh_config", "staged-config");
  expect_error(call(writer.token, "mcp.android.app.install", config), "not_found",
               "File transfer is unavailable or expired.");

  auto inventory = call(writer.token, "mcp.inventory", {{"kind", "android_install"}});
  ASSERT_TRUE(inventory) << inventory.error().message;
  // One item after all these requests: neither the repeats nor the refused ones added a job.
  ASSERT_EQ((*inventory)["items"].size(), 1u);
  const Json& item = (*inventory)["items"][0];
  EXPECT_EQ(item["id"], job->id);
  EXPECT_EQ(item["name"], "com.example.app");
  EXPECT_EQ(item["state"], "running");
  EXPECT_EQ(item["target"], target);
  // A running job can be read and cancelled. Once it has finished, only the reading is left, as
  // checked further down.
  EXPECT_EQ(item["actions"], (Json{"android.install.get", "android.install.cancel"}));

  // Another grant on the same device: not its job, not its receipt.
  const std::string stranger = agent({"android.apps.write"}, {target});
  for (const char* method : {"mcp.android.install.get", "mcp.android.install.cancel"})
    expect_error(call(stranger, method, {{"id", job->id}}), "result_expired",
                 "The APK installation result is unavailable.");
  // The stranger's inventory succeeds and is empty, so the other grant's job does not show up
  // there either.
  auto none = call(stranger, "mcp.inventory", {{"kind", "android_install"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["items"].empty());
  // The stranger's cancel call must have had no effect on the job, and not merely returned an
  // error.
  EXPECT_FALSE(job->cancel.is_cancelled());

  // A new token of the same grant finds the same job. The artifact staged
  // under the old token is no longer the agent's to use, so the repeat
  // needs a new upload, which is another file.
  auto stored = **grant;
  // The store keeps the token's hash. Replacing it ends the old token at once, while the grant's
  // id, which owns the job, stays the same.
  stored.token_hash = tarno::core::permissions::hash_token("rotated token");
  ASSERT_TRUE(core->store().put("grants", stored.id, stored));
  EXPECT_FALSE(call(writer.token, "mcp.android.install.get", {{"id", job->id}}));
  auto rotated = call("rotated token", "mcp.android.install.get", {{"id", job->id}});
  ASSERT_TRUE(rotated) << rotated.error().message;
  EXPECT_EQ(*rotated, job->status());
  // The request is the one that found the job before. It now stops at the artifact, which was
  // staged under the old token, and so never gets to the receipt.
  expect_error(call("rotated token", "mcp.android.app.install", sent), "permission_denied",
               "File transfer authorization is unavailable.");

  // Cancelling is a request: it sets the job's token and the state "cancel_requested". The job is
  // not over until finish() is called.
  auto cancelled = call("rotated token", "mcp.android.install.cancel", {{"id", job->id}});
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ((*cancelled)["state"], "cancel_requested");
  EXPECT_TRUE(job->cancel.is_cancelled());
  // Stands in for the installer, which would end the job after seeing its token cancelled.
  job->finish("cancelled", std::nullopt);
  inventory = call("rotated token", "mcp.inventory", {{"kind", "android_install"}});
  ASSERT_TRUE(inventory);
  // A finished job is still listed, so its result can be read, but cancelling is no longer
  // offered.
  EXPECT_EQ((*inventory)["items"][0]["state"], "cancelled");
  EXPECT_EQ((*inventory)["items"][0]["actions"], (Json{"android.install.get"}));

  // The grant's receipts go with it.
  const std::string receipt_id = tarno::core::permissions::hash_token("request-1");
  // Reads the receipt before the grant is deleted. Without this, its absence afterwards would
  // prove nothing.
  auto kept = core->store().get_text(kind, receipt_id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
  ASSERT_TRUE(admin_call("grants.delete", {{"id", writer.id}}));
  auto dropped = core->store().get_text(kind, receipt_id);
  // The read itself must succeed: a missing receipt is an empty value, not an error.
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->has_value());
}

TEST_F(McpAndroidCalls, InventoryListsTheGrantsDevicesWithTheirActions) {
  const ca::Device phone = saved("phone", true);
  const ca::Device cable = saved("cable", false);
  // Saved like the others but left out of the hosts, so it must not appear in any list below.
  const ca::Device hidden = saved("hidden", true);
  const Json hosts = {"adb:" + phone.id, "adb:" + cable.id};

  // Looks items up by name, so the checks do not depend on the order of the inventory. The names
  // here are unique; two equal ones would overwrite each other.
  const auto by_name = [](const std::vector<Json>& items) {
    std::map<std::string, Json> out;
    for (const auto& item : items) out[item["name"]] = item;
    return out;
  };
  auto items = by_name(devices(agent({"android.connect", "android.shell", "android.apps.read"}, hosts)));
  // Two items and not three: the unlisted device is missing.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["phone"]["state"], "paired");
  // The grant also has android.shell and android.apps.read, but for a phone that is not connected
  // they add no action. android.connect is offered because the phone is paired, and the cable
  // device does not get it.
  EXPECT_EQ(items["phone"]["actions"], (Json{"android.device.get", "android.connect"}));
  EXPECT_EQ(items["phone"]["target"], "adb:" + phone.id);
  EXPECT_EQ(items["phone"]["address"], "10.0.0.5:5555");
  EXPECT_EQ(items["phone"]["kind"], "android_device");
  EXPECT_EQ(items["cable"]["state"], "saved");
  EXPECT_EQ(items["cable"]["actions"], (Json{"android.device.get"}));
  // The field is left out altogether when the device has no address, and is not sent as null or
  // empty text.
  EXPECT_FALSE(items["cable"].contains("address"));

  items = by_name(devices(agent({"android.enroll"}, hosts)));
  // android.enroll offers forget alone. The device check would let this grant call
  // android.device.get as well, but the inventory does not list it.
  EXPECT_EQ(items["phone"]["actions"], (Json{"android.forget"}));
  EXPECT_EQ(items["cable"]["actions"], (Json{"android.forget"}));
  // Neither a device capability nor the device listed: nothing.
  EXPECT_TRUE(devices(agent({"android.reverse", "connections"}, hosts)).empty());
  EXPECT_TRUE(devices(agent({"android.connect"}, Json::array())).empty());
  (void)hidden;
}

}  // namespace
