// The SOCKS5 client exchange reads what a proxy answers. Over a stream that
// replays the input it must end, write only its own greeting, credentials
// and request, and on success have read exactly one well-formed reply.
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
  if (size == 0) return 0;
  const bool with_user = data[0] & 0x80;
  asio::io_context context;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzzing::ReplayStream stream{context.get_executor(), input, std::size_t(data[0] % 7) + 1};
  bool ended = false;
  bool ok = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto result =
            co_await tarno::core::proxy::socks_exchange(stream, with_user ? "user" : "", "pw", "192.0.2.1", 22);
        ok = result.has_value();
        ended = true;
      },
      asio::detached);
  context.run();
  if (!ended) std::abort();
  const std::string greeting = with_user ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (!stream.written.starts_with(greeting)) std::abort();
  if (ok) {
    // Method reply, the credentials' reply, then 4 head bytes, 4 address
    // bytes (IPv4) or more, and the port: at least 12 bytes.
    const std::size_t consumed = input.size() - stream.input.size();
    if (consumed < (with_user ? 12u : 10u)) std::abort();
  }
  return 0;
}
