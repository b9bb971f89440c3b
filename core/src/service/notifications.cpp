// notifications.*: the desktop's change feed of the notification history,
// its marks, clearing and a test notification. Every call may write the
// history database, so all run on the database pool.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/notifications/hub.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/notifications.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::service {

namespace {

using protocol::RpcError;

// Reads an optional non-negative integer. A missing key, params that are not an object, text, a
// float such as 5.0 or a negative such as -1 all give the fallback instead of an error.
std::uint64_t unsigned_param(const json::Value& params, const char* key, std::uint64_t fallback) {
  if (!params.is_object()) return fallback;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return fallback;
  // The unsigned test comes first because a value above the signed 64-bit range would read as
  // negative through int64 and be lost to the fallback.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return fallback;
  return it->get<std::uint64_t>();
}

// Missing and non-string values both come back as empty text, so a caller cannot tell them from an
// empty string that was sent.
std::string text_param(const json::Value& params, const char* key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Without a hub the settings are dropped silently.
void configure_notifications(Core& core, const json::Value& settings) {
  if (core.notifications) core.notifications->configure(settings);
}

// Hands out shared ownership of the hub, seen only as a sink; the pointer is empty when the core
// has no hub.
std::shared_ptr<notifications::NotificationSink> notification_sink(Core& core) { return core.notifications; }

// Matches the full method name, so the strings here must stay equal to those in kMethods below.
std::expected<json::Value, protocol::Error> notification_command(Core& core, std::string_view method,
                                                                 const json::Value& params) {
  auto& hub = *core.notifications;
  if (method == "notifications.list") {
    const auto after = unsigned_param(params, "after", 0);
    // A missing or negative limit becomes kMaxEvents and a larger one is cut to it, while 0
    // reaches the hub as 0.
    const auto limit =
        std::min<std::uint64_t>(unsigned_param(params, "limit", notifications::kMaxEvents), notifications::kMaxEvents);
    return json::to_value(hub.list(after, limit));
  }
  if (method == "notifications.update") {
    // Nothing is checked here: a missing id or action arrives as empty text and a missing until as
    // 0, and only an error from the hub refuses the call.
    auto updated =
        hub.update(text_param(params, "id"), text_param(params, "action"), unsigned_param(params, "until", 0));
    if (!updated) return std::unexpected(std::move(updated.error()));
    return true;
  }
  if (method == "notifications.clear") {
    if (auto cleared = hub.clear(); !cleared) return std::unexpected(std::move(cleared.error()));
    return true;
  }
  if (method == "notifications.test") {
    notifications::Signal test;
    test.source = "test";
    test.kind = "attention";
    test.title = "Tarno";
    hub.submit("", "local", std::move(test));
    return true;
  }
  // Reached through the prefix entry, for a name that starts with "notifications." but matches
  // none of the above.
  return std::unexpected(protocol::Error("Unknown notification method"));
}

}  // namespace tarno::core::service

namespace tarno::core::service::dispatch {
namespace {

// One handler serves every entry of the table, so the method name is passed on to pick the branch;
// failure() turns the hub's error into the one a Result carries.
Result notifications_call(const Call& call, const json::Value& params) {
  auto answered = notification_command(*call.core, call.method, params);
  if (!answered) return std::unexpected(failure(answered.error()));
  return std::move(*answered);
}

// The hub publishes its own changes, when its recorder has taken them.
constexpr Method kMethods[] = {
    sync_method<notifications_call>("notifications.list", Access::admin, Runs::database),
    sync_method<notifications_call>("notifications.update", Access::admin, Runs::database),
    sync_method<notifications_call>("notifications.clear", Access::admin, Runs::database),
    sync_method<notifications_call>("notifications.test", Access::admin, Runs::database),
    prefix_method<notifications_call>("notifications.", Access::admin, Runs::database),
};

}  // namespace

std::span<const Method> notification_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
