#pragma once
// The export file of a query: written under the staging name
// `.tarno-sql-<uuid>` beside the target and published under the target's
// name, never over an existing file, only when the whole result was written
// and the run was not cancelled. Every form (plain CSV, csv, json, xlsx) is
// capped at 512 MiB. While a staging file exists its path is recorded in
// the journal directory, so that one left by a crash is swept at start-up.
// Blocking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/database/query.hpp"

namespace tarno::core::database {

enum class ExportFormat : std::uint8_t { plain = 0, csv = 1, xlsx = 2, json = 3 };

// Exactly "csv", "xlsx" or "json"; invalid_input "Unknown query export format.".
std::expected<ExportFormat, protocol::RpcError> parse_export_format(std::string_view text);

inline constexpr std::uint64_t kExportLimit = 536'870'912;

class Export {
 public:
  // `limit` is the cap; only tests pass another.
  static std::expected<std::unique_ptr<Export>, protocol::RpcError> create(const std::filesystem::path& target,
                                                                           ExportFormat format,
                                                                           const std::filesystem::path& journal,
                                                                           std::uint64_t limit = kExportLimit);
  // Removes the staging file and its journal entry unless published.
  ~Export();

  // Encode into the pending output and answer the bytes taken so far.
  std::expected<std::uint64_t, protocol::RpcError> columns(const std::vector<std::string>& names);
  std::expected<std::uint64_t, protocol::RpcError> row(const Cells& cells);
  std::uint64_t pending() const;
  // Writes what is pending.
  std::expected<void, protocol::RpcError> drain();
  // Finishes and publishes; the published size, or none when cancelled.
  std::expected<std::optional<std::uint64_t>, protocol::RpcError> commit(const kernel::CancellationToken& token);

  const std::filesystem::path& staging() const;
  struct State;

 private:
  explicit Export(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The journal directory of a data directory's exports.
inline std::filesystem::path export_journal(const std::filesystem::path& data_dir) {
  return data_dir / "query-results" / "exports";
}
// Removes the staging files that the journal still names, and the entries.
void sweep_exports(const std::filesystem::path& journal);

// The CSV field of one value: quoted with inner quotes doubled; NULL empty.
void append_csv_field(std::string& out, const Cell& cell);

}  // namespace tarno::core::database
