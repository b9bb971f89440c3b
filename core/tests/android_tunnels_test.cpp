// The text side of Android reverses: the ports a random reverse tries and
// the device's listing that a removal reads.
#include <gtest/gtest.h>

#include "tarno/core/tunnels/android_entries.hpp"

namespace tarno::core::tunnels::android {
namespace {

// The expected port is 49152 + (offset + attempt) mod 16384. For 0x3FFE and attempt 3 the sum is
// 16385, which wraps to 1 and gives 49153; without the wrap it would pass 65535.
TEST(AndroidReversePorts, StayWithinTheDynamicRange) {
  const struct {
    std::uint16_t offset;
    unsigned attempt;
    std::uint16_t port;
  } cases[] = {
      {0, 0, 49152}, {0, 3, 49155}, {0x1234, 1, 0xD235}, {0x3FFF, 0, 65535}, {0x3FFF, 1, 49152}, {0x3FFE, 3, 49153},
  };
  for (const auto& c : cases) EXPECT_EQ(reverse_port(c.offset, c.attempt), c.port) << c.offset << " " << c.attempt;
}

// Accepted is "tcp:", then optionally "localhost:", then a decimal port from 1 to 65535 with at
// most one plus sign. Anything else gives no port, including zero, another host and a number too
// large for the type.
TEST(AndroidReversePorts, DeviceSpecs) {
  const struct {
    const char* spec;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"tcp:8081", 8081},
      {"tcp:localhost:50000", 50000},
      {"tcp:+7", 7},
      {"tcp:localhost:+65535", 65535},
      {"tcp:0", std::nullopt},
      {"tcp:65536", std::nullopt},
      {"tcp:", std::nullopt},
      {"tcp:localhost:", std::nullopt},
      {"tcp:12a", std::nullopt},
      {"tcp:-1", std::nullopt},
      {"udp:53", std::nullopt},
      {"tcp:127.0.0.1:80", std::nullopt},
      {"tcp:++5", std::nullopt},
      {"tcp:99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_port(c.spec), c.port) << c.spec;
}

// An entry is kept when its third field equals the host exactly: "tcp:400001" is dropped although
// it begins with "tcp:40000". Tabs, runs of spaces, a form feed and a carriage return all separate
// fields, and lines with too few fields are skipped.
TEST(AndroidReverseListing, KeepsTheEntriesOfOneHost) {
  const std::string listing =
      "UsbFfs tcp:localhost:50001 tcp:40000\n"
      "UsbFfs\ttcp:8081\ttcp:8081\r\n"
      "host-7 tcp:+50002   tcp:40000\f\n"
      "short tcp:1\n"
      "\n"
      "UsbFfs tcp:localhost:50003 tcp:400001\n";
  auto entries = reverse_entries(listing, "tcp:40000");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].device_spec, "tcp:localhost:50001");
  EXPECT_EQ((*entries)[0].port, 50001);
  // The spec stays as the device wrote it, plus sign included, while the port is its parsed
  // number.
  EXPECT_EQ((*entries)[1].device_spec, "tcp:+50002");
  EXPECT_EQ((*entries)[1].port, 50002);
  EXPECT_TRUE(reverse_entries("", "tcp:1")->empty());
}

TEST(AndroidReverseListing, AnUnreadablePortOfTheHostFailsTheRemoval) {
  for (const char* line : {"x tcp:0 localabstract:tarno-a", "x tcp:localhost:port localabstract:tarno-a",
                           "x localabstract:y localabstract:tarno-a", "x tcp:70000 localabstract:tarno-a"}) {
    // The readable first line shows that one bad entry of the host fails the whole listing, rather
    // than returning the entries that could be read.
    const std::string listing = std::string("x tcp:5000 localabstract:tarno-a\n") + line + "\n";
    auto entries = reverse_entries(listing, "localabstract:tarno-a");
    ASSERT_FALSE(entries) << line;
    EXPECT_EQ(entries.error(), "Invalid Android reverse listener port");
    // Another host's bad line is not this removal's business.
    EXPECT_TRUE(reverse_entries(listing, "localabstract:tarno-b")) << line;
  }
}

}  // namespace
}  // namespace tarno::core::tunnels::android
