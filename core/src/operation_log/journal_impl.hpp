#pragma once
// What a recorder and its writer task share.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarno/core/operation_log/journal.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::operation_log {

struct RecordingShared {
  // Set by the recorder when a frame could not be queued; never cleared.
  std::atomic<bool> dropped{false};
  // Set by the writer once output can no longer change the recording: it
  // was cut (past a gap nothing is kept) and already counts as recorded.
  // The recorder then stops copying and queueing output; never cleared.
  std::atomic<bool> output_unkept{false};
  // Written once by finish, read once by the writer after the queue closed.
  std::mutex end_lock;
  std::optional<RecordingEnd> end;
};

struct Recorder::State {
  std::optional<kernel::Sender<Frame>> sender;  // none once finished
  std::shared_ptr<RecordingShared> shared;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> last_input;
  bool enabled = false;
};

struct Journal::Tasks {
  explicit Tasks(boost::asio::any_io_executor executor) : tracker(std::move(executor)) {}
  kernel::TaskTracker tracker;
};

// The writer task of one recording.
boost::asio::awaitable<void> write_recording(std::shared_ptr<Journal> journal, Entry entry,
                                             kernel::Receiver<Frame> frames, std::shared_ptr<RecordingShared> shared);

}  // namespace tarno::core::operation_log
