// ProxyProfile: its compact text and revision, the strict reader (unknown
// and repeated members, the positional form), the field rules byte for
// byte, the address rule and the schema.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/json/output_schema.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/proxy.hpp"

namespace {

using tarno::protocol::proxy::ProxyProfile;
using tarno::protocol::proxy::valid_proxy_address;
namespace json = tarno::json;

TEST(ProxyProfileRecord, TheDefaultRecordAndItsRevision) {
  const std::string text = json::write(ProxyProfile{});
  EXPECT_EQ(text, R"({"id":"","name":"","kind":"socks5","address":"","port":1080,"username":"","credential_id":null})");
  // Pins the stored bytes: a renamed, moved or newly written member, or another default, changes
  // this digest.
  EXPECT_EQ(tarno::protocol::revision_of(text), "e00ba1c805f6fb1339c7b48fb6c83b21453b6c348e2e03e87430124ffa6e527a");
  auto empty = json::read_text<ProxyProfile>("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ProxyProfile{});
  // Reading succeeds but validation does not, as name and address are empty; the reader leaves the
  // field rules to validate().
  EXPECT_FALSE(empty->validate());
}

TEST(ProxyProfileRecord, TheReaderIsStrict) {
  // Five of the seven positions are given; username and credential_id take their defaults.
  auto positional = json::read_text<ProxyProfile>(R"(["p1","corp","http","proxy.test",3128])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->kind, "http");
  EXPECT_EQ(positional->port, 3128);
  EXPECT_EQ(positional->username, "");
  auto full = json::read_text<ProxyProfile>(R"(["p1","corp","http","proxy.test",3128,"u","proxy:x"])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->credential_id, "proxy:x");

  struct Case {
    const char* text;
    const char* error;
  };
  // Here a null error means that the refusal text is left open, not that the text reads. Unlike a
  // host profile, this record refuses unknown members, so a password is reported and not silently
  // dropped. Port 65536 is one above the largest 16-bit value.
  const Case refused[] = {
      {R"({"name":"n","password":"p"})", "unknown field `password`"},
      {R"({"name":"n","name":"m"})", "duplicate field `name`"},
      {R"({"port":65536})", nullptr},
      {R"({"port":"22"})", nullptr},
      {R"({"credential_id":5})", nullptr},
      {R"(["p1","n","socks5","a",1,"u",null,"extra"])", nullptr},
      {R"("proxy")", "expected struct ProxyProfile"},
  };
  for (const auto& c : refused) {
    auto read = json::read_text<ProxyProfile>(c.text);
    ASSERT_FALSE(read) << c.text;
    if (c.error) {
      // Looks for a part of the message, so the words around it may change without breaking the
      // test.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
    }
  }
}

TEST(ProxyProfileRecord, FieldRulesHoldByteForByte) {
  struct Case {
    const char* what;
    std::function<void(ProxyProfile&)> change;
    bool valid;
  };
  // Lengths are counted in bytes with inclusive limits: 256 for id and name, 255 for username.
  // Spaces around a letter pass, since the blank rule refuses a name only when nothing else is in
  // it.
  const Case cases[] = {
      {"the base profile", [](ProxyProfile&) {}, true},
      {"name of three spaces", [](ProxyProfile& p) { p.name = "   "; }, false},
      {"letter with a space on each side", [](ProxyProfile& p) { p.name = " a "; }, true},
      {"name of 256 bytes", [](ProxyProfile& p) { p.name = std::string(256, 'n'); }, true},
      {"name of 257 bytes", [](ProxyProfile& p) { p.name = std::string(257, 'n'); }, false},
      {"name with U+0085", [](ProxyProfile& p) { p.name = "a\xC2\x85"; }, false},
      {"name with DEL", [](ProxyProfile& p) { p.name = "a\x7f"; }, false},
      {"id of 256 bytes", [](ProxyProfile& p) { p.id = std::string(256, 'i'); }, true},
      {"id of 257 bytes", [](ProxyProfile& p) { p.id = std::string(257, 'i'); }, false},
      {"kind http", [](ProxyProfile& p) { p.kind = "http"; }, true},
      {"kind in upper case", [](ProxyProfile& p) { p.kind = "SOCKS5"; }, false},
      {"kind socks4", [](ProxyProfile& p) { p.kind = "socks4"; }, false},
      {"port 0", [](ProxyProfile& p) { p.port = 0; }, false},
      {"username of 255 bytes", [](ProxyProfile& p) { p.username = std::string(255, 'u'); }, true},
      {"username of 256 bytes", [](ProxyProfile& p) { p.username = std::string(256, 'u'); }, false},
      {"username with a colon", [](ProxyProfile& p) { p.username = "a:b"; }, false},
      {"username with a tab", [](ProxyProfile& p) { p.username = "a\tb"; }, false},
  };
  for (const auto& c : cases) {
    // The default record fails validation, so name and address are filled in first; kind socks5
    // and port 1080 come from the defaults. The id stays empty, which the base case accepts. Each
    // refused case then breaks a single field.
    ProxyProfile p;
    p.name = "corp";
    p.address = "proxy.test";
    c.change(p);
    const auto valid = p.validate();
    EXPECT_EQ(static_cast<bool>(valid), c.valid) << c.what;
    if (!valid) {
      EXPECT_EQ(valid.error().code, "invalid_input");
      // The key is the same for each refused case, so it does not tell which field was wrong.
      EXPECT_EQ(valid.error().data["i18n"]["key"], "core.proxy.invalid");
    }
  }
}

TEST(ProxyProfileRecord, AddressRule) {
  // The rule takes a bare host: brackets, a port and a zone suffix are refused, while an
  // underscore in a name is allowed. The length limit is inclusive, with 253 bytes passing and 254
  // not.
  const std::pair<std::string, bool> cases[] = {
      {"proxy-1.corp_net.example", true},
      {"192.0.2.1", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"1.2.3", true},  // digits and dots that are no address count as a name
      {"[::1]", false},
      {"proxy.test:3128", false},
      {"a b", false},
      {"", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"fe80::1%eth0", false},
  };
  for (const auto& [address, valid] : cases) EXPECT_EQ(valid_proxy_address(address), valid) << address;
}

TEST(ProxyProfileRecord, Schema) {
  const auto schema = json::root_schema<ProxyProfile>();
  // JSON values are compared, so the order of object keys does not matter, but an extra or absent
  // keyword fails. additionalProperties is false because the reader refuses unknown members, and
  // there is no required list because {} reads.
  EXPECT_EQ(schema, nlohmann::json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "ProxyProfile", "type": "object",
    "additionalProperties": false,
    "description": "Passwords are never serialized. This opaque Keychain account is set by the core.",
    "properties": {
      "id": {"default": "", "type": "string"},
      "name": {"default": "", "type": "string"},
      "kind": {"default": "socks5", "type": "string"},
      "address": {"default": "", "type": "string"},
      "port": {"default": 1080, "format": "uint16", "maximum": 65535, "minimum": 0, "type": "integer"},
      "username": {"default": "", "type": "string"},
      "credential_id": {"default": null, "type": ["string", "null"]}
    }})"));
}

// What the writers produce: the reading schemas with every member a writer
// always writes required, and nothing else changed.
TEST(ProxyProfileRecord, OutputSchemasRequireWhatTheWritersAlwaysWrite) {
  struct Case {
    const char* name;
    nlohmann::json reading, writing, required;
  };
  // Arrays compare element by element, so required must list the names in this order.
  // credential_id belongs to it although it may be unset, because the writer then puts null.
  const Case cases[] = {
      {"ProxyProfile", json::root_schema<ProxyProfile>(), json::root_output_schema<ProxyProfile>(),
       nlohmann::json::parse(R"(["id","name","kind","address","port","username","credential_id"])")},
      {"ForwardRule", json::root_schema<tarno::protocol::ForwardRule>(),
       json::root_output_schema<tarno::protocol::ForwardRule>(),
       nlohmann::json::parse(R"(["id","name","host_id","kind","listen_address","listen_port","target_address",)"
                             R"("target_port","state","error"])")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.reading.contains("required")) << c.name;
    EXPECT_EQ(c.writing["required"], c.required) << c.name;
    // Taking required out of a copy must give back the reading schema, which shows that it is the
    // only difference. This relies on the check above that the reading schema has no required list
    // of its own.
    auto rest = c.writing;
    rest.erase("required");
    EXPECT_EQ(rest, c.reading) << c.name;
  }
}

}  // namespace
