#pragma once
// The core side of agent files: issuing and checking tickets, the one PUT
// (receive_agent_file) and the one GET (send_agent_file) that the loopback
// routes /agent-files/{id} hand over, the desktop's share, and the
// mcp.agent_files.* actions (their table is in service/mcp/agent_files.cpp).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::mcp_files {

using agent_files::Active;
using agent_files::FileRequest;
using agent_files::RemoteFileTarget;
using agent_files::Ticket;
using Result = std::expected<json::Value, protocol::RpcError>;

protocol::RpcError unavailable();   // not_found "File transfer is unavailable or expired."
protocol::RpcError remote_error();  // remote_file_error
protocol::RpcError denied();        // permission_denied "File transfer authorization is unavailable."
protocol::RpcError invalid(std::string message);

// A request body as it arrives; 0 bytes is its end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<std::expected<std::size_t, protocol::Error>> read(std::span<char> buffer) = 0;
  // Ends a read in progress (it then fails); the ticket was cancelled.
  virtual void abort() = 0;
};

// The body of a GET: the file, positioned at 0, and the activation it
// holds until dropped.
class AgentFileDownload {
 public:
  AgentFileDownload(int fd, Active active, std::uint64_t remaining);
  ~AgentFileDownload();
  AgentFileDownload(const AgentFileDownload&) = delete;
  AgentFileDownload& operator=(const AgentFileDownload&) = delete;

  // Bytes read, 0 at the end (the ticket is then completed). Fails with
  // "File transfer authorization expired" once the ticket is cancelled or
  // past its time.
  boost::asio::awaitable<std::expected<std::size_t, protocol::Error>> read(std::span<char> buffer);
  const Active& active() const { return active_; }

 private:
  int fd_;
  Active active_;
  std::uint64_t remaining_;
};

struct PreparedDownload {
  std::unique_ptr<AgentFileDownload> body;
  std::uint64_t size = 0;
  std::string sha256;
};

// ---- Tickets (blocking where they read the store) ----

std::expected<void, protocol::RpcError> check_agent_file(Core& core, const Ticket& ticket);
std::expected<std::string, protocol::RpcError> agent_file_route(Core& core, std::string_view host_id);
std::expected<RemoteFileTarget, protocol::RpcError> agent_file_target(Core& core, const protocol::Grant& grant,
                                                                      std::string_view host_id,
                                                                      std::string_view directory,
                                                                      std::string_view capability);
Result prepare_agent_file(Core& core, const FileRequest& request, bool download, bool stage,
                          const protocol::Grant& grant);
boost::asio::awaitable<std::expected<Active, protocol::RpcError>> activate_agent_file(std::shared_ptr<Core> core,
                                                                                      std::string id, std::string token,
                                                                                      bool download);
std::shared_ptr<Ticket> agent_ticket(Core& core, std::string_view id);
void expire_agent_artifact(Core& core, std::shared_ptr<Ticket> ticket);
// The grant's staged artifact of `kind`. Blocking.
std::expected<std::shared_ptr<agent_files::AgentArtifact>, protocol::RpcError> agent_artifact(
    Core& core, std::string_view id, std::string_view kind, const protocol::Grant& grant);

// ---- Streams ----

boost::asio::awaitable<Result> receive_agent_file(std::shared_ptr<Core> core, std::string id, std::string token,
                                                  BodyReader& body);
boost::asio::awaitable<std::expected<PreparedDownload, protocol::RpcError>> send_agent_file(std::shared_ptr<Core> core,
                                                                                            std::string id,
                                                                                            std::string token);

// ---- Scratch and remote directories ----

boost::asio::awaitable<std::expected<int, protocol::RpcError>> agent_temp(Core& core);
boost::asio::awaitable<std::expected<std::pair<files::FileAccess, std::string>, protocol::RpcError>>
agent_remote_directory(Core& core, RemoteFileTarget target);
// For the agent log actions: the path when the grant may read it and it
// is its own canonical form; not_found "The log session is unavailable."
// otherwise.
boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> agent_log_path(
    Core& core, files::FileAccess access, std::string host_id, std::string path, protocol::Grant grant);

// ---- Handlers ----

boost::asio::awaitable<Result> agent_file_command(std::shared_ptr<Core> core, std::string action, json::Value params,
                                                  protocol::Grant grant);
boost::asio::awaitable<Result> share_agent_file(std::shared_ptr<Core> core, json::Value params);

}  // namespace tarno::core::service::mcp_files
