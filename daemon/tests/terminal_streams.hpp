#pragma once
// What the terminal tests of tarnod share: a reader of one stream.attach
// connection.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "daemon_calls.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/testing/control_client.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::daemon::testing {

using namespace std::chrono_literals;
using tarno::testing::eventually;

// One stream.attach connection and everything it has received.
struct Stream {
  tarno::testing::ControlClient client;
  std::string output;
  std::uint64_t cursor = 0;
  bool gap = false;
  bool contiguous = true;                           // every output frame began where the last one ended
  std::optional<tarno::testing::StreamFrame> last;  // an end or error frame

  // Reads frames until `done` holds for the output, or an end or error frame.
  bool until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(output)) {
      if (last || std::chrono::steady_clock::now() > deadline) return false;
      auto frame = client.read_frame(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!frame) return false;
      take(*frame);
    }
    return true;
  }
  bool until_text(const std::string& text, std::chrono::milliseconds limit = 15s) {
    // Only the bytes new since the last look are searched (with the text's
    // length of overlap), so that a long stream costs the reader no more
    // than one pass.
    std::size_t from = 0;
    return until(
        [&](const std::string& out) {
          if (out.find(text, from) != std::string::npos) return true;
          from = out.size() < text.size() ? 0 : out.size() - text.size() + 1;
          return false;
        },
        limit);
  }
  // Reads to the end or error frame.
  std::optional<tarno::testing::StreamFrame> end(std::chrono::milliseconds limit = 15s) {
    until([](const std::string&) { return false; }, limit);
    return last;
  }
  void take(const tarno::testing::StreamFrame& frame) {
    switch (frame.kind) {
      case 1:
        if (frame.cursor != cursor + frame.payload.size()) contiguous = false;
        cursor = frame.cursor;
        output += frame.payload;
        break;
      case 2:
        gap = true;
        cursor = frame.cursor;
        break;
      case 3:
      case 4:
        last = frame;
        break;
      default:
        break;
    }
  }
};

// Types `text` into terminal `id`.
inline void type(const tarno::testing::Daemon& daemon, const std::string& id, std::string_view text) {
  EXPECT_EQ(result(daemon, "terminal.input", {{"id", id}, {"data", tarno::text::base64::encode(text)}}), true);
}

// A stream.attach of terminal `id` from `cursor`, on a connection of its own.
inline std::optional<Stream> attach(const tarno::testing::Daemon& daemon, const std::string& id,
                                    std::uint64_t cursor = 0) {
  auto client = daemon.connect();
  EXPECT_TRUE(client);
  if (!client) return std::nullopt;
  EXPECT_TRUE(client->send_request(1, "stream.attach", {{"id", id}, {"cursor", cursor}}, &daemon.admin_token()));
  return Stream{std::move(*client)};
}

}  // namespace tarno::daemon::testing
