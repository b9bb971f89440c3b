// The identity and grant records: both JSON forms with their refusal texts,
// the written member order, the identity schema and validation.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/identity.hpp"

namespace {

namespace json = tarno::json;
using tarno::protocol::Grant;
using tarno::protocol::Identity;

// A well-formed UUID. validate() refuses the id "not-a-uuid", although the reader accepts plain
// strings such as "i".
constexpr const char* kUuid = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

struct ReadCase {
  const char* text;
  const char* error;  // nullptr: reads
};

// R has to be named by the caller, while N is deduced, so adding a case needs no count. The array
// is taken by reference because a pointer would lose its length.
template <class R, std::size_t N>
void check_reads(const ReadCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto r = json::read_text<R>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      // Returns from this helper and not from the calling test; error() is then not read from a
      // success, and the remaining cases are skipped.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(IdentityRecord, WritesAllFourMembersWithNullFingerprint) {
  const Identity password{kUuid, "Prod password", "password", std::nullopt};
  const std::string text = json::write(password);
  EXPECT_EQ(text,
            std::string(R"({"id":")") + kUuid + R"(","name":"Prod password","kind":"password","fingerprint":null})");
  auto back = json::read_text<Identity>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, password);
  EXPECT_FALSE(back->fingerprint);
}

TEST(IdentityRecord, ReaderTexts) {
  // The object form may leave out fingerprint, but the array form needs all four positions, with
  // null for an unset fingerprint. A space after the object is accepted; the x is refused at
  // column 35 because the object fills columns 1 to 34.
  const ReadCase cases[] = {
      {R"({"id":"i","name":"n","kind":"key"})", nullptr},
      {R"({"id":"i","name":"n"})", "missing field `kind`"},
      {R"({"id":"i","name":"n","kind":"key","extra":1})", nullptr},
      {R"({"id":"i","id":"j","name":"n","kind":"key"})", "duplicate field `id`"},
      {R"(["i","n","key",null])", nullptr},
      {R"(["i","n","key"])", "invalid length 3, expected struct Identity with 4 elements"},
      {R"(["i","n","key",null,1])", "invalid length 5, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Identity"},
      {R"({"id":"i","name":"n","kind":"key"} )", nullptr},
      {R"({"id":"i","name":"n","kind":"key"}x)", "trailing characters at line 1 column 35"},
  };
  check_reads<Identity>(cases);
}

TEST(IdentityRecord, ExtraAndMisspelledMembersAreDropped) {
  // Member names are matched with their case, so Fingerprint is just another unknown member: its
  // value is dropped without an error and the real field stays unset.
  auto r = json::read_text<Identity>(R"({"id":"i","name":"n","kind":"key","Fingerprint":"SHA256:x","extra":1})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->fingerprint);
  EXPECT_EQ(json::write(*r), R"({"id":"i","name":"n","kind":"key","fingerprint":null})");
}

TEST(IdentityRecord, Validation) {
  struct Case {
    Identity identity;
    const char* expected;
  };
  // Two messages divide the rules: a malformed id shares the size message with the name of 257
  // bytes, while a blank name and an unknown kind share the other. Kinds are case-sensitive, so
  // Key is refused.
  const Case cases[] = {
      {{kUuid, "Deploy key", "key", "SHA256:abc"}, "ok"},
      {{kUuid, std::string(256, 'n'), "password", std::nullopt}, "ok"},
      {{kUuid, std::string(257, 'n'), "password", std::nullopt}, "Identity fields exceed the limit"},
      {{"not-a-uuid", "n", "key", std::nullopt}, "Identity fields exceed the limit"},
      {{kUuid, " \t", "key", std::nullopt}, "Invalid identity name or type"},
      {{kUuid, "n", "Key", std::nullopt}, "Invalid identity name or type"},
      {{kUuid, "n", "certificate", std::nullopt}, "Invalid identity name or type"},
  };
  for (const auto& c : cases) {
    auto r = c.identity.validate();
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.identity.name << " " << c.identity.kind;
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_input");
    }
  }
}

TEST(IdentityRecord, SchemaForInputAndOutput) {
  json::SchemaGenerator gen;
  const auto input = json::json_schema<Identity>(gen);
  EXPECT_EQ(input["type"], "object");
  // fingerprint is not required here because the reader accepts an object without it. The output
  // schema below requires it because the writer puts null when it is unset.
  EXPECT_EQ(input["required"], (nlohmann::json{"id", "name", "kind"}));
  EXPECT_EQ(input["properties"]["fingerprint"]["type"], (nlohmann::json{"string", "null"}));
  // The schema states no UUID format, so an id that satisfies it can still be refused by
  // validate().
  EXPECT_EQ(input["properties"]["id"], (nlohmann::json{{"type", "string"}}));
  EXPECT_FALSE(input.contains("additionalProperties"));
  const auto output = tarno::protocol::identity_output_schema();
  EXPECT_EQ(output["required"], (nlohmann::json{"id", "name", "kind", "fingerprint"}));
}

TEST(GrantRecord, MinimalObjectTakesDefaultsAndWritesAllEightKeys) {
  // The four keys left out take defaults: an empty hash, no roots and both flags false, so a grant
  // has full access only if its text says so.
  auto g = json::read_text<Grant>(R"({"id":"g1","name":"Agent","hosts":["h1"],"capabilities":["exec"]})");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->token_hash, "");
  EXPECT_FALSE(g->full_access);
  EXPECT_FALSE(g->shared_terminal_identity);
  EXPECT_TRUE(g->roots.empty());
  EXPECT_EQ(json::write(*g),
            R"({"id":"g1","name":"Agent","token_hash":"","full_access":false,"shared_terminal_identity":false,)"
            R"("hosts":["h1"],"capabilities":["exec"],"roots":[]})");
}

TEST(GrantRecord, ReaderTexts) {
  // A default covers an absent member but not an explicit null, as token_hash shows. The array
  // form may stop before roots, its last position, but not earlier: seven elements read and six do
  // not. With name and hosts both absent the error gives name, the earlier one. The valid object
  // fills columns 1 to 50, so the semicolon stands at 51 and the second object, after a space, at
  // 52.
  const ReadCase cases[] = {
      {R"({"id":"g","name":"n","hosts":[],"capabilities":[],"other":{"x":1}})", nullptr},
      {R"({"id":"g","capabilities":[]})", "missing field `name`"},
      {R"({"id":"g","name":"n","hosts":[],"capabilities":[],"token_hash":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"g","name":"n","hosts":[],"hosts":[],"capabilities":[]})", "duplicate field `hosts`"},
      {R"({"id":"g","name":"n","hosts":[],"capabilities":[]} {})", "trailing characters at line 1 column 52"},
      {R"({"id":"g","name":"n","hosts":[],"capabilities":[]};)", "trailing characters at line 1 column 51"},
      {R"(["g","n","",false,false,["h"],["exec"]])", nullptr},
      {R"(["g","n","",false,false,["h"],["exec"],["/r"]])", nullptr},
      {R"(["g","n","",false,false,["h"]])", "invalid length 6, expected struct Grant with 8 elements"},
      {R"(["g","n","",false,false,["h"],["exec"],[],1])", "invalid length 9, expected fewer elements in array"},
      {R"("grant")", "invalid type: string \"grant\", expected struct Grant"},
      {R"({"id":"g","name":"n","hosts":[],"capabilities":[],"full_access":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  check_reads<Grant>(cases);
}

TEST(GrantRecord, NestingLimit) {
  const auto nested = [](int depth) {
    // The grant object is level 1; an unknown member carries the rest.
    std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    // The value of x is dropped, yet its depth counts: nested(128) is one object around 127 arrays
    // and reads, and one more array is refused.
    return R"({"id":"g","name":"n","hosts":[],"capabilities":[],"x":)" + inner + "}";
  };
  EXPECT_TRUE(json::read_text<Grant>(nested(128)));
  auto r = json::read_text<Grant>(nested(129));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

TEST(GrantRecord, RoundTripKeepsEveryFieldAndListOrder) {
  // The repeated "b" and the unsorted roots show that lists are kept as given. Both flags are true
  // so that a reader falling back to the defaults would be noticed.
  const Grant g{"g", "Agent", std::string(64, 'a'), true, true, {"b", "a", "b"}, {"exec", "terminal"}, {"/z", "/a"}};
  auto back = json::read_text<Grant>(json::write(g));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  auto from_value = json::read<Grant>(json::to_value(g));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, g);
}

}  // namespace
