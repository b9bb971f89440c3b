// Audit records: their form, the bound of 1,000, and the rows Core::call
// and Core::record_desktop_denial write for agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_fixture.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/service/audit.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/platform/random.hpp"

namespace {

namespace audit = tarno::core::service::audit;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

constexpr const char* kHost = "0b7f2f4e-8a57-4c3a-9d6e-2f1b0c9a8e01";

TEST(AuditRecord, FormAndSanitizing) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  const auto record =
      audit::make_record(at, "grant-1", "files.list", "local", std::chrono::microseconds(2'345'678), "ok");
  EXPECT_EQ(record["timestamp_us"], 1'700'000'000'123'456u);
  const auto id = record["id"].get<std::string>();
  ASSERT_EQ(id.size(), 57u);
  EXPECT_EQ(id.substr(0, 21), "00001700000000123456-");
  EXPECT_TRUE(tarno::platform::parse_uuid(id.substr(21)));
  EXPECT_EQ(record["duration_ms"], 2345);
  EXPECT_EQ(record["client_id"], "grant-1");
  EXPECT_EQ(record["method"], "files.list");
  EXPECT_EQ(record["target"], "local");
  EXPECT_EQ(record["outcome"], "ok");
  EXPECT_EQ(record.size(), 7u);

  const auto before_epoch =
      audit::make_record(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), "c", "m", "local", {}, "ok");
  EXPECT_EQ(before_epoch["timestamp_us"], 0u);
  EXPECT_TRUE(before_epoch["id"].get<std::string>().starts_with("00000000000000000000-"));

  struct Case {
    std::string in, method, target;
  };
  const Case cases[] = {
      {"files.list", "files.list", "unknown"},
      {"Files.list", "invalid", "unknown"},
      {"files.list2", "invalid", "unknown"},
      {std::string(64, 'a'), std::string(64, 'a'), "unknown"},
      {std::string(65, 'a'), "invalid", "unknown"},
      {"local", "local", "local"},
      {kHost, "invalid", kHost},
      {"adb:emulator-5554", "invalid", "unknown"},
      {"", "", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit::sanitize_method(c.in), c.method) << c.in;
    EXPECT_EQ(audit::sanitize_target(c.in), c.target) << c.in;
  }
}

// Record ids made on several threads at once, each thread making more than
// one fill of random bytes gives, are all distinct, and each ends with a
// version 4 UUID of the RFC 9562 variant.
TEST(AuditRecord, IdsAreDistinctVersionFourUuids) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1'000;
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(audit::record_text(at, "c", "m", "local", {}, "ok").id);
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& ids : made)
    for (const auto& id : ids) {
      ASSERT_EQ(id.size(), 57u) << id;
      const std::string uuid = id.substr(21);
      ASSERT_TRUE(tarno::platform::parse_uuid(uuid)) << id;
      EXPECT_EQ(uuid[14], '4') << id;
      EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << id;
      distinct.insert(uuid);
    }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The stored text is written directly, without a tree of values: it must be
// what json::write gives for the same object, escapes included.
TEST(AuditRecord, TextIsTheWrittenObject) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  const std::string odd_client = std::string("quote\" back\\ tab\t nul") + '\0' + "\x01 \xc3\xa9 \xe2\x80\xa8";
  for (const std::string& client : {std::string("grant-1"), odd_client, std::string()}) {
    const auto record = audit::record_text(at, client, "files.list", kHost, std::chrono::milliseconds(7), "code\"x");
    auto parsed = tarno::json::parse(record.text);
    ASSERT_TRUE(parsed) << record.text;
    EXPECT_EQ(tarno::json::write(*parsed), record.text);
    EXPECT_EQ((*parsed)["id"], record.id);
    EXPECT_EQ((*parsed)["client_id"], client);
    EXPECT_EQ((*parsed)["outcome"], "code\"x");
    EXPECT_EQ((*parsed)["target"], kHost);
    EXPECT_EQ((*parsed)["duration_ms"], 7);
    EXPECT_EQ((*parsed)["timestamp_us"], 1'700'000'000'123'456u);
  }
}

class Audit : public CoreTest {
 protected:
  std::vector<Json> rows() {
    auto listed = core->store().recent<Json>("audit", 10'000, 0);
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<Json>{};
  }
};

TEST_F(Audit, KeepsTheNewestThousand) {
  for (int i = 0; i < 1001; ++i) {
    auto written = audit::write_audit(*core, "c", "m", "local", {}, "ok");
    ASSERT_TRUE(written);
  }
  auto count = core->store().count("audit");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1000u);
  auto all = core->store().list<Json>("audit");
  ASSERT_TRUE(all);
  // Ids grow with the write time, so the first one written is the smallest.
  EXPECT_LT(all->front()["id"], all->back()["id"]);
}

// Writers that end together share commits; none of their records is lost
// or written twice, and each returns only once its record is stored.
TEST_F(Audit, ConcurrentWritersEachFindTheirRecord) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string client = "c" + std::to_string(t) + "-" + std::to_string(i);
        if (!audit::write_audit(*core, client, "m", "local", {}, "ok")) ++failures;
        auto mine = core->store().list<Json>("audit");
        const bool found = mine && std::any_of(mine->begin(), mine->end(),
                                               [&](const Json& row) { return row["client_id"] == client; });
        if (!found) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> clients;
  for (const auto& row : rows()) clients.insert(row["client_id"].get<std::string>());
  EXPECT_EQ(clients.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*core->store().count("audit"), static_cast<std::uint64_t>(kThreads * kEach));
}

// Awaiting writers hold no thread while they wait, and share the queue with
// blocking ones: every record is stored once, and each caller finds its own
// when it returns.
TEST_F(Audit, AwaitedAndBlockingWritersShareTheQueue) {
  constexpr int kAwaiting = 16;
  constexpr int kBlocking = 4;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  auto stored = [this](const std::string& client) {
    auto mine = core->store().list<Json>("audit");
    return mine && std::any_of(mine->begin(), mine->end(), [&](const Json& row) { return row["client_id"] == client; });
  };
  auto awaiting = [&](int t) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      const std::string client = "a" + std::to_string(t) + "-" + std::to_string(i);
      auto recording = audit::record_audit(core, client, "m", "local", {}, "ok");
      if (!co_await std::move(recording)) ++failures;
      auto checking = tarno::core::blocking::database([stored, client] { return stored(client); });
      auto found = co_await std::move(checking);
      if (!found || !*found) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kAwaiting; ++t) threads.emplace_back([&, t] { runtime.run_until(awaiting(t)); });
  for (int t = 0; t < kBlocking; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string client = "b" + std::to_string(t) + "-" + std::to_string(i);
        if (!audit::write_audit(*core, client, "m", "local", {}, "ok") || !stored(client)) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> clients;
  for (const auto& row : rows()) clients.insert(row["client_id"].get<std::string>());
  EXPECT_EQ(clients.size(), static_cast<std::size_t>((kAwaiting + kBlocking) * kEach));
  EXPECT_EQ(*core->store().count("audit"), static_cast<std::uint64_t>((kAwaiting + kBlocking) * kEach));
}

// The writer thread looks for work a while before it sleeps, and a caller
// looks for its commit a while before it parks. Records that come at once,
// while the writer still looks, or once it sleeps must each be stored when
// their caller returns, with several callers at once and none left waiting.
TEST_F(Audit, PacedAwaitedWritersEachFindTheirRecord) {
  constexpr int kCallers = 4;
  constexpr int kEach = 12;
  const std::chrono::microseconds pauses[] = {std::chrono::microseconds(0), std::chrono::microseconds(100),
                                              std::chrono::microseconds(2'000)};
  for (const auto pause : pauses) {
    std::atomic<int> failures{0};
    auto stored = [this](const std::string& client) {
      auto mine = core->store().list<Json>("audit");
      return mine &&
             std::any_of(mine->begin(), mine->end(), [&](const Json& row) { return row["client_id"] == client; });
    };
    auto writing = [&](int t) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < kEach; ++i) {
        const std::string client = std::to_string(pause.count()) + "-" + std::to_string(t) + "-" + std::to_string(i);
        auto recording = audit::record_audit(core, client, "m", "local", {}, "ok");
        if (!co_await std::move(recording)) ++failures;
        auto checking = tarno::core::blocking::database([stored, client] { return stored(client); });
        auto found = co_await std::move(checking);
        if (!found || !*found) ++failures;
        timer.expires_after(pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) threads.emplace_back([&, t] { runtime.run_until(writing(t)); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0) << pause.count() << " us apart";
  }
  EXPECT_EQ(*core->store().count("audit"), static_cast<std::uint64_t>(std::size(pauses) * kCallers * kEach));
}

TEST_F(Audit, AgentCallsAreAuditedAndDesktopCallsAreNot) {
  enable_mcp();
  auto grant = save_grant({{"name", "agent"}, {"hosts", {kHost}}, {"capabilities", {"terminal"}}});
  ASSERT_TRUE(admin_call("hosts.list"));
  EXPECT_TRUE(rows().empty());

  ASSERT_TRUE(call(grant.token, "hosts.list"));
  EXPECT_FALSE(call(grant.token, "settings.defaults", {{"target", kHost}}));
  // Served, and still never audited.
  EXPECT_TRUE(call(grant.token, "mcp.scope"));
  EXPECT_FALSE(call(grant.token, "files.list", {{"target", "Some Host"}}));
  EXPECT_FALSE(call(grant.token, "tunnels.delete", {{"id", "no-such-rule"}}));
  EXPECT_FALSE(call("unknown token", "hosts.list"));

  const auto written = rows();  // newest first
  ASSERT_EQ(written.size(), 5u);
  struct Row {
    std::string client, method, target, outcome;
  };
  const Row expected[] = {
      {"unregistered", "hosts.list", "local", "permission_denied"},
      {grant.id, "tunnels.delete", "local", "permission_denied"},
      {grant.id, "files.list", "unknown", "permission_denied"},
      {grant.id, "settings.defaults", kHost, "permission_denied"},
      {grant.id, "hosts.list", "local", "ok"},
  };
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i]["client_id"], expected[i].client) << i;
    EXPECT_EQ(written[i]["method"], expected[i].method) << i;
    EXPECT_EQ(written[i]["target"], expected[i].target) << i;
    EXPECT_EQ(written[i]["outcome"], expected[i].outcome) << i;
  }
}

// Agents calling at once, with methods answered on the blocking pool (whose
// jobs queue their own records, the first of them committing as it ends),
// and with refusals answered at once: each call returns only once its record
// is stored, and every record is stored once.
TEST_F(Audit, ConcurrentAgentCallsEachFindTheirRecord) {
  enable_mcp();
  constexpr int kAgents = 12;
  constexpr int kEach = 15;
  const struct {
    const char* method;
    Json params;
    const char* outcome;
  } calls[] = {
      {"hosts.list", Json::object(), "ok"},
      {"mcp.host_get", {{"id", kHost}}, "permission_denied"},
      {"settings.defaults", {{"target", kHost}}, "permission_denied"},
  };
  std::vector<std::string> tokens, clients;
  for (int t = 0; t < kAgents; ++t) {
    auto grant =
        save_grant({{"name", "agent" + std::to_string(t)}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
    tokens.push_back(grant.token);
    clients.push_back(grant.id);
  }
  std::atomic<int> failures{0};
  auto mine = [this](const std::string& client) {
    std::vector<Json> found;
    for (auto& row : rows())
      if (row["client_id"] == client) found.push_back(std::move(row));
    return found;  // newest first
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kAgents; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto& c = calls[(t + i) % std::size(calls)];
        const bool ok = runtime.run_until(core->call(tokens[t], c.method, c.params)).has_value();
        const auto found = mine(clients[t]);
        if (ok != (std::string_view(c.outcome) == "ok") || found.size() != static_cast<std::size_t>(i + 1) ||
            found.front()["method"] != c.method || found.front()["outcome"] != c.outcome)
          ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*core->store().count("audit"), static_cast<std::uint64_t>(kAgents * kEach));
}

TEST_F(Audit, ForwardRuleIdsNameTheirHost) {
  enable_mcp();
  auto grant = save_grant({{"name", "agent"}, {"hosts", {kHost}}, {"capabilities", {"tunnels"}}});
  const std::string rule = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  ASSERT_TRUE(core->store().put("forwards", rule, Json{{"id", rule}, {"host_id", kHost}}));
  EXPECT_FALSE(call(grant.token, "tunnels.start", {{"id", rule}}));
  const auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["target"], kHost);
}

TEST_F(Audit, DesktopDenialsOfAgentCredentials) {
  auto grant = save_grant({{"name", "agent"}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  auto deny = [&](const std::string& token, const std::string& method) {
    runtime.run_until(core->record_desktop_denial(token, method));
  };
  // With MCP off no token resolves to a grant, so nothing is recorded.
  deny(grant.token, "hosts.list");
  EXPECT_TRUE(rows().empty());

  enable_mcp();
  deny(admin, "hosts.list");
  deny("unknown", "hosts.list");
  deny("", "hosts.list");
  EXPECT_TRUE(rows().empty());

  deny(grant.token, "hosts.list");
  deny(grant.token, "paste " + grant.token + " here");
  const auto written = rows();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["method"], "invalid");
  EXPECT_EQ(written[1]["method"], "hosts.list");
  for (const auto& row : written) {
    EXPECT_EQ(row["client_id"], grant.id);
    EXPECT_EQ(row["target"], "unknown");
    EXPECT_EQ(row["outcome"], "permission_denied");
  }
}

TEST_F(Audit, AuditListPages) {
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(audit::write_audit(*core, "c", "m", "local", {}, "ok"));
  struct Case {
    Json params;
    std::size_t entries;
  };
  const Case cases[] = {
      {Json::object(), 100},  {{{"limit", 0}}, 1},     {{{"limit", 1000}}, 200},
      {{{"limit", -5}}, 100}, {{{"limit", 2.5}}, 100}, {{{"limit", "7"}}, 100},
      {{{"limit", 7}}, 7},    {{{"offset", 240}}, 10}, {{{"limit", 10}, {"offset", 5}}, 10},
  };
  for (const auto& c : cases) {
    auto listed = admin_call("audit.list", c.params);
    ASSERT_TRUE(listed) << c.params.dump();
    EXPECT_EQ((*listed)["entries"].size(), c.entries) << c.params.dump();
  }
  auto first = admin_call("audit.list", {{"limit", 1}});
  auto second = admin_call("audit.list", {{"limit", 1}, {"offset", 1}});
  ASSERT_TRUE(first && second);
  EXPECT_GT((*first)["entries"][0]["id"], (*second)["entries"][0]["id"]);
}

}  // namespace

// Once the queue is stopped (the core is going), a record is not stored: an
// awaiting writer is told so at once instead of waiting for a writer that
// no longer runs, and an agent's call still gets its own answer.
TEST_F(Audit, AStoppedQueueFailsTheWriteAndNotTheCall) {
  enable_mcp();
  auto grant = save_grant({{"name", "agent"}, {"hosts", {kHost}}, {"capabilities", {"terminal"}}});
  audit::stop(*core->audit_queue);
  EXPECT_FALSE(runtime.run_until(audit::record_audit(core, "c", "m", "local", {}, "ok")));
  EXPECT_FALSE(audit::write_audit(*core, "c", "m", "local", {}, "ok")) << "the blocking writer still writes";
  EXPECT_TRUE(call(grant.token, "hosts.list"));
  EXPECT_FALSE(call(grant.token, "settings.defaults", {{"target", kHost}}));
  EXPECT_TRUE(rows().empty());
}

// A stop that comes while the writer thread looks for its next record ends
// the thread at once: what was committed stays, and a record queued
// afterwards fails instead of waiting for a writer that no longer runs.
TEST_F(Audit, AStopWhileTheWriterLooksForWork) {
  ASSERT_TRUE(runtime.run_until(audit::record_audit(core, "before", "m", "local", {}, "ok")));
  const auto start = std::chrono::steady_clock::now();
  audit::stop(*core->audit_queue);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(runtime.run_until(audit::record_audit(core, "after", "m", "local", {}, "ok")));
  const auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["client_id"], "before");
}

// A stop in the middle of a stream of awaited calls, whose callers are woken
// apart from the commits: every caller returns, each record reported
// written is stored, and the rest fail as a closed log.
TEST_F(Audit, AStopDuringAStreamOfCallsLeavesNoCallerWaiting) {
  constexpr int kCallers = 16;
  constexpr int kBeforeStop = 400;
  std::atomic<int> written{0};
  std::vector<std::vector<std::string>> stored(kCallers);
  auto writing = [&](int t) -> boost::asio::awaitable<void> {
    for (int i = 0;; ++i) {
      const std::string client = "s" + std::to_string(t) + "-" + std::to_string(i);
      auto recording = audit::record_audit(core, client, "m", "local", {}, "ok");
      if (!co_await std::move(recording)) co_return;
      stored[t].push_back(client);
      written.fetch_add(1);
      written.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) threads.emplace_back([&, t] { runtime.run_until(writing(t)); });
  for (int seen = written.load(); seen < kBeforeStop; seen = written.load()) written.wait(seen);
  audit::stop(*core->audit_queue);
  for (auto& thread : threads) thread.join();
  std::set<std::string> clients;
  for (const auto& row : rows()) clients.insert(row["client_id"].get<std::string>());
  // The log keeps its newest thousand; what a caller saw written after the
  // stop began is among them either way.
  std::size_t reported = 0;
  for (const auto& mine : stored) {
    reported += mine.size();
    if (!mine.empty()) {
      EXPECT_TRUE(clients.contains(mine.back())) << mine.back();
    }
  }
  EXPECT_GE(reported, static_cast<std::size_t>(kBeforeStop));
  EXPECT_FALSE(runtime.run_until(audit::record_audit(core, "after", "m", "local", {}, "ok")));
}

// A call's record is committed once awaited, wherever it was queued from:
// a worker, a job of the general pool (which commits it itself when no
// writer is at work) or a job behind the database gate.
TEST_F(Audit, ARecordQueuedFromEachPlaceIsCommittedOnce) {
  using From = audit::QueuedFrom;
  const struct {
    const char* name;
    From from;
  } cases[] = {{"worker", From::worker}, {"job", From::job}, {"database job", From::database_job}};
  for (const auto& c : cases) {
    ASSERT_TRUE(core->store().clear_kind("audit"));
    auto queue = [core = core, from = c.from] {
      return audit::queue(*core, "c", "session.read", kHost, std::chrono::milliseconds(3), "ok", from);
    };
    std::shared_ptr<audit::Pending> pending;
    if (c.from == From::worker) {
      pending = queue();
    } else {
      auto queued = runtime.run_until(c.from == From::job ? tarno::core::blocking::run(queue)
                                                          : tarno::core::blocking::database(queue));
      ASSERT_TRUE(queued) << c.name;
      pending = *queued;
    }
    ASSERT_TRUE(runtime.run_until(audit::committed(pending))) << c.name;
    const auto written = rows();
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_EQ(written[0]["client_id"], "c") << c.name;
    EXPECT_EQ(written[0]["method"], "session.read") << c.name;
    EXPECT_EQ(written[0]["outcome"], "ok") << c.name;
    EXPECT_EQ(written[0]["duration_ms"], 3) << c.name;
    EXPECT_EQ(written[0]["target"], kHost) << c.name;
  }
}

// Every agent call leaves exactly one record, whatever its entry runs on
// and however its caller takes the answer, and no desktop call leaves one:
// successes and failures on the general pool, behind the database gate, on
// the worker, in asynchronous handlers with and without the restore lock,
// and refusals made before any handler, each taken as the call's value and
// through a sink that takes text. The record is committed before the answer
// is given, and its outcome is the answer's.
TEST_F(Audit, EachAgentCallIsAuditedOnceOnEveryPath) {
  enable_mcp();
  auto grant = save_grant({{"name", "agent"}, {"hosts", {kHost}}, {"capabilities", {"terminal", "profiles.manage"}}});
  const struct {
    const char* method;
    Json params;
    const char* outcome;  // the agent's
  } cases[] = {
      {"hosts.list", Json::object(), "ok"},
      {"mcp.host_update", {{"id", kHost}}, "not_found"},
      {"hello", Json::object(), "ok"},
      {"session.read", {{"id", "no-such-session"}}, "not_found"},
      {"mcp.wait", {{"kind", "ssh_session"}, {"id", "no-such-session"}, {"timeout_ms", 50}}, "not_found"},
      {"settings.defaults", Json::object(), "permission_denied"},
  };
  for (const bool agent : {true, false})
    for (const bool sink : {false, true})
      for (const auto& c : cases) {
        const std::string name = std::string(c.method) + (agent ? " by the agent" : " by the desktop") +
                                 (sink ? " through a sink" : " as a value");
        ASSERT_TRUE(core->store().clear_kind("audit"));
        const std::string& token = agent ? grant.token : admin;
        Result answer;
        if (sink) {
          // Given on whichever thread ends the call: counted there, and the
          // rows read there too.
          auto given = std::make_shared<std::atomic<int>>(0);
          auto rows_then = std::make_shared<std::atomic<std::uint64_t>>(0);
          auto taken = std::make_shared<Result>();
          runtime.run_until(core->call(
              token, c.method, c.params,
              [given, rows_then, taken, core = core](Result&& result, bool) {
                rows_then->store(core->store().count("audit").value_or(99));
                *taken = std::move(result);
                ++*given;
              },
              true));
          EXPECT_EQ(*given, 1) << name;
          EXPECT_EQ(*rows_then, agent ? 1u : 0u) << name << ": the answer came before its record";
          answer = std::move(*taken);
        } else {
          answer = call(token, c.method, c.params);
        }
        const auto written = rows();
        if (!agent) {
          EXPECT_TRUE(written.empty()) << name;
          continue;
        }
        ASSERT_EQ(written.size(), 1u) << name;
        const std::string outcome = answer ? std::string("ok") : answer.error().code;
        EXPECT_EQ(outcome, c.outcome) << name;
        EXPECT_EQ(written[0]["outcome"], outcome) << name;
        EXPECT_EQ(written[0]["client_id"], grant.id) << name;
        EXPECT_EQ(written[0]["method"], c.method) << name;
      }
}

// The writer thread trims the kind after it has woken the callers: a
// caller that writes one record after another never finds more than its
// one record above the bound, and once the queue is idle the newest 1,000
// are what is left.
TEST_F(Audit, AwaitedWritersKeepTheBound) {
  constexpr int kWrites = 1100;
  std::uint64_t most = 0;
  auto writing = [&]() -> boost::asio::awaitable<bool> {
    for (int i = 0; i < kWrites; ++i) {
      auto recording = audit::record_audit(core, "c" + std::to_string(10'000 + i), "m", "local", {}, "ok");
      if (!co_await std::move(recording)) co_return false;
      auto count = core->store().count("audit");
      if (!count) co_return false;
      most = std::max(most, *count);
    }
    co_return true;
  };
  ASSERT_TRUE(runtime.run_until(writing()));
  EXPECT_LE(most, 1001u);
  std::uint64_t count = 0;
  for (int i = 0; i < 500; ++i) {
    count = *core->store().count("audit");
    if (count == 1000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count, 1000u);
  std::set<std::string> clients;
  for (const auto& row : rows()) clients.insert(row["client_id"].get<std::string>());
  EXPECT_EQ(*clients.begin(), "c" + std::to_string(10'000 + kWrites - 1000));
  EXPECT_EQ(*clients.rbegin(), "c" + std::to_string(10'000 + kWrites - 1));
}
