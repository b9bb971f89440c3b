// The core's Android state on a real Core: saving for an agent (enrolment
// under the capability named), the device limit, lookups and summaries.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core_fixture.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/android.hpp"

namespace tarno::testing {
namespace {

namespace android = core::service::android;
using core::android::Device;
using core::android::Transport;

// Runs against the real store of the core from CoreTest, so each test can check what a call
// returned and also which rows it left behind.
class AndroidState : public CoreTest {
 protected:
  // Writes an agent grant under the fixed id "g" and returns the form of it that persist_android
  // takes. A second call writes the same id again, which lets one test go on with other
  // capabilities. The hosts start as just "local", so any other host found later was added by the
  // code under test.
  protocol::Grant put_grant(std::vector<std::string> capabilities) {
    protocol::Grant grant{
        "g", "agent", core::permissions::hash_token("token"), false, true, {"local"}, std::move(capabilities), {}};
    EXPECT_TRUE(core->store().put("grants", grant.id, grant));
    return core::permissions::agent_grant(grant);
  }
};

TEST_F(AndroidState, AgentSavesEnrolTheTargetUnderAndroidEnroll) {
  const Device device = Device::create("10.0.0.5", Transport::wireless);
  // The grant holds files.read and not the capability named in the last argument, so the save is
  // refused before any device row exists.
  auto refused = android::persist_android(*core, device, put_grant({"files.read"}), "android.enroll");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "permission_denied");
  // The value() call takes the result of the read itself; what must be empty is the optional
  // inside, meaning that the row is absent.
  EXPECT_FALSE(core->store().get_text("android_devices", device.id).value());

  ASSERT_TRUE(android::persist_android(*core, device, put_grant({"android.enroll"}), "android.enroll"));
  EXPECT_TRUE(core->store().get_text("android_devices", device.id).value());
  // Enrolment changes the stored grant, so it has to be read back: the object that put_grant built
  // would not show the new host, "adb:" followed by the device id.
  const auto stored = core->store().get<protocol::Grant>("grants", "g").value().value();
  EXPECT_NE(std::find(stored.hosts.begin(), stored.hosts.end(), "adb:" + device.id), stored.hosts.end());
}

TEST_F(AndroidState, LimitLookupsAndSummaries) {
  // The devices share a name but each gets its own id, so they fill 63 separate rows. No grant is
  // passed, so no capability is needed.
  for (int i = 0; i < 63; ++i)
    ASSERT_TRUE(android::persist_android(*core, Device::create("d", Transport::usb), std::nullopt, ""));
  // With 63 rows one place is left; the wireless device below takes it as the 64th, and the same
  // question is then refused.
  EXPECT_TRUE(android::can_add_android(*core));
  Device wireless = Device::create("w", Transport::wireless);
  // Both serials are filled in so that the summary checked below has real values to leave out.
  wireless.transport_serial = "10.0.0.5:5555";
  wireless.serial = "S";
  ASSERT_TRUE(android::persist_android(*core, wireless, std::nullopt, ""));
  auto full = android::can_add_android(*core);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "resource_limit");
  EXPECT_EQ(full.error().message, "Remove an Android device before adding another.");

  // Text that is not an identifier and a well-formed id without a row are told apart: the first is
  // refused for its form, the second is not_found.
  EXPECT_EQ(android::android_profile(*core, "nope").error().message, "Invalid Android device identifier.");
  EXPECT_EQ(android::android_profile(*core, "0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b").error().code, "not_found");
  EXPECT_EQ(android::android_profile(*core, wireless.id).value(), wireless);
  // A prefix without an id, a prefixed id and a bare id all end in the same message, even though
  // the device is saved: a stored row is not a connection.
  for (const std::string& target : std::vector<std::string>{"adb:", "adb:" + wireless.id, wireless.id}) {
    auto client = android::android_client(*core, target);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, "Connect this Android device in Devices.");
  }
  const auto summary = android::android_summary(*core, wireless);
  // The fallback given to value() is the opposite of what is expected, so a missing key fails the
  // test as well as a wrong one.
  EXPECT_EQ(summary.value("paired", false), true);
  EXPECT_EQ(summary.value("connected", true), false);
  for (const char* hidden : {"serial", "guid", "transport_serial"}) EXPECT_FALSE(summary.contains(hidden));
  EXPECT_EQ(android::android_summary(*core, Device::create("u", Transport::usb)).value("paired", true), false);

  // The list through the dispatcher, and a name in other letter case.
  auto listed = admin_call("android.list");
  ASSERT_TRUE(listed) << listed.error().message;
  // 63 USB devices and one wireless; the device "u" was summarised but never saved, so it is not
  // counted.
  EXPECT_EQ(listed->size(), 64u);
  auto unknown = admin_call("android.LIST");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown Android operation.");
}

// A lock method that waits for the Android operation lock when the stop
// begins is refused once it holds the lock, and changes nothing.
TEST_F(AndroidState, QueuedLockMethodIsRefusedOnceStopping) {
  Device device = Device::create("d", Transport::usb);
  ASSERT_TRUE(android::persist_android(*core, device, std::nullopt, ""));
  auto scenario = [&]() -> boost::asio::awaitable<Result> {
    // The scenario takes the lock first, so the call spawned below has to queue behind it.
    auto locking = core->android->operation_lock.lock();
    auto guard = co_await std::move(locking);
    std::optional<Result> answer;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          auto calling = core->call(admin, "android.forget", {{"id", device.id}});
          answer = co_await std::move(calling);
        },
        boost::asio::detached);
    // The call cannot pass the lock held here, however long it takes to reach it.
    co_await kernel::sleep(std::chrono::milliseconds(200));
    EXPECT_FALSE(answer);
    // The stop must come before the unlock: in the other order the call could get the lock while
    // the core still runs, and forget the device.
    core->cancel().cancel();
    guard.unlock();
    // Waits at most about 5 seconds (500 times 10 ms). Without an answer the scenario returns a
    // success, which fails the check for an error below instead of hanging.
    for (int i = 0; i < 500 && !answer; ++i) co_await kernel::sleep(std::chrono::milliseconds(10));
    co_return answer.value_or(Result(Json()));
  };
  const Result got = runtime.run_until(scenario());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "service_stopping");
  EXPECT_EQ(got.error().message, "Tarno is shutting down.");
  EXPECT_TRUE(core->store().get_text("android_devices", device.id).value());
}

}  // namespace
}  // namespace tarno::testing
