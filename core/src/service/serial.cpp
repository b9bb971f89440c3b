// The serial family (serial.*): saved serial profiles and the ports of the
// machine; and the opening of a profile as a serial console, which
// terminal.open reaches for "serial:" targets.
#include "tarno/core/service/serial.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/strand.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/serial.hpp"
#include "tarno/serial/device.hpp"
#include "tarno/serial/ports.hpp"

namespace tarno::core::service::serial {
namespace {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using protocol::RpcError;
using protocol::serial::SerialFlowControl;
using protocol::serial::SerialParity;
using protocol::serial::SerialPortInfo;
using protocol::serial::SerialProfile;
using SessionPtr = std::shared_ptr<terminal::Session>;

constexpr std::string_view kKind = "serial_profiles";

tarno::serial::LineSettings line_settings(const SerialProfile& profile) {
  tarno::serial::LineSettings s;
  s.path = profile.port;
  s.baud_rate = profile.baud_rate;
  s.data_bits = profile.data_bits;
  s.stop_bits = profile.stop_bits;
  switch (profile.parity) {
    case SerialParity::none:
      s.parity = tarno::serial::Parity::none;
      break;
    case SerialParity::odd:
      s.parity = tarno::serial::Parity::odd;
      break;
    case SerialParity::even:
      s.parity = tarno::serial::Parity::even;
      break;
  }
  switch (profile.flow_control) {
    case SerialFlowControl::none:
      s.flow_control = tarno::serial::FlowControl::none;
      break;
    case SerialFlowControl::software:
      s.flow_control = tarno::serial::FlowControl::software;
      break;
    case SerialFlowControl::hardware:
      s.flow_control = tarno::serial::FlowControl::hardware;
      break;
  }
  return s;
}

RpcError open_failed(const std::string& port, std::string reason) {
  return RpcError::localized("serial_open_failed", "core.unable.to.open.e.6ad55be4", {port, std::move(reason)});
}

// The next bytes typed into the console, taken by the writer itself as it
// gets to them: the control messages in arrival order, sizes recorded and
// barriers answered on the way. None at Close, or once the channel closes.
asio::awaitable<std::optional<Bytes>> next_input(terminal::Session& session,
                                                 kernel::Receiver<terminal::Control>& control) {
  for (;;) {
    auto receiving = control.recv();
    auto message = co_await std::move(receiving);
    if (!message) co_return std::nullopt;
    if (auto* bytes = std::get_if<terminal::Input>(&*message)) {
      co_return std::move(bytes->bytes);
    } else if (auto* size = std::get_if<terminal::Resize>(&*message)) {
      // A serial line has no window size; the desktop's is only recorded.
      auto info = session.info.lock();
      info->cols = size->cols;
      info->rows = size->rows;
    } else if (auto* barrier = std::get_if<terminal::Barrier>(&*message)) {
      (void)barrier->reply.try_send(std::monostate{});
    } else if (std::holds_alternative<terminal::Close>(*message)) {
      co_return std::nullopt;
    }
    // Input attributed to an agent and ZMODEM transfer input are for SSH
    // terminals; a serial console drops them.
  }
}

// The pump, keeping how it ended where serve() looks first.
asio::awaitable<void> pump(tarno::serial::Device device, tarno::serial::Input input, tarno::serial::Output output,
                           std::optional<std::optional<std::string>>& ended) {
  auto running = tarno::serial::run(std::move(device), std::move(input), std::move(output));
  ended = co_await std::move(running);
}

asio::awaitable<void> serve(SessionPtr session, kernel::Receiver<terminal::Control> control,
                            tarno::serial::Device device) {
  std::optional<std::optional<std::string>> pumped;
  {
    auto output = [raw = session.get()](ByteView bytes) { raw->push_serial(bytes); };
    tarno::serial::Input input = [raw = session.get(), &control] { return next_input(*raw, control); };
    try {
      co_await (session->stop.cancelled() || pump(std::move(device), std::move(input), std::move(output), pumped));
    } catch (const boost::system::system_error&) {
    }
    // Leaving this scope closed the device (inside the pump).
  }
  // Whichever came first, they are looked at in a fixed order: a stop ends
  // the console cleanly even when the device failed at the same moment, and
  // a device failure wins over a close (which ends the pump with no
  // failure).
  std::optional<std::string> failed;
  if (!session->stop.is_cancelled() && pumped) failed = std::move(*pumped);
  if (failed) {
    const std::string line = "\r\n[Serial disconnected: " + *failed + "]\r\n";
    session->push_serial(byte_view(line));
    session->finish(std::nullopt);
  } else {
    session->finish(0);
  }
}

SessionPtr start_serial(const asio::any_io_executor& executor, const SerialProfile& profile,
                        tarno::serial::Device device) {
  auto [session, control] = terminal::Session::create(executor, "serial:" + profile.id, profile.name,
                                                      protocol::SessionKind::terminal, "serial");
  asio::co_spawn(kernel::own_strand(executor), serve(session, std::move(control), std::move(device)), asio::detached);
  return session;
}

}  // namespace

asio::awaitable<std::expected<SessionPtr, RpcError>> open_serial(std::shared_ptr<Core> core, std::string profile_id) {
  const auto executor = kernel::unstranded(co_await asio::this_coro::executor);
  auto reading = blocking::database([core, profile_id] { return core->store().get<SerialProfile>(kKind, profile_id); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(failure(stored.error()));
  if (!*stored)
    co_return std::unexpected(RpcError::localized("serial_not_found", "core.serial.configuration.not.found.3c5c4f91"));
  const SerialProfile profile = std::move(**stored);
  if (auto valid = profile.validate(); !valid)
    co_return std::unexpected(open_failed(profile.port, valid.error().message));
  auto opening = tarno::serial::open(line_settings(profile));
  auto device = co_await std::move(opening);
  if (!device) co_return std::unexpected(open_failed(profile.port, std::move(device.error())));
  co_return start_serial(executor, profile, std::move(*device));
}

// ---- The serial.* methods ----

std::expected<json::Value, RpcError> list_profiles(Core& core) {
  auto profiles = core.store().list<SerialProfile>(kKind);
  if (!profiles) return std::unexpected(failure(profiles.error()));
  json::Value out = json::Value::array();
  for (const auto& p : *profiles) out.push_back(json::to_value(p));
  return out;
}

std::expected<json::Value, RpcError> save_profile(Core& core, const json::Value& params) {
  auto profile = json::read<SerialProfile>(dispatch::member(params, "profile"));
  if (!profile) return std::unexpected(RpcError("invalid_input", std::move(profile.error())));
  if (auto valid = profile->validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (profile->id.empty()) profile->id = platform::uuid_v4_string();
  if (auto stored = core.store().put(kKind, profile->id, *profile); !stored)
    return std::unexpected(failure(stored.error()));
  return json::to_value(*profile);
}

std::expected<json::Value, RpcError> delete_profile(Core& core, const json::Value& params) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto removed = core.store().remove(kKind, *id); !removed) return std::unexpected(failure(removed.error()));
  return json::Value(true);
}

json::Value port_value(const tarno::serial::PortInfo& port) {
  return json::to_value(SerialPortInfo{port.port, tarno::serial::kind_name(port.kind), port.manufacturer, port.product,
                                       port.serial_number, port.vid, port.pid});
}

}  // namespace tarno::core::service::serial

namespace tarno::core::service::dispatch {
namespace {

namespace asio = boost::asio;
using events::ResourceKind;

asio::awaitable<Result> serial_ports(Call) {
  auto listing = tarno::serial::available_ports();
  auto ports = co_await std::move(listing);
  if (!ports) co_return std::unexpected(protocol::RpcError("serial_enumeration_failed", std::move(ports.error())));
  json::Value out = json::Value::array();
  for (const auto& port : *ports) out.push_back(serial::port_value(port));
  co_return out;
}

Result unknown_serial(const Call&, const json::Value&) {
  return std::unexpected(protocol::RpcError::localized("method_not_found", "core.unknown.serial.operation.2f40d318"));
}

constexpr auto kConfiguration = ResourceKind::configuration;

constexpr Method kMethods[] = {
    sync_method<of_core<serial::list_profiles>>("serial.list", Access::admin, Runs::database),
    sync_method<of_core<serial::save_profile>>("serial.save", Access::admin, Runs::database)
        .publishes(kConfiguration, true),
    sync_method<of_core<serial::delete_profile>>("serial.delete", Access::admin, Runs::database)
        .publishes(kConfiguration, true),
    async_method<serial_ports>("serial.ports", Access::admin),
    prefix_method<unknown_serial>("serial.", Access::admin, Runs::worker),
};

}  // namespace

std::span<const Method> serial_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
