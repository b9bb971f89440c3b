// Stat, listing, pull and push exchanges against scripted device replies:
// the reply layouts, their limits and the exact failure texts.
#include "../scripted_stream.hpp"

#include "keldaron/sync/compression.hpp"
#include "keldaron/sync/protocol.hpp"
#include "keldaron/sync/pull.hpp"
#include "keldaron/sync/push.hpp"

#include "tarno/testing/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace keldaron::sync::testing {
namespace {

using model::RemoteFileKind;
using namespace protocol;

std::string v2_body(std::uint32_t error, std::uint32_t mode, std::uint64_t size, std::uint64_t atime,
                    std::uint64_t mtime, std::uint64_t ctime) {
  return le32(error) + le64(11) + le64(22) + le32(mode) + le32(3) + le32(1000) + le32(1001) + le64(size) + le64(atime) +
         le64(mtime) + le64(ctime);
}

class ProtocolTest : public SyncUnitTest {};

TEST(ProtocolNamesTest, RemoteNamesJoinedPathsAndTimes) {
  const std::pair<std::string, std::string> names[] = {
      {"/sdcard/Download/", "Download"}, {"/", "/"}, {"a//", "a"}, {"plain", "plain"}, {"///", "/"}, {"/a/b", "b"}};
  for (const auto& [path, name] : names) EXPECT_EQ(remote_name(path), name) << path;
  const std::tuple<std::string, std::string, std::string> joins[] = {{"/sdcard//", "n", "/sdcard/n"},
                                                                     {"/sdcard/", "n", "/sdcard/n"},
                                                                     {"/sdcard", "n", "/sdcard/n"},
                                                                     {"/", "n", "/n"},
                                                                     {"", "n", "/n"},
                                                                     {"//", "n", "/n"}};
  for (const auto& [dir, name, joined] : joins) EXPECT_EQ(join_remote_path(dir, name), joined) << dir;
  EXPECT_EQ(system_time(0), std::nullopt);
  EXPECT_EQ(system_time(1ull << 63), std::nullopt);
  EXPECT_EQ(system_time(1700000000)->time_since_epoch().count(), 1700000000);
}

TEST_F(ProtocolTest, StatVersionOne) {
  struct Case {
    std::string reply;
    std::string error;
    RemoteFileKind kind = RemoteFileKind::Other;
    bool modified = false;
  } cases[] = {
      {"STAT" + le32(0100644) + le32(5) + le32(1700000000), "", RemoteFileKind::File, true},
      {"STAT" + le32(0) + le32(0) + le32(0),
       "device rejected Sync operation: STAT returned an all-zero failure response"},
      {"STAT" + le32(0) + le32(0) + le32(9), "", RemoteFileKind::Other, true},
      {"STAT" + le32(040755) + le32(0) + le32(0), "", RemoteFileKind::Directory, false},
      {"DENT" + le32(0) + le32(0) + le32(0), "unexpected Sync response DENT; expected STAT or FAIL"},
      {"FAIL" + le32(4) + "nope", "device rejected Sync operation: nope"},
      {"STAT" + le32(1) + le32(2), "Sync stream ended while reading STAT modification time"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    auto s = scripted({c.reply}, log);
    auto r = run(stat_v1_inner(s, "/sdcard/Download/"));
    EXPECT_EQ(log->written(), "STAT" + le32(17) + "/sdcard/Download/");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "Download");
    EXPECT_EQ(r->path, "/sdcard/Download/");
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->modified.has_value(), c.modified);
    EXPECT_FALSE(r->details.has_value());
  }
}

TEST_F(ProtocolTest, StatVersionTwo) {
  struct Case {
    bool lstat;
    std::string reply;
    std::string error;
    RemoteFileKind kind = RemoteFileKind::Other;
  } cases[] = {
      {false, "STA2" + v2_body(0, 0100600, 1ull << 40, 0, 1700000000, 1ull << 63), "", RemoteFileKind::File},
      // Either id answers either request.
      {true, "STA2" + v2_body(0, 0120777, 10, 5, 6, 7), "", RemoteFileKind::Symlink},
      {true, "LST2" + v2_body(2, 0, 0, 0, 0, 0) + "NEXT", "device rejected Sync v2 LST2 with error code 2"},
      {false, "STA2" + v2_body(13, 0, 0, 0, 0, 0), "device rejected Sync v2 STA2 with error code 13"},
      {false, "DENT" + v2_body(0, 0, 0, 0, 0, 0), "unexpected Sync response DENT; expected STA2, LST2, or FAIL"},
      {false, "STA2" + v2_body(0, 0, 0, 0, 0, 0).substr(0, 56),
       "Sync stream ended while reading Sync v2 modification time"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    auto s = scripted({c.reply}, log);
    auto r = run(stat_v2_inner(s, "/p", c.lstat));
    EXPECT_EQ(log->written(), (c.lstat ? "LST2" : "STA2") + le32(2) + "/p");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A refused record is read whole first.
      if (c.error.find("error code") != std::string::npos) {
        EXPECT_EQ(s.buffered(), c.lstat ? 4u : 0u);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    ASSERT_TRUE(r->details);
    EXPECT_EQ(r->details->device, 11u);
    EXPECT_EQ(r->details->inode, 22u);
    EXPECT_EQ(r->details->links, 3u);
    EXPECT_EQ(r->details->uid, 1000u);
    EXPECT_EQ(r->details->gid, 1001u);
  }
  auto log = std::make_shared<StreamLog>();
  auto s = scripted({"STA2" + v2_body(0, 0100600, 1ull << 40, 0, 1700000000, 1ull << 63)}, log);
  auto f = run(stat_v2_inner(s, "/p", false));
  EXPECT_EQ(f->size, 1ull << 40);
  EXPECT_FALSE(f->details->accessed) << "access time 0";
  EXPECT_FALSE(f->details->changed) << "top bit set";
  EXPECT_EQ(f->modified->time_since_epoch().count(), 1700000000);
}

std::string dent(std::string_view name, std::uint32_t mode = 0100644) {
  return "DENT" + le32(mode) + le32(1) + le32(2) + le32(static_cast<std::uint32_t>(name.size())) + std::string(name);
}
std::string dnt2(std::string_view name, std::uint32_t error = 0, std::uint32_t mode = 0100644) {
  return "DNT2" + v2_body(error, mode, 1, 2, 3, 4) + le32(static_cast<std::uint32_t>(name.size())) + std::string(name);
}

TEST_F(ProtocolTest, Listings) {
  struct Case {
    bool v2;
    std::string directory;
    std::string reply;
    std::string error;
    std::vector<std::string> paths;
  } cases[] = {
      {false,
       "/sdcard//",
       dent(".") + dent("..") + dent("n") + "DONE" + std::string(16, '\0'),
       "",
       {"/sdcard/.", "/sdcard/..", "/sdcard/n"}},
      {true, "/", dnt2("x") + dnt2("line\nfeed") + "DONE" + std::string(72, '\0'), "", {"/x", "/line\nfeed"}},
      {false, "/d", "DONE" + std::string(15, '\0'), "Sync stream ended while reading LIST completion record"},
      {true, "/d", "DONE" + std::string(71, '\0'), "Sync stream ended while reading LIS2 completion record"},
      {false,
       "/d",
       dent(std::string(1024, 'n')) + "DONE" + std::string(16, '\0'),
       "",
       {"/d/" + std::string(1024, 'n')}},
      {false, "/d", "DENT" + le32(0) + le32(0) + le32(0) + le32(1025),
       "Sync directory entry name is too large: limit 1024 bytes, got 1025"},
      {true, "/d", "DNT2" + v2_body(0, 0, 0, 0, 0, 0) + le32(1025),
       "Sync directory entry name is too large: limit 1024 bytes, got 1025"},
      {false, "/d", dent("ok") + dent("bad\xFF") + "DONE" + std::string(16, '\0'),
       "remote file name is not valid UTF-8"},
      {true, "/d", dnt2("ok") + dnt2("x", 13) + "DONE" + std::string(72, '\0'),
       "device rejected Sync v2 LIS2 with error code 13"},
      {false, "/d", "STAT" + std::string(16, '\0'), "unexpected Sync response STAT; expected DENT, DONE, or FAIL"},
      {true, "/d", dent("x"), "unexpected Sync response DENT; expected DNT2, DONE, or FAIL"},
      {true, "/d", "FAIL" + le32(6) + "denied", "device rejected Sync operation: denied"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    // Cut at odd places, so that records span chunks.
    std::deque<std::string> chunks;
    for (std::size_t at = 0; at < c.reply.size(); at += 13) chunks.push_back(c.reply.substr(at, 13));
    auto s = scripted(chunks, log);
    auto r = run(c.v2 ? list_v2_inner(s, c.directory) : list_v1_inner(s, c.directory));
    EXPECT_EQ(log->written(),
              (c.v2 ? "LIS2" : "LIST") + le32(static_cast<std::uint32_t>(c.directory.size())) + c.directory);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> paths;
    for (const auto& f : *r) {
      paths.push_back(f.path);
      EXPECT_EQ(f.details.has_value(), c.v2);
    }
    EXPECT_EQ(paths, c.paths);
  }
}

// A pull's exchange into a temporary file of `dir`; the file's bytes or the
// error text.
std::string pull_exchange(ProtocolTest& t, const tarno::testing::TempDir& dir, std::deque<std::string> chunks,
                          bool v2 = false, std::string* written = nullptr,
                          std::optional<std::uint64_t> limit = std::nullopt) {
  auto log = std::make_shared<StreamLog>();
  auto s = scripted(std::move(chunks), log);
  auto file = create_temporary_file(dir / "out");
  EXPECT_TRUE(file);
  model::TransferOptions options;
  options.size_limit = limit;
  auto r = t.runtime.run_until(download_inner(s, v2, "/r", *file, model::SyncCompression::None, options));
  if (written) *written = log->written();
  std::ifstream in(file->path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  ::unlink(file->path.c_str());
  return r ? content.str() : r.error().message();
}

TEST_F(ProtocolTest, PullReplies) {
  tarno::testing::TempDir dir;
  std::string written;
  EXPECT_EQ(pull_exchange(*this, dir, {"DONE" + le32(0)}, false, &written), "");
  EXPECT_EQ(written, "RECV" + le32(2) + "/r");
  EXPECT_EQ(pull_exchange(*this, dir, {"DATA" + le32(0) + "DATA" + le32(3) + "abc" + "DONE"}, true, &written), "abc")
      << "an empty DATA writes nothing; the 4 bytes after DONE are never read";
  EXPECT_EQ(written, "RCV2" + le32(2) + "/r" + "RCV2" + le32(0));
  EXPECT_EQ(pull_exchange(*this, dir, {"DATA" + le32(65536) + std::string(65536, 'x') + "DONE"}).size(), 65536u);
  EXPECT_EQ(pull_exchange(*this, dir, {"DATA" + le32(65537) + std::string(65537, 'x') + "DONE"}),
            "Sync DATA payload is too large: limit 65536 bytes, got 65537");
  EXPECT_EQ(pull_exchange(*this, dir, {"OKAY" + le32(0)}),
            "unexpected Sync response OKAY; expected DATA, DONE, or FAIL");
  EXPECT_EQ(pull_exchange(*this, dir, {"DATA" + le32(10) + "abc"}), "Sync stream ended while reading DATA payload");
  EXPECT_EQ(pull_exchange(*this, dir, {"FAIL" + le32(4) + "gone"}), "device rejected Sync operation: gone");
  EXPECT_EQ(
      pull_exchange(*this, dir, {"DATA" + le32(3) + "abc" + "DATA" + le32(3) + "def" + "DONE"}, false, nullptr, 5),
      "download exceeds the 5-byte limit: attempted 6 bytes");
  // Of unknown size, through the batches as they grow to a mebibyte and on
  // past it: every byte in its place.
  std::string sent, replies;
  for (int i = 0; i < 41; ++i) {
    std::string piece(i == 40 ? 777 : 65536, '\0');
    for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>((k * 31 + i * 7) % 251);
    sent += piece;
    replies += "DATA" + le32(static_cast<std::uint32_t>(piece.size())) + piece;
  }
  const auto pulled = pull_exchange(*this, dir, {replies + "DONE" + le32(0)});
  EXPECT_EQ(pulled.size(), sent.size());
  EXPECT_TRUE(pulled == sent);
}

TEST(TemporaryFileTest, NamesAndAttempts) {
  tarno::testing::TempDir dir;
  EXPECT_EQ(temporary_name("file", 1234567890123456789ull, 7), ".file.keldaron-part-1234567890123456789-7");
  const unsigned __int128 big = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(temporary_name("f", big, 0), ".f.keldaron-part-18446744073709551616-0");

  const unsigned __int128 n = 42;
  const auto take = [&](std::uint64_t from, int count) {
    for (int i = 0; i < count; ++i)
      std::ofstream(dir / temporary_name("dest", n, from + static_cast<std::uint64_t>(i)));
  };
  // 99 names taken, the 100th free.
  auto start = temp_file_sequence().load();
  take(start, 99);
  auto made = create_temporary_file(dir / "dest", n);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path, dir / temporary_name("dest", n, start + 99));
  // 100 taken: refused, nothing created.
  start = temp_file_sequence().load();
  take(start, 100);
  const auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  auto refused = create_temporary_file(dir / "dest", n);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "local file operation failed: could not allocate a unique download temporary file");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before);

  for (const char* bad : {"/", "", "x/.."}) {
    auto r = create_temporary_file(bad, n);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "local file operation failed: download destination must include a file name");
  }
  // A bare name goes into the working directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto bare = create_temporary_file("bare");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path.parent_path(), ".");
  EXPECT_TRUE(std::filesystem::exists(dir / bare->path.filename()));
}

// A push's exchange from bytes: what it wrote, or the error text.
std::pair<std::string, std::string> push_exchange(ProtocolTest& t, std::deque<std::string> replies,
                                                  std::vector<std::uint8_t> data, bool v2 = false,
                                                  std::uint32_t mode = 0644, std::uint32_t modified = 0) {
  struct Source final : PushSource {
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    boost::asio::awaitable<std::expected<std::size_t, SyncError>> read(std::span<std::uint8_t> out) override {
      const auto n = std::min(out.size(), bytes.size() - at);
      std::copy_n(bytes.data() + at, n, out.data());
      at += n;
      co_return n;
    }
  } source;
  source.bytes = std::move(data);
  auto log = std::make_shared<StreamLog>();
  auto s = scripted(std::move(replies), log);
  model::TransferCancellation c;
  auto r = t.runtime.run_until(
      upload_inner(s, source, "/sdcard/a.txt", mode, modified, model::SyncCompression::None, v2, c));
  return {log->written(), r ? "" : r.error().message()};
}

TEST_F(ProtocolTest, PushRequestsAndVerdicts) {
  auto [empty, ok] = push_exchange(*this, {"OKAY" + le32(0)}, {});
  EXPECT_EQ(ok, "");
  EXPECT_EQ(empty, "SEND" + le32(17) + "/sdcard/a.txt,420" + "DONE" + le32(0));
  auto [v1, ok1] = push_exchange(*this, {"OKAY" + le32(9)}, {'h', 'i'}, false, 0600, 77);
  EXPECT_EQ(send_v1_text("/sdcard/a.txt", 0600), "/sdcard/a.txt,384");
  EXPECT_EQ(v1, "SEND" + le32(17) + "/sdcard/a.txt,384" + "DATA" + le32(2) + "hi" + "DONE" + le32(77));
  auto [v2, ok2] = push_exchange(*this, {"OKAY" + le32(0)}, {'h'}, true);
  EXPECT_EQ(v2, "SND2" + le32(13) + "/sdcard/a.txt" + "SND2" + le32(420) + le32(0) + "DATA" + le32(1) + "h" + "DONE" +
                    le32(0));

  auto [big, okb] = push_exchange(*this, {"OKAY" + le32(0)}, std::vector<std::uint8_t>(65537, 'z'));
  EXPECT_EQ(okb, "");
  const auto header = "SEND" + le32(17) + "/sdcard/a.txt,420";
  EXPECT_EQ(big.substr(header.size(), 8), "DATA" + le32(65536));
  EXPECT_EQ(big.substr(header.size() + 8 + 65536, 9), "DATA" + le32(1) + "z");

  EXPECT_EQ(push_exchange(*this, {"DATA" + le32(0)}, {}).second,
            "unexpected Sync response DATA; expected OKAY or FAIL");
  EXPECT_EQ(push_exchange(*this, {"FAIL" + le32(3) + "ro!"}, {}).second, "device rejected Sync operation: ro!");
  EXPECT_EQ(push_exchange(*this, {"OKAY"}, {}).second, "Sync stream ended while reading SEND completion value");
  EXPECT_EQ(push_exchange(*this, {}, {}).second, "Sync stream ended while reading response identifier");

  EXPECT_EQ(done_time(-5), 0u);
  EXPECT_EQ(done_time(0), 0u);
  EXPECT_EQ(done_time(4294967295ll), 4294967295u);
  EXPECT_EQ(done_time(4294967296ll), 4294967295u);
}

TEST_F(ProtocolTest, ACompressedPushOfIncompressibleDataMayTakeTwoChunks) {
  std::vector<std::uint8_t> noise(65536);
  std::uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  for (auto choice : {model::SyncCompression::Brotli, model::SyncCompression::Lz4, model::SyncCompression::Zstd}) {
    struct Source final : PushSource {
      std::vector<std::uint8_t>* bytes;
      std::size_t at = 0;
      boost::asio::awaitable<std::expected<std::size_t, SyncError>> read(std::span<std::uint8_t> out) override {
        const auto n = std::min(out.size(), bytes->size() - at);
        std::copy_n(bytes->data() + at, n, out.data());
        at += n;
        co_return n;
      }
    } source;
    source.bytes = &noise;
    auto log = std::make_shared<StreamLog>();
    auto s = scripted({"OKAY" + le32(0)}, log);
    model::TransferCancellation c;
    auto r = run(upload_inner(s, source, "/n", 0644, 0, choice, true, c));
    ASSERT_TRUE(r) << r.error().message();
    // Every DATA is 1 to 65,536 bytes.
    auto all = log->written();
    std::size_t at = 4 + 4 + 2 + 12, chunks = 0, total = 0;
    while (all.substr(at, 4) == "DATA") {
      const auto n = static_cast<std::size_t>(static_cast<unsigned char>(all[at + 4])) |
                     static_cast<std::size_t>(static_cast<unsigned char>(all[at + 5])) << 8 |
                     static_cast<std::size_t>(static_cast<unsigned char>(all[at + 6])) << 16;
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, 65536u);
      total += n;
      ++chunks;
      at += 8 + n;
    }
    EXPECT_EQ(all.substr(at, 4), "DONE");
    EXPECT_GT(total, 65536u) << static_cast<int>(choice);
    EXPECT_GE(chunks, 2u);
  }
}

}  // namespace
}  // namespace keldaron::sync::testing
