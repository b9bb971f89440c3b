#pragma once
// The real tarnod beside the HTTPS mock of the cloud service: a CA of the
// test's own, the mock on a certificate of it, and the daemon trusting that
// CA with no proxy; with the helpers the cloud tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "running_tarnod.hpp"
#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/oauth.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/sqlite_cli.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::daemon::testing {

class CloudTarnodTest : public TarnodTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto ca = tarno::testing::TestCa::create(dir.path(), "cloud-ca");
    ASSERT_TRUE(ca) << ca.error();
    auto cert = ca->issue(dir.path(), "cloud");
    ASSERT_TRUE(cert) << cert.error();
    root = ca->root();
    auto started = tarno::testing::MockCloud::start({cert->cert, cert->key});
    ASSERT_TRUE(started) << started.error();
    mock = std::move(*started);
    before_launch();
    launch();
  }
  // What a test arranges with the mock before the daemon first starts.
  virtual void before_launch() {}
  ~CloudTarnodTest() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  DaemonOptions cloud_options() const {
    DaemonOptions o = options();
    o.env = {{"SSL_CERT_FILE", root.string()}, {"HTTPS_PROXY", "http://127.0.0.1:9"}};
    return o;
  }
  void launch() {
    auto started = Daemon::start(cloud_options());
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
  }
  nlohmann::json answer(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return testing::answer(*daemon, method, params);
  }
  // The sign-in profile of the mock.
  nlohmann::json profile() const {
    return {{"issuer", mock->base() + "/id/"},
            {"resource", mock->base() + "/sync"},
            {"client_id", "tarno-desktop"},
            {"redirect_uri", "app.tarno.desktop:/oauth2redirect"}};
  }
  std::string browse(const std::string& url) {
    auto location = tarno::testing::follow_authorize(url, root);
    EXPECT_TRUE(location) << location.error();
    return location ? *location : "";
  }
  std::string error_of(const nlohmann::json& got) {
    EXPECT_TRUE(got.contains("error")) << got.dump();
    return got.contains("error") ? got["error"].value("message", "") : "";
  }
  // The keychain of the daemon's home, as the daemon reads it.
  template <class F>
  auto with_home(F f) {
    const char* old_home = std::getenv("HOME");
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    std::string saved_home = old_home ? old_home : "";
    std::string saved_xdg = old_xdg ? old_xdg : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / ".local" / "share").c_str(), 1);
    auto out = f();
    old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
    old_xdg ? ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    return out;
  }
  // Stops tarnod, changes its data behind its back, starts it again.
  template <class F>
  void stop_and(F f) {
    ASSERT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    daemon.reset();
    f();
    launch();
  }
  std::string sqlite(const std::string& sql) {
    auto out = tarno::testing::sqlite_cli(data() / "tarno.sqlite", sql);
    if (!out) ADD_FAILURE() << out.error();
    return out.value_or("");
  }
  // Signs in with the mock straight from the test (not through tarnod),
  // giving the account and tokens to plant.
  std::pair<core::cloud::oauth::Account, core::cloud::oauth::Tokens> outside_sign_in() {
    // The context outlives the client: its kept-alive connection closes
    // with the context.
    boost::asio::io_context io;
    ::setenv("SSL_CERT_FILE", root.c_str(), 1);
    auto builder = core::cloud::http::cloud_http_builder(std::chrono::seconds(8));
    auto client = *builder->build();
    auto prof = *tarno::json::read<core::cloud::oauth::Profile>(profile());
    auto begun = core::cloud::oauth::Flow::begin(prof);
    const std::string callback = browse(begun->second.text());
    auto fut = boost::asio::co_spawn(io, core::cloud::oauth::finish(*client, std::move(begun->first), callback),
                                     boost::asio::use_future);
    io.run();
    auto done = fut.get();
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(done) << done.error().message;
    return std::move(*done);
  }

  std::filesystem::path root;
  std::unique_ptr<tarno::testing::MockCloud> mock;
  std::optional<Daemon> daemon;
};

}  // namespace tarno::daemon::testing
