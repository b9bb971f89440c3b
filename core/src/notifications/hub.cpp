#include "tarno/core/notifications/hub.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "history.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/text/numbers.hpp"

namespace tarno::core::notifications {

using protocol::Error;

namespace {

constexpr std::uint64_t kDuplicateWindowMs = 2'000;
constexpr std::uint64_t kHookWindowMs = 1'500;
constexpr std::uint64_t kSnoozeMostMs = 86'400'000;
constexpr std::size_t kParkedKeys = 128;
constexpr std::size_t kOrderingKeys = 256;
constexpr std::size_t kRecentKeys = 4'096;
constexpr std::size_t kMaxListed = 2'000;

// Counts and seconds as the producers write them.
using text::unsigned_decimal;

bool parks(std::string_view kind) {
  static constexpr std::string_view kStateKinds[] = {
      "running",        "turn_ended",          "turn_failed",  "session_end",   "interrupted",
      "input_required", "permission_required", "disconnected", "session_closed"};
  return std::find(std::begin(kStateKinds), std::end(kStateKinds), kind) != std::end(kStateKinds);
}

std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

struct Incoming {
  std::string terminal_id;
  std::string target;
  Signal signal;
  std::uint64_t sequence = 0;  // order of submission
};

// The recorder's queue: bounded, never waits on the sending side.
struct NotificationHub::Channel {
  enum class Sent { ok, full, closed };

  // Takes `work` only when it is sent.
  Sent try_send(std::unique_ptr<Incoming>& work) {
    std::lock_guard lock(mutex);
    if (closed) return Sent::closed;
    if (queue.size() >= kChannelSlots) return Sent::full;
    queue.push_back(std::move(work));
    ++sent;
    ready.notify_one();
    return Sent::ok;
  }

  // None once closed and drained.
  std::unique_ptr<Incoming> receive() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return closed || !queue.empty(); });
    if (queue.empty()) return nullptr;
    auto work = std::move(queue.front());
    queue.pop_front();
    return work;
  }

  void finished_one() {
    std::lock_guard lock(mutex);
    ++done;
    idle.notify_all();
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    ready.notify_all();
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable idle;
  std::deque<std::unique_ptr<Incoming>> queue;
  std::uint64_t sent = 0;
  std::uint64_t done = 0;
  bool closed = false;
  std::thread recorder;
};

struct NotificationHub::State {
  using Recent = std::deque<std::pair<std::string, std::uint64_t>>;

  std::string instance_id;
  std::optional<std::string> open_warning;
  std::shared_ptr<events::ResourceEvents> events;
  Clock clock;

  std::mutex database_mutex;
  history::sqlite::Connection database;

  mutable std::mutex events_mutex;
  std::vector<NotificationEvent> list;  // ascending sequence

  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> dropped{0};

  mutable std::mutex error_mutex;
  std::optional<std::string> storage_error;

  std::mutex parked_mutex;
  std::map<std::string, std::unique_ptr<Incoming>> parked;

  std::atomic<std::uint64_t> incoming{0};

  std::uint64_t next() { return sequence.fetch_add(1) + 1; }
  void publish() const {
    if (events) events->publish_resource(events::ResourceKind::notifications);
  }
  void set_storage_error(std::optional<std::string> text) {
    std::lock_guard lock(error_mutex);
    storage_error = std::move(text);
  }

  std::expected<void, Error> save(std::span<const NotificationEvent> changed,
                                  const std::optional<std::string>& import_id, std::uint64_t at) {
    std::lock_guard lock(database_mutex);
    return history::save(database, changed, import_id, at);
  }

  std::expected<void, Error> record(const std::string& terminal, const std::string& target, const Signal& s,
                                    Recent& recent);
};

std::expected<void, Error> NotificationHub::State::record(const std::string& terminal, const std::string& target,
                                                          const Signal& s, Recent& recent) {
  if (s.kind == "query") return {};
  const std::uint64_t at = clock();

  // The same occurrence twice: a producer's event id holds for a week,
  // otherwise identical texts within two seconds are one notification.
  std::string key;
  std::uint64_t window;
  if (!s.event_id.empty()) {
    key = terminal + ":" + s.run_id + ":" + s.event_id;
    window = history::kRetentionMs;
  } else {
    key = terminal + ":" + s.run_id + ":" + s.request_id + ":" + s.kind + ":" + s.title + ":" + s.summary;
    window = kDuplicateWindowMs;
  }
  if (s.kind != "running") {
    for (const auto& [seen, when] : recent)
      if (seen == key && age(at, when) < window) return {};
  }
  recent.emplace_back(std::move(key), at);
  while (recent.size() > kRecentKeys) recent.pop_front();

  std::lock_guard lock(events_mutex);
  bool replaces_stale = false;
  if (s.import_id) {
    const auto held = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == *s.import_id; });
    if (held != list.end()) {
      if (held->delivery != "stale") return {};
      replaces_stale = true;
    } else {
      std::lock_guard db(database_mutex);
      auto seen = history::imported(database, *s.import_id);
      if (!seen) return std::unexpected(std::move(seen.error()));
      if (*seen) return {};
    }
  }

  std::set<std::string> changed;
  auto touch = [&](NotificationEvent& e) {
    e.sequence = next();
    changed.insert(e.id);
  };

  const std::string& kind = s.kind;
  if (kind == "turn_ended" || kind == "turn_failed" || kind == "interrupted" || kind == "session_end" ||
      kind == "running") {
    const bool running = kind == "running";
    for (auto& e : list) {
      if (e.terminal_id != terminal || e.run_id != s.run_id || e.source != s.source) continue;
      if (running && !s.request_id.empty() && e.request_id != s.request_id) continue;
      const bool superseded = running && e.kind == "turn_ended" && e.delivery == "queued";
      if (!e.pending && !superseded) continue;
      e.pending = false;
      if (e.kind == "turn_ended") e.delivery = "suppressed";
      touch(e);
    }
  } else if (kind == "session_closed" || kind == "disconnected") {
    for (auto& e : list) {
      if (e.terminal_id != terminal || !e.pending) continue;
      e.pending = false;
      e.delivery = "closed";
      touch(e);
    }
  } else if (kind == "close") {
    const std::string closed_id = "kitty:" + terminal + ":" + s.identifier;
    for (auto& e : list) {
      if (e.id != closed_id) continue;
      e.read = true;
      e.pending = false;
      e.delivery = "closed";
      touch(e);
    }
  }

  const bool creates = kind != "session_end" && kind != "session_closed" && kind != "running" && kind != "close";
  if (creates) {
    std::string id;
    if (s.import_id)
      id = *s.import_id;
    else if (!s.identifier.empty())
      id = "kitty:" + terminal + ":" + s.identifier;
    else
      id = platform::uuid_v4_string();
    std::erase_if(list, [&](const auto& e) { return e.id == id; });

    // An agent hook and the bell or text its terminal printed for the same
    // moment are one notification: the hook's.
    bool suppressed = false;
    const bool same_text_counts = !s.summary.empty();
    if (s.source.ends_with("_hook")) {
      for (auto& e : list) {
        if (e.terminal_id != terminal || e.source != "terminal" || age(at, e.created_at) >= kHookWindowMs) continue;
        if (e.kind != "bell" && !(same_text_counts && e.summary == s.summary)) continue;
        e.read = true;
        e.delivery = "suppressed";
        touch(e);
      }
    } else {
      suppressed = std::any_of(list.begin(), list.end(), [&](const auto& e) {
        return e.terminal_id == terminal && e.source.ends_with("_hook") && age(at, e.created_at) < kHookWindowMs &&
               (kind == "bell" || (same_text_counts && s.summary == e.summary));
      });
    }

    NotificationEvent event;
    event.id = std::move(id);
    event.sequence = next();
    event.instance_id = instance_id;
    event.terminal_id = terminal;
    event.target = target;
    event.source = s.source;
    event.kind = s.kind;
    event.run_id = s.run_id;
    event.request_id = s.request_id;
    event.title = s.title;
    event.summary = s.summary;
    event.created_at = s.created_at && *s.created_at <= at ? *s.created_at : at;
    event.read = suppressed;
    event.pending = kind == "input_required" || kind == "permission_required";
    event.snoozed_until = 0;
    event.delivery = suppressed || replaces_stale ? "suppressed" : "queued";
    changed.insert(event.id);
    list.push_back(std::move(event));
  }

  if (changed.empty()) return {};
  std::vector<NotificationEvent> written;
  for (const auto& e : list)
    if (changed.contains(e.id)) written.push_back(e);
  std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  auto saved = save(written, s.import_id, at);

  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  if (list.size() > kMaxEvents) {
    const std::size_t excess = list.size() - kMaxEvents;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped.fetch_add(excess);
  }
  std::erase_if(list, [&](const auto& e) { return age(at, e.created_at) >= history::kRetentionMs; });
  if (saved) set_storage_error(std::nullopt);
  publish();
  return saved;
}

namespace {

// The recorder: one recording at a time, in submission order per run.
void record_loop(std::shared_ptr<NotificationHub::State> state, std::shared_ptr<NotificationHub::Channel> channel) {
  NotificationHub::State::Recent recent;
  std::unordered_map<std::string, std::uint64_t> latest;  // key → highest incoming sequence taken

  auto process = [&](Incoming& in) {
    std::string key = in.terminal_id + ":" + in.signal.run_id;
    const auto seen = latest.find(key);
    // An older state of the same run that arrived late.
    if (seen != latest.end() && seen->second >= in.sequence) return;
    if (seen == latest.end() && latest.size() >= kOrderingKeys) latest.clear();
    latest[std::move(key)] = in.sequence;
    auto recorded = state->record(in.terminal_id, in.target, in.signal, recent);
    if (!recorded) {
      state->set_storage_error(recorded.error().message());
      state->publish();
    }
  };

  while (auto work = channel->receive()) {
    process(*work);
    std::map<std::string, std::unique_ptr<Incoming>> parked;
    {
      std::lock_guard lock(state->parked_mutex);
      std::swap(parked, state->parked);
    }
    std::vector<Incoming*> ordered;
    for (auto& [key, in] : parked) ordered.push_back(in.get());
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
    for (auto* in : ordered) process(*in);
    channel->finished_one();
  }
}

}  // namespace

std::expected<std::shared_ptr<NotificationHub>, Error> NotificationHub::open(
    const std::filesystem::path& data_dir, std::string instance_id, std::shared_ptr<events::ResourceEvents> events,
    Clock clock) {
  auto state = std::make_shared<State>();
  state->clock = clock ? std::move(clock) : Clock(&notifications::now);
  state->instance_id = std::move(instance_id);
  state->events = std::move(events);

  auto opened = history::open(data_dir / "notifications.sqlite", state->instance_id, state->clock());
  if (!opened) {
    const std::string reason = opened.error().message();
    opened = history::open(":memory:", state->instance_id, state->clock());
    if (!opened) return std::unexpected(std::move(opened.error()));
    state->open_warning = std::string(kUnavailable) + reason;
  }
  state->database = std::move(opened->connection);
  state->list = std::move(opened->events);
  std::uint64_t highest = 0;
  for (const auto& e : state->list) highest = std::max(highest, e.sequence);
  state->sequence = highest;

  auto channel = std::make_shared<Channel>();
  try {
    channel->recorder = std::thread(record_loop, state, channel);
  } catch (const std::system_error& e) {
    return std::unexpected(Error(std::string("Cannot start the notification recorder: ") + e.what()));
  }
  // The kernel keeps 15 bytes of a thread's name.
  const std::string name = std::string("tarno-notifications").substr(0, 15);
  pthread_setname_np(channel->recorder.native_handle(), name.c_str());
  return std::make_shared<NotificationHub>(std::move(state), std::move(channel));
}

NotificationHub::NotificationHub(std::shared_ptr<State> state, std::shared_ptr<Channel> channel)
    : state_(std::move(state)), channel_(std::move(channel)) {}

NotificationHub::~NotificationHub() {
  channel_->close();
  if (channel_->recorder.joinable()) channel_->recorder.join();
}

void NotificationHub::configure(const json::Value& settings) {
  bool enabled = true;
  std::uint64_t seconds = 10;
  if (settings.is_object()) {
    if (const auto it = settings.find("notifications_enabled"); it != settings.end() && it->is_boolean())
      enabled = it->get<bool>();
    if (const auto it = settings.find("notification_command_seconds");
        it != settings.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      seconds = it->get<std::uint64_t>();
  }
  enabled_.store(enabled, std::memory_order_relaxed);
  command_seconds_.store(seconds, std::memory_order_relaxed);
}

void NotificationHub::submit(const std::string& terminal_id, const std::string& target, Signal signal) {
  if (!enabled_.load(std::memory_order_relaxed) && signal.source != "test") return;
  if (signal.kind == "overflow") {
    state_->dropped.fetch_add(unsigned_decimal(signal.summary).value_or(0));
    state_->publish();
    return;
  }
  if (signal.kind == "command_ended") {
    const std::string_view summary = signal.summary;
    const auto colon = summary.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view field = summary.substr(colon + 1);
    field = field.substr(0, field.find(':'));
    const auto ran = unsigned_decimal(field);
    const std::uint64_t least = command_seconds_.load(std::memory_order_relaxed);
    if (!ran || least == 0 || *ran < least) return;
  }

  auto in = std::make_unique<Incoming>();
  in->terminal_id = terminal_id;
  in->target = target;
  in->signal = std::move(signal);
  in->sequence = state_->incoming.fetch_add(1) + 1;
  const auto sent = channel_->try_send(in);
  if (sent == Channel::Sent::ok) return;
  state_->dropped.fetch_add(1);
  // A state of a run must not be lost for good: the latest one per run
  // waits for the recorder's next turn.
  if (sent == Channel::Sent::full && parks(in->signal.kind)) {
    std::string key = terminal_id + ":" + in->signal.run_id;
    std::lock_guard lock(state_->parked_mutex);
    auto& parked = state_->parked;
    if (parked.size() < kParkedKeys || parked.contains(key)) parked[std::move(key)] = std::move(in);
  }
  state_->publish();
}

NotificationPage NotificationHub::list(std::uint64_t after, std::uint64_t limit) const {
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxListed);
  NotificationPage page;
  std::lock_guard lock(state_->events_mutex);
  auto from = std::upper_bound(state_->list.begin(), state_->list.end(), after,
                               [](std::uint64_t a, const auto& e) { return a < e.sequence; });
  for (; from != state_->list.end() && page.events.size() < limit; ++from) page.events.push_back(*from);
  page.cursor = page.events.empty() ? after : page.events.back().sequence;
  page.dropped = state_->dropped.load();
  {
    std::lock_guard error(state_->error_mutex);
    page.storage_error = state_->storage_error ? state_->storage_error : state_->open_warning;
  }
  return page;
}

std::expected<void, Error> NotificationHub::clear() {
  {
    std::lock_guard lock(state_->events_mutex);
    {
      std::lock_guard db(state_->database_mutex);
      if (auto cleared = history::clear(state_->database); !cleared) return cleared;
    }
    std::erase_if(state_->list, [](const auto& e) { return !e.pending; });
  }
  state_->publish();
  return {};
}

std::expected<void, Error> NotificationHub::update(std::string_view id, std::string_view action, std::uint64_t until) {
  {
    std::lock_guard lock(state_->events_mutex);
    auto& list = state_->list;
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
    if (found == list.end()) return std::unexpected(Error("Notification not found"));
    const NotificationEvent before = *found;
    const std::uint64_t at = state_->clock();
    if (action == "read") {
      found->read = true;
    } else if (action == "snooze") {
      found->snoozed_until = std::min(until, at + kSnoozeMostMs);
      found->delivery = "queued";
    } else if (action == "resolve") {
      found->read = true;
      found->pending = false;
    } else if (action == "submitted" || action == "failed" || action == "suppressed") {
      found->delivery = std::string(action);
    } else {
      return std::unexpected(Error("Invalid notification action"));
    }
    found->sequence = state_->next();
    const NotificationEvent changed = *found;
    if (auto saved = state_->save(std::span(&changed, 1), std::nullopt, at); !saved) {
      // The caller learns of the failure, so the history must not show the
      // change as made.
      *found = before;
      return saved;
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  }
  state_->publish();
  return {};
}

void NotificationHub::flush() {
  std::unique_lock lock(channel_->mutex);
  const std::uint64_t target = channel_->sent;
  channel_->idle.wait(lock, [&] { return channel_->done >= target || channel_->closed; });
}

}  // namespace tarno::core::notifications
