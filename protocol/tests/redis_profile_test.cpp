// RedisProfile: its JSON form in both directions, its field rules and
// which fields make a different endpoint.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/json/record.hpp"
#include "tarno/protocol/redis.hpp"

namespace {

using tarno::protocol::redis::RedisAuth;
using tarno::protocol::redis::RedisProfile;
namespace json = tarno::json;

// The starting point both table tests share: with only name and address set, every other field
// keeps its default, and each case then changes it from here.
RedisProfile base() {
  RedisProfile p;
  p.name = "cache";
  p.address = "cache.internal";
  return p;
}

// Name and address are the two members the reader insists on. An unknown key is skipped, while a
// repeated key or an auth word outside the enum fails the whole read.
TEST(RedisProfileRecord, AMinimalObjectReadsWithDefaultsAndWritesAllMembers) {
  auto read = json::read_text<RedisProfile>(R"({"name":"n","address":"a","unknown":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->port, 6379);
  EXPECT_EQ(read->auth, RedisAuth::none);
  EXPECT_FALSE(read->ssh_host_id);
  // Comparing the exact text pins the member order and the two kinds of empty: unset optionals are
  // written as null, plain strings as "".
  EXPECT_EQ(json::write(*read),
            R"({"id":"","name":"n","address":"a","port":6379,"database":0,"group":"","environment":"",)"
            R"("ssh_host_id":null,"auth":"none","username":"","tls":false,"ca_pem":null,"client_cert_pem":null,)"
            R"("credential_id":null})");
  // An array fills the members in the order they are written, so the fourth entry is the port.
  // Those after it keep their defaults.
  auto positional = json::read_text<RedisProfile>(R"(["r1","n","a",6380])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->id, "r1");
  EXPECT_EQ(positional->port, 6380);
  // Two entries end before the address, so the array fails for the same reason as the object
  // without one on the next line.
  EXPECT_FALSE(json::read_text<RedisProfile>(R"(["r1","n"])"));
  EXPECT_FALSE(json::read_text<RedisProfile>(R"({"name":"n"})"));
  EXPECT_FALSE(json::read_text<RedisProfile>(R"({"name":"n","address":"a","name":"m"})"));
  EXPECT_FALSE(json::read_text<RedisProfile>(R"({"name":"n","address":"a","auth":"token"})"));
  const auto schema = json::root_schema<RedisProfile>();
  EXPECT_NE(schema.dump().find(R"("enum":["none","password","acl"])"), std::string::npos) << schema.dump();
}

TEST(RedisProfileRecord, FieldRulesHoldByteForByte) {
  struct Case {
    const char* what;
    std::function<void(RedisProfile&)> change;
    bool valid;
  };
  // Lengths are in bytes: 255 letters plus a two-byte character are 256 characters but 257 bytes,
  // and fail. U+0085 is a control character and is refused, U+00A0 is not and passes. A colon
  // alone does not spoil an address, since "::1" passes where "host:6379" and "[::1]" fail. An
  // optional set to "" is not the same as unset: an empty ssh_host_id is invalid.
  const Case cases[] = {
      {"name of 256 bytes", [](RedisProfile& p) { p.name = std::string(256, 'n'); }, true},
      {"name of 257 bytes", [](RedisProfile& p) { p.name = std::string(257, 'n'); }, false},
      {"two-byte characters count twice", [](RedisProfile& p) { p.name = std::string(255, 'n') + "\u00e9"; }, false},
      {"name of spaces", [](RedisProfile& p) { p.name = "   "; }, false},
      {"name with a tab", [](RedisProfile& p) { p.name = "a\tb"; }, false},
      {"name with leading spaces", [](RedisProfile& p) { p.name = "  a"; }, true},
      {"U+0085 in a username", [](RedisProfile& p) { p.username = "a\u0085"; }, false},
      {"U+00A0 in a name", [](RedisProfile& p) { p.name = "a\u00a0b"; }, true},
      {"port 0", [](RedisProfile& p) { p.port = 0; }, false},
      {"environment in capitals", [](RedisProfile& p) { p.environment = "Production"; }, false},
      {"known environment", [](RedisProfile& p) { p.environment = "staging"; }, true},
      {"acl with a blank username",
       [](RedisProfile& p) {
         p.auth = RedisAuth::acl;
         p.username = "  ";
       },
       false},
      {"password with no username", [](RedisProfile& p) { p.auth = RedisAuth::password; }, true},
      {"none with a username", [](RedisProfile& p) { p.username = "app"; }, true},
      {"empty ssh host id", [](RedisProfile& p) { p.ssh_host_id = ""; }, false},
      {"ca_pem of 131072 bytes", [](RedisProfile& p) { p.ca_pem = std::string(131072, 'c'); }, true},
      {"ca_pem of 131073 bytes", [](RedisProfile& p) { p.ca_pem = std::string(131073, 'c'); }, false},
      {"IPv6 in brackets", [](RedisProfile& p) { p.address = "[::1]"; }, false},
      {"IPv6 plain", [](RedisProfile& p) { p.address = "::1"; }, true},
      {"address with a space", [](RedisProfile& p) { p.address = "a b"; }, false},
      {"address with a port", [](RedisProfile& p) { p.address = "host:6379"; }, false},
      {"id of 129 bytes", [](RedisProfile& p) { p.id = std::string(129, 'i'); }, false},
  };
  for (const auto& c : cases) {
    RedisProfile p = base();
    c.change(p);
    const auto valid = p.validate();
    EXPECT_EQ(valid.has_value(), c.valid) << c.what;
    // Every broken rule gives the same code and message, so only the case's label tells which rule
    // a failure belongs to.
    if (!valid) {
      EXPECT_EQ(valid.error().code, "invalid_input");
      EXPECT_EQ(valid.error().message, "Check the Redis connection name, address, port and authentication fields.");
    }
  }
}

TEST(RedisProfileRecord, OnlyConnectionFieldsMakeADifferentEndpoint) {
  const RedisProfile a = base();
  struct Case {
    std::function<void(RedisProfile&)> change;
    bool same;
  };
  // Labels such as name, group and environment may change freely; the database, username,
  // certificate and credential may not. Setting ca_pem to "" already makes a different endpoint,
  // because base() leaves it unset.
  const Case cases[] = {
      {[](RedisProfile& p) { p.name = "other"; }, true},
      {[](RedisProfile& p) { p.group = "g"; }, true},
      {[](RedisProfile& p) { p.environment = "test"; }, true},
      {[](RedisProfile& p) { p.database = 1; }, false},
      {[](RedisProfile& p) { p.username = "u"; }, false},
      {[](RedisProfile& p) { p.ca_pem = "x"; }, false},
      {[](RedisProfile& p) { p.ca_pem = ""; }, false},
      {[](RedisProfile& p) { p.credential_id = "redis:x"; }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh copy for each case keeps one change from leaking into the next comparison.
    RedisProfile b = a;
    cases[i].change(b);
    EXPECT_EQ(a.same_endpoint(b), cases[i].same) << i;
  }
}

}  // namespace
