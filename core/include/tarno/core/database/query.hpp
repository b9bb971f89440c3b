#pragma once
// One run of one read-only statement and what is known of its result: the
// column names, the rows (in memory, in the two spool files of a stored
// run, or in an export file), truncation, status, error and timing. The
// read run reports columns and rows to it and stops when it says so; the
// desktop pages through it with database.query.poll.
//
// Rows bound for a file are encoded at once but written in batches: the
// read run, which lives on an async worker, hands the writing to the
// blocking pool whenever wants_drain() says enough has gathered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database {

using Cell = std::optional<std::string>;
using Cells = std::vector<Cell>;

class Spool;
class Export;
enum class ExportFormat : std::uint8_t;

class Query {
 public:
  // A result in memory under the caller's limits, holding no permit.
  static std::shared_ptr<Query> with_limits(kernel::CancellationToken token, std::uint64_t max_rows,
                                            std::uint64_t max_bytes);
  // database.query.start: memory, 5,000 rows and 4 MiB.
  static std::shared_ptr<Query> retained(kernel::CancellationToken token, kernel::Permit permit);
  // database.query.start.stored: the files `rows` and `offsets` created in
  // `directory`. Blocking.
  static std::expected<std::shared_ptr<Query>, protocol::RpcError> stored(kernel::CancellationToken token,
                                                                          kernel::Permit permit,
                                                                          const std::filesystem::path& directory);
  // database.query.export: the staging file beside `path`, recorded in
  // `journal` until it is published or removed. Without a format the
  // plain CSV export. Blocking.
  static std::expected<std::shared_ptr<Query>, protocol::RpcError> export_to(kernel::CancellationToken token,
                                                                             kernel::Permit permit,
                                                                             const std::filesystem::path& path,
                                                                             std::optional<ExportFormat> format,
                                                                             const std::filesystem::path& journal);

  Query(kernel::CancellationToken token, std::uint64_t max_rows, std::uint64_t max_bytes);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const kernel::CancellationToken& token() const { return token_; }
  // Values keep full fidelity when they go to a file.
  bool full() const { return stored_ || exporting_; }
  // The run's end is finished on a blocking thread.
  bool exporting() const { return exporting_; }

  // The result's column names, before its rows.
  std::expected<void, protocol::RpcError> columns(std::vector<std::string> names);
  // One row; false: stop reading.
  bool row(Cells cells);
  // Enough encoded output waits to be written.
  bool wants_drain() const { return pending_.load(std::memory_order_relaxed) >= kDrainBytes; }
  // Writes what waits. Blocking; a failure becomes the query's error and
  // stops the run.
  void drain();

  // The desktop's page from `offset` on. Blocking for a stored run, whose
  // files are brought up to date first.
  nlohmann::json poll(std::uint64_t offset);
  // What an agent reads of the run: state, rows available, column count,
  // bytes, truncation, error and the action that reads the rows.
  nlohmann::json summary() const;
  // An agent's page: `offset` (capped at the rows available), `limit`
  // (default 10, 0 counts as 1, at most 20) and `columns` (1 to 20 indices,
  // default the first ten). invalid_input for a bad column selection,
  // database_export while the run is written to a file.
  std::expected<nlohmann::json, protocol::RpcError> preview(const nlohmann::json& params) const;
  // Records the run's end. Blocking for exports and stored runs.
  void finish(std::optional<protocol::RpcError> result);

  bool active() const;
  // The rows kept in memory, leaving none, and whether a limit cut them.
  std::vector<Cells> take_rows();
  bool truncated() const;
  void release();
  bool released() const { return released_.load(std::memory_order_acquire); }

  static constexpr std::uint64_t kDrainBytes = 1 << 20;

 private:
  bool memory_row(Cells& cells);
  void drain_locked();

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const kernel::CancellationToken token_;
  const std::uint64_t max_rows_;
  const std::uint64_t max_bytes_;
  std::optional<kernel::Permit> permit_;
  bool export_mode_ = false;  // an export with an explicit result format
  bool exporting_ = false;    // any export
  bool stored_ = false;
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> pending_{0};

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> rows_written_;
  std::vector<std::string> columns_;
  bool have_columns_ = false;
  std::vector<Cells> rows_;
  std::optional<protocol::RpcError> error_;
  std::unique_ptr<Export> export_;
  std::unique_ptr<Spool> spool_;
  std::uint64_t bytes_ = 0;
  std::optional<std::string> status_;
  std::uint64_t elapsed_ms_ = 0;
  bool truncated_ = false;
};

}  // namespace tarno::core::database
