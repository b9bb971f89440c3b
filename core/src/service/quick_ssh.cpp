// Quick connect against the core: the endpoint gate, resolution against
// the saved hosts, and the save of the unsaved host with its password
// identity.
#include "tarno/core/service/quick_ssh.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/administration.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/protocol/identity.hpp"

namespace tarno::core::service::quick_ssh {

namespace {

using protocol::HostProfile;
using protocol::RpcError;
using Result = std::expected<json::Value, RpcError>;

// Answers a save that finds the endpoint or the host id already taken, which can happen while the
// session was being opened.
RpcError connection_exists() { return RpcError::localized("connection_exists", "core.quick_ssh.connection_exists"); }

// The host under `id`, read as saved; none when there is none.
std::expected<bool, RpcError> host_exists(const Core& core, std::string_view id) {
  // Reads the raw text instead of a HostProfile, so the answer does not depend on the row parsing
  // as a profile.
  auto stored = core.store().get_text("hosts", id);
  if (!stored) return std::unexpected(failure(stored.error()));
  return stored->has_value();
}

// Any string counts, even an empty one, so "replace_session_id": "" is enough for quick_connect to
// refuse. The view points into params and lasts no longer than that value stays unchanged.
std::optional<std::string_view> text_param(const json::Value& params, std::string_view key) {
  const auto& value = dispatch::member(params, key);
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

// Wipes the secret the identity parameters carried once they are done with.
struct WipeSecret {
  // A reference, so the wiper must be declared after the parameters: it is then destroyed first,
  // while the string still exists.
  json::Value& params;
  ~WipeSecret() {
    auto it = params.find("secret");
    if (it != params.end() && it->is_string()) {
      auto& text = it->get_ref<std::string&>();
      platform::secure_wipe(text.data(), text.size());
    }
  }
};

}  // namespace

// Requests with the same gate key share one gate and go through one at a time. The lock lasts as
// long as the returned guard, so the caller has to keep it for the whole operation.
boost::asio::awaitable<EndpointGuard> lock_endpoint(Core& core, const QuickSsh& request) {
  EndpointGuard guard{keyed_gate(core.connection_gates(), request.gate_key()), {}};
  guard.hold = co_await guard.gate->lock();
  co_return guard;
}

// A linear scan in which the first host with the same endpoint wins. An empty optional means no
// match; an unreadable store is an error, so it cannot pass for "not saved".
std::expected<std::optional<HostProfile>, RpcError> saved_host(const Core& core, const QuickSsh& request) {
  auto hosts = core.store().list<HostProfile>("hosts");
  if (!hosts) return std::unexpected(failure(hosts.error()));
  for (auto& host : *hosts) {
    if (request.same_endpoint(host)) return std::move(host);
  }
  return std::nullopt;
}

// A saved endpoint gives that host's id and no unsaved host, whatever target was asked for.
// Otherwise the target becomes the id of a new host, which comes back unsaved for quick_connect to
// store after opening.
std::expected<Resolution, RpcError> resolve(const Core& core, const QuickSsh& request, std::string_view target) {
  auto saved = saved_host(core, request);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (*saved) return Resolution{(*saved)->id, std::nullopt};
  auto taken = host_exists(core, target);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // The endpoint is new but the id belongs to another host, and going on would replace that host
  // when this one is saved.
  if (*taken) return std::unexpected(invalid());
  return Resolution{std::string(target), request.unsaved_host(target)};
}

std::expected<void, RpcError> save(Core& core, const QuickSsh& request, const HostProfile& host,
                                   std::optional<std::string_view> password) {
  // The checks of resolve are repeated under this lock because opening took time, and a host may
  // have been saved by a route that does not hold the endpoint gate.
  std::lock_guard lock(core.configuration_lock);
  auto saved = saved_host(core, request);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (*saved) return std::unexpected(connection_exists());
  auto taken = host_exists(core, host.id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::unexpected(connection_exists());

  std::optional<std::string> identity;
  if (request.remember_password) {
    // The identity is stored under the id the host already refers to; without one the saved
    // password could not be reached from the host.
    if (!host.identity_id) return std::unexpected(invalid());
    const protocol::Identity record{*host.identity_id, host.name, "password", std::nullopt};
    json::Value params{{"identity", json::to_value(record)}, {"secret", nullptr}};
    // Declared before the password is copied in, so the wipe covers each return below, including a
    // failed identity save.
    WipeSecret wipe{params};
    if (password) {
      // Written straight into the parameter's own string, so that no
      // temporary copy of the password is left behind.
      auto& secret = params["secret"];
      secret = json::Value::string_t();
      secret.get_ref<std::string&>().assign(password->data(), password->size());
    }
    auto created = administration::save_identity_record(core, params);
    if (!created) return std::unexpected(std::move(created.error()));
    // Set once the identity exists; the failure path below uses it to know that there is something
    // to take back.
    identity = record.id;
  }

  if (auto stored = core.store().put("hosts", host.id, host); !stored) {
    // The identity exists only for this host; a failure to remove it again
    // is not what the caller needs to hear about.
    if (identity) (void)administration::delete_identity_record(core, json::Value{{"id", *identity}});
    return std::unexpected(failure(stored.error()));
  }
  // Sent after both records are stored, so a listener that reloads on it finds the new host.
  core.events().publish_resource(events::ResourceKind::configuration);
  wake_cloud(core);
  return {};
}

// Opens first and saves afterwards, so an endpoint that cannot be reached leaves neither a host
// nor an identity behind. The caller receives the result of open.
boost::asio::awaitable<Result> quick_connect(std::shared_ptr<Core> core, json::Value params, std::string target,
                                             OpenStep open) {
  auto parsed = QuickSsh::parse(dispatch::member(params, "quick_ssh"), target);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Quick connect takes no part in remote sessions, nor in replacing a session or choosing a
  // terminal profile; these are refused before any lock or connection.
  if (text_param(params, "remote_session_key") || dispatch::flag_param(params, "create_remote_session"))
    co_return std::unexpected(RpcError::localized("invalid_input", "core.remote_sessions.invalid_request"));
  if (text_param(params, "replace_session_id") || text_param(params, "terminal_profile_id"))
    co_return std::unexpected(invalid());
  const QuickSsh request = std::move(*parsed);

  auto locking = lock_endpoint(*core, request);
  // Kept to the end of the coroutine, across resolving, opening and saving. A second request for
  // the same endpoint waits here and then finds the host the first one saved.
  const EndpointGuard guard = co_await std::move(locking);

  // Works on copies and a shared reference to the core, as it runs on the database worker.
  auto resolving = blocking::database([core, request, target] { return resolve(*core, request, target); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(failure(resolved.error()));
  // Copied out now because the resolution is moved into open below.
  std::optional<HostProfile> unsaved = resolved->unsaved;

  auto opening = open(std::move(*resolved));
  auto opened = co_await std::move(opening);
  // A failed open saves nothing, and a host that was already saved needs no saving.
  if (!opened || !unsaved) co_return opened;

  std::optional<platform::SecretBuffer> password;
  // Moves the password out of the JSON parameters into a secret buffer and wipes the string it
  // came from, before the save takes the buffer over.
  if (auto it = params.find("password"); it != params.end() && it->is_string()) {
    auto& text = it->get_ref<std::string&>();
    password.emplace(text);
    platform::secure_wipe(text.data(), text.size());
  }
  auto saving = blocking::run([core, request, host = std::move(*unsaved), password = std::move(password)] {
    return save(*core, request, host, password ? std::optional(password->view()) : std::nullopt);
  });
  auto done = co_await std::move(saving);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return opened;
}

}  // namespace tarno::core::service::quick_ssh
