/*
 * Checks the Shell v2 codec on plain byte strings, without a stream. Packets are a one-byte id, a
 * four-byte little-endian length and the data. The tests cover the encoder's size limits and the
 * decoder's handling of split, oversized and unfinished input.
 */
#include "keldaron/shell/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keldaron::shell::codec {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Builds the 5-byte header by hand, low byte first: id 1 with length 10 is 01 0A 00 00 00.
std::string header(std::uint8_t id, std::uint32_t n) {
  std::string h(1, static_cast<char>(id));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(n >> (8 * i)));
  return h;
}

TEST(ShellCodec, Encoding) {
  const std::string data(10, 'd');
  // The header takes 5 of the 14 bytes, which leaves 9 for 10 bytes of data; with 15 they just
  // fit.
  auto small = encode_packet(ShellPacketId::Stdin, bytes(data), 14);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "Shell v2 packet is too large: limit 9 bytes, got 10");
  auto fits = encode_packet(ShellPacketId::Stdin, bytes(data), 15);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->text(), header(0, 10) + data);
  // A payload smaller than the header gives a limit of 0, not a wrapped huge number.
  EXPECT_EQ(encode_packet(ShellPacketId::Stdin, bytes(data), 4).error().message(),
            "Shell v2 packet is too large: limit 0 bytes, got 10");
  // A second cap holds however large the payload is: 1048576 - 5 = 1048571 bytes, so one byte more
  // is refused even at 1 << 30.
  const std::string big(1048572, 'x');
  EXPECT_EQ(encode_packet(ShellPacketId::Stdin, bytes(big), 1u << 30).error().message(),
            "Shell v2 packet is too large: limit 1048571 bytes, got 1048572");
  EXPECT_TRUE(encode_packet(ShellPacketId::Stdin, bytes(std::string_view(big).substr(1)), 1u << 20));
  // The explicit length keeps the trailing NUL, which makes the 0x0A in the header below.
  const std::string window("24x80,0x0\0", 10);
  auto w = encode_packet(ShellPacketId::WindowSize, bytes(window), 1u << 20);
  EXPECT_EQ(w->text(), std::string("\x05\x0A\x00\x00\x00", 5) + window);
}

TEST(ShellCodec, Decoding) {
  ShellDecoder d;
  // Four bytes are not yet a whole header, so the bad id is reported only after the fifth.
  d.push(bytes(std::string("\x09\x00\x00\x00", 4)));
  EXPECT_FALSE(*d.next_packet());
  d.push(bytes(std::string(1, '\0')));
  EXPECT_EQ(d.next_packet().error().message(), "unknown Shell v2 packet identifier: 9");

  ShellDecoder two;
  const std::string stream = header(1, 3) + "abc" + header(2, 0);
  two.push(bytes(stream));
  auto a = two.next_packet();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->id, ShellPacketId::Stdout);
  EXPECT_EQ((*a)->data.text(), "abc");
  auto b = two.next_packet();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->id, ShellPacketId::Stderr);
  EXPECT_TRUE((*b)->data.empty());
  // No more packets is a success holding an empty optional; finish() then confirms that nothing is
  // left over.
  EXPECT_FALSE(*two.next_packet());
  EXPECT_TRUE(two.finish());

  // Any cut gives the same packets.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ShellDecoder split;
    split.push(bytes(std::string_view(stream).substr(0, cut)));
    std::vector<std::string> got;
    while (auto p = split.next_packet()) {
      if (!*p) break;
      got.push_back(std::string((*p)->data.text()));
    }
    split.push(bytes(std::string_view(stream).substr(cut)));
    while (auto p = split.next_packet()) {
      if (!*p) break;
      got.push_back(std::string((*p)->data.text()));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abc", ""})) << cut;
  }

  // Only headers are pushed here. The largest allowed length waits for its data, while one more
  // byte fails at once, before data arrives.
  ShellDecoder limit;
  limit.push(bytes(header(1, 1048571)));
  EXPECT_FALSE(*limit.next_packet());
  ShellDecoder over;
  over.push(bytes(header(1, 1048572)));
  EXPECT_EQ(over.next_packet().error().message(), "Shell v2 packet is too large: limit 1048571 bytes, got 1048572");

  ShellDecoder stray;
  stray.push(bytes("abc"));
  EXPECT_EQ(stray.finish().error().message(), "truncated Shell v2 frame: 3 buffered bytes");
}

}  // namespace
}  // namespace keldaron::shell::codec
