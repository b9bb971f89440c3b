#pragma once
// The recordings database, recordings-v2.sqlite in the data directory: one
// header row per recording, its frames in compressed chunks, and a trigram
// index over the header's descriptive columns.
//
// Two connections, each behind its own mutex: the writer (insert, commit,
// fail, prune, reclaim_space) and a read-only reader (list, page, entry,
// read, search). In WAL mode a reader never waits for the writer and sees
// whole commits only; a chunk and the header's event count change in one
// transaction, so no reader meets a header whose frames are not stored yet.
//
// Every operation blocks: callers run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/operation_log/frames.hpp"
#include "tarno/core/operation_log/records.hpp"
#include "tarno/core/storage/search.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::operation_log::storage {

inline constexpr std::string_view kFileName = "recordings-v2.sqlite";
inline constexpr std::int64_t kSchemaVersion = 2;

// Retention: age, number of finished recordings, and stored bytes.
inline constexpr std::uint64_t kRetentionMs = 2'592'000'000;  // 30 days
inline constexpr std::uint64_t kMaxFinished = 2'048;
inline constexpr std::uint64_t kStoreBudget = 1'073'741'824;  // 1 GiB
// What each live recording may still grow to.
inline constexpr std::uint64_t kLiveReserve = 8'388'608;  // 8 MiB
// The live recordings together never hold back more than this much of the
// budget, so that many open terminals cannot wipe the recorded history.
inline constexpr std::uint64_t kMaxLiveReserve = kStoreBudget / 2;

struct ReadPage {
  std::vector<Frame> frames;
  std::uint64_t cursor = 0;  // where the next read starts
};

class RecordingStore {
 public:
  // Creates the file (0600) and its schema when it is new; finishes the
  // recordings a previous process left live, marking those that were
  // recording as truncated.
  static std::expected<std::unique_ptr<RecordingStore>, Error> open(const std::filesystem::path& directory);

  ~RecordingStore();
  RecordingStore(const RecordingStore&) = delete;
  RecordingStore& operator=(const RecordingStore&) = delete;

  const std::filesystem::path& path() const;

  // The header of a new recording, live, with no frames.
  std::expected<void, Error> insert(const Entry& entry);
  // Stores `chunk` (none when empty) and the entry's flags, end and
  // liveness. Fails with "Invalid operation recording sequence", storing
  // nothing, unless the chunk starts where the stored frames end.
  std::expected<void, Error> commit(const Entry& entry, const Chunk& chunk);
  // Finished and truncated, after the writer failed.
  std::expected<void, Error> fail(std::string_view id);

  // Newest first; `target` keeps one target's recordings.
  std::expected<std::vector<Entry>, Error> list(std::optional<std::string_view> target, std::uint64_t offset,
                                                std::uint64_t limit);
  // Newest first, strictly after `before`.
  std::expected<std::vector<Entry>, Error> page(const std::optional<ListCursor>& before, std::uint64_t limit);
  std::expected<std::optional<Entry>, Error> entry(std::string_view id);
  // Frames from sequence number `cursor` on: at most `limit`, and stopping
  // once the estimated JSON size reaches `budget` (the frame that crosses it
  // included). Fails as a whole on any inconsistency.
  std::expected<ReadPage, Error> read(std::string_view id, std::uint64_t cursor, std::uint64_t limit,
                                      std::uint64_t budget);
  std::expected<std::vector<search::Hit>, Error> search(const search::SearchQuery& query, std::uint64_t limit);

  // Removes finished recordings past the age, count and byte limits, oldest
  // first; true when it removed any. Live recordings are never removed.
  std::expected<bool, Error> prune();
  std::expected<bool, Error> prune_at(std::uint64_t now_ms);
  // Gives back at most 512 free pages to the file system.
  std::expected<void, Error> reclaim_space();

 private:
  struct Impl;
  explicit RecordingStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarno::core::operation_log::storage
