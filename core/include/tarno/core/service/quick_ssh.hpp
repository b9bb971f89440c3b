#pragma once
// Quick connect against the core: serializing quick connects to one
// endpoint, resolving a request to the saved host of its endpoint or to an
// unsaved host, and saving that host (with a password identity when the
// user asked to remember the password) once its terminal is open.
//
// The calling order, as terminal.open drives it (quick_connect below runs
// it around the caller's own open step):
//   1. QuickSsh::parse the `quick_ssh` parameter against the target;
//   2. refuse it beside replace_session_id or terminal_profile_id
//      (invalid()) and beside remote_session_key or create_remote_session
//      (core.remote_sessions.invalid_request);
//   3. lock_endpoint, holding the guard to the end of the request;
//   4. resolve: the saved host of the endpoint, or the target id with an
//      unsaved host to connect with;
//   5. open and attach the terminal; then, only with an unsaved host, save
//      it on the blocking pool;
//   6. drop the guard.
// Two quick connects to one endpoint therefore run one after the other from
// resolve to the end of save, and the second one finds the host the first
// one saved. Hosts saved by other methods take no gate, so save checks
// again under the configuration lock and refuses with connection_exists.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/config/quick_ssh_parse.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::quick_ssh {

// The hold of one endpoint's gate; dropping it lets the next quick connect
// to that endpoint go on.
struct EndpointGuard {
  std::shared_ptr<kernel::Mutex> gate;  // kept alive: the gate map holds it weakly
  kernel::MutexGuard hold;
};

// Waits, without time limit and in arrival order, for the endpoint's gate
// in the core's connection gates.
boost::asio::awaitable<EndpointGuard> lock_endpoint(Core& core, const QuickSsh& request);

// The first saved host (by id) with the request's endpoint; none when
// there is none. Blocking: reads every saved host.
std::expected<std::optional<protocol::HostProfile>, protocol::RpcError> saved_host(const Core& core,
                                                                                   const QuickSsh& request);

struct Resolution {
  std::string host_id;
  // The profile to connect with; none when the endpoint has a saved host.
  std::optional<protocol::HostProfile> unsaved;
};

// The saved host of the endpoint, else the target id with an unsaved host;
// invalid() when the target id already names a host of another endpoint.
// Blocking.
std::expected<Resolution, protocol::RpcError> resolve(const Core& core, const QuickSsh& request,
                                                      std::string_view target);

// Stores the unsaved `host`, first creating its password identity (secret
// `password`, none for no secret) when the request remembers the password.
// connection_exists when a host of the endpoint or of the host's id was
// saved meanwhile; nothing is left behind on a failure. Publishes the
// configuration change and wakes the cloud sync. Blocking: holds the
// configuration lock throughout.
std::expected<void, protocol::RpcError> save(Core& core, const QuickSsh& request, const protocol::HostProfile& host,
                                             std::optional<std::string_view> password);

// The step that opens the terminal for a resolution; its error ends the
// quick connect before anything is saved.
using OpenStep = std::function<boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>>(Resolution)>;

// Steps 1 to 6 of the calling order for the parameters of one
// terminal.open request (`target` is the request's target, `local` when it
// has none), with `open` as step 5's opening. Answers what `open` answered,
// or the first refusal or save error.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> quick_connect(std::shared_ptr<Core> core,
                                                                                     json::Value params,
                                                                                     std::string target, OpenStep open);

}  // namespace tarno::core::service::quick_ssh
