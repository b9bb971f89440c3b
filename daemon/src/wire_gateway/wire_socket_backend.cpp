// The wire socket's back-end: the gateway's view of the core, that is the
// admin credential, the root token and the terminal sessions of the core's
// registry.
#include <utility>

#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/terminals.hpp"
#include "tarno/core/service/zmodem.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/daemon/wire_gateway/gateway.hpp"

namespace tarno::daemon::wire_gateway {

namespace asio = boost::asio;
using core::service::Core;

namespace {

// Adapter from the gateway's Service interface to the core. It keeps no state but its share of the
// Core, and results and errors pass through unchanged.
class WireSocketBackend final : public Service {
 public:
  explicit WireSocketBackend(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  kernel::CancellationToken stop_token() const override { return core_->cancel(); }

  bool admin_token_matches(std::string_view credential) const override {
    return core_->admin_token_matches(credential);
  }

  Result<std::shared_ptr<Session>> session(std::string_view id) override {
    return core::service::sessions::session(*core_, id);
  }

  Result<std::shared_ptr<Session>> interactive_terminal(std::string_view id) override {
    return core::service::sessions::interactive_terminal(*core_, id);
  }

  // Needs the session alone, so unlike the two lookups above it does not touch core_.
  Result<void> require_idle_transfer(Session& session) override {
    return core::service::zmodem::require_idle_transfer(session);
  }

  // The core function takes the generation last, so the arguments change places here. The session
  // comes as a shared_ptr by value, which keeps it alive while the coroutine is suspended.
  asio::awaitable<Result<void>> desktop_pty_control(std::shared_ptr<Session> session, std::uint64_t generation,
                                                    core::terminal::Control control) override {
    auto queueing = core::service::terminals::desktop_pty_control(std::move(session), std::move(control), generation);
    auto queued = co_await std::move(queueing);
    co_return queued;
  }

 private:
  // Shared ownership: the core stays alive for as long as a connection holds this back-end.
  std::shared_ptr<Core> core_;
};

}  // namespace

// The class is local to this file, so callers get it as the interface.
std::shared_ptr<Service> wire_socket_backend(std::shared_ptr<Core> core) {
  return std::make_shared<WireSocketBackend>(std::move(core));
}

}  // namespace tarno::daemon::wire_gateway
