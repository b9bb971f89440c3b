// The system monitor's methods: monitor.sample answers from a target's
// cached reply while it is fresh enough and otherwise asks the target's one
// collector for the sections that are due, merges the answer with what it
// carries over and derives rates; monitor.release lets a viewer go;
// monitor.terminate kills a process that the caller has just seen listed.
// All three are the desktop's; they take no restore lock, since a sample can
// wait 18 seconds on its collector.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/monitor/manager.hpp"
#include "tarno/core/monitor/methods.hpp"
#include "tarno/core/monitor/parser.hpp"
#include "tarno/core/monitor/rates.hpp"
#include "tarno/core/monitor/terminate.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/workspace/monitor_terminate.hpp"

namespace tarno::core::service::monitoring {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using monitor::Sample;
using monitor::worker::Worker;
using protocol::RpcError;
using ConnectionPtr = std::shared_ptr<ssh::SshConnection>;

RpcError monitor_action_error(std::string_view code, std::string_view key) { return RpcError::localized(code, key); }

namespace {

RpcError disconnected() {
  return monitor_action_error("disconnected", "core.terminal.disconnected.metrics.are.stale.8047c908");
}

RpcError invalid_terminate() { return monitor_action_error("invalid_input", "monitor.terminate_invalid"); }
RpcError stale_process() { return monitor_action_error("stale_process", "monitor.terminate_stale"); }

// A terminal that has been asked to cancel still counts as live until its state moves on.
bool live(const protocol::SessionInfo& info) {
  return info.kind == protocol::SessionKind::terminal &&
         (info.state == protocol::SessionState::running || info.state == protocol::SessionState::cancel_requested);
}

// Lets a request for the local target, made without a session, be served only while some local
// terminal is live.
bool local_terminal_running(Core& core) {
  for (const auto& session : core.sessions->all()) {
    if (session->target() != "local") continue;
    if (live(session->info.copy())) return true;
  }
  return false;
}

// The pooled connections of a host that are healthy now.
asio::awaitable<std::vector<ConnectionPtr>> healthy_connections(Core& core, std::string host_id) {
  std::vector<ConnectionPtr> out;
  auto state = core.connections;
  if (!state) co_return out;
  // The pool is walked under its lock. The result holds shared pointers, so the connections stay
  // valid after the lock is released, though their health may change.
  auto locking = state->pool_lock.lock();
  auto guard = co_await std::move(locking);
  for (const auto& [id, connection] : state->pool)
    if (connection && connection->host_id() == host_id && connection->healthy_now()) out.push_back(connection);
  co_return out;
}

// The key names a connection, not a host: two pooled connections to one host have separate
// entries, while everything local shares the key "local".
std::string key_of(const ConnectionPtr& connection) { return connection ? "ssh:" + connection->id() : "local"; }

double wall_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  return seconds < 0 ? 0 : seconds;
}

// Turns an instant into wall-clock seconds by taking its age off the current wall time: with wall
// at 1000.0 and an instant 4 seconds old the result is 996.0. A section that was never sampled
// gives null.
json::Value wall_of(const std::optional<Instant>& at, Instant now, double wall) {
  if (!at) return nullptr;
  return wall - std::chrono::duration<double>(now - *at).count();
}

// Moves the worker out and empties the entry before awaiting the close, so the entry never holds a
// half-closed worker. The caller must hold the entry's lock; the next sample that is due starts a
// new worker.
asio::awaitable<void> close_taken(Entry& entry) {
  if (!entry.worker) co_return;
  Worker worker = std::move(*entry.worker);
  entry.worker.reset();
  auto closing = worker.close();
  co_await std::move(closing);
}

// Largest memory first, processes without a known size last. Two unknown sizes compare as equal,
// which keeps the ordering valid and, with a stable sort, leaves them in the collector's order.
void sort_by_memory(std::vector<monitor::Process>& processes) {
  std::stable_sort(processes.begin(), processes.end(), [](const monitor::Process& a, const monitor::Process& b) {
    if (a.rss.has_value() != b.rss.has_value()) return a.rss.has_value();
    return a.rss && *a.rss > *b.rss;
  });
}

// What the collector gave, read by its kind.
std::expected<Sample, std::string> read_frame(const std::string& text, bool windows) {
  if (!windows) return monitor::parser::parse_unix(text);
  // Windows text is parsed only up to the line that starts with @end; without such a line the
  // whole text goes to the parser.
  const auto end = text.find("\n@end");
  return monitor::read_sample(end == std::string::npos ? std::string_view(text)
                                                       : std::string_view(text).substr(0, end));
}

// What to sample. choose_target refuses a remote target without a connection, so a null connection
// here means the local machine.
struct Target {
  std::string target;
  ConnectionPtr connection;
};

// A session_id takes precedence over target and pins the sample to that session's own connection,
// while a plain target takes the first healthy connection from the pool. Both ways pass the host's
// monitoring switch.
asio::awaitable<std::expected<Target, RpcError>> choose_target(Core& core, const json::Value& params) {
  Target out;
  bool from_session = false;
  const json::Value& session_id = dispatch::member(params, "session_id");
  if (session_id.is_string()) {
    auto session = sessions::session(core, session_id.get_ref<const std::string&>());
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (!live((*session)->info.copy())) co_return std::unexpected(disconnected());
    out.target = (*session)->target();
    // The copy is the caller's own reference, so the connection object outlasts the session should
    // that end during the awaits that follow.
    out.connection = (*session)->ssh.copy();
    if (!out.connection && out.target != "local")
      co_return std::unexpected(
          monitor_action_error("unsupported", "core.this.connection.has.no.independent.ssh.53f3be3d"));
    from_session = true;
  } else {
    auto target = service::string(params, "target");
    if (!target) co_return std::unexpected(std::move(target.error()));
    out.target = std::string(*target);
  }
  // For a plain target this comes before the search for a connection, so a host with monitoring
  // turned off answers monitor_disabled even when nothing is connected.
  auto checking = check_monitor_enabled(core, out.target);
  auto enabled = co_await std::move(checking);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  if (from_session) co_return out;
  if (out.target == "local") {
    if (!local_terminal_running(core)) co_return std::unexpected(disconnected());
    co_return out;
  }
  auto listing = healthy_connections(core, out.target);
  auto connections = co_await std::move(listing);
  if (connections.empty()) co_return std::unexpected(disconnected());
  out.connection = connections.front();
  co_return out;
}

// The merge of a new sample into the entry and its reply.
void merge(Entry& entry, Sample sample, const Due& due, const Asked& asked,
           const std::optional<monitor::LocalTicks>& ticks, Instant started, std::size_t bytes, const Target& target,
           std::string_view viewer) {
  // Has to come first: the local CPU figures must be in the sample before rates are derived and
  // before it is kept as the base for the next one.
  if (ticks) monitor::apply_local_cpu(sample, *ticks);
  const Instant now = Clock::now();
  // Compares with entry.last, so it must run before that is overwritten at the end.
  const monitor::Rates rates = monitor::rates(entry.last, sample, seconds_since(entry.sampled_at, now));
  if (due.processes) {
    // Process rates have their own base, since entry.last may hold a list carried over from
    // earlier. If processes were read at 0 s and 10 s with a sample without them at 5 s, the rates
    // span the full 10 seconds.
    monitor::process_rates(entry.process_base, sample, seconds_since(entry.process_rates_at, now));
    if (asked.sort == "memory") sort_by_memory(sample.processes);
    entry.process_sort = asked.sort;
    entry.process_base = sample;
    entry.process_rates_at = now;
    entry.process_sampled_at = started;
    entry.activity_processes = asked.activity;
  } else {
    // The old list is carried over together with its process_limit warning, which describes that
    // list and not the new sample. The second test keeps the warning from appearing twice.
    sample.processes = entry.last.processes;
    const auto has_limit = [](const std::vector<std::string>& w) {
      return std::find(w.begin(), w.end(), "process_limit") != w.end();
    };
    if (has_limit(entry.last.warnings) && !has_limit(sample.warnings)) sample.warnings.emplace_back("process_limit");
  }
  if (due.disks)
    entry.disks_sampled_at = now;
  else
    sample.disks = entry.last.disks;
  if (due.hardware) {
    entry.hardware_sampled_at = now;
  } else {
    // Hardware and scope come from the last sample as they were, but the core count only fills a
    // gap and does not replace one the new sample brought.
    sample.hardware = entry.last.hardware;
    sample.scope = entry.last.scope;
    if (!sample.cores) sample.cores = entry.last.cores;
  }
  // Goes up once for each sample that was collected and parsed; a failed attempt does not reach
  // this point.
  ++entry.sequence;
  // Both clocks are read next to each other, so that the ages wall_of takes from built match this
  // wall time.
  const double wall = wall_now();
  const Instant built = Clock::now();
  json::Value reply = json::Value::object();
  reply["authority"] = target.connection ? target.connection->authority() : std::string("local");
  reply["bytes"] = bytes;
  // The times were updated above, so a section read now shows a recent time and a carried-over one
  // keeps its old time. A viewer can tell from this how old each part is.
  reply["disk_sampled_at"] = wall_of(entry.disks_sampled_at, built, wall);
  reply["hardware_sampled_at"] = wall_of(entry.hardware_sampled_at, built, wall);
  reply["interval_seconds"] = entry.windows ? 15 : 5;
  reply["process_sampled_at"] = wall_of(entry.process_sampled_at, built, wall);
  reply["rates"] = json::to_value(rates);
  // Runs from just before the collector was started or asked, so a worker's launch is included.
  reply["response_ms"] = std::chrono::duration<double, std::milli>(built - started).count();
  reply["sample"] = json::to_value(sample);
  reply["sampled_at"] = wall;
  reply["sequence"] = entry.sequence;
  reply["source"] = "commands";
  reply["title"] = target.connection ? target.connection->title() : std::string("This Mac");
  // The reply must be complete before the sample is moved into entry.last on the next line.
  entry.reply = std::move(reply);
  entry.last = std::move(sample);
  entry.sampled_at = started;
  entry.activity_disk_io = asked.disk_io;
  // Set again although monitor_sample did so at its start: the collector may have taken long, and
  // that time should not count as the viewer being idle.
  entry.viewers[std::string(viewer)] = now;
  // Only an activity view marks the connection as used; other samples do not touch it.
  if (asked.activity && target.connection) target.connection->touch(now);
}

}  // namespace

// The local machine always passes. For a host, only a boolean false in system_monitoring turns
// monitoring off; a missing option or one of another type leaves it on. monitor_terminate goes
// through the same check.
asio::awaitable<std::expected<void, RpcError>> check_monitor_enabled(Core& core, std::string target) {
  if (target == "local") co_return std::expected<void, RpcError>{};
  auto reading =
      blocking::database([core = core.shared_from_this(), target] { return connections::host(*core, target); });
  auto host = co_await std::move(reading);
  if (!host) co_return std::unexpected(failure(host.error()));
  if (auto it = host->options.find("system_monitoring");
      it != host->options.end() && it->second.is_boolean() && !it->second.get<bool>())
    co_return std::unexpected(monitor_action_error("monitor_disabled", "monitor.disabled"));
  co_return std::expected<void, RpcError>{};
}

// Registers the viewer under two short mutexes, then holds the entry's own lock from the freshness
// check to the merged reply. Requests for one connection therefore queue up and share one worker,
// while other connections go on independently.
asio::awaitable<Result> monitor_sample(Core& core, json::Value params) {
  auto viewer_text = service::string(params, "viewer");
  if (!viewer_text) co_return std::unexpected(std::move(viewer_text.error()));
  const std::string viewer(*viewer_text);
  // The viewer's name becomes a key in the subscriptions and in the entry's viewers, hence the
  // limits on its length and against an empty one.
  if (viewer.empty() || viewer.size() > kViewerBytes)
    co_return std::unexpected(monitor_action_error("invalid_input", "core.invalid.monitoring.subscription.f4df40f3"));
  Asked asked;
  asked.activity = dispatch::flag_param(params, "activity");
  // Null counts as not given. Otherwise the interval is accepted only together with activity and
  // only as 3 or 15, so 5 is refused, as is 3 without the flag.
  if (const json::Value& interval = dispatch::member(params, "interval_seconds"); !interval.is_null()) {
    if (!asked.activity || !interval.is_number_unsigned() ||
        (interval.get<std::uint64_t>() != 3 && interval.get<std::uint64_t>() != 15))
      co_return std::unexpected(monitor_action_error("invalid_input", "monitor.invalid_interval"));
    asked.interval = interval.get<std::uint64_t>();
  }
  auto choosing = choose_target(core, params);
  auto target = co_await std::move(choosing);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string key = key_of(target->connection);

  MonitorManager& manager = *core.monitors;
  EntryPtr entry;
  {
    // A plain mutex, so nothing may be awaited inside this block. The limit applies only to a new
    // key, and the entry is copied out as a shared pointer to remain valid after the unlock.
    std::lock_guard lock(manager.entries_mutex);
    auto it = manager.entries.find(key);
    if (it == manager.entries.end()) {
      if (manager.entries.size() >= kMaxEntries)
        co_return std::unexpected(monitor_action_error("resource_limit", "core.monitored.host.limit.reached.2bf346b7"));
      it = manager.entries.emplace(key, std::make_shared<Entry>(platform::uuid_v4_string())).first;
    }
    entry = it->second;
  }
  {
    const Instant now = Clock::now();
    std::lock_guard lock(manager.subscriptions_mutex);
    // Idle viewers are dropped before the limit is tested, so that they do not keep a new one out.
    std::erase_if(manager.subscriptions,
                  [&](const auto& item) { return now - item.second.last_seen >= kSubscriptionIdle; });
    auto it = manager.subscriptions.find(viewer);
    if (it == manager.subscriptions.end()) {
      if (manager.subscriptions.size() >= kMaxViewers)
        co_return std::unexpected(
            monitor_action_error("resource_limit", "core.too.many.monitoring.subscriptions.eff07e13"));
      it = manager.subscriptions.emplace(viewer, Subscription{now, {}}).first;
    }
    it->second.last_seen = now;
    // One viewer may watch several connections; each key is noted once however often it samples.
    if (std::find(it->second.keys.begin(), it->second.keys.end(), key) == it->second.keys.end())
      it->second.keys.push_back(key);
  }

  auto locking = entry->lock.lock();
  auto guard = co_await std::move(locking);
  Entry& e = *entry;
  // Expired viewers go first, then this one is marked as seen, so it cannot be dropped by its own
  // request.
  e.expire_viewers(Clock::now());
  e.viewers[viewer] = Clock::now();

  const json::Value& sort = dispatch::member(params, "process_sort");
  if (sort.is_string()) asked.sort = sort.get<std::string>();
  if (asked.sort != "cpu" && asked.sort != "memory")
    co_return std::unexpected(monitor_action_error("invalid_input", "core.invalid.process.sort.order.ac488f28"));
  asked.processes = dispatch::flag_param(params, "processes");
  asked.hardware = dispatch::flag_param(params, "hardware");
  asked.disk_io = dispatch::flag_param(params, "disk_io");

  const Due due_now = due(e, asked, Clock::now());
  // Worked out under the entry's lock: a request that waited behind another sees the sample just
  // merged and, if that is fresh enough, is answered from it without asking the collector again.
  if (!due_now.any()) co_return e.snapshot(asked.activity, asked.interval);

  std::optional<monitor::LocalTicks> ticks;
  if (!target->connection) {
    // The ticks are read off the coroutine's thread. A failed read is not an error: ticks stays
    // empty and request_line is told so.
    auto reading = blocking::run([] { return monitor::local_cpu_ticks(); });
    auto read = co_await std::move(reading);
    if (read) ticks = *read;
  }
  const std::string line = request_line(due_now, asked, ticks.has_value());
  const Instant started = Clock::now();
  // Tested after the cache, so fresh answers still go out during the backoff. A refused caller
  // gets the last snapshot with the error and can go on showing it.
  if (e.backoff_until && *e.backoff_until > started) {
    RpcError backing = monitor_action_error("monitor_backoff", "core.the.collector.is.backing.off.before.5e7f748b");
    co_return std::unexpected(
        std::move(backing).with_data(nlohmann::json{{"last_snapshot", e.snapshot(asked.activity, asked.interval)}}));
  }

  // Shared by the failures of launching, sampling and parsing. Each starts a new backoff, counted
  // from the moment of failure.
  auto failed = [&](std::string text) {
    e.backoff_until = Clock::now() + kBackoff;
    return RpcError("operation_failed", std::move(text));
  };
  if (e.worker) {
    e.windows = e.worker->windows();
  } else {
    std::expected<Worker, std::string> launched = std::unexpected(std::string());
    // Once a worker has run, the system's kind is remembered even after that worker is closed, so
    // a relaunch goes straight to the right collector. On first contact start_request is used, and
    // its worker then tells the kind.
    if (e.windows || e.kind_known) {
      auto launching = Worker::launch(line, target->connection, e.windows);
      launched = co_await std::move(launching);
    } else if (!monitor::worker::valid_request(line)) {
      launched = std::unexpected(std::string("Invalid sampling request"));
    } else {
      auto launching = Worker::start_request(line, target->connection);
      launched = co_await std::move(launching);
    }
    if (!launched) co_return std::unexpected(failed(std::move(launched.error())));
    e.worker.emplace(std::move(*launched));
    e.kind_known = true;
    e.backoff_until.reset();
    e.windows = e.worker->windows();
  }

  std::expected<monitor::worker::Frame, std::string> frame = std::unexpected(std::string("Invalid sampling request"));
  // An invalid line never reaches the worker. The frame keeps its initial error and takes the same
  // way out as a failed sample, closing the worker too.
  if (monitor::worker::valid_request(line)) {
    auto sampling = e.worker->sample(line);
    // Two results are nested here: an empty outer one means the time ran out, and the inner one is
    // the worker's own frame or error.
    auto sampled = co_await kernel::with_timeout(kSampleLimit, std::move(sampling));
    if (!sampled)
      frame = std::unexpected(std::string("Monitor sample timed out"));
    else
      frame = std::move(*sampled);
  }
  // A worker that failed or ran out of time is closed, not reused, since a late answer could
  // otherwise be taken for the next sample's. The last values stay in the entry for the backoff
  // reply.
  if (!frame) {
    auto closing = close_taken(e);
    co_await std::move(closing);
    e.sampled_at.reset();
    co_return std::unexpected(failed(std::move(frame.error())));
  }
  auto sample = read_frame(frame->text, e.windows);
  // A one-shot worker is closed after its single frame even when all went well, and any worker is
  // closed when its text cannot be parsed. The frame's text has been read by then.
  if (e.worker->oneshot() || !sample) {
    auto closing = close_taken(e);
    co_await std::move(closing);
  }
  if (!sample) {
    e.sampled_at.reset();
    co_return std::unexpected(failed(std::move(sample.error())));
  }
  merge(e, std::move(*sample), due_now, asked, ticks, started, frame->bytes, *target, viewer);
  co_return e.snapshot(asked.activity, asked.interval);
}

asio::awaitable<Result> monitor_release(Core& core, json::Value params) {
  auto viewer = service::string(params, "viewer");
  if (!viewer) co_return std::unexpected(std::move(viewer.error()));
  auto releasing = core.monitors->release(std::string(*viewer));
  const std::size_t left = co_await std::move(releasing);
  co_return json::Value{{"workers", left}};
}

namespace {

// The start text goes into the kill command, so only ASCII letters, digits, colons and spaces are
// let through, up to 48 characters: "10:42:07" passes, "10-42" fails at the dash.
bool valid_start(std::string_view start) {
  if (start.empty() || start.size() > 48) return false;
  for (char c : start) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

// Whether the entry's current list, made for an activity view that is
// still looked at, names this process and not the collector itself.
bool listed(const Entry& entry, std::uint32_t pid, std::string_view start) {
  if (!entry.activity_processes || entry.viewers.empty()) return false;
  if (entry.last.collector_pid && *entry.last.collector_pid == pid) return false;
  // The pid alone is not enough, because the system may give it to a new process; the start text
  // must match as well.
  return std::any_of(entry.last.processes.begin(), entry.last.processes.end(),
                     [&](const monitor::Process& p) { return p.pid == pid && p.start == start; });
}

// Runs the command on a channel of its own. Whatever error it returns, even a channel that never
// opened, monitor_terminate reports as result_unknown.
asio::awaitable<std::expected<monitor::terminate::Outcome, std::string>> run_kill(ConnectionPtr connection,
                                                                                  std::string command) {
  auto opening = connection->channel();
  auto opened = co_await kernel::with_timeout(connection->operation_timeout(), std::move(opening));
  if (!opened) co_return std::unexpected(std::string("deadline has elapsed"));
  if (!*opened) co_return std::unexpected(std::move(opened->error().message));
  ssh::Channel channel = std::move(**opened);
  auto running = monitor::terminate::terminate(channel, std::move(command));
  auto outcome = co_await kernel::with_timeout(connection->operation_timeout(), std::move(running));
  // The channel is closed even after a timeout. That gets one second at most and its result is
  // ignored, so it cannot hide the command's outcome.
  auto closing = channel.close();
  (void)co_await kernel::with_timeout(1s, std::move(closing));
  // The command may have run without its answer arriving, so a timeout does not mean that no
  // signal was sent.
  if (!outcome) co_return std::unexpected(std::string("timed out"));
  co_return std::move(*outcome);
}

}  // namespace

// Finds the entry whose snapshot the caller was shown, confirms that the process is still in its
// list and only then sends the kill. The request is checked in full before anything is looked up.
asio::awaitable<Result> monitor_terminate(Core& core, json::Value params) {
  auto request = protocol::workspace::read_monitor_terminate_request(params);
  if (!request) co_return std::unexpected(invalid_terminate());
  auto uuid = platform::parse_uuid(request->snapshot_id);
  if (!uuid) co_return std::unexpected(invalid_terminate());
  // Parsing and formatting again gives the id one spelling, so that it can be compared as text
  // with the entry's.
  const std::string snapshot_id = platform::format_uuid(*uuid);
  // Local processes are refused. The signed cast turns away pids 0 and 1 and also those above
  // 2147483647, which become negative: 4294967295 turns into -1.
  if (request->target == "local" || static_cast<std::int32_t>(request->pid) < 2 || !valid_start(request->start))
    co_return std::unexpected(invalid_terminate());
  auto checking = check_monitor_enabled(core, request->target);
  auto enabled = co_await std::move(checking);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));

  auto listing = healthy_connections(core, request->target);
  auto connections = co_await std::move(listing);
  for (const auto& connection : connections) {
    EntryPtr entry;
    {
      // The mutex is released at the end of this block, before the entry's lock is awaited. The
      // shared pointer keeps the entry alive if it leaves the map meanwhile.
      std::lock_guard lock(core.monitors->entries_mutex);
      auto it = core.monitors->entries.find(key_of(connection));
      if (it == core.monitors->entries.end()) continue;
      entry = it->second;
    }
    // Held until the kill has been answered, so no sample can replace the list between the check
    // and the command.
    auto locking = entry->lock.lock();
    auto guard = co_await std::move(locking);
    // A host may have several connections, each with its own entry; the snapshot id picks the one
    // the caller saw. After a match the search ends, whatever the result.
    if (entry->snapshot_id != snapshot_id) continue;
    if (!listed(*entry, request->pid, request->start)) co_return std::unexpected(stale_process());
    auto command = monitor::terminate::kill_command(entry->last.os, request->pid, request->start);
    if (!command) co_return std::unexpected(monitor_action_error("unsupported", "monitor.terminate_unsupported"));
    auto killing = run_kill(connection, std::move(*command));
    auto outcome = co_await std::move(killing);
    if (!outcome) co_return std::unexpected(monitor_action_error("result_unknown", "monitor.terminate_unknown"));
    switch (*outcome) {
      case monitor::terminate::Outcome::signal_sent:
        // The cached list still names the process just signalled, so its sampling time is cleared.
        entry->process_sampled_at.reset();
        co_return json::Value{{"signal_sent", true}};
      case monitor::terminate::Outcome::stale:
        co_return std::unexpected(stale_process());
      case monitor::terminate::Outcome::denied:
        co_return std::unexpected(monitor_action_error("process_permission_denied", "monitor.terminate_denied"));
      case monitor::terminate::Outcome::unsupported:
        co_return std::unexpected(monitor_action_error("unsupported", "monitor.terminate_unsupported"));
    }
  }
  // No healthy connection holds that snapshot. A host without any connection ends here too and
  // answers stale_process, not disconnected.
  co_return std::unexpected(stale_process());
}

}  // namespace tarno::core::service::monitoring

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result> sample_method(Call call) {
  auto sampling = monitoring::monitor_sample(*call.core, std::move(call.params));
  co_return co_await std::move(sampling);
}
asio::awaitable<Result> release_method(Call call) {
  auto releasing = monitoring::monitor_release(*call.core, std::move(call.params));
  co_return co_await std::move(releasing);
}
asio::awaitable<Result> terminate_method(Call call) {
  auto terminating = monitoring::monitor_terminate(*call.core, std::move(call.params));
  co_return co_await std::move(terminating);
}

// Sample and release opt out of the lock explicitly; terminate keeps the default of async_method.
constexpr Method kMethods[] = {
    async_method<sample_method>("monitor.sample", Access::admin).locks(Lock::none),
    async_method<release_method>("monitor.release", Access::admin).locks(Lock::none),
    async_method<terminate_method>("monitor.terminate", Access::admin),
};

}  // namespace

std::span<const Method> monitoring_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
