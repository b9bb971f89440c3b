#pragma once
// Saved forwarding rules and the tunnels that run them: the rule revision,
// its check and the Android-rule test that every user of a rule shares, the
// tunnel service's state in Core, and its part in stopping the core.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::ssh {
class SshConnection;
}
namespace tarno::core::tunnels {
class Tunnel;
struct Cleanup;
}  // namespace tarno::core::tunnels

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::forwarding {

// "adb" and "adb_reverse", byte for byte.
bool is_android_forward(std::string_view kind);
// SHA-256 (lower-case hex) of the rule's compact text with its run results
// (state, error, error_message) blanked.
std::string rule_revision(const protocol::ForwardRule& rule);
// revision_conflict unless params.expected_revision is exactly the revision.
std::expected<void, protocol::RpcError> check_revision(const protocol::ForwardRule& rule, const json::Value& params);
bool valid_android_forward(const protocol::ForwardRule& rule);
protocol::RpcError android_cleanup_pending();
// Whether an address text names this computer's loopback only.
bool loopback_address(std::string_view address);

// A remote listener whose state the server left unknown, with the
// connection its request went over.
struct Unconfirmed {
  std::shared_ptr<ssh::SshConnection> connection;
  // The last cancel-tcpip-forward sent for it, answered or not.
  std::shared_ptr<tunnels::Cleanup> cleanup;
};

// The tunnel service's tables; each lock is held for one map operation.
struct Forwarding {
  std::mutex running_lock;
  std::map<std::string, std::shared_ptr<tunnels::Tunnel>, std::less<>> running_tunnels;
  std::mutex unconfirmed_lock;
  std::map<std::string, Unconfirmed, std::less<>> unconfirmed_listeners;
  kernel::GateMap gates;
};

// Whether a tunnel runs or a remote listener waits for its cleanup.
bool busy(Forwarding& forwarding);

// Stops every tunnel and sends cancel-tcpip-forward (1 s each, outcome
// ignored) for each unconfirmed listener whose rule is still stored, all in
// parallel; returns when all have ended.
boost::asio::awaitable<void> stop_forwards(Core& core);

}  // namespace tarno::core::service::forwarding
