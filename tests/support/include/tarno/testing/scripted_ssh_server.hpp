#pragma once
// An SSH server whose answers the test decides, for what OpenSSH cannot be
// made to do: stay silent to tcpip-forward or cancel-tcpip-forward, answer
// late, or open forwarded-tcpip channels for an address nobody asked for.
//
//   auto server = ScriptedSshServer::start(key.public_line);
//   if (!server) GTEST_SKIP() << server.error();
//   (*server)->set_forward_replies(Reply::silence);  // tcpip-forward goes unanswered
//   ...
//   (*server)->set_forward_replies(Reply::success);  // held requests answered, in order
//   auto opened = (*server)->open_forwarded("0.0.0.0", port, "");
//
// It listens on a loopback port with a fresh ed25519 host key and lets in
// the one public key it was given (any user name). It serves one client
// session at a time (a newer one replaces the older) on a thread of its own;
// every method is safe to call from the test's thread. Channel opens from
// the client are refused, and global requests other than the two above get
// libssh's default answer.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tarno::testing {

class ScriptedSshServer {
 public:
  // `authorized_key` is a public key line ("ssh-ed25519 AAAA… comment").
  static std::expected<std::unique_ptr<ScriptedSshServer>, std::string> start(const std::string& authorized_key);

  ~ScriptedSshServer();
  ScriptedSshServer(const ScriptedSshServer&) = delete;
  ScriptedSshServer& operator=(const ScriptedSshServer&) = delete;

  std::uint16_t port() const;

  // How tcpip-forward and cancel-tcpip-forward requests are answered.
  // Silent requests are held; turning answers back on answers every held
  // request of the session, in the order they came, as a server that was
  // only slow would.
  enum class Reply { success, failure, silence };
  void set_forward_replies(Reply reply);
  void set_cancel_replies(Reply reply);

  // How many of each request the current session has sent so far.
  int forward_requests() const;
  int cancel_requests() const;

  struct Opened {
    bool accepted = false;
    std::string received;  // what came back before the channel's end
  };
  // Opens a forwarded-tcpip channel naming `address`:`port` as the
  // connected address, on the current session. When the client accepts it,
  // `send` is written and what comes back until the client's end of stream
  // (or 10 s) is returned. Error: no session, or the open never completed.
  std::expected<Opened, std::string> open_forwarded(const std::string& address, std::uint16_t port,
                                                    const std::string& send);

  // Closes the current session's connection, as a server going away would.
  void drop_session();

  struct State;

 private:
  ScriptedSshServer() = default;
  // Runs `work` on the server's thread and waits for it.
  void on_thread(std::function<void()> work);
  std::unique_ptr<State> state_;
};

}  // namespace tarno::testing
