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
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tarno/core/tunnels/socks.hpp"

namespace asio = boost::asio;

namespace {

// Reads come from the input, at most `chunk` bytes at a time; writes are
// collected.
struct ReplayStream {
  using executor_type = asio::io_context::executor_type;
  executor_type executor;
  std::string_view input;
  std::size_t chunk = 1;
  std::string written;

  executor_type get_executor() const { return executor; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = asio::buffer_copy(b, asio::buffer(input.data(), std::min(input.size(), chunk)));
          input.remove_prefix(n);
          boost::system::error_code ec;
          if (n == 0 && asio::buffer_size(b) != 0) ec = asio::error::eof;
          asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const std::size_t n = asio::buffer_size(b);
          std::string bytes(n, '\0');
          asio::buffer_copy(asio::buffer(bytes), b);
          written += bytes;
          asio::post(executor, [handler = std::move(handler), n]() mutable {
            std::move(handler)(boost::system::error_code{}, n);
          });
        },
        token, buffers);
  }
};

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
  ReplayStream stream{context.get_executor(), std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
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
