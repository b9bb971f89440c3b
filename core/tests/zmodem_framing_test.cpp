/*
 * Byte strings written out in full pin down how ZMODEM hex headers are built and read, how a
 * Detector splits terminal output into text to show and the start of a transfer, and how incoming
 * and outgoing find where a transfer ends. The helpers detect and run_incoming play a list of
 * strings as successive reads and stop at the first start or end. Both incoming and outgoing carry
 * state between calls in a buffer the caller owns, so successive reads of one transfer must be
 * given the same buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/zmodem/framing.hpp"

namespace zmodem = tarno::core::zmodem;
using tarno::Bytes;
using tarno::ByteView;
using zmodem::Direction;

namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string s(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The literal is split because a hex escape takes in every hex digit that follows it: written
// together, \x18 and B would be read as one escape.
const std::string kLead =
    "**\x18"
    "B";
// The headers as lrzsz writes them.
const std::string kZrqinit = kLead + "00000000000000\r\x8a";
// Read in order: the four-byte lead, type 01, data 00 00 00 23, CRC be50, then a carriage return
// and a line feed with its high bit set (0x8a). That makes 4 + 14 + 2 = 20 bytes.
const std::string kZrinit = kLead + "0100000023be50\r\x8a";
const std::string kZfin = kLead + "0800000000022d\r\x8a";

TEST(ZmodemFraming, HeadersCarryTheirCrc) {
  struct Case {
    std::uint8_t type;
    std::array<std::uint8_t, 4> data;
    std::uint16_t crc;
    std::string text;
  };
  const Case cases[] = {
      {zmodem::kZrqinit, {0, 0, 0, 0}, 0x0000, kZrqinit},
      {zmodem::kZrinit, {0, 0, 0, 0x23}, 0xbe50, kZrinit},
      {zmodem::kZfin, {0, 0, 0, 0}, 0x022d, kZfin},
      {zmodem::kZrinit, {0, 0, 0, 0}, 0xaa51, kLead + "0100000000aa51\r\x8a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The CRC covers the type and the four data bytes as raw values, in this order; the lead and
    // the line ending stay out of it.
    const std::uint8_t five[] = {c.type, c.data[0], c.data[1], c.data[2], c.data[3]};
    EXPECT_EQ(zmodem::crc16(five), c.crc);
    EXPECT_EQ(s(zmodem::hex_header(c.type, c.data)), c.text);
    EXPECT_EQ(zmodem::header(b(c.text)), c.type);
  }
}

TEST(ZmodemFraming, AbortSequences) {
  // 0x18 is the ASCII cancel character. The failure form adds eight backspaces (0x08) after the
  // same eight cancels.
  EXPECT_EQ(s(zmodem::refusal_abort()), std::string(8, '\x18'));
  EXPECT_EQ(s(zmodem::failure_abort()), std::string(8, '\x18') + std::string(8, '\x08'));
}

TEST(ZmodemFraming, HeaderReaderAcceptsAndRefuses) {
  struct Case {
    std::string text;
    // Empty when the reader must refuse the text.
    std::optional<std::uint8_t> type;
  };
  // The first two rows show what may vary: the case of the digits and the high bit of the line
  // feed. The other rows each spoil one part of a ZFIN header that would otherwise be accepted,
  // the last one by putting A where the lead has B.
  const Case cases[] = {
      {kLead + "0100000023BE50\r\x8a", 1},   // upper-case digits
      {kLead + "0800000000022d\r\n", 8},     // plain line feed
      {kLead + "0800000000022e\r\x8a", {}},  // wrong CRC
      {kLead + "08000000000g2d\r\x8a", {}},  // not a digit
      {kLead + "0800000000022d\n\x8a", {}},  // no carriage return
      {kLead + "0800000000022d\r\x8b", {}},  // no line feed
      {kLead + "0800000000022d\r", {}},      // too short
      {"**\x18"
       "A0800000000022d\r\x8a",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zmodem::header(b(c.text)), c.type);
  }
}

// Feeds the pieces in turn; what was displayed, and the start if one came.
struct Detected {
  std::string shown;
  std::optional<zmodem::Start> start;
  // Bytes the detector was still keeping back when feeding stopped, because they might begin a
  // header.
  std::string held;
};
Detected detect(const std::vector<std::string>& pieces) {
  zmodem::Detector detector;
  Detected run;
  for (const auto& piece : pieces) {
    auto fed = detector.feed(b(piece));
    run.shown += s(fed.display);
    if (fed.start) {
      run.start = std::move(fed.start);
      // Later pieces are not fed once a start is found. What followed the header in the same piece
      // is already in start.bytes, as the download case below expects.
      break;
    }
  }
  run.held = s(detector.take());
  return run;
}

TEST(ZmodemFraming, DetectorShowsOrdinaryOutputAndFindsStarts) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string shown;
    std::string held;
    // Empty means that no start may be found; the start text below is then not compared.
    std::optional<Direction> direction;
    std::string start;
  };
  const std::string after = "\x18\x18payload";
  // A start needs a valid ZRQINIT (download) or ZRINIT (upload) header followed by the byte 0x11.
  // Without that byte a complete header is held if the input ends there, and shown if something
  // else follows. A ZFIN or a header with a wrong CRC is plain output even with 0x11 behind it.
  const Case cases[] = {
      {"plain text", {"hello ** world\r\n"}, "hello ** world\r\n", "", {}, ""},
      {"ends like a lead", {"ls\r\n**\x18"}, "ls\r\n", "**\x18", {}, ""},
      {"one star at the end", {"a*"}, "a", "*", {}, ""},
      {"header then no XON", {kZrqinit + "x"}, kZrqinit + "x", "", {}, ""},
      {"header without its 21st byte", {"p$ " + kZrqinit}, "p$ ", kZrqinit, {}, ""},
      {"wrong CRC", {kLead + "00000000000001\r\x8a\x11 more"}, kLead + "00000000000001\r\x8a\x11 more", "", {}, ""},
      {"ZFIN in idle output", {kZfin + "\x11 tail"}, kZfin + "\x11 tail", "", {}, ""},
      {"download after a prompt",
       {"p$ sz f\r\n" + kZrqinit + "\x11" + after},
       "p$ sz f\r\n",
       "",
       Direction::download,
       kZrqinit + "\x11" + after},
      {"upload", {"rz\r" + kZrinit + "\x11"}, "rz\r", "", Direction::upload, kZrinit + "\x11"},
      {"upper-case digits",
       {kLead + "0100000023BE50\r\n\x11"},
       "",
       "",
       Direction::upload,
       kLead + "0100000023BE50\r\n\x11"},
      {"split into single bytes", {}, "x", "", Direction::download, kZrqinit + "\x11"},
      {"twenty-one bytes that are no start, then a start",
       {kLead +
        "zz000000000000\r\x8a\x11"
        "ok " +
        kZrinit + "\x11"},
       kLead + "zz000000000000\r\x8a\x11"
               "ok ",
       "",
       Direction::upload,
       kZrinit + "\x11"},
  };
  // Copied, not referenced, because the case without pieces gets them filled in here. Its 23
  // single bytes are x, the 20-byte header, 0x11 and z; the start is complete at the 22nd, so z is
  // never fed and is missing from the expected bytes.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pieces.empty())
      for (const char ch : "x" + kZrqinit +
                               "\x11"
                               "z")
        c.pieces.emplace_back(1, ch);
    const Detected run = detect(c.pieces);
    EXPECT_EQ(run.shown, c.shown);
    EXPECT_EQ(run.held, c.held);
    // Must stop the test on a mismatch, since the direction is dereferenced below whenever a start
    // was found.
    ASSERT_EQ(run.start.has_value(), c.direction.has_value());
    if (run.start) {
      EXPECT_EQ(run.start->direction, *c.direction);
      EXPECT_EQ(s(run.start->bytes), c.start);
    }
  }
}

TEST(ZmodemFraming, DetectorNeverHoldsMoreThanAHeader) {
  zmodem::Detector detector;
  std::string shown;
  // A header that breaks off among its digits, so each round ends with bytes that could still
  // become a header.
  const std::string text = kLead + "0000000000000";
  for (int round = 0; round < 50; ++round) {
    shown += s(detector.feed(b(text)).display);
    // take() also empties the detector. If it left the bytes in place, they would come out again
    // in the next round and the joined text would no longer equal the input.
    const Bytes held = detector.take();
    EXPECT_LE(held.size(), zmodem::kHexHeader);
    shown += s(held);
  }
  std::string expected;
  for (int round = 0; round < 50; ++round) expected += text;
  EXPECT_EQ(shown, expected);
}

struct Incoming {
  std::string helper;
  bool ended = false;
  // Bytes after the end of the transfer, which belong to the terminal; filled in only when an end
  // was found.
  std::string display;
  bool trailer_lost = false;
};
Incoming run_incoming(const std::vector<std::string>& pieces, Direction direction, bool zfin_sent) {
  // Lives across the whole loop, because incoming leaves here the bytes it cannot yet place and
  // takes them up again on the next call.
  Bytes kept;
  Incoming out;
  for (const auto& piece : pieces) {
    auto got = zmodem::incoming(kept, b(piece), direction, zfin_sent);
    out.helper += s(got.to_helper);
    if (got.ended) {
      out.ended = true;
      out.display = s(got.display);
      out.trailer_lost = got.trailer_lost;
      break;
    }
  }
  return out;
}

TEST(ZmodemFraming, IncomingEndsOfDownloadsAndUploads) {
  // A download ends with the far sender's "OO", whether it comes in one read or two.
  auto one = run_incoming({kZfin + "OOp$ "}, Direction::download, true);
  EXPECT_TRUE(one.ended);
  EXPECT_EQ(one.helper, kZfin + "OO");
  EXPECT_EQ(one.display, "p$ ");
  Bytes kept;
  auto first = zmodem::incoming(kept, b(kZfin + "O"), Direction::download, true);
  EXPECT_FALSE(first.ended);
  // The single O is kept back, as it may be the first half of the trailer. It reaches the helper
  // with the second read, which therefore yields OO from an input that had just one O.
  EXPECT_EQ(s(first.to_helper), kZfin);
  auto second = zmodem::incoming(kept, b("Op$ "), Direction::download, true);
  EXPECT_TRUE(second.ended);
  EXPECT_EQ(s(second.to_helper), "OO");
  EXPECT_EQ(s(second.display), "p$ ");

  // A trailer that never came: the far side's prompt ends the transfer
  // and is shown; a repeated ZFIN from the far sender is still its own.
  auto lost = run_incoming({"# "}, Direction::download, true);
  EXPECT_TRUE(lost.ended);
  EXPECT_EQ(lost.helper, "");
  EXPECT_EQ(lost.display, "# ");
  EXPECT_TRUE(lost.trailer_lost);
  EXPECT_FALSE(one.trailer_lost);
  // The first read ends inside the repeated header, so an unfinished ZFIN must be waited for and
  // not be taken for a prompt.
  auto repeated = run_incoming({"\r" + kZfin.substr(0, 9), kZfin.substr(9) + "OOp$ "}, Direction::download, true);
  EXPECT_TRUE(repeated.ended);
  EXPECT_EQ(repeated.helper, "\r" + kZfin + "OO");
  EXPECT_EQ(repeated.display, "p$ ");

  // Before the local ZFIN nothing is an end, "OO" included.
  auto early = run_incoming({"dataOOmore"}, Direction::download, false);
  EXPECT_FALSE(early.ended);
  EXPECT_EQ(early.helper, "dataOOmore");

  // An upload ends after the far receiver's ZFIN, split at any byte.
  const std::string stream = "data" + kZfin + "p$ ";
  // The stream is 4 + 20 + 3 = 27 bytes long, so the cuts run from 1 to 26 and fall inside the
  // data, the header and the prompt.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto split = run_incoming({stream.substr(0, cut), stream.substr(cut)}, Direction::upload, false);
    ASSERT_TRUE(split.ended);
    EXPECT_EQ(split.helper, "data" + kZfin);
    const std::size_t end = 4 + kZfin.size();
    // With a cut at 24 or later the end lies in the first piece and the second is never fed: a cut
    // at 25 displays just "p". An earlier cut leaves the whole prompt in the second piece.
    EXPECT_EQ(split.display, cut >= end ? stream.substr(end, cut - end) : "p$ ");
  }
}

TEST(ZmodemFraming, IncomingHoldsOnlyWhatMayBeginAnEnd) {
  struct Case {
    std::string piece;
    Direction direction;
    bool zfin_sent;
    std::string passed;
  };
  // Type digits 08 may still grow into a ZFIN and are held from the first star on, while 01
  // already rules it out and the whole piece passes. In a download the line ending passes and the
  // O waits for its partner.
  const Case cases[] = {
      {"\r\nO", Direction::download, true, "\r\n"},
      {"abc*", Direction::upload, false, "abc"},
      {"abc**\x18"
       "B0",
       Direction::upload, false, "abc"},
      {"abc**\x18"
       "B08000",
       Direction::upload, false, "abc"},
      {"abc**\x18"
       "B01000",
       Direction::upload, false,
       "abc**\x18"
       "B01000"},
      {"abc**", Direction::upload, false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    Bytes kept;
    auto got = zmodem::incoming(kept, b(c.piece), c.direction, c.zfin_sent);
    EXPECT_FALSE(got.ended);
    EXPECT_EQ(s(got.to_helper), c.passed);
    // What was passed and what is kept must add up to the piece, with nothing lost or doubled.
    EXPECT_EQ(s(kept), c.piece.substr(c.passed.size()));
  }
}

TEST(ZmodemFraming, OutgoingCutsAfterTheLocalZfin) {
  Bytes window;
  auto data = zmodem::outgoing(window, b("some frames"), true);
  EXPECT_EQ(data.send, 11u);
  EXPECT_FALSE(data.zfin);
  const std::string write = kZfin.substr(0, 7);
  auto part = zmodem::outgoing(window, b(write), true);
  EXPECT_EQ(part.send, write.size());
  EXPECT_FALSE(part.zfin);
  auto rest = zmodem::outgoing(window, b(kZfin.substr(7) + "junk"), true);
  EXPECT_TRUE(rest.zfin);
  // send counts bytes of this write alone: the first 7 of the 20 header bytes went out with the
  // previous call, so 13 remain and "junk" is cut off.
  EXPECT_EQ(rest.send, kZfin.size() - 7);
  EXPECT_LE(window.size(), zmodem::kHexHeader);

  // An upload's writes are never cut.
  Bytes upload;
  auto whole = zmodem::outgoing(upload, b(kZfin + "junk"), false);
  EXPECT_FALSE(whole.zfin);
  EXPECT_EQ(whole.send, kZfin.size() + 4);
}

}  // namespace
