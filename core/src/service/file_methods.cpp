// The method table of files.* and of the agents' mcp.files_list and
// mcp.files_read, and the handlers: the common opening (connection
// context, FileAccess, scoped path) and one facade call each.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/kernel/awaitable_operators.hpp"

#include "tarno/core/blocking.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/file_write.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
using files::FileAccess;
using protocol::RpcError;

// Both open and expected_access answer with this when two readings of the context differ.
// expected_access also uses it when the caller's expected_context is not the current one.
RpcError context_changed() {
  return RpcError::localized("source_context_changed",
                             "core.connection.settings.changed.reload.the.directory.897a16c8");
}

// transfer_source_context is a plain blocking function, so it runs as a database job. The job
// holds its own reference to the core and its own copy of the target, so neither depends on the
// caller's frame.
asio::awaitable<std::expected<std::string, RpcError>> context_of(Core& core, std::string target) {
  auto job = blocking::database(
      [core = core.shared_from_this(), target] { return file_access::transfer_source_context(*core, target); });
  auto context = co_await std::move(job);
  if (!context) co_return std::unexpected(failure(context.error()));
  co_return std::move(*context);
}

// What open hands to a handler. With a grant, `path` is the canonical path that passed the scope
// check; without one it is the path as the caller gave it. `context` is the reading taken before
// the access was resolved.
struct Opened {
  FileAccess access;
  std::string path;
  std::string context;
};

// The opening every path-based method shares; `recheck`: the context must
// not have changed meanwhile.
asio::awaitable<std::expected<Opened, RpcError>> open(const Call& call, bool allow_missing, bool recheck) {
  Core& core = *call.core;
  // The context is read before the access is resolved, so that the second reading below brackets
  // the whole resolution. Settings saved in between then show up as two different strings.
  auto computing = context_of(core, call.target);
  auto context = co_await std::move(computing);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto resolving = file_access::access(core, call.target);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const auto& given = member(call.params, "path");
  // A missing path, or one that is not a string, falls back to "~" on the local disk and to "." on
  // any other target.
  std::string path = given.is_string() ? given.get<std::string>() : (call.target == "local" ? "~" : ".");
  // The scope check needs the resolved access, because the path is canonicalized on the target
  // itself. With allow_missing only the parent has to resolve, which write and mkdir need for
  // names that do not exist yet.
  auto scoping = file_access::scope_path(std::move(path), call.grant(), *access, allow_missing);
  auto scoped = co_await std::move(scoping);
  if (!scoped) co_return std::unexpected(std::move(scoped.error()));
  // files_list asks for this because it stores the context in a snapshot that later pages are
  // compared with. An access resolved under other settings must not be filed under the old
  // context.
  if (recheck) {
    auto again = context_of(core, call.target);
    auto second = co_await std::move(again);
    if (!second) co_return std::unexpected(std::move(second.error()));
    if (*second != *context) co_return std::unexpected(context_changed());
  }
  co_return Opened{std::move(*access), std::move(*scoped), std::move(*context)};
}

json::Value optional_number(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

// Unknown times and permissions are written as null rather than left out, so each entry has the
// same eight keys.
json::Value entry_json(const protocol::FileEntry& e) {
  return json::Value{{"created", optional_number(e.created)},
                     {"is_dir", e.is_dir},
                     {"is_symlink", e.is_symlink},
                     {"modified", optional_number(e.modified)},
                     {"name", e.name},
                     {"path", e.path},
                     {"permissions", e.permissions ? json::Value(*e.permissions) : json::Value()},
                     {"size", e.size}};
}

// A failure to canonicalize or list: a local permission refusal has its
// own code, so that the desktop can offer to grant access.
RpcError listing_failure(const protocol::Error& error, bool local) {
  // Only a local refusal gets the special code. The same refusal on a remote host or a device goes
  // through the general conversion below, since granting access on this machine would not help
  // there.
  if (local) {
    if (const auto code = error.system_code();
        code && (*code == std::errc::permission_denied || *code == std::errc::operation_not_permitted))
      return RpcError("directory_permission_denied", error.message());
  }
  return failure(error);
}

// Without a listing_revision the directory is read once and stored as a snapshot under a new
// revision; with one, only the snapshot is read. Both cases then share the lookup and the paging
// below, so pages of one revision agree even if the directory changes in between.
asio::awaitable<Result> list_files(Core& core, std::string owner, std::string target, std::string context,
                                   std::string path, FileAccess access, json::Value params) {
  const std::uint64_t offset = unsigned_param(params, "offset").value_or(0);
  // A missing limit means 500. A limit of 0 becomes 1, so that a page can make progress, and 5000
  // becomes 1000.
  const std::uint64_t limit = std::clamp<std::uint64_t>(unsigned_param(params, "limit").value_or(500), 1, 1000);
  const auto& named = member(params, "listing_revision");
  std::string revision = named.is_string() ? named.get<std::string>() : std::string();
  auto& cache = listings::cache(core);
  if (!named.is_string()) {
    // A later page has to name its snapshot. Listing the directory afresh here could shift the
    // entries, and the page would then repeat or skip some.
    if (offset > 0)
      co_return std::unexpected(
          RpcError::localized("invalid_input", "core.subsequent.pages.require.listing.revision.b0daaaeb"));
    // The canonical path is what gets listed and returned. The requested spelling is kept beside
    // it, because later pages may name either.
    auto resolving = access.canonicalize(path);
    auto canonical = co_await std::move(resolving);
    if (!canonical) co_return std::unexpected(listing_failure(canonical.error(), access.is_local()));
    auto listing = access.list(*canonical);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(listing_failure(entries.error(), access.is_local()));
    listings::Listing snapshot;
    snapshot.owner = owner;
    snapshot.target = target;
    snapshot.source_context = context;
    snapshot.requested_path = path;
    snapshot.canonical_path = std::move(*canonical);
    snapshot.created_at = std::chrono::steady_clock::now();
    // The size has to be computed before the next statement moves the entries away.
    snapshot.accounted_size = listings::accounted_size(*entries);
    snapshot.entries = std::make_shared<const std::vector<protocol::FileEntry>>(std::move(*entries));
    revision = platform::uuid_v4_string();
    // The cache may refuse a snapshot. The request then fails instead of returning a revision that
    // could not be found again.
    if (auto stored = cache.insert(revision, std::move(snapshot)); !stored)
      co_return std::unexpected(std::move(stored.error()));
  }
  // A snapshot stored just above is looked up like an old one. A revision that is unknown, or that
  // belongs to another client, target, context or path, gets the same answer, and the caller has
  // to reload the directory.
  auto found = cache.find(revision, std::chrono::steady_clock::now());
  if (!found || found->owner != owner || found->target != target || found->source_context != context ||
      (path != found->canonical_path && path != found->requested_path))
    co_return std::unexpected(
        RpcError::localized("listing_expired", "core.directory.snapshot.expired.reload.it.feedc67a"));
  const auto& entries = *found->entries;
  const std::uint64_t total = entries.size();
  // The offset is cut to the total before the limit is added, so a huge offset cannot overflow the
  // sum; it gives an empty page. With 1200 entries and a limit of 500, offset 500 gives entries
  // 500 to 999 and next_offset 1000, and offset 1000 gives the last 200 and a null next_offset.
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t end = std::min(start + limit, total);
  json::Value page = json::Value::array();
  for (std::uint64_t i = start; i < end; ++i) page.push_back(entry_json(entries[i]));
  co_return json::Value{{"entries", std::move(page)},
                        {"listing_revision", revision},
                        {"next_offset", start + limit < total ? json::Value(end) : json::Value()},
                        {"path", found->canonical_path},
                        {"source_context", context},
                        {"total", total}};
}

asio::awaitable<Result> files_list(Call call) {
  auto opening = open(call, false, true);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // A copy, because the limit may be overwritten below. Params that are not an object become an
  // empty one, so that a key can be set on them.
  json::Value params = call.params.is_object() ? call.params : json::Value::object();
  // Agents get smaller pages: 10 entries by default and 20 at most. The value is settled here, so
  // the wider default and range in list_files have no effect on it.
  if (call.method == "mcp.files_list")
    params["limit"] = std::clamp<std::uint64_t>(unsigned_param(call.params, "limit").value_or(10), 1, 20);
  // The client's id becomes the owner of the snapshot, so a revision handed to one client cannot
  // be paged by another.
  auto listing = list_files(*call.core, call.caller.client_id(), call.target, std::move(opened->context),
                            std::move(opened->path), std::move(opened->access), std::move(params));
  co_return co_await std::move(listing);
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  // Beyond this return text[n] exists: it is the first byte left out. While it is a continuation
  // byte (10xxxxxx) the cut would split a character, so n moves back. For the bytes 61 C3 A9 and n
  // = 2, text[2] is A9, n becomes 1, text[1] is C3, and the result is the single byte 61.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

asio::awaitable<Result> files_read(Call call) {
  auto opening = open(call, false, false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto reading = opened->access.read_text_document(opened->path);
  auto document = co_await std::move(reading);
  if (!document) co_return std::unexpected(failure(document.error()));
  const std::string_view label = text_content::label(document->encoding);
  // The desktop's method returns the whole text at once. The rest of the handler serves
  // mcp.files_read, which returns metadata and, on request, one piece of the text.
  if (call.method == "files.read")
    co_return json::Value{
        {"encoding", label}, {"path", opened->path}, {"revision", document->revision}, {"text", document->text}};
  // An agent that reads in pieces passes the revision of the first one, and a changed file then
  // fails instead of mixing two contents. Without a revision nothing is compared.
  const auto& asked = member(call.params, "revision");
  if (asked.is_string() && asked.get<std::string>() != document->revision)
    co_return std::unexpected(RpcError("revision_conflict", "The file changed. Read its metadata again."));
  const std::string_view text = document->text;
  // The offset counts bytes, not characters. One equal to the size is accepted and gives an empty
  // piece with a null next_offset; one past the end or inside a character is refused.
  const std::uint64_t offset = unsigned_param(call.params, "offset").value_or(0);
  if (offset > text.size() || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80))
    co_return std::unexpected(
        RpcError("invalid_input", "Offset must point to a UTF-8 character boundary in the file."));
  json::Value out{
      {"encoding", label}, {"path", opened->path}, {"revision", document->revision}, {"utf8_bytes", text.size()}};
  // Without a limit the answer carries no text, only the encoding, path, revision and size.
  if (const auto limit = unsigned_param(call.params, "limit")) {
    // A UTF-8 character takes at most four bytes, so the lower bound leaves room for at least one
    // and the reader can always advance.
    const std::size_t n = std::clamp<std::uint64_t>(*limit, 4, 8192);
    const std::string_view rest = text.substr(offset);
    std::string_view piece = utf8_prefix(rest, n);
    // A first character longer than the limit is given whole.
    if (piece.empty() && !rest.empty()) piece = rest.substr(0, text::utf8::decode(rest, 0).length);
    // The piece ends on a character boundary, so next passes the offset check of the following
    // call. In a text of 10 ASCII bytes with limit 4, offset 4 gives next 8, and offset 8 gives
    // the last two bytes and null.
    const std::uint64_t next = offset + piece.size();
    out["text"] = std::string(piece);
    out["next_offset"] = next < text.size() ? json::Value(next) : json::Value();
  }
  co_return out;
}

asio::awaitable<Result> files_write(Call call) {
  // The typed read only validates the shape of the request. Its result is dropped, and the values
  // are taken from the params below.
  if (auto record = json::read<protocol::FileWrite>(call.params); !record)
    co_return std::unexpected(RpcError("invalid_input", std::move(record.error())));
  // The values are taken as members of an object, so an array form that
  // the reader accepted still needs its revision given by name.
  const auto& given = member(call.params, "revision");
  std::optional<std::string> revision;
  if (given.is_string()) revision = given.get<std::string>();
  // Overwriting needs the revision the caller last saw, while create_only has no old content to
  // name. Both are passed on to write_text, which gets to compare them with the file; nothing is
  // compared here.
  const bool create_only = flag_param(call.params, "create_only");
  if (!revision && !create_only)
    co_return std::unexpected(
        RpcError::localized("invalid_input", "core.replacing.a.file.requires.a.revision.1cd2ca6d"));
  auto text = string(call.params, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  std::string body(*text);
  // The target is contacted only after the parameters have been checked, so a malformed request
  // fails without opening a connection.
  auto opening = open(call, true, false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto writing = opened->access.write_text(opened->path, std::move(body), std::move(revision), create_only);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(failure(written.error()));
  co_return json::Value{{"revision", *written}};
}

asio::awaitable<Result> files_mkdir(Call call) {
  // The directory does not exist yet, so a missing last name is allowed; under a grant its parent
  // must still resolve inside a root.
  auto opening = open(call, true, false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto making = opened->access.mkdir(opened->path);
  if (auto made = co_await std::move(making); !made) co_return std::unexpected(failure(made.error()));
  co_return json::Value(true);
}

asio::awaitable<Result> files_chmod(Call call) {
  auto opening = open(call, false, false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // 07777 covers the nine permission bits plus setuid, setgid and sticky. Octal 10000 is the first
  // value refused, and the bound also makes the narrowing cast below lossless.
  const auto mode = unsigned_param(call.params, "mode");
  if (!mode || *mode > 07777)
    co_return std::unexpected(
        RpcError::localized("invalid_input", "core.permissions.must.be.an.integer.between.6a0caf70"));
  auto changing = opened->access.chmod(opened->path, static_cast<std::uint32_t>(*mode));
  if (auto changed = co_await std::move(changing); !changed) co_return std::unexpected(failure(changed.error()));
  co_return json::Value(true);
}

asio::awaitable<Result> files_rename(Call call) {
  auto opening = open(call, false, false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto new_path = string(call.params, "new_path");
  if (!new_path) co_return std::unexpected(std::move(new_path.error()));
  // The new name is checked against the same grant as the old one; otherwise a rename could carry
  // a file out of the authorized roots. It may be missing, unlike the source.
  auto scoping = file_access::scope_path(std::string(*new_path), call.grant(), opened->access, true);
  auto scoped = co_await std::move(scoping);
  if (!scoped) co_return std::unexpected(std::move(scoped.error()));
  auto renaming = opened->access.rename(opened->path, std::move(*scoped));
  if (auto renamed = co_await std::move(renaming); !renamed) co_return std::unexpected(failure(renamed.error()));
  co_return json::Value(true);
}

asio::awaitable<Result> files_remove(Call call) {
  auto opening = open(call, false, false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Whether the path is removed as a directory is the caller's statement; it is not looked up
  // here.
  auto removing = opened->access.remove(opened->path, flag_param(call.params, "is_dir"));
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(failure(removed.error()));
  co_return json::Value(true);
}

// The FileAccess of the admin methods that name the context they expect:
// it must match `expected_context` when given, and stay the same while
// the target is resolved.
asio::awaitable<std::expected<FileAccess, RpcError>> expected_access(const Call& call) {
  Core& core = *call.core;
  auto computing = context_of(core, call.target);
  auto context = co_await std::move(computing);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // An expected_context that is not a string counts as not given. The comparison comes before the
  // access is resolved, so an outdated caller fails without a connection being made.
  const auto& expected = member(call.params, "expected_context");
  if (expected.is_string() && expected.get<std::string>() != *context) co_return std::unexpected(context_changed());
  auto resolving = file_access::access(core, call.target);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto again = context_of(core, call.target);
  auto second = co_await std::move(again);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (*second != *context) co_return std::unexpected(context_changed());
  co_return std::move(*access);
}

asio::awaitable<Result> files_content_revision(Call call) {
  auto resolving = expected_access(call);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto path = string(call.params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The path goes to the target as given, with no scope check: this method is registered for admin
  // access and not for a capability. A missing max_bytes is passed on as no value.
  auto hashing = access->binary_revision_limited(std::string(*path), unsigned_param(call.params, "max_bytes"));
  auto revision = co_await std::move(hashing);
  if (!revision) co_return std::unexpected(failure(revision.error()));
  co_return json::Value{{"revision", *revision}};
}

// Exactly 64 hexadecimal digits, in either case. The cast is needed because std::isxdigit is
// undefined for negative char values.
bool is_revision(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The order is: checks, the file's gate, a transfer permit, the journal, the replacement, and the
// end of the journal. Once the journal exists, each return below first awaits finish, and a new
// early return has to do the same.
asio::awaitable<Result> files_replace_copy(Call call) {
  using namespace tarno::kernel::awaitable_operators;
  Core& core = *call.core;
  auto resolving = expected_access(call);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto path = string(call.params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::string target_path(*path);
  auto given = string(call.params, "revision");
  if (!given) co_return std::unexpected(std::move(given.error()));
  if (!is_revision(*given))
    co_return std::unexpected(
        RpcError::localized("invalid_input", "core.replacing.a.file.requires.a.revision.1cd2ca6d"));
  const std::string revision(*given);

  // Two replacements of one file never overlap, and each counts as one of
  // the transfers that run at once.
  auto gate = kernel::keyed_gate(core.request_gates(), "file-copy:" + call.target + ":" + target_path);
  // The gate is taken before the permit, so a request that waits for another one on the same file
  // does not occupy a transfer slot meanwhile. The guard and the permit live in this frame and so
  // are held until the journal has been finished.
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);
  auto acquiring = core.transfer_permits->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(failure(protocol::Error(std::string(permit.error().message()))));

  // Creating the journal is blocking work, so it runs as a job with its own copies of the
  // directory and the target.
  auto creating = blocking::run([dir = core.data_dir(), target = call.target] {
    return transfer_cleanup::Journal::create(dir, platform::uuid_v4_string(), target);
  });
  auto journal = co_await std::move(creating);
  if (!journal) co_return std::unexpected(failure(journal.error()));
  // The source is read only after the journal was created, so its failure has to finish the
  // journal before returning.
  auto source = string(call.params, "source");
  if (!source) {
    auto finishing = (*journal)->finish(*access);
    co_await std::move(finishing);
    co_return std::unexpected(std::move(source.error()));
  }

  files::TransferInfo record;
  record.id = platform::uuid_v4_string();
  record.source = std::string(*source);
  record.destination = target_path;
  record.direction = "upload";
  record.state = "running";
  // Shared with the replacement, and kept here so that a cleanup warning can still be read after
  // the task has ended.
  auto info = std::make_shared<files::LiveInfo>(std::move(record));
  const files::CopyScope scope{*journal, std::nullopt, {}};
  // A token of its own: only the core's stop ends the replacement.
  const kernel::CancellationToken own;
  // Three results are told apart: empty means the core's stop came first, an error means the
  // replacement failed, and a value is the revision of the new content.
  std::optional<files::Result<std::string>> outcome;
  {
    auto replacing =
        files::replace_local_copy_task(scope, *access, target_path, std::string(*source), revision, own, info);
    // Index 0 is the core's stop and index 1 the finished replacement, in the order of the
    // operands. Swapping them would need the index below changed too.
    auto raced = co_await (core.cancel().cancelled() || std::move(replacing));
    if (raced.index() == 1) outcome = std::move(std::get<1>(raced));
  }
  // Runs after success, failure and stop alike, before any of them is reported.
  auto finishing = (*journal)->finish(*access);
  co_await std::move(finishing);
  if (!outcome) co_return std::unexpected(RpcError::localized("operation_failed", "core.cancelled.cancelled.838c252b"));
  if (!*outcome) co_return std::unexpected(failure(outcome->error()));
  json::Value out = json::Value::object();
  // A cleanup problem does not fail the replacement: the new revision is returned with the warning
  // beside it.
  if (auto warning = info->snapshot().progress.cleanup_warning) out["cleanup_warning"] = *warning;
  out["revision"] = **outcome;
  co_return out;
}

asio::awaitable<Result> cleanup_retry(Call call) {
  Core& core = *call.core;
  {
    std::lock_guard lock(core.access_times.mutex);
    // With the time erased, recovery_due sees no earlier run, so the access below starts a
    // recovery at once instead of waiting out the interval. The lock ends with this block because
    // start_recovery takes the same mutex.
    core.access_times.times.erase(call.target);
  }
  auto resolving = file_access::access(core, call.target);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // The recovery runs as a background task, so this says that it was started, not that it has
  // finished.
  co_return json::Value{{"scheduled", true}};
}

// Reading needs files.read and changing needs files.write; the last three are for admins. The mcp
// names share their handlers with the desktop's, which tell them apart by call.method, so renaming
// an entry means changing that comparison too.
constexpr Method kMethods[] = {
    async_method<files_list>("files.list", Access::capability).with_capability("files.read"),
    async_method<files_list>("mcp.files_list", Access::capability).with_capability("files.read"),
    async_method<files_read>("files.read", Access::capability).with_capability("files.read"),
    async_method<files_read>("mcp.files_read", Access::capability).with_capability("files.read"),
    async_method<files_write>("files.write", Access::capability).with_capability("files.write"),
    async_method<files_mkdir>("files.mkdir", Access::capability).with_capability("files.write"),
    async_method<files_rename>("files.rename", Access::capability).with_capability("files.write"),
    async_method<files_remove>("files.remove", Access::capability).with_capability("files.write"),
    async_method<files_chmod>("files.chmod", Access::capability).with_capability("files.write"),
    async_method<files_content_revision>("files.content_revision", Access::admin),
    async_method<files_replace_copy>("files.replace_copy", Access::admin),
    async_method<cleanup_retry>("cleanup.retry", Access::admin),
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run.
std::span<const Method> file_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
