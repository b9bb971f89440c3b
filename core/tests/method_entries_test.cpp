// The method entries: a listing of every entry compared with its golden
// text, and every entry held against the fixed lists a caller relies on
// (the admin names, the cloud wake-ups, the change events, the restore
// lock), written out here independently of the entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/rpc/dispatch.hpp"

namespace {

namespace dispatch = tarno::core::service::dispatch;
using dispatch::Access;
using dispatch::Lock;
using dispatch::Method;
using dispatch::Runs;
using tarno::core::events::ResourceKind;
using Json = nlohmann::json;

// ---- The lists, as a caller sees them ----
namespace oracle {

// Marks a call to another method wrapped as a desktop action: "mcp.desktop.hosts.save" wraps
// "hosts.save". Other names that start with "mcp." are names in their own right.
constexpr std::string_view kDesktopAction = "mcp.desktop.";

// Strips the wrapper once and returns any other name unchanged. The result is a view into the
// caller's characters, so they must outlive it.
std::string_view base_name(std::string_view method) {
  return method.starts_with(kDesktopAction) ? method.substr(kDesktopAction.size()) : method;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Only an object whose "applied" is the boolean true counts; a bare true, an array or {"applied":
// false} does not. The order of the tests matters: a const Json may not be indexed by a missing
// key, and get<bool> throws on another type.
bool applied(const Json& result) {
  return result.is_object() && result.contains("applied") && result["applied"].is_boolean() &&
         result["applied"].get<bool>();
}

// False only when "scope" is a string other than "terminal". So {"scope": "database"} gives false,
// while a missing scope or {"scope": 3} gives true.
bool scope_flag(const Json& params) {
  return !params.is_object() || !params.contains("scope") || !params["scope"].is_string() ||
         params["scope"] == "terminal";
}

// Names that only the desktop may call, whatever family serves them.
const std::vector<std::string_view> kAdminList{
    "hosts.save",           "hosts.test",       "hosts.delete",
    "hosts.import_preview", "hosts.import",     "hosts.effective",
    "groups.save",          "groups.list",      "groups.edit_tree",
    "groups.create",        "groups.rename",    "groups.delete",
    "auth.respond",         "auth.cancel",      "identities.pending",
    "identities.reconcile", "identities.save",  "identities.delete",
    "settings.update",      "grants.save",      "grants.delete",
    "service.stop",         "zmodem.upload",    "terminal.open",
    "terminal.input",       "terminal.submit",  "terminal.command_history",
    "terminal.resize",      "terminal.cd",      "terminal.close",
    "terminal.disconnect",  "tunnels.save",     "tunnels.delete",
    "transfers.start",      "transfers.cancel", "transfers.resolve",
};

// These names are compared after the desktop prefix is stripped, so each one also covers its
// wrapped form. groups.edit_tree is left out because its wake-up depends on the params and the
// result.
const std::vector<std::string_view> kWakeList{
    "hosts.save",
    "hosts.delete",
    "hosts.import",
    "groups.save",
    "groups.create",
    "groups.rename",
    "groups.delete",
    "identities.save",
    "identities.delete",
    "trust.accept",
    "trust.share",
    "trust.share_many",
    "trust.revoke",
    "configuration.restore",
    "logs.source.save",
    "logs.source.configure",
    "logs.source.delete",
    "logs.parser.save",
    "logs.parser.delete",
    "redis.profile.save",
    "redis.profile.delete",
    "database.profile.save",
    "database.profile.delete",
    "mcp.host_create",
    "mcp.host_rename",
    "mcp.host_delete",
    "mcp.host_update",
    "mcp.host_move",
    "mcp.group_create",
    "mcp.ssh.profile.save",
    "mcp.ssh.profile.delete",
    "mcp.logs.source.update",
    "mcp.logs.source.delete",
    "mcp.redis.profile.save",
    "mcp.redis.profile.delete",
    "mcp.database.profile.save",
    "mcp.database.profile.delete",
};

// A listed name wakes the cloud whatever its params and result. Only groups.edit_tree looks at
// them, and it needs both an applied change and a scope that passes scope_flag.
bool wakes_cloud(std::string_view method, const Json& params, const Json& result) {
  const auto base = base_name(method);
  if (base == "groups.edit_tree") return applied(result) && scope_flag(params);
  return std::find(kWakeList.begin(), kWakeList.end(), base) != kWakeList.end();
}

// The first rule that matches names the kind.
std::optional<ResourceKind> published_kind(std::string_view method, const Json& result) {
  // Rules that test base also hold for a wrapped call, and rules that compare the whole method do
  // not. So "mcp.desktop.tunnels.start" gives connections, but "mcp.desktop.exec.start" gives
  // nothing.
  const auto base = base_name(method);
  // The prefix with its dot is 17 characters long, so the bare "transfer_batches." passes the
  // length test and counts as a transfer change.
  if (method.size() > 16 && method.starts_with("transfer_batches.") && method != "transfer_batches.list")
    return ResourceKind::transfers;
  if (one_of(method,
             {"zmodem.upload", "transfers.start", "transfers.cancel", "mcp.transfer.start", "mcp.transfer.cancel"}))
    return ResourceKind::transfers;
  if (one_of(method,
             {"mcp.logs.open", "mcp.logs.close", "mcp.local.shell.open", "mcp.local.shell.close",
              "mcp.serial.shell.open", "mcp.serial.shell.close", "mcp.android.shell.open", "mcp.android.shell.close"}))
    return ResourceKind::sessions;
  // Takes in any name under the prefix, known or not. It stands before the suffix rule, so a
  // terminal name ending in ".save" would still give sessions.
  if (method.starts_with("terminal.")) return ResourceKind::sessions;
  if (one_of(method, {"exec.start", "exec.cancel", "exec.release", "session.open", "session.close", "session.control",
                      "serial.open", "serial.close", "serial.resize", "redis.open", "redis.close", "redis.disconnect",
                      "database.open", "database.close", "database.disconnect", "mcp.redis.open", "mcp.redis.close",
                      "mcp.database.open", "mcp.database.close"}))
    return ResourceKind::sessions;
  if (one_of(base, {"auth.respond", "connection.open", "tunnels.start", "tunnels.stop", "mcp.android.connect",
                    "mcp.android.connect_usb", "mcp.android.disconnect"}))
    return ResourceKind::connections;
  // The suffix test covers wrapped names too, since the desktop prefix leaves the ending as it is.
  // settings.update has neither suffix and is compared by its base name.
  if (method.ends_with(".save") || method.ends_with(".delete") || base == "settings.update")
    return ResourceKind::configuration;
  if (one_of(method, {"groups.create", "groups.rename", "mcp.host_move", "mcp.host_create", "mcp.host_rename",
                      "mcp.host_delete", "mcp.host_update", "mcp.group_create", "mcp.logs.source.update"}))
    return ResourceKind::configuration;
  // An edit that was not applied falls through to no event.
  if (base == "groups.edit_tree" && applied(result)) return ResourceKind::configuration;
  // Reached by reads such as hosts.list, but also by hosts.import, trust.accept and
  // configuration.restore.
  return std::nullopt;
}

// The restore and the "sync." names are matched with the desktop prefix stripped, the list of
// lock-free names without that. So "mcp.desktop.sync.x" takes no lock, but
// "mcp.desktop.events.wait" takes the shared one. Any name not covered here, even an unknown one,
// is shared.
Lock restore_lock(std::string_view method) {
  if (base_name(method) == "configuration.restore") return Lock::exclusive;
  if (base_name(method).starts_with("sync.")) return Lock::none;
  if (one_of(method, {"mcp.wait", "snapshot", "events.wait", "mcp.logs.read", "snapshot.sync", "transfers.get",
                      "monitor.sample", "monitor.release", "mcp.transfer.get"}))
    return Lock::none;
  return Lock::shared;
}

}  // namespace oracle

// ---- What the entries make of a call ----

struct Effects {
  // The defaults stand for a call without effects: no wake-up and no kind to publish.
  bool wake = false;
  std::optional<ResourceKind> publish;
};

// Goes through the entries' two steps in the order of a successful call. Only before_call is given
// the params and only after_success the result, so whatever the params decide has to travel in the
// value between them.
Effects effects(std::string_view method, const Json& params, const Json& result) {
  const auto before = dispatch::before_call(dispatch::find_method(method), method, params);
  const auto after = dispatch::after_success(before, result);
  return {after.wake, after.publish};
}

// Passes the full name along with the entry, so that a wrapped call can get the lock of the method
// it wraps.
Lock lock_of(std::string_view method) { return dispatch::restore_lock(dispatch::find_method(method), method); }

// A name some built family serves (itself, or wrapped in a desktop action).
bool served(std::string_view method) {
  // An entry without a sync or async function is only reserved, and a prefix entry does not prove
  // that this exact name exists. Neither counts as served, so the case tests then check the lists
  // alone.
  const Method* entry = dispatch::find_method(oracle::base_name(method));
  return entry && (entry->sync || entry->async) && !entry->prefix;
}

// Keeps pointers into the tables and copies no entry. This relies on each table being a view of
// storage that outlives the loop. Sorting by name makes the listing independent of the table order
// and puts equal names side by side for the uniqueness test.
std::vector<const Method*> all_entries() {
  std::vector<const Method*> entries;
  for (auto table : dispatch::method_tables())
    for (const auto& m : table) entries.push_back(&m);
  std::sort(entries.begin(), entries.end(), [](const Method* a, const Method* b) { return a->name < b->name; });
  return entries;
}

// A name an entry serves: its own, or one under its prefix.
std::string sample_name(const Method& m) { return m.prefix ? std::string(m.name) + "x" : std::string(m.name); }

// ---- The listing ----

std::string_view access_name(Access access) {
  // No default branch, so that a compiler can warn when a new access value has no name here. The
  // final "?" is reached only by a value outside the enumeration.
  switch (access) {
    case Access::admin:
      return "admin";
    case Access::open:
      return "open";
    case Access::capability:
      return "capability";
    case Access::agent:
      return "agent";
    case Access::full_agent:
      return "full_agent";
  }
  return "?";
}

std::string_view runs_name(const Method& m) {
  // Tested before the switch because runs says nothing useful about an entry that has no function
  // to run.
  if (!m.sync && !m.async) return "reserved";
  switch (m.runs) {
    case Runs::worker:
      return "worker";
    case Runs::run:
      return "run";
    case Runs::database:
      return "database";
    case Runs::async:
      return "async";
  }
  return "?";
}

std::string lock_name(const Method& m) {
  // A wrapping entry has no fixed lock to print, as it depends on the method being wrapped.
  if (m.wraps) return "as-wrapped";
  std::string name = m.lock == Lock::shared ? "shared" : m.lock == Lock::exclusive ? "exclusive" : "none";
  // Shown as a suffix so that a change of this flag alone also alters the golden text, for example
  // "exclusive+desktop".
  if (m.lock_wrapped) name += "+desktop";
  return name;
}

std::string_view kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::configuration:
      return "configuration";
    case ResourceKind::workspace:
      return "workspace";
    case ResourceKind::connections:
      return "connections";
    case ResourceKind::sessions:
      return "sessions";
    case ResourceKind::transfers:
      return "transfers";
    case ResourceKind::notifications:
      return "notifications";
    case ResourceKind::recordings:
      return "recordings";
  }
  return "?";
}

// A conditional wake-up prints the name of its rule, so exchanging one rule for another shows up
// in the golden text.
std::string wake_name(const Method& m) {
  switch (m.wake.when) {
    case dispatch::Wake::When::never:
      return "-";
    case dispatch::Wake::When::always:
      return "wake";
    case dispatch::Wake::When::rule:
      return "wake if " + std::string(m.wake.rule);
  }
  return "?";
}

// An entry that never publishes is a dash, whatever its kind field holds. Otherwise the kind comes
// first, then the rule and the desktop mark where they apply.
std::string publish_name(const Method& m) {
  const auto& p = m.publish;
  if (p.when == dispatch::Publish::When::never) return "-";
  std::string name(kind_name(p.kind));
  if (p.when == dispatch::Publish::When::rule) name += " if " + std::string(p.rule_name);
  if (p.wrapped) name += " +desktop";
  return name;
}

// Writes one line for each entry under a header with the same column widths, so both sets of
// widths must change together. A width is a minimum: a longer value is not cut but pushes the rest
// of its line to the right.
std::string listing() {
  std::ostringstream out;
  out << std::left;
  out << std::setw(28) << "# name" << std::setw(7) << "match" << std::setw(24) << "access" << std::setw(10) << "runs"
      << std::setw(19) << "lock" << std::setw(34) << "wake" << std::setw(36) << "publish"
      << "params\n";
  for (const Method* m : all_entries()) {
    // Joined into one string before it is written, because setw pads only the next item. Written
    // separately, the capability would land outside the padded column.
    std::string access(access_name(m->access));
    if (!m->capability.empty()) access += ":" + std::string(m->capability);
    out << std::setw(28) << m->name << std::setw(7) << (m->prefix ? "prefix" : "exact") << std::setw(24) << access
        << std::setw(10) << runs_name(*m) << std::setw(19) << lock_name(*m) << std::setw(34) << wake_name(*m)
        << std::setw(36) << publish_name(*m) << m->params << "\n";
  }
  return out.str();
}

TEST(MethodEntries, ListingMatchesTheGoldenText) {
  const std::string path = std::string(TARNO_GOLDEN_DIR) + "/method_entries.txt";
  const std::string text = listing();
  // Setting the variable to any value, even "0", rewrites the golden file. The test then reads the
  // new text back and compares it as usual.
  if (std::getenv("TARNO_UPDATE_GOLDEN")) {
    // The temporary stream is closed at the end of this statement, which puts the text on disk
    // before the file is opened again for reading.
    std::ofstream(path) << text;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "set TARNO_UPDATE_GOLDEN=1 to rewrite " << path;
}

// Compares neighbours, which works because all_entries sorts by name. An exact entry and a prefix
// entry may share a name; two of the same sort may not.
TEST(MethodEntries, NamesAndPrefixesAreUnique) {
  auto entries = all_entries();
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_FALSE(entries[i - 1]->name == entries[i]->name && entries[i - 1]->prefix == entries[i]->prefix)
        << entries[i]->name;
}

// ---- Every entry against the lists ----

TEST(MethodEntries, AdminNamesAreTheDesktops) {
  // The count guards the list itself, so a name dropped from it or added to it by accident is
  // noticed. An admin entry that is not on the list does not fail here, but it does change the
  // listing.
  ASSERT_EQ(oracle::kAdminList.size(), 36u);
  for (auto name : oracle::kAdminList) {
    const Method* entry = dispatch::find_method(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->access, Access::admin) << name;
  }
}

// Tries each entry that has a function under its plain name and as a desktop action. Each name
// meets 5 results and 4 sets of params, so 20 combinations are compared with the lists.
TEST(MethodEntries, EffectsFollowTheLists) {
  ASSERT_EQ(oracle::kWakeList.size(), 37u);
  // These cover the shapes the rules tell apart: results that are no object, an object without
  // "applied", and both values of it. The params below do the same for a missing, a matching, a
  // different and a non-string scope.
  const Json results[] = {Json(true), Json::object(), Json::array(), Json{{"applied", true}}, Json{{"applied", false}}};
  const Json params[] = {Json::object(), Json{{"scope", "terminal"}}, Json{{"scope", "database"}}, Json{{"scope", 3}}};
  for (const Method* m : all_entries()) {
    if (!m->sync && !m->async) continue;  // a reserved name never succeeds
    // A prefix entry is tried with an "x" added, as its own name is only the start of the names it
    // serves.
    for (const std::string& name : {sample_name(*m), std::string(oracle::kDesktopAction) + sample_name(*m)}) {
      for (const auto& result : results) {
        for (const auto& p : params) {
          const auto got = effects(name, p, result);
          EXPECT_EQ(got.wake, oracle::wakes_cloud(name, p, result)) << name << " " << result << " " << p;
          EXPECT_EQ(got.publish, oracle::published_kind(name, result)) << name << " " << result;
        }
      }
    }
  }
}

TEST(MethodEntries, RestoreLockFollowsTheList) {
  for (const Method* m : all_entries()) {
    // A wrapping entry has no lock of its own to compare. The wrapped names built from the other
    // entries, and the wrapped restore below, test that path.
    if (m->wraps) continue;
    for (const std::string& name : {sample_name(*m), std::string(oracle::kDesktopAction) + sample_name(*m)})
      EXPECT_EQ(lock_of(name), oracle::restore_lock(name)) << name;
  }
  EXPECT_EQ(lock_of("configuration.restore"), Lock::exclusive);
  EXPECT_EQ(lock_of("mcp.desktop.configuration.restore"), Lock::exclusive);
  // A name that no entry serves still takes the shared lock, as the list's last rule says.
  EXPECT_EQ(lock_of("no.such.method"), Lock::shared);
}

// ---- The rules, case by case ----
// Each case holds for the lists; where a built family serves the name, the
// entries give the same.

const Json kApplied = {{"applied", true}};
const Json kNotApplied = {{"applied", false}};

// The pairs of plain and wrapped names matter most. settings.update publishes in both forms, while
// exec.start and mcp.host_move lose their event when wrapped.
TEST(CallRules, PublishedKinds) {
  struct Case {
    std::string method;
    Json result;
    std::optional<ResourceKind> kind;
  };
  // An empty optional, which compares equal only to a result that names no kind.
  const std::optional<ResourceKind> none;
  const Case cases[] = {
      {"hosts.save", Json(true), ResourceKind::configuration},
      {"hosts.import", Json(true), none},
      {"settings.update", Json::object(), ResourceKind::configuration},
      {"mcp.desktop.settings.update", Json::object(), ResourceKind::configuration},
      {"grants.delete", Json(true), ResourceKind::configuration},
      {"groups.create", Json(true), ResourceKind::configuration},
      {"groups.edit_tree", kApplied, ResourceKind::configuration},
      {"groups.edit_tree", kNotApplied, none},
      {"mcp.desktop.groups.edit_tree", kApplied, ResourceKind::configuration},
      {"transfer_batches.cancel", Json(true), ResourceKind::transfers},
      {"transfer_batches.list", Json::array(), none},
      {"transfer_batches.", Json(true), ResourceKind::transfers},
      {"transfers.start", Json(true), ResourceKind::transfers},
      {"mcp.transfer.cancel", Json(true), ResourceKind::transfers},
      {"terminal.input", Json(true), ResourceKind::sessions},
      {"terminal.anything", Json(true), ResourceKind::sessions},
      {"exec.start", Json(true), ResourceKind::sessions},
      {"mcp.desktop.exec.start", Json(true), none},
      {"mcp.android.shell.open", Json(true), ResourceKind::sessions},
      {"serial.resize", Json(true), ResourceKind::sessions},
      {"mcp.desktop.tunnels.start", Json(true), ResourceKind::connections},
      {"tunnels.stop", Json(true), ResourceKind::connections},
      {"auth.respond", Json(true), ResourceKind::connections},
      {"redis.open", Json(true), ResourceKind::sessions},
      {"redis.profile.save", Json(true), ResourceKind::configuration},
      {"mcp.host_move", Json(true), ResourceKind::configuration},
      {"mcp.desktop.mcp.host_move", Json(true), none},
      {"hosts.list", Json::array(), none},
      {"trust.accept", Json(true), none},
      {"configuration.restore", Json(true), none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oracle::published_kind(c.method, c.result), c.kind) << c.method;
    if (served(c.method)) {
      // Empty params are enough here, since the kind depends only on the name and the result.
      EXPECT_EQ(effects(c.method, Json::object(), c.result).publish, c.kind) << c.method;
    }
  }
}

// Waking the cloud and publishing are separate effects. settings.update and grants.save publish a
// configuration change without a wake-up, while hosts.import and trust.revoke wake the cloud and
// publish nothing.
TEST(CallRules, CloudWakeUps) {
  struct Case {
    std::string method;
    Json params;
    Json result;
    bool wakes;
  };
  const Case cases[] = {
      {"hosts.save", Json::object(), Json(true), true},
      {"hosts.import", Json::object(), Json(true), true},
      {"mcp.desktop.hosts.save", Json::object(), Json(true), true},
      {"settings.update", Json::object(), Json::object(), false},
      {"identities.save", Json::object(), Json::object(), true},
      {"identities.delete", Json::object(), Json(true), true},
      {"grants.save", Json::object(), Json::object(), false},
      {"groups.edit_tree", Json::object(), kApplied, true},
      {"groups.edit_tree", {{"scope", "terminal"}}, kApplied, true},
      {"groups.edit_tree", {{"scope", 3}}, kApplied, true},
      {"groups.edit_tree", {{"scope", "database"}}, kApplied, false},
      {"groups.edit_tree", Json::object(), kNotApplied, false},
      {"mcp.database.profile.delete", Json::object(), Json(true), true},
      {"logs.source.configure", Json::object(), Json(true), true},
      {"trust.revoke", Json::object(), Json(true), true},
      {"trust.list", Json::object(), Json::array(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oracle::wakes_cloud(c.method, c.params, c.result), c.wakes) << c.method << c.params;
    if (served(c.method)) {
      EXPECT_EQ(effects(c.method, c.params, c.result).wake, c.wakes) << c.method << c.params;
    }
  }
}

// The names in the second loop lie close to the lock-free ones: monitor.terminate beside
// monitor.sample, and the wrapped events.wait beside the plain one. They would catch a rule that
// matched by prefix where it should compare whole names.
TEST(CallRules, LockFreeNames) {
  for (const char* name : {"events.wait", "mcp.wait", "snapshot", "snapshot.sync", "sync.status", "mcp.desktop.sync.x",
                           "monitor.sample", "monitor.release", "transfers.get", "mcp.transfer.get", "mcp.logs.read"}) {
    EXPECT_EQ(oracle::restore_lock(name), Lock::none) << name;
    EXPECT_EQ(lock_of(name), Lock::none) << name;
  }
  for (const char* name : {"configuration.restore", "hosts.list", "mcp.desktop.events.wait", "monitor.terminate"}) {
    // Only the absence of a lock is ruled out here, because the group mixes the exclusive restore
    // with names that take the shared lock.
    EXPECT_NE(oracle::restore_lock(name), Lock::none) << name;
    EXPECT_NE(lock_of(name), Lock::none) << name;
  }
}

}  // namespace
