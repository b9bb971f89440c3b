// Enumeration through libserialport and the order of its list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarno/serial/ports.hpp"

namespace tarno::serial {
namespace {

// Paths compare as bytes, not as numbers: "usbserial-10" precedes "usbserial-2" because '1' sorts
// below '2', "cu.Bluetooth" leads because 'B' sorts below 'u', and a path that is a prefix of
// another, such as "ttyUSB1" of "ttyUSB10", comes first.
TEST(Ports, CallOutDevicesComeFirstThenEveryPathByItsBytes) {
  std::vector<PortInfo> ports;
  for (const char* path : {"/dev/ttyUSB1", "/dev/cu.usbserial-2", "/dev/ttyS0", "/dev/cu.usb", "/dev/ttyUSB10",
                           "/dev/cu.Bluetooth", "/dev/ttyACM0", "/dev/tty", "/dev/cu.usbserial-10"})
    ports.push_back(PortInfo{path});
  sort_ports(ports);
  std::vector<std::string> order;
  for (const auto& p : ports) order.push_back(p.port);
  EXPECT_EQ(order,
            (std::vector<std::string>{"/dev/cu.Bluetooth", "/dev/cu.usb", "/dev/cu.usbserial-10", "/dev/cu.usbserial-2",
                                      "/dev/tty", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyUSB10"}));
}

TEST(Ports, TheSystemListIsSortedAndUsbDetailsOnlyForUsb) {
  auto ports = list_ports();
  ASSERT_TRUE(ports) << ports.error();
  auto sorted = *ports;
  // Sorting a copy must change nothing, so any index where the two differ shows list_ports
  // returned another order. A machine without ports gives an empty list and passes.
  sort_ports(sorted);
  for (std::size_t i = 0; i < ports->size(); ++i) {
    EXPECT_EQ((*ports)[i].port, sorted[i].port);
    // USB ports are left unchecked here, whether or not they carry these details.
    if ((*ports)[i].kind != PortKind::usb) {
      EXPECT_FALSE((*ports)[i].vid);
      EXPECT_FALSE((*ports)[i].manufacturer);
    }
  }
}

}  // namespace
}  // namespace tarno::serial
