// The live connection's operations (channels, global requests, liveness,
// metrics) and the daemon-wide table of pending challenges.
#include "tarno/core/ssh/connection.hpp"

#include "handshake.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::ssh {

namespace asio = boost::asio;
using protocol::RpcError;

// ---- The connection ----

SshConnection::~SshConnection() = default;

// Waits for nothing; a connection without a session counts as unhealthy.
bool SshConnection::healthy_now() const { return session_ && session_->driver->alive(); }

Clock::time_point SshConnection::last_used() const {
  std::lock_guard lock(used_mutex_);
  return last_used_;
}

// The given time is stored as it is, without comparing it to the previous one, so callers should
// pass the current time.
void SshConnection::touch(Clock::time_point now) {
  std::lock_guard lock(used_mutex_);
  last_used_ = now;
}

asio::awaitable<std::optional<SshConnection::Algorithms>> SshConnection::algorithms() const {
  using R = std::optional<Algorithms>;
  auto step = [](detail::Driver& d) -> std::optional<R> {
    // R() is a finished answer that holds no algorithms. A bare std::nullopt would instead mean
    // "not done yet" and have the driver poll the step again, so the two must not be swapped.
    if (d.dead() || !d.session()) return R();
    // Both names describe the incoming direction. libssh may return null for them, which must not
    // reach a std::string, hence the empty string.
    const char* cipher = ssh_get_cipher_in(d.session());
    const char* mac = ssh_get_hmac_in(d.session());
    return R(Algorithms{cipher ? cipher : "", mac ? mac : ""});
  };
  auto pending = detail::call<R>(session_->driver, std::move(step));
  auto result = co_await std::move(pending);
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

// Returns before the connection is down: the driver marks itself dead when it gets to the job, and
// calls still waiting then end through their own dead checks.
void SshConnection::disconnect() {
  session_->driver->post([](detail::Driver& d) {
    if (d.session()) d.mark_dead("the connection was closed");
  });
}

namespace {

using OpenResult = std::expected<std::shared_ptr<detail::ChannelCore>, SshError>;

// Opens a channel with `open` (called again while it answers SSH_AGAIN).
// The op holds the session weakly, so a server that never answers keeps
// nothing alive; a channel whose waiter is gone is closed again.
asio::awaitable<std::expected<Channel, SshError>> open_channel(const std::shared_ptr<detail::Session>& session,
                                                               std::function<int(ssh_channel)> open) {
  auto driver = session->driver;
  // Carries the half-open channel from one poll to the next, so that SSH_AGAIN resumes the same
  // request instead of creating another channel.
  auto state = std::make_shared<ssh_channel>(nullptr);
  std::weak_ptr<detail::Session> weak = session;
  auto step = [state, weak, open = std::move(open)](detail::Driver& d) -> std::optional<OpenResult> {
    if (d.dead() || !d.session()) return OpenResult(std::unexpected(detail::ended_error(d)));
    if (!*state) {
      *state = ssh_channel_new(d.session());
      if (!*state) return OpenResult(std::unexpected(SshError{d.error()}));
    }
    const int rc = open(*state);
    if (rc == SSH_AGAIN) return std::nullopt;
    // From here the local variable is the sole owner: each path below either frees the channel or
    // hands it to adopt_channel, and the shared state no longer points at it.
    ssh_channel channel = std::exchange(*state, nullptr);
    if (rc != SSH_OK) {
      // The text is copied before the channel is freed, then also parsed for the reason number,
      // which session_channel_refused() tests to tell a refusal from other errors.
      std::string error = d.error();
      ssh_channel_free(channel);
      return OpenResult(std::unexpected(SshError{error, detail::channel_open_reason(error)}));
    }
    // A ChannelCore keeps its session alive, so adoption needs a strong reference. If the session
    // is already going away, the freshly opened channel is freed here, still on the driver.
    auto owner = weak.lock();
    if (!owner) {
      ssh_channel_free(channel);
      return OpenResult(std::unexpected(detail::ended_error(d)));
    }
    // Adopted in the same step that saw the open succeed, so the callbacks are registered before
    // control returns to the driver and an exit status arriving later is not missed.
    return OpenResult(detail::adopt_channel(owner, channel));
  };
  auto pending = detail::call<OpenResult>(driver, std::move(step));
  auto opened = co_await std::move(pending);
  // The outer result is empty when the driver let go of the call without an answer; the inner one
  // carries the error of the open itself.
  if (!opened) co_return std::unexpected(detail::ended_error(*driver));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  co_return Channel(std::move(**opened));
}

}  // namespace

asio::awaitable<std::expected<Channel, SshError>> SshConnection::channel() {
  // The measured time covers the wait for the driver as well as the server's answer. Failed opens
  // are not recorded.
  const auto started = Clock::now();
  auto opening = open_channel(session_, [](ssh_channel c) { return ssh_channel_open_session(c); });
  auto channel = co_await std::move(opening);
  if (channel) {
    // Into the connection's own report and the owner's.
    const auto micros = metrics::micros(Clock::now() - started);
    metrics_->record("ssh.channel_open", micros);
    if (shared_ && shared_->record_metric) shared_->record_metric("ssh.channel_open", micros);
  }
  co_return channel;
}

asio::awaitable<std::expected<Channel, SshError>> SshConnection::direct_tcpip(std::string host, std::uint16_t port,
                                                                              std::string origin,
                                                                              std::uint16_t origin_port) {
  auto opening =
      open_channel(session_, [host = std::move(host), port, origin = std::move(origin), origin_port](ssh_channel c) {
        // Called again on every poll until the server answers, so the lambda owns both strings and
        // their pointers stay valid throughout.
        return ssh_channel_open_forward(c, host.c_str(), port, origin.c_str(), origin_port);
      });
  co_return co_await std::move(opening);
}

asio::awaitable<std::expected<std::uint16_t, SshError>> SshConnection::tcpip_forward(std::string address,
                                                                                     std::uint16_t port) {
  using R = std::expected<std::uint16_t, SshError>;
  // The coroutine keeps its own reference to the driver, because ended_error reads the death
  // reason from it after the await.
  auto driver = session_->driver;
  auto step = [address = std::move(address), port](detail::Driver& d) -> std::optional<R> {
    if (d.dead() || !d.session()) return R(std::unexpected(detail::ended_error(d)));
    int bound = 0;
    const int rc = ssh_channel_listen_forward(d.session(), address.c_str(), port, &bound);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return R(std::unexpected(SshError{d.error()}));
    // Port 0 asks the server to choose, and only then does bound matter: a request for 0 that is
    // given 40123 returns 40123, while a request for 8080 returns 8080 even though bound stays 0.
    return R(static_cast<std::uint16_t>(port != 0 ? port : bound));
  };
  auto pending = detail::call<R>(driver, std::move(step), {}, true);
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(detail::ended_error(*driver));
  co_return std::move(*result);
}

// Address and port have to name the forward as the server knows it; for one requested with port 0,
// that is the port tcpip_forward returned.
asio::awaitable<std::expected<void, SshError>> SshConnection::cancel_tcpip_forward(std::string address,
                                                                                   std::uint16_t port) {
  using R = std::expected<void, SshError>;
  auto driver = session_->driver;
  auto step = [address = std::move(address), port](detail::Driver& d) -> std::optional<R> {
    if (d.dead() || !d.session()) return R(std::unexpected(detail::ended_error(d)));
    const int rc = ssh_channel_cancel_forward(d.session(), address.c_str(), port);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return R(std::unexpected(SshError{d.error()}));
    return R();
  };
  auto pending = detail::call<R>(driver, std::move(step), {}, true);
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(detail::ended_error(*driver));
  co_return std::move(*result);
}

void SshConnection::on_forwarded_tcpip(ForwardedAdmit admit) {
  // Weak, because the session owns the driver and the driver stores this handler: a strong
  // reference would form a cycle and the session would never be destroyed.
  std::weak_ptr<detail::Session> weak = session_;
  auto shared_admit = std::make_shared<ForwardedAdmit>(std::move(admit));
  session_->driver->post([weak, shared_admit](detail::Driver& d) {
    if (!d.session()) return;
    // Works in two stages: this call decides from the addresses alone, and an empty function means
    // the channel is not admitted. Otherwise the returned function is given the raw channel to
    // adopt. Setting a new handler replaces the previous one.
    d.forwarded = [weak, shared_admit, executor = d.executor()](std::string address, int port, std::string origin,
                                                                int origin_port) -> std::function<void(ssh_channel)> {
      auto session = weak.lock();
      if (!session) return {};
      ForwardedTcpip info{std::move(address), static_cast<std::uint16_t>(port), std::move(origin),
                          static_cast<std::uint16_t>(origin_port)};
      // The admit callback runs on the driver, so it must be quick; blocking in it would hold up
      // every channel of the connection.
      auto run = (*shared_admit)(info);
      if (!run) return {};
      return [session, executor, run = std::move(run)](ssh_channel raw) mutable {
        auto core = detail::adopt_channel(session, raw);
        // The channel is adopted on the driver, where libssh calls belong, but the owner's code is
        // posted to the executor so that it does not run inside libssh's handling of the open. run
        // is moved out, so the function serves one channel only.
        asio::post(executor,
                   [run = std::move(run), core = std::move(core)]() mutable { run(Channel(std::move(core))); });
      };
    };
  });
}

bool wait_for_drivers(std::chrono::milliseconds limit) { return detail::wait_for_drivers(limit); }

RpcError operation_timeout_error() {
  return RpcError::localized("operation_failed", "core.operation.timeout.ssh.operation.timed.out.751fe224");
}

// ---- Pending challenges ----

PendingAuth::PendingAuth(std::shared_ptr<detail::Handshake> handshake) : handshake_(std::move(handshake)) {}
PendingAuth::~PendingAuth() = default;
const std::vector<Prompt>& PendingAuth::prompts() const { return handshake_->prompts; }
const std::string& PendingAuth::host_id() const { return handshake_->request.host.id; }

// The caller must hold mutex_. The age is cut to whole seconds before the comparison, so 1.9 s
// counts as 1, and an entry goes as soon as its age reaches kLifetime.
void PendingAuthTable::purge_locked(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& item) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - item.second.recorded) >= kLifetime;
  });
}

asio::awaitable<std::expected<std::string, RpcError>> PendingAuthTable::record(std::shared_ptr<PendingAuth> entry,
                                                                               Clock::time_point now) {
  auto guard = co_await mutex_.lock();
  // Expired entries go first, so they cannot use up the capacity. If the table is still full, the
  // new challenge is refused and no waiting one is evicted.
  purge_locked(now);
  if (entries_.size() >= kCapacity)
    co_return std::unexpected(
        RpcError::localized("resource_limit", "core.too.many.pending.authentication.requests.ec6c9fb6"));
  std::string id = platform::uuid_v4_string();
  entries_.emplace(id, Entry{std::move(entry), now});
  co_return id;
}

// Hands out each entry once: it leaves the table under the lock, so of two answers to the same id
// only one gets the handshake. Unknown, expired and already taken ids all give null.
asio::awaitable<std::shared_ptr<PendingAuth>> PendingAuthTable::take(std::string id, Clock::time_point now) {
  auto guard = co_await mutex_.lock();
  purge_locked(now);
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return nullptr;
  auto pending = std::move(it->second.pending);
  entries_.erase(it);
  co_return pending;
}

asio::awaitable<void> PendingAuthTable::purge(Clock::time_point now) {
  auto guard = co_await mutex_.lock();
  purge_locked(now);
}

// Does not purge first, so cancelling an expired entry that is still in the table returns true.
asio::awaitable<bool> PendingAuthTable::cancel(std::string id) {
  auto guard = co_await mutex_.lock();
  co_return entries_.erase(id) > 0;
}

// Counts expired entries too, until the next record, take or purge removes them.
asio::awaitable<std::size_t> PendingAuthTable::size() {
  auto guard = co_await mutex_.lock();
  co_return entries_.size();
}

asio::awaitable<ConnectResult> respond(std::shared_ptr<SharedState> shared, std::string challenge_id,
                                       std::vector<std::string> responses, std::optional<std::string> password) {
  // The challenge leaves the table before the answers are checked, so answers that do not fit use
  // it up as well.
  auto taking = shared->pending_auth.take(std::move(challenge_id));
  auto pending = co_await std::move(taking);
  if (!pending) co_return std::unexpected(RpcError::localized("authentication_required", "core.ssh.challenge_expired"));
  auto handshake = pending->handshake();
  // Exactly one answer per prompt, in bytes and not characters: 4096 bytes pass, 4097 do not. An
  // empty answer is accepted.
  const bool fits =
      responses.size() == handshake->prompts.size() &&
      std::all_of(responses.begin(), responses.end(), [](const std::string& r) { return r.size() <= 4096; });
  if (!fits) co_return std::unexpected(RpcError::localized("invalid_input", "core.ssh.challenge_answers"));
  // Replaced only when a password was given, and before the answers are sent on; otherwise the
  // secret from the original request stays in place.
  if (password) handshake->request.secret = std::move(password);
  auto answering = detail::answer_interactive(std::move(handshake), std::move(responses));
  co_return co_await std::move(answering);
}

}  // namespace tarno::core::ssh
