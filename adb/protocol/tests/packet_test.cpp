#include "keldaron/protocol/packet.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace keldaron::protocol {
namespace {

std::vector<std::uint8_t> encode(const AdbPacket& p) {
  auto header = p.header();
  EXPECT_TRUE(header);
  auto head = header->encode();
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), p.payload().span().begin(), p.payload().span().end());
  return out;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

TEST(AdbPacket, ConnectHeaderIsTheGolden) {
  auto p = AdbPacket::make(AdbCommand::Connect, 0x01000001, 0x00100000, {});
  ASSERT_TRUE(p);
  const std::vector<std::uint8_t> golden = {'C', 'N', 'X', 'N', 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00,
                                            0,   0,   0,   0,   0,    0,    0,    0,    0xBC, 0xB1, 0xA7, 0xB1};
  EXPECT_EQ(encode(*p), golden);
}

TEST(AdbPacket, CommandWordsAreTheirLettersLittleEndian) {
  const std::pair<AdbCommand, const char*> table[] = {{AdbCommand::Sync, "SYNC"},  {AdbCommand::Connect, "CNXN"},
                                                      {AdbCommand::Open, "OPEN"},  {AdbCommand::Okay, "OKAY"},
                                                      {AdbCommand::Close, "CLSE"}, {AdbCommand::Write, "WRTE"},
                                                      {AdbCommand::Auth, "AUTH"},  {AdbCommand::StartTls, "STLS"}};
  for (auto [command, letters] : table) {
    auto bytes = encode(*AdbPacket::make(command, 0, 0, {}));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), letters);
  }
  EXPECT_EQ(command_name(AdbCommand::Write), "Write");
  EXPECT_EQ(command_name(AdbCommand::StartTls), "StartTls");
}

TEST(AdbPacket, EmptyPayloadHasZeroLengthAndCheck) {
  auto p = AdbPacket::make(AdbCommand::Okay, 1, 2, {});
  auto h = p->header();
  EXPECT_EQ(h->data_length, 0u);
  EXPECT_EQ(h->data_check, 0u);
  auto bytes = encode(*p);
  auto decoded = AdbPacket::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->second, 24u);
  EXPECT_EQ(decoded->first.first_arg(), 1u);
  EXPECT_EQ(decoded->first.second_arg(), 2u);
}

TEST(AdbPacket, PayloadLimitIsInclusive) {
  auto max = AdbPacket::make(AdbCommand::Write, 1, 2, Bytes(std::vector<std::uint8_t>(kMaxPayload, 0xAB)));
  ASSERT_TRUE(max);
  ASSERT_TRUE(max->header());
  auto decoded = AdbPacket::decode(encode(*max));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first.payload().size(), kMaxPayload);

  auto over = AdbPacket::make(AdbCommand::Write, 1, 2, Bytes(std::vector<std::uint8_t>(kMaxPayload + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "ADB payload is too large: 1048577 bytes exceeds the 1048576-byte limit");

  std::vector<std::uint8_t> header(24);
  auto ok = encode(*AdbPacket::make(AdbCommand::Write, 1, 2, {}));
  put32(ok, 12, kMaxPayload + 1);
  auto refused = AdbHeader::decode(ok);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ADB payload is too large: 1048577 bytes exceeds the 1048576-byte limit");
}

TEST(AdbPacket, DecodeErrorsInTheirOrder) {
  auto good = encode(*AdbPacket::make(AdbCommand::Write, 1, 2, Bytes::copy("0123456789")));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"23 bytes", {good.begin(), good.begin() + 23}, "incomplete ADB header: expected 24 bytes, got 23"});
  {
    auto b = std::vector<std::uint8_t>(good.begin(), good.begin() + 28);
    cases.push_back({"short payload", b, "incomplete ADB payload: expected 10 bytes, got 4"});
  }
  {
    auto b = good;
    put32(b, 20, 0x12345678);
    put32(b, 12, 0x200000);
    cases.push_back({"magic before length", b, "invalid ADB magic: expected 0xbaabada8, got 0x12345678"});
  }
  {
    auto b = good;
    put32(b, 0, 0);
    put32(b, 20, 0);
    cases.push_back({"unknown before magic", b, "unknown ADB command: 0x00000000"});
  }
  {
    auto b = good;
    put32(b, 16, 7);
    cases.push_back({"checksum", b, "ADB checksum mismatch: expected 0x00000007, got 0x0000020d"});
  }
  for (auto& c : cases) {
    auto r = AdbPacket::decode(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
}

TEST(AdbPacket, ZeroCheckIsAcceptedUnchecked) {
  auto b = encode(*AdbPacket::make(AdbCommand::Write, 1, 2, Bytes::copy("abc")));
  put32(b, 16, 0);
  auto r = AdbPacket::decode(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.payload().text(), "abc");
}

TEST(AdbPacket, DecodeLeavesTheNextPacketUntouched) {
  auto first = encode(*AdbPacket::make(AdbCommand::Write, 1, 2, Bytes::copy("hello")));
  auto second = encode(*AdbPacket::make(AdbCommand::Okay, 3, 4, {}));
  auto both = first;
  both.insert(both.end(), second.begin(), second.begin() + 10);
  auto r = AdbPacket::decode(both);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, first.size());
  EXPECT_EQ(r->first.payload().text(), "hello");
}

TEST(AdbPacket, ClonesShareThePayload) {
  auto p = AdbPacket::make(AdbCommand::Write, 1, 2, Bytes::copy("shared"));
  auto copy = *p;
  EXPECT_TRUE(copy.payload().shares(p->payload()));
}

TEST(ByteSum, MatchesAPlainSumAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(5000);
  for (auto& b : data) b = std::uint8_t(rng());
  for (std::size_t offset : {0, 1, 3, 7}) {
    for (std::size_t n : {0, 1, 7, 8, 9, 1023, 1024, 1025, 2049, 4990}) {
      std::span<const std::uint8_t> s(data.data() + offset, n);
      const std::uint32_t plain = std::accumulate(s.begin(), s.end(), std::uint32_t{0});
      EXPECT_EQ(byte_sum(s), plain) << offset << " " << n;
    }
  }
  std::vector<std::uint8_t> ff(kMaxPayload, 0xFF);
  EXPECT_EQ(byte_sum(ff), std::uint32_t(kMaxPayload * 255));
}

}  // namespace
}  // namespace keldaron::protocol
