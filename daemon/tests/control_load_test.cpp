// The real tarnod's control socket under load and abuse: clients that leave
// mid-request, floods of refused tokens, huge lines.
#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "tarno/testing/proc.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::ControlClient;
using Clock = std::chrono::steady_clock;

bool succeeded(const std::expected<json, tarno::testing::ControlError>& answer) {
  return answer && answer->contains("result");
}

TEST_F(TarnodTest, ClientsThatLeaveTheirWaitsGiveTheirRequestPermitsBackAtOnce) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const std::string& token = daemon->admin_token();
  std::vector<ControlClient> parked;
  park_in_events_wait(*daemon, 64, parked);
  if (HasFatalFailure()) return;
  auto desktop = daemon->connect();
  ASSERT_TRUE(desktop);
  // Every permit is taken by a wait...
  for (auto began = Clock::now();;) {
    auto busy = desktop->call("hello", nullptr, token);
    ASSERT_TRUE(busy);
    if (!busy->contains("result")) {
      EXPECT_EQ((*busy)["error"]["message"], "The core is busy. Try again shortly.");
      break;
    }
    ASSERT_LT(Clock::now() - began, 5s) << "the waits never took the permits";
    std::this_thread::sleep_for(20ms);
  }

  // ...and given back as soon as the waiting clients are gone, long before
  // the waits would have ended by themselves.
  for (auto& c : parked) c.close();
  const auto closed = Clock::now();
  while (!succeeded(desktop->call("hello", nullptr, token))) {
    ASSERT_LT(Clock::now() - closed, 2s) << "the permits of closed connections were not given back";
    std::this_thread::sleep_for(10ms);
  }

  // A client that only stops writing still gets its answer.
  auto half = daemon->connect();
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->send_request(1, "events.wait", json{{"instance_id", "other"}}, &token));
  half->shutdown_write();
  auto answer = half->read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["resync"], true);
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(TarnodTest, RefusedTokensNeitherCrowdTheDesktopNorGoUnaudited) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const std::string& token = daemon->admin_token();
  ASSERT_TRUE(succeeded(daemon->call("settings.update", json{{"mcp_enabled", true}})));
  auto saved = daemon->call(
      "grants.save",
      json{{"grant", {{"id", ""}, {"name", "agent"}, {"hosts", json::array()}, {"capabilities", json::array()}}}});
  ASSERT_TRUE(succeeded(saved)) << (saved ? saved->dump() : saved.error().message);
  const std::string agent = (*saved)["result"]["token"];
  const std::string grant = (*saved)["result"]["grant"]["id"];

  auto denials_of_agent = [&]() -> int {
    auto listed = daemon->call("audit.list", json{{"limit", 200}});
    EXPECT_TRUE(succeeded(listed));
    int n = 0;
    for (const auto& entry : (*listed)["result"]["entries"])
      n += entry["client_id"] == grant && entry["outcome"] == "permission_denied";
    return n;
  };
  auto refuse_agent = [&](ControlClient& c, int times) {
    for (int i = 0; i < times; ++i) {
      auto answer = c.call("hosts.list", nullptr, agent);
      ASSERT_TRUE(answer);
      ASSERT_EQ((*answer)["error"]["code"], "permission_denied");
    }
  };

  // 128 clients send wrong tokens as fast as they are answered.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> hammers;
  for (int i = 0; i < 128; ++i) {
    hammers.emplace_back([&, i] {
      auto c = daemon->connect();
      if (!c) return;
      const std::string wrong = "wrong-" + std::to_string(i);
      while (!stop) {
        auto answer = c->call("hello", nullptr, wrong);
        if (!answer) return;
        refused += (*answer)["error"]["code"] == "permission_denied";
      }
    });
  }
  while (refused < 1000) std::this_thread::sleep_for(10ms);

  auto desktop = daemon->connect();
  ASSERT_TRUE(desktop);
  int answered = 0;
  for (int i = 0; i < 120; ++i) answered += succeeded(desktop->call("hello", nullptr, token));
  EXPECT_EQ(answered, 120);
  auto agent_client = daemon->connect();
  ASSERT_TRUE(agent_client);
  refuse_agent(*agent_client, 20);
  stop = true;
  for (auto& t : hammers) t.join();

  // Refusals beyond what the queue holds are answered unrecorded and counted.
  auto diagnostics = daemon->call("diagnostics");
  ASSERT_TRUE(succeeded(diagnostics));
  EXPECT_GT((*diagnostics)["result"]["metrics"].value("unrecorded_refusals", 0), 0);

  // With room in the queue, each refusal of a stored credential is audited
  // before it is answered.
  const int before = denials_of_agent();
  refuse_agent(*agent_client, 5);
  EXPECT_EQ(denials_of_agent(), before + 5);
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(TarnodTest, RefusedHugeLinesLeaveNoMemoryBehind) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(succeeded(daemon->call("hello")));
  const auto idle = tarno::testing::resident_bytes(daemon->pid());
  ASSERT_GT(idle, 0u);

  // Lines of 9 MiB, several at a time so that they land on several threads.
  const std::string huge(9 << 20, 'x');
  for (int round = 0; round < 6; ++round) {
    std::vector<ControlClient> clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      auto c = daemon->connect();
      ASSERT_TRUE(c);
      clients.push_back(std::move(*c));
    }
    for (auto& c : clients) senders.emplace_back([&c, &huge] { (void)c.send_raw(huge); });
    for (auto& t : senders) t.join();
    for (auto& c : clients) EXPECT_TRUE(c.wait_closed(30s));
  }
  ASSERT_TRUE(succeeded(daemon->call("hello")));
  const auto after = tarno::testing::resident_bytes(daemon->pid());
  EXPECT_LT(after, idle + (32u << 20)) << "idle " << (idle >> 20) << " MiB, after the lines " << (after >> 20)
                                       << " MiB";
  std::printf("resident: idle %llu MiB, after 24 refused 9 MiB lines %llu MiB\n",
              static_cast<unsigned long long>(idle >> 20), static_cast<unsigned long long>(after >> 20));
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
