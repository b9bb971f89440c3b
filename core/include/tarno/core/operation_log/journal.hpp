#pragma once
// The operation log: the process-wide Journal that owns the recordings store
// and one writer task per recording, and the Recorder a recorded session
// feeds.
//
// A recorder never waits: it stamps each event and tries to queue it (64
// frames). A full or closed queue loses the frame and every later one; the
// recording then ends with a gap and is marked truncated, instead of slowing
// the terminal. The writer groups frames into chunks, commits a chunk 200 ms
// after its first frame or when it is full, keeps at most 8,388,544 encoded
// bytes per recording (a gap marks the cut), and finishes the recording when
// the recorder goes away. All of its store work runs behind the recordings
// gate of the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/operation_log/frames.hpp"
#include "tarno/core/operation_log/records.hpp"
#include "tarno/core/operation_log/store.hpp"
#include "tarno/core/terminal/hooks.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::core::events {
class ResourceEvents;
}

namespace tarno::core::operation_log {

inline constexpr std::size_t kQueueFrames = 64;
inline constexpr std::size_t kOutputPiece = 16'384;
inline constexpr std::chrono::milliseconds kCommitInterval{200};
inline constexpr std::size_t kSealAt = kChunkLimit - 32;  // room for the closing gap and end
inline constexpr std::uint64_t kMaxRecordingBytes = 8'388'544;
inline constexpr std::chrono::milliseconds kInputInterval{300};
inline constexpr std::uint64_t kReadFrames = 128;
inline constexpr std::uint64_t kReadBudget = 196'608;

// What finish reports.
struct RecordingEnd {
  std::optional<std::int32_t> exit_code;
  std::uint64_t ended_ms = 0;
};

class Journal;

class Recorder final : public terminal::SessionRecorder {
 public:
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues one frame stamped now, whatever `enabled` says.
  void event(Event event);

  bool recording() const override;
  // Output in pieces of at most 16,384 bytes, while enabled.
  void output(ByteView bytes) override;
  void error_output(ByteView bytes) override;
  // Reports the end, then closes the queue; later events are lost.
  void finish(std::optional<std::int32_t> exit_code) override;
  void input(const Actor& actor) override;
  // `input` as of `now`, for a clock other than the steady one.
  void input_at(const Actor& actor, std::chrono::steady_clock::time_point now);
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  void control(const Actor& actor) override;
  void gap() override;
  // A change records Resumed or Paused.
  bool set_enabled(bool enabled) override;
  bool enabled() const override;

 private:
  friend class Journal;
  struct State;
  explicit Recorder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Journal {
 public:
  // Opens the store in `data_dir` and prunes it once. Writers run on
  // `executor`. Blocking.
  static std::expected<std::shared_ptr<Journal>, Error> open(const std::filesystem::path& data_dir,
                                                             std::shared_ptr<events::ResourceEvents> events,
                                                             boost::asio::any_io_executor executor);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Starts the writer of a new recording of `entry` (made live, and
  // enabled as given) and returns its recorder. Never fails: a recording
  // that cannot be stored loses its frames, not the session.
  static std::unique_ptr<Recorder> start(const std::shared_ptr<Journal>& journal, Entry entry, bool enabled);

  // Waits until every writer has made its last commit, or `deadline` has
  // passed; true when none is left. Writers end when their recorders do.
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::duration deadline);
  std::size_t writers() const;

  // Prunes, then gives free pages back. Blocking.
  std::expected<void, Error> maintain();

  // The store's queries. Blocking.
  std::expected<std::vector<Entry>, Error> list(std::uint64_t offset, std::uint64_t limit);
  std::expected<std::vector<Entry>, Error> list_target(std::string_view target, std::uint64_t offset,
                                                       std::uint64_t limit);
  std::expected<std::vector<Entry>, Error> page(const std::optional<ListCursor>& before, std::uint64_t limit);
  std::expected<std::vector<search::Hit>, Error> search(const search::SearchQuery& query, std::uint64_t limit);
  // These refuse an id that is not a UUID ("Invalid recording identifier").
  std::expected<std::optional<Entry>, Error> entry(std::string_view id);
  std::expected<storage::ReadPage, Error> read(std::string_view id, std::uint64_t cursor);
  std::expected<storage::ReadPage, Error> read_page(std::string_view id, std::uint64_t cursor, std::uint64_t limit,
                                                    std::uint64_t budget);

  storage::RecordingStore& store() { return *store_; }
  void publish_change();

 private:
  struct Writer;
  Journal(std::unique_ptr<storage::RecordingStore> store, std::shared_ptr<events::ResourceEvents> events,
          boost::asio::any_io_executor executor);

  std::unique_ptr<storage::RecordingStore> store_;
  std::shared_ptr<events::ResourceEvents> events_;
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

// The daemon's periodic pass: Journal::maintain behind the recordings gate.
boost::asio::awaitable<std::expected<void, Error>> maintain_recordings(std::shared_ptr<Journal> journal);

}  // namespace tarno::core::operation_log
