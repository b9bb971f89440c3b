#include "dispatch.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "tarno/api/encoding.hpp"
#include "tarno/authz/allows.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::daemon::wire_gateway {

namespace asio = boost::asio;
using api::ErrorCode;
using protocol::RpcError;

bool Gateway::admit(std::uint16_t method, std::uint16_t limit) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mutex_);
  auto [it, created] = windows_.try_emplace(method, Window{now, 0});
  Window& window = it->second;
  if (now - window.start >= std::chrono::seconds(1)) window = Window{now, 0};
  if (window.count >= limit) return false;
  ++window.count;
  return true;
}

ErrorCode control_error(const RpcError& error) {
  const std::string_view code = error.code;
  if (code == "permission_denied") return ErrorCode::permission_denied;
  if (code == "invalid_input") return ErrorCode::invalid_request;
  if (code == "not_found") return ErrorCode::not_found;
  if (code == "busy" || code == "transfer_active") return ErrorCode::resource_busy;
  if (code == "control_required") return ErrorCode::control_required;
  if (code == "disconnected" || code == "session_ended") return ErrorCode::disconnected;
  return ErrorCode::internal;
}

api::ApiError api_error(ErrorCode code) { return api::ApiError::from_code(code, platform::uuid_v4_string()); }

Bytes failure_payload(wire::Codec codec, ErrorCode code) {
  // The error form of every answer type is the same bytes, so the empty
  // answer type serves for all of them.
  return wire::encode(codec, api::Outcome<api::NoAnswer>(std::unexpect, api_error(code)));
}

namespace {

using Dispatched = std::variant<Reply, PendingControl>;

Reply refused(wire::Codec codec, ErrorCode code) { return Reply{failure_payload(codec, code), false}; }

Reply acknowledged(wire::Codec codec, bool shutdown = false) {
  return Reply{wire::encode(codec, api::Outcome<api::ControlAck>(api::ControlAck{})), shutdown};
}

// Decoding, access, admission and the execution class, in that order.
template <class Request>
std::expected<Request, ErrorCode> admitted(Gateway& gateway, wire::Codec codec, ByteView record) {
  auto decoded = wire::decode<Request>(codec, record);
  if (!decoded) return std::unexpected(ErrorCode::invalid_request);
  const api::Declaration& declaration = Request::DECLARATION;
  if (!authz::allows(authz::CallerClass::cli, {}, declaration.access, std::nullopt)) {
    return std::unexpected(ErrorCode::permission_denied);
  }
  if (!gateway.admit(declaration.id, declaration.rate.per_second)) return std::unexpected(ErrorCode::rate_limited);
  // The gateway runs no blocking work of its own.
  if (!declaration.exec.is_async()) return std::unexpected(ErrorCode::internal);
  return std::move(*decoded);
}

Dispatched status(Gateway& gateway, wire::Codec codec, ByteView record) {
  auto request = admitted<api::CoreStatus>(gateway, codec, record);
  if (!request) return refused(codec, request.error());
  const api::CoreStatusInfo info{std::string(kCoreVersion), static_cast<std::uint32_t>(::getpid())};
  return Reply{wire::encode(codec, api::Outcome<api::CoreStatusInfo>(info)), false};
}

Dispatched shutdown(Gateway& gateway, wire::Codec codec, ByteView record) {
  auto request = admitted<api::CoreShutdown>(gateway, codec, record);
  if (!request) return refused(codec, request.error());
  return acknowledged(codec, true);
}

Dispatched input(Gateway& gateway, Service& service, wire::Codec codec, ByteView record) {
  auto request = admitted<api::TerminalInput>(gateway, codec, record);
  if (!request) return refused(codec, request.error());
  if (request->id.empty() || request->data.empty() || request->data.size() > api::kTerminalInputLimit) {
    return refused(codec, ErrorCode::invalid_request);
  }
  auto session = service.interactive_terminal(request->id);
  if (!session) return refused(codec, control_error(session.error()));
  if (auto idle = service.require_idle_transfer(**session); !idle) return refused(codec, control_error(idle.error()));
  return PendingControl{std::move(*session), request->generation, core::terminal::Input{std::move(request->data)}};
}

Dispatched resize(Gateway& gateway, Service& service, wire::Codec codec, ByteView record) {
  auto request = admitted<api::TerminalResize>(gateway, codec, record);
  if (!request) return refused(codec, request.error());
  auto session = service.interactive_terminal(request->id);
  if (!session) return refused(codec, control_error(session.error()));
  const core::terminal::Resize size{std::clamp(request->cols, kMinGrid, kMaxGrid),
                                    std::clamp(request->rows, kMinGrid, kMaxGrid)};
  return PendingControl{std::move(*session), request->generation, size};
}

}  // namespace

Dispatched dispatch(Gateway& gateway, Service& service, wire::Codec codec, ByteView payload) {
  const auto method = wire::split_method(payload);
  if (!method) return refused(codec, ErrorCode::invalid_request);
  switch (method->method) {
    case api::CoreStatus::DECLARATION.id:
      return status(gateway, codec, method->record);
    case api::CoreShutdown::DECLARATION.id:
      return shutdown(gateway, codec, method->record);
    case api::TerminalInput::DECLARATION.id:
      return input(gateway, service, codec, method->record);
    case api::TerminalResize::DECLARATION.id:
      return resize(gateway, service, codec, method->record);
    case api::TerminalOutput::DECLARATION.id:
      // A stream method: only an open frame starts it.
      return refused(codec, ErrorCode::invalid_request);
    default:
      return refused(codec, ErrorCode::method_not_found);
  }
}

asio::awaitable<Reply> run_control(std::shared_ptr<Service> service, wire::Codec codec, PendingControl pending) {
  auto queueing =
      service->desktop_pty_control(std::move(pending.session), pending.generation, std::move(pending.control));
  auto queued = co_await std::move(queueing);
  if (!queued) co_return refused(codec, control_error(queued.error()));
  co_return acknowledged(codec);
}

std::expected<TerminalStream, ErrorCode> open_output(Gateway& gateway, Service& service, wire::Codec codec,
                                                     const wire::Frame& frame, kernel::Semaphore& streams) {
  const auto method = wire::split_method(frame.payload);
  if (!method) return std::unexpected(ErrorCode::invalid_request);
  if (!api::find_declaration(method->method)) return std::unexpected(ErrorCode::method_not_found);
  if (method->method != api::TerminalOutput::DECLARATION.id) return std::unexpected(ErrorCode::invalid_request);
  if (frame.lane != api::Lane::interactive) return std::unexpected(ErrorCode::invalid_request);

  auto request = wire::decode<api::TerminalOutput>(codec, method->record);
  if (!request) return std::unexpected(ErrorCode::invalid_request);
  const api::Declaration& declaration = api::TerminalOutput::DECLARATION;
  if (!authz::allows(authz::CallerClass::cli, {}, declaration.access, std::nullopt)) {
    return std::unexpected(ErrorCode::permission_denied);
  }
  if (!gateway.admit(declaration.id, declaration.rate.per_second)) return std::unexpected(ErrorCode::rate_limited);
  if (request->id.empty()) return std::unexpected(ErrorCode::invalid_request);

  auto session = service.session(request->id);
  if (!session) return std::unexpected(ErrorCode::not_found);
  auto attachment = (*session)->stream_permits.try_acquire();
  if (!attachment) return std::unexpected(ErrorCode::resource_limit);
  auto output = streams.try_acquire();
  if (!output) return std::unexpected(ErrorCode::resource_limit);
  TerminalStream stream;
  stream.session = std::move(*session);
  stream.attachment = std::move(*attachment);
  stream.output = std::move(*output);
  stream.cursor = request->cursor;
  return stream;
}

}  // namespace tarno::daemon::wire_gateway
