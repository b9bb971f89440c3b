#pragma once
// A request body of fixed bytes for the agent file paths: read in pieces of
// at most `piece` bytes (all that fits at once by default), then its end.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/service/agent_files.hpp"

namespace tarno::core::testing {

class FixedBody final : public service::mcp_files::BodyReader {
 public:
  explicit FixedBody(std::string bytes, std::size_t piece = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), piece_(piece) {}
  boost::asio::awaitable<std::expected<std::size_t, tarno::protocol::Error>> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - sent_});
    std::copy_n(bytes_.data() + sent_, n, buffer.data());
    sent_ += n;
    co_return n;
  }
  void abort() override {}

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t sent_ = 0;
};

}  // namespace tarno::core::testing
