// mcp.android in process: the compact pages and their revisions, the
// device check of android.device.get (wider than its catalog gate), the
// checks before any device work, and the inventory's saved devices.
#include <gtest/gtest.h>

#include <map>

#include "core_fixture.hpp"
#include "service/mcp/android.hpp"
#include "tarno/core/android/device.hpp"
#include "tarno/core/android/state.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"

namespace {

namespace mcp_android = tarno::core::service::mcp_android;
namespace ca = tarno::core::android;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

constexpr const char* kOutside = "The Android action is outside this integration's grant.";
constexpr const char* kNotAuthorized = "This access configuration is not authorized for the target host or capability";
constexpr const char* kExpired = "The Android listing changed. Start at the first page.";

Json entries(std::size_t count, std::size_t bytes = 0) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json entry = {{"id", std::to_string(i)}, {"name", ""}};
    // {"id":"N","name":"..."}: pad the name to the size asked for.
    const std::size_t base = entry.dump().size();
    if (bytes > base) entry["name"] = std::string(bytes - base, 'x');
    out.push_back(std::move(entry));
  }
  return out;
}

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
    EXPECT_EQ((*got)["total"], 30);
    EXPECT_EQ((*got)["revision"], revision);
  }
  auto wide = mcp_android::page(small, {{"limit", 50}}, revision, 10);
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)["items"].size(), 20u);
  EXPECT_EQ((*wide)["next_offset"], 20);

  // 3,000-byte entries: two fit in 8,192 bytes, a third would not.
  const Json big = entries(5, 3000);
  ASSERT_EQ(big[0].dump().size(), 3000u);
  auto first = mcp_android::page(big, {{"limit", 20}}, revision, 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ((*first)["next_offset"], 2);
  // An entry beyond the budget on its own still makes a page.
  auto huge = mcp_android::page(entries(2, 9000), Json::object(), revision, 20);
  ASSERT_TRUE(huge);
  EXPECT_EQ(ids_of(*huge), std::vector<std::string>{"0"});
  EXPECT_EQ((*huge)["next_offset"], 1);
  // Exactly 8,192 bytes in two entries still fit.
  auto exact = mcp_android::page(entries(3, 4096), Json::object(), revision, 20);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["items"].size(), 2u);

  for (const Json& params : {Json{{"offset", 10}}, Json{{"offset", 0}, {"revision", "stale"}},
                             Json{{"offset", 10}, {"revision", nullptr}}}) {
    auto refused = mcp_android::page(small, params, revision, 10);
    ASSERT_FALSE(refused) << params.dump();
    EXPECT_EQ(refused.error().code, "cursor_expired");
    EXPECT_EQ(refused.error().message, kExpired);
  }
  auto broken = mcp_android::page(Json::object(), Json::object(), revision, 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "operation_failed");
  EXPECT_EQ(broken.error().message, "Android listing unavailable.");
}

TEST(McpAndroidDevice, DeviceGetAdmitsEveryDeviceCapability) {
  const std::string target = "adb:5b0c3e9a-1f52-4d1e-9c1a-2b3c4d5e6f70";
  auto grant = [&](std::vector<std::string> caps, std::vector<std::string> hosts) {
    tarno::protocol::Grant g;
    g.id = "g";
    g.hosts = std::move(hosts);
    g.capabilities = std::move(caps);
    return g;
  };
  for (const char* capability : {"android.connect", "android.enroll", "android.apps.read", "android.apps.write",
                                 "android.shell", "android.logs", "files.read", "files.write"})
    EXPECT_TRUE(mcp_android::device_readable(grant({capability}, {target}), target)) << capability;
  EXPECT_FALSE(mcp_android::device_readable(grant({"android.reverse", "connections"}, {target}), target));
  EXPECT_FALSE(mcp_android::device_readable(grant({"android.connect"}, {"adb:other"}), target));
  tarno::protocol::Grant full = grant({}, {});
  full.full_access = true;
  EXPECT_TRUE(mcp_android::device_readable(full, target));
}

class McpAndroidCalls : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
  }

  void expect_error(const Result& result, const std::string& code, const std::string& message) {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code, code);
    if (!message.empty()) {
      EXPECT_EQ(result.error().message, message);
    }
  }

  ca::Device saved(const std::string& name, bool paired) {
    ca::Device device = ca::Device::create(name, paired ? ca::Transport::wireless : ca::Transport::usb);
    if (paired) {
      device.guid = "adb-" + name;
      device.address = "10.0.0.5:5555";
    }
    EXPECT_TRUE(core->store().put(ca::kDevicesKind, device.id, device));
    return device;
  }

  std::string agent(Json capabilities, Json hosts) {
    return save_grant({{"name", "agent"}, {"hosts", std::move(hosts)}, {"capabilities", std::move(capabilities)}})
        .token;
  }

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
  expect_error(call(connect, "mcp.android.nothing", {{"id", phone.id}}), "unknown_action", "Unknown Android action.");
  expect_error(call(connect, "mcp.android.connect", {{"id", 7}}), "invalid_input", "");

  // Device actions are authorized on "adb:<id>".
  const ca::Device other = saved("other", true);
  expect_error(call(connect, "mcp.android.disconnect", {{"id", other.id}}), "permission_denied", kNotAuthorized);
  expect_error(call(connect, "mcp.android.forget", {{"id", phone.id}}), "permission_denied", kNotAuthorized);
  expect_error(call(enroll, "mcp.android.forget", {{"id", phone.id}}), "permission_denied", kNotAuthorized);
  expect_error(call(connect, "mcp.android.log.save", {{"id", phone.id}}), "permission_denied", kNotAuthorized);

  // device.get: the grant check, then the record.
  expect_error(call(connect, "mcp.android.device.get", {{"id", other.id}}), "permission_denied", kOutside);
  const std::string listed = agent({"android.connect"}, {"adb:not-a-uuid", "adb:0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b"});
  expect_error(call(listed, "mcp.android.device.get", {{"id", "not-a-uuid"}}), "invalid_input",
               "Invalid Android device identifier.");
  expect_error(call(listed, "mcp.android.device.get", {{"id", "0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b"}}), "not_found",
               "Android device not found.");
  auto summary = call(connect, "mcp.android.device.get", {{"id", phone.id}});
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ((*summary)["id"], phone.id);
  EXPECT_EQ((*summary)["name"], "phone");
  EXPECT_EQ((*summary)["connected"], false);
  EXPECT_EQ((*summary)["paired"], true);
  EXPECT_FALSE(summary->contains("guid"));
  // A grant that lists the device with another device capability reads it too.
  const std::string shell = agent({"android.shell"}, {target});
  EXPECT_TRUE(call(shell, "mcp.android.device.get", {{"id", phone.id}}));

  // The desktop has no agent actions.
  expect_error(admin_call("mcp.android.device.get", {{"id", phone.id}}), "permission_denied", "");
  // Names still to come are reserved.
  for (const char* method : {"mcp.android.apps", "mcp.android.app.info", "mcp.android.install.get"})
    expect_error(call(connect, method, {{"id", phone.id}}), "method_not_found", "");
  // Shells are served, and need android.shell on the device.
  expect_error(call(connect, "mcp.android.shell.open", {{"id", phone.id}}), "permission_denied", kNotAuthorized);
  // A failed open keeps no receipt: its repeat opens again.
  for (int i = 0; i < 2; ++i)
    expect_error(call(shell, "mcp.android.shell.open", {{"id", phone.id}, {"request_id", "shell-1"}}),
                 "android_disconnected", "Connect this Android device in Devices.");
}

TEST_F(McpAndroidCalls, InventoryListsTheGrantsDevicesWithTheirActions) {
  const ca::Device phone = saved("phone", true);
  const ca::Device cable = saved("cable", false);
  const ca::Device hidden = saved("hidden", true);
  const Json hosts = {"adb:" + phone.id, "adb:" + cable.id};

  const auto by_name = [](const std::vector<Json>& items) {
    std::map<std::string, Json> out;
    for (const auto& item : items) out[item["name"]] = item;
    return out;
  };
  auto items = by_name(devices(agent({"android.connect", "android.shell", "android.apps.read"}, hosts)));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["phone"]["state"], "paired");
  EXPECT_EQ(items["phone"]["actions"], (Json{"android.device.get", "android.connect"}));
  EXPECT_EQ(items["phone"]["target"], "adb:" + phone.id);
  EXPECT_EQ(items["phone"]["address"], "10.0.0.5:5555");
  EXPECT_EQ(items["phone"]["kind"], "android_device");
  EXPECT_EQ(items["cable"]["state"], "saved");
  EXPECT_EQ(items["cable"]["actions"], (Json{"android.device.get"}));
  EXPECT_FALSE(items["cable"].contains("address"));

  items = by_name(devices(agent({"android.enroll"}, hosts)));
  EXPECT_EQ(items["phone"]["actions"], (Json{"android.forget"}));
  EXPECT_EQ(items["cable"]["actions"], (Json{"android.forget"}));
  // Neither a device capability nor the device listed: nothing.
  EXPECT_TRUE(devices(agent({"android.reverse", "connections"}, hosts)).empty());
  EXPECT_TRUE(devices(agent({"android.connect"}, Json::array())).empty());
  (void)hidden;
}

}  // namespace
