// The recordings store's queries, on the read-only connection.
#include <limits>
#include <utility>
#include <utility>

#include "store_impl.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::operation_log::storage {
namespace {

// The order of these names is a contract: read_entry takes each column by its position, from id at
// 0 to live at 22. A column added, dropped or moved here needs the same change in the indexes
// there.
#define TARNO_HEADER_COLUMNS                                                                             \
  "id,target,title,endpoint,actor_id,actor_name,execution,command,task_id,task_title,tab_id,host_title," \
  "remote_session_key,started_ms,cols,rows,recorded,enabled,paused,truncated,ended_ms,exit_code,live"

// The id breaks ties between recordings started in the same millisecond. Without it their order
// could differ from one query to the next, and a row could be repeated or lost between two
// offsets.
constexpr std::string_view kList =
    "SELECT " TARNO_HEADER_COLUMNS " FROM recordings ORDER BY started_ms DESC,id DESC LIMIT ?1 OFFSET ?2";
// The target is ?3 so that limit and offset keep the numbers 1 and 2, which lets list() bind both
// statements with the same code.
constexpr std::string_view kListTarget = "SELECT " TARNO_HEADER_COLUMNS
                                         " FROM recordings WHERE target=?3 ORDER BY started_ms DESC,id DESC LIMIT ?1 "
                                         "OFFSET ?2";
// The row comparison takes what follows the cursor in this descending order. After a cursor of
// (500,"m") come (500,"k") and (499,"z"), but neither (500,"m") itself nor (500,"p"). Comparison
// and ORDER BY must name the same columns in the same order.
constexpr std::string_view kPage = "SELECT " TARNO_HEADER_COLUMNS
                                   " FROM recordings WHERE (started_ms,id)<(?1,?2) ORDER BY started_ms DESC,id DESC "
                                   "LIMIT ?3";
constexpr std::string_view kEntry = "SELECT " TARNO_HEADER_COLUMNS " FROM recordings WHERE id=?1";
#undef TARNO_HEADER_COLUMNS

// A cursor can fall inside a chunk, so the inner query finds the last chunk that starts at or
// before it. With chunks starting at 0, 40 and 90 and a cursor of 57, the rows for 40 and 90 come
// back. If no chunk starts that early, coalesce gives 0 and read() notices the gap.
constexpr std::string_view kChunks =
    "SELECT first_seq,codec,raw_bytes,payload FROM recording_chunks WHERE recording_id=?1 AND first_seq>="
    "coalesce((SELECT max(first_seq) FROM recording_chunks WHERE recording_id=?1 AND first_seq<=?2),0) "
    "ORDER BY first_seq";

// bm25 gives better matches smaller values, so ascending order puts the best first. The weights go
// by the column order of recording_search and have to change with it. Equal ranks fall back to
// newest first.
constexpr std::string_view kSearchMatch =
    "SELECT r.id,coalesce(r.task_title,r.host_title,r.title),r.endpoint,r.command FROM recording_search "
    "JOIN recordings r ON r.rowid=recording_search.rowid WHERE recording_search MATCH ?1 "
    "ORDER BY bm25(recording_search,4.0,6.0,6.0,4.0,2.0,3.0,1.0),r.started_ms DESC,r.id DESC LIMIT ?2";
// For a column that is NULL, instr yields NULL, which does not make the OR true, so a recording
// without a task can still match by another column. SQLite's built-in lower() folds only ASCII
// letters.
constexpr std::string_view kSearchScan =
    "SELECT id,coalesce(task_title,host_title,title),endpoint,command FROM recordings WHERE "
    "instr(lower(title),lower(?1)) OR instr(lower(task_title),lower(?1)) OR instr(lower(task_id),lower(?1)) OR "
    "instr(lower(host_title),lower(?1)) OR instr(lower(endpoint),lower(?1)) OR instr(lower(command),lower(?1)) OR "
    "instr(lower(actor_name),lower(?1)) ORDER BY started_ms DESC,id DESC LIMIT ?2";

constexpr std::uint64_t kSubtitleCommandScalars = 160;
constexpr std::uint64_t kFrameOverhead = 96;  // kind, time and punctuation of a frame's JSON

// For limits and offsets, where capping does no harm. A plain cast would turn 2^64-1 into -1, and
// SQLite reads a negative OFFSET as 0, which would give the first rows in place of none. Values
// that mark a position, such as the cursor's time in page(), go through to_sql instead.
std::int64_t clamp_sql(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Keeps NULL apart from an empty string. The text is copied because SQLite's column memory does
// not outlive the next step of the statement.
std::expected<std::optional<std::string>, Error> optional_text(const Statement& stmt, int column) {
  if (stmt.type(column) == SQLITE_NULL) return std::nullopt;
  auto text = stmt.text(column);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

std::expected<std::optional<std::int64_t>, Error> optional_int(const Statement& stmt, int column) {
  if (stmt.type(column) == SQLITE_NULL) return std::nullopt;
  auto value = stmt.int64(column);
  if (!value) return std::unexpected(value.error());
  return *value;
}

// Compares by value before the cast, so -1 is refused for an unsigned T and 70000 for a 16-bit
// one, where the cast alone would yield 4464.
template <class T>
std::expected<T, Error> integer(const Statement& stmt, int column) {
  auto value = stmt.int64(column);
  if (!value) return std::unexpected(value.error());
  if (!std::in_range<T>(*value)) return std::unexpected(Error("out of range integral type conversion attempted"));
  return static_cast<T>(*value);
}

// One row of the 23 header columns as an Entry.
std::expected<Entry, Error> read_entry(const Statement& stmt) {
  Entry e;
  // Position in this array is the column number, 0 to 5.
  std::string* texts[] = {&e.id, &e.target, &e.title, &e.endpoint, &e.actor.id, &e.actor.name};
  for (int i = 0; i < 6; ++i) {
    auto text = stmt.text(i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::string(*text);
  }
  // Columns 7 to 9; column 6, execution, is read with the flags below.
  std::optional<std::string>* optionals[] = {&e.command, &e.task_id, &e.task_title};
  for (int i = 0; i < 3; ++i) {
    auto text = optional_text(stmt, 7 + i);
    if (!text) return std::unexpected(std::move(text.error()));
    *optionals[i] = std::move(*text);
  }
  auto tab = optional_text(stmt, 10);
  auto host = optional_text(stmt, 11);
  auto key = optional_text(stmt, 12);
  if (!tab || !host || !key) return std::unexpected(Error("Invalid operation recording SSH session"));
  // The tab id decides whether there is an SSH session. With one, the host title is required and
  // the session key may be NULL; without one, the other two columns are ignored.
  if (*tab) {
    if (!*host) return std::unexpected(Error("Invalid operation recording SSH session"));
    e.ssh_session = SshSession{std::move(**tab), std::move(**host), std::move(*key)};
  }
  auto started = integer<std::uint64_t>(stmt, 13);
  auto cols = integer<std::uint16_t>(stmt, 14);
  auto rows = integer<std::uint16_t>(stmt, 15);
  if (!started) return std::unexpected(std::move(started.error()));
  if (!cols) return std::unexpected(std::move(cols.error()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  e.started_ms = *started;
  e.cols = *cols;
  e.rows = *rows;
  bool* flags[] = {&e.execution, &e.recorded, &e.enabled, &e.paused, &e.truncated, &e.live};
  // Pairs with flags by index: execution is column 6, live is column 22. Both arrays must stay in
  // step with the column list.
  const int flag_columns[] = {6, 16, 17, 18, 19, 22};
  for (int i = 0; i < 6; ++i) {
    auto flag = stmt.int64(flag_columns[i]);
    if (!flag) return std::unexpected(flag.error());
    *flags[i] = *flag != 0;
  }
  auto ended = optional_int(stmt, 20);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (*ended) {
    // Checked by hand because optional_int returns a signed value; the cast below would turn -1
    // into a time far in the future.
    if (**ended < 0) return std::unexpected(Error("out of range integral type conversion attempted"));
    e.ended_ms = static_cast<std::uint64_t>(**ended);
  }
  // A NULL exit code leaves the field unset, so it is not mistaken for exit code 0. Negative codes
  // are accepted.
  if (stmt.type(21) != SQLITE_NULL) {
    auto code = integer<std::int32_t>(stmt, 21);
    if (!code) return std::unexpected(std::move(code.error()));
    e.exit_code = *code;
  }
  return e;
}

// Runs a bound statement to its end. One unreadable row fails the whole call instead of being
// skipped, so a caller does not get a silently shortened list. Callers hold reader_lock
// throughout, as the statement belongs to the shared connection.
std::expected<std::vector<Entry>, Error> entries(Statement& stmt) {
  std::vector<Entry> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto entry = read_entry(stmt);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
}

// Steps over whole scalars and cuts at the byte offset reached, so a multi-byte character is not
// split. Two scalars of "héllo" are three bytes. Shorter text comes back whole.
std::string first_scalars(std::string_view text, std::uint64_t count) {
  std::size_t i = 0;
  for (std::uint64_t n = 0; n < count && i < text.size(); ++n) text::utf8::next_scalar(text, i);
  return std::string(text.substr(0, i));
}

// Serves both search statements, which must therefore select the same four columns in the same
// order.
std::expected<search::Hit, Error> hit(const Statement& stmt) {
  auto id = stmt.text(0);
  auto title = stmt.text(1);
  auto endpoint = stmt.text(2);
  if (!id || !title || !endpoint) return std::unexpected(Error("Invalid operation recording search row"));
  auto command = optional_text(stmt, 3);
  if (!command) return std::unexpected(std::move(command.error()));
  search::Hit h{std::string(*id), "recording", std::string(*title), std::string(*endpoint)};
  if (*command) {
    std::string shown = first_scalars(**command, kSubtitleCommandScalars);
    // Endpoint "db1" and command "ls -la" give "db1 · ls -la"; with an empty endpoint the command
    // stands alone, without the separator.
    h.subtitle = endpoint->empty() ? std::move(shown) : std::string(*endpoint) + " \u00b7 " + shown;
  }
  return h;
}

}  // namespace

std::expected<std::vector<Entry>, Error> RecordingStore::list(std::optional<std::string_view> target,
                                                              std::uint64_t offset, std::uint64_t limit) {
  std::lock_guard lock(impl_->reader_lock);
  auto stmt = impl_->reader.cached(target ? kListTarget : kList);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_int64(1, clamp_sql(limit)); !b) return std::unexpected(std::move(b.error()));
  if (auto b = stmt->bind_int64(2, clamp_sql(offset)); !b) return std::unexpected(std::move(b.error()));
  if (target) {
    if (auto b = stmt->bind_text(3, *target); !b) return std::unexpected(std::move(b.error()));
  }
  return entries(*stmt);
}

std::expected<std::vector<Entry>, Error> RecordingStore::page(const std::optional<ListCursor>& before,
                                                              std::uint64_t limit) {
  // Must come before the lock below: list() takes reader_lock itself, and a std::mutex locked
  // twice by one thread would deadlock.
  if (!before) return list(std::nullopt, 0, limit);
  auto started = to_sql(before->started_ms);
  if (!started) return std::unexpected(std::move(started.error()));
  std::lock_guard lock(impl_->reader_lock);
  auto stmt = impl_->reader.cached(kPage);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_int64(1, *started); !b) return std::unexpected(std::move(b.error()));
  if (auto b = stmt->bind_text(2, before->id); !b) return std::unexpected(std::move(b.error()));
  if (auto b = stmt->bind_int64(3, clamp_sql(limit)); !b) return std::unexpected(std::move(b.error()));
  return entries(*stmt);
}

// An unknown id is not an error here but an empty optional; errors are kept for failed queries and
// unreadable rows.
std::expected<std::optional<Entry>, Error> RecordingStore::entry(std::string_view id) {
  std::lock_guard lock(impl_->reader_lock);
  auto stmt = impl_->reader.cached(kEntry);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_text(1, id); !b) return std::unexpected(std::move(b.error()));
  auto found = entries(*stmt);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

// The cursor is the sequence number of the next event wanted. The page ends at limit frames, at
// budget estimated bytes or at the last event, and its own cursor is the one to pass in the next
// call.
std::expected<ReadPage, Error> RecordingStore::read(std::string_view id, std::uint64_t cursor, std::uint64_t limit,
                                                    std::uint64_t budget) {
  std::lock_guard lock(impl_->reader_lock);
  Connection& db = impl_->reader;
  // One snapshot for the count and the chunks.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));

  std::uint64_t event_count = 0;
  {
    auto count = db.cached("SELECT event_count FROM recordings WHERE id=?1");
    if (!count) return std::unexpected(std::move(count.error()));
    if (auto b = count->bind_text(1, id); !b) return std::unexpected(std::move(b.error()));
    auto row = count->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Unlike entry(), this treats an unknown id as an error.
    if (!*row) return std::unexpected(Error("Query returned no rows"));
    auto value = integer<std::uint64_t>(*count, 0);
    if (!value) return std::unexpected(std::move(value.error()));
    event_count = *value;
  }
  if (cursor > event_count) return std::unexpected(Error("Invalid recording cursor"));
  ReadPage page{{}, cursor};
  // A reader that has caught up gets an empty page with its cursor unchanged and can ask again
  // with it once more events are stored.
  if (cursor == event_count) return page;

  auto chunks = db.cached(kChunks);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  if (auto b = chunks->bind_text(1, id); !b) return std::unexpected(std::move(b.error()));
  if (auto b = chunks->bind_int64(2, clamp_sql(cursor)); !b) return std::unexpected(std::move(b.error()));
  // An alias, so that every return of the page below carries the position after the last frame
  // pushed.
  std::uint64_t& expected = page.cursor;
  std::uint64_t used = 0;
  for (;;) {
    auto row = chunks->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto first = integer<std::uint64_t>(*chunks, 0);
    auto codec = chunks->int64(1);
    auto raw_bytes = integer<std::uint64_t>(*chunks, 2);
    auto payload = chunks->blob(3);
    if (!first || !codec || !raw_bytes || !payload) return std::unexpected(Error("Invalid recording block"));
    // Checked before decompressing, so that a damaged row cannot ask for a larger buffer than
    // kChunkLimit.
    if (*raw_bytes > kChunkLimit) return std::unexpected(Error("Invalid recording block size"));
    // A chunk may start before the wanted event but not after it; a later start means that events
    // in between are absent.
    if (*first > expected) return std::unexpected(Error("Missing recording events"));
    auto raw = Chunk::decompress(*codec, *raw_bytes, *payload);
    if (!raw) return std::unexpected(std::move(raw.error()));
    std::string_view rest = *raw;
    // Frames are numbered by counting from the chunk's first_seq. For a chunk from 40 and a cursor
    // of 57, frames 40 to 56 are decoded and dropped, since only decoding shows where the next one
    // begins.
    for (std::uint64_t seq = *first; !rest.empty(); ++seq) {
      auto frame = decode_frame(rest);
      if (!frame) return std::unexpected(std::move(frame.error()));
      if (seq < expected) continue;
      // The chunks hold more frames than the recording counts. The test comes before the push so
      // that the cursor cannot pass event_count.
      if (expected == event_count) return std::unexpected(Error("Invalid recording event count"));
      const std::uint64_t size = wire_estimate(*frame) + kFrameOverhead;
      page.frames.push_back(std::move(*frame));
      ++expected;
      // Limit and budget are tested after the push, so a page holds at least one frame and the
      // reader moves on even when a single frame exceeds the budget. With a budget of 1000 and
      // frames of 600, two are returned, 1200 in all.
      if (page.frames.size() >= limit) return page;
      used += size;
      if (used >= budget) return page;
    }
  }
  // The chunks ran out before the count was reached. The frames gathered so far are discarded, as
  // returning them would hide the gap.
  if (expected != event_count) return std::unexpected(Error("Missing recording events"));
  return page;
}

std::expected<std::vector<search::Hit>, Error> RecordingStore::search(const search::SearchQuery& query,
                                                                      std::uint64_t limit) {
  std::lock_guard lock(impl_->reader_lock);
  // With a match expression the full-text index is asked, otherwise the plain text is looked for
  // in each recording. Both statements take the search string as ?1 and the limit as ?2.
  auto stmt = impl_->reader.cached(query.match_expression ? kSearchMatch : kSearchScan);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_text(1, query.match_expression ? *query.match_expression : query.text); !b)
    return std::unexpected(std::move(b.error()));
  if (auto b = stmt->bind_int64(2, clamp_sql(limit)); !b) return std::unexpected(std::move(b.error()));
  std::vector<search::Hit> hits;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return hits;
    auto h = hit(*stmt);
    if (!h) return std::unexpected(std::move(h.error()));
    hits.push_back(std::move(*h));
  }
}

}  // namespace tarno::core::operation_log::storage
