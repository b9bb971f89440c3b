// Agent uploads to a loopback sshd with a body of the test's own: the copy
// to the host follows the body while it still arrives, and what it staged
// there is published only once the body's length and digest match.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "tarno/kernel/awaitable_operators.hpp"

#include "ssh_host_fixture.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace af = core::agent_files;
namespace files = core::service::mcp_files;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;

// Its bytes up to `gate` in pieces of 16 KiB, then nothing until opened,
// then the rest.
class GatedBody final : public files::BodyReader {
 public:
  GatedBody(std::string bytes, std::size_t gate) : bytes_(std::move(bytes)), gate_(gate) {}
  asio::awaitable<std::expected<std::size_t, protocol::Error>> read(std::span<char> buffer) override {
    if (sent_ == bytes_.size()) co_return 0;
    if (sent_ == gate_ && !open_.is_cancelled()) {
      auto waiting = open_.cancelled();
      co_await std::move(waiting);
    }
    const std::size_t end = sent_ < gate_ ? gate_ : bytes_.size();
    const std::size_t n = std::min({buffer.size(), end - sent_, std::size_t{16384}});
    std::copy_n(bytes_.data() + sent_, n, buffer.data());
    sent_ += n;
    co_return n;
  }
  void abort() override {}
  void open() { open_.cancel(); }

 private:
  std::string bytes_;
  std::size_t gate_;
  std::size_t sent_ = 0;
  kernel::CancellationToken open_;
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The staging names of uploads in `dir`, with their sizes.
std::vector<std::uintmax_t> staged_sizes(const fs::path& dir) {
  std::vector<std::uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(af::kUploadPrefix)) out.push_back(fs::file_size(e.path(), ec));
  return out;
}

class AgentFileUploads : public SshHostTest {
 protected:
  void SetUp() override {
    SshHostTest::SetUp();
    if (!start_sshd({"LogLevel ERROR"})) GTEST_SKIP() << reason;
    ASSERT_TRUE(trusted_connection(host_profile()));
    fs::create_directories(remote);
    enable_mcp();
    core::service::mcp_http::set_mcp_http_status(*core, core::service::mcp_http::McpHttpStatus::listening(4321));
    agent = save_grant({{"name", "agent"}, {"hosts", {"target"}}, {"capabilities", {"sftp.write"}}});
  }

  // The ticket's id and data token for an upload of `size` bytes with `sha256`.
  std::pair<std::string, std::string> ticket(const std::string& name, std::size_t size, const std::string& sha256) {
    auto issued = call(agent.token, "mcp.agent_files.upload",
                       {{"target_id", "target"},
                        {"path", (remote / name).string()},
                        {"request_id", name},
                        {"size", size},
                        {"sha256", sha256}});
    EXPECT_TRUE(issued) << (issued ? "" : issued.error().message);
    if (!issued) return {};
    return {(*issued)["id"].get<std::string>(), (*issued)["data_token"].get<std::string>()};
  }

  // Receives `body` while `during` runs beside it.
  files::Result receive(const std::pair<std::string, std::string>& t, files::BodyReader& body,
                        std::function<asio::awaitable<void>()> during) {
    auto scenario = [&]() -> asio::awaitable<files::Result> {
      auto receiving = files::receive_agent_file(core, t.first, t.second, body);
      auto both = co_await (std::move(receiving) && during());
      co_return both;
    };
    return runtime.run_until(scenario());
  }

  fs::path remote = dir / "remote";
  SavedGrant agent;
};

// With the body held after 6 of its 8 MiB, the staging name on the host
// already holds most of what arrived; the destination appears only with
// the whole file.
TEST_F(AgentFileUploads, TheCopyToTheHostFollowsTheBodyAsItArrives) {
  constexpr std::size_t kSize = 8u << 20, kGate = 6u << 20;
  const std::string bytes = pattern(kSize);
  const auto t = ticket("followed.bin", kSize, af::sha256_hex(bytes));
  GatedBody body(bytes, kGate);
  std::atomic<std::uintmax_t> staged_while_held{0};
  std::atomic<bool> destination_while_held{true};
  auto answer = receive(t, body, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 400 && staged_while_held < kGate - (2u << 20); ++i) {
      auto pause = kernel::sleep(25ms);
      co_await std::move(pause);
      for (auto size : staged_sizes(remote)) staged_while_held = std::max<std::uintmax_t>(staged_while_held, size);
    }
    destination_while_held = fs::exists(remote / "followed.bin");
    body.open();
  });
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["state"], "completed");
  EXPECT_GE(staged_while_held.load(), kGate - (2u << 20));
  EXPECT_FALSE(destination_while_held.load());
  EXPECT_EQ(contents(remote / "followed.bin"), bytes);
  EXPECT_TRUE(staged_sizes(remote).empty());
}

// Bytes already copied to the host are never published when the body
// turns out not to be the declared one: a body of the declared length with
// another digest, and one longer than declared.
TEST_F(AgentFileUploads, BytesStagedOnTheHostAreNotPublishedWhenTheBodyDoesNotMatch) {
  constexpr std::size_t kSize = 4u << 20;
  const std::string bytes = pattern(kSize);
  struct Case {
    const char* name;
    std::string declared_sha256;
    std::size_t declared_size;
    const char* code;
  };
  const Case cases[] = {
      {"other-digest.bin", std::string(64, 'a'), kSize, "integrity_error"},
      {"too-long.bin", af::sha256_hex(bytes.substr(0, kSize / 2)), kSize / 2, "size_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = ticket(c.name, c.declared_size, c.declared_sha256);
    GatedBody body(bytes, kSize);
    auto answer = receive(t, body, []() -> asio::awaitable<void> { co_return; });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_FALSE(fs::exists(remote / c.name));
    EXPECT_TRUE(eventually([&] { return staged_sizes(remote).empty(); }, 10s));
  }
}

}  // namespace
}  // namespace tarno::testing
