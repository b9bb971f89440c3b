// The recorder and its writer task against a real recordings database:
// what a session's events become, the queue and size limits, the commit
// rules, the end of a recording, and a writer killed mid-recording.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "raw_sqlite.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ol = tarno::core::operation_log;
using namespace std::chrono_literals;
using ol::Entry;
using ol::Frame;
using ol::Journal;
using tarno::core::testing::RawSqlite;
using tarno::testing::TempDir;

constexpr const char* kCrashDirVariable = "TARNO_RECORDING_CRASH_DIR";

Entry entry(int n) {
  Entry e;
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  e.id = id;
  e.target = "host-1";
  e.title = "web";
  e.endpoint = "ann@192.0.2.1:22";
  e.actor = ol::Actor::desktop();
  e.started_ms = ol::now_ms();
  e.cols = 80;
  e.rows = 24;
  return e;
}

tarno::Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

struct JournalTest : ::testing::Test {
  TempDir dir;
  tarno::kernel::Runtime runtime{{.workers = 2}};
  std::shared_ptr<tarno::core::events::ResourceEvents> events = std::make_shared<tarno::core::events::ResourceEvents>();
  std::shared_ptr<Journal> journal = open_journal();

  std::shared_ptr<Journal> open_journal() {
    auto j = Journal::open(dir.path(), events, runtime.executor());
    EXPECT_TRUE(j) << j.error().message();
    return *j;
  }

  bool stop(std::chrono::steady_clock::duration deadline = 10s) { return runtime.run_until(journal->stop(deadline)); }

  std::vector<Frame> frames(const std::string& id) {
    std::vector<Frame> all;
    for (std::uint64_t cursor = 0;;) {
      auto page = journal->read(id, cursor);
      EXPECT_TRUE(page) << page.error().message();
      if (!page || page->frames.empty()) return all;
      all.insert(all.end(), page->frames.begin(), page->frames.end());
      cursor = page->cursor;
    }
  }

  Entry stored(const std::string& id) {
    auto e = journal->entry(id);
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : Entry{};
  }

  std::int64_t event_count(const std::string& id) {
    RawSqlite raw(dir / "recordings-v2.sqlite");
    auto counts = raw.column("SELECT event_count FROM recordings WHERE id=?1", {id});
    return counts.empty() ? -1 : std::stoll(counts.front());
  }

  // Holds every permit of the recordings gate until the returned flag is set,
  // so that writers wait before their first store call.
  std::shared_ptr<std::atomic<bool>> hold_recordings_gate() {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto holding = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          runtime.executor(),
          [release, holding]() -> asio::awaitable<void> {
            auto job = tarno::core::blocking::recordings([release, holding] {
              ++*holding;
              while (!*release) std::this_thread::sleep_for(1ms);
              return 0;
            });
            (void)co_await std::move(job);
          },
          asio::detached);
    }
    while (*holding < 4) std::this_thread::sleep_for(1ms);
    return release;
  }
};

std::vector<std::string> kinds(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.emplace_back(ol::kind_name(f.event));
  return out;
}

using Kinds = std::vector<std::string>;

TEST_F(JournalTest, RecordsOutputPiecesResizesInputAndTheEnd) {
  const Entry e = entry(1);
  const std::uint64_t before = events->versions().recordings.value_or(0);
  auto recorder = Journal::start(journal, e, true);
  EXPECT_TRUE(recorder->recording());
  recorder->resize(100, 30);
  recorder->output(tarno::Bytes(40'000, 'x'));
  recorder->input(ol::Actor::desktop());
  recorder->finish(0);
  recorder.reset();
  ASSERT_TRUE(stop());

  const auto got = frames(e.id);
  ASSERT_EQ(kinds(got), (Kinds{"resize", "output", "output", "output", "input", "end"}));
  EXPECT_EQ(std::get<ol::Resize>(got[0].event), (ol::Resize{100, 30}));
  EXPECT_EQ(std::get<ol::Output>(got[1].event).bytes.size(), 16'384u);
  EXPECT_EQ(std::get<ol::Output>(got[2].event).bytes.size(), 16'384u);
  EXPECT_EQ(std::get<ol::Output>(got[3].event).bytes.size(), 7'232u);
  EXPECT_EQ(std::get<ol::Input>(got[4].event).actor, ol::Actor::desktop());
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].time_ms, got[i].time_ms);

  const Entry header = stored(e.id);
  EXPECT_FALSE(header.live);
  EXPECT_TRUE(header.recorded);
  EXPECT_TRUE(header.enabled);
  EXPECT_FALSE(header.truncated);
  EXPECT_EQ(header.exit_code, 0);
  ASSERT_TRUE(header.ended_ms);
  EXPECT_GE(*header.ended_ms, e.started_ms);
  EXPECT_GT(events->versions().recordings.value_or(0), before);
}

TEST_F(JournalTest, SwitchingRecordingOffAndOn) {
  const Entry e = entry(1);
  auto recorder = Journal::start(journal, e, false);
  EXPECT_FALSE(recorder->recording());
  recorder->resize(90, 20);
  recorder->output(text("hidden"));
  recorder->input(ol::Actor::desktop());
  recorder->control({"grant-1", "Agent"});
  EXPECT_TRUE(recorder->set_enabled(true));
  EXPECT_TRUE(recorder->set_enabled(true));  // no change, nothing recorded
  recorder->output(text("shown"));
  EXPECT_FALSE(recorder->set_enabled(false));
  EXPECT_FALSE(recorder->set_enabled(false));
  recorder->output(text("hidden again"));
  recorder->finish(std::nullopt);
  ASSERT_TRUE(stop());

  const auto got = frames(e.id);
  ASSERT_EQ(kinds(got), (Kinds{"resize", "control", "resumed", "output", "paused", "end"}));
  EXPECT_EQ(std::get<ol::Output>(got[3].event).bytes, text("shown"));
  const Entry header = stored(e.id);
  EXPECT_TRUE(header.paused);
  EXPECT_FALSE(header.enabled);
  EXPECT_TRUE(header.recorded);
  EXPECT_FALSE(header.exit_code);
  EXPECT_TRUE(header.ended_ms);

  // Never switched on: switching off records nothing.
  const Entry quiet = entry(2);
  auto off = Journal::start(journal, quiet, false);
  EXPECT_FALSE(off->set_enabled(false));
  off->finish(1);
  ASSERT_TRUE(stop());
  EXPECT_EQ(kinds(frames(quiet.id)), (Kinds{"end"}));
  EXPECT_FALSE(stored(quiet.id).paused);
  EXPECT_FALSE(stored(quiet.id).recorded);
}

TEST_F(JournalTest, OneInputMarkPerActorPer300Milliseconds) {
  const Entry e = entry(1);
  auto recorder = Journal::start(journal, e, true);
  const ol::Actor ann{"admin", ""}, bot{"grant-1", "Bot"};
  const auto t0 = std::chrono::steady_clock::now();
  const struct {
    std::chrono::milliseconds at;
    const ol::Actor* actor;
  } typing[] = {
      {0ms, &ann},   {299ms, &ann},                 // one mark
      {300ms, &ann},                                // a second
      {310ms, &bot}, {320ms, &ann}, {330ms, &bot},  // alternating actors: a mark each time
  };
  for (const auto& t : typing) recorder->input_at(*t.actor, t0 + t.at);
  recorder->finish(0);
  ASSERT_TRUE(stop());
  std::vector<std::string> who;
  for (const auto& f : frames(e.id)) {
    if (auto* input = std::get_if<ol::Input>(&f.event)) who.push_back(input->actor.id);
  }
  EXPECT_EQ(who, (Kinds{"admin", "admin", "grant-1", "admin", "grant-1"}));
}

TEST_F(JournalTest, AFullQueueLosesTheFrameAndEndsWithAGap) {
  const Entry e = entry(1);
  auto release = hold_recordings_gate();
  auto recorder = Journal::start(journal, e, true);
  for (int i = 0; i < 64; ++i) recorder->resize(static_cast<std::uint16_t>(i + 1), 24);
  EXPECT_TRUE(recorder->recording());
  recorder->resize(65, 24);  // the 65th while 64 wait
  EXPECT_FALSE(recorder->recording());
  recorder->output(text("lost too"));
  *release = true;
  recorder->finish(0);
  ASSERT_TRUE(stop());

  const auto got = frames(e.id);
  ASSERT_EQ(got.size(), 66u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(std::get<ol::Resize>(got[i].event).cols, i + 1);
  EXPECT_EQ(ol::kind_name(got[64].event), "gap");
  EXPECT_EQ(ol::kind_name(got[65].event), "end");
  EXPECT_TRUE(stored(e.id).truncated);
}

TEST_F(JournalTest, TheSizeCapKeepsExactlyItsBytesThenCutsWithAGap) {
  const Entry e = entry(1);
  auto recorder = Journal::start(journal, e, true);
  const std::size_t full = ol::encode_frame(Frame::now(ol::Output{tarno::Bytes(ol::kOutputPiece, 'a')})).size();
  std::size_t total = 0;
  std::int64_t sent = 0;
  auto send = [&](std::size_t bytes) {
    recorder->output(tarno::Bytes(bytes, 'a'));
    ++sent;
    // Keep the queue short: wait for the writer's commits to catch up.
    if (sent % 16 == 0) {
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (event_count(e.id) < sent - 16 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    }
  };
  while (ol::kMaxRecordingBytes - total >= full) {
    send(ol::kOutputPiece);
    total += full;
  }
  // The last piece fills the cap to the byte: time (6), tag (1), a
  // two-byte length and the bytes.
  const std::size_t rest = ol::kMaxRecordingBytes - total - 9;
  ASSERT_EQ(ol::encode_frame(Frame::now(ol::Output{tarno::Bytes(rest, 'a')})).size(), rest + 9);
  send(rest);
  recorder->resize(1, 1);  // over the cap
  recorder->output(text("after"));
  recorder->finish(0);
  ASSERT_TRUE(stop(60s));

  const auto got = frames(e.id);
  ASSERT_GE(got.size(), 3u);
  std::size_t kept = 0;
  for (std::size_t i = 0; i + 2 < got.size(); ++i) kept += ol::encode_frame(got[i]).size();
  EXPECT_EQ(kept, ol::kMaxRecordingBytes);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(sent) + 2);
  EXPECT_EQ(ol::kind_name(got[got.size() - 2].event), "gap");
  EXPECT_EQ(ol::kind_name(got.back().event), "end");
  const Entry header = stored(e.id);
  EXPECT_TRUE(header.truncated);
  EXPECT_TRUE(header.recorded);
}

// Past the cut, output can change nothing in a recording that already
// holds output, so it is not queued: however much follows, while the store
// is held, a later pause still reaches the header.
TEST_F(JournalTest, OutputPastTheCutIsNotQueued) {
  const Entry e = entry(1);
  auto recorder = Journal::start(journal, e, true);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  const std::size_t pieces = ol::kMaxRecordingBytes / ol::kOutputPiece + 1;
  for (std::size_t sent = 1; sent <= pieces; ++sent) {
    recorder->output(tarno::Bytes(ol::kOutputPiece, 'a'));
    // Keep the queue short: wait for the writer's commits to catch up.
    if (sent % 16 == 0) {
      while (event_count(e.id) < static_cast<std::int64_t>(sent) - 16 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    }
  }
  while (!stored(e.id).truncated && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stored(e.id).truncated);

  auto release = hold_recordings_gate();
  recorder->set_enabled(false);
  recorder->set_enabled(true);  // the writer now has a commit to make, and waits for the store
  for (int i = 0; i < 4 * static_cast<int>(ol::kQueueFrames); ++i) {
    recorder->output(tarno::Bytes(ol::kOutputPiece, 'b'));
    recorder->error_output(tarno::Bytes(ol::kOutputPiece, 'c'));
  }
  EXPECT_TRUE(recorder->recording());
  recorder->set_enabled(false);
  *release = true;
  recorder->finish(0);
  ASSERT_TRUE(stop(60s));

  const auto got = frames(e.id);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(ol::kind_name(got[got.size() - 2].event), "gap");
  EXPECT_EQ(ol::kind_name(got.back().event), "end");
  const Entry header = stored(e.id);
  EXPECT_TRUE(header.truncated);
  EXPECT_TRUE(header.recorded);
  EXPECT_TRUE(header.paused);
  EXPECT_FALSE(header.enabled);
}

TEST_F(JournalTest, AChunkIsSealedBeforeAFrameWouldPassItsLimit) {
  const struct {
    std::size_t last_frame;  // encoded bytes, after 131,000 in the chunk
    std::vector<std::string> chunk_starts;
  } cases[] = {{100, {"0", "8"}}, {40, {"0"}}};
  int n = 0;
  for (const auto& c : cases) {
    const Entry e = entry(++n);
    auto release = hold_recordings_gate();
    auto recorder = Journal::start(journal, e, true);
    for (int i = 0; i < 7; ++i) recorder->output(tarno::Bytes(ol::kOutputPiece, 'a'));  // 16,394 bytes each
    recorder->output(tarno::Bytes(131'000 - 7 * 16'394 - 9, 'b'));                      // the chunk holds 131,000
    recorder->output(tarno::Bytes(c.last_frame - 8, 'c'));  // time, tag and a one-byte length: 8 bytes
    *release = true;
    recorder->finish(0);
    ASSERT_TRUE(stop());
    RawSqlite raw(dir / "recordings-v2.sqlite");
    EXPECT_EQ(raw.column("SELECT first_seq FROM recording_chunks WHERE recording_id=?1 ORDER BY first_seq", {e.id}),
              c.chunk_starts)
        << c.last_frame;
    const auto got = frames(e.id);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(ol::encode_frame(got[8]).size(), c.last_frame);
  }
}

TEST_F(JournalTest, ARecorderDroppedWithoutFinishLeavesNoEnd) {
  const Entry e = entry(1);
  auto recorder = Journal::start(journal, e, true);
  recorder->output(text("bye"));
  recorder.reset();
  ASSERT_TRUE(stop());
  EXPECT_EQ(kinds(frames(e.id)), (Kinds{"output"}));
  const Entry header = stored(e.id);
  EXPECT_FALSE(header.live);
  EXPECT_FALSE(header.ended_ms);
  EXPECT_FALSE(header.truncated);
}

// Waits until the recorder has found its queue closed, feeding it events.
bool eventually_refused(ol::Recorder& recorder) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (recorder.recording() && std::chrono::steady_clock::now() < give_up) {
    recorder.resize(1, 1);
    std::this_thread::sleep_for(5ms);
  }
  return !recorder.recording();
}

TEST_F(JournalTest, AFailedInsertRecordsNothing) {
  const Entry e = entry(1);
  ASSERT_TRUE(journal->store().insert(e));  // the id is taken
  auto recorder = Journal::start(journal, e, true);
  EXPECT_TRUE(eventually_refused(*recorder));
  recorder->finish(0);
  ASSERT_TRUE(stop());
  EXPECT_TRUE(frames(e.id).empty());
  EXPECT_TRUE(stored(e.id).live) << "the row it collided with is not touched";
}

TEST_F(JournalTest, AFailedCommitFinishesTheRecordingTruncated) {
  const Entry e = entry(1);
  auto recorder = Journal::start(journal, e, true);
  recorder->output(text("kept"));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (event_count(e.id) < 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(event_count(e.id), 1);
  // The stored frames no longer end where the writer continues.
  RawSqlite(dir / "recordings-v2.sqlite").exec("UPDATE recordings SET event_count=7");
  EXPECT_TRUE(eventually_refused(*recorder));
  recorder->finish(0);
  ASSERT_TRUE(stop());
  const Entry header = stored(e.id);
  EXPECT_FALSE(header.live);
  EXPECT_TRUE(header.truncated);
  EXPECT_FALSE(header.ended_ms);
}

TEST_F(JournalTest, IdentifiersMustBeUuids) {
  for (auto result : {journal->read("not-a-uuid", 0), journal->read_page("", 0, 1, 1)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid recording identifier");
  }
  auto entry_result = journal->entry("nope");
  ASSERT_FALSE(entry_result);
  EXPECT_EQ(entry_result.error().message(), "Invalid recording identifier");
  auto unknown = journal->read(entry(77).id, 0);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message(), "Invalid recording identifier");
  EXPECT_FALSE(*journal->entry(entry(77).id));
}

TEST_F(JournalTest, StopWaitsForTheLastCommitsWithinItsDeadline) {
  const Entry open_one = entry(1);
  auto recorder = Journal::start(journal, open_one, true);
  recorder->output(text("still running"));
  EXPECT_FALSE(stop(300ms)) << "a recorder that lives on keeps its writer";

  const Entry closing = entry(2);
  auto other = Journal::start(journal, closing, true);
  other->output(text("done"));
  other->finish(0);
  recorder->finish(3);
  // The stop comes at once after the ends, before any timed commit.
  ASSERT_TRUE(stop(4s));
  EXPECT_EQ(journal->writers(), 0u);
  for (const Entry* e : {&open_one, &closing}) {
    const Entry header = stored(e->id);
    EXPECT_FALSE(header.live);
    EXPECT_FALSE(header.truncated);
    EXPECT_EQ(kinds(frames(e->id)), (Kinds{"output", "end"}));
  }
}

TEST_F(JournalTest, MaintenancePrunesAndPublishes) {
  Entry old = entry(1);
  old.started_ms = ol::now_ms() - 31ull * 86'400'000;
  ASSERT_TRUE(journal->store().insert(old));
  ASSERT_TRUE(journal->store().commit(old, ol::Chunk{}));  // finished: the entry is not live
  const std::uint64_t before = events->versions().recordings.value_or(0);
  auto maintained = runtime.run_until(ol::maintain_recordings(journal));
  ASSERT_TRUE(maintained) << maintained.error().message();
  EXPECT_FALSE(*journal->entry(old.id));
  EXPECT_GT(events->versions().recordings.value_or(0), before);
}

// Run by the test below as a process of its own: records until it is
// killed, and reports on fd 3 once frames are committed.
TEST(RecordingCrash, Child) {
  const char* dir = std::getenv(kCrashDirVariable);
  if (!dir) GTEST_SKIP() << "the recording child of RecordingCrash.KilledWriterLeavesARecordingThatReadsBack";
  tarno::kernel::Runtime runtime({.workers = 2});
  auto journal = Journal::open(dir, nullptr, runtime.executor());
  if (!journal) _exit(2);
  const Entry e = entry(1);
  auto recorder = Journal::start(*journal, e, true);
  bool reported = false;
  for (int i = 0;; ++i) {
    recorder->output(text("line " + std::to_string(i) + "\r\n"));
    std::this_thread::sleep_for(2ms);
    if (!reported && i % 50 == 0) {
      RawSqlite raw(std::filesystem::path(dir) / "recordings-v2.sqlite");
      auto counts = raw.column("SELECT event_count FROM recordings");
      if (!counts.empty() && std::stoll(counts.front()) >= 100) {
        const std::string line = counts.front() + "\n";
        if (::write(3, line.data(), line.size()) < 0) _exit(3);
        reported = true;
      }
    }
  }
}

TEST(RecordingCrash, KilledWriterLeavesARecordingThatReadsBack) {
  if (std::getenv(kCrashDirVariable)) GTEST_SKIP() << "inside the child";
  TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end may itself be fd 3, so it is closed before the write end
  // takes that place.
  posix_spawn_file_actions_addclose(&actions, report[0]);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  std::vector<std::string> env_text;
  for (char** v = environ; *v; ++v) env_text.emplace_back(*v);
  env_text.push_back(std::string(kCrashDirVariable) + "=" + dir.path().string());
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RecordingCrash.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);

  std::string line;
  pollfd pfd{report[0], POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  ASSERT_NE(line.find('\n'), std::string::npos) << "the child never reported a commit";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::uint64_t committed = std::stoull(line);

  auto store = ol::storage::RecordingStore::open(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  auto entries = (*store)->list(std::nullopt, 0, 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const Entry& header = entries->front();
  EXPECT_FALSE(header.live);
  EXPECT_TRUE(header.truncated);
  EXPECT_FALSE(header.ended_ms);

  std::uint64_t read = 0;
  for (std::uint64_t cursor = 0;;) {
    auto page = (*store)->read(header.id, cursor, ol::kReadFrames, ol::kReadBudget);
    ASSERT_TRUE(page) << page.error().message();
    if (page->frames.empty()) break;
    for (const auto& f : page->frames) {
      ASSERT_TRUE(std::holds_alternative<ol::Output>(f.event));
      EXPECT_EQ(std::get<ol::Output>(f.event).bytes, text("line " + std::to_string(read) + "\r\n"));
      ++read;
    }
    cursor = page->cursor;
  }
  EXPECT_GE(read, committed);
}

}  // namespace
