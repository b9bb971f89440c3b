/*
 * An SSH server on libssh whose answers to port forwarding requests a test can choose, delay or
 * refuse. One thread runs State::loop(), which accepts clients, answers their messages and does
 * all the work on the session. The public methods that touch the session pass a closure to that
 * thread through on_thread() and wait for it, so the session itself needs no lock. The request
 * counters are atomic and are read directly.
 */
#include "tarno/testing/scripted_ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <libssh/libssh.h>
#include <libssh/server.h>

// The message API is the one that lets a reply wait: a message taken with
// ssh_message_get stays ours until we answer and free it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tarno::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ScriptedSshServer::State {
  ssh_bind bind = nullptr;
  ssh_key authorized = nullptr;
  int listen_fd = -1;
  // The loop polls the read end, wake[0]. A byte written to wake[1] ends its poll early when a
  // task is queued or the server is stopping.
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Guards the queue alone. Tasks run without it.
  std::mutex tasks_lock;
  std::deque<std::function<void()>> tasks;

  // The server thread's own.
  ssh_session session = nullptr;
  // Forward and cancel requests not yet answered, oldest first. Each message is owned here until
  // release_held() answers and frees it or end_session() frees it.
  std::deque<ssh_message> held;
  Reply forward_reply = Reply::success;
  Reply cancel_reply = Reply::success;

  std::atomic<int> forwards{0};
  std::atomic<int> cancels{0};

  // The thread must be joined before this runs, since it uses these members. When start() fails
  // early no thread exists yet, and the checks skip whatever was not made.
  ~State() {
    if (authorized) ssh_key_free(authorized);
    if (bind) ssh_bind_free(bind);
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  Reply reply_to(ssh_message m) const {
    return ssh_message_subtype(m) == SSH_GLOBAL_REQUEST_TCPIP_FORWARD ? forward_reply : cancel_reply;
  }

  // Replies go out in the order the requests came: one held request holds
  // back every later one.
  void release_held() {
    // Suppose a forward and then a cancel are held, with forwards on silence and cancels on
    // success. Nothing goes out, because the front request blocks the queue. Once forwards are set
    // to success, both are answered in turn.
    while (!held.empty() && reply_to(held.front()) != Reply::silence) {
      ssh_message m = held.front();
      held.pop_front();
      if (reply_to(m) == Reply::success)
        ssh_message_global_request_reply_success(m, static_cast<std::uint16_t>(ssh_message_global_request_port(m)));
      else
        ssh_message_reply_default(m);
      ssh_message_free(m);
    }
  }

  void end_session() {
    if (!session) return;
    // The held messages are freed while their session still exists, and dropped from the queue so
    // that none is answered on a later session.
    for (ssh_message m : held) ssh_message_free(m);
    held.clear();
    ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
  }

  bool wait_readable(std::chrono::milliseconds limit) const {
    pollfd p{ssh_get_fd(session), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

  void handle(ssh_message m) {
    const int type = ssh_message_type(m);
    const int subtype = ssh_message_subtype(m);
    if (type == SSH_REQUEST_GLOBAL &&
        (subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD || subtype == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD)) {
      // Counted on arrival, before any reply, so a test can see a request that is being held in
      // silence.
      ++(subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD ? forwards : cancels);
      held.push_back(m);
      release_held();
      return;
    }
    ssh_message_reply_default(m);
    ssh_message_free(m);
  }

  void pump() {
    if (!session) return;
    while (ssh_message m = ssh_message_get(session)) handle(m);
    if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) end_session();
  }

  // Key exchange and login in blocking mode, then the session is served
  // without blocking from the loop.
  void accept_client() {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ssh_session s = ssh_new();
    // libssh reads this option through a pointer to long, so the type matters. It bounds the
    // blocking key exchange and login, during which the loop serves nothing else.
    long seconds = 10;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    if (ssh_bind_accept_fd(bind, s, fd) != SSH_OK || ssh_handle_key_exchange(s) != SSH_OK) {
      ssh_free(s);
      return;
    }
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
    bool in = false;
    while (!in) {
      ssh_message m = ssh_message_get(s);
      if (!m) break;
      if (ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_PUBLICKEY &&
          ssh_key_cmp(ssh_message_auth_pubkey(m), authorized, SSH_KEY_CMP_PUBLIC) == 0) {
        // Public key login comes in two steps. The client may first ask whether the key would do,
        // without a signature, and gets a go-ahead. Only a request whose signature libssh has
        // checked arrives as VALID and logs in.
        switch (ssh_message_auth_publickey_state(m)) {
          case SSH_PUBLICKEY_STATE_NONE:
            ssh_message_auth_reply_pk_ok_simple(m);
            break;
          case SSH_PUBLICKEY_STATE_VALID:
            ssh_message_auth_reply_success(m, 0);
            in = true;
            break;
          default:
            ssh_message_reply_default(m);
        }
      } else {
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    if (!in) {
      ssh_free(s);
      return;
    }
    ssh_set_blocking(s, 0);
    // A new client replaces the current one only after it has logged in, so a failed attempt
    // leaves the old session and its counts as they were.
    end_session();
    session = s;
    forwards = 0;
    cancels = 0;
  }

  void run_tasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(tasks_lock);
      // Taking the whole queue in one swap keeps the lock short, so other threads can queue work
      // while a task runs.
      now.swap(tasks);
    }
    for (auto& task : now) task();
  }

  void loop() {
    while (!stopping) {
      // poll ignores a negative descriptor, so the third entry does nothing while there is no
      // session.
      pollfd fds[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {-1, POLLIN, 0}};
      if (session) fds[2].fd = ssh_get_fd(session);
      ::poll(fds, 3, 100);
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      run_tasks();
      if (fds[1].revents & POLLIN) accept_client();
      pump();
    }
    // A task queued just before the stop still runs here, as its caller is waiting for it. It
    // comes before end_session() so that it finds the session in place.
    run_tasks();
    end_session();
  }

  // Opens a forwarded-tcpip channel to the client, sends the given bytes and collects what comes
  // back until the client ends the channel. It runs on the server thread and keeps the loop
  // waiting meanwhile.
  std::expected<Opened, std::string> open_forwarded(const std::string& address, std::uint16_t port,
                                                    const std::string& send) {
    if (!session) return std::unexpected("no client session");
    ssh_channel channel = ssh_channel_new(session);
    // One deadline covers both phases: if the open takes 4 s, about 6 s remain for reading.
    const auto until = Clock::now() + 10s;
    int rc = SSH_AGAIN;
    while ((rc = ssh_channel_open_reverse_forward(channel, address.c_str(), port, "127.0.0.1", 40000)) == SSH_AGAIN &&
           Clock::now() < until)
      wait_readable(50ms);
    if (rc == SSH_AGAIN) {
      ssh_channel_free(channel);
      return std::unexpected("the client never answered the channel open");
    }
    Opened opened;
    // A refusal by the client is a result with accepted false, not an error. Errors are kept for a
    // missing session and for no answer at all.
    opened.accepted = rc == SSH_OK;
    if (opened.accepted) {
      if (!send.empty()) ssh_channel_write(channel, send.data(), static_cast<std::uint32_t>(send.size()));
      char buffer[4096];
      while (!ssh_channel_is_eof(channel) && !ssh_channel_is_closed(channel) && Clock::now() < until) {
        const int n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 0);
        if (n == SSH_ERROR) break;
        if (n > 0)
          opened.received.append(buffer, static_cast<std::size_t>(n));
        else
          wait_readable(50ms);
      }
      ssh_channel_close(channel);
    }
    ssh_channel_free(channel);
    return opened;
  }
};

std::expected<std::unique_ptr<ScriptedSshServer>, std::string> ScriptedSshServer::start(
    const std::string& authorized_key) {
  auto state = std::make_unique<State>();
  std::istringstream fields(authorized_key);
  std::string type, base64;
  // Takes the first two fields of a public key line, the type and the base64 data, and ignores a
  // trailing comment.
  fields >> type >> base64;
  if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &state->authorized) != SSH_OK)
    return std::unexpected("unreadable authorized key: " + authorized_key);

  ssh_key host_key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &host_key) != SSH_OK) return std::unexpected("no host key");
  state->bind = ssh_bind_new();
  // The bind owns the key from here on.
  if (ssh_bind_options_set(state->bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK) {
    ssh_key_free(host_key);
    return std::unexpected("host key refused");
  }

  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one and getsockname() reads it back.
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listen_fd, 16) != 0 ||
      ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    return std::unexpected("no loopback listener");
  state->port = ntohs(addr.sin_port);
  // The read end has to be non-blocking, because the loop drains it until a read finds nothing.
  if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected("no wake pipe");

  std::unique_ptr<ScriptedSshServer> server(new ScriptedSshServer());
  server->state_ = std::move(state);
  // The thread starts last, when nothing more can fail. It holds a plain pointer to the State,
  // which stays at its address when the unique_ptr moves and lives until the destructor has joined
  // the thread.
  server->state_->thread = std::thread([s = server->state_.get()] { s->loop(); });
  return server;
}

ScriptedSshServer::~ScriptedSshServer() {
  // The flag is set before the byte is written, so the loop sees it when it wakes.
  state_->stopping = true;
  (void)!::write(state_->wake[1], "x", 1);
  state_->thread.join();
}

std::uint16_t ScriptedSshServer::port() const { return state_->port; }

// Runs work on the server thread and returns when it is done. It must not be called from that
// thread, which would then wait for itself. The task captures locals by reference, which holds
// because this frame stays until the promise is set.
void ScriptedSshServer::on_thread(std::function<void()> work) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(state_->tasks_lock);
    state_->tasks.push_back([&] {
      work();
      done.set_value();
    });
  }
  (void)!::write(state_->wake[1], "x", 1);
  finished.wait();
}

void ScriptedSshServer::set_forward_replies(Reply reply) {
  on_thread([this, reply] {
    state_->forward_reply = reply;
    // Requests already held are looked at again at once, so leaving silence answers them without a
    // new message from the client.
    state_->release_held();
  });
}

void ScriptedSshServer::set_cancel_replies(Reply reply) {
  on_thread([this, reply] {
    state_->cancel_reply = reply;
    state_->release_held();
  });
}

int ScriptedSshServer::forward_requests() const { return state_->forwards; }
int ScriptedSshServer::cancel_requests() const { return state_->cancels; }

std::expected<ScriptedSshServer::Opened, std::string> ScriptedSshServer::open_forwarded(const std::string& address,
                                                                                        std::uint16_t port,
                                                                                        const std::string& send) {
  std::expected<Opened, std::string> out;
  on_thread([&] { out = state_->open_forwarded(address, port, send); });
  return out;
}

// Ends the connection but not the server, which goes on accepting clients. The request counts stay
// readable until the next client logs in.
void ScriptedSshServer::drop_session() {
  on_thread([this] { state_->end_session(); });
}

}  // namespace tarno::testing
