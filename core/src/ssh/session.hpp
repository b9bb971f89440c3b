#pragma once
// What one connection's channels and the connection object share: the
// driver of the SSH session and the things that carry its bytes.
#include <memory>
#include <optional>
#include <string>

#include "session_driver.hpp"
#include "tarno/core/ssh/channel.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/process.hpp"

namespace tarno::core::ssh::detail {

// A ProxyCommand child. Dropping it kills the child's whole process group
// (so a background process it started goes too); the reaper collects it.
class ProxyChild {
 public:
  explicit ProxyChild(kernel::Child child) : child_(std::move(child)) {}
  ProxyChild(ProxyChild&&) = default;
  ~ProxyChild();
  pid_t pid() const { return child_.pid(); }

 private:
  kernel::Child child_;
};

// The transport of one SSH session. When the last holder (the connection,
// a channel, a pending authentication) lets go, the driver is shut down, the
// proxy child killed and the jump pump stopped.
class Session {
 public:
  explicit Session(std::shared_ptr<Driver> d) : driver(std::move(d)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::shared_ptr<Driver> driver;
  std::optional<ProxyChild> proxy_child;
  // Cancelled with the session: ends the tasks that pump a jump channel.
  kernel::CancellationToken transport_stop;
  // The connection a jump channel runs on, kept alive by this hop.
  std::shared_ptr<void> previous;
};

// The parts of a channel that libssh's callbacks write to. They live until
// the channel has been freed on the driver thread.
struct ChannelHooks {
  ssh_channel_callbacks_struct callbacks{};
  // The driver whose thread runs the callbacks; it outlives them.
  Driver* driver = nullptr;
  std::optional<std::uint32_t> exit_status;
  std::optional<std::string> exit_signal;
};

struct ChannelCore {
  ChannelCore(std::shared_ptr<Session> s, ssh_channel c);
  ~ChannelCore();

  const std::shared_ptr<Session> session;
  // Driver thread only. Null once the channel is closed by us.
  ssh_channel channel;
  std::shared_ptr<ChannelHooks> hooks;
  bool eof_reported = false;
  bool status_reported = false;
  bool signal_reported = false;
  bool closed_reported = false;
};

// Wraps a channel the driver opened (driver thread).
std::shared_ptr<ChannelCore> adopt_channel(const std::shared_ptr<Session>& session, ssh_channel channel);

SshError ended_error(const Driver& driver);

}  // namespace tarno::core::ssh::detail
