// Agent consoles and the serial actions of agents. A console is a terminal
// session (a serial port or an Android device shell) an agent opens and
// drives on its own; it belongs to the grant that opened it. An open with a
// client request id is idempotent through a receipt in the store, one
// receipt kind per grant. Local shells stay a desktop feature: every action
// on them is refused.
#include "service/mcp/consoles.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/executions.hpp"
#include "tarno/core/service/serial.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/storage/enrollment.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/serial.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::service::mcp_consoles {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dispatch::Call;
using dispatch::Result;
using protocol::Grant;
using protocol::RpcError;
using protocol::serial::SerialProfile;
using SessionPtr = std::shared_ptr<terminal::Session>;

namespace {

constexpr std::uint64_t kReceiptLimit = 10'000;
constexpr std::size_t kMostInput = 65'536;
constexpr std::size_t kMostInputText = 87'384;  // the base64 length of kMostInput bytes
constexpr std::size_t kMostRequestId = 128;
constexpr auto kSendLimit = 5s;
constexpr auto kCloseLimit = 3s;
constexpr std::string_view kProfiles = "serial_profiles";

RpcError invalid(std::string message) { return RpcError("invalid_input", std::move(message)); }
RpcError ended() { return RpcError("disconnected", "The console has ended."); }
RpcError unavailable() { return RpcError("not_found", "The console is unavailable."); }

// ---- The port lister ----

std::mutex lister_lock;
PortLister& lister_slot() {
  static PortLister lister;
  return lister;
}

asio::awaitable<std::expected<std::vector<tarno::serial::PortInfo>, std::string>> attached_ports() {
  PortLister lister;
  {
    std::lock_guard guard(lister_lock);
    lister = lister_slot();
  }
  if (lister) {
    auto listing = lister();
    co_return co_await std::move(listing);
  }
  auto listing = tarno::serial::available_ports();
  co_return co_await std::move(listing);
}

// ---- Consoles ----

std::optional<std::string_view> capability_of(std::string_view transport) {
  if (transport == "local") return "exec";
  if (transport == "serial") return "serial.shell";
  if (transport == "adb") return "android.shell";
  return std::nullopt;
}

json::Value summary(const protocol::SessionInfo& info) {
  const json::Value whole = json::to_value(info);
  return json::Value{{"id", info.id},     {"target", info.target}, {"state", whole.at("state")},
                     {"cols", info.cols}, {"rows", info.rows},     {"exit_code", whole.at("exit_code")}};
}

bool live(const protocol::SessionInfo& info) {
  return info.state == protocol::SessionState::running || info.state == protocol::SessionState::cancel_requested;
}

bool target_matches(std::string_view target, std::string_view transport) {
  if (transport == "local") return target == "local";
  return target.size() > transport.size() + 1 && target.starts_with(transport) && target[transport.size()] == ':';
}

// The grant's session as a console of `transport`, held against a handoff
// while the caller works on it.
asio::awaitable<std::expected<sessions::AgentSession, RpcError>> authorized_console(Core& core, std::string session_id,
                                                                                    std::string_view transport,
                                                                                    const Grant& grant,
                                                                                    std::string_view token,
                                                                                    std::string_view capability) {
  auto accessing = sessions::mcp_session_access(core, std::move(session_id), grant.id);
  auto access = co_await std::move(accessing);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const std::string target = access->session->target();
  if (!target_matches(target, transport) || access->session->kind() != protocol::SessionKind::terminal)
    co_return std::unexpected(unavailable());
  if (auto allowed = permissions::authorize(grant, token, target, capability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return std::move(*access);
}

// The open receipt: the console's target, its working directory (always
// null here) and the session once it opened.
struct Receipt {
  std::string target;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
};

std::string receipt_text(const Receipt& receipt) {
  return json::write(json::Value{{"target", receipt.target},
                                 {"cwd", receipt.cwd ? json::Value(*receipt.cwd) : json::Value(nullptr)},
                                 {"session_id", receipt.session_id ? json::Value(*receipt.session_id) : nullptr}});
}

std::optional<std::string> optional_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// An object by member name or an array of the three in order; anything
// else reads as a receipt of no target, which conflicts with every request.
Receipt read_receipt(std::string_view text) {
  const json::Value value = json::Value::parse(text, nullptr, false);
  Receipt receipt;
  if (value.is_object()) {
    receipt.target = optional_text(value.value("target", json::Value())).value_or("");
    receipt.cwd = optional_text(value.value("cwd", json::Value()));
    receipt.session_id = optional_text(value.value("session_id", json::Value()));
  } else if (value.is_array() && value.size() == 3) {
    receipt.target = optional_text(value[0]).value_or("");
    receipt.cwd = optional_text(value[1]);
    receipt.session_id = optional_text(value[2]);
  }
  return receipt;
}

asio::awaitable<Result> open(Call call, std::string transport, std::string_view capability) {
  const std::shared_ptr<Core> core = call.core->shared_from_this();
  const Grant& grant = *call.grant();
  std::string target = "local";
  std::string profile;
  if (transport != "local") {
    auto id = service::string(call.params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    profile = std::string(*id);
    target = transport + ":" + profile;
  }
  if (auto allowed = permissions::authorize(grant, call.token, target, capability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));

  const auto& request = dispatch::member(call.params, "request_id");
  std::optional<std::string> request_id;
  if (!request.is_null()) {
    if (!request.is_string() || request.get_ref<const std::string&>().empty() ||
        request.get_ref<const std::string&>().size() > kMostRequestId)
      co_return std::unexpected(invalid("Provide a request ID of 1 to 128 bytes."));
    request_id = request.get<std::string>();
  }

  const std::string kind = receipt_kind(grant.id);
  const std::string row = request_id ? permissions::hash_token(*request_id) : std::string();
  // Held until the answer is ready: two opens of one request id run one
  // after the other.
  std::shared_ptr<kernel::Mutex> gate;
  std::optional<kernel::MutexGuard> guard;
  if (request_id) {
    gate = kernel::keyed_gate(core->request_gates(), kind + ":" + row);
    guard.emplace(co_await gate->lock());
  }

  if (request_id) {
    auto reading = blocking::database([core, kind, row] { return core->store().get_text(kind, row); });
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::unexpected(failure(stored.error()));
    if (*stored) {
      const Receipt first = read_receipt(**stored);
      if (first.target != target || first.cwd.has_value())
        co_return std::unexpected(RpcError("request_conflict", "The request ID belongs to another console."));
      if (!first.session_id)
        co_return std::unexpected(RpcError("result_unknown", "The console open has no confirmed result."));
      auto authorizing = authorized_console(*core, *first.session_id, transport, grant, call.token, capability);
      auto console = co_await std::move(authorizing);
      if (!console) co_return std::unexpected(std::move(console.error()));
      co_return summary(console->session->snapshot());
    }
  }

  auto permits = sessions::reserve_session(*core, grant.id);
  if (!permits) co_return std::unexpected(std::move(permits.error()));

  // The placeholder goes away again whenever the console does not end up
  // registered.
  auto forget = [&]() -> asio::awaitable<std::expected<void, RpcError>> {
    if (!request_id) co_return std::expected<void, RpcError>{};
    auto removing = blocking::database([core, kind, row] { return core->store().remove(kind, row); });
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(failure(removed.error()));
    co_return std::expected<void, RpcError>{};
  };

  if (request_id) {
    auto inserting = blocking::database([core, kind, row, text = receipt_text(Receipt{target, std::nullopt, {}})] {
      return core->store().insert_receipt_text(kind, row, text, kReceiptLimit, "$.session_id");
    });
    auto inserted = co_await std::move(inserting);
    if (!inserted) co_return std::unexpected(failure(inserted.error()));
    if (!*inserted)
      co_return std::unexpected(RpcError("resource_limit", "This integration has reached its console receipt limit."));
  }

  std::expected<SessionPtr, RpcError> opened = std::unexpected(RpcError("internal", "Unsupported console transport."));
  if (transport == "serial") {
    auto opening = serial::open_serial(core, profile);
    opened = co_await std::move(opening);
  } else if (transport == "adb") {
    auto opening = android::open_android_terminal(*core, target);
    opened = co_await std::move(opening);
  }
  if (!opened) {
    auto forgetting = forget();
    if (auto forgot = co_await std::move(forgetting); !forgot) co_return std::unexpected(std::move(forgot.error()));
    co_return std::unexpected(std::move(opened.error()));
  }
  const SessionPtr session = std::move(*opened);
  // Ended consoles stay readable until the sweep takes them.
  session->retain = true;
  const protocol::SessionInfo info = session->snapshot();
  auto registered = sessions::add_session(*core, session, grant.id, std::move(*permits));
  if (!registered) {
    // A console nobody can reach must not keep the port: it is stopped and
    // its placeholder deleted, as when the open fails.
    session->stop.cancel();
    (void)session->control.try_send(terminal::Close{});
    auto waiting = kernel::with_timeout(kCloseLimit, session->ended.cancelled());
    (void)co_await std::move(waiting);
    auto forgetting = forget();
    if (auto forgot = co_await std::move(forgetting); !forgot) co_return std::unexpected(std::move(forgot.error()));
    co_return std::unexpected(std::move(registered.error()));
  }
  if (request_id) {
    auto confirming =
        blocking::database([core, kind, row, text = receipt_text(Receipt{target, std::nullopt, info.id})] {
          return core->store().put_text(kind, row, text);
        });
    if (auto confirmed = co_await std::move(confirming); !confirmed) {
      RpcError error("result_unknown", "The console opened without a persisted receipt.");
      error.data = json::Value{{"id", info.id}};
      co_return std::unexpected(std::move(error));
    }
  }
  co_return summary(info);
}

// The send of one control message, waiting at most 5 seconds for room.
asio::awaitable<std::expected<void, RpcError>> send(const SessionPtr& session, terminal::Control message) {
  // Room in the queue, as almost always: no wait, so no deadline either.
  auto tried = session->control.try_send(std::move(message));
  if (tried) co_return std::expected<void, RpcError>{};
  if (tried.error().kind == kernel::TrySendFailure::closed) co_return std::unexpected(ended());
  auto sending = kernel::with_timeout(kSendLimit, session->control.send(std::move(tried.error().value)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(RpcError("console_busy", "The console input queue is busy."));
  if (!*sent) co_return std::unexpected(ended());
  co_return std::expected<void, RpcError>{};
}

std::optional<std::uint16_t> dimension(const json::Value& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 2 && n <= 1000) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  const auto n = value.get<std::int64_t>();
  if (n >= 2 && n <= 1000) return static_cast<std::uint16_t>(n);
  return std::nullopt;
}

asio::awaitable<Result> act(Call call, std::string transport, std::string action, std::string_view capability) {
  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto authorizing = authorized_console(*call.core, std::string(*id), transport, *call.grant(), call.token, capability);
  auto console = co_await std::move(authorizing);
  if (!console) co_return std::unexpected(std::move(console.error()));
  const SessionPtr& session = console->session;
  const protocol::SessionInfo info = session->snapshot();

  if (action == "get") {
    json::Value out = summary(info);
    out["output_bytes"] = session->output.lock()->total();
    co_return out;
  }
  if (action == "read") {
    auto page = executions::compact_output(*session->output.lock(), call.params);
    if (!page) co_return std::unexpected(std::move(page.error()));
    (*page)["id"] = info.id;
    (*page)["state"] = summary(info)["state"];
    co_return std::move(*page);
  }
  if (action == "input") {
    if (!live(info)) co_return std::unexpected(ended());
    auto data = service::string(call.params, "data");
    if (!data) co_return std::unexpected(std::move(data.error()));
    if (data->size() > kMostInputText) co_return std::unexpected(invalid("Console input is too large."));
    auto bytes = text::base64::decode(*data);
    if (!bytes) co_return std::unexpected(invalid("Invalid base64 console input."));
    if (bytes->empty() || bytes->size() > kMostInput) co_return std::unexpected(invalid("Invalid console input size."));
    auto sending = send(session, terminal::Input{std::move(*bytes)});
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return json::Value{{"id", info.id}, {"accepted", true}};
  }
  if (action == "resize") {
    if (!live(info)) co_return std::unexpected(ended());
    const auto cols = dimension(dispatch::member(call.params, "cols"));
    const auto rows = dimension(dispatch::member(call.params, "rows"));
    if (!cols || !rows) co_return std::unexpected(invalid("Console dimensions must be within 2 to 1000."));
    auto sending = send(session, terminal::Resize{*cols, *rows});
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return json::Value{{"id", info.id}, {"accepted", true}};
  }
  if (action == "close") {
    if (session->handoff.holder)
      co_return std::unexpected(
          RpcError("control_required", "Release the delegated session to keep the desktop session open."));
    session->stop.cancel();
    auto waiting = kernel::with_timeout(kCloseLimit, session->ended.cancelled());
    const bool closed = (co_await std::move(waiting)).has_value() || session->ended.is_cancelled();
    co_return json::Value{{"id", info.id}, {"state", closed ? "closed" : "closing"}};
  }
  co_return std::unexpected(RpcError("unknown_action", "Unknown console action."));
}

// ---- Serial actions ----

RpcError serial_not_found() { return RpcError("not_found", "Serial profile not found."); }

std::optional<std::uint64_t> unsigned_member(const json::Value& params, std::string_view key) {
  const auto& value = dispatch::member(params, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

asio::awaitable<Result> ports(Call call) {
  auto listing = attached_ports();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(RpcError("serial_enumeration_failed", std::move(listed.error())));
  std::vector<tarno::serial::PortInfo> found = std::move(*listed);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  const std::uint64_t total = found.size();
  const std::uint64_t offset = std::min(unsigned_member(call.params, "offset").value_or(0), total);
  const std::uint64_t limit = std::clamp<std::uint64_t>(unsigned_member(call.params, "limit").value_or(10), 1, 20);
  const std::uint64_t end = std::min(offset + limit, total);
  json::Value items = json::Value::array();
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? json::Value(*text) : nullptr; };
  for (std::uint64_t i = offset; i < end; ++i) {
    const auto& port = found[i];
    items.push_back({{"port", port.port},
                     {"kind", tarno::serial::kind_name(port.kind)},
                     {"manufacturer", text_or_null(port.manufacturer)},
                     {"product", text_or_null(port.product)}});
  }
  co_return json::Value{{"items", std::move(items)},
                        {"total", total},
                        {"next_offset", offset + limit < total ? json::Value(offset + limit) : json::Value(nullptr)}};
}

std::expected<std::string, RpcError> authorized_profile(const Call& call) {
  auto id = service::string(call.params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string target = "serial:" + std::string(*id);
  if (auto allowed = permissions::authorize(*call.grant(), call.token, target, "serial.manage"); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return std::string(*id);
}

asio::awaitable<std::expected<std::optional<SerialProfile>, RpcError>> stored_profile(std::shared_ptr<Core> core,
                                                                                      std::string id) {
  auto reading = blocking::database([core, id] { return core->store().get<SerialProfile>(kProfiles, id); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(failure(stored.error()));
  co_return std::move(*stored);
}

asio::awaitable<Result> get_profile(Call call) {
  auto id = authorized_profile(call);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto reading = stored_profile(call.core->shared_from_this(), *id);
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(serial_not_found());
  co_return json::to_value(**stored);
}

asio::awaitable<Result> delete_profile(Call call) {
  auto id = authorized_profile(call);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = call.core->shared_from_this();
  auto removing = blocking::database([core, id = *id] { return core->store().remove(kProfiles, id); });
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(failure(removed.error()));
  co_return json::Value{{"id", *id}, {"deleted", true}};
}

asio::awaitable<Result> save_profile(Call call) {
  auto read = json::read<SerialProfile>(dispatch::member(call.params, "profile"));
  if (!read) co_return std::unexpected(invalid("Invalid serial profile."));
  SerialProfile profile = std::move(*read);
  auto core = call.core->shared_from_this();
  std::optional<SerialProfile> before;
  if (!profile.id.empty()) {
    if (auto allowed = permissions::authorize(*call.grant(), call.token, "serial:" + profile.id, "serial.manage");
        !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    auto reading = stored_profile(core, profile.id);
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return std::unexpected(serial_not_found());
    before = std::move(**stored);
  } else {
    profile.id = platform::uuid_v4_string();
  }
  if (auto valid = profile.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  if (!before || before->port != profile.port) {
    auto listing = attached_ports();
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(RpcError("serial_enumeration_failed", std::move(listed.error())));
    if (std::none_of(listed->begin(), listed->end(), [&](const auto& port) { return port.port == profile.port; }))
      co_return std::unexpected(RpcError("not_found", "Select an attached serial port from serial.ports."));
  }
  auto saving = blocking::database([core, profile, grant = *call.grant()] {
    return storage::save_enrolled_target(core->store(), kProfiles, profile.id, "serial:" + profile.id, profile, grant,
                                         "serial.manage");
  });
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(failure(saved.error()));
  co_return json::to_value(profile);
}

}  // namespace

void set_port_lister(PortLister lister) {
  std::lock_guard guard(lister_lock);
  lister_slot() = std::move(lister);
}

std::string receipt_kind(std::string_view grant_id) { return "console_open:" + permissions::hash_token(grant_id); }

asio::awaitable<Result> console(Call call, std::string transport, std::string action) {
  const auto capability = capability_of(transport);
  if (!capability) co_return std::unexpected(invalid("Unknown console transport."));
  if (!call.grant()) co_return std::unexpected(RpcError("permission_denied", "Use a registered MCP credential."));
  // No grant reaches the local target, whatever the action or session.
  if (transport == "local") {
    auto allowed = permissions::authorize(*call.grant(), call.token, "local", *capability);
    co_return std::unexpected(allowed ? RpcError("permission_denied", "Local consoles stay in the desktop.")
                                      : std::move(allowed.error()));
  }
  if (action == "open") {
    auto opening = open(std::move(call), std::move(transport), *capability);
    co_return co_await std::move(opening);
  }
  auto acting = act(std::move(call), std::move(transport), std::move(action), *capability);
  co_return co_await std::move(acting);
}

namespace {

asio::awaitable<Result> serial_action(Call call) {
  std::string action = call.method.substr(std::string_view("mcp.serial.").size());
  if (action.starts_with("shell.")) {
    auto handing = console(std::move(call), "serial", action.substr(6));
    co_return co_await std::move(handing);
  }
  if (!permissions::has_capability(*call.grant(), "serial.manage"))
    co_return std::unexpected(RpcError("permission_denied", "Serial port management requires its own grant."));
  if (action == "ports") {
    auto listing = ports(std::move(call));
    co_return co_await std::move(listing);
  }
  if (action == "get") {
    auto reading = get_profile(std::move(call));
    co_return co_await std::move(reading);
  }
  if (action == "save") {
    auto saving = save_profile(std::move(call));
    co_return co_await std::move(saving);
  }
  if (action == "delete") {
    auto deleting = delete_profile(std::move(call));
    co_return co_await std::move(deleting);
  }
  co_return std::unexpected(RpcError("unknown_action", "Unknown serial action."));
}

asio::awaitable<Result> local_action(Call call) {
  auto handing = console(call, "local", call.method.substr(std::string_view("mcp.local.shell.").size()));
  co_return co_await std::move(handing);
}

}  // namespace

}  // namespace tarno::core::service::mcp_consoles

namespace tarno::core::service::dispatch {

namespace {

constexpr auto kSessions = events::ResourceKind::sessions;
constexpr auto kConfiguration = events::ResourceKind::configuration;

constexpr Method kMethods[] = {
    async_method<mcp_consoles::serial_action>("mcp.serial.shell.open", Access::agent).publishes(kSessions),
    async_method<mcp_consoles::serial_action>("mcp.serial.shell.close", Access::agent).publishes(kSessions),
    async_method<mcp_consoles::serial_action>("mcp.serial.save", Access::agent).publishes(kConfiguration, true),
    async_method<mcp_consoles::serial_action>("mcp.serial.delete", Access::agent).publishes(kConfiguration, true),
    async_prefix_method<mcp_consoles::serial_action>("mcp.serial.", Access::agent),
    async_method<mcp_consoles::local_action>("mcp.local.shell.open", Access::agent).publishes(kSessions),
    async_method<mcp_consoles::local_action>("mcp.local.shell.close", Access::agent).publishes(kSessions),
    async_prefix_method<mcp_consoles::local_action>("mcp.local.shell.", Access::agent),
};

}  // namespace

std::span<const Method> mcp_console_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
