// Quick connect against a real core: resolution against the saved hosts,
// the save with its password identity and what a failed save leaves
// behind, and the endpoint gate under concurrent quick connects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/quick_ssh.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"

namespace {

namespace asio = boost::asio;
namespace quick = tarno::core::service::quick_ssh;
using namespace std::chrono_literals;
using tarno::protocol::HostProfile;
using tarno::protocol::Identity;
using tarno::protocol::RpcError;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

class QuickConnect : public CoreTest {
 public:
  // Public because the refusal cases call it through a QuickConnect reference from inside a
  // derived test class, where a protected member could not be reached. It writes straight to the
  // store, bypassing quick connect and its checks.
  HostProfile put_host(const std::string& id, const std::string& address, const std::string& user, std::uint16_t port) {
    HostProfile host;
    host.id = id;
    host.name = id;
    host.address = address;
    host.username = user;
    host.port = port;
    EXPECT_TRUE(core->store().put("hosts", id, host));
    return host;
  }

 protected:
  // A request that does not parse is recorded as a failure with its JSON, and the test goes on
  // with an empty one.
  static quick::QuickSsh request(Json value, const std::string& target) {
    auto parsed = quick::QuickSsh::parse(value, target);
    EXPECT_TRUE(parsed) << value.dump();
    return parsed ? *parsed : quick::QuickSsh{};
  }

  std::vector<HostProfile> hosts() { return core->store().list<HostProfile>("hosts").value(); }
  std::vector<Identity> identities() { return core->store().list<Identity>("identities").value(); }

  // terminal.open's parameters for a quick connect to `target`.
  static Json open_params(Json quick_ssh, const std::string& target) {
    return Json{{"target", target}, {"quick_ssh", std::move(quick_ssh)}};
  }

  // Runs quick_connect with an opening that records what it was given and
  // takes `hold` before it answers.
  struct Opening {
    // Guards seen, since two openings may run at the same time.
    std::mutex mutex;
    std::vector<quick::Resolution> seen;
    // Openings in progress now; peak keeps the highest value reached. A peak of 1 shows that they
    // were serialised, 2 that they overlapped.
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    // Openings that end at once might never overlap even without a gate, so the concurrency tests
    // set this to make an overlap visible.
    std::chrono::milliseconds hold{0};
    // When set, each opening records its resolution as usual and then answers with this error.
    std::optional<RpcError> fail;

    quick::OpenStep step() {
      // Captures this, so the Opening must outlive every run of the step.
      return [this](quick::Resolution resolution) -> asio::awaitable<Result> {
        const int now = ++inside;
        // Raises peak to now without a lock. If another opening stores first, the failed exchange
        // reloads seen_peak and the loop looks again: with now at 2 and peak just set to 1, it
        // retries and stores 2; with peak already at 2 it stops.
        for (int seen_peak = peak; now > seen_peak && !peak.compare_exchange_weak(seen_peak, now);) {
        }
        {
          // The scope ends before the co_await. A lock held across the suspension could block the
          // other opening and be released on a different thread.
          std::lock_guard lock(mutex);
          seen.push_back(std::move(resolution));
        }
        co_await tarno::kernel::sleep(hold);
        // Comes before both returns, so a failing opening is counted out as well.
        --inside;
        if (fail) co_return std::unexpected(*fail);
        co_return Json{{"opened", true}};
      };
    }
  };

  Result connect(Json params, Opening& opening) {
    // Parameters without a target fall back to "local", which is how the case with no target
    // reaches quick_connect.
    const std::string target = params.value("target", "local");
    return runtime.run_until(quick::quick_connect(core, std::move(params), target, opening.step()));
  }

  // Both quick connects started together; their answers in start order.
  std::pair<Result, Result> connect_together(Json first, Json second, Opening& opening) {
    // The closure is a temporary, but run_until blocks until the coroutine has finished, so the
    // closure and the references it captures stay valid throughout.
    return runtime.run_until([&]() -> asio::awaitable<std::pair<Result, Result>> {
      // One slot for each start position, so the answers come back in start order whichever
      // finishes first.
      std::optional<Result> out[2];
      std::atomic<int> done{0};
      const auto ex = co_await asio::this_coro::executor;
      Json params[2] = {std::move(first), std::move(second)};
      for (int i = 0; i < 2; ++i) {
        const std::string target = params[i]["target"];
        // The coroutine outlives this pass of the loop, so it copies i, target and the parameters.
        // The results, the counter and the opening are shared by reference.
        asio::co_spawn(
            ex,
            [&, i, target, p = params[i]]() -> asio::awaitable<void> {
              auto connecting = quick::quick_connect(core, p, target, opening.step());
              out[i] = co_await std::move(connecting);
              // Counted only after the result is stored, so the waiting loop never moves out a
              // slot that is still empty.
              ++done;
            },
            asio::detached);
      }
      // Polls every 5 ms for up to 2000 rounds, about ten seconds, so a gate that never opens
      // fails the test instead of hanging it.
      for (int waited = 0; done < 2 && waited < 2000; ++waited) co_await tarno::kernel::sleep(5ms);
      // Both answers become timeouts even if one of the two had finished.
      if (done < 2)
        co_return std::pair<Result, Result>{std::unexpected(RpcError("timeout", "")),
                                            std::unexpected(RpcError("timeout", ""))};
      co_return std::pair<Result, Result>{std::move(*out[0]), std::move(*out[1])};
    }());
  }

  std::uint64_t configuration_version() { return core->events().versions().configuration; }
};

TEST_F(QuickConnect, ResolvesToTheSavedHostOfTheSameEndpoint) {
  // Saved with capitals, and the next host in short IPv6 form, so a match has to normalise the
  // stored side as well as the request.
  put_host("a", "EXAMPLE.com", "deploy", 22);
  put_host("b", "::1", "root", 2222);
  const std::string target = tarno::platform::uuid_v4_string();
  struct Case {
    const char* what;
    Json quick_ssh;
    std::string saved;  // empty: an unsaved host under the target
  } cases[] = {
      {"letter case of the address", {{"address", "Example.COM"}, {"username", "deploy"}, {"port", 22}}, "a"},
      {"letter case of the user", {{"address", "example.com"}, {"username", "Deploy"}, {"port", 22}}, ""},
      {"another port", {{"address", "example.com"}, {"username", "deploy"}, {"port", 2200}}, ""},
      {"a trailing dot", {{"address", "example.com."}, {"username", "deploy"}, {"port", 22}}, ""},
      {"IPv6 in full", {{"address", "0:0:0:0:0:0:0:1"}, {"username", "root"}, {"port", 2222}}, "b"},
  };
  // An address matches whatever its letter case, and an IPv6 address whatever its spelling:
  // 0:0:0:0:0:0:0:1 finds ::1. The username, the port and a trailing dot each make a different
  // endpoint.
  for (const auto& c : cases) {
    const auto req = request(c.quick_ssh, target);
    auto resolved = quick::resolve(*core, req, target);
    ASSERT_TRUE(resolved) << c.what << ": " << resolved.error().message;
    // A match gives the saved host's id and no unsaved host. Otherwise the resolution carries a
    // new host whose id is the target itself.
    if (!c.saved.empty()) {
      EXPECT_EQ(resolved->host_id, c.saved) << c.what;
      EXPECT_FALSE(resolved->unsaved) << c.what;
    } else {
      EXPECT_EQ(resolved->host_id, target) << c.what;
      ASSERT_TRUE(resolved->unsaved) << c.what;
      EXPECT_EQ(resolved->unsaved->id, target) << c.what;
      EXPECT_EQ(resolved->unsaved->address, req.address) << c.what;
    }
  }
  // The saved host keeps its address as it was written.
  EXPECT_EQ(core->store().get<HostProfile>("hosts", "a").value()->address, "EXAMPLE.com");
}

TEST_F(QuickConnect, TargetOfAHostWithAnotherEndpointIsInvalid) {
  const std::string target = tarno::platform::uuid_v4_string();
  // The target's id is already taken by a host with another address, so an unsaved host could not
  // be created under it.
  put_host(target, "other.example", "deploy", 22);
  auto resolved = quick::resolve(
      *core, request({{"address", "example.com"}, {"username", "deploy"}, {"port", 22}}, target), target);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), quick::invalid());
}

TEST_F(QuickConnect, SaveStoresTheHostWithItsPasswordIdentity) {
  const std::string target = tarno::platform::uuid_v4_string();
  const auto req = request({{"address", "Host-1.Example"},
                            {"username", "deploy"},
                            {"port", 2222},
                            {"auth", "password"},
                            {"remember_password", true}},
                           target);
  auto resolved = quick::resolve(*core, req, target);
  ASSERT_TRUE(resolved && resolved->unsaved);
  const HostProfile unsaved = *resolved->unsaved;
  // The identity's id is already chosen when the request is resolved, before anything is stored,
  // so the host and its identity can refer to each other from the start.
  ASSERT_TRUE(unsaved.identity_id);
  // "Host-1.Example" was requested: the name is taken from the address in lower case.
  EXPECT_EQ(unsaved.name, "host-1.example");
  EXPECT_EQ(unsaved.auth, "password");

  const auto before = configuration_version();
  auto saved = quick::save(*core, req, unsaved, "s3cret");
  ASSERT_TRUE(saved) << saved.error().message;
  // A save has to move the configuration version, since a host was added.
  EXPECT_GT(configuration_version(), before);

  ASSERT_EQ(hosts().size(), 1u);
  // Compared as JSON text, so every member that is written counts: the stored host is the resolved
  // one, unchanged.
  EXPECT_EQ(tarno::json::write(hosts()[0]), tarno::json::write(unsaved));
  // The identity row has no password in it. That is kept in the secret store under the identity's
  // id, checked next.
  EXPECT_EQ(identities(), (std::vector<Identity>{{*unsaved.identity_id, "host-1.example", "password", std::nullopt}}));
  auto secret = secrets->get(*unsaved.identity_id);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), "s3cret");

  // The next quick connect to the endpoint finds it.
  auto again = quick::resolve(*core, req, tarno::platform::uuid_v4_string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host_id, target);
  EXPECT_FALSE(again->unsaved);
}

TEST_F(QuickConnect, SaveRefusalsLeaveNothingBehind) {
  const Json remembered{{"address", "example.com"},
                        {"username", "deploy"},
                        {"port", 22},
                        {"auth", "password"},
                        {"remember_password", true}};
  struct Case {
    const char* what;
    // Runs between resolve and save, in place of another client that changes the hosts while the
    // connection is being opened.
    std::function<void(QuickConnect&, const std::string& target)> meanwhile;
    std::optional<std::string> password;
    std::string code;
    std::string message;
  } cases[] = {
      {"a host of the endpoint saved meanwhile",
       [](QuickConnect& t, const std::string&) { t.put_host("other", "EXAMPLE.COM", "deploy", 22); }, "pw",
       "connection_exists", "A host was saved for this destination. Try connecting again."},
      {"a host saved under the target meanwhile",
       [](QuickConnect& t, const std::string& target) { t.put_host(target, "elsewhere.example", "deploy", 22); }, "pw",
       "connection_exists", "A host was saved for this destination. Try connecting again."},
      {"no password to remember", [](QuickConnect&, const std::string&) {}, std::nullopt, "invalid_input",
       "A password is required"},
  };
  for (const auto& c : cases) {
    // All cases share one store, so each begins by removing the hosts the one before it left.
    for (const auto& host : hosts()) ASSERT_TRUE(core->store().remove("hosts", host.id));
    const std::string target = tarno::platform::uuid_v4_string();
    const auto req = request(remembered, target);
    auto resolved = quick::resolve(*core, req, target);
    ASSERT_TRUE(resolved && resolved->unsaved) << c.what;
    c.meanwhile(*this, target);
    // Taken after meanwhile, so the host added there is counted: 1 in the first two cases, 0 in
    // the last.
    const auto count = hosts().size();
    // The view points into the case's own string, which outlives the call. An absent password must
    // stay absent and not become an empty one.
    auto saved = quick::save(*core, req, *resolved->unsaved,
                             c.password ? std::optional<std::string_view>(*c.password) : std::nullopt);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().code, c.code) << c.what;
    EXPECT_EQ(saved.error().message, c.message) << c.what;
    EXPECT_EQ(hosts().size(), count) << c.what;
    EXPECT_TRUE(identities().empty()) << c.what;
    // The id comes from the resolution, since no stored host or identity exists to read it from.
    EXPECT_FALSE(secrets->get(*resolved->unsaved->identity_id)) << c.what;
  }
}

TEST_F(QuickConnect, HostThatCannotBeStoredTakesItsIdentityAlong) {
  std::vector<std::pair<std::string, HostProfile>> full;
  for (int i = 0; i < 10'000; ++i) {
    HostProfile host;
    host.id = "h" + std::to_string(i);
    host.name = host.id;
    // All 10,000 hosts share an endpoint other than the requested one, so resolve still finds no
    // match and the save gets as far as the full collection.
    host.address = "192.0.2.1";
    host.username = "ops";
    // The pair builds its first member before its second, so the id is copied before the host is
    // moved away.
    full.emplace_back(host.id, std::move(host));
  }
  ASSERT_TRUE(core->store().put_many("hosts", full));

  const std::string target = tarno::platform::uuid_v4_string();
  const auto req = request({{"address", "example.com"},
                            {"username", "deploy"},
                            {"port", 22},
                            {"auth", "password"},
                            {"remember_password", true}},
                           target);
  auto resolved = quick::resolve(*core, req, target);
  ASSERT_TRUE(resolved && resolved->unsaved);
  auto saved = quick::save(*core, req, *resolved->unsaved, "pw");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "operation_failed");
  EXPECT_EQ(saved.error().message, "The configuration collection exceeds 10000 items");
  // With no host stored, nothing would refer to the identity or its secret, so neither may remain.
  EXPECT_FALSE(core->store().get<HostProfile>("hosts", target).value());
  EXPECT_TRUE(identities().empty());
  EXPECT_FALSE(secrets->get(*resolved->unsaved->identity_id));
}

TEST_F(QuickConnect, ConcurrentQuickConnectsToOneEndpointSaveOneHost) {
  const Json endpoint{{"address", "example.com"}, {"username", "deploy"}, {"port", 22}};
  const std::string first = tarno::platform::uuid_v4_string();
  const std::string second = tarno::platform::uuid_v4_string();
  Opening opening;
  // Long enough for the second connect to reach its opening while the first is still inside, if
  // the gate did not hold it back.
  opening.hold = 100ms;
  auto [a, b] = connect_together(open_params(endpoint, first), open_params(endpoint, second), opening);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;

  // One after the other: the second resolved to the host the first saved.
  EXPECT_EQ(opening.peak, 1);
  const auto saved = hosts();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(opening.seen.size(), 2u);
  // seen is in the order of opening, which need not be the order of starting. That is why the last
  // check accepts either target as the id of the saved host.
  ASSERT_TRUE(opening.seen[0].unsaved);
  EXPECT_EQ(opening.seen[0].host_id, saved[0].id);
  EXPECT_EQ(opening.seen[1].host_id, saved[0].id);
  EXPECT_FALSE(opening.seen[1].unsaved);
  EXPECT_TRUE(saved[0].id == first || saved[0].id == second);
}

TEST_F(QuickConnect, DifferentEndpointsDoNotWaitForEachOther) {
  Opening opening;
  // Both openings have to be inside during the same 200 ms for peak to reach 2, so a single gate
  // for all endpoints would fail here.
  opening.hold = 200ms;
  auto [a, b] = connect_together(open_params({{"address", "one.example"}, {"username", "deploy"}, {"port", 22}},
                                             tarno::platform::uuid_v4_string()),
                                 open_params({{"address", "two.example"}, {"username", "deploy"}, {"port", 22}},
                                             tarno::platform::uuid_v4_string()),
                                 opening);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(opening.peak, 2);
  EXPECT_EQ(hosts().size(), 2u);
}

TEST_F(QuickConnect, RefusedRequestsNeverOpen) {
  const Json endpoint{{"address", "example.com"}, {"username", "deploy"}, {"port", 22}};
  const std::string target = tarno::platform::uuid_v4_string();
  const std::string invalid = "Invalid destination or authentication for SSH quick connect.";
  const std::string remote = "Open a remote session on a saved SSH host.";
  struct Case {
    const char* what;
    Json params;
    std::string message;
  } cases[] = {
      {"null quick_ssh", {{"target", target}, {"quick_ssh", nullptr}}, invalid},
      {"no target", {{"quick_ssh", endpoint}}, invalid},
      {"replacing a session", {{"target", target}, {"quick_ssh", endpoint}, {"replace_session_id", "s"}}, invalid},
      {"with a saved session", {{"target", target}, {"quick_ssh", endpoint}, {"terminal_profile_id", "p"}}, invalid},
      {"with a remote session", {{"target", target}, {"quick_ssh", endpoint}, {"remote_session_key", "k"}}, remote},
      {"creating a remote session",
       {{"target", target}, {"quick_ssh", endpoint}, {"create_remote_session", true}},
       remote},
  };
  for (const auto& c : cases) {
    // A new recorder for each case: an empty seen proves that this request was refused before the
    // opening step ran.
    Opening opening;
    auto result = connect(c.params, opening);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code, "invalid_input") << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    EXPECT_TRUE(opening.seen.empty()) << c.what;
  }
  EXPECT_TRUE(hosts().empty());
}

TEST_F(QuickConnect, FailedOpenSavesNothing) {
  Opening opening;
  // The opening itself fails, after the request has passed its checks. The caller gets this
  // error's code back, and neither host nor identity is stored, as saving waits for a successful
  // opening.
  opening.fail = RpcError("authentication_required", "Authentication required");
  const std::string target = tarno::platform::uuid_v4_string();
  Json params = open_params({{"address", "example.com"},
                             {"username", "deploy"},
                             {"port", 22},
                             {"auth", "password"},
                             {"remember_password", true}},
                            target);
  // The password goes beside quick_ssh in the parameters, not inside it; quick_ssh only says that
  // it should be remembered.
  params["password"] = "pw";
  auto result = connect(params, opening);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "authentication_required");
  EXPECT_TRUE(hosts().empty());
  EXPECT_TRUE(identities().empty());
}

TEST_F(QuickConnect, OpenedQuickConnectSavesWithThePasswordGiven) {
  Opening opening;
  const std::string target = tarno::platform::uuid_v4_string();
  Json params = open_params({{"address", "example.com"},
                             {"username", "deploy"},
                             {"port", 22},
                             {"auth", "password"},
                             {"remember_password", true}},
                            target);
  params["password"] = "typed";
  auto result = connect(params, opening);
  ASSERT_TRUE(result) << result.error().message;
  // The caller gets the opening's own answer; the save adds nothing to it.
  EXPECT_EQ(*result, (Json{{"opened", true}}));
  // The request's target became the id of the saved host, and its identity_id leads to the
  // password.
  auto host = core->store().get<HostProfile>("hosts", target).value();
  ASSERT_TRUE(host && host->identity_id);
  EXPECT_EQ(secrets->get(*host->identity_id)->view(), "typed");
}

}  // namespace
