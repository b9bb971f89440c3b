#pragma once
// What the sync unit tests share: a stream that hands out scripted chunks
// and records every write, and a runtime to run coroutines on.
#include "keldaron/sync/session.hpp"

#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keldaron::sync::testing {

using keldaron::protocol::Bytes;

struct StreamLog {
  std::vector<std::string> writes;
  int reads = 0;
  bool closed = false;
  std::string written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

class ScriptedStream final : public session::SyncStreamIo {
 public:
  ScriptedStream(std::deque<std::string> chunks, std::shared_ptr<StreamLog> log, std::size_t max_payload = 65536)
      : chunks_(std::move(chunks)), log_(std::move(log)), max_payload_(max_payload) {}

  // After the scripted chunks: the end of the stream, or a read that never
  // completes (to test cancellation).
  bool hang_at_end = false;
  std::optional<client::AdbStreamError> write_error;
  std::optional<client::AdbStreamError> close_error;

  boost::asio::awaitable<std::expected<std::optional<Bytes>, client::AdbStreamError>> read() override {
    ++log_->reads;
    if (chunks_.empty()) {
      if (hang_at_end) {
        for (;;) co_await tarno::kernel::sleep(std::chrono::hours(1));
      }
      co_return std::optional<Bytes>{};
    }
    auto chunk = Bytes::copy(std::string_view(chunks_.front()));
    chunks_.pop_front();
    co_return std::optional<Bytes>(std::move(chunk));
  }
  boost::asio::awaitable<std::expected<void, client::AdbStreamError>> write(Bytes payload) override {
    if (write_error) co_return std::unexpected(*write_error);
    log_->writes.emplace_back(payload.text());
    co_return std::expected<void, client::AdbStreamError>{};
  }
  boost::asio::awaitable<std::expected<void, client::AdbStreamError>> close() override {
    log_->closed = true;
    if (close_error) co_return std::unexpected(*close_error);
    co_return std::expected<void, client::AdbStreamError>{};
  }
  std::size_t max_payload() const override { return max_payload_; }

  // A stream that reads into memory, as the server form does: a read into
  // memory takes what it asks of the scripted bytes, across no chunk.
  bool direct = false;
  bool reads_into() const override { return direct; }
  boost::asio::awaitable<std::expected<std::size_t, client::AdbStreamError>> read_into(
      std::span<std::uint8_t> out) override {
    ++log_->reads;
    if (chunks_.empty()) co_return std::size_t{0};
    auto& front = chunks_.front();
    const auto n = std::min(out.size(), front.size());
    std::copy_n(front.data(), n, reinterpret_cast<char*>(out.data()));
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> chunks_;
  std::shared_ptr<StreamLog> log_;
  std::size_t max_payload_;
};

inline std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
inline std::string le64(std::uint64_t v) {
  return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}

// A session over scripted chunks; the log sees what it writes.
inline SyncSession scripted(std::deque<std::string> chunks, std::shared_ptr<StreamLog> log,
                            std::size_t max_payload = 65536, bool hang_at_end = false) {
  auto stream = std::make_unique<ScriptedStream>(std::move(chunks), std::move(log), max_payload);
  stream->hang_at_end = hang_at_end;
  return SyncSession(std::move(stream));
}

class SyncUnitTest : public ::testing::Test {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return runtime.run_until(std::move(body));
  }
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
};

}  // namespace keldaron::sync::testing
