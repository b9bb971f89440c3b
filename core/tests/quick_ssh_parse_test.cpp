// Quick connect requests: reading and checking the request, address
// normalization, and what the request alone decides (endpoint, gate key,
// the unsaved host).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/core/config/quick_ssh_parse.hpp"

namespace {

namespace quick = tarno::core::service::quick_ssh;
using nlohmann::json;
using quick::QuickSsh;
using tarno::protocol::HostProfile;

// The tests build JSON requests from one valid baseline and pass them to QuickSsh::parse, which
// yields either a value with a normalized address or one fixed error. The address rules are first
// checked directly in tables, then seen again through parse. The last two tests carry a parsed
// value on into same_endpoint, gate_key and unsaved_host, so they rely on the normalization proved
// before. The target id is a separate argument of parse and later becomes the id of the unsaved
// host.
constexpr const char* kTarget = "0b9f5c1e-7d4a-4c2b-9e8f-1a2b3c4d5e6f";

// Lays changes over a valid request. A null removes the member, so {"port", nullptr} tests a
// missing port. For auth and identity_id null is itself a value under test and is sent as it
// stands.
json request(json changes = json::object()) {
  json r = {{"address", "example.com"}, {"username", "alice"}, {"port", 22}};
  for (const auto& member : changes.items()) {
    if (member.value().is_null() && member.key() != "auth" && member.key() != "identity_id") {
      r.erase(member.key());
    } else {
      r[member.key()] = member.value();
    }
  }
  return r;
}

TEST(NormalizeAddress, Table) {
  struct Case {
    const char* address;
    const char* normalized;
  };
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"example.com.", "example.com."},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"192.168.001.1", "192.168.001.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"010.0.0.1", "010.0.0.1"},
      {"HOST_name-1", "host_name-1"},
      {"[::1]", "[::1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(quick::normalize_address(c.address), c.normalized) << c.address;
  EXPECT_TRUE(quick::is_ip_address("::ffff:1.2.3.4"));
  EXPECT_FALSE(quick::is_ip_address("010.0.0.1"));
  EXPECT_FALSE(quick::is_ip_address("fe80::1%en0"));
  EXPECT_FALSE(quick::is_ip_address("1.2.3"));
  EXPECT_FALSE(quick::is_ip_address("1.2.3.256"));
}

TEST(QuickSshParse, AcceptedRequests) {
  struct Case {
    json changes;
    const char* address;  // after normalization
  };
  // Upper limits are tested from both sides: 249 letters plus ".com" make 253 characters, the
  // longest name accepted here, and 254 is refused in the next test. The same holds for 256 and
  // 257 user name characters and for ports 65535 and 65536. A method is written either as a string
  // or as an object with one member whose value is null.
  const Case cases[] = {
      {{}, "example.com"},
      {{{"address", "Example.COM"}}, "example.com"},
      {{{"address", "0:0:0:0:0:0:0:1"}}, "::1"},
      {{{"address", "010.0.0.1"}}, "010.0.0.1"},
      {{{"address", "example.com."}}, "example.com."},
      {{{"address", "9host_x-y"}}, "9host_x-y"},
      {{{"address", std::string(249, 'a') + ".com"}}, nullptr},
      {{{"port", 65535}}, "example.com"},
      {{{"username", std::string(256, 'u')}}, "example.com"},
      {{{"username", "a+b-c.d_e"}}, "example.com"},
      {{{"auth", "key"}, {"identity_id", "id-1"}}, "example.com"},
      {{{"auth", {{"password", nullptr}}}, {"remember_password", true}}, "example.com"},
      {{{"auth", "keyboard-interactive"}, {"identity_id", nullptr}}, "example.com"},
  };
  for (const auto& c : cases) {
    auto r = QuickSsh::parse(request(c.changes), kTarget);
    ASSERT_TRUE(r) << c.changes.dump();
    // A null expectation checks acceptance only, which spares the long name from being written
    // twice.
    if (c.address != nullptr) {
      EXPECT_EQ(r->address, c.address);
    }
  }
  // The positional form is address, username, port, auth, identity_id and an optional
  // remember_password, which defaults to false. Five or six elements pass; four and seven are
  // refused below.
  auto array = QuickSsh::parse(json::array({"Host.example", "bob", 2222, "agent", nullptr}), kTarget);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->address, "host.example");
  EXPECT_EQ(array->port, 2222);
  EXPECT_FALSE(array->remember_password);
  EXPECT_TRUE(QuickSsh::parse(json::array({"h", "bob", 22, "password", nullptr, true}), kTarget));
  // The target may be any of these UUID spellings: upper case, without hyphens, in braces or as a
  // URN.
  for (const char* target : {"0B9F5C1E-7D4A-4C2B-9E8F-1A2B3C4D5E6F", "0b9f5c1e7d4a4c2b9e8f1a2b3c4d5e6f",
                             "{0b9f5c1e-7d4a-4c2b-9e8f-1a2b3c4d5e6f}", "urn:uuid:0b9f5c1e-7d4a-4c2b-9e8f-1a2b3c4d5e6f"})
    EXPECT_TRUE(QuickSsh::parse(request(), target)) << target;
}

TEST(QuickSshParse, InvalidRequests) {
  // Besides malformed fields, the list holds combinations that contradict each other: key without
  // an identity, agent with one, and remember_password with anything but password, including no
  // auth at all. Unknown members and wrong JSON types are refused too, so "22" is no port.
  const json invalid[] = {
      request({{"address", "[::1]"}}),
      request({{"address", "fe80::1%en0"}}),
      request({{"address", std::string(250, 'a') + ".com"}}),
      request({{"address", ""}}),
      request({{"address", "-leading"}}),
      request({{"address", "exa mple.com"}}),
      request({{"address", "host:22"}}),
      request({{"port", 0}}),
      request({{"port", 65536}}),
      request({{"port", "22"}}),
      request({{"username", ""}}),
      request({{"username", std::string(257, 'u')}}),
      request({{"username", "al ice"}}),
      request({{"username", "al@ice"}}),
      request({{"auth", "key"}}),
      request({{"auth", "agent"}, {"identity_id", "id-1"}}),
      request({{"auth", "keyboard-interactive"}, {"remember_password", true}}),
      request({{"remember_password", true}}),
      request({{"auth", nullptr}}),
      request({{"auth", "Agent"}}),
      request({{"extra", 1}}),
      request({{"address", nullptr}}),
      request({{"port", nullptr}}),
      json(nullptr),
      json("example.com"),
      json::array({"h", "bob", 22, "agent"}),
      json::array({"h", "bob", 22, "agent", nullptr, false, 1}),
  };
  for (const auto& value : invalid) {
    auto r = QuickSsh::parse(value, kTarget);
    ASSERT_FALSE(r) << value.dump();
    // Every refusal has the same code, message and translation key, so a caller cannot tell from
    // the error which field was wrong.
    EXPECT_EQ(r.error().code, "invalid_input");
    EXPECT_EQ(r.error().message, "Invalid destination or authentication for SSH quick connect.");
    EXPECT_EQ(r.error().data["i18n"]["key"], "core.quick_ssh.invalid");
  }
  for (const char* target : {"local", "", "0b9f5c1e-7d4a-4c2b-9e8f", "not-a-uuid-at-all-not-a-uuid-at-all"})
    EXPECT_FALSE(QuickSsh::parse(request(), target)) << target;
}

TEST(QuickSshParse, EndpointAndGateKey) {
  auto q = QuickSsh::parse(request({{"address", "Example.COM"}, {"port", 2200}}), kTarget);
  ASSERT_TRUE(q);
  // The key is built from the normalized address, so two spellings of one host share a key. An
  // IPv6 address goes in without brackets, as the ::1 case below shows.
  EXPECT_EQ(q->gate_key(), "quick-ssh:alice@example.com:2200");

  HostProfile saved = HostProfile::create("x", "EXAMPLE.com", "alice");
  saved.port = 2200;
  // The saved address is normalized for the comparison only; the profile keeps its own spelling.
  // Each following step changes one part and restores the one before, so every mismatch has a
  // single cause: user names are case-sensitive, and a trailing dot makes another host.
  EXPECT_TRUE(q->same_endpoint(saved));
  EXPECT_EQ(saved.address, "EXAMPLE.com");
  saved.username = "Alice";
  EXPECT_FALSE(q->same_endpoint(saved));
  saved.username = "alice";
  saved.port = 22;
  EXPECT_FALSE(q->same_endpoint(saved));
  saved.port = 2200;
  saved.address = "example.com.";
  EXPECT_FALSE(q->same_endpoint(saved));

  auto v6 = QuickSsh::parse(request({{"address", "0:0:0:0:0:0:0:1"}}), kTarget);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->same_endpoint(HostProfile::create("h", "::1", "alice")));
  EXPECT_EQ(v6->gate_key(), "quick-ssh:alice@::1:22");
}

TEST(QuickSshParse, UnsavedHost) {
  auto q = QuickSsh::parse(request({{"auth", "key"}, {"identity_id", "key-7"}, {"port", 2022}}), kTarget);
  ASSERT_TRUE(q);
  const HostProfile h = q->unsaved_host(kTarget);
  // Comparing the whole text pins the field order and the defaults as well: the address doubles as
  // the name, the target becomes the id, and the group, proxy, jumps and options stay empty.
  EXPECT_EQ(tarno::json::write(h),
            std::string(R"({"id":")") + kTarget +
                R"(","name":"example.com","address":"example.com","port":2022,"username":"alice","group":"",)"
                R"("auth":"key","identity_id":"key-7","proxy_id":null,"jumps":[],"options":{}})");
  EXPECT_TRUE(h.validate());

  auto remember = QuickSsh::parse(request({{"auth", "password"}, {"remember_password", true}}), kTarget);
  ASSERT_TRUE(remember);
  const HostProfile p = remember->unsaved_host(kTarget);
  EXPECT_EQ(p.auth, "password");
  ASSERT_TRUE(p.identity_id);
  EXPECT_EQ(p.identity_id->size(), 36u);
  // A remembered password gets a fresh 36-character identity id on each call of unsaved_host, so
  // two hosts made from one request do not share it. Code that needs a stable id has to keep the
  // first result.
  EXPECT_NE(*p.identity_id, *remember->unsaved_host(kTarget).identity_id);

  auto interactive = QuickSsh::parse(request({{"auth", "keyboard-interactive"}}), kTarget);
  ASSERT_TRUE(interactive);
  EXPECT_EQ(interactive->unsaved_host(kTarget).auth, "keyboard-interactive");
  EXPECT_FALSE(interactive->unsaved_host(kTarget).identity_id);
}

}  // namespace
