// The MCP listener of the real tarnod: it follows `mcp_enabled`, keeps its
// port in `mcp-http-port` (written once, without a line feed) and comes back
// on the same port, and a port file that holds no port keeps it off.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class McpListener : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    fs::create_directories(data());
  }

  json status(const Daemon& daemon) { return result(daemon, "mcp.http_status", json::object()); }
  // The state once it is `state`; the last one seen otherwise.
  json wait_for(const Daemon& daemon, std::string_view state) {
    json last;
    tarno::testing::eventually([&] {
      last = status(daemon);
      return last.value("state", "") == state;
    });
    return last;
  }
  static std::string url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

TEST_F(McpListener, WritesItsPortOnceAndComesBackOnIt) {
  std::uint16_t port = 0;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(status(*daemon), (json{{"state", "stopped"}}));
    EXPECT_FALSE(fs::exists(data() / "mcp-http-port"));
    result(*daemon, "settings.update", {{"mcp_enabled", true}});
    const json listening = wait_for(*daemon, "listening");
    const std::string text = read_file(data() / "mcp-http-port");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    port = static_cast<std::uint16_t>(std::stoi(text));
    EXPECT_EQ(listening, (json{{"state", "listening"}, {"url", url(port)}}));
    EXPECT_EQ(mode_of(data() / "mcp-http-port") & 077, 0u);

    // Off within about two seconds, and on again on the same port.
    result(*daemon, "settings.update", {{"mcp_enabled", false}});
    EXPECT_EQ(wait_for(*daemon, "stopped"), (json{{"state", "stopped"}}));
    result(*daemon, "settings.update", {{"mcp_enabled", true}});
    EXPECT_EQ(wait_for(*daemon, "listening")["url"], url(port));
    EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  }
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(wait_for(*again, "listening")["url"], url(port));
  EXPECT_EQ(read_file(data() / "mcp-http-port"), std::to_string(port));
  EXPECT_EQ(again->stop(), 0) << again->stderr_text();
}

TEST_F(McpListener, PortFileThatHoldsNoPortKeepsItOff) {
  for (const char* text : {"0", "-1", "abc", "70000", ""}) {
    write_file(data() / "mcp-http-port", text);
    auto daemon = start();
    ASSERT_TRUE(daemon);
    result(*daemon, "settings.update", {{"mcp_enabled", true}});
    EXPECT_EQ(wait_for(*daemon, "unavailable"), (json{{"state", "unavailable"}})) << text;
    EXPECT_EQ(read_file(data() / "mcp-http-port"), text);
    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_NE(daemon->stderr_text().find("Tarno MCP listener: "), std::string::npos) << daemon->stderr_text();
  }
  const std::uint16_t port = tarno::testing::free_port();
  write_file(data() / "mcp-http-port", "  " + std::to_string(port) + "\n");
  auto daemon = start();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(wait_for(*daemon, "listening")["url"], url(port));
  EXPECT_EQ(read_file(data() / "mcp-http-port"), "  " + std::to_string(port) + "\n");
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
