// The SOCKS5 handshake of a dynamic tunnel reads whatever a local client
// sends. Over a stream that replays the input, it must end (with a
// destination or a failure) without reading past what it announced, and
// write nothing but the replies of the protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "replay_stream.hpp"
#include "tarno/core/tunnels/socks.hpp"

namespace asio = boost::asio;

namespace {

bool one_of_the_replies(std::string_view written) {
  using namespace tarno::core::tunnels;
  auto as_text = [](const auto& bytes) { return std::string(bytes.begin(), bytes.end()); };
  const std::string ok = as_text(kSocksNoAuthentication);
  return written.empty() || written == ok || written == as_text(kSocksNoAcceptableMethod) ||
         written == ok + as_text(kSocksCommandNotSupported);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context context;
  fuzzing::ReplayStream stream{context.get_executor(),
                               std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                               std::size_t(data[0] % 7) + 1};
  bool ended = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto result = co_await tarno::core::tunnels::socks_handshake(stream);
        (void)result;
        ended = true;
      },
      asio::detached);
  context.run();
  if (!ended || !one_of_the_replies(stream.written)) std::abort();
  return 0;
}
