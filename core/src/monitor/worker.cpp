#include "tarno/core/monitor/worker.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/core/ssh/connection.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/shell.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::monitor::scripts {
extern const std::string_view kUnixCollector;
extern const std::string_view kWindowsCollector;
}  // namespace tarno::core::monitor::scripts

namespace tarno::core::monitor::worker {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Pipe = asio::posix::stream_descriptor;

std::string_view unix_script() { return scripts::kUnixCollector; }
std::string_view windows_script() { return scripts::kWindowsCollector; }

std::string unix_command() {
  const std::string quoted = text::quote_posix(unix_script());
  const std::string inner = "if command -v bash >/dev/null 2>&1; then exec bash --noprofile --norc -c " + quoted +
                            "; else exec sh -c " + quoted + "; fi";
  return "/bin/sh -c " + text::quote_posix(inner);
}

std::string powershell_command(std::string_view script) {
  return "powershell.exe -NoLogo -NoProfile -NonInteractive -Command \"Invoke-Expression "
         "([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
         text::base64::encode(script) + "')))\"";
}

std::string windows_command(std::string_view request) {
  std::string script = "[Console]::WriteLine('@ready');[Console]::Out.Flush();$req='";
  script.append(request);
  script += "';\n";
  script.append(windows_script());
  return powershell_command(script);
}

bool valid_request(std::string_view request) {
  if (request.empty() || request.front() != 'B') return false;
  constexpr std::string_view kOrder = "DPHAIN";
  std::size_t next = 0;
  for (char c : request.substr(1)) {
    auto at = kOrder.find(c, next);
    if (at == std::string_view::npos) return false;
    next = at + 1;
  }
  return true;
}

struct Worker::Impl {
  enum class Kind { local, ssh, scripted } kind = Kind::local;
  std::optional<kernel::Child> child;
  std::unique_ptr<Pipe> in;
  std::unique_ptr<Pipe> out;
  ssh::Channel channel;
  std::shared_ptr<Script> script;
  FrameBuffer buffer;
  std::size_t stderr_bytes = 0;
  bool windows = false;
  bool oneshot = false;

  ~Impl() {
    if (child) child->kill(SIGKILL);
  }

  asio::awaitable<std::expected<void, std::string>> write(std::string data) {
    switch (kind) {
      case Kind::local: {
        auto [ec, n] = co_await asio::async_write(*in, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
      }
      case Kind::ssh: {
        auto [ec, n] = co_await asio::async_write(channel, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
      }
      case Kind::scripted:
        script->written += data;
        co_return std::expected<void, std::string>{};
    }
    co_return std::expected<void, std::string>{};
  }

  std::expected<void, std::string> message(std::optional<ssh::ChannelEvent> event) {
    if (!event) return std::unexpected(std::string("Remote monitor unavailable"));
    switch (event->kind) {
      case ssh::ChannelEvent::Kind::data:
        buffer.append(event->bytes);
        break;
      case ssh::ChannelEvent::Kind::extended_data:
        stderr_bytes += event->bytes.size();
        if (stderr_bytes > kStderrLimit) return std::unexpected(std::string("Monitor stderr exceeds limit"));
        break;
      case ssh::ChannelEvent::Kind::eof:
      case ssh::ChannelEvent::Kind::closed:
        return std::unexpected(std::string("Remote monitor unavailable"));
      default:
        break;
    }
    return {};
  }

  asio::awaitable<std::expected<void, std::string>> read_more() {
    switch (kind) {
      case Kind::local: {
        char bytes[8192];
        auto [ec, n] = co_await out->async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(std::string("Monitor command exited"));
        if (ec) co_return std::unexpected(ec.message());
        buffer.append(std::string_view(bytes, n));
        co_return std::expected<void, std::string>{};
      }
      case Kind::ssh: {
        auto event = co_await channel.next_event();
        co_return message(std::move(event));
      }
      case Kind::scripted: {
        std::optional<ssh::ChannelEvent> event;
        if (!script->events.empty()) {
          event = std::move(script->events.front());
          script->events.pop_front();
        }
        co_return message(std::move(event));
      }
    }
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<std::string, std::string>> frame(std::string delimiter) {
    stderr_bytes = 0;
    for (;;) {
      if (buffer.over_limit()) co_return std::unexpected(std::string("Monitor output exceeds limit"));
      if (auto frame = buffer.take(delimiter)) co_return std::move(*frame);
      if (buffer.over_limit()) co_return std::unexpected(std::string("Monitor output exceeds limit"));
      auto reading = read_more();
      auto more = co_await std::move(reading);
      if (!more) co_return std::unexpected(std::move(more.error()));
    }
  }

  asio::awaitable<void> quit() {
    switch (kind) {
      case Kind::local: {
        auto writing = write("Q\n");
        (void)co_await std::move(writing);
        if (child) {
          auto waiting = child->wait();
          (void)co_await std::move(waiting);
        }
        break;
      }
      case Kind::ssh: {
        auto writing = write("Q\r\n");
        (void)co_await std::move(writing);
        auto eof = channel.send_eof();
        (void)co_await std::move(eof);
        auto closing = channel.close();
        (void)co_await std::move(closing);
        break;
      }
      case Kind::scripted:
        script->written += "Q\r\n";
        break;
    }
  }
};

Worker::Worker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

bool Worker::windows() const { return impl_->windows; }
bool Worker::oneshot() const { return impl_->oneshot; }
std::size_t Worker::pending() const { return impl_->buffer.size(); }

Worker Worker::scripted(std::shared_ptr<Script> script, bool windows) {
  auto impl = std::make_unique<Impl>();
  impl->kind = Impl::Kind::scripted;
  impl->script = std::move(script);
  impl->windows = windows;
  impl->oneshot = windows;
  return Worker(std::move(impl));
}

asio::awaitable<std::expected<Worker, std::string>> Worker::launch(std::string request,
                                                                   std::shared_ptr<ssh::SshConnection> connection,
                                                                   bool windows) {
  const std::string command = windows ? windows_command(request) : unix_command();
  if (windows && command.size() > kWindowsCommandLimit)
    co_return std::unexpected(std::string("Windows collector command exceeds supported length"));

  auto impl = std::make_unique<Impl>();
  impl->windows = windows;
  impl->oneshot = windows;
  if (!connection) {
    kernel::ProcessOptions options;
    options.argv = {"/bin/sh", "-c", command};
    options.in = kernel::Stdio::pipe();
    options.out = kernel::Stdio::pipe();
    options.err = kernel::Stdio::null();
    auto spawning = kernel::spawn_process(std::move(options));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error().message));
    impl->kind = Impl::Kind::local;
    impl->child.emplace(std::move(*spawned));
    auto executor = co_await asio::this_coro::executor;
    if (!impl->child->stdin_pipe()) co_return std::unexpected(std::string("monitor stdin"));
    if (!impl->child->stdout_pipe()) co_return std::unexpected(std::string("monitor stdout"));
    impl->in = std::make_unique<Pipe>(executor, impl->child->stdin_pipe().release());
    impl->out = std::make_unique<Pipe>(executor, impl->child->stdout_pipe().release());
  } else {
    impl->kind = Impl::Kind::ssh;
    auto opening = connection->channel();
    auto opened = co_await kernel::with_timeout(4s, std::move(opening));
    if (!opened) co_return std::unexpected(std::string("deadline has elapsed"));
    if (!*opened) co_return std::unexpected(std::move(opened->error().message));
    impl->channel = std::move(**opened);
    auto exec = impl->channel.request_exec(command);
    auto executed = co_await kernel::with_timeout(4s, std::move(exec));
    if (!executed) co_return std::unexpected(std::string("Monitor exec acknowledgement timed out"));
    if (!*executed) co_return std::unexpected(std::move(executed->error().message));
    if (!**executed) co_return std::unexpected(std::string("Monitor exec request was refused"));
  }

  Impl& live = *impl;
  auto reading = live.frame("@ready\n");
  auto ready = co_await kernel::with_timeout(6s, std::move(reading));
  if (!ready) {
    co_return std::unexpected("Monitor handshake timed out (Windows=" + std::string(windows ? "true" : "false") +
                              ", received=" + std::to_string(live.buffer.size()) + " bytes)");
  }
  if (!*ready) co_return std::unexpected(std::move(ready->error()));
  if (windows || (*ready)->find("@oneshot") != std::string::npos) live.oneshot = true;
  co_return Worker(std::move(impl));
}

asio::awaitable<std::expected<Worker, std::string>> Worker::start_request(
    std::string request, std::shared_ptr<ssh::SshConnection> connection) {
  auto unix_launch = launch(request, connection, false);
  auto unix_worker = co_await std::move(unix_launch);
  if (unix_worker || !connection) co_return std::move(unix_worker);
  auto windows_launch = launch(request, connection, true);
  auto windows_worker = co_await std::move(windows_launch);
  if (windows_worker) co_return std::move(windows_worker);
  // The Windows failure is the cause, kept under the context of both tries.
  co_return std::unexpected("Unix collector failed: " + unix_worker.error() +
                            "; Windows fallback failed: " + windows_worker.error());
}

asio::awaitable<std::expected<Frame, std::string>> Worker::sample(std::string request) {
  if (!impl_->windows) {
    auto writing = impl_->write(request + "\n");
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  auto reading = impl_->frame("@end\n");
  auto frame = co_await std::move(reading);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  Frame out;
  out.bytes = frame->size();
  out.text = text::utf8::lossy(*frame);
  co_return out;
}

asio::awaitable<std::expected<std::string, std::string>> Worker::frame(std::string delimiter) {
  auto reading = impl_->frame(std::move(delimiter));
  co_return co_await std::move(reading);
}

asio::awaitable<void> Worker::close() {
  if (!impl_) co_return;
  auto quitting = impl_->quit();
  auto quit = co_await kernel::with_timeout(1s, std::move(quitting));
  if (!quit && impl_->child) impl_->child->kill(SIGKILL);
}

}  // namespace tarno::core::monitor::worker
