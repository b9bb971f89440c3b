// The reader task of one log session: read cycles against a file (local or
// over SFTP) with pauses and back-off, or the Logcat follow of an Android
// source, reporting through the session's state, events and lines.
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logs/reader/reader.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::logs::reader {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Drives one log session until it is cancelled, its environment is gone or its source can no
// longer be followed. run hands Android targets to the environment and the others to FileLoop.
// Each turn of that loop looks the source up again, makes one local or remote read, publishes
// state, events and lines, and then pauses. The cursor and the reader state live in the loop from
// turn to turn, and a local read moves them into its job and back. The error code of a failed read
// decides the state and the length of the pause.
constexpr milliseconds kLocalPause = 500ms;
constexpr milliseconds kMissingPause = 500ms;
constexpr milliseconds kBlockedPause = 5000ms;
// Transport failures in a row wait 500, 1000, 2000, 4000, 8000 and then 10000 ms each time. A
// successful read or a wake-up starts the series again.
constexpr milliseconds kFirstDelay = 500ms;
constexpr milliseconds kMaxDelay = 10000ms;
constexpr auto kRemoteLimit = 8s;

// A bare "adb:" with nothing after it does not count as Android.
bool is_android(std::string_view target) { return target.size() > 4 && target.starts_with("adb:"); }

bool failing(std::string_view state) { return state == "blocked" || state == "disconnected"; }

enum class Woke { cancelled, woken, timer };

// Waits for the cancellation, the wake-up or the timer (none: no timer).
asio::awaitable<Woke> pause(Session& session, std::optional<milliseconds> timer) {
  using namespace tarno::kernel::awaitable_operators;
  auto wake = session.wake.listen();
  if (session.cancel.is_cancelled()) co_return Woke::cancelled;
  try {
    if (timer) {
      auto outcome = co_await (session.cancel.cancelled() || wake.wait() || kernel::sleep(*timer));
      // The index follows the order of the operands above: 0 cancellation, 1 wake-up, 2 timer.
      // Reordering them changes what each index means.
      co_return outcome.index() == 0 ? Woke::cancelled : outcome.index() == 1 ? Woke::woken : Woke::timer;
    }
    auto outcome = co_await (session.cancel.cancelled() || wake.wait());
    co_return outcome.index() == 0 ? Woke::cancelled : Woke::woken;
  } catch (const boost::system::system_error&) {
    // An Asio error during the wait counts as a cancellation, so the loop ends instead of spinning
    // without a pause.
    co_return Woke::cancelled;
  }
}

// Brings the reader state back from the blocking job together with the result, so loop and job do
// not share it while the job runs.
struct LocalJob {
  Local local;
  Cursor cursor;
  std::expected<Cycle, RpcError> outcome;
};

struct FileLoop {
  std::shared_ptr<Environment> environment;
  SharedSession session;
  Source source;
  Cursor cursor;
  Local local;
  Remote remote;
  milliseconds delay = kFirstDelay;
  // Successful reads in a row that brought neither bytes nor an event; it sets the pause of a
  // remote source.
  std::uint8_t idle = 0;

  asio::awaitable<void> operator()();
};

asio::awaitable<void> FileLoop::operator()() {
  using namespace tarno::kernel::awaitable_operators;
  Session& s = *session;
  for (;;) {
    if (s.cancel.is_cancelled() || !environment->alive()) co_return;
    // Asked on each turn, so an edited source takes effect without a new session, and a removed
    // one ends the loop.
    auto looking = environment->source(source.id);
    auto saved = co_await std::move(looking);
    if (!saved) co_return;
    if (saved->target != source.target || saved->path != source.path) {
      // A session with a scope does not move on to another target or path: it reports blocked and
      // ends.
      if (s.scope) {
        s.state("blocked", "log.error.input");
        co_return;
      }
      source = std::move(*saved);
      // Cursor and reader state describe the old file and must go together; an old position
      // applied to the new file would point at unrelated bytes. The buffer is cleared before the
      // event, so source_changed stays in it ahead of the new file's lines.
      cursor = Cursor(s.large);
      local = Local();
      remote = Remote();
      idle = 0;
      s.clear();
      s.event("source_changed");
      s.state("connecting", nullptr);
    }
    const std::string path = s.scope && s.scope->authorized_path ? *s.scope->authorized_path : source.path;
    const bool authorized = s.scope && s.scope->authorized_path;

    // Stays a transport error unless a read delivers a result, which is how a remote read that
    // hits its time limit ends up in the back-off branch.
    std::expected<Cycle, RpcError> outcome = std::unexpected(transport());
    try {
      if (source.target == "local") {
        auto job = blocking::run(
            [local = std::move(local), cursor = std::move(cursor), path, authorized]() mutable -> LocalJob {
              auto result = local_cycle(local, cursor, path, authorized);
              return LocalJob{std::move(local), std::move(cursor), std::move(result)};
            });
        auto done = co_await (s.cancel.cancelled() || std::move(job));
        // The local state is still with the job at this point and the members are moved-from, so
        // the loop can only return here, not go on.
        if (done.index() == 0) co_return;
        auto& ran = std::get<1>(done);
        if (!ran) {
          // The job could not run: nothing reads this session any more.
          s.state("disconnected", "log.error.transport");
          co_return;
        }
        local = std::move(ran->local);
        cursor = std::move(ran->cursor);
        outcome = std::move(ran->outcome);
      } else {
        auto reading = remote.read(*environment, source, authorized ? std::optional(path) : std::nullopt, cursor);
        auto limited = kernel::with_timeout(kRemoteLimit, std::move(reading));
        auto done = co_await (s.cancel.cancelled() || std::move(limited));
        if (done.index() == 0) co_return;
        auto& ran = std::get<1>(done);
        if (ran) outcome = std::move(*ran);
      }
    } catch (const boost::system::system_error&) {
      co_return;
    }

    std::optional<milliseconds> wait;
    if (outcome) {
      delay = kFirstDelay;
      // state returns the name it replaced. That limits "resumed" to a recovery from blocked or
      // disconnected, so the first read after connecting does not report it.
      const char* prev = s.state(outcome->waiting ? "waiting_file" : "following", nullptr);
      if (!outcome->waiting && failing(prev)) s.event("resumed");
      if (outcome->waiting) {
        idle = 0;
      } else if (!outcome->span || (outcome->span->bytes.empty() && !outcome->span->event)) {
        // Stops at 255. Wrapping to 0 would bring a long idle file back to the shortest pause.
        idle = static_cast<std::uint8_t>(std::min(idle + 1, 255));
      } else {
        idle = 0;
      }
      // True means more data is ready, so the pause is skipped. The post lets other work on the
      // executor run first, and the next turn starts with the cancellation check again.
      if (outcome->span && cursor.consume(*outcome->span, s)) {
        // Catch up with a fast writer without pausing.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      wait = source.target == "local" ? kLocalPause : ssh_pause(idle);
    } else {
      const std::string& code = outcome.error().code;
      // A missing file is an ordinary state, polled at a fixed pace. Neither the connection nor
      // the back-off delay is touched.
      if (code == "log_file_missing") {
        s.state("waiting_file", "log.error.file_missing");
        wait = kMissingPause;
      } else if (code == "log_file_denied" || code == "log_file_type" || code == "log_file_unavailable") {
        s.state("blocked", code == "log_file_denied" ? "log.error.file_denied"
                           : code == "log_file_type" ? "log.error.file_type"
                                                     : "log.error.file_unavailable");
        wait = kBlockedPause;
      } else if (code == "host_key_unknown" || code == "host_key_changed" || code == "authentication_required" ||
                 code == "authentication_challenge") {
        const char* prev = s.state("blocked", "log.error.authentication");
        if (std::string_view(prev) == "following") s.event("disconnected");
        // Without a timer only a wake-up or the cancellation ends the pause, as repeating the
        // attempt by itself cannot settle a host key or a login.
        wait = std::nullopt;
      } else {
        // Timeouts and all codes not named above end here. The event is recorded only when the
        // state leaves "following", so a series of failed retries adds just one.
        remote.drop();
        const char* prev = s.state("disconnected", "log.error.transport");
        if (std::string_view(prev) == "following") s.event("disconnected");
        wait = delay;
        delay = std::min(delay * 2, kMaxDelay);
      }
    }
    auto pausing = pause(s, wait);
    switch (co_await std::move(pausing)) {
      case Woke::cancelled:
        co_return;
      case Woke::woken:
        // A wake-up asks for a fresh look: without `last` the next remote read opens the file, and
        // the delay and the idle count return to their shortest pauses.
        remote.last.reset();
        delay = kFirstDelay;
        idle = 0;
        break;
      case Woke::timer:
        break;
    }
  }
}

}  // namespace

// The event is recorded ahead of the lines, so a reader of the buffer meets it before the content
// it refers to. The return value tells the loop to go on without a pause.
bool Cursor::consume(const ReadSpan& span, Session& session) {
  Batch batch = cut(span);
  if (batch.event) session.event(batch.event);
  if (!batch.lines.empty() || batch.dropped != 0 || batch.gap)
    session.lines(std::move(batch.lines), batch.dropped, batch.gap);
  return batch.more;
}

// Slows down on a quiet file: idle counts 0 to 3 give 500 ms, 4 to 7 give 1000 ms, and from 8 on
// 2000 ms.
std::chrono::milliseconds ssh_pause(std::uint8_t idle) {
  if (idle >= 8) return 2000ms;
  if (idle >= 4) return 1000ms;
  return 500ms;
}

asio::awaitable<void> run(std::shared_ptr<Environment> environment, SharedSession session, Source source) {
  if (is_android(source.target)) {
    auto following = environment->logcat(session, std::move(source));
    co_await std::move(following);
    co_return;
  }
  // The session is copied, not moved, because session->large is still read later in the same
  // initializer. The loop lives in this frame while its coroutine runs on it.
  FileLoop loop{std::move(environment), session, std::move(source), Cursor(session->large)};
  co_await loop();
}

}  // namespace tarno::core::logs::reader
