// The SFTP client: request ids, the reader that routes replies, the writer
// that drains the queue of requests, and the sweeper of overdue requests.
#include "tarno/core/sftp/session.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/core/ssh/channel.hpp"
#include "tarno/kernel/notify.hpp"

namespace tarno::core::sftp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How much one read of the stream may bring. An SSH channel hands over all
// it holds at once, so that the replies to many pipelined reads come in one
// read (and one wake-up of the reader).
constexpr std::size_t kReadRoom = 256 * 1024;
// The id the VERSION reply is filed under; requests never use it.
constexpr std::uint32_t kVersionId = 0;
// READ and WRITE carry a handle beside the data; OpenSSH's handles are 4
// bytes, others' rarely more than 256.
constexpr std::size_t kDataOverhead = 4 + 1 + 4 + 4 + 256 + 8 + 4;
// A packet at least this long goes out in its own buffer, as it was built;
// shorter ones are gathered into one buffer of up to kGatherRoom bytes.
constexpr std::size_t kOwnBuffer = 16 * 1024;
constexpr std::size_t kGatherRoom = 64 * 1024;
// Buffers of large packets kept once sent, for the next ones: a buffer this
// large is mapped on its own, and a new one per WRITE costs a page fault
// per page and an unmap. Kept only while the writer is busy.
constexpr std::size_t kSpareBuffers = 4;

}  // namespace

namespace detail {

// One request's meeting point: State keeps it under the request's id, and a Pending keeps it for
// the caller. The mutex guards `result` and `abandoned`. None of these methods takes State's
// mutex, so a slot may be completed while that one is held, as submit_read() does.
struct Slot {
  std::mutex mutex;
  std::optional<std::expected<Reply, Error>> result;
  bool abandoned = false;  // its Pending went before taking the reply
  kernel::Notify ready;
  Clock::time_point deadline;

  // A HANDLE reply that came for a request nobody waits for any more is
  // handed back, to be closed.
  std::optional<Reply> complete(std::expected<Reply, Error> value) {
    {
      // The caller may go while a reply is on its way. complete() and abandon() take the same
      // mutex, so whichever comes second sees what the first did and hands the HANDLE back; it is
      // closed once and not lost.
      std::lock_guard lock(mutex);
      if (abandoned) return orphan(value);
      if (result) return std::nullopt;
      result.emplace(std::move(value));
    }
    // wait() may begin only after this has run, as with a refused request, so the notification has
    // to hold until somebody waits for it. It is sent with the mutex released, because the woken
    // caller takes it next.
    ready.notify_one();
    return std::nullopt;
  }

  std::optional<Reply> abandon() {
    std::lock_guard lock(mutex);
    abandoned = true;
    if (!result) return std::nullopt;
    auto out = orphan(*result);
    result.reset();
    return out;
  }

 private:
  // Only a HANDLE leaves something open on the server; other replies can simply be dropped. The
  // reply is moved out, so `value` is spent afterwards.
  static std::optional<Reply> orphan(std::expected<Reply, Error>& value) {
    if (value && value->type == Type::handle) return std::move(*value);
    return std::nullopt;
  }
};

// Shared by the Session, its Pendings and the reader and writer, so it can outlive the Session.
// `stream`, `executor` and `options` are set before the loops start; the fields from `pending` to
// `close_started` are used under `mutex`.
struct State : std::enable_shared_from_this<State> {
  std::unique_ptr<Stream> stream;
  asio::any_io_executor executor;  // a strand for the reader and writer
  Options options;

  mutable std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> pending;
  // What the writer sends next, in order. A large WRITE keeps the buffer it
  // was built in, so that its data is not copied once more on the way.
  std::deque<std::string> outbox;
  // While this is true the outbox is not empty, which is what lets queue() use back(). Whoever
  // empties the outbox has to clear it.
  bool gathering = false;  // whether the last buffer takes small packets
  std::vector<std::string> spares;
  bool closed = false;
  std::optional<Error> failure;
  std::optional<Limits> limits;
  std::size_t handles = 0;
  std::uint32_t ids = 0;
  bool close_started = false;

  kernel::Notify outbox_ready;
  kernel::Notify sweep_wake;

  // Ends the session: every waiting request fails with `why`, later ones at
  // once, and the stream is closed.
  void fail_all(Error why) {
    std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> waiting;
    bool start_close = false;
    {
      // Closing and emptying `pending` happen in one locked step, so submit() either sees `closed`
      // or has its slot in `waiting`; no request is left without an answer. The slots are
      // completed after unlocking, since waking their callers does not need the lock.
      std::lock_guard lock(mutex);
      if (!closed) {
        closed = true;
        failure = why;
      }
      waiting.swap(pending);
      outbox.clear();
      gathering = false;
      start_close = !close_started;
      close_started = true;
    }
    for (auto& [id, slot] : waiting) slot->complete(std::unexpected(why));
    // The writer and the sweeper may be asleep; they wake, find `closed` and end. `close_started`
    // has the stream closed once, although the reader, the writer and the Session's destructor may
    // each call this.
    outbox_ready.notify_all();
    sweep_wake.notify_all();
    if (start_close) asio::co_spawn(executor, close_stream(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> close_stream(std::shared_ptr<State> self) {
    auto closing = self->stream->close();
    co_await std::move(closing);
  }

  void deliver(Reply reply) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex);
      // A VERSION reply carries no request id, so it is looked up under the id reserved for it.
      const std::uint32_t id = reply.type == Type::version ? kVersionId : reply.id;
      auto it = pending.find(id);
      if (it != pending.end()) {
        slot = std::move(it->second);
        pending.erase(it);
      }
    }
    if (slot) {
      if (auto orphan = slot->complete(std::move(reply))) close_orphan(*orphan);
      return;
    }
    // Nobody waits any more: the request timed out or its caller went.
    if (reply.type == Type::handle) close_orphan(reply);
  }

  // A handle the server opened for a request whose caller is gone would
  // stay open until the channel ends; it is closed here, and the reply to
  // that CLOSE is dropped like any other that nobody waits for.
  void close_orphan(const Reply& reply) {
    auto handle = decode_handle(reply.body);
    if (!handle) return;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (++ids == kVersionId) ++ids;
      // The id is not entered in `pending`, so deliver() finds no slot for the answer. `handles`
      // is left alone, because open_handle() takes its count back itself when it ends without a
      // handle.
      queue(encode_close(ids, *handle));
    }
    outbox_ready.notify_all();
  }

  void forget(std::uint32_t id, const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id);
      // Ids come round again after 32 bits, so the entry is removed only if it still holds this
      // request's slot.
      if (it != pending.end() && it->second == slot) pending.erase(it);
    }
    if (auto orphan = slot->abandon()) close_orphan(*orphan);
  }

  // Fails the requests whose time is up; the earliest deadline left.
  std::optional<Clock::time_point> expire(Clock::time_point now) {
    std::vector<std::shared_ptr<Slot>> overdue;
    std::optional<Clock::time_point> earliest;
    {
      std::lock_guard lock(mutex);
      for (auto it = pending.begin(); it != pending.end();) {
        // A deadline equal to `now` counts as overdue, so a timer that fires exactly on time finds
        // something to expire and the sweeper does not go round for nothing.
        if (it->second->deadline <= now) {
          overdue.push_back(std::move(it->second));
          it = pending.erase(it);
        } else {
          if (!earliest || it->second->deadline < *earliest) earliest = it->second->deadline;
          ++it;
        }
      }
    }
    for (auto& slot : overdue)
      slot->complete(std::unexpected(Error::of(ErrorKind::timed_out, "SFTP request timed out")));
    return earliest;
  }

  // Under `mutex`.
  void queue(std::string packet) {
    // Packets leave in the order queued. Small ones share a buffer and so a write: with packets of
    // 1000 bytes, 65 fit in one buffer of 65536 and the 66th opens the next. A large packet ends
    // the gathering; were a later small one added to an earlier buffer, it would overtake the
    // large one.
    if (packet.size() >= kOwnBuffer) {
      outbox.push_back(std::move(packet));
      gathering = false;
    } else if (gathering && outbox.back().size() + packet.size() <= kGatherRoom) {
      outbox.back().append(packet);
    } else {
      outbox.push_back(std::move(packet));
      // Reserving the whole room keeps the appends from reallocating, and makes the buffer large
      // enough to be kept as a spare.
      outbox.back().reserve(kGatherRoom);
      gathering = true;
    }
  }

  std::size_t packet_limit() const {
    // The smaller of the local option and the server's limit, where 0 means that the server named
    // none. Callers hold `mutex`.
    std::size_t limit = options.max_packet;
    if (limits && limits->max_packet_length != 0) limit = std::min<std::uint64_t>(limit, limits->max_packet_length);
    return limit;
  }
};

}  // namespace detail

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<detail::State> state) {
  Splitter splitter(state->options.max_incoming);
  for (;;) {
    auto room = splitter.prepare(kReadRoom);
    // Nothing can be handed out before the packet under way is whole, so
    // the read may wait for all of it: one wake-up of this loop per long
    // reply, not one per burst of it.
    const std::size_t least = std::min(room.size(), splitter.missing());
    // The header of the reply after a long one comes in the same read, when
    // it is there already.
    const auto then = splitter.prepare_after();
    auto reading = state->stream->read_at_least(asio::buffer(room.data(), room.size()), least,
                                                asio::buffer(then.data(), then.size()));
    auto [ec, n] = co_await std::move(reading);
    if (ec) {
      state->fail_all(Error::of(
          ErrorKind::closed, ec == asio::error::eof ? "SFTP session closed" : "SFTP session closed: " + ec.message()));
      co_return;
    }
    splitter.commit(n);
    for (;;) {
      auto next = splitter.next();
      // Once the framing is broken, the start of the next packet cannot be found, so the whole
      // session fails and not just one request.
      if (!next) {
        state->fail_all(Error::of(ErrorKind::malformed, std::string(describe(next.error()))));
        co_return;
      }
      // One read may bring many replies or just part of one; an empty result means that the next
      // packet is not whole yet.
      if (!*next) break;
      state->deliver(std::move(**next));
    }
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<detail::State> state) {
  std::deque<std::string> batch;
  for (;;) {
    // The listener is taken before looking at the outbox. A packet queued between the look and the
    // wait then still wakes the loop; with the order reversed it could lie there until the next
    // one.
    auto listener = state->outbox_ready.listen();
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return;
      // Takes what is queued in one step, so the lock is not held while writing. `batch` is empty
      // at this point and leaves the outbox empty in turn, so `gathering` must go back to false.
      batch.swap(state->outbox);
      state->gathering = false;
    }
    if (batch.empty()) {
      std::vector<std::string> idle;
      {
        std::lock_guard lock(state->mutex);
        idle.swap(state->spares);
      }
      idle.clear();
      co_await listener.wait();
      continue;
    }
    for (; !batch.empty(); batch.pop_front()) {
      // asio::buffer() only points at the string, so the packet stays at the front of `batch`
      // until its write is done.
      auto writing = state->stream->write(asio::buffer(batch.front()));
      const auto ec = co_await std::move(writing);
      if (ec) {
        state->fail_all(Error::of(ErrorKind::closed, "SFTP session closed: " + ec.message()));
        co_return;
      }
      if (batch.front().capacity() >= kOwnBuffer) {
        batch.front().clear();
        std::lock_guard lock(state->mutex);
        if (state->spares.size() < kSpareBuffers) state->spares.push_back(std::move(batch.front()));
      }
    }
  }
}

// Holds the state only while it looks at it, so that a session nobody uses
// goes without waiting for the sweeper's timer.
asio::awaitable<void> sweep_loop(std::weak_ptr<detail::State> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    kernel::Notify::Listener listener;
    std::optional<Clock::time_point> earliest;
    {
      auto state = weak.lock();
      if (!state) co_return;
      // Taken before expire() looks at the requests, so a first request submitted just after still
      // ends the wait below.
      listener = state->sweep_wake.listen();
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return;
      }
      earliest = state->expire(Clock::now());
    }
    // With nothing pending there is no deadline to set a timer for. submit() wakes the loop with
    // the first request, and fail_all() when the session ends.
    if (!earliest) {
      co_await listener.wait();
      continue;
    }
    // Deadlines only ever come later than those already waiting, so the
    // earliest one stays the next to watch.
    timer.expires_at(*earliest);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::expected<void, Error> malformed(Malformed why) {
  return std::unexpected(Error::of(ErrorKind::malformed, std::string(describe(why))));
}

Error unexpected(const Reply& reply) {
  return Error::of(ErrorKind::unexpected_reply,
                   "Unexpected SFTP reply of type " + std::to_string(static_cast<int>(reply.type)));
}

// A reply that is a STATUS: the error it carries (OK is no error here).
std::optional<Error> status_error(const Reply& reply) {
  // A STATUS of any code comes back as an Error, OK included, with its code in `status`. The
  // callers use this where they expect another type of reply, so for them even OK is a failure.
  if (reply.type != Type::status) return std::nullopt;
  auto status = decode_status(reply.body);
  if (!status) return Error::of(ErrorKind::malformed, std::string(describe(status.error())));
  return Error::from_status(*status);
}

}  // namespace

// ---- Error ----

Error Error::from_status(const Status& status) {
  Error e;
  e.kind = ErrorKind::status;
  e.status = status.code;
  e.message = status.message.empty() ? std::string(status_text(status.code)) : status.message;
  return e;
}

Error Error::localized_message(std::string_view key) {
  auto message = protocol::localization::message(key);
  Error e;
  e.kind = ErrorKind::localized;
  e.message = message.display();
  e.localized = std::move(message);
  return e;
}

protocol::Error Error::to_error() const {
  if (localized) return protocol::Error(*localized);
  return protocol::Error(message);
}

// ---- Pending ----

Pending& Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    // The request held so far is given up before the new one is taken over. On self-assignment
    // this would drop the request that is to be kept.
    forget();
    state_ = std::move(other.state_);
    slot_ = std::move(other.slot_);
    id_ = other.id_;
  }
  return *this;
}

Pending::~Pending() { forget(); }

void Pending::forget() {
  // This gives up the reply, not the request: a packet already queued still goes out, and the
  // server may still act on it. Refused requests have no `state_`, as they were not entered in the
  // map.
  if (state_ && slot_) state_->forget(id_, slot_);
  state_.reset();
  slot_.reset();
}

asio::awaitable<std::expected<Reply, Error>> Pending::wait() {
  // wait() yields the reply once; a second call gets an error. It works on this very object, which
  // must therefore live until the wait is over.
  auto slot = slot_;
  if (!slot) co_return std::unexpected(Error::of(ErrorKind::closed, "SFTP request already answered"));
  co_await slot->ready.notified();
  std::expected<Reply, Error> out = std::unexpected(Error::of(ErrorKind::closed, "SFTP session closed"));
  {
    std::lock_guard lock(slot->mutex);
    if (slot->result) out = std::move(*slot->result);
  }
  // Cleared so that the destructor does not run abandon() on a result already moved out.
  state_.reset();
  slot_.reset();
  co_return out;
}

// ---- Session ----

Session::Session(std::shared_ptr<detail::State> state, Options options) : state_(std::move(state)), options_(options) {}

Session::~Session() {
  // The State does not go with the Session, since the loops hold it too. Failing it here answers
  // whoever still waits and closes the stream, so the loops can end.
  if (state_) state_->fail_all(Error::of(ErrorKind::closed, "SFTP session closed"));
}

asio::awaitable<std::expected<std::shared_ptr<Session>, Error>> Session::start(std::unique_ptr<Stream> stream,
                                                                               Options options) {
  auto state = std::make_shared<detail::State>();
  // The reader and writer share one strand, so their code does not run at the same time. The
  // executor is asked for before `stream` is moved into the State.
  state->executor = asio::make_strand(stream->executor());
  state->stream = std::move(stream);
  state->options = options;
  std::shared_ptr<Session> session(new Session(state, options));
  asio::co_spawn(state->executor, read_loop(state), asio::detached);
  asio::co_spawn(state->executor, write_loop(state), asio::detached);
  asio::co_spawn(state->stream->executor(), sweep_loop(state), asio::detached);

  // INIT goes through the same queue and timeout as other requests, filed under the reserved id.
  // On each failure below, dropping `session` closes the stream.
  auto pending = session->submit(kVersionId, encode_init());
  auto waiting = pending.wait();
  auto reply = co_await std::move(waiting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->type != Type::version) co_return std::unexpected(unexpected(*reply));
  auto version = decode_version(reply->body);
  if (!version) co_return std::unexpected(Error::of(ErrorKind::malformed, std::string(describe(version.error()))));
  if (version->version != kVersion)
    co_return std::unexpected(
        Error::of(ErrorKind::unexpected_reply,
                  "SFTP version negotiation failed: the server offered version " + std::to_string(version->version)));
  session->version_ = std::move(*version);
  co_return session;
}

std::optional<Limits> Session::limits() const {
  std::lock_guard lock(state_->mutex);
  return state_->limits;
}

std::size_t Session::max_write() const {
  std::lock_guard lock(state_->mutex);
  // Leaves room for the fields around the data: kDataOverhead is 4 + 1 + 4 + 4 + 256 + 8 + 4 =
  // 281, so a packet limit of 262144 leaves 261863 bytes. A smaller write limit of the server
  // takes precedence.
  std::size_t limit = state_->packet_limit() - kDataOverhead;
  if (state_->limits && state_->limits->max_write_length != 0)
    limit = std::min<std::uint64_t>(limit, state_->limits->max_write_length);
  return limit;
}

std::size_t Session::open_handles() const {
  std::lock_guard lock(state_->mutex);
  return state_->handles;
}

bool Session::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

asio::any_io_executor Session::executor() const { return state_->stream->executor(); }

std::string Session::packet_buffer(std::size_t capacity) {
  std::string out;
  {
    std::lock_guard lock(state_->mutex);
    auto& spares = state_->spares;
    // Takes the first spare that is large enough, not the best fit: with spares of 20000 and
    // 300000 bytes, a capacity of 262144 gets the second. The reserve below then changes nothing;
    // without a spare it allocates.
    auto it = std::find_if(spares.begin(), spares.end(), [&](const auto& s) { return s.capacity() >= capacity; });
    if (it != spares.end()) {
      out = std::move(*it);
      spares.erase(it);
    }
  }
  out.reserve(capacity);
  return out;
}

std::uint32_t Session::next_id() {
  std::lock_guard lock(state_->mutex);
  // After 4294967295 the counter wraps to 0, which belongs to VERSION, so it is stepped once more
  // to 1.
  if (++state_->ids == kVersionId) ++state_->ids;
  return state_->ids;
}

Pending Session::submit(std::uint32_t id, std::string packet) {
  auto slot = std::make_shared<detail::Slot>();
  slot->deadline = Clock::now() + options_.request_timeout;
  std::optional<Error> refused;
  bool first = false;
  {
    // The checks, the entry in the map and the queuing form one locked step. A reply cannot come
    // before its slot is filed, and the session cannot close in between. The packet's own 4-byte
    // length field does not count towards the limit.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      refused = state_->failure.value_or(Error::of(ErrorKind::closed, "SFTP session closed"));
    } else if (packet.size() - 4 > state_->packet_limit() && id != kVersionId) {
      refused = Error::of(ErrorKind::limit, "SFTP request exceeds the packet limit");
    } else {
      first = state_->pending.empty();
      state_->pending[id] = slot;
      state_->queue(std::move(packet));
    }
  }
  if (refused) {
    // A refusal travels as a result already in place, so callers meet it in wait() like other
    // errors and need no second path.
    slot->complete(std::unexpected(std::move(*refused)));
    return Pending(nullptr, std::move(slot), id);
  }
  state_->outbox_ready.notify_all();
  // The sweeper sleeps without a timer only when nothing is pending, so only then does it need
  // waking. Otherwise it already watches an earlier deadline.
  if (first) state_->sweep_wake.notify_all();
  return Pending(state_, std::move(slot), id);
}

asio::awaitable<std::expected<Reply, Error>> Session::call(std::string packet, std::uint32_t id) {
  // If the caller drops this coroutine while it waits, its frame destroys `pending`, and the
  // request is forgotten at once.
  auto pending = submit(id, std::move(packet));
  auto waiting = pending.wait();
  co_return co_await std::move(waiting);
}

// ---- Reading replies ----

std::expected<void, Error> Session::expect_ok(const Reply& reply) {
  if (reply.type != Type::status) return std::unexpected(unexpected(reply));
  auto status = decode_status(reply.body);
  if (!status) return malformed(status.error());
  if (status->code != kOk) return std::unexpected(Error::from_status(*status));
  return {};
}

std::expected<std::vector<Name>, Error> Session::expect_names(const Reply& reply) {
  if (auto error = status_error(reply)) return std::unexpected(std::move(*error));
  if (reply.type != Type::name) return std::unexpected(unexpected(reply));
  auto names = decode_name(reply.body);
  if (!names) return std::unexpected(Error::of(ErrorKind::malformed, std::string(describe(names.error()))));
  return std::move(*names);
}

std::expected<Attributes, Error> Session::expect_attrs(const Reply& reply) {
  if (auto error = status_error(reply)) return std::unexpected(std::move(*error));
  if (reply.type != Type::attrs) return std::unexpected(unexpected(reply));
  auto attrs = decode_attrs(reply.body);
  if (!attrs) return std::unexpected(Error::of(ErrorKind::malformed, std::string(describe(attrs.error()))));
  return std::move(*attrs);
}

std::expected<std::string, Error> Session::expect_handle(const Reply& reply) {
  if (auto error = status_error(reply)) return std::unexpected(std::move(*error));
  if (reply.type != Type::handle) return std::unexpected(unexpected(reply));
  auto handle = decode_handle(reply.body);
  if (!handle) return std::unexpected(Error::of(ErrorKind::malformed, std::string(describe(handle.error()))));
  return std::move(*handle);
}

// ---- Typed requests ----

asio::awaitable<std::expected<void, Error>> Session::status_call(std::string packet, std::uint32_t id) {
  auto calling = call(std::move(packet), id);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply);
}

asio::awaitable<std::expected<Attributes, Error>> Session::attrs_call(std::string packet, std::uint32_t id) {
  auto calling = call(std::move(packet), id);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_attrs(*reply);
}

asio::awaitable<std::expected<std::string, Error>> Session::name_call(std::string packet, std::uint32_t id) {
  auto calling = call(std::move(packet), id);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto names = expect_names(*reply);
  if (!names) co_return std::unexpected(std::move(names.error()));
  if (names->empty()) co_return std::unexpected(Error::of(ErrorKind::unexpected_reply, "SFTP returned no name"));
  co_return std::move(names->front().filename);
}

asio::awaitable<std::expected<std::string, Error>> Session::open_handle(std::string packet, std::uint32_t id) {
  {
    // Counted from the request on, so that concurrent opens cannot pass
    // the limit together.
    std::lock_guard lock(state_->mutex);
    // A limit of 0 means none was named. With a limit of 2, one handle open and another open under
    // way, `handles` is 2 and a third is refused.
    if (state_->limits && state_->limits->max_open_handles != 0 && state_->handles >= state_->limits->max_open_handles)
      co_return std::unexpected(Error::of(ErrorKind::limit, "handle limit reached"));
    ++state_->handles;
  }
  struct Release {
    detail::State* state;
    bool keep = false;
    // Runs on each way out, also when the waiting coroutine is destroyed, and takes the count back
    // unless a handle was obtained. From then on close() or submit_close() lowers it.
    ~Release() {
      if (keep) return;
      std::lock_guard lock(state->mutex);
      if (state->handles > 0) --state->handles;
    }
  } release{state_.get()};
  auto calling = call(std::move(packet), id);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto handle = expect_handle(*reply);
  if (handle) release.keep = true;
  co_return handle;
}

asio::awaitable<std::expected<std::string, Error>> Session::open(std::string path, std::uint32_t flags,
                                                                 Attributes attrs) {
  // This is a plain function that returns a coroutine: the id is drawn and the packet built during
  // the call, but the request is counted and queued only when the result is awaited. The Session
  // must live until then.
  const auto id = next_id();
  return open_handle(encode_open(id, path, flags, attrs), id);
}

asio::awaitable<std::expected<std::string, Error>> Session::opendir(std::string path) {
  const auto id = next_id();
  return open_handle(encode_path(Type::opendir, id, path), id);
}

asio::awaitable<std::expected<void, Error>> Session::close(std::string handle) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted down at the call and whatever the server answers, since the handle must not be used
    // after a CLOSE. The test keeps the unsigned count from wrapping below 0.
    if (state_->handles > 0) --state_->handles;
  }
  const auto id = next_id();
  return status_call(encode_close(id, handle), id);
}

Pending Session::submit_close(std::string_view handle) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->handles > 0) --state_->handles;
  }
  const auto id = next_id();
  // Queued during the call, behind the requests already in the queue, such as reads or attribute
  // changes for the same handle.
  return submit(id, encode_close(id, handle));
}

Pending Session::submit_fsetstat(std::string_view handle, const Attributes& attrs) {
  const auto id = next_id();
  return submit(id, encode_fsetstat(id, handle, attrs));
}

Pending Session::submit_read(std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  {
    std::lock_guard lock(state_->mutex);
    // A read beyond the server's limit is refused here and not shortened, so the caller has to
    // choose a length within it. The refusal is reported through wait().
    if (state_->limits && state_->limits->max_read_length != 0 && length > state_->limits->max_read_length) {
      auto slot = std::make_shared<detail::Slot>();
      slot->complete(std::unexpected(Error::of(ErrorKind::limit, "read limit reached")));
      return Pending(nullptr, std::move(slot), 0);
    }
  }
  const auto id = next_id();
  return submit(id, encode_read(id, handle, offset, length));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Session::read(std::string handle,
                                                                                std::uint64_t offset,
                                                                                std::uint32_t length) {
  auto pending = submit_read(handle, offset, length);
  auto waiting = pending.wait();
  auto reply = co_await std::move(waiting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->type == Type::data) {
    auto data = decode_data(reply->body);
    if (!data) co_return std::unexpected(Error::of(ErrorKind::malformed, std::string(describe(data.error()))));
    // `data` points into the reply, which goes with this frame, so the bytes are copied. They may
    // be fewer than asked for; the end of the file gives an empty optional and not an error.
    co_return std::optional<std::string>(std::string(*data));
  }
  if (auto error = status_error(*reply)) {
    if (error->is_status(kEof)) co_return std::optional<std::string>();
    co_return std::unexpected(std::move(*error));
  }
  co_return std::unexpected(unexpected(*reply));
}

asio::awaitable<std::expected<void, Error>> Session::write(std::string handle, std::uint64_t offset, std::string data) {
  // Longer data is refused, not split; callers cut it by max_write(), which leaves room for the
  // packet's other fields.
  if (data.size() > max_write()) co_return std::unexpected(Error::of(ErrorKind::limit, "write limit reached"));
  const auto id = next_id();
  auto calling = status_call(encode_write(id, handle, offset, data), id);
  co_return co_await std::move(calling);
}

Pending Session::submit_readdir(std::string_view handle) {
  const auto id = next_id();
  // Each READDIR brings the next batch, so several may be in flight on one handle.
  return submit(id, encode_handle(Type::readdir, id, handle));
}

asio::awaitable<std::expected<Attributes, Error>> Session::stat(std::string path) {
  const auto id = next_id();
  return attrs_call(encode_path(Type::stat, id, path), id);
}

asio::awaitable<std::expected<Attributes, Error>> Session::lstat(std::string path) {
  const auto id = next_id();
  return attrs_call(encode_path(Type::lstat, id, path), id);
}

asio::awaitable<std::expected<Attributes, Error>> Session::fstat(std::string handle) {
  const auto id = next_id();
  return attrs_call(encode_handle(Type::fstat, id, handle), id);
}

asio::awaitable<std::expected<void, Error>> Session::setstat(std::string path, Attributes attrs) {
  const auto id = next_id();
  return status_call(encode_setstat(id, path, attrs), id);
}

asio::awaitable<std::expected<void, Error>> Session::fsetstat(std::string handle, Attributes attrs) {
  const auto id = next_id();
  return status_call(encode_fsetstat(id, handle, attrs), id);
}

asio::awaitable<std::expected<void, Error>> Session::remove(std::string path) {
  const auto id = next_id();
  return status_call(encode_path(Type::remove, id, path), id);
}

asio::awaitable<std::expected<void, Error>> Session::mkdir(std::string path, Attributes attrs) {
  const auto id = next_id();
  return status_call(encode_mkdir(id, path, attrs), id);
}

asio::awaitable<std::expected<void, Error>> Session::rmdir(std::string path) {
  const auto id = next_id();
  return status_call(encode_path(Type::rmdir, id, path), id);
}

asio::awaitable<std::expected<std::string, Error>> Session::realpath(std::string path) {
  const auto id = next_id();
  return name_call(encode_path(Type::realpath, id, path), id);
}

asio::awaitable<std::expected<void, Error>> Session::rename(std::string from, std::string to) {
  const auto id = next_id();
  return status_call(encode_rename(id, from, to), id);
}

asio::awaitable<std::expected<std::string, Error>> Session::readlink(std::string path) {
  const auto id = next_id();
  return name_call(encode_path(Type::readlink, id, path), id);
}

asio::awaitable<std::expected<void, Error>> Session::symlink(std::string link_path, std::string target) {
  const auto id = next_id();
  // The link comes first and the target second, the reverse of POSIX symlink().
  return status_call(encode_symlink(id, link_path, target), id);
}

asio::awaitable<std::expected<void, Error>> Session::posix_rename(std::string from, std::string to) {
  const auto id = next_id();
  // Whether the server announced this extension is not checked here; commit() looks before it
  // calls.
  return status_call(encode_posix_rename(id, from, to), id);
}

asio::awaitable<std::expected<bool, Error>> Session::exists(std::string path) {
  auto stating = stat(std::move(path));
  auto attrs = co_await std::move(stating);
  if (attrs) co_return true;
  // Only "no such file" answers the question with no. Other errors, such as a denied permission,
  // leave it open and are passed on. Because stat() follows links, a dangling link counts as
  // absent.
  if (attrs.error().is_status(kNoSuchFile)) co_return false;
  co_return std::unexpected(std::move(attrs.error()));
}

asio::awaitable<std::expected<Limits, Error>> Session::probe_limits() {
  const auto id = next_id();
  auto calling = call(encode_limits(id), id);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto error = status_error(*reply)) co_return std::unexpected(std::move(*error));
  if (reply->type != Type::extended_reply) co_return std::unexpected(unexpected(*reply));
  auto limits = decode_limits(reply->body);
  if (!limits) co_return std::unexpected(Error::of(ErrorKind::malformed, std::string(describe(limits.error()))));
  {
    std::lock_guard lock(state_->mutex);
    // From here on submit(), submit_read(), max_write() and open_handle() apply these limits to
    // this session.
    state_->limits = *limits;
  }
  co_return *limits;
}

// ---- Over an SSH channel ----

namespace {

class ChannelStream final : public Stream {
 public:
  explicit ChannelStream(ssh::Channel channel) : channel_(std::move(channel)) {}

  asio::any_io_executor executor() const override { return channel_.get_executor(); }

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await channel_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_at_least(asio::mutable_buffer buffer,
                                                                                   std::size_t minimum,
                                                                                   asio::mutable_buffer then) override {
    auto [ec, n] = co_await channel_.async_read_at_least(buffer, minimum, then, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  asio::awaitable<boost::system::error_code> write(asio::const_buffer buffer) override {
    // async_write goes on until the whole buffer is out or an error occurs, so the count adds
    // nothing.
    auto [ec, n] = co_await asio::async_write(channel_, buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  asio::awaitable<void> close() override {
    auto closing = channel_.close();
    co_await std::move(closing);
  }

 private:
  ssh::Channel channel_;
};

}  // namespace

std::unique_ptr<Stream> channel_stream(ssh::Channel channel) {
  return std::make_unique<ChannelStream>(std::move(channel));
}

}  // namespace tarno::core::sftp
