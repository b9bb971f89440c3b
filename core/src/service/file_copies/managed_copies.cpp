// The file_copies.* family: the dispatch every method shares (the copy's
// gate, its record, an agent's owner and scope checks), the creation and
// saving of records, the list, summary, disk usage and deletion of
// copies, and the method table.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "copies.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::file_copies {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::RpcError;
namespace mc = managed_copies;

RpcError invalid_copy() { return RpcError::localized("invalid_input", "files.copy.invalid"); }

// Two checks answer with this: managed_copy_context when the target's endpoint is no longer the
// recorded one, and check_copy_scope when the recorded path now resolves to another.
RpcError context_changed() {
  return RpcError::localized("source_context_changed",
                             "core.connection.settings.changed.reload.the.directory.897a16c8");
}

std::filesystem::path copies_directory(const Core& core) { return core.data_dir() / "FileCopies"; }

// The job holds its own shared reference to the core and its own copy of the target, so neither
// depends on the awaiting coroutine's frame while the job runs.
asio::awaitable<std::expected<std::string, RpcError>> context_of(Core& core, std::string target) {
  auto job = blocking::database(
      [core = core.shared_from_this(), target] { return file_access::transfer_source_context(*core, target); });
  auto context = co_await std::move(job);
  if (!context) co_return std::unexpected(failure(context.error()));
  co_return std::move(*context);
}

// Compares the target's present context with the recorded one and, on a match, returns the present
// one, whose runtime part can differ from that in the record.
asio::awaitable<std::expected<std::string, RpcError>> managed_copy_context(Core& core, const ManagedCopy& copy) {
  auto computing = context_of(core, copy.target);
  auto current = co_await std::move(computing);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The runtime part before the first colon changes with every start of
  // the daemon; the endpoint after it is what the copy is bound to.
  const auto now = current->find(':'), then = copy.context.find(':');
  // Only the text after the first colon counts: "a1:host:22" and "b7:host:22" match, as both leave
  // "host:22". Two contexts without a colon carry no endpoint and count as the same; one with a
  // colon and one without do not match.
  const bool same = now != std::string::npos && then != std::string::npos
                        ? std::string_view(*current).substr(now + 1) == std::string_view(copy.context).substr(then + 1)
                        : now == std::string::npos && then == std::string::npos;
  if (!same) co_return std::unexpected(context_changed());
  co_return std::move(*current);
}

// The record becomes text before the job starts, so a copy that cannot be serialized fails without
// touching the store. The answer is built from the same copy, and only once the write has
// succeeded.
asio::awaitable<Answer> write_managed_copy(Core& core, ManagedCopy copy) {
  auto text = mc::record_text(copy);
  if (!text) co_return std::unexpected(failure(text.error()));
  auto job = blocking::database([core = core.shared_from_this(), id = copy.id, text = std::move(*text)] {
    return core->store().put_text(mc::kKind, id, text);
  });
  if (auto written = co_await std::move(job); !written) co_return std::unexpected(failure(written.error()));
  co_return mc::record_value(copy);
}

// Deletes one entry, or with tree set everything below it as well, on a blocking thread.
asio::awaitable<std::expected<void, protocol::Error>> remove_path(std::filesystem::path path, bool tree) {
  auto job = kernel::spawn_blocking([path = std::move(path), tree]() -> std::expected<void, protocol::Error> {
    std::error_code ec;
    if (tree)
      std::filesystem::remove_all(path, ec);
    else
      std::filesystem::remove(path, ec);
    // A path that is already gone counts as removed, so a deletion that stopped half way can be
    // repeated.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(protocol::Error::system(ec));
    return {};
  });
  auto done = co_await std::move(job);
  // This is the failure of the job itself; the outcome of the removal is the inner value returned
  // below.
  if (!done) co_return std::unexpected(protocol::Error(done.error().message));
  co_return std::move(*done);
}

// Decides from the record and the grant alone, without resolving the path on the target, which
// lets list_copies run it over each record. A copy without an owner, as made by a call without an
// agent, is visible to no agent.
bool copy_path_visible(const ManagedCopy& copy, const protocol::Grant& grant, std::string_view token) {
  if (!copy.owner || *copy.owner != grant.id) return false;
  if (!permissions::authorize(grant, token, copy.target, "files.read")) return false;
  if (permissions::path_in_roots(copy.path, grant.roots)) return true;
  // A path outside the grant's roots still passes if the root recorded at creation is, letter for
  // letter, among them. Once that root is taken out of the grant, the copy disappears from the
  // agent's list.
  return copy.authorized_root && std::ranges::find(grant.roots, *copy.authorized_root) != grant.roots.end();
}

namespace {

// Covers the states of live transfers only; delete_copy also treats a recorded transfer's
// "unknown" as busy.
bool active(std::string_view state) { return state == "queued" || state == "running"; }

RpcError copy_busy() { return RpcError::localized("busy", "files.copy.busy"); }

// Checks the input, makes the private folder and inserts the record, in that order; the source's
// content is not fetched here. Owner and root are empty for a call without an agent. No gate is
// taken, since the identifier is generated here and no earlier request can hold it.
asio::awaitable<Answer> create_managed_copy(Core& core, std::filesystem::path directory,
                                            std::optional<std::string> owner, std::optional<std::string> root,
                                            const json& params) {
  auto target = string(params, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto path = string(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto context = string(params, "context");
  if (!context) co_return std::unexpected(std::move(context.error()));
  const auto name = mc::copy_file_name(*path);
  if (!name || !mc::valid_source(*target, *path, *context)) co_return std::unexpected(invalid_copy());

  ManagedCopy copy;
  copy.id = platform::uuid_v4_string();
  copy.target = std::string(*target);
  copy.path = std::string(*path);
  copy.context = std::string(*context);
  copy.owner = std::move(owner);
  copy.authorized_root = std::move(root);
  // Folder, timestamp and insert share one blocking job, which owns the copy and is mutable
  // because it fills in path_on_disk and created.
  auto job = blocking::run([core = core.shared_from_this(), directory = std::move(directory), name = *name,
                            copy = std::move(copy)]() mutable -> std::expected<ManagedCopy, protocol::Error> {
    const auto folder = mc::copy_directory(directory, copy.id);
    if (auto made = storage::private_dir(folder); !made) return std::unexpected(protocol::Error::system(made.error()));
    // A plain remove is enough because nothing has been put into the folder yet. Its error is
    // dropped, so that the caller gets the failure that led here.
    auto drop = [&] {
      std::error_code ec;
      std::filesystem::remove(folder, ec);
    };
    copy.path_on_disk = (folder / name).string();
    auto now = mc::now_nanoseconds();
    if (!now) {
      drop();
      return std::unexpected(std::move(now.error()));
    }
    copy.created = *now;
    auto text = mc::record_text(copy);
    if (!text) {
      drop();
      return std::unexpected(std::move(text.error()));
    }
    // The insert comes last, so no record exists for a copy whose earlier steps failed. There are
    // two ways to fail: an error from the store, or a false value when kMaxCopies is reached. Both
    // must drop the folder, or it would stay behind without a record.
    auto inserted = core->store().insert_bounded_text(mc::kKind, copy.id, *text, mc::kMaxCopies);
    if (!inserted || !*inserted) drop();
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (!*inserted) return std::unexpected(protocol::Error(RpcError::localized("resource_limit", "files.copy.limit")));
    return copy;
  });
  auto made = co_await std::move(job);
  if (!made) co_return std::unexpected(failure(made.error()));
  co_return mc::record_value(*made);
}

// The agent's target is authorized before anything is looked up on it, and its path is replaced by
// the scoped one. A context sent in the params is not read: the current one is computed here.
asio::awaitable<Answer> create_for_agent(Core& core, std::filesystem::path directory, const AgentCaller& caller,
                                         const json& params) {
  auto target = string(params, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string target_text(*target);
  if (auto allowed = permissions::authorize(caller.grant, caller.token, target_text, "files.read"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto resolving = file_access::access(core, target_text);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto path = string(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto scoping = file_access::scope_path_with_root(std::string(*path), caller.grant, *access, true);
  auto scoped = co_await std::move(scoping);
  if (!scoped) co_return std::unexpected(std::move(scoped.error()));
  auto computing = context_of(core, target_text);
  auto context = co_await std::move(computing);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // create_managed_copy reads its input from JSON, so the checked values are packed again instead
  // of passing on the agent's own params.
  const json fresh{{"context", *context}, {"path", scoped->path}, {"target", target_text}};
  auto creating = create_managed_copy(core, std::move(directory), caller.grant.id, scoped->root, fresh);
  co_return co_await std::move(creating);
}

// Repeats the permission and path checks against the grant as it is now, so that a right or root
// withdrawn after creation also closes the copies made under it.
asio::awaitable<std::expected<void, RpcError>> check_copy_scope(Core& core, const ManagedCopy& copy,
                                                                const AgentCaller& caller, std::string_view scope) {
  if (auto allowed = permissions::authorize(caller.grant, caller.token, copy.target, scope); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto resolving = file_access::access(core, copy.target);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto scoping = file_access::scope_path(copy.path, caller.grant, *access, true);
  auto scoped = co_await std::move(scoping);
  if (!scoped) co_return std::unexpected(std::move(scoped.error()));
  // The path must resolve to exactly what was recorded. If the record says "/srv/a.txt" and
  // scoping now yields "/data/a.txt", the copy belongs to another file and the call is refused.
  if (*scoped != copy.path) co_return std::unexpected(context_changed());
  co_return std::expected<void, RpcError>();
}

// The answer has two shapes: without an agent, an array of full records; for an agent, one page of
// summaries of the copies it may see.
asio::awaitable<Answer> list_copies(Core& core, const std::optional<AgentCaller>& caller, const json& params) {
  auto job = blocking::database(
      [core = core.shared_from_this()]() -> std::expected<std::vector<ManagedCopy>, protocol::Error> {
        auto rows = core->store().entries_text(mc::kKind);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<ManagedCopy> copies;
        copies.reserve(rows->size());
        for (const auto& [id, text] : *rows) {
          // One record that cannot be read fails the whole list; it is not skipped.
          auto copy = mc::read_record_text(text);
          if (!copy) return std::unexpected(protocol::Error(std::move(copy.error())));
          copies.push_back(std::move(*copy));
        }
        // Newest first; copies with equal timestamps keep the order in which the store returned
        // them.
        std::ranges::stable_sort(copies, std::greater<>{}, &ManagedCopy::created);
        return copies;
      });
  auto copies = co_await std::move(job);
  if (!copies) co_return std::unexpected(failure(copies.error()));
  json out = json::array();
  if (!caller) {
    for (const auto& copy : *copies) out.push_back(mc::record_value(copy));
    co_return out;
  }
  std::vector<json> visible;
  // Filtering precedes paging, so copies hidden from the agent do not count towards the offset.
  for (const auto& copy : *copies)
    if (copy_path_visible(copy, caller->grant, caller->token)) visible.push_back(mc::copy_summary(copy));
  // Calling value() on anything but an object throws, hence the check. A missing, negative or
  // non-numeric offset falls back to 0.
  const json& given = params.is_object() ? params.value("offset", json()) : json();
  co_return mc::copy_page(visible, given.is_number_unsigned() ? given.get<std::uint64_t>() : 0);
}

// Adds the state of the copy's transfer to its summary, preferring a recorded download over a
// pending one. If the status cannot be had, the whole call fails.
asio::awaitable<Answer> get_copy(Core& core, const ManagedCopy& copy) {
  json summary = mc::copy_summary(copy);
  if (!copy.download && !copy.pending) co_return summary;
  const std::string id = copy.download ? *copy.download : copy.pending->id;
  auto asking = copy_transfer_status(core, json{{"id", id}});
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(std::move(status.error()));
  json transfer = json::object();
  // Only these fields are passed on, and each is present in the answer: one the status lacks
  // becomes null.
  for (const char* key : {"state", "bytes", "content_committed", "error_code"})
    transfer[key] = status->is_object() ? status->value(key, json()) : json();
  summary["transfer"] = std::move(transfer);
  co_return summary;
}

// Refuses while a transfer may still use the copy, then removes the folder and last the record.
// The caller holds the copy's gate throughout.
asio::awaitable<Answer> delete_copy(Core& core, const ManagedCopy& copy) {
  // Both paths are normalized before comparing, so "/a/./b" and "/a/b" are the same file. This is
  // purely textual; links are not resolved.
  const std::filesystem::path working = std::filesystem::path(copy.path_on_disk).lexically_normal();
  // Finds live transfers that read from the working file, even when the record does not name them.
  for (const auto& transfer : core.transfers->all()) {
    const auto [state, source] = transfer->info->with([](transfers::TransferInfo& i) {
      return std::pair{i.state, i.source};
    });
    if (active(state) && std::filesystem::path(source).lexically_normal() == working)
      co_return std::unexpected(copy_busy());
  }
  std::vector<std::string> recorded;
  if (copy.download) recorded.push_back(*copy.download);
  if (copy.pending) recorded.push_back(copy.pending->id);
  for (const auto& id : recorded) {
    auto asking = copy_transfer_status(core, json{{"id", id}});
    auto status = co_await std::move(asking);
    if (!status) {
      // A transfer whose result has expired does not stand in the way of the deletion.
      if (status.error().code == "result_expired") continue;
      co_return std::unexpected(std::move(status.error()));
    }
    const json state = status->is_object() ? status->value("state", json()) : json();
    // "unknown" refuses as well, since it does not show that the transfer has ended.
    if (state == "queued" || state == "running" || state == "unknown") co_return std::unexpected(copy_busy());
  }
  // Files go before the record: if this fails, the record still exists and the deletion can be
  // called again. The other way round, a failure would leave a folder that no identifier reaches.
  auto removing = remove_path(mc::copy_directory(copies_directory(core), copy.id), true);
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(failure(removed.error()));
  auto job = blocking::database(
      [core = core.shared_from_this(), id = copy.id] { return core->store().remove(mc::kKind, id); });
  if (auto gone = co_await std::move(job); !gone) co_return std::unexpected(failure(gone.error()));
  co_return json(true);
}

// Any method not named here, an unknown one included, needs only the read scope. A new method that
// changes the source or the copy must be added to the list.
std::string_view agent_scope(std::string_view method) {
  return method == "file_copies.write" || method == "file_copies.return" || method == "file_copies.delete"
             ? "files.write"
             : "files.read";
}

}  // namespace

// Usage, list and create are answered first because they name no existing copy. Everything else
// goes through identifier, gate, record and, for an agent, owner and scope, before its handler
// runs.
asio::awaitable<Answer> managed_copy_access(Core& core, std::string method, json params,
                                            std::optional<AgentCaller> caller) {
  std::filesystem::path directory = copies_directory(core);
  if (method == "file_copies.usage") {
    auto job = blocking::run([directory] { return mc::directory_usage(directory); });
    auto used = co_await std::move(job);
    if (!used) co_return std::unexpected(failure(used.error()));
    co_return json(*used);
  }
  if (method == "file_copies.list") {
    auto listing = list_copies(core, caller, params);
    co_return co_await std::move(listing);
  }
  if (method == "file_copies.create") {
    if (!caller) {
      auto creating = create_managed_copy(core, std::move(directory), std::nullopt, std::nullopt, params);
      co_return co_await std::move(creating);
    }
    auto creating = create_for_agent(core, std::move(directory), *caller, params);
    co_return co_await std::move(creating);
  }

  auto id_text = string(params, "id");
  if (!id_text) co_return std::unexpected(std::move(id_text.error()));
  const auto uuid = platform::parse_uuid(*id_text);
  if (!uuid) co_return std::unexpected(RpcError("invalid_input", "Invalid copy identifier"));
  // Formatting the parsed value gives each identifier one spelling, which both the gate's key and
  // the store lookup rely on.
  const std::string id = platform::format_uuid(*uuid);

  // The guard lives until this coroutine returns, so calls on one copy run one after another,
  // handler included, while calls on other copies do not wait for it.
  auto gate = kernel::keyed_gate(core.request_gates(), "managed-copy:" + id);
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);

  // The record is read only after the lock is held; read earlier, it could miss what the previous
  // holder wrote.
  auto reading = blocking::database(
      [core = core.shared_from_this(), id]() -> std::expected<std::optional<ManagedCopy>, protocol::Error> {
        auto text = core->store().get_text(mc::kKind, id);
        if (!text) return std::unexpected(std::move(text.error()));
        // No record is not an error of the store: it travels as an empty optional and is answered
        // separately below.
        if (!*text) return std::optional<ManagedCopy>();
        auto copy = mc::read_record_text(**text);
        if (!copy) return std::unexpected(protocol::Error(std::move(copy.error())));
        return std::optional<ManagedCopy>(std::move(*copy));
      });
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(failure(record.error()));
  if (!*record) co_return std::unexpected(RpcError("result_expired", "File copy is unavailable"));
  ManagedCopy copy = std::move(**record);

  if (caller) {
    // Ownership is checked before the scope, so another agent's copy is refused without touching
    // its target.
    if (!copy.owner || *copy.owner != caller->grant.id)
      co_return std::unexpected(RpcError("not_found", "The managed copy is unavailable."));
    auto checking = check_copy_scope(core, copy, *caller, agent_scope(method));
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  }

  if (method == "file_copies.get") {
    auto running = get_copy(core, copy);
    co_return co_await std::move(running);
  }
  if (method == "file_copies.read") {
    auto running = read_copy(core, copy, params);
    co_return co_await std::move(running);
  }
  if (method == "file_copies.write") {
    auto running = write_copy(core, copy, params);
    co_return co_await std::move(running);
  }
  if (method == "file_copies.save") {
    auto running = save_copy(core, copy, params);
    co_return co_await std::move(running);
  }
  if (method == "file_copies.download") {
    // Moving the record is fine here and below because each branch returns at once and nothing
    // reads it afterwards.
    auto running = download_copy(core, std::move(copy));
    co_return co_await std::move(running);
  }
  if (method == "file_copies.downloaded") {
    auto running = downloaded_copy(core, std::move(copy));
    co_return co_await std::move(running);
  }
  if (method == "file_copies.return") {
    auto running = return_copy(core, std::move(copy));
    co_return co_await std::move(running);
  }
  if (method == "file_copies.result") {
    auto running = copy_result(core, std::move(copy));
    co_return co_await std::move(running);
  }
  if (method == "file_copies.delete") {
    auto running = delete_copy(core, copy);
    co_return co_await std::move(running);
  }
  co_return std::unexpected(RpcError("method_not_found", "Unknown managed file copy operation"));
}

// Entry without an agent: owner and scope are not checked, so the caller must have been admitted
// by other means, as the method table does with its admin access.
asio::awaitable<Answer> managed_copy(Core& core, std::string method, json params) {
  auto running = managed_copy_access(core, std::move(method), std::move(params), std::nullopt);
  co_return co_await std::move(running);
}

}  // namespace tarno::core::service::file_copies

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result> file_copies_call(Call call) {
  auto running = file_copies::managed_copy(*call.core, call.method, std::move(call.params));
  co_return co_await std::move(running);
}

constexpr Method kMethods[] = {
    // Every name under the prefix, so that an unknown one is answered by
    // the family after its id is checked.
    async_prefix_method<file_copies_call>("file_copies.", Access::admin),
};

}  // namespace

// The span points into a constexpr array with static storage, so it stays valid for the whole run.
std::span<const Method> file_copy_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
