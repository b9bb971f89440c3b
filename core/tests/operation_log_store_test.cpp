// The recordings database: schema and reopening, commits in sequence,
// reads across chunks, keyset paging, search and retention.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "raw_sqlite.hpp"
#include "tarno/core/operation_log/store.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace ol = tarno::core::operation_log;
using ol::Chunk;
using ol::Entry;
using ol::Frame;
using ol::storage::RecordingStore;
using tarno::core::testing::RawSqlite;
using tarno::testing::TempDir;

// Exercises the recordings database through its store and, where the store offers no view or no
// way to cause a state, through a second raw SQLite connection to the same file. Recordings are
// inserted live, receive frames in numbered chunks, and become finished by a commit with `live`
// cleared. The tests then check reads by cursor, paging, search and pruning. Each test works in
// its own temporary directory, so limits and counts start from nothing.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'800'000'000'000;

std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The number decides the id, the title and, by its parity, the target, so a list filtered on "odd"
// must return numbers 1 and 3. The entry is live until a test clears the flag and commits.
Entry entry(int n, std::uint64_t started_ms) {
  Entry e;
  e.id = uuid(n);
  e.target = n % 2 ? "odd" : "even";
  e.title = "terminal " + std::to_string(n);
  e.endpoint = "ann@192.0.2.1:22";
  e.actor = ol::Actor::desktop();
  e.started_ms = started_ms;
  e.cols = 80;
  e.rows = 24;
  e.enabled = true;
  e.live = true;
  return e;
}

// Hands the caller sole ownership of the store. Tests that reopen a database let this pointer go
// out of scope first.
std::unique_ptr<RecordingStore> open(const TempDir& dir) {
  auto store = RecordingStore::open(dir.path());
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// Frames share one time unless a test gives another, so they differ only in their text.
Frame output(std::string_view text, std::uint64_t time = kNow) {
  return {time, ol::Output{{text.begin(), text.end()}}};
}

// Commits `frames` as chunks of `per_chunk` frames, continuing at `chunk`.
void commit_frames(RecordingStore& store, const Entry& e, Chunk& chunk, const std::vector<Frame>& frames,
                   std::size_t per_chunk) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(chunk.append(frames[i]));
    // The second condition commits a last chunk that is not full: ten frames at four a chunk
    // become 4, 4 and 2.
    if (chunk.frames() == per_chunk || i + 1 == frames.size()) {
      auto committed = store.commit(e, chunk);
      ASSERT_TRUE(committed) << committed.error().message();
      // The successor is empty and continues the numbering where the committed chunk ended. As
      // `chunk` is a reference, the caller can go on from there.
      chunk = chunk.successor();
    }
  }
}

std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(RecordingStore, CreatesThePrivateFileWithItsSchemaAndReopens) {
  TempDir dir;
  {
    // The inner scope closes the store before the file is examined and opened again.
    auto store = open(dir);
    ASSERT_TRUE(store->insert(entry(1, kNow)));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "recordings-v2.sqlite").c_str(), &st), 0);
  // The mask keeps only the permission bits, which must let the owner read and write and give
  // nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    RawSqlite raw(dir / "recordings-v2.sqlite");
    EXPECT_EQ(raw.column("PRAGMA user_version"), std::vector<std::string>{"2"});
    // In SQLite the value 2 stands for incremental vacuuming, where freed pages are returned on
    // request and not at each commit. The mode is kept in the file, so this second connection can
    // see it.
    EXPECT_EQ(raw.column("PRAGMA auto_vacuum"), std::vector<std::string>{"2"});
    EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  }
  auto again = open(dir);
  auto found = again->entry(uuid(1));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->title, "terminal 1");
}

TEST(RecordingStore, RefusesOtherSchemaVersions) {
  // The versions on either side of the current 2 are both refused, with the same message, and
  // neither is migrated.
  for (int version : {1, 3}) {
    TempDir dir;
    // The raw connection is a temporary that ends with this statement, so the store is opened on a
    // file holding nothing but a version number.
    RawSqlite(dir / "recordings-v2.sqlite").exec("PRAGMA user_version=" + std::to_string(version));
    auto store = RecordingStore::open(dir.path());
    ASSERT_FALSE(store) << version;
    EXPECT_EQ(store.error().message(), "Operation recording database schema is newer than supported");
  }
}

TEST(RecordingStore, ReopeningFinishesWhatWasLive) {
  TempDir dir;
  {
    auto store = open(dir);
    Entry recording = entry(1, kNow);
    Entry paused = entry(2, kNow);
    // This recording is live but switched off, so there is nothing of it to cut short when the
    // store closes.
    paused.enabled = false;
    Entry done = entry(3, kNow);
    ASSERT_TRUE(store->insert(recording));
    ASSERT_TRUE(store->insert(paused));
    ASSERT_TRUE(store->insert(done));
    done.live = false;
    ASSERT_TRUE(store->commit(done, Chunk{}));
  }
  auto store = open(dir);
  // Opening ends whatever was still live. Only number 1, which was recording at the time, is
  // marked truncated; the switched-off one and the one already finished are not.
  const struct {
    int n;
    bool truncated;
  } cases[] = {{1, true}, {2, false}, {3, false}};
  for (const auto& c : cases) {
    auto e = store->entry(uuid(c.n));
    ASSERT_TRUE(e && *e);
    EXPECT_FALSE((*e)->live) << c.n;
    EXPECT_EQ((*e)->truncated, c.truncated) << c.n;
  }
}

TEST(RecordingStore, HeaderRoundTripsWithEveryColumn) {
  TempDir dir;
  auto store = open(dir);
  Entry e = entry(1, kNow);
  e.execution = true;
  e.command = "uptime";
  e.task_id = "AB12CD";
  e.task_title = "Check";
  e.ssh_session = ol::SshSession{"tab", "Web", "tmux:main"};
  e.actor = {"grant-1", "Agent"};
  ASSERT_TRUE(store->insert(e));
  EXPECT_FALSE(store->insert(e)) << "the id is the primary key";
  // These values are set after the insert, so the comparison below proves that a commit writes
  // them too.
  e.recorded = true;
  e.ended_ms = kNow + 5;
  e.exit_code = -3;
  e.live = false;
  ASSERT_TRUE(store->commit(e, Chunk{}));
  auto back = store->entry(e.id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, e);
  // An unknown id is a successful lookup without a result, not an error. The star opens the
  // result, and what is tested is the empty optional inside it.
  EXPECT_FALSE(*store->entry(uuid(99)));

  // SQLite integers are signed 64-bit, with 9,223,372,036,854,775,807 as the largest. This value
  // is one more and must be refused, since it would otherwise turn negative and spoil the order by
  // time.
  Entry huge = entry(2, std::uint64_t{1} << 63);
  EXPECT_FALSE(store->insert(huge)) << "started_ms beyond a signed 64-bit integer";
}

TEST(RecordingStore, CommitsMustContinueTheStoredFrames) {
  TempDir dir;
  auto store = open(dir);
  Entry e = entry(1, kNow);
  ASSERT_TRUE(store->insert(e));
  Chunk chunk;
  // Stores frames 0 and 1, so the next frame due is number 2, and `chunk` comes back empty and
  // ready for it.
  commit_frames(*store, e, chunk, {output("a"), output("b")}, 2);

  // This chunk claims position 5 while the store expects 2. Accepting it would leave a gap that no
  // read could cross.
  Chunk stray{{}, 5, 5};
  ASSERT_TRUE(stray.append(output("x")));
  auto refused = store->commit(e, stray);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid operation recording sequence");

  // An empty chunk changes only the flags.
  e.paused = true;
  e.enabled = false;
  ASSERT_TRUE(store->commit(e, chunk));
  RawSqlite raw(dir / "recordings-v2.sqlite");
  // The event count stays at 2 while the paused flag changes. The stored size is tested only for
  // being above zero, so the check does not depend on how well a chunk packs.
  EXPECT_EQ(raw.column("SELECT event_count||','||paused||','||(stored_bytes>0) FROM recordings"),
            std::vector<std::string>{"2,1,1"});
  // The empty commit must not add a chunk row of its own.
  EXPECT_EQ(raw.column("SELECT count(*) FROM recording_chunks"), std::vector<std::string>{"1"});
}

TEST(RecordingStore, ReadsAcrossChunksFromAnyCursor) {
  TempDir dir;
  auto store = open(dir);
  Entry e = entry(1, kNow);
  ASSERT_TRUE(store->insert(e));
  std::vector<Frame> frames;
  // Each frame has its own letter and time, so a read that starts one frame off cannot pass.
  for (int i = 0; i < 10; ++i) frames.push_back(output(std::string(100, static_cast<char>('a' + i)), kNow + i));
  Chunk chunk;
  commit_frames(*store, e, chunk, frames, 4);  // chunks 0-3, 4-7, 8-9

  // Cursor 3 with limit 2 takes the last frame of the first chunk and the first of the second. A
  // budget of 1 byte still yields one frame, without which a reader could never get past a large
  // one.
  const struct {
    std::uint64_t cursor, limit, budget;
    std::size_t first, count;
    std::uint64_t next;
  } cases[] = {
      {0, 128, 196'608, 0, 10, 10},
      {5, 128, 196'608, 5, 5, 10},
      {0, 1, 196'608, 0, 1, 1},
      {3, 2, 196'608, 3, 2, 5},
      {0, 128, 1, 0, 1, 1},
      {9, 128, 196'608, 9, 1, 10},
      // 100 bytes are 136 of Base64 plus 96: three frames reach 696.
      {0, 128, 696, 0, 3, 3},
  };
  for (const auto& c : cases) {
    auto page = store->read(e.id, c.cursor, c.limit, c.budget);
    ASSERT_TRUE(page) << c.cursor << ": " << page.error().message();
    ASSERT_EQ(page->frames.size(), c.count) << c.cursor;
    EXPECT_EQ(page->cursor, c.next) << c.cursor;
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(page->frames[i], frames[c.first + i]);
  }
  // A cursor equal to the number of frames is valid and stays where it is, so a reader can ask
  // again later. One beyond it is an error.
  auto end = store->read(e.id, 10, 128, 196'608);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->frames.empty());
  EXPECT_EQ(end->cursor, 10u);
  auto beyond = store->read(e.id, 11, 128, 196'608);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "Invalid recording cursor");
  EXPECT_FALSE(store->read(uuid(42), 0, 128, 196'608)) << "no such recording";
}

TEST(RecordingStore, ReadsFailOnDamagedChunks) {
  // The chunks start at frames 0, 4 and 8. A missing chunk is noticed in the middle as well as at
  // the end, and the header's count must match: 9 is fewer than the chunks hold, and 11 asks for a
  // frame that none of them has.
  const struct {
    const char* damage;
    std::uint64_t cursor;
    const char* message;
  } cases[] = {
      {"DELETE FROM recording_chunks WHERE first_seq=4", 0, "Missing recording events"},
      {"DELETE FROM recording_chunks WHERE first_seq=8", 5, "Missing recording events"},
      {"UPDATE recordings SET event_count=9", 0, "Invalid recording event count"},
      {"UPDATE recordings SET event_count=11", 0, "Missing recording events"},
      {"UPDATE recording_chunks SET codec=0 WHERE first_seq=0", 0, "Invalid recording block length"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open(dir);
    Entry e = entry(1, kNow);
    ASSERT_TRUE(store->insert(e));
    std::vector<Frame> frames;
    for (int i = 0; i < 10; ++i) frames.push_back(output(std::string(100, 'x')));
    Chunk chunk;
    commit_frames(*store, e, chunk, frames, 4);
    // The damage is done over another connection while the store stays open, so the read has to
    // find it in the file.
    RawSqlite(dir / "recordings-v2.sqlite").exec(c.damage);
    auto page = store->read(e.id, c.cursor, 128, 196'608);
    ASSERT_FALSE(page) << c.damage;
    EXPECT_EQ(page.error().message(), c.message) << c.damage;
  }
}

TEST(RecordingStore, ListsAndPagesNewestFirst) {
  TempDir dir;
  auto store = open(dir);
  // Two recordings share a start time, so the id decides between them.
  const std::uint64_t starts[] = {kNow, kNow + 1, kNow + 1, kNow + 2, kNow + 3};
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(store->insert(entry(n, starts[n])));

  auto all = store->list(std::nullopt, 0, 100);
  ASSERT_TRUE(all);
  // Numbers 1 and 2 started together, and the greater id comes first. Without this second key
  // their order would be open, and a cursor could skip or repeat one.
  EXPECT_EQ(ids(*all), (std::vector{uuid(4), uuid(3), uuid(2), uuid(1), uuid(0)}));
  EXPECT_EQ(ids(*store->list("odd", 0, 100)), (std::vector{uuid(3), uuid(1)}));
  // The list skips one entry, number 4, and then takes two.
  EXPECT_EQ(ids(*store->list(std::nullopt, 1, 2)), (std::vector{uuid(3), uuid(2)}));

  std::vector<std::string> paged;
  std::optional<ol::ListCursor> cursor;
  for (;;) {
    auto page = store->page(cursor, 2);
    ASSERT_TRUE(page);
    // Five entries in pages of two come as 2, 2 and 1, and the fourth page is empty, which ends
    // the loop.
    if (page->empty()) break;
    for (const auto& e : *page) paged.push_back(e.id);
    cursor = ol::ListCursor::from(page->back());
    // A recording started meanwhile shifts nothing on later pages.
    if (paged.size() == 2) {
      // Number 9 is newer than the cursor and so lies before it. Paging by offset would have moved
      // by one here and delivered an entry twice.
      ASSERT_TRUE(store->insert(entry(9, kNow + 10)));
    }
  }
  // `all` was read before the insertion, so number 9 must not appear in the pages.
  EXPECT_EQ(paged, ids(*all));
  EXPECT_FALSE(store->page(ol::ListCursor{std::uint64_t{1} << 63, "x"}, 2));
}

TEST(RecordingStore, SearchesTheHeaderFields) {
  TempDir dir;
  auto store = open(dir);
  Entry web = entry(1, kNow);
  web.ssh_session = ol::SshSession{"tab", "Webserver Prod", std::nullopt};
  Entry task = entry(2, kNow + 1);
  task.task_id = "AB12CD";
  task.task_title = "Rotate the logs";
  task.ssh_session = ol::SshSession{"tab", "Webserver Prod", std::nullopt};
  Entry exec = entry(3, kNow + 2);
  exec.execution = true;
  exec.command = std::string(200, 'c');
  // Without an endpoint, this execution's hit shows its command as the subtitle.
  exec.endpoint = "";
  for (const Entry* e : {&web, &task, &exec}) ASSERT_TRUE(store->insert(*e));
  // Output never reaches the index.
  Chunk chunk;
  commit_frames(*store, web, chunk, {output("secretword")}, 1);

  // Asks for at most ten hits and returns a copy of them, so a result stays usable after later
  // searches.
  auto search = [&](std::string_view text) {
    auto query = tarno::core::search::SearchQuery::create(text);
    EXPECT_TRUE(query);
    auto hits = store->search(*query, 10);
    EXPECT_TRUE(hits) << hits.error().message();
    return *hits;
  };
  // The letters lie inside "Webserver", so a match need not begin at a word, and the case of the
  // letters does not matter.
  auto hits = search("ebs");  // three letters of the host title: the phrase form
  ASSERT_EQ(hits.size(), 2u);
  // Both match in the host title alone; the shorter header ranks higher.
  EXPECT_EQ(hits[0].id, web.id);
  EXPECT_EQ(hits[0].title, "Webserver Prod");
  EXPECT_EQ(hits[0].kind, "recording");
  EXPECT_EQ(hits[0].subtitle, "ann@192.0.2.1:22");
  EXPECT_EQ(hits[1].id, task.id);
  EXPECT_EQ(hits[1].title, "Rotate the logs");  // a task title names the hit
  EXPECT_TRUE(search("secretword").empty());

  // "ro" is found in "Prod" of both headers. This form orders by start time and not by rank, so
  // the task, which is one millisecond newer, now comes first.
  auto short_text = search("ro");  // two letters: the substring form, newest first
  ASSERT_EQ(short_text.size(), 2u);
  EXPECT_EQ(short_text[0].id, task.id);
  EXPECT_EQ(short_text[1].id, web.id);

  auto command = search("ccc");
  ASSERT_EQ(command.size(), 1u);
  // The command has 200 letters, and the subtitle is cut to 160.
  EXPECT_EQ(command[0].subtitle, std::string(160, 'c'));
  EXPECT_EQ(command[0].title, "terminal 3");

  // Deleted recordings leave the index with them.
  RawSqlite(dir / "recordings-v2.sqlite").exec("DELETE FROM recordings WHERE id='" + task.id + "'");
  // The row was deleted behind the store's back, so the search has to drop it without any help
  // from the store's own methods. The first term still finds the other recording, while the second
  // belonged to the task alone.
  EXPECT_EQ(search("ebs").size(), 1u);
  EXPECT_EQ(search("AB12").size(), 0u);
}

TEST(RecordingStore, PruneRemovesOldFinishedRecordingsButNoLiveOne) {
  TempDir dir;
  auto store = open(dir);
  // The ages lie on both sides of the limit: 31 days is too old, 29 is not, and 40 would be if the
  // recording were not still live.
  Entry old_live = entry(1, kNow - 40 * kDay);
  Entry old_done = entry(2, kNow - 31 * kDay);
  Entry recent_done = entry(3, kNow - 29 * kDay);
  for (const Entry* e : {&old_live, &old_done, &recent_done}) ASSERT_TRUE(store->insert(*e));
  for (Entry* e : {&old_done, &recent_done}) {
    e->live = false;
    ASSERT_TRUE(store->commit(*e, Chunk{}));
  }
  // The answer says whether anything was removed. The second call with the same time finds nothing
  // more to do.
  EXPECT_EQ(store->prune_at(kNow), true);
  EXPECT_EQ(ids(*store->list(std::nullopt, 0, 10)), (std::vector{recent_done.id, old_live.id}));
  EXPECT_EQ(store->prune_at(kNow), false);
  EXPECT_TRUE(store->reclaim_space());
}

TEST(RecordingStore, PruneKeepsAtMostTheFinishedCountOldestGoingFirst) {
  TempDir dir;
  auto store = open(dir);
  // Filling the table through SQL avoids thousands of separate inserts and commits. Row i starts i
  // milliseconds after the base, so r00001 is the oldest.
  RawSqlite raw(dir / "recordings-v2.sqlite");
  // 2,050 finished recordings made directly, and one live one.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2050) "
      "INSERT INTO recordings(id,target,title,endpoint,actor_id,actor_name,execution,started_ms,cols,rows,"
      "recorded,enabled,paused,truncated,live) SELECT printf('r%05d',i),'t','x','','admin','',0," +
      std::to_string(kNow) + "+i,80,24,0,1,0,0,0 FROM n");
  ASSERT_TRUE(store->insert(entry(1, kNow)));
  EXPECT_EQ(store->prune_at(kNow), true);
  EXPECT_EQ(raw.column("SELECT count(*) FROM recordings WHERE live=0"), std::vector<std::string>{"2048"});
  // The numbers are zero-padded, so the smallest text is also the oldest row. With 2,048 of 2,050
  // kept, r00001 and r00002 are gone and r00003 is first.
  EXPECT_EQ(raw.column("SELECT min(id) FROM recordings WHERE live=0"), std::vector<std::string>{"r00003"});
  EXPECT_EQ(raw.column("SELECT count(*) FROM recordings WHERE live=1"), std::vector<std::string>{"1"});
}

// Finished recordings of `bytes` each (stored_bytes set directly), and
// `live` live ones with nothing stored yet.
std::vector<std::string> pruned_under_load(int finished, std::uint64_t bytes, int live) {
  TempDir dir;
  auto store = open(dir);
  for (int n = 0; n < finished; ++n) {
    // The start times rise with n and lie within the last second, so age removes nothing and only
    // the byte budget decides.
    Entry e = entry(n, kNow - 1000 + n);
    EXPECT_TRUE(store->insert(e));
    e.live = false;
    EXPECT_TRUE(store->commit(e, Chunk{}));
  }
  // Numbers from 1000 up keep the live ids apart from the finished ones.
  for (int n = 0; n < live; ++n) EXPECT_TRUE(store->insert(entry(1000 + n, kNow)));
  RawSqlite raw(dir / "recordings-v2.sqlite");
  // Set after the commits, so that the sizes the store wrote itself are replaced. Live rows are
  // left out and count through the reserve alone.
  raw.exec("UPDATE recordings SET stored_bytes=" + std::to_string(bytes) + " WHERE live=0");
  EXPECT_TRUE(store->prune_at(kNow));
  return raw.column("SELECT id FROM recordings WHERE live=0 ORDER BY started_ms");
}

TEST(RecordingStore, PruneFitsTheByteBudgetLessTheLiveReserve) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // 10 finished of 120 MiB (1,200 MiB) with 2 live (16 MiB reserved):
  // 1,008 MiB of room keeps the newest eight.
  auto kept = pruned_under_load(10, 120 * kMiB, 2);
  // Eight recordings take 960 MiB, and a ninth would make it 1,080, so the two oldest go although
  // part of the room stays free.
  EXPECT_EQ(kept, (std::vector{uuid(2), uuid(3), uuid(4), uuid(5), uuid(6), uuid(7), uuid(8), uuid(9)}));
}

TEST(RecordingStore, ManyOpenTerminalsReserveAtMostHalfTheBudget) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // 128 live recordings would reserve the whole GiB; the reserve stops at
  // 512 MiB, so 512 MiB of finished recordings (four of 128 MiB) stay.
  auto kept = pruned_under_load(6, 128 * kMiB, 128);
  // Four recordings fill the 512 MiB exactly and are kept, so the limit itself is still allowed.
  // The two oldest of the six are removed.
  EXPECT_EQ(kept, (std::vector{uuid(2), uuid(3), uuid(4), uuid(5)}));
}

}  // namespace
