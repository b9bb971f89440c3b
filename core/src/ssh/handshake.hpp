#pragma once
// The state of one connect from the handshake to the finished connection,
// kept across a keyboard-interactive challenge.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/protocol/identity.hpp"

namespace tarno::core::ssh::detail {

struct Handshake : std::enable_shared_from_this<Handshake> {
  ConnectRequest request;
  std::shared_ptr<Session> session;
  std::chrono::seconds timeout{15};

  // The server's key, as verified.
  std::string fingerprint;
  std::string algorithm;

  // Authentication: the methods, the next to try, the last error, and
  // whether a selected key turned out to be encrypted.
  std::vector<std::string> methods;
  std::size_t next_method = 0;
  protocol::RpcError last_error;
  bool key_passphrase = false;
  std::optional<protocol::Identity> identity;

  // The keyboard-interactive request being answered.
  std::string name;
  std::string instructions;
  std::vector<Prompt> prompts;

  // The authenticated connection.
  ConnectResult finish();
};

// The method loop from `next_method` on.
boost::asio::awaitable<ConnectResult> authenticate(std::shared_ptr<Handshake> handshake);
// Answers the prompts of a pending keyboard-interactive request and goes on.
boost::asio::awaitable<ConnectResult> answer_interactive(std::shared_ptr<Handshake> handshake,
                                                         std::vector<std::string> responses);

// Opens the transport of the hop and runs the handshake over it; the
// caller bounds both with the connect deadline.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> open_transport(std::shared_ptr<Handshake> handshake);
// The handshake over a socket the caller connected (through a saved proxy).
boost::asio::awaitable<std::expected<void, protocol::RpcError>> handshake_over(std::shared_ptr<Handshake> handshake,
                                                                               kernel::UniqueFd fd);

}  // namespace tarno::core::ssh::detail
