// The shared adb server: endpoint from the environment, the long device
// list, and the one start of a server when nothing listens.
#include "tarno/core/android/server.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "keldaron/client/error.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::android::server {

namespace asio = boost::asio;
using protocol::RpcError;
using namespace std::chrono_literals;

// A variable that is unset, empty or not valid UTF-8 reads as absent, so configure() falls back to
// its default instead of failing on it.
Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value || !text::utf8::valid(value)) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// Accepts plain decimal from 1 to 65535 with an optional leading plus: "+5037" gives 5037, while
// "", "+", "0" and "50a" give none. The range check sits inside the loop so that a long string of
// digits is refused before the value can overflow: "65536" fails on its last digit.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The ":1" is a dummy port, there because the parser wants a full socket address. The parsed IP
// must equal the input text, so only the spelling the parser itself yields is accepted. IPv6
// passes solely as the literal "::1".
bool loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  const auto address = parse_socket_address(std::string(host) + ":1");
  return address && !address->v6 && address->ip.starts_with("127.") && address->ip == host;
}

}  // namespace

// ADB_SERVER_SOCKET, when present, decides alone, and the address and port variables are then not
// read. "tcp:5038" keeps the host localhost. "tcp:[::1]:5038" splits into "[::1]" and "5038", is
// checked as "::1" and ends as "[::1]:5038".
std::expected<Endpoint, std::string_view> configure(const Environment& env) {
  std::string host = "localhost";
  std::string port = "5037";
  if (auto socket = env("ADB_SERVER_SOCKET")) {
    const std::string_view value = *socket;
    if (value.starts_with("localfilesystem:")) {
      const std::filesystem::path path(std::string(value.substr(16)));
      if (!path.is_absolute()) return std::unexpected(kBadAddress);
      // Without a launch address devices() never tries to start a server for a Unix socket.
      return Endpoint{AdbServer::unix_socket(path), std::nullopt};
    }
    if (!value.starts_with("tcp:")) return std::unexpected(kBadAddress);
    const std::string_view rest = value.substr(4);
    // The last colon is the separator, since an IPv6 host has colons of its own.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      port = std::string(rest);
    } else {
      host = std::string(rest.substr(0, colon));
      port = std::string(rest.substr(colon + 1));
    }
  } else {
    if (auto h = env("ANDROID_ADB_SERVER_ADDRESS")) host = *h;
    if (auto p = env("ANDROID_ADB_SERVER_PORT")) port = *p;
  }
  const auto number = port_number(port);
  if (!number) return std::unexpected(kBadAddress);
  // Brackets come off so that the loopback check sees the bare host; they go back on below when
  // the host holds a colon, to keep it apart from the port.
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  if (!loopback(bare)) return std::unexpected(kBadAddress);
  std::string address;
  if (bare.find(':') != std::string_view::npos) {
    address += '[';
    address += bare;
    address += ']';
  } else {
    address += bare;
  }
  address += ':';
  address += std::to_string(*number);
  std::string text = "tcp:";
  text += address;
  return Endpoint{AdbServer::tcp(address), std::move(text)};
}

// Only the presence of the variable counts; an empty value also means sandboxed.
bool sandboxed() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

// Candidates are tried in order: the SDK variables, the SDK under the home directory, PATH, then
// two fixed places. The first that is a regular file with an execute bit wins. stat follows
// symbolic links, so a link to the program is good too.
std::optional<std::filesystem::path> find_adb() {
  std::vector<std::filesystem::path> candidates;
  const auto raw = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  if (auto v = raw("ANDROID_HOME")) candidates.push_back(std::filesystem::path(*v) / "platform-tools/adb");
  if (auto v = raw("ANDROID_SDK_ROOT")) candidates.push_back(std::filesystem::path(*v) / "platform-tools/adb");
  if (auto v = raw("HOME")) candidates.push_back(std::filesystem::path(*v) / "Library/Android/sdk/platform-tools/adb");
  if (auto v = raw("PATH")) {
    std::string_view rest = *v;
    for (;;) {
      const auto colon = rest.find(':');
      // On the last entry the colon is npos and substr takes all that remains. Empty and relative
      // entries are skipped, so the current directory is never searched: "/usr/bin::bin" adds only
      // /usr/bin/adb.
      const std::filesystem::path dir(std::string(rest.substr(0, colon)));
      if (dir.is_absolute()) candidates.push_back(dir / "adb");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  candidates.emplace_back("/opt/homebrew/bin/adb");
  candidates.emplace_back("/usr/local/bin/adb");
  for (const auto& path : candidates) {
    // An SDK variable that is empty or relative yields a relative path, which is dropped here.
    if (!path.is_absolute()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return path;
  }
  return std::nullopt;
}

// True only for the two errors that mean nothing listens at the endpoint. This answer is what
// permits a server start, so other I/O errors must not count.
bool absent(const keldaron::client::AdbClientError& error) {
  const auto* io = std::get_if<keldaron::client::AdbClientError::ServerIo>(&error.value);
  if (!io) return false;
  using keldaron::transport::IoErrorKind;
  return io->error.kind == IoErrorKind::NotFound || io->error.kind == IoErrorKind::ConnectionRefused;
}

// The environment is read once, here. A bad address does not fail the creation; it is kept and
// reported by each devices() call.
std::shared_ptr<SharedAdb> SharedAdb::configured(bool sandboxed, const Environment& env) {
  return std::shared_ptr<SharedAdb>(new SharedAdb(configure(env), sandboxed));
}

namespace {

constexpr std::string_view kDevicesService = "host:devices-l";

RpcError unavailable() { return RpcError("android_adb_unavailable", "Could not reach the configured ADB server."); }

RpcError failed(const keldaron::client::AdbClientError& error) {
  return absent(error) ? unavailable() : adb_error(error);
}

Listing listing(const AdbServer& server, const keldaron::protocol::Bytes& reply) {
  const std::string text = keldaron::client::server::lossy_utf8(reply.span());
  return Listing{server, parse_devices(text)};
}

}  // namespace

// The inner optional is empty in one case: a sandboxed process that finds no server. Errors travel
// in the outer expected.
asio::awaitable<std::expected<std::optional<Listing>, RpcError>> SharedAdb::devices() {
  if (!endpoint_) co_return std::unexpected(invalid(std::string(kBadAddress)));
  // This refers into the object itself, so the SharedAdb must outlive the awaited call.
  const Endpoint& endpoint = *endpoint_;
  auto querying = endpoint.server.query(std::string(kDevicesService));
  auto first = co_await std::move(querying);
  if (first) co_return listing(endpoint.server, *first);
  // Tested before the launch branch, so that a sandboxed process never starts a server.
  if (sandboxed_ && absent(first.error())) co_return std::nullopt;
  if (absent(first.error()) && endpoint.launch_address) {
    auto started = start_and_query(endpoint);
    co_return co_await std::move(started);
  }
  co_return std::unexpected(failed(first.error()));
}

// The guard lives to the end of the coroutine, so callers pass through query, launch and requery
// one at a time. The endpoint must have a launch address, which devices() checks before it calls.
asio::awaitable<std::expected<std::optional<Listing>, RpcError>> SharedAdb::start_and_query(const Endpoint& endpoint) {
  auto locking = start_lock_.lock();
  auto guard = co_await std::move(locking);
  // Another caller may have started one while this one waited.
  auto querying = endpoint.server.query(std::string(kDevicesService));
  auto second = co_await std::move(querying);
  if (second) co_return listing(endpoint.server, *second);
  // A server that answers with some other error is there already, and a second one is not started.
  if (!absent(second.error())) co_return std::unexpected(failed(second.error()));
  const auto program = find_adb();
  if (!program)
    co_return std::unexpected(
        RpcError("android_adb_missing", "Install Android SDK Platform-Tools or start your existing ADB server."));
  kernel::ProcessOptions options;
  options.argv = {program->string(), "-L", *endpoint.launch_address, "server"};
  options.in = kernel::Stdio::null();
  options.out = kernel::Stdio::null();
  options.err = kernel::Stdio::null();
  auto spawning = kernel::spawn_process(std::move(options));
  auto child = co_await std::move(spawning);
  if (!child) co_return std::unexpected(adb_error_text(child.error().message));
  // The server forks itself into the background; the launcher exits once
  // it listens. Its status says nothing we act on, and the reaper takes it.
  auto waiting = kernel::with_timeout(5s, child->wait());
  (void)co_await std::move(waiting);
  // This query alone decides whether the start worked; running out the five seconds is not itself
  // an error.
  auto requery = endpoint.server.query(std::string(kDevicesService));
  auto third = co_await std::move(requery);
  if (third) co_return listing(endpoint.server, *third);
  co_return std::unexpected(failed(third.error()));
}

}  // namespace tarno::core::android::server
