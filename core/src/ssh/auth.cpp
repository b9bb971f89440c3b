// Authentication of one connect: the method loop with a timer per attempt,
// password and public-key attempts, and keyboard-interactive exchanges that
// wait for the desktop's answers in the pending challenge table.
#include <algorithm>
#include <cstring>

#include "handshake.hpp"
#include "keys.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::ssh::detail {

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

constexpr std::size_t kMaxPrompts = 16;
constexpr std::size_t kMaxPromptBytes = 4096;

RpcError auth_error(std::string_view key) { return RpcError::localized("authentication_required", key); }

RpcError auth_error(const protocol::Error& error) {
  if (const auto* localized = error.localized()) return RpcError::localized("authentication_required", *localized);
  if (const auto* carried = error.rpc_error()) return RpcError("authentication_required", carried->message);
  return RpcError("authentication_required", error.message());
}

// One libssh authentication call driven to its end; nullopt when the
// connection ended first.
asio::awaitable<std::optional<int>> auth_call(std::shared_ptr<Driver> driver, std::function<int(ssh_session)> call) {
  auto step = [call = std::move(call)](Driver& d) -> std::optional<int> {
    if (d.dead()) return SSH_AUTH_ERROR;
    const int rc = call(d.session());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return rc;
  };
  auto pending = detail::call<int>(std::move(driver), std::move(step));
  co_return co_await std::move(pending);
}

// An attempt's outcome: true accepted, false rejected, or the error that
// becomes the connect's last error.
using Attempt = std::expected<bool, RpcError>;

Attempt outcome(std::optional<int> rc, const Driver& driver) {
  if (!rc) return std::unexpected(RpcError("authentication_required", ended_error(driver).message));
  switch (*rc) {
    case SSH_AUTH_SUCCESS:
      return true;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return false;
    default:
      return std::unexpected(RpcError("authentication_required", driver.death_reason().empty()
                                                                     ? std::string("Authentication failed")
                                                                     : driver.death_reason()));
  }
}

asio::awaitable<std::expected<std::string, RpcError>> identity_secret(std::shared_ptr<Handshake> hs) {
  auto shared = hs->request.shared;
  if (!shared->secret) co_return std::unexpected(RpcError("authentication_required", "No secret store"));
  const std::string id = hs->identity->id;
  auto job = blocking::run([shared, id] { return shared->secret(id); });
  auto secret = co_await std::move(job);
  if (!secret) co_return std::unexpected(auth_error(secret.error()));
  co_return std::move(*secret);
}

asio::awaitable<Attempt> password_attempt(std::shared_ptr<Handshake> hs) {
  if (hs->key_passphrase)
    co_return std::unexpected(auth_error("core.key.authentication.failed.the.key.passphrase.296fdb6d"));
  std::string password;
  if (hs->request.secret) {
    password = *hs->request.secret;
  } else if (hs->identity && hs->identity->kind == "password") {
    auto reading = identity_secret(hs);
    auto secret = co_await std::move(reading);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    password = std::move(*secret);
  } else {
    co_return std::unexpected(auth_error("core.a.password.is.required.b68f7f6d"));
  }
  auto driver = hs->session->driver;
  auto calling =
      auth_call(driver, [password](ssh_session s) { return ssh_userauth_password(s, nullptr, password.c_str()); });
  auto rc = co_await std::move(calling);
  co_return outcome(rc, *driver);
}

// The selected key, decoded on the blocking pool (a passphrase's key
// derivation takes a while).
asio::awaitable<std::expected<std::shared_ptr<Key>, RpcError>> load_key(std::shared_ptr<Handshake> hs) {
  auto reading = identity_secret(hs);
  auto secret = co_await std::move(reading);
  if (!secret) co_return std::unexpected(auth_error("core.identity.key_unavailable"));
  // A secret supplied for a password host is the account's password, not
  // this key's passphrase.
  const std::optional<std::string> supplied = hs->request.host.auth == "password" ? std::nullopt : hs->request.secret;
  struct Decoded {
    std::shared_ptr<Key> key;
    bool encrypted = false;
    const char* failure = nullptr;
  };
  auto job = blocking::run([text = std::move(*secret), supplied]() -> Decoded {
    auto stored = read_stored_key(text);
    if (!stored) return {nullptr, false, "core.identity.key_unavailable"};
    auto key = decode_tarno_key(stored->private_key, std::nullopt);
    if (key) return {std::make_shared<Key>(std::move(*key)), false, nullptr};
    if (key.error() != KeyError::encrypted) return {nullptr, false, "core.identity.key_unavailable"};
    const std::optional<std::string>& passphrase = supplied ? supplied : stored->passphrase;
    if (!passphrase) return {nullptr, true, "core.the.private.key.needs.a.passphrase.5f7624cf"};
    auto unlocked = decode_tarno_key(stored->private_key, *passphrase);
    if (!unlocked) return {nullptr, true, "core.the.private.key.needs.a.passphrase.5f7624cf"};
    return {std::make_shared<Key>(std::move(*unlocked)), true, nullptr};
  });
  auto decoded = co_await std::move(job);
  if (!decoded) co_return std::unexpected(auth_error("core.identity.key_unavailable"));
  if (decoded->encrypted) hs->key_passphrase = true;
  if (decoded->failure) co_return std::unexpected(auth_error(decoded->failure));
  co_return decoded->key;
}

asio::awaitable<Attempt> publickey_attempt(std::shared_ptr<Handshake> hs) {
  auto driver = hs->session->driver;
  if (hs->identity && hs->identity->kind == "key") {
    auto loading = load_key(hs);
    auto key = co_await std::move(loading);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // RSA keys sign with the best SHA-2 hash the server's server-sig-algs lists.
    auto calling =
        auth_call(driver, [key = *key](ssh_session s) { return ssh_userauth_publickey(s, nullptr, key->get()); });
    auto rc = co_await std::move(calling);
    co_return outcome(rc, *driver);
  }
  if (hs->request.host.auth == "agent" && !options::identities_only(hs->request.host)) {
    auto calling = auth_call(driver, [](ssh_session s) { return ssh_userauth_agent(s, nullptr); });
    auto rc = co_await std::move(calling);
    co_return outcome(rc, *driver);
  }
  co_return false;
}

asio::awaitable<Attempt> attempt(std::shared_ptr<Handshake> hs, std::string method) {
  if (method == "password") {
    auto trying = password_attempt(hs);
    co_return co_await std::move(trying);
  }
  if (method == "publickey") {
    auto trying = publickey_attempt(hs);
    co_return co_await std::move(trying);
  }
  co_return std::unexpected(auth_error("core.unsupported.authentication.method.467220ce"));
}

// What one keyboard-interactive round came to.
struct Interactive {
  enum class Kind { success, refused, prompts, failed, too_large } kind = Kind::failed;
  std::string name;
  std::string instructions;
  std::vector<Prompt> prompts;
};

bool within_limits(const char* text) { return !text || std::strlen(text) <= kMaxPromptBytes; }

// Sends the answers (when given) and runs the exchange until the server
// accepts, refuses or asks something; requests without prompts are
// answered at once, as the protocol expects.
asio::awaitable<std::optional<Interactive>> interactive_round(std::shared_ptr<Driver> driver,
                                                              std::optional<std::vector<std::string>> answers) {
  auto step = [answers = std::move(answers)](Driver& d) mutable -> std::optional<Interactive> {
    ssh_session s = d.session();
    if (d.dead()) return Interactive{};
    if (answers) {
      for (std::size_t i = 0; i < answers->size(); ++i)
        ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), (*answers)[i].c_str());
      answers.reset();
    }
    for (int round = 0; round < 8; ++round) {
      const int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      if (rc == SSH_AUTH_AGAIN) return std::nullopt;
      if (rc == SSH_AUTH_SUCCESS) return Interactive{Interactive::Kind::success};
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return Interactive{Interactive::Kind::refused};
      if (rc != SSH_AUTH_INFO) return Interactive{};
      const int count = ssh_userauth_kbdint_getnprompts(s);
      if (count == 0) continue;
      Interactive out{Interactive::Kind::prompts};
      const char* name = ssh_userauth_kbdint_getname(s);
      const char* instructions = ssh_userauth_kbdint_getinstruction(s);
      bool fits = count > 0 && std::size_t(count) <= kMaxPrompts && within_limits(name) && within_limits(instructions);
      for (int i = 0; fits && i < count; ++i) {
        char echo = 0;
        const char* prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        fits = within_limits(prompt);
        out.prompts.push_back(Prompt{prompt ? prompt : "", echo != 0});
      }
      if (!fits) return Interactive{Interactive::Kind::too_large};
      out.name = name ? name : "";
      out.instructions = instructions ? instructions : "";
      return out;
    }
    return Interactive{};
  };
  auto pending = detail::call<Interactive>(std::move(driver), std::move(step));
  co_return co_await std::move(pending);
}

// One interactive round under its timer, and what it means for the connect:
// a value to return, or nullopt to go on with the next method.
asio::awaitable<std::optional<ConnectResult>> interactive(std::shared_ptr<Handshake> hs,
                                                          std::optional<std::vector<std::string>> answers) {
  auto round = kernel::with_timeout(hs->timeout, interactive_round(hs->session->driver, std::move(answers)));
  auto result = co_await std::move(round);
  if (!result)
    co_return ConnectResult(std::unexpected(
        RpcError::localized("authentication_timeout", "core.interactive.authentication.timed.out.17866dd2")));
  if (!*result || (*result)->kind == Interactive::Kind::failed)
    co_return ConnectResult(std::unexpected(auth_error("core.unable.to.start.interactive.authentication.e654f54a")));
  Interactive& got = **result;
  switch (got.kind) {
    case Interactive::Kind::success:
      co_return hs->finish();
    case Interactive::Kind::refused:
      co_return std::nullopt;
    case Interactive::Kind::too_large:
      co_return ConnectResult(std::unexpected(
          RpcError::localized("invalid_input", "core.the.server.authentication.prompt.exceeds.the.d16e87f5")));
    default:
      break;
  }
  hs->name = std::move(got.name);
  hs->instructions = std::move(got.instructions);
  hs->prompts = std::move(got.prompts);
  auto recording = hs->request.shared->pending_auth.record(std::make_shared<PendingAuth>(hs));
  auto id = co_await std::move(recording);
  if (!id) co_return ConnectResult(std::unexpected(std::move(id.error())));
  json::Value prompts = json::Value::array();
  for (const auto& p : hs->prompts) prompts.push_back(json::Value{{"echo", p.echo}, {"prompt", p.prompt}});
  json::Value data = json::Value::object();
  data["challenge_id"] = *id;
  data["host_id"] = hs->request.host.id;
  data["name"] = hs->name;
  data["instructions"] = hs->instructions;
  data["prompts"] = std::move(prompts);
  co_return ConnectResult(std::unexpected(
      RpcError::localized("authentication_challenge", "core.ssh.authentication_challenge").with_data(std::move(data))));
}

}  // namespace

asio::awaitable<ConnectResult> authenticate(std::shared_ptr<Handshake> hs) {
  while (hs->next_method < hs->methods.size()) {
    const std::string method = hs->methods[hs->next_method++];
    if (method == "keyboard-interactive") {
      auto asking = interactive(hs, std::nullopt);
      auto asked = co_await std::move(asking);
      if (asked) co_return std::move(*asked);
      continue;
    }
    auto trying = kernel::with_timeout(hs->timeout, attempt(hs, method));
    auto tried = co_await std::move(trying);
    if (!tried)
      co_return std::unexpected(
          RpcError::localized("authentication_timeout", "core.authentication.timed.out.check.ssh.agent.5cac382d"));
    if (!*tried) {
      hs->last_error = std::move(tried->error());
      continue;
    }
    if (**tried) co_return hs->finish();
  }
  co_return std::unexpected(hs->last_error);
}

asio::awaitable<ConnectResult> answer_interactive(std::shared_ptr<Handshake> hs, std::vector<std::string> responses) {
  auto answering = interactive(hs, std::move(responses));
  auto answered = co_await std::move(answering);
  if (answered) co_return std::move(*answered);
  auto going_on = authenticate(hs);
  co_return co_await std::move(going_on);
}

ConnectResult Handshake::finish() {
  auto connection = std::shared_ptr<SshConnection>(new SshConnection());
  connection->host_ = request.host;
  connection->id_ = platform::uuid_v4_string();
  connection->verifier_ = request.verifier;
  connection->fingerprint_ = fingerprint;
  connection->algorithm_ = algorithm;
  connection->previous_ = request.previous;
  connection->proxy_ = request.proxy;
  connection->shared_ = request.shared;
  connection->session_ = session;
  connection->forward_permits_ = std::make_shared<kernel::Semaphore>(64);
  connection->last_used_ = Clock::now();
  return connection;
}

}  // namespace tarno::core::ssh::detail
