// The file readers' cursor and the local reader on real files: line cutting
// (carriage returns, the line limit, lossy decoding), first windows, and
// rotation, truncation, in-place rewrites, deletion and file types.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixture.hpp"
#include "../../src/logs/reader/reader.hpp"

namespace tarno::core::logs::reader {
namespace {

SharedSession new_session(bool large = false) {
  return std::make_shared<Session>("s", "src", std::nullopt, std::nullopt, large, kernel::CancellationToken());
}

// Kinds are compared as text through string_view, since comparing the character pointers would
// compare addresses.
std::vector<std::string> texts(const Session& s, const char* kind = "line") {
  std::vector<std::string> out;
  std::lock_guard lock(s.buffer_mutex);
  for (const auto& e : s.buffer.entries)
    if (std::string_view(e->kind) == kind) out.push_back(e->text);
  return out;
}

std::vector<std::string> kinds(const Session& s) {
  std::vector<std::string> out;
  std::lock_guard lock(s.buffer_mutex);
  for (const auto& e : s.buffer.entries) out.emplace_back(e->kind);
  return out;
}

// Describes a read that reaches the end of the file, as the size is start plus length. Tests that
// need more data beyond the span build it by hand.
ReadSpan span_of(std::string bytes, std::uint64_t start = 0, const char* event = nullptr) {
  const auto size = start + bytes.size();
  return ReadSpan{std::move(bytes), start, size, event};
}

TEST(LogCursor, CutsLines) {
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::string, bool>> lines;
  };
  const std::string invalid(16'000, '\xff');  // each byte becomes U+FFFD, three bytes
  std::string replaced;
  // The limit applies after decoding and does not split a character: 5461 replacements take 16,383
  // bytes, and one more would make 16,386, over the 16,384 allowed.
  for (int i = 0; i < 5461; ++i) replaced += "\xEF\xBF\xBD";
  // A single carriage return before the newline is dropped and a second one is kept. Text with no
  // newline yet is not returned at all, and a line of exactly 16,384 bytes is not marked as cut.
  const Case cases[] = {
      {"a\r\n", {{"a", false}}},
      {"a\r\r\n", {{"a\r", false}}},
      {"\n", {{"", false}}},
      {"one\ntwo", {{"one", false}}},
      {std::string(16'384, 'x') + "\n", {{std::string(16'384, 'x'), false}}},
      {std::string(16'385, 'x') + "\n", {{std::string(16'384, 'x'), true}}},
      {invalid + "\n", {{replaced, true}}},
  };
  for (const auto& c : cases) {
    // A new cursor for each case, because an unfinished line such as "two" would otherwise be
    // joined to the next case.
    Cursor cursor;
    auto batch = cursor.cut(span_of(c.bytes));
    std::vector<std::pair<std::string, bool>> got(batch.lines.begin(), batch.lines.end());
    EXPECT_EQ(got, c.lines) << c.bytes.substr(0, 20);
  }
}

TEST(LogCursor, PendingLineWaitsForItsNewlineAndAnEventDropsIt) {
  auto s = new_session();
  Cursor cursor;
  cursor.consume(span_of("first\npart"), *s);
  EXPECT_EQ(texts(*s), std::vector<std::string>{"first"});
  // Continues at offset 10, the length of "first\npart", and ends at 14.
  ReadSpan rest{"ial\n", 10, 14, nullptr};
  cursor.consume(rest, *s);
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"first", "partial"}));
  cursor.consume(span_of("dangling"), *s);  // not a first read: no skip
  // The event means the earlier bytes no longer belong to what follows, so "dangling" is
  // discarded; otherwise the line would read "danglingnew". The event is recorded ahead of the
  // line.
  cursor.consume(ReadSpan{"new\n", 0, 4, "truncated"}, *s);
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"first", "partial", "new"}));
  EXPECT_EQ(kinds(*s).back(), "line");
  EXPECT_EQ(texts(*s, "truncated").size(), 1u);
}

TEST(LogCursor, RangesOfFirstAndLaterReads) {
  Cursor normal;
  // A first read takes the last 1 MiB: in a file of 3 MiB it starts at 2 MiB and runs to the end.
  auto r = normal.range(3 * 1'048'576, false, false);
  EXPECT_EQ(r.start, 2u * 1'048'576);
  EXPECT_EQ(r.end, 3u * 1'048'576);
  Cursor large(true);
  // A large cursor starts at the beginning of the file and goes forward in steps of 262,144 bytes.
  r = large.range(3 * 1'048'576, false, false);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.end, 262'144u);
  const std::uint64_t huge = 300ull * 1'048'576;
  // Beyond 268,435,456 bytes even a large cursor skips the front: for 314,572,800 bytes it starts
  // at 46,137,344.
  r = large.range(huge, false, false);
  EXPECT_EQ(r.start, huge - 268'435'456);
  // With a position set, reads count as later ones. A size of 50 below position 100 means
  // truncation; for the larger size, the flags decide between rotation and change.
  normal.position = 100;
  EXPECT_EQ(std::string(normal.range(50, false, false).event), "truncated");
  EXPECT_EQ(std::string(normal.range(200, true, false).event), "rotated");
  EXPECT_EQ(std::string(normal.range(200, false, true).event), "changed");
  // However much was added, a later read is capped at 262,144 bytes, so this one ends at 262,244
  // and the rest is left for the next cycles.
  r = normal.range(std::uint64_t(1) << 40, false, false);
  EXPECT_EQ(r.start, 100u);
  EXPECT_EQ(r.end, 100u + 262'144);
  EXPECT_EQ(r.event, nullptr);
}

TEST(LogCursor, LargeFirstReadInsideTheFileReportsAGap) {
  auto s = new_session(true);
  Cursor cursor(true);
  // The read starts inside the file, so "cut" may be the tail of a longer line and is thrown away.
  // The span ends at 1010, far short of the size, so consume reports that there is more.
  ReadSpan span{"cut\nwhole\n", 1000, 300ull * 1'048'576, nullptr};
  EXPECT_TRUE(cursor.consume(span, *s));
  EXPECT_EQ(texts(*s), std::vector<std::string>{"whole"});
  // Locked only after texts() has returned, because that helper takes the same mutex.
  std::lock_guard lock(s->buffer_mutex);
  EXPECT_TRUE(s->buffer.dropped);
}

class LocalReader : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir / "app.log"; }
  // Appends unless told otherwise; with trunc it rewrites the existing file in place, so the file
  // stays the same one and only its content and size change.
  void write(const std::string& text, std::ios::openmode mode = std::ios::app) {
    std::ofstream out(path(), std::ios::binary | mode);
    out << text;
  }
  // Runs cycles and consumes them until one has nothing to read.
  std::vector<Cycle> drain() {
    std::vector<Cycle> cycles;
    // The bound ends the loop even if the reader never settles.
    for (int i = 0; i < 64; ++i) {
      auto cycle = local_cycle(local, cursor, path().string(), false);
      EXPECT_TRUE(cycle) << (cycle ? "" : cycle.error().code);
      if (!cycle) break;
      cycles.push_back(*cycle);
      const bool more = cycle->span && cursor.consume(*cycle->span, *session);
      // An empty span that carries an event does not stop the loop, because the content after a
      // rotation or truncation may still be to come.
      if (!more && (!cycle->span || (cycle->span->bytes.empty() && !cycle->span->event))) break;
    }
    return cycles;
  }

  testing::TempDir dir;
  // The open file, the cursor and the session last for the whole test, so each drain continues
  // where the previous one stopped.
  Local local;
  Cursor cursor;
  SharedSession session = new_session();
};

TEST_F(LocalReader, ThreeMebibyteFileGivesItsLastTwoHundredLines) {
  std::string text;
  int n = 0;
  while (text.size() < 3 * 1'048'576) text += "line " + std::to_string(n++) + " " + std::string(40, 'x') + "\n";
  write(text, std::ios::trunc);
  auto cycle = local_cycle(local, cursor, path().string(), false);
  ASSERT_TRUE(cycle);
  // The window is the last 1 MiB, which holds some 20,000 of these lines of about 52 bytes; only
  // the final 200 are kept.
  EXPECT_EQ(cycle->span->start, text.size() - 1'048'576);
  EXPECT_FALSE(cursor.consume(*cycle->span, *session));
  auto lines = texts(*session);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back(), "line " + std::to_string(n - 1) + " " + std::string(40, 'x'));
  std::lock_guard lock(session->buffer_mutex);
  // Skipping older lines on a normal first read is not reported as a gap, and the numbering covers
  // only the kept lines, hence 200.
  EXPECT_FALSE(session->buffer.dropped);
  EXPECT_EQ(session->buffer.latest, 200u);
}

TEST_F(LocalReader, RotationDrainsTheOldFileFirst) {
  write("one\n");
  drain();
  // Appended after the last read and just before the rename, so this line can only be found by
  // finishing the renamed file.
  write("two\n");
  std::filesystem::rename(path(), dir / "app.log.1");
  // The path is free after the rename, so this creates a new file, and "rotated" must stand
  // between the lines of the two.
  write("three\n");
  drain();
  EXPECT_EQ(texts(*session), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(kinds(*session), (std::vector<std::string>{"line", "line", "rotated", "line"}));
}

TEST_F(LocalReader, TruncationAndSameSizeRewrite) {
  write("first line\nsecond line\n");
  drain();
  // The size falls from 23 bytes to 6, below the cursor's position, which is how truncation shows.
  write("short\n", std::ios::trunc);
  drain();
  EXPECT_EQ(texts(*session, "truncated").size(), 1u);
  // The size equals the position, so the size alone would look like a file with nothing new; the
  // rewrite has to be noticed by other means.
  write("SHORT\n", std::ios::trunc);  // same size, other bytes
  drain();
  EXPECT_EQ(texts(*session, "changed").size(), 1u);
  EXPECT_EQ(texts(*session).back(), "SHORT");
}

TEST_F(LocalReader, DeletedFileIsReadToItsEndThenWaits) {
  write("one\n");
  drain();
  // Once the name is removed, these bytes can be reached only through the file that the reader
  // still holds open.
  write("two\n");
  std::filesystem::remove(path());
  auto cycle = local_cycle(local, cursor, path().string(), false);
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(cycle->waiting);
  ASSERT_TRUE(cycle->span);
  cursor.consume(*cycle->span, *session);
  EXPECT_EQ(texts(*session).back(), "two");
  // Nothing is left to read, yet the cycle is no error: it keeps waiting for the path to come
  // back.
  cycle = local_cycle(local, cursor, path().string(), false);
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(cycle->waiting);
  EXPECT_FALSE(cycle->span);
}

TEST_F(LocalReader, FileTypesAndMissingPath) {
  // A path that was never opened is an error, unlike a file that disappears while it is being
  // followed.
  auto missing = local_cycle(local, cursor, (dir / "none").string(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "log_file_missing");
  auto directory = local_cycle(local, cursor, dir.path().string(), false);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, "log_file_type");
  // Nothing writes to this pipe, so an ordinary blocking open for reading would hang; the test
  // therefore also needs the reader to refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = local_cycle(local, cursor, (dir / "fifo").string(), false);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code, "log_file_type");
  write("linked\n");
  std::filesystem::create_symlink(path(), dir / "link");
  auto linked = local_cycle(local, cursor, (dir / "link").string(), false);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->span->bytes, "linked\n");
}

TEST_F(LocalReader, AuthorizedPathMustStayCanonical) {
  write("x\n");
  std::filesystem::create_symlink(path(), dir / "link");
  // With the last argument true the path must equal its own canonical form. The link resolves to
  // another name and is refused, although the test above follows the same kind of link when the
  // argument is false.
  auto moved = local_cycle(local, cursor, (dir / "link").string(), true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "permission_denied");
  EXPECT_EQ(moved.error().message, "The log file moved outside its authorized path.");
  // Canonicalised first, because the temporary directory may itself lie behind a link.
  EXPECT_TRUE(local_cycle(local, cursor, std::filesystem::canonical(path()).string(), true));
}

TEST(LogSuggest, ParserOfTheLastLines) {
  struct Case {
    std::string sample;
    std::string suggested;
  };
  const std::string json_line = R"({"level":"info","msg":"hi"})";
  // One plain line ahead of five JSON lines does not prevent "json", but one ahead of a single
  // JSON line does, so only the last few lines count. Blank lines and carriage returns are
  // ignored, and an empty sample falls back to "text".
  const Case cases[] = {
      {"", "text"},
      {"plain words\n" + json_line + "\n" + json_line + "\n\n" + json_line + "\n" + json_line + "\n" + json_line + "\n",
       "json"},
      {json_line + "\r\n  \r\n" + json_line + "\r\n", "json"},
      {"plain words\n" + json_line + "\n", "text"},
      {"2024-01-02 03:04:05 ERROR something broke\n", "simple"},
      {"just a sentence\n", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggest(c.sample), c.suggested) << c.sample;
}

}  // namespace
}  // namespace tarno::core::logs::reader
