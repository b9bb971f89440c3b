// The header checks in front of the MCP listener's routes, and the port
// file's reading.
#include <gtest/gtest.h>

#include "tarno/daemon/mcp_http.hpp"

namespace tarno::daemon::mcp_http {
namespace {

// The Host and Origin that valid_origin is asked to accept. The table in HostAndOrigin spells the
// same port out in its literals, so a change here has to be made there too.
constexpr std::string_view kHost = "127.0.0.1:4711";
constexpr std::string_view kOrigin = "http://127.0.0.1:4711";

TEST(McpHttpChecks, HeaderValueOnlyWhenOnceAndVisible) {
  EXPECT_EQ(header_value({{"Host", "a"}}, "host"), "a");
  EXPECT_EQ(header_value({{"X", "a\tb"}}, "x"), "a\tb");
  // Names compare without regard to case, so these two count as one header sent twice, and a
  // repeated header has no value even when both copies agree.
  EXPECT_FALSE(header_value({{"Host", "a"}, {"host", "a"}}, "host"));
  // Bytes outside ASCII are refused, and so is DEL (0x7f) on the next line, while the tab above
  // passes.
  EXPECT_FALSE(header_value({{"Host", "caf\xc3\xa9"}}, "host"));
  EXPECT_FALSE(header_value({{"Host", "a\x7f"}}, "host"));
  EXPECT_FALSE(header_value({}, "host"));
}

TEST(McpHttpChecks, HostAndOrigin) {
  struct Case {
    Headers headers;
    bool valid;
  };
  // Host is required and must match with its port. Origin may be absent, but once present it must
  // match too: an empty Origin fails where a missing one passes.
  const Case cases[] = {
      {{{"Host", "127.0.0.1:4711"}}, true},
      {{{"Host", "127.0.0.1:4711"}, {"Origin", "http://127.0.0.1:4711"}}, true},
      {{{"Host", "localhost:4711"}}, false},
      {{{"Host", "127.0.0.1:4712"}}, false},
      {{{"Host", "127.0.0.1"}}, false},
      {{}, false},
      {{{"Host", "127.0.0.1:4711"}, {"Host", "127.0.0.1:4711"}}, false},
      {{{"Host", "127.0.0.1:4711"}, {"Origin", "http://127.0.0.1"}}, false},
      {{{"Host", "127.0.0.1:4711"}, {"Origin", "http://localhost:4711"}}, false},
      {{{"Host", "127.0.0.1:4711"}, {"Origin", "http://127.0.0.1:4711"}, {"origin", "http://127.0.0.1:4711"}}, false},
      {{{"Host", "127.0.0.1:4711"}, {"Origin", ""}}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Joins the headers into one line, so that a failure names its row.
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    EXPECT_EQ(valid_origin(c.headers, kHost, kOrigin), c.valid) << shown;
  }
}

TEST(McpHttpChecks, BearerToken) {
  // The longest token accepted has 256 characters; the table adds one more to show that 257 are
  // refused.
  const std::string longest(256, 'x');
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  // The scheme matches in any case, followed by exactly one space and a token without spaces.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer " + longest, longest},
      {"Bearer " + longest + "x", std::nullopt},
      {"Bearer  abc", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer a b", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Token abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bearer({{"Authorization", c.value}}), c.token) << c.value;
  EXPECT_FALSE(bearer({{"Authorization", "Bearer a"}, {"authorization", "Bearer a"}}));
  EXPECT_FALSE(bearer({}));
}

TEST(McpHttpChecks, PortFile) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // Surrounding whitespace and one leading plus are allowed, and the number must lie in 1 to
  // 65535. 70000 must be refused rather than cut to 16 bits, which would give port 4464.
  const Case cases[] = {
      {"4711", 4711},
      {"  4711\n", 4711},
      {"+4711", 4711},
      {"65535", 65535},
      {"1", 1},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"70000", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"47 11", std::nullopt},
      {"4711x", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace tarno::daemon::mcp_http
