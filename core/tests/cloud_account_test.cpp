// The cloud account's pieces against the mock cloud service: URLs, the
// HTTP client (redirects, deadlines, no proxy, kept-alive connections),
// PKCE and the sign-in flow's checks, token and session answers, refresh,
// revocation and the device identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarno/core/cloud/device.hpp"
#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/cloud/schedule.hpp"
#include "tarno/core/cloud/url.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/test_ca.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::cloud {
namespace {

namespace asio = boost::asio;
using testing::MockCloud;

// One runtime for the whole test, so that kept-alive connections are
// reused from one call to the next.
asio::io_context& runtime() {
  static asio::io_context io;
  return io;
}

template <class T>
T run(asio::awaitable<T> op) {
  auto& io = runtime();
  // When io.run() runs out of work it leaves the context stopped; without restart the next run
  // would return at once and future.get() would wait for a result nobody delivers.
  io.restart();
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return future.get();
}

oauth::Profile profile_for(const std::string& base) {
  // The issuer ends in a slash and the resource does not; oauth::service adds the missing one.
  return {base + "/id/", base + "/sync", "tarno-desktop", "app.tarno.desktop:/oauth2redirect"};
}

TEST(CloudUrl, NormalFormAndParts) {
  // Scheme and host go to lower case, an empty path becomes a slash and a port is dropped when it
  // is the scheme's default: 443 goes for https, 80 for http, 8443 stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://127.0.0.1:80/a", "http://127.0.0.1/a"},
      {"https://h:8443/x?y=1", "https://h:8443/x?y=1"},
      {"APP.TARNO.DESKTOP:/oauth2redirect", "app.tarno.desktop:/oauth2redirect"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->text(), c.out) << c.in;
  }
  EXPECT_FALSE(Url::parse("not a url"));
  EXPECT_FALSE(Url::parse("https://"));
  auto custom = Url::parse("app.tarno.desktop:/oauth2redirect");
  EXPECT_FALSE(custom->has_host());
  EXPECT_EQ(custom->path(), "/oauth2redirect");
  EXPECT_EQ(Url::parse("https://h:444/p")->origin(), "https://h:444");
  EXPECT_EQ(form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

// Boost.URL reads past the end of an authority that RFC 3986 would refuse;
// such a text is refused, and every text that parses reads back to itself.
TEST(CloudUrl, TextIsAFixedPoint) {
  struct Case {
    const char* in;
    bool parses;
  } cases[] = {
      {"y://R:://R:?", false},
      {"http://R:80:/", false},
      {"https://h:1x/p", false},
      {"y://R:1:", false},
      {"y://a@b@c", false},
      {"y://[::1]x", false},
      {"y://R:%31", false},
      {"e30://&9756ABDED7730:AP7://&7", false},
      {"y://R:?", true},
      {"y://R:", true},
      {"y://@R", true},
      {"http://R::80@h/a", true},
      {"HTTP://U:P@Host:0080", true},
      {"https://[::1]:8443?#", true},
      {"y:R//x", true},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.in);
    EXPECT_EQ(url.has_value(), c.parses) << c.in << (url ? " read as " + url->text() : "");
    if (!url) continue;
    auto again = Url::parse(url->text());
    ASSERT_TRUE(again) << c.in << " -> " << url->text() << ": " << again.error();
    EXPECT_EQ(again->text(), url->text()) << c.in;
    EXPECT_EQ(again->host(), url->host()) << c.in;
    EXPECT_EQ(again->port(), url->port()) << c.in;
    EXPECT_EQ(again->path(), url->path()) << c.in;
  }
}

TEST(CloudProfile, EndpointsServiceAndLegacy) {
  oauth::Profile p{"https://acc.test/id/", "https://sync.test/base", "c", "app.tarno.desktop:/oauth2redirect"};
  EXPECT_EQ(oauth::endpoint(p, "token")->path(), "/id/oauth/token");
  EXPECT_EQ(oauth::service(p)->text(), "https://sync.test/base/");
  // A slash already there is not doubled, and a bare host gets the path of one slash.
  p.resource = "https://sync.test/base/";
  EXPECT_EQ(oauth::service(p)->text(), "https://sync.test/base/");
  p.resource = "https://sync.test";
  EXPECT_EQ(oauth::service(p)->path(), "/");
  oauth::Profile q = p;
  // Profiles are not normalised before they are compared: q differs from p by the issuer's last
  // slash alone.
  q.issuer = "https://acc.test/id";
  EXPECT_FALSE(p == q);
  // A time before the epoch gives 0; a plain conversion of -5 to an unsigned type would give a
  // huge number instead.
  EXPECT_EQ(oauth::seconds_since_epoch(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

// RFC 7636 Appendix B.
TEST(CloudPkce, Rfc7636AppendixB) {
  EXPECT_EQ(oauth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CloudFlow, BeginChecksInOrder) {
  const oauth::Profile good{"https://acc.test:8443/id/", "https://sync.test/", "c",
                            "app.tarno.desktop:/oauth2redirect"};
  // Each case changes one member of a fresh copy of good, so the message can be traced to that
  // member. A client id may have 128 characters but not 129, and app.tarno.sbx is accepted as a
  // redirect scheme beside app.tarno.desktop.
  struct Case {
    std::function<void(oauth::Profile&)> change;
    const char* message;  // empty: passes
  } cases[] = {
      {[](auto& p) { p.issuer = "http://acc.test/"; }, "Use the configured HTTPS cloud endpoint"},
      {[](auto& p) { p.issuer = "https://u@acc.test/"; }, "Use the configured HTTPS cloud endpoint"},
      {[](auto& p) { p.issuer = "https://acc.test/?q"; }, "Use the configured HTTPS cloud endpoint"},
      {[](auto& p) { p.issuer = "https://acc.test/#f"; }, "Use the configured HTTPS cloud endpoint"},
      {[](auto& p) { p.resource = "http://sync.test/"; }, "Use the configured HTTPS cloud endpoint"},
      {[](auto& p) { p.redirect_uri = "app.tarno.desktop://host/oauth2redirect"; }, "Invalid Tarno login callback"},
      {[](auto& p) { p.redirect_uri = "app.tarno.desktop:/oauth2redirect/"; }, "Invalid Tarno login callback"},
      {[](auto& p) { p.redirect_uri = "app.other:/oauth2redirect"; }, "Invalid Tarno login callback"},
      {[](auto& p) { p.redirect_uri = "app.tarno.desktop:/oauth2redirect?x"; }, "Invalid Tarno login callback"},
      {[](auto& p) { p.redirect_uri = "app.tarno.sbx:/oauth2redirect"; }, ""},
      {[](auto& p) { p.client_id = ""; }, "Invalid Tarno login client"},
      {[](auto& p) { p.client_id = std::string(129, 'c'); }, "Invalid Tarno login client"},
      {[](auto& p) { p.client_id = std::string(128, 'c'); }, ""},
  };
  for (const auto& c : cases) {
    oauth::Profile p = good;
    c.change(p);
    auto begun = oauth::Flow::begin(p);
    if (*c.message == '\0') {
      EXPECT_TRUE(begun) << (begun ? "" : begun.error().message);
    } else {
      ASSERT_FALSE(begun) << c.message;
      EXPECT_EQ(begun.error().message, c.message);
    }
  }
  auto begun = oauth::Flow::begin(good);
  ASSERT_TRUE(begun);
  const Url& url = begun->second;
  EXPECT_EQ(url.path(), "/id/oauth/authorize");
  auto pairs = form_decode(*url.query());
  std::vector<std::string> names;
  for (auto& [n, v] : pairs) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "resource", "scope", "state",
                                             "code_challenge", "code_challenge_method"}));
  EXPECT_NE(url.query()->find("scope=openid+offline_access+tarno.sync.read"), std::string::npos);
  // 43 characters is what 32 bytes take in base64url without padding: thirty bytes make 40
  // characters and the last two make 3.
  EXPECT_EQ(begun->first.state.size(), 43u);
  EXPECT_EQ(begun->first.verifier.size(), 43u);
  // Only the challenge goes into the URL; the verifier stays in the Flow until the code is
  // exchanged. Index 6 relies on the order of names checked above.
  EXPECT_EQ(pairs[6].second, oauth::code_challenge(begun->first.verifier));
}

TEST(CloudFlow, CallbackChecks) {
  oauth::Profile p{"https://acc.test/", "https://sync.test/", "c", "app.tarno.desktop:/oauth2redirect"};
  auto begun = oauth::Flow::begin(p);
  ASSERT_TRUE(begun);
  const oauth::Flow& flow = begun->first;
  const std::string base = p.redirect_uri;
  const std::string st = "state=" + flow.state;
  // One flow serves all the cases, as code only reads it. A repeated parameter is an invalid
  // response even when both copies agree, an error beside a valid code still refuses it, and a
  // wrong or missing state is a matter of the callback. The last case has a right code and state
  // and fails on length alone.
  struct Case {
    std::string callback;
    const char* message;
  } cases[] = {
      {base + "?code=abc&" + st, ""},
      {base + "?" + st + "&code=abc&error=x", "Invalid Tarno sign-in response"},
      {base + "?code=abc&" + st + "&" + st, "Invalid Tarno sign-in response"},
      {base + "?code=a&code=b&" + st, "Invalid Tarno sign-in response"},
      {base + "?code=abc&state=other", "Invalid Tarno sign-in callback"},
      {base + "?code=abc", "Invalid Tarno sign-in callback"},
      {base + "?code=abc&" + st + "#frag", "Invalid Tarno sign-in callback"},
      {"app.tarno.desktop:/other?code=abc&" + st, "Invalid Tarno sign-in callback"},
      {base + "?code=&" + st, "Missing Tarno authorization code"},
      {base + "?" + st, "Missing Tarno authorization code"},
      {base + "?code=abc&" + st + "&pad=" + std::string(8193, 'x'), "Tarno sign-in expired"},
  };
  for (const auto& c : cases) {
    auto code = flow.code(c.callback);
    if (*c.message == '\0') {
      ASSERT_TRUE(code) << code.error().message;
      EXPECT_EQ(code->view(), "abc");
    } else {
      ASSERT_FALSE(code) << c.callback.substr(0, 120);
      EXPECT_EQ(code.error().message, c.message) << c.callback.substr(0, 120);
    }
  }
  std::string exact = base + "?code=abc&" + st + "&p=";
  // Pads the callback to 8192 characters exactly, the longest accepted; the size is taken before
  // the padding is added, so one more x goes over.
  exact += std::string(8192 - exact.size(), 'x');
  EXPECT_TRUE(flow.code(exact));
  EXPECT_EQ(flow.code(exact + "x").error().message, "Tarno sign-in expired");
  // The second argument is the time of the callback: a flow is still good 599 seconds after
  // created and expired at 600.
  EXPECT_TRUE(flow.code(base + "?code=abc&" + st, flow.created + std::chrono::seconds(599)));
  EXPECT_EQ(flow.code(base + "?code=abc&" + st, flow.created + std::chrono::seconds(600)).error().message,
            "Tarno sign-in expired");

  // A redirect URI the parser writes back otherwise never matches.
  oauth::Profile caps = p;
  caps.redirect_uri = "APP.TARNO.DESKTOP:/oauth2redirect";
  // begin lets the upper-case scheme through; the refusal comes at the callback, whose parsed form
  // is in lower case and so is not the text in the profile.
  auto upper = oauth::Flow::begin(caps);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->first.code(caps.redirect_uri + "?code=a&state=" + upper->first.state).error().message,
            "Invalid Tarno sign-in callback");
}

TEST(CloudTokens, TokenAnswers) {
  // 1000 is given as the present time, so expires_in 60 leads to the expiry 1060.
  auto read = [](std::string body) { return oauth::read_token_response(body, 1000); };
  auto ok = read(R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"BEARER"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->expiry, 1060u);
  EXPECT_FALSE(ok->verified);
  // The type is compared without regard to case but not trimmed: BEARER passes above, and a
  // trailing blank fails here. An empty token or a lifetime of 0 is refused like a wrong type.
  for (const char* body : {R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"mac"})",
                           R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"bearer "})",
                           R"({"access_token":"a","refresh_token":"","expires_in":60,"token_type":"Bearer"})",
                           R"({"access_token":"","refresh_token":"r","expires_in":60,"token_type":"Bearer"})",
                           R"({"access_token":"a","refresh_token":"r","expires_in":0,"token_type":"Bearer"})"})
    EXPECT_EQ(read(body).error().message, "Invalid Tarno token response") << body;
  auto missing = read(R"({"access_token":"a","expires_in":60,"token_type":"Bearer"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message, "Invalid Tarno token response");
  EXPECT_NE(missing.error().message.find("refresh_token"), std::string::npos);
  // Adding 1000 would pass the largest 64-bit value by 385 and wrap to 384, a time long gone; the
  // sum stays at the maximum instead.
  auto huge =
      read(R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551000,"token_type":"Bearer"})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->expiry, std::numeric_limits<std::uint64_t>::max());

  oauth::Tokens t;
  // The margin is 30 seconds, the bound included: 1030 is 30 ahead of 1000 and counts as soon,
  // 1031 does not.
  t.expiry = 1030;
  EXPECT_TRUE(t.expires_soon(1000));
  t.expiry = 1031;
  EXPECT_FALSE(t.expires_soon(1000));
  auto stored = json::read_text<oauth::Tokens>(R"({"access":"a","refresh":"r","expiry":5})");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->verified);
}

TEST(CloudTokens, RefreshId) {
  // The id is the jti member of the token's second part. The other parts play no role in reading
  // it: h and s are no real header or signature, and the form without a third part gives an id as
  // well.
  const std::string payload = text::base64url::encode(std::string(R"({"jti":"8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})"));
  oauth::Tokens t;
  t.refresh = "h." + payload + ".s";
  ASSERT_TRUE(t.refresh_id());
  EXPECT_EQ(t.refresh_id()->text(), "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  t.refresh = "h." + payload;
  EXPECT_TRUE(t.refresh_id());
  t.refresh = "nodots";
  EXPECT_FALSE(t.refresh_id());
  t.refresh = "h." + payload + "=.s";
  EXPECT_FALSE(t.refresh_id());
  t.refresh = "h." + text::base64url::encode(std::string(R"({"jti":"nope"})")) + ".s";
  EXPECT_FALSE(t.refresh_id());
}

TEST(CloudSession, Answers) {
  const char* a = "2f0b3a52-6d0e-4f6c-9f5a-7c1d2e3f4a5b";
  const char* b = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // A null pointer leaves its member out of the body altogether, which is not the same as writing
  // null.
  auto body = [](std::string subject, const char* x, const char* y) {
    json::Value v{{"subject", subject}};
    if (x) v["account_id"] = x;
    if (y) v["personal_space_id"] = y;
    return v.dump();
  };
  EXPECT_TRUE(oauth::read_session(body("s", a, b), false));
  EXPECT_TRUE(oauth::read_session(body(std::string(512, 's'), a, b), false));
  // Refused are a subject of 513 bytes or none, one id used for both account and space, a missing
  // space id and the all-zero UUID.
  for (const auto& bad : {body(std::string(513, 's'), a, b), body("", a, b), body("s", a, a), body("s", a, nullptr),
                          body("s", "00000000-0000-0000-0000-000000000000", b)})
    EXPECT_EQ(oauth::read_session(bad, false).error().message, "Invalid Tarno account identity") << bad;
  // The true allows the ids to be missing; the result then holds no account_id and the caller must
  // be ready for that.
  auto legacy = oauth::read_session(body("s", nullptr, nullptr), true);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->account_id);
}

TEST(CloudDevice, Names) {
  auto name = [](std::string text) { return vantel::accepted_name(json::Value{{"device_name", text}}); };
  EXPECT_EQ(name("  Office Mac \t"), "Office Mac");
  EXPECT_EQ(name(std::string(256, 'm')), std::string(256, 'm'));
  // The limit of 256 counts after trimming: this text has 258 characters and passes.
  EXPECT_EQ(name(" " + std::string(256, 'm') + " "), std::string(256, 'm'));
  EXPECT_FALSE(name(std::string(257, 'm')));
  EXPECT_FALSE(name("    "));
  EXPECT_FALSE(name("a\tb"));
  // C2 85 is U+0085, a control character in UTF-8, refused inside a name but trimmed at its ends.
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would become part of it.
  EXPECT_FALSE(
      name("a\xC2\x85"
           "b"));
  EXPECT_EQ(name("\xC2\x85Mac\xC2\x85"), "Mac");
  EXPECT_FALSE(vantel::accepted_name(json::Value{{"device_name", 5}}));
  vantel::Device d{*Uuid::parse("8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "Büro?"};
  auto headers = vantel::device_headers(d);
  EXPECT_EQ(headers[0].value, "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  // The name travels as base64url of its UTF-8 bytes, which keeps the ü out of the header. The
  // question mark makes the last six bits 63, written as an underscore here and as a slash in
  // standard base64.
  EXPECT_EQ(headers[1].value, "QsO8cm8_");
}

TEST(CloudDevice, TestClientAddresses) {
  for (const char* ok : {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"}) EXPECT_TRUE(test_client(ok)) << ok;
  for (const char* bad : {"https://127.0.0.1:8080/", "http://localhost:8080/", "http://127.0.0.1/",
                          "http://127.0.0.1:80/", "http://127.0.0.1:8080/x", "http://127.0.0.1:8080/?q",
                          "http://127.0.0.1:8080/#f", "http://u@127.0.0.1:8080/"}) {
    auto got = test_client(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "Use the loopback URL of an SSH port forward") << bad;
  }
}

TEST(CloudSchedule, Activity) {
  Schedule s;
  const auto t0 = Schedule::Clock::now();
  // A fresh schedule asks for a request at once, a second later it does not, and after 61 seconds
  // it does again; with the second argument true that time is also stored in foreground_request.
  EXPECT_TRUE(s.activity(t0, false, false));
  EXPECT_FALSE(s.activity(t0 + std::chrono::seconds(1), false, false));
  EXPECT_TRUE(s.activity(t0 + std::chrono::seconds(61), true, false));
  EXPECT_EQ(s.foreground_request, t0 + std::chrono::seconds(61));
  Schedule u;
  // A request is due in 300 seconds with a backoff of 120. Activity with the second argument true
  // still returns false but brings both down to 60; with the third true as well it returns true
  // and clears next.
  u.next = t0 + std::chrono::seconds(300);
  u.backoff = std::chrono::seconds(120);
  EXPECT_FALSE(u.activity(t0, true, false));
  EXPECT_EQ(*u.next, t0 + std::chrono::seconds(60));
  EXPECT_EQ(u.backoff, std::chrono::seconds(60));
  EXPECT_TRUE(u.activity(t0, true, true));
  EXPECT_FALSE(u.next);
}

// ---- Against the mock service ----

class CloudMock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the CA has to exist before it can issue the server's certificate, and
    // SSL_CERT_FILE, OpenSSL's variable for its root file, is set before the client is built. A
    // failed ASSERT ends SetUp, and gtest then skips the test body.
    auto ca = testing::TestCa::create(dir.path(), "cloud-ca");
    ASSERT_TRUE(ca) << ca.error();
    auto cert = ca->issue(dir.path(), "cloud");
    ASSERT_TRUE(cert) << cert.error();
    root = ca->root();
    ::setenv("SSL_CERT_FILE", root.c_str(), 1);
    auto started = MockCloud::start({cert->cert, cert->key});
    ASSERT_TRUE(started) << started.error();
    mock = std::move(*started);
    auto builder = http::cloud_http_builder(std::chrono::seconds(8));
    ASSERT_TRUE(builder);
    client = *builder->build();
  }
  // The environment belongs to the whole process, so the root file of this fixture must not be
  // left to later tests.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::expected<http::Response, http::Error> get(const std::string& path, http::Client* with = nullptr) {
    http::Request r;
    r.url = *Url::parse(mock->base() + path);
    return run((with ? *with : *client).send(std::move(r)));
  }

  // A full sign-in against the mock: authorize, callback, finish.
  std::pair<oauth::Account, oauth::Tokens> sign_in() {
    // EXPECT and not ASSERT, since a fatal gtest assertion needs a function that returns void.
    auto begun = oauth::Flow::begin(profile_for(mock->base()));
    EXPECT_TRUE(begun);
    auto location = testing::follow_authorize(begun->second.text(), root);
    EXPECT_TRUE(location) << location.error();
    auto done = run(oauth::finish(*client, std::move(begun->first), *location));
    EXPECT_TRUE(done) << done.error().message;
    return std::move(*done);
  }

  // Members are destroyed from the last to the first, so the client and the mock are gone before
  // dir, which holds the certificate files.
  testing::TempDir dir;
  std::filesystem::path root;
  std::unique_ptr<MockCloud> mock;
  std::shared_ptr<http::Client> client;
};

TEST_F(CloudMock, RedirectIsReturnedAndConnectionsAreKept) {
  auto got = get("/redirect");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 302u);
  EXPECT_EQ(got->header("location"), "/elsewhere");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get("/kib"));
  EXPECT_TRUE(mock->requests_to("/elsewhere").empty());
  // All four went over the one connection.
  for (const auto& r : mock->requests()) EXPECT_EQ(r.connection, 1u);
}

// A connection kept alive under one runtime stays with it: a request run
// under another makes its own instead of waiting for completions that only
// the first, idle runtime would deliver.
TEST_F(CloudMock, KeptConnectionStaysWithItsRuntime) {
  auto send_under = [&](asio::io_context& io) {
    http::Request r;
    r.url = *Url::parse(mock->base() + "/kib");
    auto future = asio::co_spawn(io, client->send(std::move(r)), asio::use_future);
    // An earlier run_for may have left this context stopped, so it is restarted; the 30 seconds
    // turn a completion that never comes into a failed test, not a hang.
    io.restart();
    io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Returns before get, which would block for good on a future that is not ready.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    auto got = future.get();
    EXPECT_TRUE(got) << got.error().message;
    return got.has_value();
  };
  asio::io_context first;
  asio::io_context second;
  // Taking turns gives the log indexes 0 and 2 to the first context, 1 and 3 to the second; each
  // pair must share a connection.
  ASSERT_TRUE(send_under(first));
  ASSERT_TRUE(send_under(second));
  ASSERT_TRUE(send_under(first));
  ASSERT_TRUE(send_under(second));
  auto log = mock->requests_to("/kib");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].connection, log[2].connection);
  EXPECT_EQ(log[1].connection, log[3].connection);
  EXPECT_NE(log[0].connection, log[1].connection);
}

// A kept connection the server closes without answering is given up and
// the request goes once more on a new one; on a new connection the same
// drop is the caller's failure, of the network class.
TEST_F(CloudMock, DroppedKeptConnectionIsRetriedOnANewOne) {
  // Leaves a kept connection behind, without which the drop below would hit a new one and not be
  // retried.
  ASSERT_TRUE(get("/kib"));
  mock->fault("/kib", {.drop = true});
  auto again = get("/kib");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body.size(), 1024u);
  auto log = mock->requests_to("/kib");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_NE(log[2].connection, log[1].connection);

  auto builder = http::cloud_http_builder(std::chrono::seconds(8));
  // A new client has no kept connection, so its first request meets the drop on a new one and the
  // failure reaches the caller.
  auto fresh = *builder->build();
  mock->fault("/kib", {.drop = true});
  auto dropped = get("/kib", fresh.get());
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().network()) << dropped.error().message;
}

TEST_F(CloudMock, ProxyEnvironmentChangesNothing) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // A client that heeded the variables would go to port 9 of the loopback and fail. They are
  // removed before the assertion, because a fatal one returns at once and would leave them set.
  auto got = get("/kib");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body.size(), 1024u);
}

TEST_F(CloudMock, SilentServerFailsAtTheDeadline) {
  auto builder = http::cloud_http_builder(std::chrono::seconds(10));
  auto device = *builder->build();
  mock->fault("/kib", {.silent = true});
  const auto start = std::chrono::steady_clock::now();
  auto got = get("/kib", device.get());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().network());
  // The lower bound shows that the deadline of 10 seconds ended the request and not an early
  // failure; the upper one leaves no room for a second full wait.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(CloudMock, RefusedConnectIsNetworkClass) {
  http::Request r;
  r.url = *Url::parse("https://127.0.0.1:9/");
  auto got = run(client->send(std::move(r)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().network());
}

TEST_F(CloudMock, SignInExchangesCodeOnceAndChecksSession) {
  auto [account, tokens] = sign_in();
  EXPECT_EQ(account.subject, "https://accounts.test#user-1");
  EXPECT_TRUE(account.account_id);
  // finish reads the session but leaves verified unset; that flag is the work of oauth::verify.
  EXPECT_FALSE(tokens.verified);
  EXPECT_TRUE(tokens.refresh_id());
  auto form = mock->requests_to("/oauth/token").back().body;
  EXPECT_EQ(form.rfind("grant_type=authorization_code&code=", 0), 0u) << form;
  EXPECT_NE(form.find("&code_verifier="), std::string::npos);
  EXPECT_NE(form.find("&redirect_uri=app.tarno.desktop%3A%2Foauth2redirect&client_id=tarno-desktop&resource="),
            std::string::npos)
      << form;
  auto session = mock->requests_to("/sync/v2/session");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].header("Authorization"), "Bearer " + tokens.access);
}

TEST_F(CloudMock, RefreshRotatesAndStatusesCarry) {
  auto [account, tokens] = sign_in();
  auto fresh = run(oauth::refresh(*client, account.profile, tokens));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_NE(fresh->refresh, tokens.refresh);
  auto form = mock->requests_to("/oauth/token").back().body;
  EXPECT_EQ(form.rfind("grant_type=refresh_token&refresh_token=", 0), 0u);
  EXPECT_NE(form.find("&client_id=tarno-desktop&resource="), std::string::npos);
  // The old refresh token was rotated away.
  auto again = run(oauth::refresh(*client, account.profile, tokens));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 400u);
  mock->fault("/oauth/token", {.status = 401});
  EXPECT_EQ(run(oauth::refresh(*client, account.profile, *fresh)).error().status, 401u);
  mock->fault("/oauth/token", {.status = 500});
  EXPECT_EQ(run(oauth::refresh(*client, account.profile, *fresh)).error().status, 500u);
  bool verified = false;
  // verify writes its finding into the tokens it is given, so it gets a copy and fresh stays as it
  // was.
  oauth::Tokens mine = *fresh;
  auto checked = run(oauth::verify(*client, account, mine));
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked);
  EXPECT_TRUE(mine.verified);
  (void)verified;
  oauth::Account other = account;
  other.subject = "someone else";
  // Another subject is an answer, not an error: the result holds false, and the verified set just
  // above is taken back.
  auto differs = run(oauth::verify(*client, other, mine));
  ASSERT_TRUE(differs);
  EXPECT_FALSE(*differs);
  EXPECT_FALSE(mine.verified);
}

TEST_F(CloudMock, ExpiresInGivesTheExpiry) {
  mock->set_expires_in(31);
  // The clock is read on both sides of the sign-in because a second may turn while it runs; the
  // expiry must lie between the two plus 31.
  const auto before = oauth::now();
  auto [account, tokens] = sign_in();
  const auto after = oauth::now();
  EXPECT_GE(tokens.expiry, before + 31);
  EXPECT_LE(tokens.expiry, after + 31);
  // 31 s ahead is not expiring, 30 s ahead is.
  EXPECT_FALSE(tokens.expires_soon(tokens.expiry - 31));
  EXPECT_TRUE(tokens.expires_soon(tokens.expiry - 30));
}

TEST_F(CloudMock, RevocationBodyIsTheRefreshTokenOnly) {
  auto [account, tokens] = sign_in();
  run(oauth::revoke_session(*client, account.profile, tokens));
  auto revokes = mock->requests_to("/id/oauth/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body, "refresh_token=" + form_encode(tokens.refresh));
  EXPECT_FALSE(revokes[0].header("Authorization"));
  EXPECT_FALSE(mock->refresh_current(tokens.refresh));
  // A refused or unreachable revocation ends all the same.
  mock->fault("/oauth/revoke", {.status = 500});
  run(oauth::revoke_session(*client, account.profile, tokens));
  oauth::Profile gone = account.profile;
  gone.issuer = "https://127.0.0.1:9/";
  run(oauth::revoke_session(*client, gone, tokens));
}

TEST_F(CloudMock, SnapshotHeaders) {
  auto [account, tokens] = sign_in();
  auto base = *Url::parse(mock->base() + "/sync/v1/");
  ASSERT_TRUE(run(snapshot(tokens.access, client, base)));
  // snapshot leaves the category header out, while an empty set below is sent as none: no choice
  // and an empty choice stay distinct.
  auto req = mock->requests_to("/snapshot").back();
  EXPECT_EQ(req.header("x-tarno-known-hosts"), "1");
  EXPECT_EQ(req.header("x-tarno-extended-sync"), "1");
  EXPECT_FALSE(req.header("x-tarno-sync-categories"));
  ASSERT_TRUE(run(enrollment_snapshot(tokens.access, std::set<protocol::sync::Category>{}, client, base, false)));
  req = mock->requests_to("/snapshot").back();
  EXPECT_EQ(req.header("x-tarno-sync-categories"), "none");
  EXPECT_EQ(req.header("x-tarno-known-hosts"), "0");
  EXPECT_EQ(req.header("x-tarno-extended-sync"), "0");
  using protocol::sync::Category;
  // The last argument, true here, turns known-hosts from 0 to 1; the chosen categories are joined
  // by commas.
  ASSERT_TRUE(run(
      enrollment_snapshot(tokens.access, std::set{Category::hosts, Category::host_fingerprints}, client, base, true)));
  req = mock->requests_to("/snapshot").back();
  EXPECT_EQ(req.header("x-tarno-sync-categories"), "hosts,host_fingerprints");
  EXPECT_EQ(req.header("x-tarno-known-hosts"), "1");
}

TEST(CloudPending, KeychainAccountPerDataDirectory) {
  // Each data directory has its own id and gets the same one when asked again, so a pending login
  // can be found after a restart; the part after the prefix has the length of 32 bytes in unpadded
  // base64url.
  auto a = oauth::pending_cloud_login_id("/data/one");
  auto b = oauth::pending_cloud_login_id("/data/two");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("sync-login:").size() + 43);
  EXPECT_EQ(a, oauth::pending_cloud_login_id("/data/one"));
}

}  // namespace
}  // namespace tarno::core::cloud
