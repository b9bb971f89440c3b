// The registry manifest: the golden texts of its schemas and method entries,
// the declaration texts, and the registry the gateway reads.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tarno/api/manifest.hpp"

namespace {

namespace api = tarno::api;
namespace json = tarno::json;

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

const std::string kMeta = R"("https://json-schema.org/draft/2020-12/schema")";

const api::RegistryManifest& manifest() {
  static const api::RegistryManifest m = api::registry_manifest();
  return m;
}

TEST(Manifest, ErrorCodesSchema) {
  const std::string text = json::write_schema_ordered(manifest().error_codes);
  EXPECT_EQ(
      text,
      R"({"$schema":)" + kMeta +
          R"(,"title":"ErrorCode","type":"string","enum":["method_not_found","permission_denied","invalid_request","resource_limit","rate_limited","internal","not_found","resource_busy","control_required","disconnected"]})");
  EXPECT_EQ(text.size(), 265u);
}

TEST(Manifest, CapabilitiesSchema) {
  const std::string text = json::write_schema_ordered(manifest().capabilities);
  EXPECT_EQ(text, R"({"$schema":)" + kMeta +
                      R"(,"title":"Capability","type":"string","enum":["terminal_open","terminal_input"]})");
  EXPECT_EQ(text.size(), 137u);
}

TEST(Manifest, ErrorsSchema) {
  const std::string text = json::write_schema_ordered(manifest().errors);
  EXPECT_EQ(
      text,
      R"({"$schema":)" + kMeta +
          R"(,"title":"ApiError","type":"object","properties":{"code":{"$ref":"#/$defs/ErrorCode"},"params":{"$ref":"#/$defs/ErrorParams"},"retry":{"$ref":"#/$defs/Retry"},"trace_id":{"type":"string"}},"required":["code","params","retry","trace_id"],"$defs":{"DenialReason":{"type":"string","enum":["missing_grant","user_declined"]},"ErrorCode":{"type":"string","enum":["method_not_found","permission_denied","invalid_request","resource_limit","rate_limited","internal","not_found","resource_busy","control_required","disconnected"]},"ErrorParams":{"oneOf":[{"type":"string","enum":["none"]},{"type":"object","properties":{"permission_denied":{"$ref":"#/$defs/DenialReason"}},"additionalProperties":false,"required":["permission_denied"]}]},"Retry":{"oneOf":[{"type":"string","enum":["never"]},{"type":"object","properties":{"after_millis":{"type":"integer","format":"uint32","minimum":0}},"additionalProperties":false,"required":["after_millis"]}]}}})");
  EXPECT_EQ(text.size(), 995u);
  EXPECT_EQ(sha256_hex(text), "fbd87daa1967b4bdaf05ad7aa157f233c38377af32c330e60464e9a7c5a74179");
}

TEST(Manifest, ShutdownEntry) {
  ASSERT_EQ(manifest().methods.size(), 5u);
  const std::string text = json::write(manifest().methods[1]);
  EXPECT_EQ(
      text,
      R"({"id":2,"name":"lifecycle.shutdown","summary":"Acknowledge shutdown and stop the core.","access":{"desktop":true,"cli":true,"agent":null},"scope":"global","lane":"interactive","exec":"async","audit":"summary","rate":{"per_second":2},"cli":null,"streaming":false,"request":{"$schema":)" +
          kMeta + R"(,"title":"CoreShutdown","type":"object","additionalProperties":false},"response":{"$schema":)" +
          kMeta +
          R"(,"title":"ControlAck","type":"object","additionalProperties":false},"request_order":[],"response_order":[]})");
  EXPECT_EQ(text.size(), 574u);
}

TEST(Manifest, MethodsArray) {
  const std::string text = json::write(manifest().methods);
  EXPECT_EQ(text.size(), 4049u);
  EXPECT_EQ(sha256_hex(text), "b946a15da8f5841d420d320a646d71eaba5e809b7c7736d1d42c3b9a1c27f62c");
}

TEST(Manifest, TerminalInputDataProperty) {
  const std::string request = json::write_schema_ordered(manifest().methods[2].request);
  EXPECT_NE(
      request.find(
          R"("properties":{"data":{"type":"array","items":{"type":"integer","format":"uint8","maximum":255,"minimum":0},"maxItems":32768},"generation":)"),
      std::string::npos)
      << request;
  EXPECT_NE(request.find(R"("required":["id","generation","data"])"), std::string::npos) << request;
}

TEST(Manifest, TextStartsWithTheDeclarationTextsAndHoldsTheLimit) {
  const std::string text = api::manifest_text(manifest());
  std::string head = R"({"wire_types":)";
  json::write_string(head, api::wire_types_text());
  head += R"(,"wire_records":)";
  json::write_string(head, api::wire_records_text());
  head += R"(,"terminal_input_limit":32768,"error_codes":{)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find(R"(,"methods":[{"id":1,"name":"lifecycle.status",)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"capabilities":)" + json::write_schema_ordered(manifest().capabilities) + "}"));
  EXPECT_EQ(api::manifest_text(api::registry_manifest()), text);
}

// Each declaration text lists its types in the fixed order, with what a
// reader needs to rebuild them.
TEST(Manifest, DeclarationTexts) {
  const std::string types = api::wire_types_text();
  const std::string records = api::wire_records_text();
  struct Case {
    const std::string* text;
    std::vector<std::string> in_order;
  };
  const Case cases[] = {
      {&types,
       {"enum ErrorCode", "method_not_found", "disconnected", "enum ErrorParams", "none",
        "permission_denied(DenialReason)", "enum DenialReason", "missing_grant", "user_declined", "enum Retry", "never",
        "after_millis(u32)", "struct ApiError", "code: ErrorCode", "params: ErrorParams", "retry: Retry",
        "trace_id: text"}},
      {&records,
       {"struct CoreStatus", "struct CoreStatusInfo", "version: text", "pid: u32", "struct CoreShutdown",
        "struct ControlAck", "struct TerminalInput", "id: text", "generation: u64", "data: bytes (at most 32768)",
        "struct TerminalResize", "cols: u16", "rows: u16", "struct TerminalOutput", "cursor: u64",
        "struct TerminalOutputChunk", "cursor: u64", "gap: bool", "data: bytes"}},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    for (const std::string& part : c.in_order) {
      const std::size_t found = c.text->find(part, at);
      ASSERT_NE(found, std::string::npos) << part << " after " << at << " in\n" << *c.text;
      at = found + part.size();
    }
  }
  EXPECT_NE(types.find("snake_case"), std::string::npos);
}

TEST(Registry, DeclarationsByIdAndName) {
  struct Case {
    std::uint16_t id;
    const char* name;
    std::uint16_t rate;
    bool streaming;
  };
  const Case cases[] = {{1, "lifecycle.status", 20, false},
                        {2, "lifecycle.shutdown", 2, false},
                        {3, "terminal.input", 300, false},
                        {4, "terminal.resize", 100, false},
                        {5, "terminal.output", 256, true}};
  for (const Case& c : cases) {
    const api::Declaration* d = api::find_declaration(c.id);
    ASSERT_NE(d, nullptr) << c.id;
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->rate.per_second, c.rate);
    EXPECT_EQ(d->streaming, c.streaming);
    EXPECT_TRUE(d->exec.is_async());
    EXPECT_EQ(d->access, (api::Access{true, true, std::nullopt}));
  }
  EXPECT_EQ(api::find_declaration(0), nullptr);
  EXPECT_EQ(api::find_declaration(6), nullptr);
  EXPECT_EQ(api::CoreStatus::DECLARATION.cli, "status");
  EXPECT_EQ(api::TerminalInput::DECLARATION.id, 3);
}

}  // namespace
