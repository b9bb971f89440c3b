#pragma once
// The state of the loopback MCP listener as the core keeps it, and the
// agent side of the core the listener needs: the scope of a caller and the
// test of a bearer token.
//
// The daemon's MCP task is the only writer of the status; the desktop reads
// it with mcp.http_status and mcp.http_credentials.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::mcp_http {

struct McpHttpStatus {
  enum class State : std::uint8_t { stopped, listening, unavailable };
  State state = State::stopped;
  std::uint16_t port = 0;  // while listening

  static McpHttpStatus stopped() { return {}; }
  static McpHttpStatus unavailable() { return {State::unavailable, 0}; }
  static McpHttpStatus listening(std::uint16_t port) { return {State::listening, port}; }

  // {"state": "stopped"}, {"state": "listening", "url": ...}, {"state": "unavailable"}
  json::Value snapshot() const;
  friend bool operator==(const McpHttpStatus&, const McpHttpStatus&) = default;
};

// "http://127.0.0.1:<port>/mcp"
std::string listener_url(std::uint16_t port);

// The core's slot for the status; the mutex is held only to copy it.
class StatusSlot {
 public:
  McpHttpStatus get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void set(McpHttpStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }

 private:
  mutable std::mutex mutex_;
  McpHttpStatus status_;
};

void set_mcp_http_status(Core& core, McpHttpStatus status);

// The scope an agent's MCP view is cut to: for the desktop
// {"all_permissions": true, "capabilities": []}; for a grant its
// capabilities in the fixed table order, full_access, agent_artifacts and
// agent_shared_files.
json::Value mcp_scope(const std::optional<protocol::Grant>& grant);

// Whether `token` is an agent token of a stored grant that the core serves
// now: false while the core stops, for the admin token, with MCP disabled
// and on any store failure. Blocking: reads the store.
bool is_mcp_grant(const Core& core, std::string_view token);
// The same answer from what the core holds of the grants and settings, or
// nothing when that is out of date. Never blocks.
std::optional<bool> cached_mcp_grant(const Core& core, std::string_view token);

}  // namespace tarno::core::service::mcp_http
