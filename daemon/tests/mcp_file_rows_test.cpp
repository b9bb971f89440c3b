// The files.* catalog rows, closed to agents by the core's gate, checked
// where the gate cannot show them: each row's validator turns an agent's
// arguments into what its core method receives (files.write adds
// create_only, and refuses an update without a revision), and those
// forwarded arguments are served by the file methods of the real tarnod,
// called here by the desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon_calls.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class McpFileRows : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto started = Daemon::start(options());
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
  }
  ~McpFileRows() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // The row's gate, then its core method with what the gate forwards.
  json forwarded(const std::string& action, const json& arguments) {
    const auto* row = mcp::catalog::find(action);
    EXPECT_NE(row, nullptr) << action;
    if (!row) return {};
    auto validated = row->validate(arguments);
    EXPECT_TRUE(validated) << action << ": " << (validated ? "" : validated.error().message);
    if (!validated) return {};
    last = *validated;
    return answer(*daemon, row->method, *validated);
  }

  std::optional<Daemon> daemon;
  json last;
};

TEST_F(McpFileRows, ForwardedArgumentsReachTheFileMethods) {
  const std::string root = (dir / "files").string();
  fs::create_directories(root);
  const json at = {{"target", "local"}};
  auto with = [&](json extra) {
    json out = at;
    out.update(extra);
    return out;
  };
  EXPECT_EQ(forwarded("files.mkdir", with({{"path", root + "/d"}}))["result"], true);
  EXPECT_TRUE(fs::is_directory(root + "/d"));

  // A write without create_only is create-only: a second one is refused by
  // the file method, which received the member.
  json written = forwarded("files.write", with({{"path", root + "/d/a.txt"}, {"text", "one"}}));
  EXPECT_EQ(last["create_only"], true);
  ASSERT_TRUE(written.contains("result")) << written.dump();
  const json again = forwarded("files.write", with({{"path", root + "/d/a.txt"}, {"text", "two"}}));
  EXPECT_TRUE(again.contains("error")) << again.dump();
  std::ifstream in(root + "/d/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");

  // An update needs its revision before anything reaches the core.
  const auto* row = mcp::catalog::find("files.write");
  ASSERT_NE(row, nullptr);
  auto refused = row->validate(with({{"path", root + "/d/a.txt"}, {"text", "two"}, {"create_only", false}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Updating a file requires its revision.");

  const json read = forwarded("files.read", with({{"path", root + "/d/a.txt"}}));
  ASSERT_TRUE(read.contains("result")) << read.dump();
  const json revision = read["result"]["revision"];
  ASSERT_TRUE(revision.is_string()) << read.dump();
  const json updated =
      forwarded("files.write",
                with({{"path", root + "/d/a.txt"}, {"text", "two"}, {"create_only", false}, {"revision", revision}}));
  ASSERT_TRUE(updated.contains("result")) << updated.dump();
  const json listed = forwarded("files.list", with({{"path", root + "/d"}}));
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["entries"].size(), 1u) << listed.dump();
  EXPECT_EQ(forwarded("files.rename", with({{"path", root + "/d/a.txt"}, {"new_path", root + "/d/b.txt"}}))["result"],
            true);
  EXPECT_EQ(forwarded("files.chmod", with({{"path", root + "/d/b.txt"}, {"mode", 0600}}))["result"], true)
      << last.dump();
  EXPECT_EQ(fs::status(root + "/d/b.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(forwarded("files.remove", with({{"path", root + "/d/b.txt"}}))["result"], true);
  EXPECT_FALSE(fs::exists(root + "/d/b.txt"));
}

}  // namespace
}  // namespace tarno::daemon::testing
