// Reads beside writes: readers see committed states only and never wait for
// a writer, and the writer lock serialises every write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <string>
#include <utility>
#include <chrono>
#include <thread>
#include <vector>

#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::Store;
using tarno::json::Value;
using namespace std::chrono_literals;

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  tarno::testing::TempDir dir;
  std::filesystem::path db = dir / "tarno.sqlite";
  std::optional<Store> store;
};

// Every write moves two rows together; a reader that saw a half-done write
// would find them apart.
TEST_F(Concurrency, ReadersSeeOnlyCommittedStatesWhileTheWriterCommits) {
  ASSERT_TRUE(store->put("counter", "a", 0));
  ASSERT_TRUE(store->put("counter", "b", 0));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};

  std::thread writer([&] {
    for (int i = 1; i <= 300; ++i) {
      const std::vector<std::pair<std::string, int>> pair{{"a", i}, {"b", i}};
      if (!store->put_many<int>("counter", pair)) ++failures;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done) {
        auto both = store->list<int>("counter");
        if (!both || both->size() != 2 || (*both)[0] != (*both)[1] || (*both)[0] < last) {
          ++failures;
          continue;
        }
        last = (*both)[0];
        ++reads;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(*store->list<int>("counter"), (std::vector<int>{300, 300}));
}

TEST_F(Concurrency, ConcurrentWritersAreSerialised) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i)
        if (!store->put("things", std::to_string(w) + ":" + std::to_string(i), Value{{"w", w}})) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*store->count("things"), 200u);
}

TEST_F(Concurrency, AReadDoesNotWaitForAnOpenWriteTransaction) {
  ASSERT_TRUE(store->put("things", "x", 1));
  // Another process holds a write transaction open on the same file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE metadata SET data='2' WHERE kind='things'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  const auto start = std::chrono::steady_clock::now();
  auto value = store->get<int>("things", "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, 1);

  // A write waits out the busy timeout and then fails, leaving nothing.
  const auto write_start = std::chrono::steady_clock::now();
  auto write = store->put("things", "y", 3);
  const auto waited = std::chrono::steady_clock::now() - write_start;
  EXPECT_FALSE(write);
  EXPECT_GE(waited, 2500ms);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(store->get<int>("things", "y")->has_value());
  EXPECT_TRUE(store->put("things", "y", 3));
}

TEST_F(Concurrency, ManyReadersAtOnce) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->put("things", std::to_string(i), i));
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 10; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 200; ++i) {
        auto v = store->get<int>("things", std::to_string((r + i) % 20));
        if (!v || !*v || **v != (r + i) % 20) ++failures;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

namespace {

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::uint32_t big_endian(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// The frames the log holds: those from its start that carry the salts of its
// header. The store writes the file ahead with zeros, so its size says
// nothing of how long the log is.
std::uintmax_t written_frames(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char header[32];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  const std::uint32_t page = big_endian(header + 8);
  if (page < 512) return 0;
  std::vector<unsigned char> frame(24 + std::size_t{page});
  std::uintmax_t frames = 0;
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    if (!std::equal(frame.begin() + 8, frame.begin() + 16, header + 16)) break;
    ++frames;
  }
  return frames;
}

// Commits of about one page each, `count` of them.
void append_pages(Store& store, int first, int count) {
  const std::string text = R"({"pad":")" + std::string(3000, 'x') + R"("})";
  for (int i = first; i < first + count; ++i) {
    const std::pair<std::string, std::string> records[] = {{"r" + std::to_string(i), text}};
    ASSERT_TRUE(store.append_log_texts("log", records, 1'000'000));
  }
}

// The log passes the checkpoint size (though not the writer's own limit)
// without any commit copying it back: the store's own thread does, and the
// database file grows to hold the rows while nobody writes.
TEST_F(Concurrency, TheLogIsCopiedBackAwayFromTheWriter) {
  append_pages(*store, 0, 500);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (size_of(db) < (1u << 20) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(size_of(db), 1u << 20) << "the rows never left the log";
}

// A stream of commits faster than the copy still leaves the log bounded.
TEST_F(Concurrency, TheLogStaysBoundedUnderAStreamOfCommits) {
  append_pages(*store, 0, 12'000);
  EXPECT_LT(size_of(dir / "tarno.sqlite-wal"), 40u << 20);
  EXPECT_TRUE(store->count("log"));
}

}  // namespace

namespace {

// A pass held back by a reader's snapshot leaves the log behind; once the
// reader is gone, the next commit asks for a pass again and the log is
// copied back, however little was added since.
TEST_F(Concurrency, APassThatAReaderHeldBackIsAskedForAgain) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr), SQLITE_OK);
  // Commits until the log passes the checkpoint size, well below the
  // writer's own limit.
  const auto wal = dir / "tarno.sqlite-wal";
  int commits = 0;
  while (written_frames(wal) < 1010 && commits < 5000) append_pages(*store, commits++, 1);
  ASSERT_LT(written_frames(wal), 1500u);
  // Time for the pass the log's size asked for, which the snapshot holds back.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(size_of(db), 1u << 20);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  append_pages(*store, commits, 1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (size_of(db) < (1u << 20) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(size_of(db), 1u << 20) << "the log was not copied back after the reader left";
}

}  // namespace
