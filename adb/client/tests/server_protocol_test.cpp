// The adb server request protocol, the device list check and the service
// texts and reverse replies, against sockets held in memory.
#include "adb_test.hpp"

#include <cstring>

namespace keldaron::client::testing {
namespace {

using namespace std::string_view_literals;
using server::SocketIo;

// Gives `incoming` to reads (then the end of data) and keeps what is written.
class MemorySocket final : public SocketIo {
 public:
  explicit MemorySocket(std::string incoming) : in_(std::move(incoming)) {}
  awaitable<std::expected<std::size_t, transport::IoError>> read_some(std::span<std::uint8_t> out) override {
    const auto n = std::min(out.size(), in_.size() - at_);
    std::memcpy(out.data(), in_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  awaitable<std::expected<void, transport::IoError>> write_all(std::span<const std::uint8_t> bytes) override {
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return std::expected<void, transport::IoError>{};
  }
  void shutdown_send() override {}
  boost::asio::any_io_executor get_executor() override { return boost::asio::system_executor(); }
  std::string written;

 private:
  std::string in_;
  std::size_t at_ = 0;
};

class ServerProtocolTest : public AdbTest {
 protected:
  std::pair<std::expected<void, AdbClientError>, std::string> request(std::string reply, std::string service) {
    MemorySocket socket(std::move(reply));
    auto r = run(server::request(socket, service));
    return {r, socket.written};
  }
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(ServerProtocolTest, RequestsArePrefixedWithTheirLengthInHex) {
  auto [ok, written] = request("OKAY", "host:version");
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, "000chost:version");
  auto [max, max_written] = request("OKAY", std::string(65535, 'a'));
  EXPECT_TRUE(max);
  EXPECT_EQ(max_written.substr(0, 4), "ffff");
  for (const std::string& bad : {std::string(), std::string(65536, 'a')}) {
    auto [refused, nothing] = request("OKAY", bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<AdbClientError::InvalidServiceName>());
    EXPECT_EQ(nothing, "");
  }
}

TEST_F(ServerProtocolTest, StatusReplies) {
  const std::string text = "device 'x' unknown";  // 18 bytes
  ASSERT_EQ(text.size(), 18u);
  auto [failed, w1] = request("FAIL0012" + text + "rest", "host:x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ADB service request failed: " + text);
  auto [empty, w2] = request("FAIL0000", "host:x");
  EXPECT_EQ(std::get<AdbClientError::ServiceRequestFailed>(empty.error().value).message, "");
  auto [odd, w3] = request("OKAX", "host:x");
  EXPECT_TRUE(odd.error().is<AdbClientError::InvalidServiceResponse>());
  auto [early, w4] = request("OK", "host:x");
  EXPECT_TRUE(early.error().is<AdbClientError::ServerIo>());
  // Invalid UTF-8 in a FAIL message is replaced, not refused.
  auto [lossy, w5] = request(
      "FAIL0002\xff"
      "a",
      "host:x");
  EXPECT_EQ(std::get<AdbClientError::ServiceRequestFailed>(lossy.error().value).message,
            "\xEF\xBF\xBD"
            "a");
}

TEST_F(ServerProtocolTest, MessageLengths) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"000c", 12},           {"ffff", 65535},        {"FFFF", 65535},        {"+fff", 4095},        {"0000", 0},
      {"00g0", std::nullopt}, {"-fff", std::nullopt}, {"++ff", std::nullopt}, {" fff", std::nullopt}};
  for (const auto& [field, want] : cases) {
    auto got = server::parse_length(bytes(field));
    if (want) {
      ASSERT_TRUE(got) << field;
      EXPECT_EQ(*got, *want) << field;
    } else {
      ASSERT_FALSE(got) << field;
      EXPECT_TRUE(got.error().is<AdbClientError::InvalidServiceResponse>()) << field;
    }
  }
  MemorySocket socket("0003abcdef");
  auto message = run(server::read_message(socket));
  ASSERT_TRUE(message);
  EXPECT_EQ(text(*message), "abc");
  MemorySocket bad("0x03abc");
  EXPECT_TRUE(run(server::read_message(bad)).error().is<AdbClientError::InvalidServiceResponse>());
}

TEST_F(ServerProtocolTest, OnlineDeviceLists) {
  const std::string line = "emulator-5554\tdevice product:x model:y transport_id:7\n";
  EXPECT_TRUE(server::online(bytes(line), 7, "emulator-5554"));
  EXPECT_FALSE(server::online(bytes(line), 8, "emulator-5554"));
  EXPECT_FALSE(server::online(bytes(line), 7, "emulator-555"));
  for (std::string state : {"offline", "unauthorized"}) {
    std::string other = line;
    other.replace(other.find("device"), 6, state);
    EXPECT_FALSE(server::online(bytes(other), 7, "emulator-5554")) << state;
  }
  EXPECT_TRUE(server::online(bytes("emulator-5554 device transport_id:+7\n"), 7, "emulator-5554"));
  EXPECT_TRUE(server::online(bytes("emulator-5554 device transport_id:7\r\n"), 7, "emulator-5554"));
  EXPECT_TRUE(server::online(bytes("emulator-5554 device transport_id: transport_id:7\n"), 7, "emulator-5554"));
  EXPECT_TRUE(
      server::online(bytes("a device transport_id:1\nemulator-5554 device transport_id:7"), 7, "emulator-5554"));
  EXPECT_FALSE(server::online(bytes("emulator-5554 device transport_id:99999999999999999999\n"), 7, "emulator-5554"));
  EXPECT_FALSE(server::online(bytes(""), 7, "emulator-5554"));
}

TEST_F(ServerProtocolTest, ServerFeatures) {
  auto f = parse_server_features(bytes("shell_v2,cmd,delayed_ack\0,stat_v2,ls_v2,abb_exec,fixed_push_mkdir"sv));
  EXPECT_EQ(f, (std::set<std::string>{"abb_exec", "cmd", "ls_v2", "shell_v2", "stat_v2"}));
  EXPECT_EQ(parse_server_features(bytes("cmd,shell_v2\0"sv)), (std::set<std::string>{"cmd", "shell_v2"}));
  EXPECT_EQ(parse_server_features(bytes(" shell_v2")), std::set<std::string>{});
}

TEST_F(ServerProtocolTest, ServiceTexts) {
  EXPECT_EQ(*reverse_service("forward:norebind", "tcp:localhost:8081", "tcp:8081"),
            "reverse:forward:norebind:tcp:localhost:8081;tcp:8081");
  EXPECT_EQ(*reverse_service("killforward", "tcp:5000"), "reverse:killforward:tcp:5000");
  for (std::string_view bad : {""sv, "tcp:1;tcp:2"sv, "tcp\0:1"sv}) {
    EXPECT_TRUE(reverse_service("killforward", bad).error().is<AdbClientError::InvalidServiceName>());
    EXPECT_TRUE(reverse_service("forward", "tcp:1", bad).error().is<AdbClientError::InvalidServiceName>());
  }
  EXPECT_EQ(*parameterized_service("exec:", "logcat -v threadtime"), "exec:logcat -v threadtime");
  EXPECT_EQ(*parameterized_service("reverse:list-forward", std::nullopt), "reverse:list-forward");
  EXPECT_EQ(*parameterized_service("exec:", ""), "exec:");
  EXPECT_TRUE(parameterized_service("exec:", "a\0b"sv).error().is<AdbClientError::InvalidServiceName>());
}

TEST_F(ServerProtocolTest, ReverseReplies) {
  EXPECT_EQ(text(*reverse_okay(bytes("OKAY"))), "");
  EXPECT_EQ(text(*reverse_okay(bytes("OKAY00048081"))), "00048081");
  const auto fail = [](std::string_view reply) {
    return std::get<AdbClientError::ServiceRequestFailed>(reverse_okay(bytes(reply)).error().value).message;
  };
  EXPECT_EQ(fail("FAIL"), "");
  EXPECT_EQ(fail("FAIL0005cannot"), "canno");
  EXPECT_EQ(fail("FAIL0010short"), "0010short");
  EXPECT_TRUE(reverse_okay(bytes("OK")).error().is<AdbClientError::InvalidServiceResponse>());
  EXPECT_TRUE(reverse_okay(bytes("WHAT")).error().is<AdbClientError::InvalidServiceResponse>());
  EXPECT_EQ(text(*reverse_length_prefixed(bytes("00048081extra"))), "8081");
  EXPECT_EQ(text(*reverse_length_prefixed(bytes("+0028081"))), "80");
  for (std::string_view bad : {"000"sv, "00058081"sv, "zz048081"sv})
    EXPECT_TRUE(reverse_length_prefixed(bytes(bad)).error().is<AdbClientError::InvalidServiceResponse>()) << bad;
}

}  // namespace
}  // namespace keldaron::client::testing
