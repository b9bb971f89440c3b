/*
 * Holds the state of one running or finished query and decides where its rows go: to a spool, to
 * an export file or into memory. The producer calls columns(), then row() for each row, and
 * finish() at the end; drain() moves queued rows on to the spool or export. Readers use poll(),
 * preview() and summary() at the same time, so mutex_ guards the shared results. A missing status_
 * means the query is still running, and finish() sets it last.
 */
#include "tarno/core/database/query.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarno/core/database/export.hpp"
#include "tarno/core/database/spool.hpp"

namespace tarno::core::database {
using protocol::RpcError;

namespace {

constexpr std::uint64_t kRows = 5000;
constexpr std::uint64_t kBytes = 4'194'304;
constexpr std::size_t kCell = 32'768;
// Largest charge for a single row, as memory_row() computes it; applied only when max_rows_ equals
// kRows.
constexpr std::uint64_t kRowCharge = 131'072;
// Limit on the estimated JSON size of one poll() page.
constexpr std::uint64_t kPageBudget = 393'216;
constexpr std::size_t kPageRows = 128;

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t boundary(const std::string& text, std::size_t limit) {
  // text must hold at least limit bytes, because the byte just after the prefix is read. With
  // limit 5 and a two-byte letter at bytes 4 and 5, byte 5 is a continuation, so the result is 4
  // and the letter is left out whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

RpcError export_result_error() {
  return RpcError("database_export_result", "Export requires one query result with columns.");
}

}  // namespace

Query::Query(kernel::CancellationToken token, std::uint64_t max_rows, std::uint64_t max_bytes)
    : token_(std::move(token)), max_rows_(max_rows), max_bytes_(max_bytes) {}

Query::~Query() = default;

std::shared_ptr<Query> Query::with_limits(kernel::CancellationToken token, std::uint64_t max_rows,
                                          std::uint64_t max_bytes) {
  return std::make_shared<Query>(std::move(token), max_rows, max_bytes);
}

// Keeps the permit inside the query, so it is held while the query stays referenced, not just
// while it runs.
std::shared_ptr<Query> Query::retained(kernel::CancellationToken token, kernel::Permit permit) {
  auto query = std::make_shared<Query>(std::move(token), kRows, kBytes);
  query->permit_.emplace(std::move(permit));
  return query;
}

std::expected<std::shared_ptr<Query>, RpcError> Query::stored(kernel::CancellationToken token, kernel::Permit permit,
                                                              const std::filesystem::path& directory) {
  auto spool = Spool::create(directory);
  if (!spool) return std::unexpected(std::move(spool.error()));
  auto query = retained(std::move(token), std::move(permit));
  query->stored_ = true;
  query->spool_ = std::move(*spool);
  return query;
}

// The export is created first, so a bad path fails before a query exists. Without a format the
// output is plain and export_mode_ stays false: finish() then accepts a result without columns,
// and poll() leaves out the written counts.
std::expected<std::shared_ptr<Query>, RpcError> Query::export_to(kernel::CancellationToken token, kernel::Permit permit,
                                                                 const std::filesystem::path& path,
                                                                 std::optional<ExportFormat> format,
                                                                 const std::filesystem::path& journal) {
  auto writer = Export::create(path, format.value_or(ExportFormat::plain), journal);
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto query = retained(std::move(token), std::move(permit));
  query->exporting_ = true;
  query->export_mode_ = format.has_value();
  query->rows_written_ = 0;
  query->export_ = std::move(*writer);
  return query;
}

std::expected<void, RpcError> Query::columns(std::vector<std::string> names) {
  std::size_t size = 0;
  for (const auto& name : names) size += name.size();
  if (names.size() > 256 || size > 32'768)
    return std::unexpected(RpcError("database_result_limit", "The query returned too many or oversized columns."));
  std::lock_guard lock(mutex_);
  // An export file has room for one header, so a second set of columns is an error here. Other
  // queries simply replace the names.
  if (export_mode_ && (names.empty() || have_columns_)) return std::unexpected(export_result_error());
  if (export_) {
    auto written = export_->columns(names);
    if (!written) return std::unexpected(std::move(written.error()));
    // For an export, bytes_ follows the writer's running total; for rows in memory it is the sum
    // of the charges in memory_row().
    bytes_ = *written;
  }
  columns_ = std::move(names);
  have_columns_ = true;
  return {};
}

// Stores a row if it fits all limits. A refused row is not charged, and truncated_ records that
// the result is incomplete.
bool Query::memory_row(Cells& cells) {
  std::uint64_t charge = 24;
  for (auto& cell : cells) {
    // Cells are cut only under limits of up to kRows rows; a query made with a higher row limit
    // keeps them whole.
    if (cell && max_rows_ <= kRows && cell->size() > kCell) {
      cell->resize(boundary(*cell, kCell));
      cell->append("\xe2\x80\xa6");
      truncated_ = true;
    }
    // A row with abc and a null costs 24 + 19 + 20 = 63. The fixed parts make even empty rows use
    // up the byte limit.
    charge += cell ? cell->size() + 16 : 20;
  }
  // Four cells cut to 32,771 bytes cost 24 + 4 × 32,787 = 131,172 and exceed the row charge. The
  // last test treats a sum that wraps around as over the limit, which matters when max_bytes_ is
  // close to the type's maximum.
  const bool refused = (charge > kRowCharge && max_rows_ == kRows) || rows_.size() >= max_rows_ ||
                       (bytes_ + charge < bytes_ ? true : bytes_ + charge > max_bytes_);
  if (refused) {
    truncated_ = true;
    return false;
  }
  bytes_ += charge;
  rows_.push_back(std::move(cells));
  return true;
}

// False tells the producer that the row was not taken: the query was cancelled, a memory limit was
// reached or the export refused it. Only the export case sets error_, which finish() later
// reports.
bool Query::row(Cells cells) {
  if (token_.is_cancelled()) return false;
  std::lock_guard lock(mutex_);
  if (spool_) {
    spool_->append(cells);
    pending_.store(spool_->pending(), std::memory_order_relaxed);
    return true;
  }
  if (export_) {
    auto written = export_->row(cells);
    if (!written) {
      error_ = std::move(written.error());
      return false;
    }
    bytes_ = *written;
    ++*rows_written_;
    pending_.store(export_->pending(), std::memory_order_relaxed);
    return true;
  }
  return memory_row(cells);
}

// Call with mutex_ held. There is no return value, so a failure is kept in error_ and the token is
// cancelled, which makes the next row() return false.
void Query::drain_locked() {
  pending_.store(0, std::memory_order_relaxed);
  if (spool_) {
    if (auto published = spool_->publish(); !published) {
      error_ = std::move(published.error());
      token_.cancel();
    }
  } else if (export_) {
    if (auto drained = export_->drain(); !drained) {
      error_ = std::move(drained.error());
      token_.cancel();
    }
  }
}

void Query::drain() {
  std::lock_guard lock(mutex_);
  drain_locked();
}

// The offset in the reply is where the next page starts. Spooled and exported rows never enter
// rows_, so their pages are empty; for a spool, total gives the number of published rows.
nlohmann::json Query::poll(std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  // Publishes what is queued so that total is current. After finish() there is nothing left to
  // publish.
  if (!status_ && spool_) drain_locked();
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, rows_.size()));
  nlohmann::json page = nlohmann::json::array();
  std::uint64_t estimate = 0;
  std::size_t end = start;
  for (; end < rows_.size() && end - start < kPageRows; ++end) {
    std::uint64_t size = 0;
    for (const auto& cell : rows_[end]) size += cell ? 6 * cell->size() + 4 : 8;
    // The first row is taken whatever its size, or a reader could never get past a large one. Two
    // rows with one 32,768-byte cell each come to 393,224, just over the budget, so the second
    // waits for the next page.
    if (end > start && estimate + size > kPageBudget) break;
    estimate += size;
    nlohmann::json row = nlohmann::json::array();
    for (const auto& cell : rows_[end]) row.push_back(cell ? nlohmann::json(*cell) : nlohmann::json());
    page.push_back(std::move(row));
  }
  // The time stops at the value finish() stored.
  const auto elapsed = status_ ? elapsed_ms_
                               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - started_)
                                                                .count());
  nlohmann::json reply = {
      {"status", status_.value_or("running")},
      {"columns", columns_},
      {"rows", std::move(page)},
      {"offset", end},
      {"total", spool_ ? spool_->published() : rows_.size()},
      {"elapsed_ms", elapsed},
      {"truncated", truncated_},
      {"error", error_ ? error_->to_value() : nlohmann::json()},
  };
  if (export_mode_) {
    reply["rows_written"] = rows_written_ ? nlohmann::json(*rows_written_) : nlohmann::json();
    reply["bytes_written"] = bytes_;
  }
  return reply;
}

// Settles the outcome: publishes the remaining rows, picks one error, commits the export if there
// is none, and sets status_ last.
void Query::finish(std::optional<RpcError> result) {
  std::unique_lock lock(mutex_);
  std::optional<RpcError> publish_error;
  if (spool_)
    if (auto published = spool_->publish(); !published) publish_error = std::move(published.error());
  // An error recorded by row() or drain() comes first, because drain() also cancels the token and
  // the result passed in may be no more than the consequence of that.
  std::optional<RpcError> chosen = error_ ? std::move(error_) : result ? std::move(result) : std::move(publish_error);
  error_.reset();
  // A cancelled export may have stopped before its columns arrived, so it is not blamed for
  // lacking them.
  if (export_mode_ && !chosen && columns_.empty() && !token_.is_cancelled()) chosen = export_result_error();
  // Taken while locked, so a concurrent drain() finds no export to touch. The lock is then
  // released because commit() syncs to disk, and poll() can keep answering running meanwhile.
  auto writer = std::move(export_);
  lock.unlock();
  std::optional<std::uint64_t> published;
  if (writer && !chosen) {
    auto committed = writer->commit(token_);
    if (!committed)
      chosen = std::move(committed.error());
    else
      published = *committed;
  }
  writer.reset();  // an unpublished staging file goes with it
  // Cleanup is done before the lock is taken again, so whoever sees a final status finds the
  // staging file already handled.
  lock.lock();
  elapsed_ms_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  if (chosen) {
    error_ = std::move(chosen);
    status_ = "error";
  } else if (published) {
    // The size of the finished file replaces the running total. This branch reports done even if
    // the token was cancelled after the rename, because the file is in place.
    bytes_ = *published;
    status_ = "done";
  } else {
    status_ = token_.is_cancelled() ? "cancelled" : "done";
  }
}

bool Query::active() const {
  std::lock_guard lock(mutex_);
  return !status_;
}

void Query::release() {
  released_.store(true, std::memory_order_release);
  token_.cancel();
}

// Leaves rows_ empty but bytes_ unchanged, so rows already taken still count against the byte
// limit.
std::vector<Cells> Query::take_rows() {
  std::lock_guard lock(mutex_);
  return std::exchange(rows_, {});
}

bool Query::truncated() const {
  std::lock_guard lock(mutex_);
  return truncated_;
}

namespace {

// Falls back to the given value for a missing member and for negative, fractional or non-numeric
// input, so a bad paging value is not an error.
std::uint64_t unsigned_member(const nlohmann::json& params, const char* name, std::uint64_t otherwise) {
  if (!params.is_object()) return otherwise;
  const auto it = params.find(name);
  if (it == params.end()) return otherwise;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // JSON values built from a signed C++ integer keep the signed type even when they are not
  // negative.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return otherwise;
}

}  // namespace

nlohmann::json Query::summary() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = {
      {"state", status_.value_or("running")},
      {"rows_available", rows_.size()},
      {"columns", columns_.size()},
      {"bytes", bytes_},
      {"truncated", truncated_},
      {"error", error_ ? nlohmann::json{{"code", error_->code}, {"message", error_->message}} : nlohmann::json()},
      {"read_action", "database.query.rows"},
  };
  // An export's rows are in its file: there is nothing to page through.
  if (rows_written_) {
    out["rows_written"] = *rows_written_;
    out["read_action"] = nullptr;
  }
  return out;
}

// Returns a small page for an agent, with chosen columns and shortened cells. An export is refused
// because its rows are not kept in memory.
std::expected<nlohmann::json, RpcError> Query::preview(const nlohmann::json& params) const {
  constexpr std::uint64_t kMaxRows = 20;
  constexpr std::size_t kMaxColumns = 20;
  constexpr std::size_t kDefaultColumns = 10;
  // An agent's page stays small whatever the result holds: cells and
  // names are cut, and rows after the first share one budget.
  constexpr std::size_t kPreviewCell = 128;
  constexpr std::size_t kPreviewBudget = 8'192;
  std::lock_guard lock(mutex_);
  if (exporting_) return std::unexpected(RpcError("database_export", "The query is being written to a CSV file."));
  const std::uint64_t available = rows_.size();
  std::vector<std::size_t> indices;
  const auto selected = params.is_object() ? params.find("columns") : params.end();
  if (params.is_object() && selected != params.end() && !selected->is_null()) {
    if (!selected->is_array() || selected->empty() || selected->size() > kMaxColumns)
      return std::unexpected(RpcError("invalid_input", "Select one to twenty result columns."));
    // Keeps the caller's order and any repeats; one invalid index rejects the whole request.
    for (const auto& index : *selected) {
      if (!index.is_number_unsigned() && !(index.is_number_integer() && index.get<std::int64_t>() >= 0))
        return std::unexpected(RpcError("invalid_input", "Select one to twenty result columns."));
      const auto value = index.get<std::uint64_t>();
      if (value >= columns_.size())
        return std::unexpected(RpcError("invalid_input", "Column index is outside the result."));
      indices.push_back(static_cast<std::size_t>(value));
    }
  } else {
    for (std::size_t i = 0; i < std::min(columns_.size(), kDefaultColumns); ++i) indices.push_back(i);
  }
  // Starts as true when columns are left out, and cells cut below can also set it.
  bool truncated = truncated_ || indices.size() < columns_.size();
  // Cuts to the page's cell size; `cut` learns whether it did.
  const auto shortened = [](const std::string& text, bool& cut) {
    if (text.size() <= kPreviewCell) return text;
    cut = true;
    return text.substr(0, boundary(text, kPreviewCell));
  };
  // An offset past the end becomes the row count and gives an empty page.
  const std::uint64_t offset = std::min(unsigned_member(params, "offset", 0), available);
  // A limit of 0 becomes 1 and 500 becomes 20.
  const std::uint64_t limit = std::clamp<std::uint64_t>(unsigned_member(params, "limit", 10), 1, kMaxRows);
  nlohmann::json names = nlohmann::json::array();
  // A long name is shortened like a cell, but loses no data of the result.
  bool renamed = false;
  for (const auto i : indices) names.push_back(shortened(columns_[i], renamed));
  nlohmann::json rows = nlohmann::json::array();
  std::size_t budget = kPreviewBudget;
  std::uint64_t end = offset;
  for (; end < available && end - offset < limit; ++end) {
    nlohmann::json row = nlohmann::json::array();
    const auto& cells = rows_[static_cast<std::size_t>(end)];
    bool cut = false;
    for (const auto i : indices)
      row.push_back(i < cells.size() && cells[i] ? nlohmann::json(shortened(*cells[i], cut)) : nlohmann::json());
    // Measures the encoded row. The replace handler is needed because dump() throws on invalid
    // UTF-8 by default.
    const std::size_t size = row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    // The first row is always included, even if it uses up the whole budget. If it takes 3,000
    // bytes, 5,192 remain; a second of 5,000 leaves 192, and a third of 300 ends the page.
    if (end == offset) {
      budget = size < budget ? budget - size : 0;
    } else {
      if (size > budget) break;
      budget -= size;
    }
    // Set after the budget test, so a cut in a row left for the next page is not reported on this
    // one.
    truncated = truncated || cut;
    rows.push_back(std::move(row));
  }
  // next_offset is null only when the query has finished and all its rows were passed. While it
  // runs, a reader at the end gets the same position back to try again.
  const bool finished = status_.has_value();
  return nlohmann::json{
      {"columns", std::move(names)},
      {"column_indices", indices},
      {"rows", std::move(rows)},
      {"offset", offset},
      {"next_offset", end < available || !finished ? nlohmann::json(end) : nlohmann::json()},
      {"rows_available", available},
      {"total_columns", columns_.size()},
      {"truncated", truncated},
  };
}

}  // namespace tarno::core::database
