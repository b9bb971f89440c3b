// The SFTP wire format: requests byte for byte, replies well-formed,
// truncated, with trailing bytes and oversized, and the splitting of a
// stream into packets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tarno/core/sftp/packet.hpp"

namespace tarno::core::sftp {
namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
    i += 2;
  }
  return out;
}

// A DATA reply of `size` bytes, and those bytes.
std::pair<std::string, std::string> data_packet(std::uint32_t id, std::size_t size, char fill) {
  std::string bytes(size, fill);
  for (std::size_t i = 0; i < size; i += 997) bytes[i] = static_cast<char>(i / 997);
  std::string packet;
  const auto put = [&packet](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  put(static_cast<std::uint32_t>(1 + 4 + 4 + size));
  packet.push_back(static_cast<char>(Type::data));
  put(id);
  put(static_cast<std::uint32_t>(size));
  packet += bytes;
  return std::pair{packet, bytes};
}

TEST(SftpPacket, RequestsByteForByte) {
  Attributes all;
  all.size = 0x0102030405060708;
  all.uid = 1000;
  all.gid = 1001;
  all.permissions = 0100644;
  all.atime = 1;
  all.mtime = 2;
  all.extended = {{"x@y", "z"}};
  Attributes mode_only;
  mode_only.permissions = 0755;
  struct Case {
    const char* what;
    std::string packet;
    std::string expected;
  } cases[] = {
      {"init", encode_init(), "00000005 01 00000003"},
      {"open read", encode_open(7, "/a", kRead, {}), "00000013 03 00000007 00000002 2f61 00000001 00000000"},
      {"open excl", encode_open(1, "f", kWrite | kCreate | kExclusive, {}),
       "00000012 03 00000001 00000001 66 0000002a 00000000"},
      {"close", encode_close(2, "h1"), "0000000b 04 00000002 00000002 6831"},
      {"read", encode_read(3, "h", 0x100000000, 32768), "00000016 05 00000003 00000001 68 0000000100000000 00008000"},
      {"write", encode_write(4, "h", 5, "ab"), "00000018 06 00000004 00000001 68 0000000000000005 00000002 6162"},
      {"lstat", encode_path(Type::lstat, 5, "/"), "0000000a 07 00000005 00000001 2f"},
      {"fstat", encode_handle(Type::fstat, 6, "h"), "0000000a 08 00000006 00000001 68"},
      {"setstat mode", encode_setstat(8, "p", mode_only), "00000012 09 00000008 00000001 70 00000004 000001ed"},
      {"setstat all", encode_setstat(9, "p", all),
       "0000003a 09 00000009 00000001 70 8000000f 0102030405060708 000003e8 000003e9 000081a4 00000001 00000002 "
       "00000001 00000003 784079 00000001 7a"},
      {"opendir", encode_path(Type::opendir, 10, "/d"), "0000000b 0b 0000000a 00000002 2f64"},
      {"readdir", encode_handle(Type::readdir, 11, "h"), "0000000a 0c 0000000b 00000001 68"},
      {"remove", encode_path(Type::remove, 12, "x"), "0000000a 0d 0000000c 00000001 78"},
      {"mkdir", encode_mkdir(13, "d", {}), "0000000e 0e 0000000d 00000001 64 00000000"},
      {"rmdir", encode_path(Type::rmdir, 14, "d"), "0000000a 0f 0000000e 00000001 64"},
      {"realpath", encode_path(Type::realpath, 15, "."), "0000000a 10 0000000f 00000001 2e"},
      {"stat", encode_path(Type::stat, 16, "s"), "0000000a 11 00000010 00000001 73"},
      {"rename", encode_rename(17, "a", "b"), "0000000f 12 00000011 00000001 61 00000001 62"},
      {"readlink", encode_path(Type::readlink, 18, "l"), "0000000a 13 00000012 00000001 6c"},
      // The target first, as OpenSSH's server reads it.
      {"symlink", encode_symlink(19, "link", "target"), "00000017 14 00000013 00000006 746172676574 00000004 6c696e6b"},
      {"limits", encode_limits(20), "0000001b c8 00000014 00000012 6c696d697473406f70656e7373682e636f6d"},
      {"posix-rename", encode_posix_rename(21, "a", "b"),
       "0000002b c8 00000015 00000018 706f7369782d72656e616d65406f70656e7373682e636f6d 00000001 61 00000001 62"},
      {"extended with data", encode_extended(22, "e", unhex("00000001 61")),
       "0000000f c8 00000016 00000001 65 00000001 61"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.packet), hex(unhex(c.expected))) << c.what;
}

TEST(SftpPacket, RepliesWellFormedTruncatedAndTrailing) {
  // Each body (after type and id) decodes, loses its last byte and fails
  // as truncated, and gains one and fails as trailing (VERSION and
  // STATUS read optional fields up to the end, so a lost byte inside them
  // is what shows).
  Attributes attrs;
  attrs.size = 60;
  attrs.permissions = 040755;
  attrs.atime = 10;
  attrs.mtime = 20;
  struct Case {
    const char* what;
    std::string body;
    std::function<bool(std::string_view)> decodes;
    std::function<std::optional<Malformed>(std::string_view)> error;
  };
  auto err = [](auto decoded) -> std::optional<Malformed> {
    if (decoded) return std::nullopt;
    return decoded.error();
  };
  std::vector<Case> cases = {
      {"status", unhex("00000002 0000000c 4e6f20737563682066696c65 00000002 656e"),
       [](std::string_view b) {
         return decode_status(b) == Status{2, "No such file", "en"};
       },
       [&](std::string_view b) { return err(decode_status(b)); }},
      {"handle", unhex("00000004 00000001"),
       [](std::string_view b) { return decode_handle(b) == std::string("\0\0\0\1", 4); },
       [&](std::string_view b) { return err(decode_handle(b)); }},
      {"data", unhex("00000003 616263"), [](std::string_view b) { return decode_data(b) == std::string_view("abc"); },
       [&](std::string_view b) { return err(decode_data(b)); }},
      {"attrs", unhex("0000000d 000000000000003c 000041ed 0000000a 00000014"),
       [&](std::string_view b) { return decode_attrs(b) == attrs; },
       [&](std::string_view b) { return err(decode_attrs(b)); }},
      {"name", unhex("00000002 00000001 61 00000003 2d2d61 00000000 00000001 62 00000000 00000004 000081a4"),
       [](std::string_view b) {
         auto names = decode_name(b);
         return names && names->size() == 2 && (*names)[0].filename == "a" && (*names)[0].longname == "--a" &&
                !(*names)[0].attrs.permissions && (*names)[1].filename == "b" &&
                (*names)[1].attrs.permissions == 0100644u;
       },
       [&](std::string_view b) { return err(decode_name(b)); }},
      {"limits", unhex("0000000000040000 000000000003fc00 000000000003fc00 0000000000000400"),
       [](std::string_view b) {
         return decode_limits(b) == Limits{262144, 261120, 261120, 1024};
       },
       [&](std::string_view b) { return err(decode_limits(b)); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.decodes(c.body)) << c.what;
    EXPECT_EQ(c.error(c.body), std::nullopt) << c.what;
    EXPECT_EQ(c.error(std::string_view(c.body).substr(0, c.body.size() - 1)), Malformed::truncated) << c.what;
    EXPECT_EQ(c.error(c.body + '\0'), Malformed::trailing) << c.what;
    EXPECT_EQ(c.error(""), Malformed::truncated) << c.what;
  }
}

TEST(SftpPacket, LengthsThatCannotFitAreRefused) {
  // Counts and lengths claiming more than the packet holds fail before
  // anything is reserved for them.
  struct Case {
    const char* what;
    std::optional<Malformed> error;
  } cases[] = {
      {"string longer than the packet", decode_handle(unhex("ffffffff 00")).error()},
      {"name count beyond the bytes", decode_name(unhex("7fffffff 00000000 00000000 00000000")).error()},
      {"extended attribute count beyond the bytes", decode_attrs(unhex("80000000 7fffffff")).error()},
      {"data longer than the packet", decode_data(unhex("00010000 6162")).error()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, Malformed::truncated) << c.what;
}

TEST(SftpPacket, VersionWithExtensionPairs) {
  const auto body = unhex(
      "00000003 00000018 706f7369782d72656e616d65406f70656e7373682e636f6d 00000001 31 00000012 "
      "6c696d697473406f70656e7373682e636f6d 00000001 31");
  auto version = decode_version(body);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 3u);
  ASSERT_EQ(version->extensions.size(), 2u);
  EXPECT_EQ(version->extensions[0], (std::pair<std::string, std::string>{"posix-rename@openssh.com", "1"}));
  EXPECT_EQ(version->extensions[1].first, "limits@openssh.com");
  EXPECT_EQ(decode_version(unhex("00000003")).value().extensions.size(), 0u);
  // A pair cut short.
  EXPECT_EQ(decode_version(body.substr(0, body.size() - 1)).error(), Malformed::truncated);
  EXPECT_EQ(decode_version(unhex("000003")).error(), Malformed::truncated);
}

TEST(SftpPacket, StatusWithoutMessageOrLanguage) {
  // Some version 3 servers end the STATUS after its code.
  EXPECT_EQ(decode_status(unhex("00000001")), (Status{1, "", ""}));
  EXPECT_EQ(decode_status(unhex("00000004 00000001 78")), (Status{4, "x", ""}));
}

TEST(SftpPacket, SplitterCutsAStreamIntoPackets) {
  const std::string stream = unhex(
      "00000009 66 00000007 00000000"           // HANDLE id 7, an empty handle
      "0000000d 65 00000008 00000001 00000000"  // STATUS id 8, EOF, empty message
      "00000005 02 00000003");                  // VERSION 3, no id
  // Fed whole, byte by byte, and in uneven pieces, the same packets come out.
  for (std::size_t piece : {stream.size(), std::size_t(1), std::size_t(5), std::size_t(13)}) {
    Splitter splitter(1024);
    std::vector<Reply> replies;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      splitter.feed(std::string_view(stream).substr(at, piece));
      for (;;) {
        auto next = splitter.next();
        ASSERT_TRUE(next) << describe(next.error());
        if (!*next) break;
        replies.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(replies.size(), 3u) << piece;
    EXPECT_EQ(replies[0].type, Type::handle);
    EXPECT_EQ(replies[0].id, 7u);
    EXPECT_EQ(hex(replies[0].body), "00000000");
    EXPECT_EQ(replies[1].type, Type::status);
    EXPECT_EQ(replies[1].id, 8u);
    EXPECT_EQ(decode_status(replies[1].body), (Status{kEof, "", ""}));
    EXPECT_EQ(replies[2].type, Type::version);
    EXPECT_EQ(replies[2].id, 0u);
    EXPECT_EQ(decode_version(replies[2].body).value().version, 3u);
    EXPECT_EQ(splitter.buffered(), 0u);
  }
}

// Long DATA replies are read into bodies of their own; whatever the reads
// are cut into and however much room the reader takes, the same packets
// come out in order, and a long packet right after another still finds its
// header.
TEST(SftpPacket, SplitterHandsOutLongPacketsWhole) {
  const auto& data = data_packet;
  const std::size_t big = Splitter::kOwnBuffer * 4 + 13;
  const std::vector<std::pair<std::string, std::string>> packets = {
      data(1, big, 'a'),
      data(2, big, 'b'),
      {unhex("0000000d 65 00000003 00000001 00000000"), ""},  // STATUS id 3
      data(4, Splitter::kOwnBuffer - 9, 'c'),                 // just below the size of its own buffer
      data(5, Splitter::kOwnBuffer, 'd'),
      data(6, big, 'e'),
  };
  std::string stream;
  for (const auto& [packet, bytes] : packets) stream += packet;
  const std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5, 6};
  for (std::size_t room :
       {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(65536), std::size_t(262144), stream.size()}) {
    Splitter splitter(1 << 20);
    std::vector<Reply> replies;
    std::size_t at = 0;
    while (at < stream.size()) {
      auto into = splitter.prepare(room);
      ASSERT_GT(into.size(), 0u);
      ASSERT_LE(into.size(), room);
      const std::size_t n = std::min(into.size(), stream.size() - at);
      std::memcpy(into.data(), stream.data() + at, n);
      splitter.commit(n);
      at += n;
      for (;;) {
        auto next = splitter.next();
        ASSERT_TRUE(next) << describe(next.error());
        if (!*next) break;
        replies.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(replies.size(), ids.size()) << room;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].id, ids[i]) << room;
      if (packets[i].second.empty()) {
        EXPECT_EQ(replies[i].type, Type::status);
        continue;
      }
      ASSERT_EQ(replies[i].type, Type::data) << room;
      auto bytes = decode_data(replies[i].body);
      ASSERT_TRUE(bytes) << room;
      EXPECT_TRUE(*bytes == packets[i].second) << "packet " << i << " room " << room;
    }
    EXPECT_EQ(splitter.buffered(), 0u);
  }
  // feed() takes a stream that holds a long packet and what follows it.
  Splitter splitter(1 << 20);
  splitter.feed(stream);
  std::size_t count = 0;
  for (;;) {
    auto next = splitter.next();
    ASSERT_TRUE(next);
    if (!*next) break;
    EXPECT_EQ((*next)->id, ids[count]);
    ++count;
  }
  EXPECT_EQ(count, ids.size());
}

// A reader may wait for what missing() asks before its read completes. Fed
// exactly that much each time, as a server that sends nothing more would,
// no read may reach past the end of the packet under way (it would wait
// for bytes that never come), and every packet still comes out whole and in
// order; the same when each read that fills a long body also fills the room
// after it with what follows.
TEST(SftpPacket, SplitterMissingNeverReachesPastThePacketUnderWay) {
  const std::size_t big = Splitter::kOwnBuffer * 2 + 5;
  const std::vector<std::pair<std::string, std::string>> packets = {
      {unhex("0000000d 65 00000001 00000001 00000000"), ""},  // a short STATUS
      data_packet(2, big, 'a'),
      data_packet(3, big, 'b'),  // long, right after a long one
      data_packet(4, Splitter::kOwnBuffer - 9, 'c'),
      {unhex("00000009 66 00000005 00000000"), ""},  // a short HANDLE
      data_packet(6, big, 'e'),
      data_packet(7, 40000, 'd'),
  };
  std::string stream;
  std::vector<std::size_t> ends;
  for (const auto& [packet, bytes] : packets) {
    stream += packet;
    ends.push_back(stream.size());
  }
  for (bool after : {false, true}) {
    for (std::size_t room : {std::size_t(1), std::size_t(4096), std::size_t(262144), stream.size()}) {
      Splitter splitter(1 << 20);
      std::vector<Reply> replies;
      std::size_t at = 0;
      while (at < stream.size()) {
        auto into = splitter.prepare(room);
        const std::size_t least = std::min(into.size(), splitter.missing());
        ASSERT_GE(least, 1u);
        ASSERT_LE(at + least, ends[replies.size()]) << "room " << room << " at " << at;
        std::memcpy(into.data(), stream.data() + at, least);
        at += least;
        std::size_t more = 0;
        if (after) {
          auto then = splitter.prepare_after();
          more = std::min(then.size(), stream.size() - at);
          if (more > 0) std::memcpy(then.data(), stream.data() + at, more);
          at += more;
        }
        splitter.commit(least + more);
        for (;;) {
          auto next = splitter.next();
          ASSERT_TRUE(next) << describe(next.error());
          if (!*next) break;
          if (after)
            EXPECT_GE(at, ends[replies.size()]);
          else
            EXPECT_EQ(at, ends[replies.size()]) << "a packet came out before its end, room " << room;
          replies.push_back(std::move(**next));
        }
      }
      ASSERT_EQ(replies.size(), packets.size()) << room;
      for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(replies[i].id, i + 1) << room;
        if (packets[i].second.empty()) continue;
        auto bytes = decode_data(replies[i].body);
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(*bytes == packets[i].second) << "packet " << i << " room " << room << " after " << after;
      }
      EXPECT_EQ(splitter.buffered(), 0u);
    }
  }
}

TEST(SftpPacket, SplitterRefusesBadHeadersBeforeTheirBodies) {
  struct Case {
    const char* what;
    std::string bytes;
    Malformed error;
  } cases[] = {
      // Only the header has arrived: the length alone is enough to refuse.
      {"longer than the limit", unhex("00000401 67"), Malformed::too_large},
      {"huge", unhex("ffffffff"), Malformed::too_large},
      {"zero length", unhex("00000000"), Malformed::empty},
      {"reply too short for its id", unhex("00000003 65 0000"), Malformed::truncated},
  };
  for (const auto& c : cases) {
    Splitter splitter(1024);
    splitter.feed(c.bytes);
    auto next = splitter.next();
    ASSERT_FALSE(next) << c.what;
    EXPECT_EQ(next.error(), c.error) << c.what;
  }
  // Exactly at the limit is a packet.
  Splitter splitter(1024);
  std::string at_limit = unhex("00000400 67 00000001");
  at_limit.append(1024 - 5, 'x');
  splitter.feed(at_limit);
  auto next = splitter.next();
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->type, Type::data);
  EXPECT_EQ((*next)->body.size(), 1024u - 5);
}

TEST(SftpPacket, FileTypeOfPermissionBits) {
  struct Case {
    std::optional<std::uint32_t> mode;
    bool dir;
    bool symlink;
  } cases[] = {
      {040755, true, false},  {0140755, false, false},  // a socket is no directory
      {060644, false, false},                           // nor is a block device
      {0120777, false, true}, {0100644, false, false}, {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    Attributes a;
    a.permissions = c.mode;
    EXPECT_EQ(a.is_dir(), c.dir) << (c.mode ? *c.mode : 0);
    EXPECT_EQ(a.is_symlink(), c.symlink) << (c.mode ? *c.mode : 0);
  }
}

}  // namespace
}  // namespace tarno::core::sftp
