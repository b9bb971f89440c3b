// The HTTP CONNECT exchange reads response heads from a proxy. Over a
// stream that replays the input it must end, never read more than the head
// budget, and on success stop exactly at the end of a head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "replay_stream.hpp"
#include "tarno/core/proxy/exchange.hpp"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::ReplayStream stream{context.get_executor(), input, 64};
  bool ended = false;
  bool ok = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto result = co_await tarno::core::proxy::http_exchange(stream, "user", "pw", "2001:db8::1", 22);
        ok = result.has_value();
        ended = true;
      },
      asio::detached);
  context.run();
  if (!ended) std::abort();
  const std::size_t consumed = input.size() - stream.input.size();
  if (consumed > tarno::core::proxy::kHeadBudget) std::abort();
  if (ok) {
    const std::string_view head = input.substr(0, consumed);
    if (!head.ends_with("\r\n\r\n")) std::abort();
    const auto last = head.substr(0, head.size() - 4).rfind("\r\n\r\n");
    const auto status = tarno::core::proxy::http_status(last == std::string_view::npos ? head : head.substr(last + 4));
    if (!status || *status < 200 || *status > 299) std::abort();
  }
  if (!stream.written.starts_with("CONNECT [2001:db8::1]:22 HTTP/1.1\r\n")) std::abort();
  return 0;
}
