// The option readers of a connect, the method order, ProxyCommand
// expansion, and the limits of the pending challenge and trust tables.
#include <gtest/gtest.h>

#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/ssh/options.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"

namespace tarno::core::ssh {
namespace {

// Fixed host fields with the options taken from a JSON text, so that value types such as 5.0 or
// null reach the readers as written. A text that does not parse fails the test and leaves the
// options empty.
protocol::HostProfile host_with(std::string_view options_json) {
  protocol::HostProfile h;
  h.id = "h";
  h.name = "web-1";
  h.address = "192.0.2.10";
  h.port = 2222;
  h.username = "deploy";
  auto parsed = json::parse(options_json);
  EXPECT_TRUE(parsed) << options_json;
  if (parsed)
    for (auto& [k, v] : parsed->items()) h.options[k] = v;
  return h;
}

TEST(SshOptions, TimeoutsAndKeepalives) {
  struct Case {
    const char* options;
    int connect;
    int operation;
  };
  // The connect timeout is held between 1 and 300, so 0 gives 1 and 301 gives 300. The operation
  // timeout is the same value capped at 15: 7 stays 7, but 120 gives 15. A value that is not a
  // non-negative integer falls back to the default 15 and is not clamped, so -5 gives 15 and not
  // 1; 5.0 and 4e1 count as floating point here.
  const Case cases[] = {
      {"{}", 15, 15},
      {R"({"timeout":0})", 1, 1},
      {R"({"timeout":7})", 7, 7},
      {R"({"timeout":120})", 120, 15},
      {R"({"timeout":300})", 300, 15},
      {R"({"timeout":301})", 300, 15},
      {R"({"timeout":"30"})", 15, 15},
      {R"({"timeout":-5})", 15, 15},
      {R"({"timeout":2.5})", 15, 15},
      {R"({"timeout":5.0})", 15, 15},
      {R"({"timeout":4e1})", 15, 15},
      {R"({"timeout":null})", 15, 15},
  };
  for (const auto& c : cases) {
    const auto h = host_with(c.options);
    EXPECT_EQ(options::connect_timeout(h).count(), c.connect) << c.options;
    EXPECT_EQ(options::operation_timeout(h).count(), c.operation) << c.options;
  }
  EXPECT_EQ(options::keepalive_interval(host_with("{}")), 60u);
  // Zero is a value of its own and must not be replaced by the default of 60.
  EXPECT_EQ(options::keepalive_interval(host_with(R"({"keepalive":0})")), 0u);
  EXPECT_EQ(options::keepalive_max(host_with("{}")), 3u);
  EXPECT_EQ(options::keepalive_max(host_with(R"({"keepalive_max":9})")), 9u);
  EXPECT_TRUE(options::tcp_keepalive(host_with("{}")));
  // The text "no" is not a boolean, so the default of true stands; just a real false turns the
  // option off.
  EXPECT_TRUE(options::tcp_keepalive(host_with(R"({"tcp_keepalive":"no"})")));
  EXPECT_FALSE(options::tcp_keepalive(host_with(R"({"tcp_keepalive":false})")));
  EXPECT_EQ(options::host_key_checking(host_with("{}")), "ask");
}

TEST(SshOptions, MethodOrder) {
  struct Case {
    const char* options;
    const char* auth;
    std::vector<std::string> methods;
  };
  // A list is taken in its order: the number 3 is dropped and a repeated method stays repeated. An
  // empty list stays empty and does not fall back to `auth`. A value that is not a list is
  // ignored, and the method then follows from `auth`, where "agent" and "key" both mean publickey.
  const Case cases[] = {
      {R"({"preferred_authentications":["password",3,"publickey"]})", "agent", {"password", "publickey"}},
      {R"({"preferred_authentications":["password","password"]})", "agent", {"password", "password"}},
      {R"({"preferred_authentications":[]})", "agent", {}},
      {R"({"preferred_authentications":"password"})", "agent", {"publickey"}},
      {"{}", "agent", {"publickey"}},
      {"{}", "key", {"publickey"}},
      {"{}", "password", {"password"}},
      {"{}", "keyboard-interactive", {"keyboard-interactive"}},
  };
  for (const auto& c : cases) {
    auto h = host_with(c.options);
    h.auth = c.auth;
    EXPECT_EQ(options::auth_methods(h), c.methods) << c.options << " " << c.auth;
  }
}

TEST(SshOptions, ProxyCommandExpansion) {
  struct Case {
    const char* command;
    const char* expanded;    // null: refused
    const char* error_text;  // for refusals
    // The defaults match host_with, so a row names a value only when it differs, and a row for the
    // user has to spell out the name and address before it.
    std::string name = "web-1", address = "192.0.2.10", user = "deploy";
  };
  // Placeholders are replaced in one pass: "%%h" gives "%h", which is not expanded again, and
  // "%%%" fails on the percent sign left over. The row with a tab also has an unknown placeholder
  // and gets the message about control characters, so the command as a whole is checked first.
  // Substituted values have their own check, which lets a bracketed IPv6 address through but
  // refuses spaces, quotes, shell signs, non-ASCII letters and an empty user.
  const Case cases[] = {
      {"nc %h %p", "nc 192.0.2.10 2222", nullptr},
      {"ssh -W %h:%p %r@bastion # %n", "ssh -W 192.0.2.10:2222 deploy@bastion # web-1", nullptr},
      {"echo %%h", "echo %h", nullptr},
      {"echo 100%%", "echo 100%", nullptr},
      {"nc %h %p", "nc [2001:db8::1] 2222", nullptr, "web-1", "[2001:db8::1]"},
      {"echo %", nullptr, "ProxyCommand supports only %%, %h, %p, %n, and %r placeholders"},
      {"echo %%%", nullptr, "ProxyCommand supports only %%, %h, %p, %n, and %r placeholders"},
      {"nc %H %P", nullptr, "ProxyCommand supports only %%, %h, %p, %n, and %r placeholders"},
      {"nc %\xc3\xa9", nullptr, "ProxyCommand supports only %%, %h, %p, %n, and %r placeholders"},
      {"nc\t%Z", nullptr, "ProxyCommand is empty, too long, or contains control characters"},
      {"", nullptr, "ProxyCommand is empty, too long, or contains control characters"},
      {"ssh %r@x", nullptr, "ProxyCommand %r contains unsafe shell characters", "web-1", "192.0.2.10", "a b"},
      {"ssh %r@x", nullptr, "ProxyCommand %r contains unsafe shell characters", "web-1", "192.0.2.10", "a;b"},
      {"ssh %r@x", nullptr, "ProxyCommand %r contains unsafe shell characters", "web-1", "192.0.2.10", "jos\xc3\xa9"},
      {"ssh %r@x", nullptr, "ProxyCommand %r contains unsafe shell characters", "web-1", "192.0.2.10", ""},
      {"echo %n", nullptr, "ProxyCommand %n contains unsafe shell characters", "$(reboot)"},
      {"echo %h", nullptr, "ProxyCommand %h contains unsafe shell characters", "web-1", "host'name"},
  };
  for (const auto& c : cases) {
    auto h = host_with("{}");
    h.name = c.name;
    h.address = c.address;
    h.username = c.user;
    auto out = options::expand_proxy(c.command, h);
    // The port is not part of the table; the 2222 in the expected texts comes from host_with.
    if (c.expanded) {
      ASSERT_TRUE(out) << c.command << ": " << out.error().display();
      EXPECT_EQ(*out, c.expanded);
    } else {
      ASSERT_FALSE(out) << c.command << " gave " << *out;
      EXPECT_EQ(out.error().display(), c.error_text) << c.command;
    }
  }
  // The command is longer than the limit.
  EXPECT_FALSE(options::expand_proxy(std::string(16385, 'a'), host_with("{}")));
  // The limit itself still passes: 16384 bytes, or 16 KiB, where one byte more is refused.
  EXPECT_TRUE(options::expand_proxy(std::string(16384, 'a'), host_with("{}")));
}

TEST(SshOptions, AlgorithmOffer) {
  // The algorithm lists are compared as joined texts because their order counts: in SSH a client
  // lists its algorithms by preference.
  const auto config = options::client_config(host_with(R"({"keepalive":0,"keepalive_max":7,"timeout":40})"));
  EXPECT_EQ(options::joined(config.key_exchange), "curve25519-sha256,diffie-hellman-group14-sha256");
  EXPECT_EQ(options::joined(config.ciphers), "aes256-gcm@openssh.com");
  EXPECT_EQ(
      options::joined(config.host_keys),
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  EXPECT_EQ(options::joined(config.macs),
            "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256");
  // One GiB, 1024 * 1024 * 1024 bytes, or one hour.
  EXPECT_EQ(config.rekey_bytes, 1073741824u);
  EXPECT_EQ(config.rekey_seconds, 3600u);
  EXPECT_EQ(config.keepalive_interval, 0u);
  EXPECT_EQ(config.keepalive_max, 7u);
  // The connect timeout goes in whole; the cap of 15 for single operations does not apply to it.
  EXPECT_EQ(config.timeout.count(), 40);
}

TEST(SshPendingTables, ChallengeLimitAndAge) {
  kernel::Runtime runtime{kernel::Runtime::Options{.workers = 2}};
  // A coroutine cannot hold ASSERT macros, since they use a plain return. Checks are therefore
  // EXPECT, with an `if` before a result is used.
  runtime.run_until([]() -> boost::asio::awaitable<void> {
    PendingAuthTable table;
    // The table takes the time as an argument, so expiry is tested with offsets from one fixed
    // instant and without sleeping.
    const auto now = Clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
      // The first one is the oldest: recorded 119.9 s before `now`.
      const auto at = i == 0 ? now - std::chrono::milliseconds(119'900) : now - std::chrono::seconds(10);
      auto recording = table.record(std::make_shared<PendingAuth>(nullptr), at);
      auto id = co_await std::move(recording);
      EXPECT_TRUE(id);
      if (id) ids.push_back(*id);
    }
    // The 17th entry. At `now` the oldest is 119.9 s old and still counts, so there is no room.
    auto full = table.record(std::make_shared<PendingAuth>(nullptr), now);
    auto refused = co_await std::move(full);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().code, "resource_limit");
      EXPECT_EQ(refused.error().message, "Too many pending authentication requests");
    }
    // 119.9 s is kept; at 120 s it goes and makes room.
    auto purging = table.purge(now);
    co_await std::move(purging);
    auto counting = table.size();
    EXPECT_EQ(co_await std::move(counting), 16u);
    // A tenth of a second later the first entry is exactly 120 s old. Recording drops it without a
    // separate purge, and the new one takes the free place.
    auto later = table.record(std::make_shared<PendingAuth>(nullptr), now + std::chrono::milliseconds(100));
    auto admitted = co_await std::move(later);
    EXPECT_TRUE(admitted);
    auto taking = table.take(ids[0], now + std::chrono::milliseconds(100));
    EXPECT_EQ(co_await std::move(taking), nullptr);
    // Ten seconds old, so still there. Taking removes the entry, and the second take of the same
    // id finds nothing.
    auto taking_again = table.take(ids[1], now);
    EXPECT_NE(co_await std::move(taking_again), nullptr);
    auto taking_twice = table.take(ids[1], now);
    EXPECT_EQ(co_await std::move(taking_twice), nullptr);
  }());
}

}  // namespace
}  // namespace tarno::core::ssh
