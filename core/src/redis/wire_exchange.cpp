// The exchanges of a wire under a deadline: one command, or a pipeline.
#include <openssl/crypto.h>

#include <chrono>
#include <utility>

#include "tarno/core/redis/wire.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::redis::wire {
namespace asio = boost::asio;

namespace {
IoError timed_out() { return {IoKind::timed_out, "the Redis request timed out"}; }
}  // namespace

asio::awaitable<IoResult<Reply>> Wire::command(const Command& command, std::chrono::steady_clock::duration limit) {
  auto exchange = [](Wire& wire, const Command& command) -> asio::awaitable<IoResult<Reply>> {
    if (auto written = wire.write_command(command); !written) co_return std::unexpected(std::move(written.error()));
    auto flushing = wire.flush();
    if (auto flushed = co_await std::move(flushing); !flushed) co_return std::unexpected(std::move(flushed.error()));
    ReplyBudget budget;
    auto reading = wire.frame(budget, 0);
    co_return co_await std::move(reading);
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto exchanging = exchange(*this, command);
  auto limited = kernel::with_timeout(limit, std::move(exchanging));
  auto result = co_await std::move(limited);
  // An exchange the deadline cancelled ends with the transport's own
  // cancellation error; it is the deadline's all the same.
  if (!result || (!*result && std::chrono::steady_clock::now() >= deadline)) co_return std::unexpected(timed_out());
  co_return std::move(*result);
}

asio::awaitable<IoResult<std::vector<Reply>>> Wire::pipeline(const std::vector<Command>& commands,
                                                             std::chrono::steady_clock::duration limit) {
  auto exchange = [](Wire& wire,
                     const std::vector<Command>& commands) -> asio::awaitable<IoResult<std::vector<Reply>>> {
    for (const auto& command : commands)
      if (auto written = wire.write_command(command); !written) {
        OPENSSL_cleanse(wire.write_buffer_.data(), wire.write_used_);
        wire.write_used_ = 0;
        co_return std::unexpected(std::move(written.error()));
      }
    auto flushing = wire.flush();
    if (auto flushed = co_await std::move(flushing); !flushed) co_return std::unexpected(std::move(flushed.error()));
    ReplyBudget budget;
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto reading = wire.frame(budget, 0);
      auto reply = co_await std::move(reading);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      replies.push_back(std::move(*reply));
    }
    co_return replies;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto exchanging = exchange(*this, commands);
  auto limited = kernel::with_timeout(limit, std::move(exchanging));
  auto result = co_await std::move(limited);
  if (!result || (!*result && std::chrono::steady_clock::now() >= deadline)) co_return std::unexpected(timed_out());
  co_return std::move(*result);
}

}  // namespace tarno::core::redis::wire
