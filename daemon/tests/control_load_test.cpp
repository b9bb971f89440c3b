// The real tarnod's control socket under load and abuse: clients that leave
// mid-request, floods of refused tokens, huge lines.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "tarno/testing/eventually.hpp"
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

// `limit` stretched by how far the machine's load is beyond its cores.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  double load = 0;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (::getloadavg(&load, 1) != 1 || cores <= 0 || load <= static_cast<double>(cores)) return limit;
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * load / cores));
}

// The tarnod whose own allocator is measured: $TARNOD when set (a release
// build), else the one built beside this test, unless a sanitizer's
// allocator runs in it: that one keeps freed blocks in a quarantine and
// gives them back on a schedule of its own. Empty then.
std::string measured_tarnod() {
  if (const char* named = std::getenv("TARNOD"); named != nullptr && *named != '\0') return named;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return {};
#else
  return TARNOD_PATH;
#endif
}

// Whether the daemon is done with `client`, which sent three requests and
// reads nothing, looked at without reading: it closed its end once a reply
// could not be written, or it refused all three for want of a request
// permit (three short answers wait in the socket) and waits, as it should,
// for a next line.
bool done_with(const ControlClient& client) {
  pollfd state{client.fd(), 0, 0};
  if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0) return true;
  std::string queued(64 * 1024, '\0');
  const ssize_t n = ::recv(client.fd(), queued.data(), queued.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  queued.resize(static_cast<std::size_t>(n));
  return std::count(queued.begin(), queued.end(), '\n') == 3 && queued.find("\"result\"") == std::string::npos;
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
  // Every permit is taken by a wait... (each wait ends only on a change, and
  // none is made: however slowly the machine lets them in, they stay)
  bool taken = false;
  tarno::testing::until(
      [&] {
        keep_parked(*daemon, parked);
        auto busy = desktop->call("hello", nullptr, token);
        if (!busy || HasFailure()) return true;
        if (busy->contains("result")) return false;
        EXPECT_EQ((*busy)["error"]["message"], "The core is busy. Try again shortly.");
        taken = true;
        return true;
      },
      [] { return std::string("the waits to take every request permit"); });
  ASSERT_TRUE(taken) << "the desktop's connection failed while the waits were parked";

  // ...and given back once the waiting clients are gone. With no change
  // made, only the waits' own end would give them back otherwise: the
  // permits must come back before the first of them could end by itself,
  // which leaves a busy machine most of that time.
  const auto own_end = first_own_end();
  for (auto& c : parked) c.close();
  bool answered = false;
  auto answered_at = Clock::now();
  tarno::testing::until(
      [&] {
        auto hello = desktop->call("hello", nullptr, token);
        answered = succeeded(hello);
        answered_at = Clock::now();
        return answered || !hello;
      },
      [] { return std::string("the permits of the closed connections to come back"); });
  ASSERT_TRUE(answered) << "the desktop's connection failed";
  EXPECT_LT(answered_at, own_end)
      << "the permits came back only "
      << std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - own_end).count()
      << " ms after the first parked wait could end by itself: the closes kept them";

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
  // What the lines took goes back once they are refused; a busy machine
  // only makes that come later.
  const auto bound = idle + (32u << 20);
  std::uint64_t after = 0;
  tarno::testing::until(
      [&] {
        after = tarno::testing::resident_bytes(daemon->pid());
        return after < bound;
      },
      [&] {
        return "the resident memory to fall below " + std::to_string(bound >> 20) + " MiB (idle " +
               std::to_string(idle >> 20) + " MiB, now " + std::to_string(after >> 20) + " MiB)";
      });
  std::printf("resident: idle %llu MiB, after 24 refused 9 MiB lines %llu MiB\n",
              static_cast<unsigned long long>(idle >> 20), static_cast<unsigned long long>(after >> 20));
  EXPECT_EQ(daemon->stop(), 0);
}

// Clients that ask for a list of megabytes and never read it are ended once
// their replies cannot be written in time; what the replies took goes back
// to the system when they are gone, not when the daemon next grows.
TEST_F(TarnodTest, UnreadLargeRepliesGiveTheirMemoryBackOnceTheirClientsAreGone) {
  const std::string binary = measured_tarnod();
  if (binary.empty())
    GTEST_SKIP() << "the sanitizer's allocator is not the daemon's; TARNOD=<a release tarnod> runs this";
  auto opts = options();
  opts.binary = binary;
  auto started = Daemon::start(opts);
  ASSERT_TRUE(started) << started.error();
  auto& daemon = *started;

  // 10,000 hosts: a list of about 3.9 MB.
  auto exported = daemon.call("configuration.export");
  ASSERT_TRUE(succeeded(exported));
  json document = (*exported)["result"];
  json hosts = json::array();
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = "host-" + std::to_string(i);
    hosts.push_back({{"id", id},
                     {"data",
                      {{"id", id},
                       {"name", id + " " + std::string(90, 'n')},
                       {"address", id + "." + std::string(90, 'a') + ".example.net"},
                       {"username", "deploy"}}}});
  }
  document["entries"]["hosts"] = std::move(hosts);
  ASSERT_TRUE(succeeded(daemon.call("configuration.restore", {{"backup", document}, {"confirm", true}}, 60s)));
  auto listed = daemon.call("hosts.list", nullptr, 60s);
  ASSERT_TRUE(succeeded(listed));
  const std::size_t list_bytes = (*listed)["result"].dump().size();
  ASSERT_GT(list_bytes, 3'500'000u);
  const auto idle = tarno::testing::resident_bytes(daemon.pid());
  ASSERT_GT(idle, 0u);

  // 100 clients, each with three requests for the list, none read.
  const std::string& token = daemon.admin_token();
  std::string three;
  for (int i = 0; i < 3; ++i) three += json{{"id", i}, {"method", "hosts.list"}, {"token", token}}.dump() + "\n";
  std::vector<ControlClient> clients;
  for (int i = 0; i < 100; ++i) {
    auto c = daemon.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_raw(three));
    clients.push_back(std::move(*c));
  }
  std::uint64_t peak = idle;
  const bool ended = tarno::testing::eventually(
      [&] {
        peak = std::max(peak, tarno::testing::resident_bytes(daemon.pid()));
        for (const auto& c : clients)
          if (!done_with(c)) return false;
        return true;
      },
      scaled(60s));
  ASSERT_TRUE(ended) << "the daemon kept clients whose replies it could not write";
  for (auto& c : clients) c.close();

  const std::uint64_t bound = idle + (64u << 20);
  std::uint64_t after = 0;
  const bool back = tarno::testing::eventually(
      [&] {
        after = tarno::testing::resident_bytes(daemon.pid());
        return after <= bound;
      },
      scaled(15s));
  std::printf("resident: idle %llu MiB, peak %llu MiB with 100 unread lists of %zu bytes, after %llu MiB\n",
              static_cast<unsigned long long>(idle >> 20), static_cast<unsigned long long>(peak >> 20), list_bytes,
              static_cast<unsigned long long>(after >> 20));
  EXPECT_TRUE(back) << "idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB, after " << (after >> 20)
                    << " MiB";
  ASSERT_TRUE(succeeded(daemon.call("hello")));
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
