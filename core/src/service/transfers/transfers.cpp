// Transfers: admission into the bounded queue, the run task of each
// transfer, decisions and cancellation by id, the status records and the
// method table of transfers.*.
#include "tarno/core/service/transfers.hpp"

#include <array>
#include <chrono>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/file_copies.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/protocol/transfer_start.hpp"

namespace tarno::core::service::transfers {

namespace asio = boost::asio;
using files::FileAccess;
using nlohmann::json;
using protocol::RpcError;
using Answer = std::expected<json, RpcError>;
namespace loc = protocol::localization;

// ---- The map ----

void Transfers::insert(std::string id, TransferPtr transfer) {
  // An id that is already in the map keeps its first transfer: emplace() does nothing for a
  // duplicate key.
  std::lock_guard lock(mutex_);
  map_.emplace(std::move(id), std::move(transfer));
}

// The shared handle is copied out under the lock, so a caller can go on using the transfer after
// the lock is released, even if sweep() or erase_prefix() drops the entry meanwhile. An unknown id
// gives a null handle, which callers must check.
TransferPtr Transfers::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(std::string(id));
  return it == map_.end() ? nullptr : it->second;
}

// Copies the handles so that callers such as busy() and stop_transfers() can walk the transfers
// without holding the map's mutex. The list is a snapshot: entries added or erased later do not
// show in it.
std::vector<TransferPtr> Transfers::all() {
  std::lock_guard lock(mutex_);
  std::vector<TransferPtr> out;
  out.reserve(map_.size());
  for (const auto& [id, transfer] : map_) out.push_back(transfer);
  return out;
}

std::size_t Transfers::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

// Only signals the transfer's token; the entry stays in the map and the run task settles the final
// state itself. An unknown id is ignored without an error.
void Transfers::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (const auto it = map_.find(std::string(id)); it != map_.end()) it->second->cancel.cancel();
}

// Drops entries without cancelling them: a run task holds its own references and goes on. An empty
// prefix matches every id and so empties the map.
std::size_t Transfers::erase_prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  return std::erase_if(map_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// Nothing is dropped while the map holds at most kRetainedTransfers entries. Once it is over,
// every finished transfer not named in keep goes, not just the excess, so the map can end up well
// below the limit.
std::size_t Transfers::sweep(const std::vector<std::string>& keep, bool keep_all) {
  std::lock_guard lock(mutex_);
  if (map_.size() <= kRetainedTransfers || keep_all) return 0;
  std::size_t dropped = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    const bool needed = std::ranges::find(keep, it->first) != keep.end();
    const bool active = active_state(it->second->info->with([](TransferInfo& i) { return i.state; }));
    if (!needed && !active) {
      // erase() hands back the next entry, so the iterator moves on here and must not be
      // incremented as well.
      it = map_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

// Any other word, such as "completed", "failed" or "cancelled", counts as finished, which makes
// the entry open to sweep(). A new state in which a transfer still works has to be added here, or
// its record could be dropped while it runs.
bool active_state(std::string_view state) {
  return state == "queued" || state == "awaiting_files" || state == "running";
}

bool busy(Transfers& transfers) {
  // The states are read one after another from a snapshot, so the answer holds for the moment of
  // asking only.
  for (const auto& transfer : transfers.all())
    if (active_state(transfer->info->with([](TransferInfo& i) { return i.state; }))) return true;
  return false;
}

// ---- Status records ----

namespace {

// An absent text becomes JSON null, so the key stays in the record.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// The members in declaration order, into an ordered object.
nlohmann::ordered_json ordered(const TransferInfo& i) {
  // Absent values take two forms here. source_target, error_message and cleanup_message are left
  // out altogether, while error, cleanup_warning, error_code, error_path and pending_conflict are
  // always present and null when unset. Readers of the record may depend on the difference.
  nlohmann::ordered_json o;
  const auto& p = i.progress;
  if (i.source_target) o["source_target"] = *i.source_target;
  o["id"] = i.id;
  o["target"] = i.target;
  o["source"] = i.source;
  o["destination"] = i.destination;
  o["direction"] = i.direction;
  o["state"] = i.state;
  o["bytes"] = i.bytes;
  o["total"] = i.total;
  o["error"] = optional_text(i.error);
  if (p.error_message) o["error_message"] = loc::to_value(*p.error_message);
  if (p.cleanup_message) o["cleanup_message"] = loc::to_value(*p.cleanup_message);
  o["phase"] = p.phase;
  o["total_known"] = p.total_known;
  o["files_total"] = p.files_total;
  o["directories_total"] = p.directories_total;
  o["items_completed"] = p.items_completed;
  o["items_skipped"] = p.items_skipped;
  o["items_failed"] = p.items_failed;
  o["current_path"] = p.current_path;
  o["content_committed"] = p.content_committed;
  o["partial_written"] = p.partial_written;
  o["cleanup_warning"] = optional_text(p.cleanup_warning);
  o["error_code"] = optional_text(p.error_code);
  o["error_path"] = optional_text(p.error_path);
  if (p.pending_conflict) {
    const auto& c = *p.pending_conflict;
    o["pending_conflict"] = nlohmann::ordered_json{{"version", c.version},
                                                   {"path", c.path},
                                                   {"source_kind", c.source_kind},
                                                   {"destination_kind", c.destination_kind}};
  } else {
    o["pending_conflict"] = nullptr;
  }
  return o;
}

}  // namespace

// The conversion to plain json sorts the keys by name, so the member order survives only in
// info_text().
json info_value(const TransferInfo& info) { return json(ordered(info)); }

// Keeps the members in the order ordered() adds them. run_transfer() compares these texts to see
// whether a record has changed, so a field missing from ordered() would not cause a change event.
std::string info_text(const TransferInfo& info) { return ordered(info).dump(); }

// ---- Admission ----

namespace {

constexpr std::size_t kMaxPath = 8'192;
constexpr std::size_t kMaxEndpoint = 1'024;
// The longest pause between two looks at a running copy's record, which limits progress events
// from that loop to about four a second.
constexpr auto kTick = std::chrono::milliseconds(250);
// Bounds the wait for the journal after a copy has ended, so that an unresponsive destination
// cannot hold the transfer and its permit for long.
constexpr auto kCleanupLimit = std::chrono::seconds(2);

std::unexpected<RpcError> refuse(std::string_view code, std::string_view key) {
  return std::unexpected(RpcError::localized(code, key));
}

using Context = std::expected<std::string, RpcError>;

// The contexts of the endpoints asked for (an empty name asks for none), in
// one trip to the store; the local machine's is known without one.
asio::awaitable<std::array<Context, 2>> contexts_of(Core& core, std::array<std::string, 2> targets) {
  // Both slots start as a successful empty text, so an endpoint that was not asked for reads as
  // success. The caller has to remember which ones it asked for and must not compare the others.
  std::array<Context, 2> out{Context(std::string()), Context(std::string())};
  bool stored = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] == "local")
      out[i] = file_access::transfer_source_context(core, targets[i]);
    else if (!targets[i].empty())
      stored = true;
  }
  if (!stored) co_return out;
  // The job gets a copy of out with the local answer already filled in and hands the whole array
  // back. For {"local", "box"} the loop above fills slot 0 and the job only slot 1. The shared
  // pointer keeps the core alive while the job runs.
  auto job = blocking::database([core = core.shared_from_this(), targets, out]() mutable {
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!targets[i].empty() && targets[i] != "local")
        out[i] = file_access::transfer_source_context(*core, targets[i]);
    return out;
  });
  auto done = co_await std::move(job);
  if (!done) {
    // A job that fails as a whole fails just the endpoints that needed the store; a local context
    // already found stays usable.
    const Context failed = std::unexpected(failure(done.error()));
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!targets[i].empty() && targets[i] != "local") out[i] = failed;
    co_return out;
  }
  co_return std::move(*done);
}

asio::awaitable<std::expected<std::string, RpcError>> transfer_kind(const FileAccess& access, std::string path) {
  // Looks at link_or_special before is_dir, so an entry with both flags set is reported as
  // "link_or_special" and not as a directory. The access is held by reference and must outlive the
  // awaitable.
  auto asking = access.kind(std::move(path));
  auto kind = co_await std::move(asking);
  if (!kind) co_return std::unexpected(failure(kind.error()));
  co_return std::string(kind->link_or_special ? "link_or_special" : kind->is_dir ? "directory" : "file");
}

// A path without the separators and "." components at its end, which name
// nothing: "/a/b/" and "/a/b/." are the item "b" of "/a". The checks below
// and the copy engine take the last component as the item's name, which
// such an ending would hide.
std::string without_trailing_separators(std::string_view path) {
  // Each pass takes off one character, so mixed endings unwind step by step: "/a/b/./" becomes
  // "/a/b/.", then "/a/b/", then "/a/b". The root "/" is kept by the size test, "/." ends as "/",
  // and a final ".." is left alone. A path that is not empty never becomes empty.
  for (;;) {
    if (path.size() > 1 && path.ends_with('/'))
      path.remove_suffix(1);
    else if (path.ends_with("/."))
      path.remove_suffix(1);
    else
      return std::string(path);
  }
}

// Refuses a copy of an item into itself or below itself.
asio::awaitable<std::expected<void, RpcError>> check_not_into_itself(const FileAccess& source,
                                                                     const FileAccess& destination,
                                                                     const std::string& from, const std::string& to) {
  // The destination may not exist yet, so only its parent is resolved and the last name is put
  // back on. If "/x" is a link to "/a", copying "/a" to "/x/new" gives the candidate "/a/new",
  // which lies below "/a" although the paths as given do not show it.
  auto resolving = source.canonicalize(from);
  auto canonical = co_await std::move(resolving);
  if (!canonical) co_return std::unexpected(failure(canonical.error()));
  const std::filesystem::path to_path(to);
  const std::string name = to_path.filename().string();
  std::string parent = to_path.parent_path().string();
  // A bare name such as "b" has no parent part and is taken relative to the current directory.
  if (parent.empty()) parent = ".";
  // With such a last component the joined candidate would not name the item that is really
  // written, and the comparisons below would mean nothing. A destination of "/" ends here too,
  // since its file name is empty.
  if (name.empty() || name == ".." || name == ".")
    co_return refuse("invalid_input", "core.invalid.destination.path.6694a529");
  auto parenting = destination.canonicalize(parent);
  auto canonical_parent = co_await std::move(parenting);
  if (!canonical_parent) co_return std::unexpected(failure(canonical_parent.error()));
  const std::filesystem::path candidate = std::filesystem::path(*canonical_parent) / name;
  const std::filesystem::path base(*canonical);
  // The same path is refused for every kind of item; the test below applies to directories alone.
  if (candidate == base) co_return refuse("invalid_input", "ui.cannot.copy.an.item.into.itself.33017cd4");
  if (files::path_within(candidate.string(), base.string())) {
    // The kind is asked for only when the candidate lies below the source, which spares the usual
    // copy a request. A source that is not a directory cannot contain the destination, so it
    // passes this check.
    auto kinding = transfer_kind(source, *canonical);
    auto kind = co_await std::move(kinding);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (*kind == "directory") co_return refuse("invalid_input", "ui.cannot.copy.an.item.into.itself.33017cd4");
  }
  co_return std::expected<void, RpcError>();
}

// An agent's two paths, each canonical and under one of the scope grant's
// roots, written back into the request; the two sides are looked up at
// once. Answers whether the destination's canonical path exists and the
// roots that admitted the paths when both sides have one.
struct Confined {
  // Left empty when either side was admitted without a root, so a reader never finds just one of
  // the two.
  std::optional<std::pair<std::string, std::string>> roots;
  // Lets admit_start() skip its own existence lookup for an agent's destination.
  bool destination_exists = false;
};

asio::awaitable<std::expected<Confined, RpcError>> confine(const AgentScope& scope, const FileAccess& source,
                                                           const FileAccess& destination, TransferStart& request) {
  using namespace tarno::kernel::awaitable_operators;
  auto source_scoping = file_access::scope_path_with_root(request.source, scope.scope_grant, source, false);
  auto destination_scoping =
      file_access::scope_path_with_root(request.destination, scope.scope_grant, destination, true);
  // The path as given is asked in the same trip: it is most often already
  // canonical, and its answer counts only then, once both paths are in the
  // roots. Any other path is asked again in its canonical form.
  const std::string given = request.destination;
  auto asking = destination.exists(given);
  // The three lookups run together, but their answers are checked in a fixed order below. The
  // existence answer comes last, so a path outside the roots is refused without revealing whether
  // anything is there.
  auto all = std::move(source_scoping) && std::move(destination_scoping) && std::move(asking);
  auto [scoped_source, scoped_destination, exists] = co_await std::move(all);
  if (!scoped_source) co_return std::unexpected(std::move(scoped_source.error()));
  if (!scoped_destination) co_return std::unexpected(std::move(scoped_destination.error()));
  // From here on the request holds the canonical paths, so the self-copy check, the conflict
  // lookup and the copy all work on what was admitted and not on what the caller wrote.
  request.source = std::move(scoped_source->path);
  request.destination = std::move(scoped_destination->path);
  // For example, "/r/x/../y" is admitted as "/r/y". The first answer was about the path as written
  // and is replaced by one about the path that will be used.
  if (request.destination != given) {
    auto asking_again = destination.exists(request.destination);
    exists = co_await std::move(asking_again);
  }

  // An existing destination is resolved again: a link at the last name
  // must not lead out of the roots.
  if (!exists) co_return std::unexpected(failure(exists.error()));
  if (*exists) {
    auto rescoping = file_access::scope_path(request.destination, scope.scope_grant, destination, false);
    if (auto rescoped = co_await std::move(rescoping); !rescoped)
      co_return std::unexpected(std::move(rescoped.error()));
  }
  Confined out;
  out.destination_exists = *exists;
  if (scoped_source->root && scoped_destination->root)
    out.roots.emplace(std::move(*scoped_source->root), std::move(*scoped_destination->root));
  co_return out;
}

// confine() for a caller with a scope; nothing to confine otherwise.
asio::awaitable<std::expected<std::optional<Confined>, RpcError>> confine_scoped(const std::optional<AgentScope>& scope,
                                                                                 const FileAccess& source,
                                                                                 const FileAccess& destination,
                                                                                 TransferStart& request) {
  // The empty optional is a success that means "no scope". admit_start() tells the two kinds of
  // caller apart by it and looks the destination up itself in this case.
  if (!scope) co_return std::optional<Confined>();
  auto confining = confine(*scope, source, destination, request);
  auto confined = co_await std::move(confining);
  if (!confined) co_return std::unexpected(std::move(confined.error()));
  co_return std::optional<Confined>(std::move(*confined));
}

// Everything one run needs, owned by the coroutine so that it does not depend on the map entry.
// The queue slot is never released by hand: it is held for as long as this object lives, also
// while the transfer waits for its permit. launch_start() fills the members by position, so their
// order matters.
struct RunTask {
  std::shared_ptr<Core> core;
  kernel::Permit slot;
  std::shared_ptr<LiveInfo> info;
  std::shared_ptr<TransferControl> control;
  std::shared_ptr<transfer_cleanup::Journal> journal;
  kernel::CancellationToken cancel;
  FileAccess source;
  std::string source_path;
  FileAccess destination;
  std::string destination_path;
  bool overwrite = false;
  std::optional<TreeOptions> tree_options;
  std::optional<std::uint64_t> max_bytes;
};

// The event names only the kind of resource, without an id or state, so listeners have to read the
// records again.
void publish(Core& core) { core.events().publish_resource(events::ResourceKind::transfers); }

// A transfer failure carries its own wording, which is preferred to the general message of the
// error.
std::string display(const protocol::Error& error) {
  if (const auto* f = files::transfer_failure(error)) return f->display();
  return error.message();
}

// Carries one transfer from "queued" to a final state: it waits for a permit, starts the copy,
// publishes changes while the copy runs, lets the journal clean up and then settles the record.
// The task is taken by value because the frame must own its parts across every suspension.
asio::awaitable<void> run_transfer(RunTask task) {
  Core& core = *task.core;
  auto acquiring = task.control->acquire();
  // Ending without a permit is recorded as a cancellation. The copy has not been started at this
  // point, so there is no outcome to evaluate.
  if (auto permit = co_await std::move(acquiring); !permit) {
    task.info->with([](TransferInfo& i) { i.state = "cancelled"; });
    publish(core);
    co_return;
  }
  task.info->with([](TransferInfo& i) { i.state = "running"; });

  // The copy runs as a task of its own so that the ticks never interrupt it.
  const kernel::CancellationToken done;
  // Shared between this coroutine and the copy's. It stays empty until the copy has returned, and
  // may be read only after done has fired.
  auto outcome = std::make_shared<std::optional<files::Result<void>>>();
  const files::CopyScope scope{task.journal, task.max_bytes, {}};
  auto copying =
      files::copy_tree_with_options(scope, task.source, task.source_path, task.destination, task.destination_path,
                                    task.cancel, task.info, task.tree_options, task.control, task.overwrite);
  const auto executor = co_await asio::this_coro::executor;
  // The lambda captures nothing and takes all it needs as parameters: those are kept in the
  // coroutine's frame, whereas captures would belong to the lambda object and could not be relied
  // on after it is gone.
  auto run_copy = [](asio::awaitable<files::Result<void>> copy, kernel::CancellationToken done,
                     std::shared_ptr<std::optional<files::Result<void>>> out) -> asio::awaitable<void> {
    *out = co_await std::move(copy);
    // Must come after the result is stored. The loop below takes this signal as proof that the
    // outcome is there, and the dereference after the cleanup relies on it.
    done.cancel();
  };
  asio::co_spawn(executor, run_copy(std::move(copying), done, outcome), asio::detached);
  // A record's text is never empty, so the first pass always publishes and announces the change to
  // "running".
  std::string last;
  for (;;) {
    std::string now = task.info->with([](TransferInfo& i) {
      std::string text;
      text.reserve(128);
      text = info_text(i);
      return text;
    });
    // Events go out only when the text differs from the last one published, so a copy that is
    // waiting causes no traffic.
    if (now != last) {
      last = std::move(now);
      publish(core);
    }
    // Tested after the comparison and not before it, so the pass that sees the copy finished still
    // publishes its last progress.
    if (done.is_cancelled()) break;
    // Wakes at the tick or as soon as the copy ends, whichever is first. Which of the two it was
    // does not matter, since the next pass checks again, and so the result is dropped.
    auto waiting = kernel::with_timeout(kTick, done.cancelled());
    (void)co_await std::move(waiting);
  }

  // Only the phase changes. The state stays "running", so busy() and sweep() go on treating the
  // transfer as active until the cleanup is over.
  task.info->with([](TransferInfo& i) { i.progress.phase = "cleanup"; });
  // Runs after success, failure and cancellation alike. The result has two layers: the outer one
  // is missing on a timeout, the inner one carries the journal's own error.
  auto finishing = kernel::with_timeout(kCleanupLimit, task.journal->finish(task.destination));
  auto finished = co_await std::move(finishing);
  const files::Result<void>& result = **outcome;
  // Read once, so that the state, the failed count and the error code below agree. It matters only
  // for a copy that returned an error: a cancellation arriving after a successful copy leaves it
  // completed.
  const bool cancelled = task.cancel.is_cancelled();
  task.info->with([&](TransferInfo& i) {
    auto& p = i.progress;
    if (!finished) {
      p.cleanup_warning = "Cleanup timed out. Ownership records are kept for a later retry.";
      p.cleanup_message = loc::message("core.cleanup.timed.out.ownership.records.are.71668ba7");
    } else if (!*finished) {
      p.cleanup_warning = display(finished->error());
      // Without a localized form the older message is cleared, or it would stand beside a warning
      // it does not belong to.
      if (const auto* m = finished->error().localized())
        p.cleanup_message = *m;
      else
        p.cleanup_message.reset();
    }
    // A finished transfer can no longer take a decision, so an open question must not stay in its
    // record.
    p.pending_conflict.reset();
    // A cleanup problem does not turn a successful copy into a failed one; the warning set above
    // simply stays in the completed record.
    if (result) {
      i.state = "completed";
      p.phase = "completed";
      return;
    }
    const protocol::Error& error = result.error();
    const auto* failure = files::transfer_failure(error);
    std::optional<loc::LocalizedMessage> localized;
    if (const auto* m = error.localized())
      localized = *m;
    else if (failure && failure->detail)
      localized = failure->detail;
    // The content is already in place, so a later error is reported as a warning on a completed
    // transfer. Calling it failed would suggest that the copy has to be made again.
    if (p.content_committed) {
      // What the clean-up reported stays beside the later error: both
      // are left for the user to act on.
      i.state = "completed";
      p.phase = "completed";
      // The later error goes first: with the error "A" and a cleanup warning "B" the text becomes
      // "A", a line break, then "B".
      p.cleanup_warning = p.cleanup_warning ? display(error) + "\n" + *p.cleanup_warning : display(error);
      // If the error has no localized form, the message of the cleanup is kept.
      if (localized) p.cleanup_message = localized;
      return;
    }
    i.state = cancelled ? "cancelled" : "failed";
    p.phase = i.state;
    i.error = display(error);
    p.error_message = localized;
    // The count is set and not added to: the whole run counts as one failed item, and a cancelled
    // run as none.
    p.items_failed = cancelled ? 0 : 1;
    // A transfer failure's own code and path are used even when the run was cancelled. Other
    // errors get a general code and the path that was being worked on last.
    if (failure) {
      p.error_code = std::string(failure->code);
      p.error_path = failure->path;
    } else {
      p.error_code = cancelled ? "cancelled" : "transfer_failed";
      p.error_path = p.current_path;
    }
  });
  // Given back only once the cleanup is over and the record is final, so the next transfer does
  // not start while this one still works on its destination.
  task.control->release_permit();
  publish(core);
}

}  // namespace

// The result of a successful admission, passed from admit_start() to launch_start(). It holds a
// queue slot while it exists, and launching moves the slot, journal and accesses out, so it can be
// launched once only.
struct AdmittedStart {
  kernel::Permit slot;
  std::string id;
  std::string target;
  std::string from;
  TransferStart request;
  std::optional<std::string> owner;
  std::optional<std::pair<std::string, std::string>> roots;
  FileAccess source;
  FileAccess destination;
  std::shared_ptr<transfer_cleanup::Journal> journal;
};

namespace {

// The endpoints of a start, source first, or why it names none.
std::expected<std::pair<std::string, std::string>, RpcError> endpoints_of(
    std::string_view direction, const std::optional<std::string>& source_target, std::string_view target) {
  // With target "b", a copy from "a" gives ("a", "b"), an upload ("local", "b") and a download
  // ("b", "local"). Any word other than "copy" and "upload" is handled as a download, which is why
  // start_endpoints() checks the word before it calls this.
  if (direction == "copy") {
    if (!source_target || source_target->empty() || source_target->size() > kMaxEndpoint)
      return refuse("invalid_input", "core.copying.requires.a.valid.source.device.09d6343a");
    return std::pair(*source_target, std::string(target));
  }
  // A source device beside another direction is refused and not ignored, since the caller would
  // otherwise believe that it was used.
  if (source_target) return refuse("invalid_input", "core.the.source.device.is.used.only.5141c748");
  if (direction == "upload") return std::pair(std::string("local"), std::string(target));
  return std::pair(std::string(target), std::string("local"));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> start_endpoints(std::string_view target, const json& params) {
  // Works out the two ends from raw parameters without admitting anything. Every malformed input
  // gives the same empty answer with no reason; admit_start() is where a caller gets an actual
  // error.
  if (!params.is_object()) return std::nullopt;
  const auto direction = params.find("direction");
  if (direction == params.end() || !direction->is_string()) return std::nullopt;
  const auto& named = direction->get_ref<const std::string&>();
  if (named != "upload" && named != "download" && named != "copy") return std::nullopt;
  std::optional<std::string> source_target;
  // An explicit null counts as absent, while any other value that is not a string makes the
  // request unreadable.
  if (const auto it = params.find("source_target"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    source_target = it->get<std::string>();
  }
  auto ends = endpoints_of(named, source_target, target);
  if (!ends) return std::nullopt;
  return std::move(*ends);
}

// Reads both contexts directly in the calling thread, unlike contexts_of(), which moves stored
// ones into a database job. The result can be passed to admit_start() as known. The names are read
// back from out because the pair has been moved from.
EndpointContexts endpoint_contexts(Core& core, std::pair<std::string, std::string> endpoints) {
  EndpointContexts out{std::move(endpoints.first), std::move(endpoints.second), {}};
  out.contexts[0] = file_access::transfer_source_context(core, out.source);
  out.contexts[1] = file_access::transfer_source_context(core, out.destination);
  return out;
}

// Checks run from cheap to costly: queue slot, parameters, grants, contexts, connections, paths
// and finally the conflict with an existing item. Nothing enters the map here, so a refused start
// leaves no transfer record.
asio::awaitable<std::expected<std::shared_ptr<AdmittedStart>, RpcError>> admit_start(
    Core& core, std::string target, std::optional<AgentScope> scope, json params,
    std::optional<EndpointContexts> known) {
  using namespace tarno::kernel::awaitable_operators;
  sessions::maintain_resources(core);
  // Does not wait: a full queue refuses at once. The slot is kept in this local through all the
  // checks, so starts still being admitted count against the limit too.
  auto slot = core.transfer_queue->try_acquire();
  if (!slot) co_return refuse("resource_limit", "core.active.transfer.queue.full.6064b3eb");
  auto read = read_transfer_start(params);
  if (!read) co_return std::unexpected(RpcError("invalid_input", std::move(read.error())));
  TransferStart request = std::move(*read);
  const auto path_ok = [](const std::string& p) { return !p.empty() && p.size() <= kMaxPath; };
  if (!path_ok(request.source) || !path_ok(request.destination))
    co_return refuse("invalid_input", "core.invalid.transfer.path.db3a0000");
  // Done before the ends are compared or any path is resolved, because later steps take the last
  // component as the item's name. The length was checked on the text as given, and trimming can
  // only shorten it.
  request.source = without_trailing_separators(request.source);
  request.destination = without_trailing_separators(request.destination);
  auto ends = endpoints_of(request.direction, request.source_target, target);
  if (!ends) co_return std::unexpected(std::move(ends.error()));
  std::string from = std::move(ends->first);
  std::string to = std::move(ends->second);
  if (scope) {
    // Reading is asked for on the source and writing on the destination. A download from "h" thus
    // needs files.read on "h" and files.write on "local".
    if (auto allowed = core.allowed(scope->grant, scope->token, from, "files.read"); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    if (auto allowed = core.allowed(scope->grant, scope->token, to, "files.write"); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }

  // The contexts, then the source's connection, then the destination's: a
  // start refused at one of them contacts no host after it, nor asks trust
  // for one.
  std::array<Context, 2> contexts;
  // Contexts read beforehand are used only if they belong to exactly this pair of ends; otherwise
  // they are read afresh.
  if (known && known->source == from && known->destination == to) {
    contexts = std::move(known->contexts);
  } else {
    auto contexts_job = contexts_of(core, {from, to});
    contexts = co_await std::move(contexts_job);
  }
  auto& [source_context, destination_context] = contexts;
  if (!source_context) co_return std::unexpected(std::move(source_context.error()));
  if (!destination_context) co_return std::unexpected(std::move(destination_context.error()));
  // The caller may name the contexts its view was based on. A mismatch is refused before any
  // connection is opened, since the same path could now mean another place.
  if (request.expected_destination_context && *request.expected_destination_context != *destination_context)
    co_return refuse("source_context_changed", "core.destination.device.settings.changed.refresh.the.ecf43645");
  if (request.expected_source_context && *request.expected_source_context != *source_context)
    co_return refuse("source_context_changed", "core.host.settings.or.the.core.changed.841f4297");

  auto source_access_job = file_access::access(core, from);
  auto source_access = co_await std::move(source_access_job);
  if (!source_access) co_return std::unexpected(std::move(source_access.error()));
  auto destination_access_job = file_access::access(core, to);
  auto destination_access = co_await std::move(destination_access_job);
  if (!destination_access) co_return std::unexpected(std::move(destination_access.error()));

  // Settings that changed while the sides connected refuse the start. The
  // contexts are read again beside an agent's path checks, whose refusals
  // come first; the source's for an agent's paths and for a caller that
  // named its context, in the trip of the destination's. The journal's
  // place is made meanwhile: it stays for the next start when this one is
  // refused.
  const bool source_again = scope || request.expected_source_context;
  // An empty source name asks for nothing and comes back as an empty success, so the checks below
  // look at the source's second context only under the conditions that make source_again true.
  auto again_job = contexts_of(core, {source_again ? from : std::string(), to});
  // Made here and not at launch because the journal is created under the id. The transfer's record
  // takes over the same one.
  const std::string id = platform::uuid_v4_string();
  auto creating =
      blocking::run([dir = core.data_dir(), id, to] { return transfer_cleanup::Journal::create(dir, id, to); });
  auto confining = confine_scoped(scope, *source_access, *destination_access, request);
  auto all = std::move(confining) && std::move(again_job) && std::move(creating);
  auto [confined, contexts_again, journal] = co_await std::move(all);
  if (!confined) co_return std::unexpected(std::move(confined.error()));
  auto& [again, destination_again] = contexts_again;
  // For an agent the second reading is compared with the one made before connecting, so the
  // connection and the checked paths belong to the same settings.
  if (scope) {
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again != *source_context)
      co_return std::unexpected(
          RpcError("source_context_changed", "The source connection changed during transfer setup."));
  }
  if (request.expected_source_context && (!again || *again != *request.expected_source_context))
    co_return refuse("source_context_changed", "core.settings.changed.while.connecting.drag.again.8fc9d43c");
  if (!destination_again) co_return std::unexpected(std::move(destination_again.error()));
  if (*destination_again != *destination_context)
    co_return refuse("source_context_changed", "core.destination.settings.changed.while.connecting.refresh.bbfec115");

  // An upload to the local machine copies within one disk as much as a
  // copy does, so it gets the same check.
  if (from == to && (request.direction == "copy" || request.direction == "upload")) {
    // Uses the request's paths after confine() may have replaced them, so an agent's copy is
    // checked on its canonical paths.
    auto checking = check_not_into_itself(*source_access, *destination_access, request.source, request.destination);
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  }

  // With overwrite set the destination is not looked up here at all.
  if (!request.overwrite) {
    // An agent's destination was just looked up at its canonical path.
    bool exists = *confined && (*confined)->destination_exists;
    // A caller without a scope had no path check that could have answered this already.
    if (!*confined) {
      auto asking = destination_access->exists(request.destination);
      auto answer = co_await std::move(asking);
      if (!answer) co_return std::unexpected(failure(answer.error()));
      exists = *answer;
    }
    if (exists) {
      // The kinds are fetched only once there is a conflict to describe. They go into the error's
      // data with the destination path, so the caller can say what would meet what.
      auto source_kind_job = transfer_kind(*source_access, request.source);
      auto source_kind = co_await std::move(source_kind_job);
      if (!source_kind) co_return std::unexpected(std::move(source_kind.error()));
      auto destination_kind_job = transfer_kind(*destination_access, request.destination);
      auto destination_kind = co_await std::move(destination_kind_job);
      if (!destination_kind) co_return std::unexpected(std::move(destination_kind.error()));
      RpcError error = RpcError::localized("file_conflict", "core.a.file.or.directory.with.this.860d879c");
      json data = json::object();
      data["destination"] = request.destination;
      data["source_kind"] = *source_kind;
      data["destination_kind"] = *destination_kind;
      co_return std::unexpected(std::move(error).with_data(std::move(data)));
    }
  }

  // Checked last although the journal was made earlier, so that a refusal about paths, settings or
  // a conflict is reported in preference to a journal failure.
  if (!journal) co_return std::unexpected(failure(journal.error()));
  auto admitted = std::make_shared<AdmittedStart>();
  admitted->id = id;
  admitted->slot = std::move(*slot);
  admitted->target = std::move(target);
  admitted->from = std::move(from);
  admitted->request = std::move(request);
  // Stays empty for a caller without a scope, which marks the transfer as belonging to no agent
  // grant.
  if (scope) admitted->owner = scope->scope_grant.id;
  if (*confined) admitted->roots = std::move((*confined)->roots);
  admitted->source = std::move(*source_access);
  admitted->destination = std::move(*destination_access);
  admitted->journal = std::move(*journal);
  co_return admitted;
}

Answer launch_start(Core& core, std::shared_ptr<AdmittedStart> admitted) {
  // Asked here because the core may have begun to stop while admission was waiting. This function
  // never suspends, so registration and spawning follow in one go.
  if (core.stopping()) return refuse("service_stopping", "core.the.service.is.stopping.2b8e4d6d");
  AdmittedStart& a = *admitted;
  TransferStart& request = a.request;
  TransferInfo record;
  record.id = a.id;
  record.target = a.target;
  record.source = request.source;
  record.destination = request.destination;
  record.direction = request.direction;
  record.state = "queued";
  // Recorded for copies only: in an upload or download the other end is the local machine, which
  // the direction already tells.
  if (request.direction == "copy") record.source_target = a.from;
  // Copied out because the record is moved into the shared info on the next line.
  const std::string id = record.id;
  auto info = std::make_shared<LiveInfo>(std::move(record));
  auto transfer = std::make_shared<Transfer>();
  transfer->owner = std::move(a.owner);
  transfer->roots = std::move(a.roots);
  transfer->info = info;
  // A child token lets one transfer be cancelled by itself, while cancelling the core's token
  // still reaches all of them.
  transfer->cancel = core.cancel().child();
  transfer->control =
      std::make_shared<TransferControl>(info, transfer->cancel, core.transfer_permits, core.shared_events());

  // Registered before the task is spawned, so that the id can be found and cancelled from the
  // first moment the task may run.
  core.transfers->insert(id, transfer);
  publish(core);
  core.tasks().spawn(
      run_transfer(RunTask{core.shared_from_this(), std::move(a.slot), info, transfer->control, std::move(a.journal),
                           transfer->cancel, std::move(a.source), request.source, std::move(a.destination),
                           request.destination, request.overwrite, request.tree_options, request.max_bytes}));
  // Returns without waiting for the copy. Success here means only that the transfer is queued; its
  // outcome shows up in the record.
  return json{{"id", id}};
}

namespace {

asio::awaitable<Answer> start(Core& core, std::string target, std::optional<AgentScope> scope, json params) {
  auto admitting = admit_start(core, std::move(target), std::move(scope), std::move(params));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  co_return launch_start(core, std::move(*admitted));
}

Answer resolve(Core& core, const json& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // An id that was never used and one that sweep() has dropped look the same here, and both are
  // answered as expired.
  const auto transfer = core.transfers->find(*id);
  if (!transfer) return refuse("result_expired", "core.transfer.task.expired.ff0dd7b5");
  if (!transfer->control) return refuse("unsupported", "core.this.transfer.does.not.support.conflict.645ae762");
  const auto& version = params.is_object() && params.contains("version") ? params["version"] : json();
  // Accepts a whole number from zero up in either of the library's integer forms: 3 may be stored
  // as unsigned when parsed or as signed when built in code. Values such as -1, 1.5 and "3" are
  // refused, which makes the unsigned read below valid.
  if (!version.is_number_unsigned() && !(version.is_number_integer() && version.get<std::int64_t>() >= 0))
    return refuse("invalid_input", "core.missing.conflict.version.a57b4d36");
  auto choice = string(params, "choice");
  if (!choice) return std::unexpected(std::move(choice.error()));
  std::optional<std::string> name;
  // An empty name, or one that is not a string, is treated as no name at all.
  if (const auto& n = params.value("name", json()); n.is_string() && !n.get<std::string>().empty())
    name = n.get<std::string>();
  const auto& s = params.value("apply_scope", json());
  // Without a usable scope the decision covers the narrowest case, "item".
  const std::string scope = s.is_string() ? s.get<std::string>() : std::string("item");
  if (auto resolved = transfer->control->resolve(version.get<std::uint64_t>(), *choice, name, scope); !resolved)
    return std::unexpected(std::move(resolved.error()));
  // Reached only when the control has accepted the decision, so a refused one causes no event.
  publish(core);
  return json(true);
}

}  // namespace

asio::awaitable<Answer> transfer_scoped(Core& core, std::string method, std::string target,
                                        std::optional<AgentScope> scope, json params) {
  if (method == "transfers.start") {
    auto starting = start(core, std::move(target), std::move(scope), std::move(params));
    co_return co_await std::move(starting);
  }
  if (method == "transfers.cancel") {
    auto id = string(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    // Answers true for an unknown id as well. The reply means that cancellation was requested; the
    // state changes later, when the run task notices the token.
    core.transfers->cancel(*id);
    co_return json(true);
  }
  if (method == "transfers.resolve") co_return resolve(core, params);
  co_return refuse("method_not_found", "core.unknown.transfer.method.c9cc7be7");
}

asio::awaitable<Answer> transfer(Core& core, std::string method, std::string target, json params) {
  // Passing no scope means that admit_start() asks for no grants and takes the paths without
  // confining them to roots.
  auto running = transfer_scoped(core, std::move(method), std::move(target), std::nullopt, std::move(params));
  co_return co_await std::move(running);
}

void maintain_transfers(Core& core) {
  // The batches name the transfers whose records they still need, or ask for all to be kept. An
  // event is published only if something was really dropped.
  if (!core.transfers) return;
  std::vector<std::string> keep;
  bool keep_all = false;
  collect_batch_results(core, keep, keep_all);
  if (core.transfers->sweep(keep, keep_all) > 0) publish(core);
}

void put_runtime_transfers(Core& core, json& out) {
  std::vector<TransferInfo> infos;
  for (const auto& transfer : core.transfers->all()) infos.push_back(transfer->info->snapshot());
  // Sorting by id gives the list the same order on each call, whatever order the map yields.
  std::ranges::stable_sort(infos, {}, &TransferInfo::id);
  json list = json::array();
  for (const auto& info : infos) list.push_back(info_value(info));
  out["transfers"] = std::move(list);
  out["transfer_batches"] = batch_summaries(core);
}

void stop_transfers(Core& core) {
  if (!core.transfers) return;
  // Only requests the stop: it neither waits for the run tasks nor removes their entries.
  for (const auto& transfer : core.transfers->all()) transfer->cancel.cancel();
}

}  // namespace tarno::core::service::transfers

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
using protocol::RpcError;

asio::awaitable<Result> transfer_call(Call call) {
  // One handler serves start, cancel and resolve; the method name is passed on, and
  // transfer_scoped() picks the action by it.
  auto running = transfers::transfer(*call.core, call.method, call.target, std::move(call.params));
  co_return co_await std::move(running);
}

// Live transfers, and copy-returns also from their receipts.
asio::awaitable<Result> transfers_get(Call call) {
  auto asking = file_copies::copy_transfer_status(*call.core, std::move(call.params));
  co_return co_await std::move(asking);
}

// The resolve entry declares no event because resolve() publishes one itself after an accepted
// decision.
constexpr Method kMethods[] = {
    // The calls' own change event, beside what admission and the run task
    // publish themselves.
    async_method<transfer_call>("transfers.start", Access::admin).publishes(events::ResourceKind::transfers),
    async_method<transfer_call>("transfers.cancel", Access::admin).publishes(events::ResourceKind::transfers),
    async_method<transfer_call>("transfers.resolve", Access::admin),
    async_method<transfers_get>("transfers.get", Access::admin).locks(Lock::none),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run of the program.
std::span<const Method> transfer_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
