/*
 * Sends HTTP/1.1 requests over plain TCP or TLS and reuses kept-alive connections.
 * cloud_http_builder prepares the shared TLS configuration, Builder::build checks it and makes a
 * client, and Client::send takes an idle connection or opens one, runs the exchange and gives the
 * connection back if the server allows. Idle connections are stored per execution context and
 * tagged with the client's pool, so they expire with the client. Failures come back as Error
 * values with a kind, and one deadline spans all attempts of a request.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "tarno/core/cloud/http.hpp"

namespace tarno::core::cloud::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Larger answers than this are refused rather than held in memory.
constexpr std::uint64_t kBodyLimit = 64ull << 20;
// Idle connections kept per origin.
constexpr std::size_t kIdlePerOrigin = 8;

// Compares byte by byte. The casts matter because std::tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Either plain or tls is set. The context is declared before the stream, so the stream is
// destroyed first. The buffer stays with the connection because a read may take in more bytes than
// one answer needs.
struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<asio::ssl::context> context;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  bool reused = false;
};

Error error(ErrorKind kind, std::string message) { return Error{kind, std::move(message), 0}; }

}  // namespace

// The client's identity towards the idle connections it leaves behind.
struct Client::Pool {};

namespace {

// Idle kept-alive connections live with the execution context their
// sockets belong to: a connection made under one context is never handed
// to a request running under another (its completions would wait for a
// context that may not be running), and the context closes them when it
// shuts down, before its reactor goes.
class IdleConnections : public asio::execution_context::service {
 public:
  using key_type = IdleConnections;
  static asio::execution_context::id id;

  explicit IdleConnections(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Searches from the back, so the most recently returned connection is tried first. Both origin
  // and owner must match, which keeps one client from using another's connections.
  std::unique_ptr<Connection> take(const std::shared_ptr<Client::Pool>& owner, std::string_view origin) {
    std::lock_guard lock(mutex_);
    sweep();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin != origin || it->owner.lock() != owner) continue;
      auto c = std::move(it->connection);
      // A reverse iterator's base() is one past its element, so stepping on first gives the
      // forward iterator to the element itself: with three entries, rbegin() leads to index 2.
      idle_.erase(std::next(it).base());
      c->reused = true;
      return c;
    }
    return nullptr;
  }

  // The count is per client and origin. When eight are already idle, the connection is not stored
  // and closes as its pointer goes out of scope.
  void give(const std::shared_ptr<Client::Pool>& owner, std::string origin, std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    sweep();
    std::size_t kept = 0;
    for (const auto& e : idle_)
      if (e.origin == origin && e.owner.lock() == owner) ++kept;
    if (kept >= kIdlePerOrigin) return;
    c->reused = false;
    idle_.push_back(Entry{owner, std::move(origin), std::move(c)});
  }

 private:
  struct Entry {
    // Weak, so that idle connections do not keep a pool alive. A pool lasts as long as its client
    // or a send still holding a copy.
    std::weak_ptr<Client::Pool> owner;
    std::string origin;
    std::unique_ptr<Connection> connection;
  };

  // Connections of clients that are gone are closed.
  void sweep() {
    std::erase_if(idle_, [](const Entry& e) { return e.owner.expired(); });
  }

  void shutdown() override {
    std::vector<Entry> closing;
    {
      // Entries are swapped out under the lock and destroyed after it is released, so sockets are
      // not closed while the mutex is held.
      std::lock_guard lock(mutex_);
      closing.swap(idle_);
    }
  }

  std::mutex mutex_;
  std::vector<Entry> idle_;
};

asio::execution_context::id IdleConnections::id;

}  // namespace

// Names match without regard to case, and only the first of several fields with the same name is
// returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

Error status_error(unsigned status) {
  return Error{ErrorKind::status, "HTTP status " + std::to_string(status), status};
}

// The configuration is held through a shared pointer, so copies of the builder and the clients
// made from it share one instance.
std::expected<Builder, Error> cloud_http_builder(Duration timeout) {
  auto config = kernel::tls::client_config();
  if (!config) return std::unexpected(error(ErrorKind::tls, config.error().message));
  Builder b;
  b.timeout = timeout;
  b.tls = std::make_shared<const kernel::tls::ClientConfig>(std::move(*config));
  return b;
}

// Refuses default header values containing CR, LF or NUL, which would break the header's framing,
// so such a mistake shows up before a request is made.
std::expected<std::shared_ptr<Client>, Error> Builder::build() const {
  if (!tls) return std::unexpected(error(ErrorKind::tls, "no TLS client configuration"));
  for (const auto& h : default_headers) {
    for (char c : h.value)
      if (c == '\r' || c == '\n' || c == '\0')
        return std::unexpected(error(ErrorKind::protocol, "invalid header value for " + h.name));
  }
  return std::make_shared<Client>(*this);
}

Client::Client(Builder builder) : builder_(std::move(builder)), pool_(std::make_shared<Pool>()) {}
Client::~Client() = default;

namespace {

// Resolves, connects and, for https, completes the handshake. url and tls are references, so the
// caller has to keep both alive until the coroutine finishes.
asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> connect(
    const Url& url, const kernel::tls::ClientConfig& tls, std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  std::string host = url.host();
  // URLs write IPv6 hosts in brackets, but the resolver wants the bare address: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto resolving = resolver.async_resolve(host, std::to_string(url.effective_port()), kTuple);
  auto [rec, endpoints] = co_await std::move(resolving);
  if (rec) co_return std::unexpected(error(ErrorKind::connect, "could not resolve " + host + ": " + rec.message()));
  auto c = std::make_unique<Connection>();
  const bool secure = url.scheme() == "https";
  if (!secure && url.scheme() != "http")
    co_return std::unexpected(error(ErrorKind::url, "unsupported URL scheme " + url.scheme()));
  if (secure) {
    // The asio context takes ownership of the handle it is given and releases it on destruction.
    c->context = std::make_unique<asio::ssl::context>(tls.share_native_handle());
    c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, *c->context);
  } else {
    c->plain = std::make_unique<beast::tcp_stream>(executor);
  }
  // Expiry and socket options belong to the TCP stream, which lies beneath the TLS stream when
  // there is one. The deadline set here covers the handshake as well as the connect.
  beast::tcp_stream& lowest = secure ? beast::get_lowest_layer(*c->tls) : *c->plain;
  lowest.expires_at(deadline);
  auto connecting = lowest.async_connect(endpoints, kTuple);
  auto [cec, endpoint] = co_await std::move(connecting);
  if (cec)
    co_return std::unexpected(error(ErrorKind::connect, "could not connect to " + url.origin() + ": " + cec.message()));
  lowest.socket().set_option(tcp::no_delay(true));
  if (secure) {
    // Has to come before the handshake, which uses the session as it is set up at that moment.
    if (auto named = kernel::tls::prepare_connection(c->tls->native_handle(), url.host()); !named)
      co_return std::unexpected(error(ErrorKind::tls, named.error().message));
    auto shaking = c->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    auto [hec] = co_await std::move(shaking);
    if (hec) co_return std::unexpected(error(ErrorKind::tls, "TLS handshake failed: " + hec.message()));
  }
  co_return std::move(c);
}

struct Exchanged {
  Response response;
  bool keep = false;
};

// wrote_nothing_back tells send whether the failure came before any answer. It is set for a failed
// write and for a read that ended with zero bytes. The request is passed by const reference, so it
// is intact for another attempt.
template <class Stream>
asio::awaitable<std::expected<Exchanged, Error>> exchange(Stream& stream, beast::flat_buffer& buffer,
                                                          const bhttp::request<bhttp::string_body>& req,
                                                          bool& wrote_nothing_back, std::uint64_t body_limit) {
  auto writing = bhttp::async_write(stream, req, kTuple);
  auto [wec, written] = co_await std::move(writing);
  if (wec) {
    wrote_nothing_back = true;
    co_return std::unexpected(error(ErrorKind::connect, "could not send the request: " + wec.message()));
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Set before reading, as Beast would otherwise apply its own default limit.
  parser.body_limit(body_limit);
  auto reading = bhttp::async_read(stream, buffer, parser, kTuple);
  auto [rec, read] = co_await std::move(reading);
  if (rec) {
    wrote_nothing_back = read == 0;
    // A TLS peer that closes without close_notify reads as a truncated
    // stream: the same closed connection as a plain end of stream.
    const bool closed = rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
                        rec == asio::error::connection_reset || rec == asio::ssl::error::stream_truncated;
    co_return std::unexpected(
        error(closed ? ErrorKind::connect : ErrorKind::protocol, "could not read the answer: " + rec.message()));
  }
  auto res = parser.release();
  Exchanged out;
  out.response.status = res.result_int();
  for (const auto& field : res)
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.response.body = std::move(res.body());
  // Follows the answer's HTTP version and Connection field, so the server decides whether the
  // connection can be used again.
  out.keep = res.keep_alive();
  co_return out;
}

}  // namespace

// Merges headers, builds the request and runs up to three attempts. The pool and the TLS
// configuration are copied into the coroutine, so they last through its suspensions.
asio::awaitable<std::expected<Response, Error>> Client::send(Request request) {
  const Duration limit = request.timeout.value_or(builder_.timeout);
  auto pool = pool_;
  auto tls = builder_.tls;
  std::vector<Header> headers = builder_.default_headers;
  for (auto& h : request.headers) headers.push_back(std::move(h));

  // Covers the request's own headers too, which build() could not have seen.
  for (const auto& h : headers)
    for (char c : h.value)
      if (c == '\r' || c == '\n' || c == '\0')
        co_return std::unexpected(error(ErrorKind::protocol, "invalid header value for " + h.name));
  if (!request.url.has_host()) co_return std::unexpected(error(ErrorKind::url, "the URL has no host"));

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(request.url.target());
  req.version(11);
  std::string host = request.url.host();
  if (request.url.port()) host += ":" + std::to_string(*request.url.port());
  req.set(bhttp::field::host, host);
  // insert adds a field and does not replace one, so a name found in both the defaults and the
  // request is sent twice, default first.
  for (const auto& h : headers) req.insert(h.name, h.value);
  // An empty POST or PUT still goes through prepare_payload, which gives it a Content-Length of 0;
  // a GET without a body gets none.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }
  const std::string origin = request.url.origin();
  const Url url = request.url;

  // The stream's own expiry enforces the deadline on every step, since the
  // TLS stream's operations do not all stop when cancelled.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto run = [](std::shared_ptr<Pool> pool, std::shared_ptr<const kernel::tls::ClientConfig> tls, Url url,
                std::string origin, bhttp::request<bhttp::string_body> req,
                std::chrono::steady_clock::time_point deadline,
                std::uint64_t body_limit) -> asio::awaitable<std::expected<Response, Error>> {
    // A kept-alive connection the server has closed in the meantime fails
    // before any answer; the request then goes once more on a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto executor = co_await asio::this_coro::executor;
      // The idle store is looked up through the running executor's context, so the sockets it
      // hands out belong to that context.
      auto& idle = asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
      std::unique_ptr<Connection> c = idle.take(pool, origin);
      if (!c) {
        auto connecting = connect(url, *tls, deadline);
        auto made = co_await std::move(connecting);
        if (!made) co_return std::unexpected(std::move(made.error()));
        c = std::move(*made);
      }
      bool nothing_back = false;
      beast::tcp_stream& lowest = c->tls ? beast::get_lowest_layer(*c->tls) : *c->plain;
      // Set again for a pooled connection, which was stored without an expiry.
      lowest.expires_at(deadline);
      std::expected<Exchanged, Error> got;
      if (c->tls) {
        auto exchanging = exchange(*c->tls, c->buffer, req, nothing_back, body_limit);
        got = co_await std::move(exchanging);
      } else {
        auto exchanging = exchange(*c->plain, c->buffer, req, nothing_back, body_limit);
        got = co_await std::move(exchanging);
      }
      if (!got) {
        // Only a pooled connection that failed before any answer is worth another try; a fresh one
        // reports its error at once. The next round asks the pool again, so it may get another
        // idle connection.
        if (c->reused && nothing_back) continue;
        co_return std::unexpected(std::move(got.error()));
      }
      if (got->keep) {
        // The deadline belonged to this request and must not stay on a connection that is about to
        // sit idle.
        lowest.expires_never();
        idle.give(pool, origin, std::move(c));
      }
      co_return std::move(got->response);
    }
    co_return std::unexpected(error(ErrorKind::connect, "the connection was closed"));
  };
  // A request can lower the limit but not raise it: asking for 100 MiB still gives 64 MiB.
  const std::uint64_t body_limit = request.body_limit ? std::min(*request.body_limit, kBodyLimit) : kBodyLimit;
  auto running = run(pool, tls, url, origin, std::move(req), deadline, body_limit);
  auto result = co_await std::move(running);
  // An expired stream surfaces as a connect, TLS or protocol error, so a failure at or after the
  // deadline is reported as a timeout. An answer that did arrive is returned even if it is late.
  if (!result && std::chrono::steady_clock::now() >= deadline)
    co_return std::unexpected(error(ErrorKind::timeout, "the request to " + origin + " timed out"));
  co_return result;
}

}  // namespace tarno::core::cloud::http
