// The USB transport over a scripted libusb: discovery, endpoint choice,
// claims, the drain, the reader thread and its queue, writes with their
// zero-length packets, close and drop.
#include "scripted_usb.hpp"

#include "keldaron/transport_usb/usb_transport.hpp"

#include "tarno/kernel/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keldaron::transport_usb::testing {
namespace {

using namespace std::chrono_literals;
using protocol::AdbCommand;
using protocol::AdbPacket;
using protocol::Bytes;

// The packet as it travels, header first and then payload. Tests use it both to script IN data and
// to check what was written.
std::string wire(const AdbPacket& p) {
  const auto head = p.header()->encode();
  return std::string(head.begin(), head.end()) + std::string(p.payload().text());
}
// The result of make() is used unchecked, so callers must pass a payload it accepts.
AdbPacket packet(std::string payload, std::uint32_t arg = 1) {
  return *AdbPacket::make(AdbCommand::Write, arg, 2, Bytes::copy(payload));
}

// For effects that another thread brings about in its own time. It polls 10000 times with a 1 ms
// sleep, so it gives up after ten seconds or a little more.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Runs the transport against a ScriptedUsb on a small runtime. Tests with several cases put a new
// fake in usb for each one; reader threads of earlier transports keep their own reference to the
// old fake, so their events do not mix with the new case's.
class UsbSeamTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return runtime.run_until(std::move(body));
  }
  // Fails the test softly and returns null when connecting fails, so callers assert on the result
  // before using it.
  std::unique_ptr<UsbTransport> open(UsbTransportOptions options = {}, UsbDeviceSelector selector = {0x18d1, 0x4ee7}) {
    auto t = run(UsbTransport::connect_device(selector, options, usb));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? std::move(*t) : nullptr;
  }
  // A read that succeeds gives "packet", which matches no expected error text and so fails the
  // comparison.
  std::string read_error(UsbTransport& t) {
    auto r = run(t.read_packet());
    return r ? "packet" : r.error().message();
  }

  std::shared_ptr<ScriptedUsb> usb = std::make_shared<ScriptedUsb>();
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
};

TEST_F(UsbSeamTest, ZeroQueueCapacityIsRefusedBeforeLibusb) {
  // A matching device is present, so the capacity is the only reason left to refuse.
  usb->devices.push_back({});
  auto r = connect_matching({0x18d1, 0x4ee7}, {.read_queue_capacity = 0}, usb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "USB read queue capacity must be greater than zero");
  EXPECT_EQ(usb->inits, 0);
}

// First checks which class triples count as ADB, then how devices are described and which are left
// out.
TEST_F(UsbSeamTest, DiscoverFindsAdbInterfacesOnly) {
  const struct {
    std::uint8_t cls, subclass, protocol;
    bool adb;
  } classes[] = {{0xFF, 0x42, 1, true},  {0xDC, 0x02, 1, true},  {0xFF, 0x42, 0, false},
                 {0xFF, 0x43, 1, false}, {0xDC, 0x42, 1, false}, {0x08, 0x06, 0x50, false}};
  // Only the full triples FF/42/1 and DC/02/1 may match. DC/42/1 joins the class of one with the
  // subclass of the other and must be refused.
  for (const auto& c : classes) {
    usb->devices.clear();
    DeviceSpec d;
    d.configurations = {{{SettingSpec{.cls = c.cls, .subclass = c.subclass, .protocol = c.protocol}}}};
    usb->devices.push_back(d);
    auto found = UsbTransport::discover(usb);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.adb ? 1u : 0u) << int(c.cls) << "/" << int(c.subclass) << "/" << int(c.protocol);
  }
  usb->devices.clear();
  DeviceSpec named{.bus = 3, .address = 9};
  DeviceSpec product_only{.manufacturer = "", .product_name = "Nexus"};
  DeviceSpec nameless{.manufacturer = "", .product_name = ""};
  DeviceSpec closed{.open_error = LIBUSB_ERROR_ACCESS};
  DeviceSpec broken{.descriptor_error = LIBUSB_ERROR_IO};
  DeviceSpec unconfigured{.configurations = {}};
  // An ADB setting behind a non-ADB one on a second configuration.
  DeviceSpec second{.configurations = {{{SettingSpec{.cls = 0x08}}}, {{SettingSpec{.cls = 0x08}, SettingSpec{}}}}};
  // Seven devices give five entries. The one whose descriptor fails and the one without
  // configurations drop out, while the one that cannot be opened stays, without its real name.
  usb->devices = {named, product_only, nameless, closed, broken, unconfigured, second};
  auto found = UsbTransport::discover(usb);
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& f : *found) names.push_back(f.description);
  EXPECT_EQ(names, (std::vector<std::string>{"Google Pixel", "Nexus", "Unknown USB ADB device",
                                             "Unknown USB ADB device", "Google Pixel"}));
  EXPECT_EQ((*found)[0].bus_number, 3);
  EXPECT_EQ((*found)[0].address, 9);
  // Each context that was set up has also been ended.
  EXPECT_EQ(usb->inits, usb->exits);
}

// The chosen IN endpoint is visible through the clear event: 130 is 0x82 and 129 is 0x81. An
// endpoint with a packet size of 0 does not count as usable, nor does an IN without an OUT.
TEST_F(UsbSeamTest, EndpointChoice) {
  const struct {
    std::vector<InterfaceSpec> interfaces;
    std::vector<std::string> claims;  // empty: NoEndpoints
  } cases[] = {
      // The last bulk IN and OUT count; interrupt endpoints do not.
      {{{SettingSpec{.endpoints = {{0x81}, {0x82}, {0x01}, {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT}}}}},
       {"claim 0@2", "clear 130"}},
      {{{SettingSpec{.endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 0}, {0x01}}}}}, {}},
      {{{SettingSpec{.endpoints = {{0x81}}}}}, {}},
      // A setting without a usable pair gives way to the next one.
      {{{SettingSpec{.number = 0, .endpoints = {{0x81}}}}, {SettingSpec{.number = 1}}}, {"claim 1@2", "clear 129"}},
  };
  for (const auto& c : cases) {
    usb = std::make_shared<ScriptedUsb>();
    usb->devices.push_back({.configurations = {c.interfaces}});
    auto t = connect_matching({0x18d1, 0x4ee7}, {}, usb);
    if (c.claims.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "USB device has no usable ADB bulk endpoints");
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    auto events = usb->events();
    // Other events may stand between these, so each is looked up by itself and their order is not
    // checked.
    for (const auto& e : c.claims) EXPECT_NE(std::find(events.begin(), events.end(), e), events.end()) << e;
  }
  // Without a configuration a device has no ADB interface, so it never
  // matches.
  usb = std::make_shared<ScriptedUsb>();
  usb->devices.push_back({.configurations = {}});
  auto none = connect_matching({0x18d1, 0x4ee7}, {}, usb);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no USB ADB device matched 18d1:4ee7");
}

TEST_F(UsbSeamTest, TheChosenInterfaceIsClaimedOnceAndReleasedOnClose) {
  // Both endpoints come from one setting, so one interface is claimed.
  usb->devices.push_back({.configurations = {{{SettingSpec{.number = 4, .endpoints = {{0x81}, {0x02}}}}}}});
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(run(t->close()));
  // Exact counts would show a claim or release made once per endpoint instead of once per
  // interface.
  const auto events = usb->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "claim 4@2"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "release 4@2"), 1);
}

// With only ids in the selector, the first device in list order wins. Adding bus and address
// reaches the second, which has the same ids and address but another bus.
TEST_F(UsbSeamTest, SelectorPicksByBusAndAddress) {
  usb->devices = {{.bus = 1, .address = 7}, {.bus = 2, .address = 7}};
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer_description(), "usb://18d1:4ee7/1:7");
  auto second = open({}, {0x18d1, 0x4ee7, 2, 7});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer_description(), "usb://18d1:4ee7/2:7");
  // Also shows that a short product id is padded to four digits in the message.
  auto missing = connect_matching({0x18d1, 0x00ab, 2, 7}, {}, usb);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no USB ADB device matched 18d1:00ab");
  EXPECT_EQ(usb_peer_description(0x18D1, 0x4EE7, 20, 5), "usb://18d1:4ee7/20:5");
}

// Connecting first reads away old input. Three cases: input that never stops, input that stops,
// and an error on the way.
TEST_F(UsbSeamTest, DrainGivesUpPastThirtyTwoMebibytes) {
  usb->devices.push_back({});
  // Fills every transfer completely, so the endpoint never goes quiet. The limit of 33554432 bytes
  // is 32 times 1024 times 1024.
  usb->in_source = [](int length) { return Bulk{0, std::string(static_cast<std::size_t>(length), 'x')}; };
  auto t = connect_matching({0x18d1, 0x4ee7}, {}, usb);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "USB worker failed: USB input did not quiesce within 33554432 bytes");
  const auto events = usb->events();
  // The interface was already claimed when the drain failed, so the failed connect has to give it
  // back.
  EXPECT_NE(std::find(events.begin(), events.end(), "release 0@2"), events.end());
  // One close after reading the strings, one for the handle.
  EXPECT_TRUE(eventually([&] { return usb->closes == 2; }));

  // Stale bytes that stop, including a time-out after some bytes, drain.
  usb = std::make_shared<ScriptedUsb>();
  usb->devices.push_back({});
  usb->push_in({0, "stale"});
  usb->push_in({LIBUSB_ERROR_TIMEOUT, "more"});
  auto drained = open();
  ASSERT_TRUE(drained);
  // Pushed only after open() has returned. Anything queued earlier would be drained as stale.
  usb->push_in({0, wire(packet("fresh"))});
  auto p = run(drained->read_packet());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->payload().text(), "fresh");

  usb = std::make_shared<ScriptedUsb>();
  usb->devices.push_back({});
  // A time-out ends the drain normally, but any pipe error there makes the connect fail.
  usb->push_in({LIBUSB_ERROR_PIPE, ""});
  auto failed = connect_matching({0x18d1, 0x4ee7}, {}, usb);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "USB ADB operation failed: Pipe error");
}

// Packet boundaries must come from the headers and not from how the transfers happen to be cut.
TEST_F(UsbSeamTest, ReaderCutsTheStreamIntoPackets) {
  usb->devices.push_back({});
  auto t = open();
  ASSERT_TRUE(t);
  // The big packet is 40024 bytes, a 24-byte header and 40000 of payload. It is sent as 10, 20000
  // and 20014 bytes, so the first cut falls inside the header.
  const auto a = wire(packet("first")), b = wire(packet("second")), c = wire(packet(std::string(40000, 'z')));
  usb->push_in({0, a + b});
  usb->push_in({0, ""});  // a zero-length packet
  usb->push_in({0, c.substr(0, 10)});
  // Bytes that arrive with a time-out or an interruption still belong to the stream. Dropping them
  // would leave the packet incomplete.
  usb->push_in({LIBUSB_ERROR_TIMEOUT, c.substr(10, 20000)});
  usb->push_in({LIBUSB_ERROR_INTERRUPTED, c.substr(20010)});
  for (std::string expected : {"first", "second"}) {
    auto p = run(t->read_packet());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->payload().text(), expected);
  }
  auto big = run(t->read_packet());
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->payload().size(), 40000u);
  // Unplugged: what was queued, then the end, on every further read.
  usb->push_in({0, wire(packet("last"))});
  usb->push_in({LIBUSB_ERROR_NO_DEVICE, ""});
  auto last = run(t->read_packet());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload().text(), "last");
  // Repeated to show that the end is lasting and not reported just once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_error(*t), "ADB transport connection closed during read");
}

// An I/O error reads as a closed connection straight away. Pipe and overflow errors are delivered
// once with their cause, and the reads after that find the queue ended.
TEST_F(UsbSeamTest, ReaderTerminalErrors) {
  const struct {
    Bulk result;
    std::string first, then;
  } cases[] = {
      {{LIBUSB_ERROR_IO, ""},
       "ADB transport connection closed during read",
       "ADB transport connection closed during read"},
      {{LIBUSB_ERROR_PIPE, ""},
       "ADB transport read failed: USB ADB operation failed: Pipe error",
       "ADB transport connection closed during read"},
      {{LIBUSB_ERROR_OVERFLOW, ""},
       "ADB transport read failed: USB ADB operation failed: Overflow",
       "ADB transport connection closed during read"},
  };
  for (const auto& c : cases) {
    usb = std::make_shared<ScriptedUsb>();
    usb->devices.push_back({});
    auto t = open();
    ASSERT_TRUE(t);
    // Scripted after open(), since the drain would otherwise take the result and fail the connect.
    usb->push_in(c.result);
    EXPECT_EQ(read_error(*t), c.first);
    EXPECT_EQ(read_error(*t), c.then);
  }
  // A framing error: the protocol's text behind the worker's.
  usb = std::make_shared<ScriptedUsb>();
  usb->devices.push_back({});
  auto t = open();
  ASSERT_TRUE(t);
  auto bad = wire(packet("abc"));
  // Flipping the lowest bit spoils the checksum alone. The bytes of "abc" add up to 97 + 98 + 99 =
  // 294, and the header now claims 295, while command and length stay valid.
  bad[16] ^= 1;  // the byte sum
  usb->push_in({0, bad});
  const auto text = read_error(*t);
  // Just the start is compared, because the rest of the wording belongs to the protocol code.
  EXPECT_TRUE(text.starts_with("ADB transport read failed: USB worker failed: ")) << text;
  EXPECT_EQ(read_error(*t), "ADB transport connection closed during read");
}

// A read that timed out has taken nothing from the queue, so a packet arriving later goes to the
// next read.
TEST_F(UsbSeamTest, ReadTimeoutLeavesTheTransportUsable) {
  usb->devices.push_back({});
  auto t = open({.read_timeout = 150ms});
  ASSERT_TRUE(t);
  EXPECT_EQ(read_error(*t), "ADB transport read timed out after 150ms");
  usb->push_in({0, wire(packet("late"))});
  auto p = run(t->read_packet());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->payload().text(), "late");
  UsbTransportOptions daemon;
  // Checks the default limit through its message, without waiting the 30 seconds.
  const transport::AdbTransportError timeout{
      transport::AdbTransportError::Timeout{transport::TransportOperation::Read, daemon.read_timeout}};
  EXPECT_EQ(timeout.message(), "ADB transport read timed out after 30s");
}

// Six packets come in a single transfer while the queue holds one. The reader has to block in its
// send with the others in hand, and all six must still arrive in order.
TEST_F(UsbSeamTest, AFullQueueHoldsTheReaderBack) {
  usb->devices.push_back({});
  auto t = open({.read_queue_capacity = 1});
  ASSERT_TRUE(t);
  std::string burst;
  for (int i = 0; i < 6; ++i) burst += wire(packet("p" + std::to_string(i)));
  usb->push_in({0, burst});
  std::this_thread::sleep_for(50ms);  // lets the reader fill the queue and wait
  for (int i = 0; i < 6; ++i) {
    auto p = run(t->read_packet());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->payload().text(), "p" + std::to_string(i));
  }
}

// A transfer that is a nonzero multiple of the packet size is followed by an empty one, so the
// device can tell that it ended. This applies to header and payload separately: at packet size 8
// the 24-byte header gets one, and a 5-byte payload does not. An empty payload causes no transfer
// of its own.
TEST_F(UsbSeamTest, WritesAndZeroLengthPackets) {
  const struct {
    std::uint16_t max_packet;
    std::size_t payload;
    std::vector<std::size_t> transfers;
  } cases[] = {
      {512, 512, {24, 512, 0}}, {512, 511, {24, 511}}, {512, 513, {24, 513}}, {8, 0, {24, 0}}, {8, 5, {24, 0, 5}},
  };
  for (const auto& c : cases) {
    usb = std::make_shared<ScriptedUsb>();
    usb->devices.push_back(
        {.configurations = {{{SettingSpec{.endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, c.max_packet},
                                                        {0x01, LIBUSB_TRANSFER_TYPE_BULK, c.max_packet}}}}}}});
    auto t = open();
    ASSERT_TRUE(t);
    const auto p = packet(std::string(c.payload, 'w'));
    ASSERT_TRUE(run(t->write_packet(p)));
    EXPECT_EQ(usb->out_lengths(), c.transfers) << c.max_packet << "/" << c.payload;
    // Empty transfers add no bytes, so the stream equals the plain packet in every case.
    EXPECT_EQ(usb->out_bytes(), wire(p));
  }
}

// The first scripted result meets the 24-byte header and a second one the 4-byte payload. A
// time-out counts as one only if nothing of that transfer went out; with part of it gone, it is
// reported as a short write.
TEST_F(UsbSeamTest, WriteFailures) {
  const struct {
    std::vector<Bulk> results;
    std::string message;
  } cases[] = {
      {{{LIBUSB_ERROR_PIPE, {}, 0}}, "ADB transport write failed: USB ADB operation failed: Pipe error"},
      {{{0, {}, 10}}, "ADB transport write failed: USB worker failed: short USB bulk write: wrote 10 of 24 bytes"},
      {{{LIBUSB_ERROR_TIMEOUT, {}, 0}}, "ADB transport write timed out after 30s"},
      {{{LIBUSB_ERROR_NO_DEVICE, {}, 0}}, "ADB transport connection closed during write"},
      {{{LIBUSB_ERROR_IO, {}, 0}}, "ADB transport connection closed during write"},
      {{{0, {}, -1}, {LIBUSB_ERROR_TIMEOUT, {}, 3}},
       "ADB transport write failed: USB worker failed: short USB bulk write: wrote 3 of 4 bytes"},
      // A time-out after the whole buffer went out counts as written.
      {{{LIBUSB_ERROR_TIMEOUT, {}, -1}}, ""},
  };
  for (const auto& c : cases) {
    usb = std::make_shared<ScriptedUsb>();
    usb->devices.push_back({});
    auto t = open();
    ASSERT_TRUE(t);
    for (const auto& r : c.results) usb->push_out(r);
    auto w = run(t->write_packet(packet("data")));
    // An empty message marks the case in which the write is expected to succeed.
    if (c.message.empty()) {
      EXPECT_TRUE(w) << w.error().message();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), c.message);
    }
  }
}

TEST_F(UsbSeamTest, CloseTwiceAndWriteAfterClose) {
  usb->devices.push_back({});
  auto t = open();
  ASSERT_TRUE(t);
  usb->push_in({0, wire(packet("queued"))});
  ASSERT_TRUE(eventually([&] { return usb->events().size() >= 4; }));
  // Gives the reader time to queue the packet before close() tells it to stop.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(run(t->close()));
  ASSERT_TRUE(run(t->close()));
  const auto events = usb->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "release 0@2"), 1);
  // Closing ends the queue but does not discard it, so the packet queued earlier comes out before
  // the closed error.
  auto p = run(t->read_packet());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->payload().text(), "queued");
  EXPECT_EQ(read_error(*t), "ADB transport connection closed during read");
  // Compared after the late write to show it was refused before any transfer was tried.
  const int calls = usb->bulk_out_calls;
  auto w = run(t->write_packet(packet("late")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "ADB transport connection closed during write");
  EXPECT_EQ(usb->bulk_out_calls, calls);
  // The transport still holds the device after close(). Dropping it lets the last handle go, and
  // with that the libusb context.
  t.reset();
  EXPECT_TRUE(eventually([&] { return usb->closes == 2 && usb->exits == usb->inits; }));
}

// The libusb code has to reach the caller of close() in the wording of the close operation.
TEST_F(UsbSeamTest, ReleaseFailureOnClose) {
  usb->devices.push_back({.release_error = LIBUSB_ERROR_BUSY});
  auto t = open();
  ASSERT_TRUE(t);
  auto c = run(t->close());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "ADB transport close failed: USB ADB operation failed: Resource busy");
}

TEST_F(UsbSeamTest, DropWithoutCloseReleasesTheDevice) {
  usb->devices.push_back({});
  auto t = open();
  ASSERT_TRUE(t);
  // The destructor does not join, so the reader may hold the handle a little longer, and the check
  // has to wait for the close. As close() was not called, the release comes from letting go of the
  // handle.
  t.reset();
  EXPECT_TRUE(eventually([&] { return usb->closes == 2; }));
  const auto events = usb->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "release 0@2"), events.end());
}

// An exception in a write job must block later writes, and one in the reader must surface on
// close.
TEST_F(UsbSeamTest, ReaderPanicAndPoisonedLock) {
  usb->devices.push_back({});
  auto t = open();
  ASSERT_TRUE(t);
  usb->throw_on_out = true;
  auto w = run(t->write_packet(packet("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("ADB transport write failed: ")) << w.error().message();
  // Switched off so that the second failure can come only from the mark the first one left on the
  // lock.
  usb->throw_on_out = false;
  auto again = run(t->write_packet(packet("x")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ADB transport write failed: USB connection lock was poisoned");

  usb = std::make_shared<ScriptedUsb>();
  usb->devices.push_back({});
  auto r = open();
  ASSERT_TRUE(r);
  usb->throw_on_in = true;
  // The read learns just that the queue ended; the cause is kept for close(), which joins the
  // thread.
  EXPECT_EQ(read_error(*r), "ADB transport connection closed during read");
  auto c = run(r->close());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "ADB transport close failed: USB worker failed: USB reader panicked");
}

// Pins the wording for each table row. The last two codes, -99 and -13, have no row and check the
// fallback.
TEST(UsbErrors, Texts) {
  const struct {
    int code;
    std::string name, text;
  } codes[] = {
      {-1, "Io", "Input/Output Error"},
      {-2, "InvalidParam", "Invalid parameter"},
      {-3, "Access", "Access denied (insufficient permissions)"},
      {-4, "NoDevice", "No such device (it may have been disconnected)"},
      {-5, "NotFound", "Entity not found"},
      {-6, "Busy", "Resource busy"},
      {-7, "Timeout", "Operation timed out"},
      {-8, "Overflow", "Overflow"},
      {-9, "Pipe", "Pipe error"},
      {-10, "Interrupted", "System call interrupted (perhaps due to signal)"},
      {-11, "NoMem", "Insufficient memory"},
      {-12, "NotSupported", "Operation not supported or unimplemented on this platform"},
      {-99, "Other", "Other error"},
      {-13, "Other", "Other error"},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(UsbError{c.code}.name(), c.name);
    EXPECT_EQ(UsbError{c.code}.text(), c.text);
  }
  EXPECT_EQ(UsbTransportError::worker("x").message(), "USB worker failed: x");
  EXPECT_EQ(UsbTransportError{UsbTransportError::LockPoisoned{}}.message(), "USB connection lock was poisoned");
  EXPECT_EQ(UsbTransportError::usb(-9).debug(), "Usb(Pipe)");
  EXPECT_EQ(map_failure(UsbTransportError::usb(-9), transport::TransportOperation::Write, 30s).message(),
            "ADB transport write failed: USB ADB operation failed: Pipe error");
}

}  // namespace
}  // namespace keldaron::transport_usb::testing
