// The forwarding rule record: defaults, strict reading, the compact writer
// behind the golden revision, the revision check, the Android-rule test
// and the loopback test of agents' listeners.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/core/service/forwarding.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/forward_rule.hpp"

namespace tarno::core::service::forwarding {
namespace {

using protocol::ForwardRule;

// The written text and the revision are both pinned as literals, so a change of a default, of the
// member order or of the spacing shows up here. An empty error is still written as null, while an
// unset error_message leaves no member in the text.
TEST(ForwardRule, EmptyObjectIsTheDefaultRuleWithTheGoldenRevision) {
  auto rule = json::read<ForwardRule>(nlohmann::json::object());
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(*rule, ForwardRule{});
  EXPECT_EQ(rule->kind, "local");
  EXPECT_EQ(rule->listen_address, "127.0.0.1");
  EXPECT_EQ(rule->state, "stopped");
  EXPECT_EQ(json::write(*rule),
            R"({"id":"","name":"","host_id":"","kind":"local","listen_address":"127.0.0.1","listen_port":0,)"
            R"("target_address":"127.0.0.1","target_port":0,"state":"stopped","error":null})");
  EXPECT_EQ(rule_revision(*rule), "5caa1fe8bc53ae5130232a24d24320616f90160847d7c7d5ccdbafa380391ba0");
}

TEST(ForwardRule, ReadingIsStrictAboutTypesAndRepeatsAndSkipsUnknownMembers) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Objects read by name and arrays by position. The record has eleven members, so four elements
  // fill the first four and a twelfth fails. Ports must fit 16 bits: 65535 is the highest, hence
  // 65536 and -1 fail, and the string "22" is not converted. A null suits error but not name, and
  // text after the closing brace fails the whole read.
  const Case cases[] = {
      {R"({"extra":1,"name":"x"})", true},
      {R"({"error":null,"error_message":null})", true},
      {R"({"id":"a","id":"b"})", false},
      {R"({"listen_port":65536})", false},
      {R"({"listen_port":-1})", false},
      {R"({"listen_port":"22"})", false},
      {R"({"name":null})", false},
      {R"({"error":5})", false},
      {R"(["id","name","h","remote"])", true},
      {R"(["","","","local","127.0.0.1",0,"127.0.0.1",0,"stopped",null,null,"x"])", false},
      {R"({} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_text<ForwardRule>(c.text).has_value(), c.reads) << c.text;
  auto mistyped = json::read<ForwardRule>(nlohmann::json(3));
  ASSERT_FALSE(mistyped);
  EXPECT_NE(mistyped.error().find("struct ForwardRule"), std::string::npos) << mistyped.error();
  // The four elements land in id, name, host_id and kind; the members the array does not reach
  // keep their defaults.
  auto short_array = json::read_text<ForwardRule>(R"(["id","name","h","remote"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->kind, "remote");
  EXPECT_EQ(short_array->target_address, "127.0.0.1");
}

TEST(ForwardRule, RevisionIgnoresRunResultsAndEscapesMinimally) {
  ForwardRule a;
  a.name = "web";
  ForwardRule b = a;
  // State, error and error_message all differ here, yet the revision stays equal, so a caller's
  // revision survives the rule being started or failing. A changed name or listen port, tried one
  // at a time below, gives a new one.
  b.state = "running";
  b.error = "boom";
  b.error_message = protocol::localization::message("core.forward.not.found.6d57ea84");
  EXPECT_EQ(rule_revision(a), rule_revision(b));
  ForwardRule renamed = a;
  renamed.name = "web2";
  ForwardRule moved = a;
  moved.listen_port = 1;
  EXPECT_NE(rule_revision(a), rule_revision(renamed));
  EXPECT_NE(rule_revision(a), rule_revision(moved));

  ForwardRule odd;
  odd.name = "q\"t\tä\x01";
  const std::string text = json::write(odd);
  EXPECT_NE(text.find(R"("name":"q\"t\tä\u0001")"), std::string::npos) << text;
  auto again = json::read_text<ForwardRule>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, odd);
}

TEST(ForwardRule, CheckRevisionWantsTheExactText) {
  ForwardRule rule;
  rule.name = "db";
  const std::string revision = rule_revision(rule);
  std::string upper = revision;
  // The cast to unsigned char comes first because toupper is undefined for negative char values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A missing member, a number, the same digits in upper case and params that are not an object
  // must end in the same revision_conflict, so a caller has one error to handle.
  const nlohmann::json conflicts[] = {
      nlohmann::json::object(), {{"expected_revision", 5}}, {{"expected_revision", upper}}, nlohmann::json::array()};
  for (const auto& params : conflicts) {
    auto checked = check_revision(rule, params);
    ASSERT_FALSE(checked) << params.dump();
    EXPECT_EQ(checked.error().code, "revision_conflict");
    EXPECT_EQ(checked.error().message, "The forwarding rule changed. Call tunnels.get for its current revision.");
  }
  EXPECT_TRUE(check_revision(rule, {{"expected_revision", revision}}));
}

TEST(ForwardRule, AndroidKindsAndTheirValidity) {
  EXPECT_TRUE(is_android_forward("adb"));
  EXPECT_TRUE(is_android_forward("adb_reverse"));
  for (const char* kind : {"ADB", "Adb_reverse", "local", ""}) EXPECT_FALSE(is_android_forward(kind)) << kind;

  ForwardRule rule;
  rule.kind = "adb";
  rule.target_port = 5555;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string host_id;
    bool valid;
  };
  // The adb: prefix is matched by case, but the UUID after it is not. It may be hyphenated,
  // hyphenated in braces, 32 bare digits or a URN; braces around the bare digits are refused.
  const Case cases[] = {
      {"adb:" + uuid, true},
      {"adb:0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"adb:{" + uuid + "}", true},
      {"adb:0f8fad5bd9cb469fa16570867728950e", true},
      {"adb:URN:UUID:" + uuid, true},
      {"adb:{0f8fad5bd9cb469fa16570867728950e}", false},
      {"adb:", false},
      {"adb:phone", false},
      {"ADB:" + uuid, false},
  };
  for (const auto& c : cases) {
    rule.host_id = c.host_id;
    EXPECT_EQ(valid_android_forward(rule), c.valid) << c.host_id;
  }
  // The loop leaves the last, invalid host_id behind. Without this reset the three rules below
  // would be refused for that and not for their own single change.
  rule.host_id = "adb:" + uuid;
  ForwardRule named = rule;
  // A loopback name is not enough for an Android rule: localhost passes loopback_address but is
  // refused here.
  named.listen_address = "localhost";
  ForwardRule elsewhere = rule;
  elsewhere.target_address = "10.0.0.1";
  ForwardRule no_port = rule;
  no_port.target_port = 0;
  for (const auto& r : {named, elsewhere, no_port}) EXPECT_FALSE(valid_android_forward(r));
  EXPECT_EQ(android_cleanup_pending().code, "result_unknown");
  EXPECT_EQ(android_cleanup_pending().message,
            "Android has not confirmed that the port was released. Try stopping the rule again.");
}

TEST(ForwardRule, LoopbackListenAddresses) {
  for (const char* address : {"127.0.0.1", "127.9.8.7", "::1", "localhost"}) EXPECT_TRUE(loopback_address(address));
  // The wildcard addresses count as exposed, not as loopback, and the name is compared by case, so
  // LOCALHOST is refused.
  for (const char* address : {"0.0.0.0", "::", "192.168.1.2", "example.com", "", "LOCALHOST"})
    EXPECT_FALSE(loopback_address(address)) << address;
}

}  // namespace
}  // namespace tarno::core::service::forwarding
