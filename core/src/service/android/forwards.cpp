// Android forward and reverse rules on the core: the tunnel map in the
// Android state, the starts that the Android operation lock serialises with
// attaching and disconnecting devices, and the stops that keep a tunnel
// registered while its device has not confirmed that a reverse is gone.
#include "tarno/core/service/android_forwards.hpp"

#include <boost/asio/this_coro.hpp>

#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::service::android {

namespace asio = boost::asio;
namespace ta = tunnels::android;
using protocol::ForwardRule;
using protocol::RpcError;
using TunnelPtr = std::shared_ptr<ta::AndroidTunnel>;
using Kind = ta::AndroidTunnelState::Kind;

namespace {

// Store kind of the rules, which store_rule writes and stop_android_device_forwards lists. It also
// holds rules that are not for Android, hence the filter on the rule's kind there.
constexpr std::string_view kKind = "forwards";

// Dereferences the Android state without a test, so callers check core.android first.
ta::TunnelMap& map(Core& core) { return *core.android->tunnels; }

// Returns a shared reference, so the tunnel stays alive after the lock is released, even if
// another task takes it out of the map meanwhile.
TunnelPtr find(Core& core, std::string_view id) {
  auto& m = map(core);
  std::lock_guard lock(m.lock);
  auto it = m.tunnels.find(id);
  return it == m.tunnels.end() ? nullptr : it->second;
}

// Removes the entry and hands its reference to the caller in one locked step. Of two concurrent
// stops, one gets the tunnel and the other finds nothing.
TunnelPtr take(Core& core, std::string_view id) {
  auto& m = map(core);
  std::lock_guard lock(m.lock);
  auto it = m.tunnels.find(id);
  if (it == m.tunnels.end()) return nullptr;
  TunnelPtr out = std::move(it->second);
  m.tunnels.erase(it);
  return out;
}

void put(Core& core, const std::string& id, TunnelPtr tunnel) {
  // Declared outside the block so that it is destroyed after the lock guard. Inside it, the old
  // tunnel's destructor would run with the map locked.
  TunnelPtr replaced;
  {
    auto& m = map(core);
    std::lock_guard lock(m.lock);
    // For a new id this creates an empty slot, and replaced then stays null.
    auto& slot = m.tunnels[id];
    replaced = std::move(slot);
    slot = std::move(tunnel);
  }
  // A tunnel already there is dropped here, outside the lock; that cancels it.
}

void publish_connections(Core& core) { core.events().publish_resource(events::ResourceKind::connections); }

// The callback is handed to a tunnel, so it holds the event hub weakly: it does not prolong the
// hub's life, and once the hub is gone a change is simply not published.
std::function<void()> on_change(Core& core) {
  std::weak_ptr<events::ResourceEvents> weak = core.shared_events();
  return [weak] {
    if (auto hub = weak.lock()) hub->publish_resource(events::ResourceKind::connections);
  };
}

// Writes the rule under its own id, replacing the stored one. The rule is taken by value and moved
// into the worker's closure, so the caller's copy may change or go away meanwhile.
asio::awaitable<std::expected<void, RpcError>> store_rule(Core& core, ForwardRule rule) {
  auto writing = blocking::database(
      [held = core.shared_from_this(), rule = std::move(rule)] { return held->store().put(kKind, rule.id, rule); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(failure(written.error()));
  co_return std::expected<void, RpcError>{};
}

json::Value running(std::uint16_t port) { return json::Value{{"state", "running"}, {"listen_port", port}}; }

}  // namespace

// A missing Android state and a missing tunnel both give a default state. start_android_forward
// goes on from it, as it is neither listening nor pending cleanup.
ta::AndroidTunnelState android_forward_state(Core& core, std::string_view id) {
  if (!core.android) return {};
  auto tunnel = find(core, id);
  if (!tunnel) return {};
  return tunnel->state();
}

// Takes the tunnel out, stops it, and puts it back if the stop is not confirmed. A rule without a
// tunnel counts as stopped, so repeating a stop does no harm.
asio::awaitable<std::expected<void, RpcError>> stop_android_forward(Core& core, std::string id) {
  auto tunnel = take(core, id);
  if (!tunnel) co_return std::expected<void, RpcError>{};
  auto stopping = tunnel->stop();
  auto stopped = co_await std::move(stopping);
  // An error from stop() still counts as success when the tunnel itself reports that it has
  // stopped.
  if (stopped || tunnel->state().kind == Kind::stopped) co_return std::expected<void, RpcError>{};
  // Kept registered so that its state stays visible and a later stop can try again. Dropping it
  // here would lose track of a reverse that may still be set on the device.
  put(core, id, std::move(tunnel));
  publish_connections(core);
  co_return std::unexpected(forwarding::android_cleanup_pending());
}

// Starts a rule's tunnel under the operation lock, whose guard lives until the coroutine ends. The
// start has three outcomes: a registered running tunnel, a registered tunnel that awaits cleanup,
// or a failure recorded on the rule.
asio::awaitable<std::expected<json::Value, RpcError>> start_android_forward(Core& core, ForwardRule rule) {
  auto locking = core.android->operation_lock.lock();
  auto guard = co_await std::move(locking);
  // Tested after the wait, because the core may begin to stop while another operation holds the
  // lock.
  if (core.stopping()) co_return std::unexpected(core::android::stopping());
  if (!forwarding::valid_android_forward(rule))
    co_return std::unexpected(RpcError::localized("invalid_input", "core.forward.adb_parameters"));
  auto client = android_client(core, rule.host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));

  const auto state = android_forward_state(core, rule.id);
  // Starting a rule that already listens is no error: it returns the port in use and leaves the
  // tunnel and the stored rule alone.
  if (state.kind == Kind::listening) co_return running(state.port);
  // An earlier reverse may still exist on the device, so a second tunnel must not take its place
  // before the first is cleared.
  if (state.kind == Kind::cleanup_pending) co_return std::unexpected(forwarding::android_cleanup_pending());
  // Clears a leftover tunnel in some other state. For a rule that has no tunnel this does nothing.
  auto discarding = stop_android_forward(core, rule.id);
  if (auto discarded = co_await std::move(discarding); !discarded)
    co_return std::unexpected(std::move(discarded.error()));

  // The old failure is cleared in the store before the start, so a running rule does not still
  // show it. If that write fails, no tunnel has been opened yet.
  rule.error.reset();
  rule.error_message.reset();
  auto clearing = store_rule(core, rule);
  if (auto cleared = co_await std::move(clearing); !cleared) co_return std::unexpected(std::move(cleared.error()));

  // The validity check above has already passed, so a kind other than "adb_reverse" is taken as a
  // forward here. Both kinds get the core's cancel token and the change callback.
  auto starting = rule.kind == "adb_reverse"
                      ? ta::start_reverse(*client, rule.listen_port, rule.target_port, on_change(core), core.cancel())
                      : ta::start_forward(*client, rule.listen_port, rule.target_port, on_change(core), core.cancel());
  auto started = co_await std::move(starting);
  if (started) {
    put(core, rule.id, std::move(started->first));
    co_return running(started->second);
  }
  // The start failed but left something that the device has not confirmed as removed. The tunnel
  // is registered so that a later stop can finish the job, and the rule gets no stored error.
  if (started.error().unconfirmed) {
    put(core, rule.id, std::move(started.error().unconfirmed));
    publish_connections(core);
    co_return std::unexpected(forwarding::android_cleanup_pending());
  }
  auto message = protocol::localization::message("core.forward.adb_bind_failed",
                                                 {std::to_string(rule.listen_port), started.error().text});
  // Both forms are kept: the plain fallback text and the message that can be localised.
  rule.error = message.fallback;
  rule.error_message = message;
  // Stored before the event goes out, so a reader that reacts to the event finds the error. If the
  // write fails, the caller gets that error and no event is published.
  auto recording = store_rule(core, rule);
  if (auto recorded = co_await std::move(recording); !recorded) co_return std::unexpected(std::move(recorded.error()));
  publish_connections(core);
  co_return std::unexpected(RpcError::localized("tunnel_failed", message));
}

// Stops the tunnels of one device one after another, going by the stored rules and not by the
// tunnel map. The first stop that fails ends the loop; tunnels stopped before it stay stopped.
asio::awaitable<std::expected<void, RpcError>> stop_android_device_forwards(Core& core, std::string target) {
  auto listing =
      blocking::database([held = core.shared_from_this()] { return held->store().list<ForwardRule>(kKind); });
  auto rules = co_await std::move(listing);
  if (!rules) co_return std::unexpected(failure(rules.error()));
  for (const auto& rule : *rules) {
    // The target must have the full "adb:" form, as it is compared with the rule's host id as a
    // whole. A bare device id would match nothing and look like success.
    if (rule.host_id != target || !forwarding::is_android_forward(rule.kind)) continue;
    auto stopping = stop_android_forward(core, rule.id);
    if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(std::move(stopped.error()));
  }
  co_return std::expected<void, RpcError>{};
}

// Only a reverse requested under a grant needs the extra capability. Other kinds, and calls
// without a grant, pass unchecked here.
std::expected<void, RpcError> allow_android_reverse(Core&, const ForwardRule& rule,
                                                    const std::optional<protocol::Grant>& grant,
                                                    std::string_view token) {
  if (rule.kind != "adb_reverse" || !grant) return {};
  return permissions::authorize(*grant, token, rule.host_id, "android.reverse");
}

// Drops the tunnel without awaiting stop(), so nothing reports whether the device has confirmed.
// Use stop_android_forward where that matters.
void discard_android_forward(Core& core, std::string_view id) {
  if (!core.android) return;
  auto dropped = take(core, id);
  (void)dropped;
}

// Everything but the stopped state counts as busy, including a tunnel that still awaits cleanup.
bool android_forwards_busy(const Core& core) {
  if (!core.android) return false;
  std::vector<TunnelPtr> all;
  {
    auto& m = *core.android->tunnels;
    std::lock_guard lock(m.lock);
    // The pointers are copied out so that state() is called without the map's lock.
    for (const auto& [id, tunnel] : m.tunnels) all.push_back(tunnel);
  }
  for (const auto& tunnel : all)
    if (tunnel->state().kind != Kind::stopped) return true;
  return false;
}

// Empties the map and stops all its tunnels at the same time, so one slow device does not delay
// the others. Unlike a single stop, it does not put an unconfirmed tunnel back.
asio::awaitable<void> stop_all_android_forwards(Core& core) {
  if (!core.android) co_return;
  std::map<std::string, TunnelPtr, std::less<>> all;
  {
    auto& m = map(core);
    std::lock_guard lock(m.lock);
    // The swap clears the map in one locked step, so no other task can take a tunnel that is being
    // stopped here.
    all.swap(m.tunnels);
  }
  kernel::TaskTracker stops(co_await asio::this_coro::executor);
  // The tunnel is passed as a parameter and not captured. Parameters live in the coroutine's
  // frame, whereas captures would go with the temporary lambda while the stop is suspended.
  for (auto& [id, tunnel] : all)
    stops.spawn([](TunnelPtr t) -> asio::awaitable<void> {
      auto stopping = t->stop();
      (void)co_await std::move(stopping);
    }(tunnel));
  stops.close();
  co_await stops.wait();
}

}  // namespace tarno::core::service::android
