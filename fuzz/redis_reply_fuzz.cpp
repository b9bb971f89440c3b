// Redis replies are the server's bytes. No input may crash the reader or
// make it exceed its limits: every decoded reply nests at most 24 levels
// below the top, and one reply's frames and bytes stay within the budget it
// was given. Cutting the same bytes into other chunks decodes the same
// replies.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarno/core/redis/wire.hpp"

namespace asio = boost::asio;
namespace wire = tarno::core::redis::wire;

namespace {

class Bytes final : public wire::Transport {
 public:
  Bytes(std::string input, std::size_t chunk) : input_(std::move(input)), chunk_(chunk) {}
  asio::awaitable<wire::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({chunk_, into.size(), input_.size() - at_});
    std::copy_n(input_.data() + at_, n, into.data());
    at_ += n;
    co_return n;
  }
  asio::awaitable<wire::IoResult<void>> write_all(std::span<const std::uint8_t>) override {
    co_return wire::IoResult<void>{};
  }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  std::string input_;
  std::size_t at_ = 0;
  std::size_t chunk_;
};

struct Seen {
  std::size_t frames = 0;
  std::size_t payload = 0;
};

void measure(const wire::Reply& reply, std::size_t depth, Seen& seen) {
  if (depth > wire::kMaxDepth) std::abort();
  ++seen.frames;
  // An error's word is re-encoded with replacement characters, so only
  // string payloads are the server's bytes as they were counted.
  if (reply.kind == wire::Reply::Kind::bytes) seen.payload += reply.bytes.size();
  for (const auto& item : reply.array) measure(item, depth + 1, seen);
}

struct Outcome {
  std::vector<wire::Reply> replies;
  std::optional<wire::IoKind> ended;
};

Outcome decode(const std::string& input, std::size_t chunk, wire::ReplyBudget limits) {
  Outcome out;
  asio::io_context context;
  auto run = [&]() -> asio::awaitable<void> {
    wire::Wire w(std::make_unique<Bytes>(input, chunk));
    for (;;) {
      wire::ReplyBudget budget = limits;
      auto reading = w.frame(budget, 0);
      auto reply = co_await std::move(reading);
      if (!reply) {
        out.ended = reply.error().kind;
        co_return;
      }
      Seen seen;
      measure(*reply, 0, seen);
      if (seen.frames > limits.items || seen.payload > limits.bytes) std::abort();
      if (limits.items - budget.items != seen.frames) std::abort();
      out.replies.push_back(std::move(*reply));
    }
  };
  auto task = run();
  asio::co_spawn(context, std::move(task), asio::detached);
  context.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  // Small budgets reach the limits with small inputs.
  const wire::ReplyBudget limits{std::size_t{64} << (data[1] % 14), std::size_t{4} << (data[1] % 12)};
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  const Outcome whole = decode(input, 1 << 20, limits);
  const Outcome cut = decode(input, chunk, limits);
  if (whole.replies != cut.replies || whole.ended != cut.ended) std::abort();
  return 0;
}
