// Log reads: the long-poll wait and one page of a session's buffer,
// filtered, formatted and marked for display.
#include <re2/re2.h>

#include <algorithm>
#include "tarno/kernel/awaitable_operators.hpp"

#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::logs {

namespace {

// The window limits how many entries one read takes out of the buffer; the budgets below limit how
// much of it goes into the answer.
constexpr std::size_t kWindowEntries = 128;
constexpr std::size_t kLargeWindowEntries = 2048;
constexpr std::uint64_t kWindowBytes = 98304;
// Budgets are compared with the size of rows written as JSON, so escapes and field names count,
// not just the log text.
constexpr std::size_t kBudget = 262144;
constexpr std::size_t kCompactBudget = 8192;
constexpr std::size_t kCompactTextBytes = 1024;
constexpr std::size_t kMaxSpans = 24;

json::Value span(std::size_t start, std::size_t end) { return json::Value{{"start", start}, {"end", end}}; }

// Keeps one compiled pattern per session and replaces it when the query changes. The shared
// pointer lets a read finish with its pattern even if another read has replaced it meanwhile.
std::shared_ptr<const re2::RE2> matcher(Session& session, const std::string& query) {
  std::lock_guard lock(session.search_mutex);
  if (session.search && session.search->first == query) return session.search->second;
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  // The query is literal text, not an expression: "a.b" finds "A.B" but not "axb".
  auto compiled = std::make_shared<const RE2>(RE2::QuoteMeta(query), options);
  session.search.emplace(query, compiled);
  return compiled;
}

// The formatted line, from the entry's cache when it was made under this
// revision; history sessions never use the cache.
std::shared_ptr<const format::Formatted> formatted(const Entry& entry, bool large, std::uint64_t revision,
                                                   const format::Rule* rule, std::string_view parser, bool android) {
  if (!large) {
    std::lock_guard lock(entry.formatted_mutex);
    if (entry.formatted && entry.formatted->first == revision) return entry.formatted->second;
  }
  // Formatting runs between the two locked sections, so a slow line does not hold the entry's
  // mutex. Two reads may format the same line at once; under one revision either result will do.
  auto made = std::make_shared<const format::Formatted>(format::format_line(rule, parser, android, entry.text));
  if (!large) {
    std::lock_guard lock(entry.formatted_mutex);
    // Only results up to twice the length of the raw line are kept, 200 bytes for a line of 100,
    // which bounds the cached text by what the buffer holds. For a longer one the old cache entry
    // is cleared, as it belongs to another revision.
    if (made->text.size() <= 2 * entry.text.size())
      entry.formatted.emplace(revision, made);
    else
      entry.formatted.reset();
  }
  return made;
}

}  // namespace

// Setting a limit is what switches read() to compact rows. The count is held to 1 through 20, so 0
// becomes 1 and 50 becomes 20.
ReadOptions ReadOptions::compact(ReadOptions options, std::size_t n) {
  options.limit = std::clamp<std::size_t>(n, 1, 20);
  return options;
}

// Returns no result: the end of the wait only means that a read may be worthwhile, since a timeout
// and a change look the same to the caller.
boost::asio::awaitable<void> Logs::wait(SharedSession session, ReadOptions options) {
  using namespace tarno::kernel::awaitable_operators;
  // Without both a generation and a revision there is nothing to compare with. An overlong query
  // also returns at once, so that read() can report it without delay.
  if (!options.generation || !options.revision || options.wait_ms == 0 || options.query.size() > kMaxQueryBytes)
    co_return;
  // Both listeners are set up before the state is checked. The other way round, a change that
  // falls between the check and the wait would go unnoticed until the timeout.
  auto changed = session->changed.listen();
  auto catalog = catalog_changed.listen();
  // The published copy of the revision: this runs on an async worker, which
  // must not wait behind a catalog change's store write.
  if (published_revision_.load() != *options.revision) co_return;
  {
    std::lock_guard lock(session->buffer_mutex);
    // Any difference ends the wait, not just newer lines: a position beyond the latest entry also
    // needs a fresh read.
    if (session->buffer.generation != *options.generation || session->buffer.latest != options.after) co_return;
  }
  const auto limit = std::chrono::milliseconds(std::min(options.wait_ms, kMaxWaitMs));
  try {
    // Whichever finishes first ends the wait: new session data, a catalog change, the session's
    // cancellation or the time limit.
    co_await (changed.wait() || catalog.wait() || session->cancel.cancelled() || kernel::sleep(limit));
  } catch (const boost::system::system_error&) {
    // Cancelled from outside: the caller's own cancellation ends the call.
  }
}

// Copies what it needs in two steps, the source and rule under the config lock and then a window
// of shared entries under the buffer lock. Filtering, formatting and searching run after both are
// released, so a slow page does not block the reader that fills the buffer.
Logs::Json Logs::read(Session& session, const ReadOptions& options) {
  Source source;
  std::uint64_t revision = 0;
  format::SharedRule rule;
  {
    std::unique_lock lock(config_mutex_);
    if (auto ok = current(lock); !ok) return std::unexpected(std::move(ok.error()));
    const auto& sources = config_.catalog.sources;
    const auto it =
        std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.id == session.source_id; });
    if (it == sources.end()) return std::unexpected(log_error("log_source_missing", "log.error.source_missing"));
    source = *it;
    revision = config_.revision;
    // A user's rule comes before a built-in one of the same name. If neither exists, rule stays
    // null and format_line() is given a null pointer.
    if (const auto user = config_.rules.find(source.parser); user != config_.rules.end()) {
      rule = user->second;
    } else if (const auto& builtins = format::builtin_rule::RULES(); builtins.contains(source.parser)) {
      rule = builtins.find(source.parser)->second;
    }
  }
  if (options.query.size() > kMaxQueryBytes || options.tag.size() > kMaxTagBytes)
    return std::unexpected(log_error("invalid_input", "log.error.query"));

  std::vector<SharedEntry> window;
  std::uint64_t first, start, latest, generation;
  bool gap;
  const char* state;
  const char* fault;
  {
    std::lock_guard lock(session.buffer_mutex);
    const auto& buffer = session.buffer;
    first = buffer.first();
    latest = buffer.latest;
    // Reading resumes after the caller's position but never before the oldest entry held. With
    // after 50, first 101 and latest 200 it starts at 101; with after 500 it starts at 201, which
    // gives an empty window.
    start = std::max(std::min(options.after, latest) + 1, first);
    // The binary search relies on entries being in ascending id order.
    const auto from = std::lower_bound(buffer.entries.begin(), buffer.entries.end(), start,
                                       [](const SharedEntry& e, std::uint64_t id) { return e->id < id; });
    const std::size_t max_entries = session.large ? kLargeWindowEntries : kWindowEntries;
    std::uint64_t bytes = 0;
    for (auto it = from; it != buffer.entries.end() && window.size() < max_entries; ++it) {
      // The first entry is taken whatever its size. Otherwise one larger than the window would
      // stop the caller from ever getting past it.
      if (!window.empty() && bytes + (*it)->text.size() > kWindowBytes) break;
      bytes += (*it)->text.size();
      window.push_back(*it);
    }
    // With after 50 and first 101, entries 51 to 100 are gone and a gap is reported; with after
    // 100 nothing is missing. A first read has no position to compare, so only a large session
    // reports a gap there, when its buffer has dropped something.
    if (options.after > 0 && options.after + 1 < first)
      gap = true;
    else
      gap = options.after == 0 && session.large && buffer.dropped;
    state = buffer.state;
    fault = buffer.fault;
    generation = buffer.generation;
  }

  std::shared_ptr<const re2::RE2> search;
  if (!options.query.empty() && !window.empty()) search = matcher(session, options.query);
  const DisplayMode display = options.display.value_or(source.display);
  const bool compact = options.limit.has_value();
  const std::size_t budget = compact ? kCompactBudget : kBudget;
  const bool android = source.target.starts_with("adb:");
  const std::string tag = options.tag.empty() ? std::string() : lower_case(options.tag);

  json::Value rows = json::Value::array();
  std::size_t used = 0;
  // The value to send as after for the following page. It starts just before the window, so an
  // empty window still returns a usable position.
  std::uint64_t next = start - 1;
  for (const auto& entry : window) {
    json::Value row;
    if (std::string_view(entry->kind) == "line") {
      // The tag filter applies to Android sources only and matches any part of the tag, ignoring
      // case. Lines without a readable tag are left out.
      if (!tag.empty() && android) {
        const auto parsed = format::threadtime(entry->text);
        if (!parsed.tag || lower_case(*parsed.tag).find(tag) == std::string::npos) {
          // A filtered line still moves next forward, so the following read does not go over it
          // again.
          next = entry->id;
          continue;
        }
      }
      // This view points into the entry or into made, so both must live until the row is built.
      // That is why made is declared outside the branch below.
      std::string_view text = entry->text;
      std::optional<std::string> level;
      std::shared_ptr<const format::Formatted> made;
      if (source.parser == "text") {
        // The "text" parser yields no level, so a level filter leaves out all of its lines.
        if (!options.level.empty()) {
          next = entry->id;
          continue;
        }
      } else {
        made = formatted(*entry, session.large, revision, rule.get(), source.parser, android);
        // A line with no level fails this comparison too. The level comes from the formatted
        // result even when the raw text is shown.
        if (!options.level.empty() && made->level != options.level) {
          next = entry->id;
          continue;
        }
        if (display == DisplayMode::formatted) text = made->text;
        level = made->level;
      }
      if (compact) {
        const std::string cut = limited_text(text, kCompactTextBytes);
        // A row counts as truncated if the stored entry was already cut or if the compact limit
        // cut it here.
        row = json::Value{{"id", entry->id},
                          {"kind", "line"},
                          {"text", cut},
                          {"level", level ? json::Value(*level) : json::Value(nullptr)},
                          {"truncated", entry->truncated || cut.size() < text.size()}};
      } else {
        json::Value level_span = nullptr;
        if (level)
          if (const auto found = format::severity_span(text, *level)) level_span = span(found->first, found->second);
        json::Value spans = json::Value::array();
        // The query only marks matches: lines without one are still returned, with no spans.
        // Offsets are bytes in the text being shown, raw or formatted.
        if (search) {
          re2::StringPiece match;
          std::size_t at = 0;
          while (
              spans.size() < kMaxSpans && at <= text.size() &&
              search->Match(re2::StringPiece(text.data(), text.size()), at, text.size(), RE2::UNANCHORED, &match, 1)) {
            const auto begin = static_cast<std::size_t>(match.data() - text.data());
            const auto end = begin + match.size();
            spans.push_back(span(begin, end));
            // The search goes on after the match, so spans do not overlap: "aa" in "aaaa" gives 0
            // to 2 and 2 to 4. The extra step for an empty match keeps the loop moving.
            at = end > begin ? end : end + 1;
          }
        }
        row = json::Value{{"id", entry->id},
                          {"kind", "line"},
                          {"text", text},
                          {"level", level ? json::Value(*level) : json::Value(nullptr)},
                          {"level_span", std::move(level_span)},
                          {"span", std::move(spans)},
                          {"truncated", entry->truncated}};
      }
    } else {
      // Entries that are not lines pass the tag and level filters untouched and count towards the
      // limit like other rows.
      row = json::Value{{"id", entry->id}, {"kind", entry->kind}, {"text", ""}, {"timestamp_ms", entry->time_ms}};
    }
    const std::size_t size = json::write(row).size();
    // Both breaks come before next is moved, so the row that did not fit opens the following page.
    // The budget is waived for the first row, or an oversized one would never be delivered.
    if (options.limit && rows.size() >= *options.limit) break;
    if (!rows.empty() && used + size > budget) break;
    used += size;
    rows.push_back(std::move(row));
    next = entry->id;
  }
  return json::Value{{"rows", std::move(rows)},
                     {"state", state},
                     {"fault", fault ? json::Value(fault) : json::Value(nullptr)},
                     {"first", first},
                     {"latest", latest},
                     {"next", next},
                     {"gap", gap},
                     {"revision", revision},
                     {"generation", generation},
                     {"source", json::to_value(source)}};
}

}  // namespace tarno::core::logs
