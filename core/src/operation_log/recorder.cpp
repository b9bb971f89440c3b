// The recorder a session feeds, and the writer task behind it.
#include <algorithm>
#include <utility>

#include "journal_impl.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::operation_log {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One recording's writer: its header, the chunk being filled, and the frames
// still to come.
class Writer {
 public:
  Writer(std::shared_ptr<Journal> journal, Entry entry, kernel::Receiver<Frame> frames,
         std::shared_ptr<RecordingShared> shared)
      : journal_(std::move(journal)),
        entry_(std::move(entry)),
        frames_(std::move(frames)),
        shared_(std::move(shared)) {}

  asio::awaitable<void> run() {
    if (!co_await create()) co_return;
    auto written = co_await write();
    if (!written) {
      // Nothing more can be stored: later events are refused at once.
      frames_.reset();
      auto failing = blocking::recordings([journal = journal_, id = entry_.id] { return journal->store().fail(id); });
      (void)co_await std::move(failing);
    }
    journal_->publish_change();
    co_await prune();
  }

 private:
  asio::awaitable<bool> create() {
    auto inserting = blocking::recordings([journal = journal_, entry = entry_]() -> std::expected<bool, Error> {
      auto inserted = journal->store().insert(entry);
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      return journal->store().prune().value_or(false);
    });
    auto inserted = co_await std::move(inserting);
    if (!inserted) co_return false;
    if (*inserted) journal_->publish_change();
    journal_->publish_change();
    co_return true;
  }

  asio::awaitable<void> prune() {
    auto pruning = blocking::recordings([journal = journal_] { return journal->store().prune(); });
    auto pruned = co_await std::move(pruning);
    if (pruned && *pruned) journal_->publish_change();
  }

  asio::awaitable<std::expected<void, Error>> write() {
    deadline_ = Clock::now() + kCommitInterval;
    for (;;) {
      std::optional<Frame> frame;
      if (pending_) {
        frame = std::exchange(pending_, std::nullopt);
      } else if (idle()) {
        if (auto ready = take_ready(frame); ready == Ready::closed) break;
        if (!frame) {
          frame = co_await frames_->recv();
          if (!frame) break;
        }
      } else {
        const auto now = Clock::now();
        // A passed deadline commits before anything else is taken.
        if (now >= deadline_) {
          if (auto committed = co_await flush(true); !committed) co_return committed;
          continue;
        }
        // A frame already waiting comes before the deadline, which has not
        // passed: it is taken without a timed wait.
        if (auto ready = take_ready(frame); ready == Ready::closed) break;
        if (!frame) {
          auto got = co_await kernel::with_timeout(deadline_ - now, frames_->recv());
          if (!got) {
            if (auto committed = co_await flush(true); !committed) co_return committed;
            continue;
          }
          if (!*got) break;
          frame = std::move(**got);
        }
      }
      if (idle()) deadline_ = Clock::now() + kCommitInterval;
      if (auto taken = co_await take(std::move(*frame)); !taken) co_return taken;
    }
    co_return co_await close();
  }

  bool idle() const { return chunk_.empty() && !dirty_; }

  enum class Ready { frame, empty, closed };

  // A frame already in the queue, taken without a suspension: a busy
  // recording drains what gathered in one go instead of a wake-up per frame.
  // After a queue's worth the writer waits its turn again, so that a
  // recording that never runs dry does not keep its worker to itself.
  Ready take_ready(std::optional<Frame>& frame) {
    if (++unsuspended_ > kQueueFrames) {
      unsuspended_ = 0;
      return Ready::empty;
    }
    auto got = frames_->try_recv();
    if (got) {
      frame = std::move(*got);
      return Ready::frame;
    }
    unsuspended_ = 0;  // the wait that follows suspends
    return got.error() == kernel::TryRecvError::disconnected ? Ready::closed : Ready::empty;
  }

  asio::awaitable<std::expected<void, Error>> take(Frame frame) {
    // Past a gap or the cap nothing is kept, and only the size counts.
    const std::size_t size = encoded_size(frame);
    const bool over = total_ + size > kMaxRecordingBytes;
    if (!entry_.truncated) {
      if (chunk_.raw.size() + size > kSealAt) {
        if (auto committed = co_await flush(true); !committed) co_return committed;
      }
      bool cut = over;
      if (!over) {
        if (auto appended = append(frame, size); !appended) co_return appended;
        total_ += size;
        if (shared_->dropped.load(std::memory_order_acquire)) {
          // The gap goes after the last frame that made it into the queue.
          if (auto next = frames_->try_recv())
            pending_ = std::move(*next);
          else
            cut = true;
        }
      }
      if (cut) {
        if (auto marked = mark_gap(); !marked) co_return marked;
      }
    }
    note_flags(frame.event, over);
    if (entry_.truncated && entry_.recorded) shared_->output_unkept.store(true, std::memory_order_relaxed);
    co_return std::expected<void, Error>{};
  }

  // Chunk::append, encoding straight into the chunk: the frame's bytes are
  // copied once.
  std::expected<void, Error> append(const Frame& frame, std::size_t size) {
    if (size > kChunkLimit - chunk_.raw.size()) return chunk_.append_encoded(encode_frame(frame));
    // A chunk that takes output fills up: room for a whole one is made
    // once instead of growing it step by step.
    if (size > kOutputPiece / 4 && chunk_.raw.capacity() < kSealAt) chunk_.raw.reserve(kChunkLimit);
    encode_frame(chunk_.raw, frame);
    ++chunk_.next_seq;
    return {};
  }

  std::expected<void, Error> mark_gap() {
    if (auto appended = chunk_.append(Frame::now(Gap{})); !appended) return appended;
    entry_.truncated = true;
    dirty_ = true;
    return {};
  }

  void note_flags(const Event& event, bool over) {
    if (std::holds_alternative<Output>(event) || std::holds_alternative<Stderr>(event)) {
      if (!entry_.recorded && !over) {
        entry_.recorded = true;
        dirty_ = true;
      }
    } else if (std::holds_alternative<Paused>(event)) {
      entry_.paused = true;
      entry_.enabled = false;
      dirty_ = true;
    } else if (std::holds_alternative<Resumed>(event)) {
      entry_.paused = false;
      entry_.enabled = true;
      dirty_ = true;
    }
  }

  asio::awaitable<std::expected<void, Error>> close() {
    if (shared_->dropped.load(std::memory_order_acquire) && !entry_.truncated) {
      if (auto marked = mark_gap(); !marked) co_return marked;
    }
    std::optional<RecordingEnd> end;
    {
      std::lock_guard lock(shared_->end_lock);
      end = std::exchange(shared_->end, std::nullopt);
    }
    if (end) {
      entry_.ended_ms = end->ended_ms;
      entry_.exit_code = end->exit_code;
      if (auto appended = chunk_.append(Frame::now(End{})); !appended) co_return appended;
    }
    entry_.live = false;
    co_return co_await flush(false);
  }

  asio::awaitable<std::expected<void, Error>> flush(bool publish) {
    Chunk sealed = std::exchange(chunk_, chunk_.successor());
    auto committing = blocking::recordings([journal = journal_, entry = entry_, sealed = std::move(sealed)] {
      return journal->store().commit(entry, sealed);
    });
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    if (dirty_ && publish) journal_->publish_change();
    dirty_ = false;
    deadline_ = Clock::now() + kCommitInterval;
    co_return std::expected<void, Error>{};
  }

  std::shared_ptr<Journal> journal_;
  Entry entry_;
  std::optional<kernel::Receiver<Frame>> frames_;
  std::shared_ptr<RecordingShared> shared_;
  Chunk chunk_;
  std::uint64_t total_ = 0;  // encoded bytes taken into chunks
  bool dirty_ = false;       // a header flag changed since the last commit
  Clock::time_point deadline_;
  std::optional<Frame> pending_;  // taken from the queue ahead of its turn
  std::size_t unsuspended_ = 0;   // frames taken since the last wait
};

}  // namespace

asio::awaitable<void> write_recording(std::shared_ptr<Journal> journal, Entry entry, kernel::Receiver<Frame> frames,
                                      std::shared_ptr<RecordingShared> shared) {
  Writer writer(std::move(journal), std::move(entry), std::move(frames), std::move(shared));
  co_await writer.run();
}

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recorder::~Recorder() = default;

void Recorder::event(Event event) {
  State& s = *state_;
  if (!s.sender || s.shared->dropped.load(std::memory_order_acquire)) return;
  if (!s.sender->try_send(Frame::now(std::move(event)))) s.shared->dropped.store(true, std::memory_order_release);
}

bool Recorder::recording() const {
  return state_->enabled && state_->sender && !state_->shared->dropped.load(std::memory_order_acquire);
}

void Recorder::output(ByteView bytes) {
  if (!recording() || state_->shared->output_unkept.load(std::memory_order_relaxed)) return;
  for (std::size_t at = 0; at < bytes.size(); at += kOutputPiece) {
    const auto piece = bytes.subspan(at, std::min(kOutputPiece, bytes.size() - at));
    event(Output{Bytes(piece.begin(), piece.end())});
  }
}

void Recorder::error_output(ByteView bytes) {
  if (state_->shared->output_unkept.load(std::memory_order_relaxed)) return;
  for (std::size_t at = 0; at < bytes.size(); at += kOutputPiece) {
    const auto piece = bytes.subspan(at, std::min(kOutputPiece, bytes.size() - at));
    event(Stderr{Bytes(piece.begin(), piece.end())});
  }
}

void Recorder::finish(std::optional<std::int32_t> exit_code) {
  State& s = *state_;
  if (!s.sender) return;
  {
    std::lock_guard lock(s.shared->end_lock);
    s.shared->end = RecordingEnd{exit_code, now_ms()};
  }
  s.sender.reset();
}

void Recorder::input(const Actor& actor) { input_at(actor, Clock::now()); }

void Recorder::input_at(const Actor& actor, Clock::time_point now) {
  State& s = *state_;
  if (!s.enabled) return;
  if (s.last_input && s.last_input->second == actor.id && now - s.last_input->first < kInputInterval) return;
  s.last_input = {now, actor.id};
  event(Input{actor});
}

void Recorder::resize(std::uint16_t cols, std::uint16_t rows) { event(Resize{cols, rows}); }

void Recorder::control(const Actor& actor) { event(Control{actor}); }

void Recorder::gap() { event(Gap{}); }

bool Recorder::set_enabled(bool enabled) {
  State& s = *state_;
  if (s.enabled == enabled) return enabled;
  s.enabled = enabled;
  if (enabled)
    event(Resumed{});
  else
    event(Paused{});
  return enabled;
}

bool Recorder::enabled() const { return state_->enabled; }

}  // namespace tarno::core::operation_log
