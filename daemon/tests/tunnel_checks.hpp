#pragma once
// What the tunnel tests check of tarnod's answers about a rule.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/testing/listening_process.hpp"

namespace tarno::daemon::testing {

// `python3 -m http.server` in `dir`, where page.txt holds `page`; null,
// with `reason`, when it cannot start.
inline std::unique_ptr<tarno::testing::ListeningProcess> page_server(const std::filesystem::path& dir,
                                                                     std::string_view page, std::string& reason) {
  std::ofstream(dir / "page.txt") << page;
  auto web = tarno::testing::ListeningProcess::http_server(dir);
  if (!web) {
    reason = web.error();
    return nullptr;
  }
  return std::move(*web);
}

// The localization key of an error answer; empty for anything else.
inline std::string key_of(const nlohmann::json& answer) {
  return answer.value("/error/data/i18n/key"_json_pointer, std::string());
}

// Start, save and delete all refuse a remote rule whose listener is
// unconfirmed: only a stop leads out.
inline void expect_unconfirmed(const tarno::testing::Daemon& daemon, const std::string& id, const std::string& host_id,
                               std::uint16_t port) {
  EXPECT_EQ(key_of(answer(daemon, "tunnels.start", {{"id", id}})),
            "core.the.previous.remote.listener.result.is.d1d4cb8d");
  const nlohmann::json edit = answer(daemon, "tunnels.save",
                                     {{"rule",
                                       {{"id", id},
                                        {"name", "x"},
                                        {"host_id", host_id},
                                        {"kind", "remote"},
                                        {"listen_port", port},
                                        {"target_port", 1}}}});
  EXPECT_EQ(key_of(edit), "core.this.rule.has.an.unconfirmed.remote.b5f5fe18");
  EXPECT_EQ(key_of(answer(daemon, "tunnels.delete", {{"id", id}})), "core.clean.up.this.rule.s.unknown.b4c7ab16");
}

}  // namespace tarno::daemon::testing
