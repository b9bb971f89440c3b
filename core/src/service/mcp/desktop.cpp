// mcp.desktop.*: the desktop's own actions for an agent whose grant has
// full access. Most words call the desktop operation of the same subject
// and shape its answer for an agent (pages of 10, counts instead of lists);
// the file-bound words (Finder, the configuration backup, the drafts) check
// the grant again for their target and roots. Words this file does not
// serve go to the configuration half.
#include "service/mcp/desktop.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/cloud.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/proxies.hpp"
#include "tarno/kernel/child_reaper.hpp"
#include "tarno/kernel/process.hpp"

namespace tarno::core::service::mcp_desktop {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::Result;
using json::Value;
using protocol::RpcError;

namespace {

// Turns an agent's action word into a call of the desktop operation behind it and reshapes the
// answer. action() cuts the method prefix off and tries the sync words, the drafts and then the
// words served here; whatever is left goes to configuration(). Many handlers reach the desktop
// through desktop(), which finds the method in the dispatch table and runs it with the agent's
// token and caller on the pool its entry names. The file-bound words here first pass local_path(),
// which checks the capability and then bounds the path by the grant's roots. The test seam is the
// one piece of shared state: cloud(), authorize() and scope_grant() consult it.
constexpr std::string_view kPrefix = "mcp.desktop.";
constexpr std::size_t kPageSize = 10;
constexpr std::size_t kSampleLimit = 8'192;
// In bytes: 4 * 1024 * 1024, so a backup of exactly 4 MiB is still accepted.
constexpr std::size_t kRestoreLimit = 4'194'304;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

std::mutex seam_lock;
TestSeam& seam_slot() {
  static TestSeam seam;
  return seam;
}

// ---- Sync ----

asio::awaitable<Result> cloud(const Call& call, std::string method, Value params) {
  if (const auto& seam = test_seam(); seam.cloud) co_return seam.cloud(method, params);
  auto calling = service::cloud_rpc(*call.core, std::move(method), std::move(params));
  co_return co_await std::move(calling);
}

// Signing out needs the `confirm` flag and runs under another method name with empty parameters,
// so nothing the agent sent travels along. sync.status and sync.conflicts are two views of one
// sync.status answer; the other words pass through under their own name.
asio::awaitable<Result> sync_action(const Call& call, std::string_view word) {
  if (word == "sync.sign_out") {
    if (!dispatch::flag_param(call.params, "confirm"))
      co_return fail("invalid_input", "Confirm signing out of this Mac.");
    co_return co_await cloud(call, "sync.oauth.sign_out", Value::object());
  }
  const bool status = word == "sync.status" || word == "sync.conflicts";
  // A named local, not a conditional temporary: GCC 12 destroys such a
  // temporary of a co_await expression twice.
  std::string method(status ? std::string_view("sync.status") : word);
  auto answer = co_await cloud(call, std::move(method), call.params);
  // Errors and the answers of the plain words go back untouched; the reshaping below is for the
  // two status views.
  if (!answer || !status) co_return answer;
  // The conflicts are copied out here, before the answer is moved into `out` and the member is
  // erased. Taking them later would find nothing to count.
  auto conflicts = array(dispatch::member(*answer, "conflicts"));
  if (word == "sync.conflicts") co_return page(std::move(conflicts), call.params);
  Value out = std::move(*answer);
  if (out.is_object()) {
    out.erase("conflicts");
    out.erase("identities");
  } else {
    // An answer that is no object has no members to keep, so it is replaced: assigning
    // conflict_count by key needs an object.
    out = Value::object();
  }
  out["conflict_count"] = conflicts.size();
  co_return out;
}

// ---- Authentication and tests ----

asio::awaitable<Result> auth_cancel(const Call& call) {
  auto id = required(call.params, "challenge_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The desktop's cancel answers true for an id it does not hold as well.
  auto cancelled = connections::cancel_ssh_auth(*call.core, Value{{"challenge_id", *id}});
  auto done = co_await std::move(cancelled);
  // An error is passed on, while a success is answered with a plain true whatever value the cancel
  // itself gave.
  if (!done) co_return done;
  co_return Value(true);
}

asio::awaitable<Result> hosts_test(const Call& call) {
  auto id = required(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The job holds its own reference to the core, so the core outlives the load even if this
  // coroutine is gone before the job runs.
  auto core = call.core->shared_from_this();
  auto loading = blocking::run([core, id = *id] { return connections::host(*core, id); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(failure(loaded.error()));
  std::optional<std::string> password;
  // A missing password, or one that is not a string, leaves the option empty instead of failing
  // the call.
  if (const auto& p = dispatch::member(call.params, "password"); p.is_string()) password = p.get<std::string>();
  auto testing = connections::test_host(*call.core, std::move(*loaded), std::move(password));
  co_return co_await std::move(testing);
}

// Tests a saved proxy: the agent names it by id, and the profile loaded from the core goes into
// the request, not one the agent supplies. The profile is loaded before target_address is read, so
// an id that fails to load is reported ahead of a missing address.
asio::awaitable<Result> proxies_test(const Call& call) {
  auto id = required(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = call.core->shared_from_this();
  auto loading = blocking::run([core, id = *id] { return proxies::proxy_profile(*core, id); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(failure(loaded.error()));
  auto address = required(call.params, "target_address");
  if (!address) co_return std::unexpected(std::move(address.error()));
  Value request = {{"proxy", json::to_value(*loaded)},
                   {"target_address", *address},
                   {"target_port", dispatch::member(call.params, "target_port")},
                   {"mcp_use_saved_route", true}};
  auto testing = proxies::test_proxy(*call.core, std::move(request));
  co_return co_await std::move(testing);
}

// ---- Local files ----

// The canonical local path of `path` under the grant's roots, after the
// local check for `capability`.
asio::awaitable<std::expected<std::string, RpcError>> local_path(const Call& call, std::string_view capability,
                                                                 bool allow_missing) {
  // The capability check comes before the path is read, so an agent without the capability learns
  // nothing about its path from the error.
  if (auto allowed = authorize(call, "local", capability); !allowed) co_return std::unexpected(allowed.error());
  auto path = required(call.params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto resolving = file_access::access(*call.core, "local");
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // `allow_missing` is true for the export, whose file does not exist yet, and false for reveal
  // and restore, which need an existing item. Callers must use the path returned here and not the
  // parameter, since this is the one that was checked against the roots.
  auto scoping = file_access::scope_path(std::move(*path), scope_grant(call), std::move(*access), allow_missing);
  co_return co_await std::move(scoping);
}

asio::awaitable<Result> finder_reveal(const Call& call) {
  auto path = co_await local_path(call, "files.read", false);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The desktop's file manager shows the item's folder. The opener is
  // started and waited for through the daemon's child reaper, which would
  // otherwise take its exit status first and a refusal would pass for a
  // reveal.
  kernel::ProcessOptions options;
  // For "/home/u/a.txt" the opener gets "/home/u". The path is an argument of its own, so spaces
  // in it need no quoting.
  options.argv = {"xdg-open", std::filesystem::path(*path).parent_path().string()};
  // The three null streams keep the opener off the daemon's own input and output.
  options.in = kernel::Stdio::null();
  options.out = kernel::Stdio::null();
  options.err = kernel::Stdio::null();
  auto spawning = kernel::spawn_process(std::move(options));
  auto child = co_await std::move(spawning);
  // Two failures are told apart: an opener that could not be started is operation_failed, and one
  // that ran but exited without success is finder_unavailable.
  if (!child) co_return fail("operation_failed", child.error().message);
  auto waiting = child->wait();
  const kernel::ExitStatus status = co_await std::move(waiting);
  if (!status.success()) co_return fail("finder_unavailable", "Finder did not accept the reveal request.");
  Value answer{{"path", *path}, {"revealed", true}};
  co_return answer;
}

// Writes the desktop's configuration export to a new local file. The path is checked first, so a
// refused path costs no export, and the file is written on the blocking pool because disk work
// would hold up the coroutine's thread. The answer's `bytes` is the length of the indented JSON
// text written.
asio::awaitable<Result> configuration_export(const Call& call) {
  auto path = co_await local_path(call, "files.write", true);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto exported = co_await desktop(call, "configuration.export", Value::object());
  if (!exported) co_return exported;
  // The path is copied into the job, not moved, because the answer below still names it.
  auto writing = blocking::run([p = *path, text = exported->dump(2)]() -> std::expected<std::size_t, RpcError> {
    // Create-only, and readable by the user alone: the backup holds the
    // whole configuration.
    if (auto written = files::write_new(p, text, 0600); !written) return std::unexpected(failure(written.error()));
    return text.size();
  });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(failure(written.error()));
  Value answer{{"path", *path}, {"bytes", *written}};
  co_return answer;
}

// Reads and parses a backup, holding at most one byte more than the limit in memory. It blocks, so
// configuration_restore() runs it on the blocking pool.
std::expected<Value, RpcError> read_backup(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(RpcError("operation_failed", std::error_code(errno, std::generic_category()).message()));
  // The extra byte is what reveals an oversized file: one of 5,000,000 bytes fills the buffer with
  // 4,194,305 bytes and is refused below, without its size being asked for first.
  std::string bytes(kRestoreLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read with the fail and eof bits set, which is the
  // normal case here. Testing fail() would refuse every backup within the limit; bad() reports
  // real read errors.
  if (in.bad()) return std::unexpected(RpcError("operation_failed", "The backup could not be read."));
  // Cuts the zero padding off: after a 100-byte file the buffer shrinks to 100 bytes. Left in, the
  // zeros would make the JSON invalid.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kRestoreLimit)
    return std::unexpected(RpcError("operation_failed", "The backup exceeds the restore limit."));
  // Exceptions are switched off, so malformed text, an empty file included, comes back as a
  // discarded value and is turned into an error below.
  Value parsed = Value::parse(bytes, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(RpcError("operation_failed", "The backup is not valid JSON."));
  return parsed;
}

asio::awaitable<Result> configuration_restore(const Call& call) {
  auto path = co_await local_path(call, "files.read", false);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto reading = blocking::run([p = *path] { return read_backup(p); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(failure(read.error()));
  // The agent's `confirm` is handed on as a flag next to the parsed backup; the restore operation
  // receives it and this function does not act on it.
  Value params = {{"backup", std::move(*read)}, {"confirm", dispatch::flag_param(call.params, "confirm")}};
  co_return co_await desktop(call, "configuration.restore", std::move(params));
}

// ---- Workspace ----

Value window_summary(const Value& window) {
  return {{"id", dispatch::member(window, "id")},
          {"parked", dispatch::member(window, "parked")},
          {"active_tab_id", dispatch::member(window, "active_tab_id")},
          {"tab_count", array(dispatch::member(window, "tabs")).size()}};
}

// Pages the window summaries of a snapshot. Each call works on the snapshot or command answer it
// just got, so instance_id and revision are sent along to say which state the page was cut from.
Value windows_page(const Value& snapshot, const Value& params) {
  std::vector<Value> summaries;
  for (const auto& window : array(dispatch::member(snapshot, "windows"))) summaries.push_back(window_summary(window));
  Value out = page(std::move(summaries), params);
  out["instance_id"] = dispatch::member(snapshot, "instance_id");
  out["revision"] = dispatch::member(snapshot, "revision");
  return out;
}

asio::awaitable<Result> workspace_action(const Call& call, std::string_view word) {
  if (word == "workspace.command") {
    auto applied = co_await desktop(call, "workspace.command", call.params);
    if (!applied) co_return applied;
    // The command's answer is read like a snapshot, so the agent gets the windows as they stand
    // after the command. `offset` in the same parameters picks the page.
    co_return windows_page(*applied, call.params);
  }
  // Set for workspace.tabs alone; further down an empty value selects the window list. The id is
  // required before the snapshot is taken, so a missing one fails early.
  std::optional<std::string> window_id;
  if (word == "workspace.tabs") {
    auto id = required(call.params, "window_id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    window_id = std::move(*id);
  }
  auto snapshot = co_await desktop(call, "workspace.snapshot", Value::object());
  if (!snapshot) co_return snapshot;
  if (!window_id) co_return windows_page(*snapshot, call.params);
  for (const auto& window : array(dispatch::member(*snapshot, "windows"))) {
    // Compared as JSON values, so a window whose id is not a string does not match.
    if (dispatch::member(window, "id") != Value(*window_id)) continue;
    Value out = page(array(dispatch::member(window, "tabs")), call.params);
    out["view"] = dispatch::member(window, "view");
    out["active_tab_id"] = dispatch::member(window, "active_tab_id");
    out["right_tab_ids"] = dispatch::member(window, "right_tab_ids");
    out["revision"] = dispatch::member(*snapshot, "revision");
    co_return out;
  }
  co_return fail("not_found", "The window is unavailable.");
}

// ---- Log parsers ----

asio::awaitable<Result> parser_action(const Call& call, std::string_view word) {
  if (word == "logs.parser.delete") co_return co_await desktop(call, word, call.params);
  // The call is const, so the edits below work on a copy. Parameters that are no object become an
  // empty one, which keeps the assignment by key valid.
  Value params = call.params.is_object() ? call.params : Value::object();
  // The operation thus finds a `parser` member in every case, null when the agent left it out.
  if (!params.contains("parser")) params["parser"] = nullptr;
  if (Value& parser = params["parser"]; parser.is_object()) {
    // Drops members the agent sent as null, so {"id": null, "name": "x"} becomes {"name": "x"}.
    // erase() returns the next element; advancing the erased iterator would be invalid.
    for (auto it = parser.begin(); it != parser.end();) it = it->is_null() ? parser.erase(it) : std::next(it);
  }
  // These two members do not reach the desktop operation, whatever the agent sent for them.
  params.erase("source_id");
  params.erase("update_shared");
  // The limit counts bytes, not characters: a sample of 8192 bytes passes and one of 8193 is
  // refused. Without a string sample there is nothing to measure, and the call goes on.
  if (const auto& sample = dispatch::member(params, "sample");
      sample.is_string() && sample.get_ref<const std::string&>().size() > kSampleLimit)
    co_return fail("invalid_input", "Use a log preview sample of up to 8192 bytes.");
  co_return co_await desktop(call, word, std::move(params));
}

// The words are listed one by one instead of matched by prefix, so an unlisted "sync." word falls
// through to configuration() and ends as an unknown action. A new sync word has to be added here.
bool is_sync(std::string_view word) {
  return word == "sync.status" || word == "sync.conflicts" || word == "sync.pause" || word == "sync.resume" ||
         word == "sync.now" || word == "sync.lock" || word == "sync.unlock" || word == "sync.resolve" ||
         word == "sync.sign_out";
}

bool is_draft(std::string_view word) {
  return word == "documents.list" || word == "documents.read" || word == "documents.put" || word == "documents.delete";
}

}  // namespace

// The elements are copies, so callers may move them into an answer while the source value stays
// whole.
std::vector<Value> array(const Value& value) {
  if (!value.is_array()) return {};
  return value.get<std::vector<Value>>();
}

// With 25 elements, offset 10 gives elements 10 to 19 and next_offset 20; offset 20 gives the last
// five and null. With exactly 20 elements, offset 10 already answers null, so no empty page
// follows a full last one.
Value page(std::vector<Value> list, const Value& params) {
  const std::uint64_t offset = dispatch::unsigned_param(params, "offset").value_or(0);
  // Clamping the offset to the list size before any addition keeps start + kPageSize from
  // overflowing. Offset 40 into 25 elements gives no items and a null next_offset.
  const std::size_t start = offset < list.size() ? static_cast<std::size_t>(offset) : list.size();
  const std::size_t end = std::min(start + kPageSize, list.size());
  Value items = Value::array();
  for (std::size_t i = start; i < end; ++i) items.push_back(std::move(list[i]));
  Value next = start + kPageSize < list.size() ? Value(start + kPageSize) : Value(nullptr);
  return {{"items", std::move(items)}, {"next_offset", std::move(next)}};
}

asio::awaitable<Result> desktop(const Call& call, std::string_view method, Value params) {
  const dispatch::Method* entry = dispatch::find_method(method);
  // Entries that serve a whole prefix are refused, as are unknown methods and entries without a
  // handler, so a call from here names one exact desktop operation.
  if (!entry || entry->prefix || (!entry->sync && !entry->async))
    co_return fail("unknown_action", "Unknown workspace action.");
  Call inner;
  inner.core = call.core;
  inner.token = call.token;
  inner.method = std::string(method);
  inner.params = std::move(params);
  inner.caller = call.caller;
  // Read from the new parameters, not the agent's original ones; without a string target the
  // operation runs against "local".
  const auto& target = dispatch::member(inner.params, "target");
  inner.target = target.is_string() ? target.get<std::string>() : std::string("local");
  if (entry->async) co_return co_await entry->async(std::move(inner));
  // A worker entry runs right here on the current thread. The others may block and are handed to a
  // pool below.
  if (entry->runs == dispatch::Runs::worker) co_return entry->sync(inner);
  // Holds the core until the pool job has finished with it, and `inner` moves into the job, so the
  // job depends on nothing in this coroutine's frame.
  auto owner = call.core->shared_from_this();
  auto run = [owner, handler = entry->sync, inner = std::move(inner)]() mutable { return handler(inner); };
  if (entry->runs == dispatch::Runs::run) {
    auto job = blocking::run(std::move(run));
    auto done = co_await std::move(job);
    if (!done) co_return std::unexpected(failure(done.error()));
    co_return std::move(*done);
  }
  // What is left are the database entries, which go to their own queue instead of the general
  // blocking pool.
  auto job = blocking::database(std::move(run));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

std::expected<std::string, RpcError> required(const Value& params, std::string_view key) {
  auto text = service::string(params, key);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

std::expected<void, RpcError> authorize(const Call& call, std::string_view target, std::string_view capability) {
  if (test_seam().roots) return {};
  return permissions::authorize(*call.grant(), call.token, target, capability);
}

protocol::Grant scope_grant(const Call& call) {
  // Works on a copy, so replacing the roots for a test leaves the call's own grant as it was.
  protocol::Grant grant = *call.grant();
  if (const auto& roots = test_seam().roots) grant.roots = *roots;
  return grant;
}

void set_test_seam(TestSeam seam) {
  std::lock_guard lock(seam_lock);
  seam_slot() = std::move(seam);
}

const TestSeam& test_seam() { return seam_slot(); }

asio::awaitable<Result> action(Call call) {
  // The method must start with the prefix, as it does when dispatched through the entry below;
  // substr() throws on a shorter name. `word` and `call` live in this coroutine's frame, which
  // keeps the views and references given to the handlers valid while they are suspended.
  const std::string word = call.method.substr(kPrefix.size());
  if (is_sync(word)) co_return co_await sync_action(call, word);
  if (is_draft(word)) co_return co_await draft(call, word);
  if (word == "auth.respond") {
    auto responding = connections::respond_ssh_auth(*call.core, call.params);
    co_return co_await std::move(responding);
  }
  if (word == "auth.cancel") co_return co_await auth_cancel(call);
  if (word == "hosts.test") co_return co_await hosts_test(call);
  if (word == "proxies.test") co_return co_await proxies_test(call);
  if (word == "finder.reveal") co_return co_await finder_reveal(call);
  if (word == "workspace.list" || word == "workspace.tabs" || word == "workspace.command")
    co_return co_await workspace_action(call, word);
  if (word == "logs.parser.preview" || word == "logs.parser.save" || word == "logs.parser.delete")
    co_return co_await parser_action(call, word);
  if (word == "configuration.export") co_return co_await configuration_export(call);
  if (word == "configuration.restore") co_return co_await configuration_restore(call);
  // The last stop: configuration() also answers unknown_action for a word nobody serves.
  co_return co_await configuration(call, word);
}

}  // namespace tarno::core::service::mcp_desktop

namespace tarno::core::service::dispatch {
namespace {

// The one entry of every desktop action. Each success counts as the desktop
// method it wraps where that method's entry says so (events, wakes and the
// restore lock).
constexpr Method kMethods[] = {
    [] {
      // The factory has no argument for `wraps`, so a lambda sets it on the finished entry; it
      // runs at compile time because the table is constexpr.
      Method m = async_prefix_method<mcp_desktop::action>("mcp.desktop.", Access::full_agent);
      m.wraps = true;
      return m;
    }(),
};

}  // namespace

std::span<const Method> mcp_desktop_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
