#include "keldaron/client/server.hpp"

#include "tarno/kernel/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <optional>

namespace keldaron::client::server {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using transport::IoError;
using transport::IoErrorKind;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A cancelled operation (a time limit, a lost race) ends by throwing, as
// the runtime's own waits do, so that no I/O error stands in for it.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

IoError io_error(const boost::system::error_code& ec) {
  IoErrorKind kind = IoErrorKind::Other;
  if (ec == asio::error::eof) kind = IoErrorKind::UnexpectedEof;
  if (ec == asio::error::connection_refused) kind = IoErrorKind::ConnectionRefused;
  if (ec == asio::error::connection_reset) kind = IoErrorKind::ConnectionReset;
  if (ec == asio::error::broken_pipe) kind = IoErrorKind::BrokenPipe;
  if (ec == asio::error::timed_out) kind = IoErrorKind::TimedOut;
  // A Unix-domain socket path that does not exist reports ENOENT.
  if (ec == asio::error::host_not_found || ec == asio::error::not_found ||
      ec == boost::system::errc::no_such_file_or_directory)
    kind = IoErrorKind::NotFound;
  return IoError{kind, ec.message()};
}

AdbClientError server_io(IoError e) { return AdbClientError{AdbClientError::ServerIo{std::move(e)}}; }
AdbClientError timed_out(std::string text) { return server_io(IoError{IoErrorKind::TimedOut, std::move(text)}); }

template <class Socket>
class AsioSocket final : public SocketIo {
 public:
  explicit AsioSocket(Socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
    throw_if_aborted(ec);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
  }
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::expected<void, IoError>{};
  }
  void shutdown_send() override {
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  int release() override {
    boost::system::error_code ec;
    const int fd = socket_.release(ec);
    return ec ? -1 : fd;
  }

 private:
  Socket socket_;
};

// Exactly n bytes; an early end is an error.
asio::awaitable<std::expected<void, IoError>> read_exact(SocketIo& socket, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await socket.read_some(out.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    done += *n;
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<std::unique_ptr<SocketIo>, AdbClientError>> connect_socket(const AdbServer& server) {
  auto ex = co_await asio::this_coro::executor;
  if (auto* unix_path = std::get_if<AdbServer::Unix>(&server.where)) {
    asio::local::stream_protocol::socket socket(ex);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(unix_path->path.string()), kTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(server_io(io_error(ec)));
    co_return std::make_unique<AsioSocket<asio::local::stream_protocol::socket>>(std::move(socket));
  }
  const std::string& address = std::get<AdbServer::Tcp>(server.where).address;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(server_io(IoError{IoErrorKind::InvalidInput, "invalid socket address"}));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Asio resolves on a thread of its own, never on the runtime's workers.
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::ip::tcp::resolver::numeric_service, kTuple);
  throw_if_aborted(rec);
  if (rec) co_return std::unexpected(server_io(io_error(rec)));
  if (results.empty())
    co_return std::unexpected(server_io(IoError{IoErrorKind::InvalidInput, "could not resolve to any address"}));
  boost::system::error_code last;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), kTuple);
    throw_if_aborted(ec);
    if (ec) {
      last = ec;
      continue;
    }
    boost::system::error_code nd;
    socket.set_option(asio::ip::tcp::no_delay(true), nd);
    if (nd) co_return std::unexpected(server_io(io_error(nd)));
    co_return std::make_unique<AsioSocket<asio::ip::tcp::socket>>(std::move(socket));
  }
  co_return std::unexpected(server_io(io_error(last)));
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    // The longest valid prefix of a bad sequence becomes one U+FFFD.
    std::size_t good = 1;
    std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0;
    while (ok && good < len) {
      if (i + good >= b.size() || (b[i + good] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = cp << 6 | (b[i + good] & 0x3F);
      ++good;
      // Overlong, surrogate and out-of-range forms fail at their second byte.
      if (good == 2) {
        const std::uint8_t c1 = b[i + 1];
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F)) {
          ok = false;
          good = 1;
          break;
        }
      }
    }
    if (ok && cp >= min) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, int radix, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= radix) return std::nullopt;
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::expected<std::string, AdbClientError> encode_request(std::string_view service) {
  if (service.empty() || service.size() > kMaxServiceLength)
    return std::unexpected(AdbClientError{AdbClientError::InvalidServiceName{}});
  char prefix[5];
  std::snprintf(prefix, sizeof prefix, "%04zx", service.size());
  std::string out(prefix, 4);
  out.append(service);
  return out;
}

std::expected<std::size_t, AdbClientError> parse_length(std::span<const std::uint8_t> field) {
  const std::string_view text(reinterpret_cast<const char*>(field.data()), field.size());
  // Every byte of a valid length is ASCII; anything else fails the parse.
  auto n = parse_unsigned(text, 16, 0xFFFF);
  if (field.size() != 4 || !n) return std::unexpected(AdbClientError{AdbClientError::InvalidServiceResponse{}});
  return static_cast<std::size_t>(*n);
}

asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> read_message(SocketIo& socket) {
  std::array<std::uint8_t, 4> field{};
  if (auto r = co_await read_exact(socket, field); !r) co_return std::unexpected(server_io(r.error()));
  auto length = parse_length(field);
  if (!length) co_return std::unexpected(length.error());
  std::vector<std::uint8_t> body(*length);
  if (auto r = co_await read_exact(socket, body); !r) co_return std::unexpected(server_io(r.error()));
  co_return protocol::Bytes(std::move(body));
}

asio::awaitable<std::expected<void, AdbClientError>> request(SocketIo& socket, std::string_view service) {
  auto bytes = encode_request(service);
  if (!bytes) co_return std::unexpected(bytes.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (auto w = co_await socket.write_all({data, bytes->size()}); !w) co_return std::unexpected(server_io(w.error()));
  std::array<std::uint8_t, 4> status{};
  if (auto r = co_await read_exact(socket, status); !r) co_return std::unexpected(server_io(r.error()));
  const std::string_view word(reinterpret_cast<const char*>(status.data()), 4);
  if (word == "OKAY") co_return std::expected<void, AdbClientError>{};
  if (word == "FAIL") {
    auto message = co_await read_message(socket);
    if (!message) co_return std::unexpected(message.error());
    co_return std::unexpected(AdbClientError{AdbClientError::ServiceRequestFailed{lossy_utf8(message->span())}});
  }
  co_return std::unexpected(AdbClientError{AdbClientError::InvalidServiceResponse{}});
}

asio::awaitable<std::expected<std::unique_ptr<SocketIo>, AdbClientError>> AdbServer::open(
    std::string_view service) const {
  const std::string text(service);
  auto socket = co_await connect_socket(*this);
  if (!socket) co_return std::unexpected(socket.error());
  if (auto r = co_await request(**socket, text); !r) co_return std::unexpected(r.error());
  co_return std::move(*socket);
}

asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> AdbServer::query_with_timeout(
    std::string service, std::chrono::steady_clock::duration limit) const {
  const AdbServer self = *this;
  auto exchange = [](AdbServer server,
                     std::string text) -> asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> {
    auto socket = co_await server.open(text);
    if (!socket) co_return std::unexpected(socket.error());
    co_return co_await read_message(**socket);
  };
  auto r = co_await tarno::kernel::with_timeout(limit, exchange(self, std::move(service)));
  if (!r) co_return std::unexpected(timed_out("ADB server did not respond"));
  co_return std::move(*r);
}

asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> AdbServer::query(std::string service) const {
  co_return co_await query_with_timeout(std::move(service), kQueryTimeout);
}

bool online(std::span<const std::uint8_t> list, std::uint64_t transport_id, std::string_view serial) {
  const std::string text = lossy_utf8(list);
  constexpr std::string_view kSpace = " \t\n\f\r";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    std::size_t field_index = 0;
    bool serial_ok = false, state_ok = false;
    std::size_t at = 0;
    while (at < line.size()) {
      at = line.find_first_not_of(kSpace, at);
      if (at == std::string_view::npos) break;
      std::size_t stop = line.find_first_of(kSpace, at);
      if (stop == std::string_view::npos) stop = line.size();
      const auto field = line.substr(at, stop - at);
      at = stop;
      if (field_index == 0) {
        serial_ok = field == serial;
      } else if (field_index == 1) {
        state_ok = field == "device";
      } else if (serial_ok && state_ok && field.starts_with("transport_id:")) {
        auto id = parse_unsigned(field.substr(13), 10, UINT64_MAX);
        if (id && *id == transport_id) return true;
      }
      ++field_index;
      if (field_index >= 2 && !(serial_ok && state_ok)) break;
    }
    start = end + 1;
  }
  return false;
}

AdbClientError disconnected() { return AdbClientError::session_closed("device disconnected from the ADB server"); }

namespace {

using ClosedFlag = std::shared_ptr<tarno::kernel::Watch<bool>>;

asio::awaitable<void> watch_change(tarno::kernel::WatchReceiver<bool> rx) {
  auto r = co_await rx.changed();
  (void)r;
  co_return;
}

asio::awaitable<void> track(std::string serial, std::unique_ptr<SocketIo> socket, std::uint64_t transport_id,
                            ClosedFlag closed, tarno::kernel::WatchReceiver<bool> rx) {
  for (;;) {
    auto event = co_await (read_message(*socket) || watch_change(rx));
    if (event.index() == 1) break;
    auto& list = std::get<0>(event);
    if (!list || !online(list->span(), transport_id, serial)) {
      closed->send(true);
      break;
    }
  }
  co_return;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<ServerSession>, AdbClientError>> ServerSession::connect(
    AdbServer server, std::string serial, std::uint64_t transport_id) {
  auto start = [](AdbServer s, std::string serial,
                  std::uint64_t id) -> asio::awaitable<std::expected<std::unique_ptr<SocketIo>, AdbClientError>> {
    auto socket = co_await s.open("host:track-devices-l");
    if (!socket) co_return std::unexpected(socket.error());
    auto list = co_await read_message(**socket);
    if (!list) co_return std::unexpected(list.error());
    if (!online(list->span(), id, serial)) co_return std::unexpected(disconnected());
    co_return std::move(*socket);
  };
  auto r = co_await tarno::kernel::with_timeout(kTrackerTimeout, start(server, serial, transport_id));
  if (!r) co_return std::unexpected(timed_out("ADB device tracker did not respond"));
  if (!*r) co_return std::unexpected(r->error());
  auto closed = std::make_shared<tarno::kernel::Watch<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, track(serial, std::move(**r), transport_id, closed, closed->subscribe()), asio::detached);
  co_return std::shared_ptr<ServerSession>(
      new ServerSession(std::move(server), std::move(serial), closed, transport_id));
}

ServerSession::~ServerSession() { closed_->send(true); }

asio::awaitable<std::expected<std::unique_ptr<SocketIo>, AdbClientError>> ServerSession::open(
    std::string service) const {
  auto rx = subscribe();
  if (!connected()) co_return std::unexpected(disconnected());
  auto opening = [](AdbServer s, std::uint64_t id,
                    std::string text) -> asio::awaitable<std::expected<std::unique_ptr<SocketIo>, AdbClientError>> {
    auto socket = co_await s.open("host:transport-id:" + std::to_string(id));
    if (!socket) co_return std::unexpected(socket.error());
    if (auto r = co_await request(**socket, text); !r) co_return std::unexpected(r.error());
    co_return std::move(*socket);
  };
  auto gone = [](tarno::kernel::WatchReceiver<bool> rx) -> asio::awaitable<void> {
    for (;;) {
      if (rx.borrow_and_update()) break;
      auto r = co_await rx.changed();
      if (!r) break;
    }
    co_return;
  };
  auto event =
      co_await (tarno::kernel::with_timeout(kOpenTimeout, opening(server_, transport_id_, std::move(service))) ||
                gone(std::move(rx)));
  if (event.index() == 1) co_return std::unexpected(disconnected());
  auto& timed = std::get<0>(event);
  if (!timed) co_return std::unexpected(timed_out("ADB service did not respond"));
  co_return std::move(*timed);
}

}  // namespace keldaron::client::server
