// Debian's libusb on a machine without a USB bus: discovery answers an
// empty list, and connecting finds nothing.
#include "keldaron/transport_usb/usb_transport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace keldaron::transport_usb {
namespace {

TEST(SystemLibusb, DiscoverOnABuslessMachine) {
  if (std::filesystem::exists("/dev/bus/usb") && !std::filesystem::is_empty("/dev/bus/usb"))
    GTEST_SKIP() << "this machine has a USB bus; the test is for machines without one";
  auto found = UsbTransport::discover();
  if (!found) {
    // No usbfs at all: libusb may refuse to start; the error is a libusb one.
    EXPECT_TRUE(found.error().is<UsbTransportError::Usb>()) << found.error().message();
    return;
  }
  EXPECT_TRUE(found->empty());
  auto opened = connect_matching({0x18d1, 0x4ee7}, {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "no USB ADB device matched 18d1:4ee7");
}

}  // namespace
}  // namespace keldaron::transport_usb
