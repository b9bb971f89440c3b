// The configuration half of the desktop actions: known host keys,
// identities, groups, the OpenSSH import, proxies, log parsers, favorite
// commands, terminal notifications and preferences. Each word calls the
// desktop operation of its subject; the answers come in pages of 10 without
// secrets, and an agent may change only the preferences listed here.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/mcp/desktop.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/notifications/hub.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/mcp_profiles.hpp"
#include "tarno/core/service/proxies.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/identity.hpp"

namespace tarno::core::service::mcp_desktop {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::member;
using dispatch::Result;
using json::Value;
using protocol::RpcError;

namespace {

// Serves the configuration words that action() hands on, ending in unknown_action for a word it
// does not know. configuration() picks a handler by word; most handlers run the desktop operation
// through desktop() and then page, trim or shorten its answer. Proxy profiles for proxies.get, the
// settings, the identities and single notifications are read from the core directly instead. Lists
// come as short summaries where a record can be long, and the matching get word returns the whole
// record. No state is kept between calls.
constexpr std::size_t kStoredEvents = 2'000;

// What an agent may change of the preferences; everything else needs the
// desktop's settings panel.
constexpr std::array<std::string_view, 10> kChangeable = {"theme",
                                                          "language",
                                                          "font",
                                                          "font_size",
                                                          "scrollback",
                                                          "recording",
                                                          "ssh_disk_history",
                                                          "follow_terminal",
                                                          "keybindings",
                                                          "expected_keybindings_revision"};

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// The list an answer holds: the answer itself when it is an array, else its
// member `key`.
std::vector<Value> list_of(const Value& answer, std::string_view key) {
  // Lets callers treat both answer shapes alike: a bare array and an object that holds the array
  // under `key`. Any other shape gives an empty list.
  return answer.is_array() ? array(answer) : array(member(answer, key));
}

// The first element whose `id` equals the parameter `id` as a JSON value.
const Value* by_id(const std::vector<Value>& list, const Value& params) {
  // No conversion takes place, so the string "5" does not find the number 5. The pointer returned
  // points into `list`, which must stay alive and unchanged while it is used.
  const Value& id = member(params, "id");
  for (const auto& item : list)
    if (member(item, "id") == id) return &item;
  return nullptr;
}

// Adds the saved-route flag to a copy of the parameters. It is set last, so it overrides a value
// the agent sent under the same name.
Value with_route(const Value& params) {
  Value out = params.is_object() ? params : Value::object();
  out["mcp_use_saved_route"] = true;
  return out;
}

Result public_view(const Value& proxy) { return mcp_profiles::public_profile(proxy); }

// proxies.get loads the profile itself, while the other words run the desktop operation with the
// saved-route flag. Profiles in the answers of get, save and list pass through public_profile()
// before they leave; the delete answer goes back unchanged.
asio::awaitable<Result> proxies_action(const Call& call, std::string_view word) {
  if (word == "proxies.get") {
    auto id = required(call.params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto core = call.core->shared_from_this();
    auto loading = blocking::run([core, id = *id] { return proxies::proxy_profile(*core, id); });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(failure(loaded.error()));
    co_return mcp_profiles::public_profile(*loaded);
  }
  auto answer = co_await desktop(call, word, with_route(call.params));
  if (!answer || word == "proxies.delete") co_return answer;
  if (word == "proxies.save") co_return public_view(*answer);
  std::vector<Value> views;
  for (const auto& proxy : list_of(*answer, "proxies")) {
    // One profile that cannot be converted fails the whole list, so the agent does not get a page
    // with a silent gap.
    auto view = public_view(proxy);
    if (!view) co_return view;
    views.push_back(std::move(*view));
  }
  co_return page(std::move(views), call.params);
}

// Serves get and list, both from one logs.catalog answer. get returns the full record from
// `parsers`; list gives ids and names.
asio::awaitable<Result> parsers_action(const Call& call, std::string_view word) {
  auto catalog = co_await desktop(call, "logs.catalog", Value::object());
  if (!catalog) co_return catalog;
  auto parsers = array(member(*catalog, "parsers"));
  if (word == "logs.parser.get") {
    if (const Value* found = by_id(parsers, call.params)) co_return *found;
    co_return fail("not_found", "The parser is unavailable.");
  }
  // Parsers come first and built-ins after them, in one list, so the offset counts across both.
  // With 8 parsers and 5 built-ins the first page holds all 8 and 2 built-ins, and next_offset is
  // 10.
  std::vector<Value> summaries;
  for (const auto& parser : parsers)
    summaries.push_back({{"id", member(parser, "id")}, {"name", member(parser, "name")}});
  // Built-in parsers carry their display name as `label`.
  for (const auto& parser : array(member(*catalog, "builtins"))) {
    const Value& name = parser.contains("name") ? member(parser, "name") : member(parser, "label");
    summaries.push_back({{"id", member(parser, "id")}, {"name", name}});
  }
  co_return page(std::move(summaries), call.params);
}

asio::awaitable<Result> favorites_action(const Call& call, std::string_view word) {
  if (word == "favorites.save") {
    Value params = call.params.is_object() ? call.params : Value::object();
    // A missing or null id means a new favorite. The id is made here, not left to the operation,
    // so that it can be told to the agent.
    if (member(params, "id").is_null()) params["id"] = platform::uuid_v4_string();
    // Copied before `params` is moved into the call; afterwards it could no longer be read from
    // there.
    Value id = params["id"];
    auto saved = co_await desktop(call, word, std::move(params));
    if (!saved) co_return saved;
    Value answer{{"id", std::move(id)}};
    co_return answer;
  }
  if (word == "favorites.delete") {
    auto deleted = co_await desktop(call, word, call.params);
    if (!deleted) co_return deleted;
    // The operation's own answer is dropped for a plain true; failures were already returned
    // above.
    co_return Value(true);
  }
  auto listed = co_await desktop(call, "favorites.list", Value::object());
  if (!listed) co_return listed;
  // Both remaining words work on the full list: get picks one record from it, and list reduces
  // each to a summary.
  auto favorites = list_of(*listed, "favorites");
  if (word == "favorites.get") {
    if (const Value* found = by_id(favorites, call.params)) co_return *found;
    co_return fail("not_found", "The favorite command is unavailable.");
  }
  std::vector<Value> summaries;
  for (const auto& favorite : favorites) {
    // The list tells the length of a command instead of its text, which favorites.get returns: "ls
    // -l" counts as 5 bytes. A command that is not a string gives null.
    const Value& command = member(favorite, "command");
    summaries.push_back({{"id", member(favorite, "id")},
                         {"title", member(favorite, "title")},
                         {"command_bytes",
                          command.is_string() ? Value(command.get_ref<const std::string&>().size()) : Value(nullptr)}});
  }
  co_return page(std::move(summaries), call.params);
}

// A notification event with its summary replaced by the summary's length.
void summarize(Value& event) {
  if (!event.is_object()) return;
  auto it = event.find("summary");
  if (it == event.end()) return;
  // Measured before the erase, which destroys the string and invalidates the iterator. A summary
  // "done" becomes summary_bytes 4, and an event without a summary is left as it is.
  Value bytes = it->is_string() ? Value(it->get_ref<const std::string&>().size()) : Value(nullptr);
  event.erase(it);
  event["summary_bytes"] = std::move(bytes);
}

// update is forwarded, list goes through the desktop operation with shortened events, and get
// searches the core's notification hub and returns the event with its summary intact.
asio::awaitable<Result> notifications_action(const Call& call, std::string_view word) {
  if (word == "notifications.update") co_return co_await desktop(call, word, call.params);
  if (word == "notifications.list") {
    // Built afresh, so `after` is the one parameter taken from the agent and the limit stays at 10
    // whatever it asked for. The listing continues from `after`, not from an offset, which is why
    // page() is not used here.
    Value asked = Value::object();
    asked["after"] = member(call.params, "after");
    asked["limit"] = 10;
    auto listed = co_await desktop(call, word, std::move(asked));
    if (!listed) co_return listed;
    Value out = std::move(*listed);
    // find() on a value that is no object gives end(), so an answer of another shape passes
    // through unchanged.
    if (auto it = out.find("events"); it != out.end() && it->is_array())
      for (auto& event : *it) summarize(event);
    co_return out;
  }
  // Takes its own copy of the hub pointer. A core without a hub holds no notifications, so the
  // answer is the same not_found as for an unknown id.
  const auto hub = call.core->notifications;
  if (!hub) co_return fail("not_found", "The notification is unavailable.");
  // Must be a copy, not a reference: member() gives a reference into the temporary built by
  // to_value(), which is gone at the end of this statement.
  const Value events = member(json::to_value(hub->list(0, kStoredEvents)), "events");
  const Value& id = member(call.params, "id");
  // Without this check a missing id would read as null and could equal that of an event that has
  // none.
  if (id.is_string())
    for (const auto& event : array(events))
      if (member(event, "id") == id) co_return event;
  co_return fail("not_found", "The notification is unavailable.");
}

// pick() takes arrays of exactly four keys, so adding a key to one of these two sections means
// changing its signature too.
constexpr std::array<std::string_view, 4> kAppearance = {"theme", "language", "font", "font_size"};
constexpr std::array<std::string_view, 4> kTerminal = {"scrollback", "recording", "ssh_disk_history",
                                                       "follow_terminal"};

// Copies the named keys into a new object. All four appear in the answer whatever the settings
// hold, and other preferences stay out of it.
Value pick(const Value& settings, const std::array<std::string_view, 4>& keys) {
  Value out = Value::object();
  for (auto key : keys) out[std::string(key)] = member(settings, key);
  return out;
}

// Reads all settings on the database queue and answers one section of them. The read comes before
// the section is checked, so a failed read is reported even when the section is missing or
// unknown.
asio::awaitable<Result> settings_get(const Call& call) {
  auto core = call.core->shared_from_this();
  auto reading = blocking::database([core] { return core->settings(); });
  auto settings = co_await std::move(reading);
  if (!settings) co_return std::unexpected(RpcError("operation_failed", settings.error().report()));
  auto section = required(call.params, "section");
  if (!section) co_return std::unexpected(std::move(section.error()));
  if (*section == "appearance") co_return pick(*settings, kAppearance);
  if (*section == "terminal") co_return pick(*settings, kTerminal);
  if (*section == "shortcuts") {
    // The revision goes with the keybindings; settings.update accepts an
    // expected_keybindings_revision next to changed keybindings.
    Value answer{{"keybindings", member(*settings, "keybindings")},
                 {"revision", member(*settings, "keybindings_revision")}};
    co_return answer;
  }
  co_return fail("invalid_input", "Choose appearance, terminal, or shortcuts settings.");
}

// Filters the agent's changes against kChangeable before anything is sent, so an update goes
// through whole or not at all. {"font_size": 14, "x": 1} is refused for `x`, and font_size stays
// as it was.
asio::awaitable<Result> settings_update(const Call& call) {
  if (!call.params.is_object()) co_return fail("invalid_input", "Supply a settings object.");
  Value changes = Value::object();
  for (const auto& [key, value] : call.params.items()) {
    // Null means no change. It is skipped before the key is checked, so a null under a key that is
    // not listed does not refuse the update.
    if (value.is_null()) continue;
    if (std::find(kChangeable.begin(), kChangeable.end(), key) == kChangeable.end())
      co_return fail("permission_denied", "This preference requires the desktop settings panel.");
    changes[key] = value;
  }
  auto updated = co_await desktop(call, "settings.update", std::move(changes));
  if (!updated) co_return updated;
  // Answers true instead of the operation's value, so this word does not show the agent what
  // settings.update returned.
  co_return Value(true);
}

asio::awaitable<Result> identities_list(const Call& call) {
  auto core = call.core->shared_from_this();
  // Reads the identity records straight from the store on the database queue. The job holds the
  // core through its own reference, so the store outlives the read.
  auto reading = blocking::database([core] { return core->store().list<protocol::Identity>("identities"); });
  auto identities = co_await std::move(reading);
  if (!identities) co_return std::unexpected(RpcError("operation_failed", identities.error().report()));
  std::vector<Value> records;
  for (const auto& identity : *identities) records.push_back(json::to_value(identity));
  co_return page(std::move(records), call.params);
}

asio::awaitable<Result> groups_list(const Call& call) {
  // Log groups live in the log catalog, so this scope is answered from there. Any other scope, or
  // none, goes to groups.list with the agent's parameters, and both ways end in the same page
  // form.
  if (member(call.params, "scope") == Value("logs")) {
    auto catalog = co_await desktop(call, "logs.catalog", Value::object());
    if (!catalog) co_return catalog;
    co_return page(array(member(*catalog, "groups")), call.params);
  }
  auto groups = co_await desktop(call, "groups.list", call.params);
  if (!groups) co_return groups;
  co_return page(list_of(*groups, "groups"), call.params);
}

// The words whose desktop operation answers the agent unchanged.
constexpr std::array<std::string_view, 7> kForwarded = {"trust.accept",    "trust.revoke",      "trust.share",
                                                        "identities.save", "identities.delete", "groups.edit_tree",
                                                        "hosts.import"};
constexpr std::array<std::string_view, 4> kProxies = {"proxies.list", "proxies.get", "proxies.save", "proxies.delete"};
constexpr std::array<std::string_view, 4> kFavorites = {"favorites.list", "favorites.get", "favorites.save",
                                                        "favorites.delete"};
constexpr std::array<std::string_view, 3> kNotifications = {"notifications.list", "notifications.get",
                                                            "notifications.update"};

// The length is a template parameter so that the word lists, which differ in size, share one
// search.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// `word` is taken by value so that this coroutine owns the text its handlers view while suspended.
// `call` is a reference, so the caller has to keep it alive until the result is there, as action()
// does by awaiting it.
asio::awaitable<Result> configuration(const Call& call, std::string word) {
  if (word == "trust.list") {
    auto listed = co_await desktop(call, word, call.params);
    if (!listed) co_return listed;
    Value out = page(array(member(*listed, "entries")), call.params);
    // page() returns just the items and the next offset, so members that belong to the whole list
    // have to be added afterwards.
    out["sync_enabled"] = member(*listed, "sync_enabled");
    co_return out;
  }
  if (one_of(word, kForwarded)) co_return co_await desktop(call, word, call.params);
  if (word == "identities.list") co_return co_await identities_list(call);
  if (word == "groups.list") co_return co_await groups_list(call);
  if (word == "hosts.import_preview") {
    auto preview = co_await desktop(call, word, call.params);
    if (!preview) co_return preview;
    // The preview is made anew for each page, since nothing is kept between calls; `offset`
    // applies to the entries of that fresh preview.
    co_return page(list_of(*preview, "entries"), call.params);
  }
  if (one_of(word, kProxies)) co_return co_await proxies_action(call, word);
  // The other parser words (preview, save and delete) are taken by action() and do not come this
  // far.
  if (word == "logs.parser.list" || word == "logs.parser.get") co_return co_await parsers_action(call, word);
  if (one_of(word, kFavorites)) co_return co_await favorites_action(call, word);
  if (one_of(word, kNotifications)) co_return co_await notifications_action(call, word);
  if (word == "settings.get") co_return co_await settings_get(call);
  if (word == "settings.update") co_return co_await settings_update(call);
  co_return fail("unknown_action", "Unknown workspace action.");
}

}  // namespace tarno::core::service::mcp_desktop
