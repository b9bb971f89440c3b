#pragma once
// The spool of a stored query run: `rows` holds each row as a compact JSON
// array of strings and nulls, one after another; `offsets` holds
// little-endian u64 offsets, 0 first and then the end of each row in
// `rows`. Only rows counted by published() are sure to be readable, since
// `rows` is always flushed before `offsets`. Blocking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tarno/core/database/output_file.hpp"
#include "tarno/core/database/query.hpp"

namespace tarno::core::database {

class Spool {
 public:
  // Creates both files new in `directory`. A `rows` file whose `offsets`
  // could not be created is removed again.
  static std::expected<std::unique_ptr<Spool>, protocol::RpcError> create(const std::filesystem::path& directory);
  // Appends the row to the buffers; nothing reaches the files yet.
  void append(const Cells& cells);
  std::uint64_t pending() const { return rows_pending_.size() + offsets_pending_.size(); }
  // Writes and flushes what waits, then publishes the count written.
  std::expected<void, protocol::RpcError> publish();
  std::uint64_t published() const { return published_; }

 private:
  Spool(OutputFile rows, OutputFile offsets) : rows_(std::move(rows)), offsets_(std::move(offsets)) {}
  OutputFile rows_;
  OutputFile offsets_;
  std::string rows_pending_;
  std::string offsets_pending_;
  std::uint64_t bytes_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t published_ = 0;
};

// database_result_spool_write.
protocol::RpcError spool_error();
// A row as compact JSON: strings and nulls.
void append_json_row(std::string& out, const Cells& cells);
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarno::core::database
