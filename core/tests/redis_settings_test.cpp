// What the Redis client makes of a profile outside a connection: URIs,
// TLS settings from PEM texts, and the credentials' keychain text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/profiles.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace redis = tarno::core::redis;
using Json = nlohmann::json;
using tarno::protocol::redis::RedisProfile;

TEST(RedisUri, UrisFillAnUnsavedProfile) {
  struct Case {
    std::string uri;
    Json profile;  // the members expected
    Json password;
  };
  const Case cases[] = {
      {"rediss://app:p%40ss@cache.example:6380/3",
       {{"address", "cache.example"},
        {"name", "cache.example"},
        {"port", 6380},
        {"database", 3},
        {"username", "app"},
        {"auth", "acl"},
        {"tls", true}},
       "p@ss"},
      {"redis://:secret@host", {{"auth", "password"}, {"username", ""}, {"port", 6379}}, "secret"},
      {"redis://app@host", {{"auth", "acl"}}, nullptr},
      {"redis://host:6379", {{"auth", "none"}, {"port", 6379}, {"tls", false}}, nullptr},
      {"redis://[::1]:7000/", {{"address", "::1"}, {"name", "::1"}, {"port", 7000}, {"database", 0}}, nullptr},
      {"REDIS://host/+007", {{"database", 7}}, nullptr},
      {"  redis://host  ", {{"address", "host"}}, nullptr},
      {"redis://%C3%A9t%C3%A9@host", {{"username", "\u00e9t\u00e9"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = redis::parse_uri({{"uri", c.uri}});
    ASSERT_TRUE(parsed) << c.uri << ": " << parsed.error().message;
    for (const auto& [key, value] : c.profile.items())
      EXPECT_EQ((*parsed)["profile"][key], value) << c.uri << " " << key;
    EXPECT_EQ((*parsed)["profile"].size(), 14u);
    EXPECT_EQ((*parsed)["password"], c.password) << c.uri;
  }
}

TEST(RedisUri, BadUrisAreRefused) {
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), "core.redis.invalid_request"},
      {{{"uri", 5}}, "core.redis.invalid_request"},
      {{{"uri", "http://host"}}, "core.redis.invalid_request"},
      {{{"uri", "redis://host?"}}, "core.redis.invalid_request"},
      {{{"uri", "redis://host#x"}}, "core.redis.invalid_request"},
      {{{"uri", "redis://host/0/"}}, "core.redis.invalid_request"},
      {{{"uri", "redis://host/4294967296"}}, "core.redis.invalid_request"},
      {{{"uri", "redis://host:65536"}}, "core.redis.invalid_request"},
      {{{"uri", "redis://%FF@host"}}, "core.redis.invalid_request"},
      {{{"uri", "redis:host"}}, "core.redis.invalid_request"},
      {{{"uri", "redis://host/" + std::string(4090, '0')}}, "core.redis.invalid_request"},
      {{{"uri", "redis://host:0"}}, "core.redis.invalid_profile"},
      {{{"uri", "redis://ho%20st"}}, "core.redis.invalid_profile"},
      {{{"uri", "redis://"}}, "core.redis.invalid_profile"},
  };
  for (const auto& [params, key] : cases) {
    auto parsed = redis::parse_uri(params);
    ASSERT_FALSE(parsed) << params.dump();
    EXPECT_EQ(parsed.error().code, "invalid_input");
    EXPECT_EQ(parsed.error().data["i18n"]["key"], key) << params.dump();
  }
  // 4,096 bytes after trimming pass.
  const std::string uri = "redis://host/" + std::string(4096 - 13, '0');
  EXPECT_TRUE(redis::parse_uri({{"uri", "  " + uri + "  "}}));
}

TEST(RedisCredentials, TheKeychainTextListsBothMembers) {
  EXPECT_EQ(redis::write_credentials({}), R"({"password":null,"client_key_pem":null})");
  EXPECT_EQ(redis::write_credentials({"pw", std::nullopt}), R"({"password":"pw","client_key_pem":null})");
  EXPECT_EQ(redis::read_credentials(R"({"client_key_pem":"k","other":1})"), (redis::Credentials{std::nullopt, "k"}));
  EXPECT_FALSE(redis::read_credentials("not json"));
  EXPECT_FALSE(redis::read_credentials(R"({"password":1})"));
  EXPECT_FALSE(redis::read_credentials(R"({} x)"));
}

class RedisTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir.path().string();
    auto run = [](std::vector<std::string> argv) {
      auto ran = tarno::testing::run_command(argv);
      ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->output : ran.error());
    };
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/a.key", "-out", d + "/a.pem", "-days", "2", "-subj", "/CN=a"});
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/b.key", "-out", d + "/b.pem", "-days", "2", "-subj", "/CN=b"});
    run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/a.key", "-out", d + "/a.p8"});
  }
  std::string text(const char* name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string code(const RedisProfile& profile, const redis::Credentials& credentials) {
    auto built = redis::build_tls(profile, credentials);
    if (!built) {
      EXPECT_EQ(built.error().message, "Check the PEM CA, client certificate and private key settings.");
      return built.error().code;
    }
    return *built ? "tls" : "none";
  }
  tarno::testing::TempDir dir;
};

TEST_F(RedisTls, PemSettingsBuildAConfigurationOrOneError) {
  RedisProfile p;
  p.ca_pem = "garbage";
  EXPECT_EQ(code(p, {}), "none");
  p.tls = true;
  p.ca_pem.reset();
  EXPECT_EQ(code(p, {}), "tls");
  p.ca_pem = text("a.pem") + text("b.pem");
  EXPECT_EQ(code(p, {}), "tls");
  p.ca_pem = text("a.key");
  EXPECT_EQ(code(p, {}), "redis_tls_config");
  std::string broken = text("a.pem");
  broken[broken.find('\n') + 5] = '!';
  p.ca_pem = broken;
  EXPECT_EQ(code(p, {}), "redis_tls_config");
  p.ca_pem.reset();
  p.client_cert_pem = text("a.pem");
  EXPECT_EQ(code(p, {}), "redis_tls_config");
  EXPECT_EQ(code(p, {std::nullopt, text("a.key")}), "tls");
  EXPECT_EQ(code(p, {std::nullopt, text("b.pem") + text("a.p8")}), "tls");
  EXPECT_EQ(code(p, {std::nullopt, text("b.key")}), "redis_tls_config");
  p.client_cert_pem.reset();
  EXPECT_EQ(code(p, {std::nullopt, text("a.key")}), "redis_tls_config");
}

}  // namespace
