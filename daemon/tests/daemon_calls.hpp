#pragma once
// Admin requests to a running tarnod as the end-to-end tests make them.
#include <gtest/gtest.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::daemon::testing {

// The whole answer; a daemon that cannot be reached fails the test.
inline nlohmann::json answer(const tarno::testing::Daemon& daemon, std::string_view method,
                             const nlohmann::json& params, tarno::testing::Millis timeout = std::chrono::seconds(30)) {
  auto got = daemon.call(method, params, timeout);
  EXPECT_TRUE(got) << method << ": " << (got ? "" : got.error().message);
  return got ? *got : nlohmann::json();
}

// The result; an error answer fails the test.
inline nlohmann::json result(const tarno::testing::Daemon& daemon, std::string_view method,
                             const nlohmann::json& params, tarno::testing::Millis timeout = std::chrono::seconds(30)) {
  const nlohmann::json got = answer(daemon, method, params, timeout);
  EXPECT_TRUE(got.contains("result")) << method << ": " << got.dump();
  return got.value("result", nlohmann::json());
}

// terminal.open, which answers whether a replaced session stays registered,
// then the info of the session it put into the focused tab of its window;
// null when the opening failed.
inline nlohmann::json open_terminal(const tarno::testing::Daemon& daemon, const nlohmann::json& params,
                                    tarno::testing::Millis timeout = std::chrono::seconds(30)) {
  const nlohmann::json placed = result(daemon, "terminal.open", params, timeout);
  EXPECT_TRUE(placed.is_boolean()) << placed.dump();
  if (!placed.is_boolean()) return nullptr;
  const nlohmann::json& window = params.is_object() ? params.value("window_id", nlohmann::json()) : nlohmann::json();
  const std::string id = daemon.focused_session(window.is_string() ? window.get<std::string>() : "main");
  if (id.empty()) return nullptr;
  return result(daemon, "exec.read", {{"id", id}}, timeout).value("session", nlohmann::json());
}

// Saves `key` as an identity and a host on the loopback server at `port`
// (with `fields` on top), and trusts the server's key the way the desktop
// does after its first refusal; the saved host.
inline nlohmann::json save_trusted_host(const tarno::testing::Daemon& daemon, std::uint16_t port,
                                        const tarno::testing::KeyPair& key, std::string_view name = "target",
                                        const nlohmann::json& fields = nlohmann::json::object()) {
  using nlohmann::json;
  const json identity =
      result(daemon, "identities.save",
             {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}}, {"private_key", key.private_text}});
  json host = {{"id", ""},           {"name", name},  {"address", "127.0.0.1"},       {"port", port},
               {"username", "root"}, {"auth", "key"}, {"identity_id", identity["id"]}};
  host.update(fields);
  host = result(daemon, "hosts.save", {{"host", host}});
  const json first = answer(daemon, "hosts.test", {{"host", host}});
  const json refusal = first.value("error", json::object());
  EXPECT_EQ(refusal.value("code", ""), "host_key_unknown") << first.dump();
  const json& data = refusal.value("data", json::object());
  EXPECT_EQ(result(daemon, "trust.accept",
                   {{"trust_id", data.value("trust_id", json())},
                    {"fingerprint", data.value("fingerprint", json())}})["trusted"],
            true);
  return host;
}

}  // namespace tarno::daemon::testing
