/*
 * Runs a small HTTP or HTTPS server on the loopback interface that plays a cloud service for
 * tests: OAuth with PKCE, session, sync and profile routes. One background thread runs an
 * io_context; accept_loop() spawns a coroutine per connection, serve() reads requests in turn and
 * State::handle() turns each one into an Answer. The test thread changes and inspects the same
 * State through the MockCloud methods, with a mutex between the two threads. start() must come
 * first, and stop(), which the destructor also calls, ends the thread before the sockets are
 * closed. follow_authorize() plays the browser's part in the login by running curl.
 */
#include "tarno/testing/mock_cloud.hpp"

#include "tarno/testing/mock_cloud_profile.hpp"
#include "mock_cloud_sync.hpp"

// GCC 12 misreads Asio's coroutine frame allocation when a coroutine's ramp
// is inlined into its caller; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace tarno::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as values in a tuple instead of being thrown, so a broken connection ends its
// coroutine through a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Compares ASCII text without regard to case, as HTTP field names require. The casts matter:
// tolower() on a negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Base64url without padding. Three bytes become four characters, and a rest of one or two bytes
// becomes two or three. The single byte 0x61 gives the indices 24 and 16, thus "YQ".
std::string b64url(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The missing low bytes count as zero, and only the characters that carry input bits are
  // written.
  if (n - i == 1) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string b64url(std::string_view text) {
  return b64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The PKCE S256 transform: the hash of the verifier in unpadded base64url. The digest's 32 bytes
// are ten groups of three plus two bytes, so the result is 40 + 3 = 43 characters, the length
// route() demands of a challenge.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return b64url(digest, sizeof digest);
}

// 24 bytes divide evenly by three, so a token is 32 characters from the URL-safe alphabet and
// needs no escaping in a query or header.
std::string random_token() {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  return b64url(bytes, sizeof bytes);
}

// Gives -1 for anything that is not a hex digit; unescape() relies on that to tell a real escape
// from a stray percent sign.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: '+' is a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. A malformed
// or cut-off escape such as "%zz" or a final "%2" is kept as it stands rather than refused.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits a query or form body into pairs in their order, keeping duplicates. "a=1&b" gives ("a",
// "1") and ("b", ""). Splitting comes before unescaping, so an encoded "%26" or "%3D" stays inside
// its value.
std::vector<std::pair<std::string, std::string>> form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Only the first '=' separates, so a value may contain more of them. Without one, substr(0,
    // npos) takes the whole pair as the name.
    auto eq = pair.find('=');
    out.emplace_back(unescape(pair.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
  }
  return out;
}

// The first pair of that name wins. An absent name gives nullopt, which differs from a present but
// empty value; callers compare the optional directly with a string, and nullopt never equals one.
std::optional<std::string> member(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view n) {
  for (const auto& [k, v] : pairs)
    if (k == n) return v;
  return std::nullopt;
}

// What the authorize request promised under a code. The token request must match all three before
// tokens are issued.
struct Grant {
  std::string challenge;
  std::string redirect_uri;
  std::string client_id;
};

// A response still to be sent, along with how serve() should misbehave on the way. The delay is
// waited out first; then drop closes the connection unanswered, and silent holds it open without a
// word.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;
  bool silent = false;
  std::chrono::milliseconds delay{0};
};

}  // namespace

struct MockCloud::State {
  // The sockets of connections still served; the mock's own thread only,
  // and stop() once that thread has ended. Declared before the context,
  // whose frames leave this list as they go.
  std::set<tcp::socket*> open;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  std::uint64_t connections = 0;  // accepted so far; the mock's own thread only

  // Guards the state shared by the mock's thread and the test's thread. It is not recursive:
  // handle() holds it for the whole request, so route() and the token helpers below it must not
  // lock again.
  mutable std::mutex mutex;
  std::vector<MockRequest> log;
  // Path suffix and fault, tried in the order they were added.
  std::vector<std::pair<std::string, MockFault>> faults;
  MockAccount account;
  std::uint64_t expires_in = 3600;
  std::string token_type = "Bearer";
  // An answer set by the test in place of the workspace's own snapshot.
  std::optional<std::string> snapshot;
  // The sync side of the service: records, vault, sequence and generation, which route() consults
  // for the paths under /v1/ and /v2/spaces/.
  detail::MockWorkspace workspace;
  std::vector<std::string> forbidden;
  // One line per forbidden secret and request in which it was found, naming the method and path.
  std::vector<std::string> leaks;
  std::map<std::string, Grant> codes;     // unused authorization codes
  std::set<std::string> current_refresh;  // refresh tokens that still work
  std::set<std::string> access;           // access tokens that work
  // Tokens handed out by tokens_answer(), in order. Those put in through add_token() work too but
  // are not listed here.
  std::vector<std::string> issued_access;
  std::vector<std::string> revoked;
  MockProfile profile;

  // Builds a token in the three-part shape of a JWT, unsigned and with a fixed last part. The
  // random jti makes successive tokens for the same subject differ, which the rotation in
  // current_refresh depends on.
  std::string issue_refresh() {
    const nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
    const nlohmann::json claims = {{"jti", detail::random_uuid_text()}, {"sub", account.subject}};
    return b64url(header.dump()) + "." + b64url(claims.dump()) + ".sig";
  }

  // Issues a fresh pair and registers both halves as working. Earlier access tokens stay valid,
  // since nothing removes entries from the access set; expires_in is only reported to the client
  // and not enforced.
  Answer tokens_answer() {
    const std::string a = random_token();
    const std::string r = issue_refresh();
    access.insert(a);
    issued_access.push_back(a);
    current_refresh.insert(r);
    nlohmann::json body = {
        {"access_token", a}, {"refresh_token", r}, {"expires_in", expires_in}, {"token_type", token_type}};
    return Answer{200, body.dump(), {{"Content-Type", "application/json"}}};
  }

  static Answer error(unsigned status, std::string_view code) {
    return Answer{status, nlohmann::json{{"error", code}}.dump(), {{"Content-Type", "application/json"}}};
  }

  // Logs the request, looks for forbidden secrets, then applies the first ready fault or routes
  // normally. Logging comes first, so requests that a fault swallows still show up in requests().
  Answer handle(const MockRequest& req, std::string_view query) {
    std::lock_guard lock(mutex);
    log.push_back(req);
    for (const auto& secret : forbidden) {
      // The search covers the raw body, the raw target and the header values, before any
      // unescaping. A secret is reported once per request even if it occurs in several of these
      // places.
      bool seen = req.body.find(secret) != std::string::npos || req.target.find(secret) != std::string::npos;
      for (const auto& [name, value] : req.headers) seen = seen || value.find(secret) != std::string::npos;
      if (seen) leaks.push_back(secret + " in " + req.method + " " + req.path);
    }
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!req.path.ends_with(it->first)) continue;
      // A fault still skipping lets this request pass but counts it, and the search goes on to
      // later faults. With skip = 1 and times = 2, the first matching request is answered
      // normally, the second and third fail, and the fourth is normal again.
      if (it->second.skip > 0) {
        --it->second.skip;
        continue;
      }
      // Copied, because the erase below destroys the list entry. A times of zero is never counted
      // down, so such a fault stays until clear_faults().
      MockFault f = it->second;
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
      Answer a;
      a.delay = f.delay;
      a.drop = f.drop;
      a.silent = f.silent;
      // A fault with a status replaces the real answer and route() is not run, so the request has
      // no effect: a refresh token sent with it, for example, is not used up.
      if (f.status) {
        a.status = f.status;
        a.body = f.body.empty() ? "{}" : f.body;
        return a;
      }
      if (a.drop || a.silent) return a;
      // A fault that only delays still gets the real answer. Its effects on the state happen now,
      // before the wait, which serve() performs after the lock is released.
      Answer real = route(req, query);
      real.delay = f.delay;
      return real;
    }
    return route(req, query);
  }

  // Tries the routes from top to bottom and the first match answers, so order matters: the session
  // and fixed snapshot routes must precede the general /v1/ and /v2/spaces/ block. Paths are
  // mostly matched by suffix, so a prefix before them does no harm. The caller holds the mutex.
  Answer route(const MockRequest& req, std::string_view query) {
    const auto bearer = [&]() -> std::optional<std::string> {
      auto h = req.header("Authorization");
      if (!h || !h->starts_with("Bearer ")) return std::nullopt;
      // Cuts the seven characters of "Bearer ", so "Bearer abc" gives "abc". The scheme is matched
      // with exact case.
      return h->substr(7);
    };
    if (req.path.ends_with("/oauth/authorize") && req.method == "GET") {
      auto q = form(query);
      auto challenge = member(q, "code_challenge");
      auto redirect = member(q, "redirect_uri");
      auto state = member(q, "state");
      // A missing parameter fails these comparisons as well, since an empty optional differs from
      // any string. The dereferences further down rely on this check.
      if (member(q, "response_type") != "code" || member(q, "code_challenge_method") != "S256" || !challenge ||
          challenge->size() != 43 || !redirect || !state || !member(q, "client_id"))
        return error(400, "invalid_request");
      const std::string code = random_token();
      // Remembers the request under the new code, so that the token request can be checked against
      // it.
      codes[code] = Grant{*challenge, *redirect, *member(q, "client_id")};
      std::string location = *redirect + "?code=" + code + "&state=" + *state;
      return Answer{302, "", {{"Location", location}}};
    }
    if (req.path.ends_with("/oauth/token") && req.method == "POST") {
      auto f = form(req.body);
      auto grant = member(f, "grant_type");
      if (grant == "authorization_code") {
        auto code = member(f, "code");
        // A missing code is treated like an unknown one.
        auto it = code ? codes.find(*code) : codes.end();
        if (it == codes.end()) return error(400, "invalid_grant");
        Grant g = it->second;
        codes.erase(it);  // single use, whatever follows
        // A missing verifier is hashed as an empty string and so ends in the same invalid_grant as
        // a wrong one.
        if (s256(member(f, "code_verifier").value_or("")) != g.challenge ||
            member(f, "redirect_uri") != g.redirect_uri || member(f, "client_id") != g.client_id)
          return error(400, "invalid_grant");
        return tokens_answer();
      }
      if (grant == "refresh_token") {
        auto token = member(f, "refresh_token");
        // Rotation: erase() returns how many entries it removed, so a token works once, and a
        // second use or an unknown token gets invalid_grant.
        if (!token || !current_refresh.erase(*token)) return error(400, "invalid_grant");
        return tokens_answer();
      }
      return error(400, "unsupported_grant_type");
    }
    // Answers 200 even if the token is missing or unknown. The token is recorded for revoked() in
    // either of the latter's cases, and access tokens are left alone.
    if (req.path.ends_with("/oauth/revoke") && req.method == "POST") {
      auto token = member(form(req.body), "refresh_token");
      if (token) {
        revoked.push_back(*token);
        current_refresh.erase(*token);
      }
      return Answer{200, "", {}};
    }
    if ((req.path.ends_with("/v2/session") || req.path.ends_with("/v1/session")) && req.method == "GET") {
      auto token = bearer();
      if (!token || !access.count(*token)) return error(401, "invalid_token");
      nlohmann::json body = {{"subject", account.subject}};
      // The optional ids are left out of the JSON when unset, rather than sent as null.
      if (account.account_id) body["account_id"] = *account.account_id;
      if (account.personal_space_id) body["personal_space_id"] = *account.personal_space_id;
      return Answer{200, body.dump(), {{"Content-Type", "application/json"}}};
    }
    if (req.path.ends_with("/api/account/native-report") && req.method == "POST") {
      auto token = bearer();
      if (!token || !access.count(*token)) return error(401, "invalid_token");
      return Answer{204, "", {}};
    }
    // Applies only once set_snapshot() has been called; until then the request falls through to
    // the workspace.
    if (req.path.ends_with("/snapshot") && req.method == "GET" && snapshot) {
      auto token = bearer();
      if (!token || !access.count(*token)) return error(401, "invalid_token");
      return Answer{200, *snapshot, {{"Content-Type", "application/json"}}};
    }
    if (req.path.find("/v1/") != std::string::npos || req.path.find("/v2/spaces/") != std::string::npos) {
      auto token = bearer();
      auto sync = workspace.route(req, query);
      // An empty result means the workspace does not know the path, and the request goes on to the
      // profile routes instead of ending in a 401 here.
      if (sync) {
        if (!token || !access.count(*token)) return error(401, "invalid_token");
        return Answer{sync->status, std::move(sync->body), {{"Content-Type", "application/json"}}};
      }
    }
    const auto token = bearer();
    // The profile is told whether the token is valid and decides by itself what that means for the
    // path.
    if (auto a = profile.route(req.method, req.path, req.body, req.header("if-match"), token && access.count(*token),
                               account.account_id))
      return Answer{a->status, std::move(a->body), std::move(a->headers)};
    if (req.path.ends_with("/redirect")) return Answer{302, "", {{"Location", "/elsewhere"}}};
    if (req.path.ends_with("/kib")) return Answer{200, std::string(1024, 'k'), {{"Content-Type", "text/plain"}}};
    return error(404, "not_found");
  }
};

// Returns the first header of that name, whatever its case, or nullopt.
std::optional<std::string> MockRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

namespace {

// Serves one connection, plain or TLS, until the client closes it, an error occurs or a request
// asks not to keep it alive. The stream and state must outlive the coroutine; connection() owns
// the one, MockCloud the other.
template <class Stream>
asio::awaitable<void> serve(MockCloud::State* state, Stream& stream, std::uint64_t number) {
  // Kept across requests, since a read may already have taken in bytes of the next one. The
  // parser, by contrast, handles a single message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    // Pictures of a few MiB are uploaded; Beast's own limit is 1 MiB.
    bhttp::request_parser<bhttp::string_body> parser;
    // 8 << 20 is 8,388,608 bytes. A larger body makes the read fail, so the connection ends with
    // no answer and no log entry.
    parser.body_limit(8u << 20);
    auto reading = bhttp::async_read(stream, buffer, parser, kTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return;
    bhttp::request<bhttp::string_body> req = parser.release();
    MockRequest logged;
    logged.method = std::string(req.method_string());
    logged.target = std::string(req.target());
    const auto q = logged.target.find('?');
    logged.path = logged.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : logged.target.substr(q + 1);
    logged.body = req.body();
    logged.connection = number;
    for (const auto& field : req)
      logged.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    Answer a = state->handle(logged, query);
    // Waiting on a timer suspends only this coroutine; other connections on the same thread go on
    // being served.
    if (a.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, a.delay);
      auto waiting = timer.async_wait(kTuple);
      co_await std::move(waiting);
    }
    if (a.drop) co_return;
    if (a.silent) {
      // Long enough for a client's own timeout to strike first if it is under two minutes; after
      // that the connection is closed.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(120));
      auto waiting = timer.async_wait(kTuple);
      co_await std::move(waiting);
      co_return;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(a.status);
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is in place.
    res.prepare_payload();
    auto writing = bhttp::async_write(stream, res, kTuple);
    auto [wec, w] = co_await std::move(writing);
    if (wec || !req.keep_alive()) co_return;
  }
}

// Keeps the socket in the state's list while its connection is served.
struct Registered {
  MockCloud::State* state;
  tcp::socket* socket;
  Registered(MockCloud::State* s, tcp::socket* t) : state(s), socket(t) { state->open.insert(socket); }
  ~Registered() { state->open.erase(socket); }
};

// Owns the socket for the life of the connection. Registered is declared after the stream or
// socket it points to, so it is destroyed first and the open list never keeps a pointer to a dead
// socket.
asio::awaitable<void> connection(MockCloud::State* state, tcp::socket socket, std::uint64_t number) {
  if (state->tls) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *state->tls);
    // The socket has been moved into the stream, so the one inside the stream is registered, not
    // the emptied parameter.
    Registered registered(state, &stream.next_layer());
    auto shaking = stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    auto [ec] = co_await std::move(shaking);
    if (ec) co_return;
    auto serving = serve(state, stream, number);
    co_await std::move(serving);
    beast::error_code ignored;
    // Closes the TCP socket directly, without a TLS shutdown exchange.
    stream.next_layer().close(ignored);
  } else {
    Registered registered(state, &socket);
    auto serving = serve(state, socket, number);
    co_await std::move(serving);
  }
}

asio::awaitable<void> accept_loop(MockCloud::State* state) {
  for (;;) {
    auto accepting = state->acceptor.async_accept(kTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) co_return;
    // The number is taken before the connection runs, so the first is 1, and it ends up in
    // MockRequest::connection, where tests can see which requests shared a connection.
    asio::co_spawn(state->io, connection(state, std::move(socket), ++state->connections), asio::detached);
  }
}

}  // namespace

// Sets up the listener, then the thread. Setup errors, such as an unreadable certificate, come
// back as text. TLS is used only if both certificate and key are given.
std::expected<std::unique_ptr<MockCloud>, std::string> MockCloud::start(Options options) {
  auto state = std::make_shared<State>();
  try {
    if (options.cert && options.key) {
      state->tls.emplace(asio::ssl::context::tls_server);
      state->tls->use_certificate_chain_file(options.cert->string());
      state->tls->use_private_key_file(options.key->string(), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after bind(), so several mocks
    // can run side by side.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol());
    state->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state->acceptor.bind(endpoint);
    state->acceptor.listen();
    state->port = state->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("mock cloud: ") + e.what());
  }
  // Spawned before the thread starts, because run() returns at once when the context has no work;
  // the pending accept then keeps it going.
  asio::co_spawn(state->io, accept_loop(state.get()), asio::detached);
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  std::unique_ptr<MockCloud> out(new MockCloud());
  out->state_ = std::move(state);
  // base() reads the state through the new object, so this has to wait until state_ is set.
  out->state_->profile.set_origin(out->base());
  return out;
}

MockCloud::~MockCloud() { stop(); }

// May be called more than once: after the first call the thread is no longer joinable. It must not
// be called from the mock's own thread, which it joins. The state survives, so logs and tokens can
// still be read.
void MockCloud::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->io.stop();
  // From here on no other thread touches the sockets or the open list, so they can be used without
  // a lock.
  state_->thread.join();
  beast::error_code ignored;
  state_->acceptor.close(ignored);
  // Kept connections end too, so that a client sees the service gone
  // rather than an answer that never comes.
  for (tcp::socket* socket : state_->open) socket->close(ignored);
  // The coroutines still suspended go with their context.
  state_->io.restart();
  state_->io.poll();
}

std::uint16_t MockCloud::port() const { return state_->port; }
std::string MockCloud::base() const {
  return (state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

// Session answers follow the new account at once, while refresh tokens already issued keep the old
// subject.
void MockCloud::set_account(MockAccount account) {
  std::lock_guard lock(state_->mutex);
  state_->account = std::move(account);
}
void MockCloud::set_expires_in(std::uint64_t seconds) {
  std::lock_guard lock(state_->mutex);
  state_->expires_in = seconds;
}
void MockCloud::set_token_type(std::string type) {
  std::lock_guard lock(state_->mutex);
  state_->token_type = std::move(type);
}
// Faults for the same suffix queue up: the earliest one that is not skipping applies, and the next
// takes over when it is used up.
void MockCloud::fault(std::string path_suffix, MockFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.emplace_back(std::move(path_suffix), fault);
}
// The body is sent exactly as given and is not parsed, so a test can also serve malformed JSON.
void MockCloud::set_snapshot(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->snapshot = std::move(body);
}
void MockCloud::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}
void MockCloud::add_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->access.insert(std::move(token));
}
void MockCloud::forbid(std::string secret) {
  std::lock_guard lock(state_->mutex);
  state_->forbidden.push_back(std::move(secret));
}
std::vector<std::string> MockCloud::leaks() const {
  std::lock_guard lock(state_->mutex);
  return state_->leaks;
}
void MockCloud::set_sync(MockSyncSwitches switches) {
  std::lock_guard lock(state_->mutex);
  auto& w = state_->workspace;
  w.known_hosts = switches.known_hosts;
  w.extended_sync = switches.extended_sync;
  w.max_vault_format = switches.max_vault_format;
  w.reset_supported = switches.vault_reset;
}
void MockCloud::new_epoch() {
  std::lock_guard lock(state_->mutex);
  state_->workspace.new_epoch();
}
void MockCloud::compact() {
  std::lock_guard lock(state_->mutex);
  state_->workspace.compact();
}
// The workspace's latest sequence number, which put_record() also advances.
std::int64_t MockCloud::head() const {
  std::lock_guard lock(state_->mutex);
  return state_->workspace.sequence;
}
std::string MockCloud::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->workspace.generation;
}
std::vector<std::pair<std::string, std::string>> MockCloud::records() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, record] : state_->workspace.records) out.emplace_back(id, record.value.dump());
  return out;
}
std::optional<std::string> MockCloud::vault() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->workspace.vault) return std::nullopt;
  return state_->workspace.vault->dump();
}
// Replaces the vault without moving the sequence number. Text that is not JSON makes parse()
// throw.
void MockCloud::set_vault(std::string record) {
  std::lock_guard lock(state_->mutex);
  state_->workspace.vault = nlohmann::json::parse(record);
}
std::vector<std::string> MockCloud::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->workspace.refusals;
}
// Writes a record as if another client had done so. With head() at 7, the record gets version 8
// and head() becomes 8, whether the id is new or replaced. The kind is taken from the value if
// present; otherwise the record keeps the one it had.
void MockCloud::put_record(std::string id, std::string value) {
  std::lock_guard lock(state_->mutex);
  auto& w = state_->workspace;
  auto& record = w.records[id];
  record.version = ++w.sequence;
  record.value = nlohmann::json::parse(value);
  if (record.value.is_object() && record.value.contains("kind")) record.kind = record.value["kind"];
}
std::vector<MockRequest> MockCloud::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}
// Compares the path without its query string, in the order the requests arrived.
std::vector<MockRequest> MockCloud::requests_to(std::string_view path_suffix) const {
  std::lock_guard lock(state_->mutex);
  std::vector<MockRequest> out;
  for (const auto& r : state_->log)
    if (r.path.ends_with(path_suffix)) out.push_back(r);
  return out;
}
std::vector<std::string> MockCloud::revoked() const {
  std::lock_guard lock(state_->mutex);
  return state_->revoked;
}
// True while the refresh token could still be exchanged, so it turns false after a use or a
// revocation.
bool MockCloud::refresh_current(std::string_view token) const {
  std::lock_guard lock(state_->mutex);
  return state_->current_refresh.count(std::string(token)) > 0;
}
MockProfile& MockCloud::profile() { return state_->profile; }
std::vector<std::string> MockCloud::access_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued_access;
}

// Requests the authorize URL once and returns the target of the redirect, from which the caller
// can read code and state. The error text contains the headers received, or nothing after the
// colon if curl failed.
std::expected<std::string, std::string> follow_authorize(const std::string& url, const std::filesystem::path& ca) {
  // curl stands in for the browser; it must not follow the custom-scheme
  // Location itself.
  const std::string command =
      "curl -s -o /dev/null -D - --noproxy '*' --max-time 10 --cacert '" + ca.string() + "' '" + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::unexpected(std::string("cannot run curl"));
  std::string out;
  std::array<char, 4096> chunk{};
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  ::pclose(pipe);
  std::size_t pos = 0;
  while (pos < out.size()) {
    // Header lines end in "\r\n"; the split is at '\n' and the '\r' is removed afterwards, so it
    // does not end up in the returned URL.
    auto end = out.find('\n', pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "location:" is nine characters long, so a header with no value at all is passed over.
    if (line.size() > 9 && iequals(line.substr(0, 9), "location:")) {
      auto v = line.substr(9);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return std::unexpected("no redirect in: " + out);
}

}  // namespace tarno::testing
