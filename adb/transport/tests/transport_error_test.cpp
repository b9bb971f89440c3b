#include "keldaron/transport/transport.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace keldaron::transport {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, UnitsAndFractions) {
  const std::pair<std::chrono::nanoseconds, const char*> table[] = {
      {30s, "30s"},      {5s, "5s"},       {1500ms, "1.5s"}, {100ms, "100ms"}, {1250us, "1.25ms"},
      {7us, "7\u00b5s"}, {999ns, "999ns"}, {0ns, "0ns"},     {61s, "61s"}};
  for (auto [d, text] : table) EXPECT_EQ(duration_text(d), text);
}

TEST(TransportOperation, DisplayAndDebugForms) {
  const std::tuple<TransportOperation, const char*, const char*> table[] = {
      {TransportOperation::Connect, "connect", "Connect"},
      {TransportOperation::Read, "read", "Read"},
      {TransportOperation::Write, "write", "Write"},
      {TransportOperation::Close, "close", "Close"}};
  for (auto [operation, text, name] : table) {
    EXPECT_EQ(operation_text(operation), text);
    EXPECT_EQ(operation_name(operation), name);
  }
}

TEST(AdbTransportError, Texts) {
  AdbTransportError timeout{AdbTransportError::Timeout{TransportOperation::Read, 30s}};
  EXPECT_EQ(timeout.message(), "ADB transport read timed out after 30s");
  EXPECT_EQ(timeout.source(), nullptr);
  AdbTransportError io{
      AdbTransportError::Io{TransportOperation::Write, {IoErrorKind::Other, "USB ADB operation failed: Pipe error"}}};
  EXPECT_EQ(io.message(), "ADB transport write failed: USB ADB operation failed: Pipe error");
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->message, "USB ADB operation failed: Pipe error");
  AdbTransportError closed{AdbTransportError::ConnectionClosed{TransportOperation::Close}};
  EXPECT_EQ(closed.message(), "ADB transport connection closed during close");
  AdbTransportError protocol{AdbTransportError::Protocol{{protocol::AdbProtocolError::UnknownCommand{0x41414141}}}};
  EXPECT_EQ(protocol.message(), "unknown ADB command: 0x41414141");
}

}  // namespace
}  // namespace keldaron::transport
