#include "tarno/daemon/control.hpp"

#include <chrono>
#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "line_reader.hpp"
#include "tarno/kernel/timeout.hpp"
#include "writer.hpp"

namespace tarno::daemon::control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::Request;
using protocol::Response;
using protocol::RpcError;

namespace {

// A line buffer that once held a huge line is not kept for the next one.
constexpr std::size_t kKeptLineCapacity = 1 << 20;

RpcError refusal(std::string_view code, std::string_view key) { return RpcError::localized(code, key); }

asio::awaitable<bool> reply(UnixSocket& socket, Service& service, std::size_t request_bytes,
                            const Response& response) {
  const std::string line = protocol::response_line(response);
  if (!co_await write_all(socket, line, kReplyTimeout)) co_return false;
  service.count_line(request_bytes, line.size());
  co_return true;
}

asio::awaitable<bool> error_frame(UnixSocket& socket, const RpcError& error) {
  const std::string json = error.to_compact_json();
  const std::span payload(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  co_return co_await frame(socket, FrameKind::error, 0, payload);
}

std::uint64_t start_cursor(const json::Value& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("cursor");
  if (it == params.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string session_id(const json::Value& params) {
  if (!params.is_object()) return {};
  auto it = params.find("id");
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Streams until the session has ended and everything it wrote is out, the
// daemon stops, or a frame cannot be written.
asio::awaitable<void> stream_output(UnixSocket& socket, OutputSource& source, std::uint64_t position,
                                    kernel::CancellationToken stop) {
  using Clock = std::chrono::steady_clock;
  const std::span<const std::uint8_t> empty;
  auto keep_alive = Clock::now();
  for (;;) {
    auto listener = source.listen();
    auto read = source.read(position, kFramePayload);
    if (read.gap) {
      position = read.next - read.bytes.size();
      if (!co_await frame(socket, FrameKind::gap, position, empty)) co_return;
    }
    // A cursor beyond the end of the output comes back to the end.
    position = read.next;
    if (!read.bytes.empty() && !co_await frame(socket, FrameKind::output, position, read.bytes)) co_return;
    if (Clock::now() - keep_alive >= kKeepAlive) {
      if (!co_await frame(socket, FrameKind::keep_alive, position, empty)) co_return;
      keep_alive = Clock::now();
    }
    auto status = source.status();
    if (!read.bytes.empty()) continue;
    if (status.ended) {
      const std::span info(reinterpret_cast<const std::uint8_t*>(status.info_json.data()), status.info_json.size());
      co_await frame(socket, FrameKind::end, position, info);
      co_return;
    }
    auto woken = listener.wait();
    auto waited = stop.cancelled() || (std::move(woken) || kernel::sleep(kKeepAlive));
    auto outcome = co_await std::move(waited);
    if (outcome.index() == 0) co_return;
  }
}

asio::awaitable<void> attach(UnixSocket& socket, Service& service, Limits& limits, const Request& request,
                             kernel::Permit& connection_permit) {
  auto source = service.authorize_stream(request.token, session_id(request.params));
  if (!source) {
    co_await error_frame(socket, source.error());
    co_return;
  }
  auto stream_permit = limits.streams->try_acquire();
  std::optional<kernel::Permit> attachment;
  if (stream_permit) attachment = (*source)->try_attach();
  if (!attachment) {
    stream_permit.reset();
    const auto full = refusal("resource_limit", "core.output.stream.limit.reached.each.session.c2ed1914");
    co_await error_frame(socket, full);
    co_return;
  }
  // From here on the connection counts against the stream limit only.
  connection_permit.release();
  co_await stream_output(socket, **source, start_cursor(request.params), service.stop_token());
}

asio::awaitable<void> serve(UnixSocket& socket, Service& service, Limits& limits, kernel::Permit connection_permit) {
  LineReader reader(socket);
  const auto stop = service.stop_token();
  std::string line;
  for (;;) {
    std::expected<LineReader::Read, boost::system::error_code> got;
    if (reader.ready()) {
      got = co_await reader.next(line, kMaxLine + 1);
    } else {
      auto read = reader.next(line, kMaxLine + 1);
      auto limited = kernel::with_timeout(kLineTimeout, std::move(read));
      auto raced = stop.cancelled() || std::move(limited);
      auto outcome = co_await std::move(raced);
      if (outcome.index() == 0) co_return;
      auto& timed = std::get<1>(outcome);
      if (!timed) co_return;
      got = std::move(*timed);
    }
    if (!got || *got != LineReader::Read::line) co_return;

    const std::size_t request_bytes = line.size();
    auto request = protocol::read_request(line);
    if (line.capacity() > kKeptLineCapacity) line = std::string();
    if (!request) {
      const auto unreadable =
          Response::failure(nullptr, refusal("parse_error", "core.invalid.request.format.9e9ffd48"));
      if (!co_await reply(socket, service, request_bytes, unreadable)) co_return;
      continue;
    }

    if (!service.admin_token_matches(request->token)) {
      // The refusal is recorded under a request permit, so that refused
      // requests cannot crowd the database; without one it goes unrecorded.
      if (auto permit = limits.requests.try_acquire()) {
        auto record = service.record_desktop_denial(request->token, request->method);
        co_await std::move(record);
      }
      const auto denied =
          refusal("permission_denied", "core.this.action.requires.ui.administration.privileges.f8477d67");
      const auto answer = Response::failure(std::move(request->id), denied);
      if (!co_await reply(socket, service, request_bytes, answer)) co_return;
      continue;
    }

    if (request->method == "stream.attach") {
      co_await attach(socket, service, limits, *request, connection_permit);
      co_return;
    }

    auto permit = limits.requests.try_acquire();
    if (!permit) {
      const auto busy = Response::failure(std::move(request->id),
                                          refusal("resource_limit", "core.the.core.is.busy.try.again.f05464f7"));
      if (!co_await reply(socket, service, request_bytes, busy)) co_return;
      continue;
    }
    auto dispatched = service.dispatch(std::move(*request));
    auto response = co_await std::move(dispatched);
    permit->release();
    if (!co_await reply(socket, service, request_bytes, response)) co_return;
  }
}

}  // namespace

std::string frame_bytes(FrameKind kind, std::uint64_t cursor, std::span<const std::uint8_t> payload) {
  std::string out(13 + payload.size(), '\0');
  const auto length = static_cast<std::uint32_t>(9 + payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  out[4] = static_cast<char>(kind);
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<char>(cursor >> (56 - 8 * i));
  if (!payload.empty()) std::memcpy(out.data() + 13, payload.data(), payload.size());
  return out;
}

asio::awaitable<bool> frame(UnixSocket& socket, FrameKind kind, std::uint64_t cursor,
                            std::span<const std::uint8_t> payload) {
  const std::string bytes = frame_bytes(kind, cursor, payload);
  co_return co_await write_all(socket, bytes, kFrameTimeout);
}

asio::awaitable<void> connection(UnixSocket socket, uid_t owner, std::shared_ptr<Service> service,
                                 std::shared_ptr<Limits> limits) {
  // Only the socket's owner may talk to the daemon, whatever the file's mode.
  if (peer_uid(socket.native_handle()) != owner) co_return;
  auto permit = limits->connections.try_acquire();
  if (!permit) {
    const auto busy = refusal("resource_limit", "core.too.many.control.connections.try.again.8aa1eb6e");
    const std::string line = protocol::response_line(Response::failure(nullptr, busy));
    co_await write_all(socket, line, kRefusalTimeout);
    co_return;
  }
  co_await serve(socket, *service, *limits, std::move(*permit));
}

}  // namespace tarno::daemon::control
