// A file or a directory tree copied between two backends: paths prepared,
// the tree scanned into a bounded manifest, then written into a staging
// directory published at the end, or merged into an existing destination
// item by item under the conflict policy.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "tarno/core/files/android.hpp"
#include "backend.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/text/paths.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::files {

namespace asio = boost::asio;
using detail::localized;
using protocol::Error;
using protocol::localization::message;
using transfer_control::FileConflictPolicy;

namespace {

// The result is an unexpected value and not yet a Result, so the same call can be returned from
// coroutines whose success types differ, as scan and place_items do.
std::unexpected<Error> cancelled() { return localized("core.cancelled.cancelled.838c252b"); }

// Builds the failures that name a path: the code classifies the failure, the path says which item
// it concerns, and key with args gives the localized text. It returns an unexpected value, so it
// fits a Result of any success type.
std::unexpected<Error> failed(std::string_view code, std::string path, std::string_view key,
                              std::vector<std::string> args = {}) {
  return std::unexpected(localized_transfer_error(code, std::move(path), message(key, std::move(args))));
}

// A local path with its parent resolved; other backends use it as given.
Task<std::string> prepare_path(const FileAccess& access, std::string path) {
  if (!access.is_local()) co_return path;
  // The filesystem calls below can block, so they run through blocking::run and the coroutine
  // awaits the outcome. The job owns its expanded copy of the path.
  auto job = blocking::run([path = detail::expand(path)]() -> Result<std::string> {
    std::filesystem::path p(path);
    const auto name = p.filename().string();
    // A root such as / has no last component, and "." or ".." would name a directory by its
    // position. Neither gives a name to join to the resolved parent.
    if (name.empty() || name == "." || name == "..")
      return localized("core.cannot.transfer.a.filesystem.root.directory.8ba9d68f");
    std::filesystem::path parent = p.parent_path();
    // A bare name such as a.txt has an empty parent, which canonical would fail on; "." makes it
    // relative to the working directory.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    // Only the parent is resolved, so it must exist. The last component is left alone: a
    // destination may not exist yet, and a symbolic link there has to stay visible to the later
    // kind check instead of being replaced by its target.
    auto canonical = std::filesystem::canonical(parent, ec);
    if (ec) return detail::os_error(ec);
    std::string out = join_transfer(canonical.string(), name);
    if (!text::utf8::valid(out)) return localized("core.non.utf.8.path.5b04a3f4");
    return out;
  });
  co_return co_await std::move(job);
}

// Whether one path lies in the other, comparing whole components.
bool contains_either(std::string_view a, std::string_view b) { return path_within(a, b) || path_within(b, a); }

// The same SFTP server (one view is one connection to it), or the same
// device (one live client).
bool same_backend(const FileAccess& a, const FileAccess& b) {
  // A local side matches only another local side. This is decided first, so the device and server
  // comparisons below see only sides that are not local.
  if (a.is_local() || b.is_local()) return a.is_local() && b.is_local();
  if (a.is_android() || b.is_android())
    return a.is_android() && b.is_android() && a.android_files()->client == b.android_files()->client;
  // The first operand keeps two empty views from counting as the same server.
  return a.remote_files() && a.remote_files() == b.remote_files();
}

// Walks the tree with an explicit stack and returns one entry per file or directory below source,
// with paths relative to it; the top directory itself is not listed. An entry is appended when its
// parent is listed, and a directory's contents are listed only later, so parents precede their
// contents. place_items needs that order to create directories first, and the cleanup relies on
// its reverse.
Task<std::vector<ManifestEntry>> scan(const FileAccess& access, const std::string& source,
                                      const kernel::CancellationToken& cancel, LiveInfo& info) {
  using namespace tarno::kernel::awaitable_operators;
  std::vector<ManifestEntry> manifest;
  // Running sums for the limits: bytes adds up file sizes, names adds up the lengths of the
  // relative paths.
  std::uint64_t bytes = 0, names = 0;
  // Each element is a relative directory and its depth. The top directory is the empty path at
  // depth 0, and its direct subdirectories get depth 1.
  std::vector<std::pair<std::string, std::size_t>> stack{{"", 0}};
  const auto executor = co_await asio::this_coro::executor;
  while (!stack.empty()) {
    // The pair is moved into its own object before the pop, so dir stays valid while
    // subdirectories are pushed onto the stack further down.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    if (cancel.is_cancelled()) co_return cancelled();
    info.with([&](auto& i) { i.progress.current_path = dir; });
    // The listing races against cancellation, so a slow backend does not hold up a cancel. Index 0
    // of the result means that the cancellation came first.
    auto listing = (cancel.cancelled() || access.list(join_transfer(source, dir)));
    auto listed = co_await std::move(listing);
    if (listed.index() == 0) co_return cancelled();
    auto& entries = std::get<1>(listed);
    if (!entries) co_return std::unexpected(transfer_error("scan_failed", dir, entries.error()));
    // Entries are checked in groups, which bounds the metadata requests in flight. With a group
    // size of 4, ten entries would go as 4, 4 and 2.
    for (std::size_t at = 0; at < entries->size(); at += kScanChecks) {
      const std::size_t end = std::min(entries->size(), at + kScanChecks);
      std::vector<std::string> paths;
      for (std::size_t k = at; k < end; ++k) {
        const auto& entry = (*entries)[k];
        std::string rel = join_transfer(dir, entry.name);
        // The explicit length 2 keeps the NUL in the searched set; a plain string literal would
        // end before it. A name with a slash, or "..", would make the joined path point somewhere
        // other than directly inside dir.
        if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
            entry.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
          co_return failed("invalid_name", rel, "core.the.server.returned.an.invalid.file.81c96c39");
        // The listing already tells links, so they are refused before any metadata is requested
        // for the group. One link anywhere ends the whole scan.
        if (entry.is_symlink)
          co_return failed("unsupported_file", rel, "core.the.directory.contains.symbolic.links.6829f65e");
        paths.push_back(std::move(rel));
      }
      using Op = decltype(asio::co_spawn(executor, access.transfer_metadata(""), asio::deferred));
      // The deferred operations do not start here; they are launched together when the group is
      // awaited.
      std::vector<Op> ops;
      for (const auto& rel : paths)
        ops.push_back(asio::co_spawn(executor, access.transfer_metadata(join_transfer(source, rel)), asio::deferred));
      // Waits for every operation, even if one reports a failure, so each slot of the results is
      // filled when the loop below reads it.
      auto group = asio::experimental::make_parallel_group(std::move(ops))
                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      auto checked = (cancel.cancelled() || std::move(group));
      auto results = co_await std::move(checked);
      if (results.index() == 0) co_return cancelled();
      // The errors and metadata are indexed by launch position and not by completion, so index k
      // belongs to paths[k] and the manifest keeps the listing's order. The completion order is
      // not used.
      auto& [order, errors, metadata] = std::get<1>(results);
      for (std::size_t k = 0; k < paths.size(); ++k) {
        // This slot holds an exception that escaped the operation; ordinary backend failures
        // arrive in the Result checked next.
        if (errors[k]) std::rethrow_exception(errors[k]);
        auto& m = metadata[k];
        if (!m) co_return std::unexpected(std::move(m.error()));
        const std::string& rel = paths[k];
        if (m->link_or_special)
          co_return failed("unsupported_file", rel, "core.the.directory.contains.special.files.125cefbc");
        if (m->is_dir) {
          // depth is that of the directory being listed. A subdirectory is refused once its parent
          // is at the limit, while files at that depth are still accepted.
          if (depth >= kManifestDepth)
            co_return failed("resource_limit", rel, "core.the.directory.exceeds.64.levels.f4d06e7a");
          stack.emplace_back(rel, depth + 1);
        } else {
          // Tested before adding, because the unsigned sum would wrap silently. With bytes 10
          // below the maximum, a file of 10 still fits and one of 11 is refused.
          if (m->size > UINT64_MAX - bytes)
            co_return failed("resource_limit", rel, "core.directory.size.overflow.669c6400");
          bytes += m->size;
        }
        names += rel.size();
        // The entry's own name is already counted, but the entry itself is not yet in the
        // manifest. Thus the manifest can reach kManifestEntries exactly and the next entry fails.
        if (names > kManifestNameBytes || manifest.size() >= kManifestEntries)
          co_return failed("resource_limit", rel, "core.directories.are.limited.to.10.000.9afe786d");
        manifest.push_back({rel, m->mtime, m->size, m->is_dir});
        info.with([&](auto& i) { ++(m->is_dir ? i.progress.directories_total : i.progress.files_total); });
      }
    }
  }
  co_return manifest;
}

// Everything place_items works with, mostly held by reference to locals and parameters of
// copy_tree_with_options. That coroutine must stay alive until place_items finishes, which it does
// by awaiting it.
struct Items {
  const CopyScope& scope;
  const FileAccess& source_access;
  const std::string& source;
  const FileAccess& destination_access;
  const std::string& root;
  // True when root is an existing destination being merged into, false when root is a new staging
  // directory. Existing items are tolerated only in the first case.
  bool merge;
  const std::vector<ManifestEntry>& manifest;
  const kernel::CancellationToken& cancel;
  const std::shared_ptr<LiveInfo>& info;
  FileConflictPolicy policy;
  // May be null; it is consulted only when the policy is ask, and the copy then fails at the first
  // conflict if there is nobody to ask.
  const std::shared_ptr<TransferControl>& control;
  // The directories this copy made, as (destination, source) paths.
  std::vector<std::pair<std::string, std::string>>& made_directories;
};

// The link test comes first, so an item flagged both as a link and as a directory is reported as a
// link.
std::string kind_word(const PathKind& kind) {
  return kind.link_or_special ? "link_or_special" : kind.is_dir ? "directory" : "file";
}

// Handles the manifest strictly in order, one item at a time: find where it goes, settle a
// conflict, check the source again, then create the directory or copy the file. The first failure
// ends the loop and leaves earlier items in place; what happens to them is the caller's decision.
Task<void> place_items(const Items& c) {
  // Maps an occupied destination to the source entry that claimed it. Keys are canonical paths, so
  // two source names that the destination treats as one are caught even though their spelling
  // differs.
  std::map<std::string, std::string> names;
  // Source directories whose contents do not go to the path of the same name: a value is the new
  // path relative to root, and no value means that the directory was skipped.
  std::vector<std::pair<std::string, std::optional<std::string>>> rewrites;
  LiveInfo& info = *c.info;
  for (const auto& entry : c.manifest) {
    if (c.cancel.is_cancelled()) co_return cancelled();
    std::string rel = entry.path;
    bool skipped = false;
    // Searched newest first. Matching directories are nested in one another and a parent is
    // handled before its contents, so the newest match is the deepest one and already includes its
    // parents' renames.
    for (auto it = rewrites.rbegin(); it != rewrites.rend(); ++it) {
      const std::string& from = it->first;
      // The slash test keeps the match to whole components. With a renamed to a-2, the entry a/b/c
      // becomes a-2/b/c, while ab/c is left as it is.
      if (entry.path.size() > from.size() && entry.path.starts_with(from) && entry.path[from.size()] == '/') {
        if (!it->second)
          skipped = true;
        else
          rel = *it->second + entry.path.substr(from.size());
        break;
      }
    }
    // Everything below a skipped directory is counted as skipped too, one by one, without a look
    // at the destination.
    if (skipped) {
      info.with([](auto& i) { ++i.progress.items_skipped; });
      continue;
    }
    std::string destination = join_transfer(c.root, rel);
    info.with([&](auto& i) {
      i.progress.current_path = entry.path;
      i.progress.phase = "copy";
    });
    bool replace = false;
    auto asking = c.destination_access.exists(destination);
    auto present = co_await std::move(asking);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present) {
      auto kinding = c.destination_access.kind(destination);
      auto kind = co_await std::move(kinding);
      if (!kind) co_return std::unexpected(std::move(kind.error()));
      std::string key;
      if (kind->link_or_special) {
        // A link is keyed by its own path. Resolving it would give the key of its target, and the
        // two would be taken for one item.
        key = "link:" + destination;
      } else {
        auto resolving = c.destination_access.canonicalize(destination);
        auto canonical = co_await std::move(resolving);
        if (!canonical) co_return std::unexpected(std::move(canonical.error()));
        key = "path:" + *canonical;
      }
      // Claims the key for this entry. If another entry already holds it, going on would write
      // over that entry's copy, so this fails under every conflict policy.
      if (auto [at, fresh] = names.try_emplace(key, entry.path); !fresh && at->second != entry.path)
        co_return failed("name_collision", entry.path, "core.the.name.is.equivalent.to.previous.e80d25f6",
                         {at->second});
      // A staging directory starts empty, so an item found there means that two names of the
      // source fall together on the destination.
      if (!c.merge) co_return failed("name_collision", entry.path, "core.an.equivalent.name.exists.on.the.f4cf7f6d");
      // Two directories are no conflict: the existing one is kept and its contents are decided
      // item by item.
      const bool both_dirs = entry.is_dir && kind->is_dir && !kind->link_or_special;
      if (!both_dirs) {
        FileConflictPolicy choice = c.policy;
        std::optional<std::string> name;
        if (choice == FileConflictPolicy::ask) {
          if (!c.control) co_return failed("file_conflict", entry.path, "core.a.user.decision.is.required.7a41c080");
          auto choosing = c.control->choose(entry.path, entry.is_dir ? "directory" : "file", kind_word(*kind));
          auto decided = co_await std::move(choosing);
          if (!decided) co_return std::unexpected(std::move(decided.error()));
          choice = decided->choice;
          name = std::move(decided->name);
        }
        // Only a file may replace a file. Overwrite with a directory or a link on either side
        // falls through to the failure at the end, while skip and keep_both work for any pair.
        const bool files_both = !entry.is_dir && !kind->is_dir && !kind->link_or_special;
        if (choice == FileConflictPolicy::overwrite && files_both) {
          replace = true;
        } else if (choice == FileConflictPolicy::skip) {
          info.with([](auto& i) { ++i.progress.items_skipped; });
          // Recorded so that the directory's contents, which come later in the manifest, are
          // skipped with it. A skipped file has nothing below it and needs no entry.
          if (entry.is_dir) rewrites.emplace_back(entry.path, std::nullopt);
          continue;
        } else if (choice == FileConflictPolicy::keep_both) {
          auto naming = unique_transfer_name(c.destination_access, destination, std::move(name), entry.is_dir);
          auto named = co_await std::move(naming);
          if (!named) {
            if (transfer_failure(named.error())) co_return std::unexpected(std::move(named.error()));
            co_return std::unexpected(std::move(named.error()));
          }
          destination = std::move(*named);
          if (entry.is_dir) {
            std::string_view root = c.root;
            while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
            rewrites.emplace_back(entry.path, destination.substr(root.size() + 1));
          }
        } else {
          co_return failed("file_conflict", entry.path,
                           "core.destination.type.conflict.or.replacement.prohibited.46cd0a31");
        }
      }
    }
    const std::string source_path = join_transfer(c.source, entry.path);
    // Time has passed since the scan, possibly including a wait for a decision, so the item is
    // compared with its manifest entry before use. Files must keep type, size and modification
    // time; for directories only the type is compared.
    auto rechecking = c.source_access.transfer_metadata(source_path);
    auto now = co_await std::move(rechecking);
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (now->link_or_special || now->is_dir != entry.is_dir ||
        (!entry.is_dir && (now->size != entry.size || now->mtime != entry.mtime)))
      co_return failed("source_changed", entry.path, "core.the.source.file.changed.after.scanning.6a90cc47");
    // Stays false when an existing directory is reused, so that a merge which has changed nothing
    // yet does not report partial content.
    bool created = false;
    if (entry.is_dir) {
      // Looked up again because the destination may have changed since the conflict check. Finding
      // a directory is fine; a link or a file in its place is not.
      auto again = c.destination_access.exists(destination);
      auto there = co_await std::move(again);
      if (!there) co_return std::unexpected(std::move(there.error()));
      if (*there) {
        auto kinding = c.destination_access.kind(destination);
        auto kind = co_await std::move(kinding);
        if (!kind) co_return std::unexpected(std::move(kind.error()));
        if (!kind->is_dir || kind->link_or_special)
          co_return failed("type_conflict", entry.path,
                           "core.the.destination.directory.changed.during.transfer.be4bbcca");
      } else {
        auto making = transfer_mkdir(c.destination_access, destination);
        if (auto made = co_await std::move(making); !made) co_return made;
        // Only directories made here are recorded, so directory_modes leaves the permissions of
        // ones that already existed alone.
        c.made_directories.emplace_back(destination, source_path);
        created = true;
      }
    } else {
      // replace is true only for a settled file over file conflict. Otherwise copy_file itself
      // refuses a destination that has appeared in the meantime.
      auto copying = copy_file(c.scope, c.source_access, source_path, c.destination_access, destination, replace,
                               c.cancel, c.info);
      if (auto copied = co_await std::move(copying); !copied) {
        // An error that already is a transfer failure keeps its own code and path; any other is
        // wrapped so that the entry it concerns is named.
        if (transfer_failure(copied.error())) co_return copied;
        co_return std::unexpected(transfer_error("copy_failed", entry.path, copied.error()));
      }
      created = true;
    }
    info.with([&](auto& i) {
      ++i.progress.items_completed;
      // Merged items are visible in the destination at once, so a later failure leaves a partial
      // result there. Items in a staging directory are not reported this way.
      if (c.merge && created) i.progress.partial_written = true;
    });
    // The canonical path is taken after the item exists, and for a renamed item from its new name.
    // Later entries are compared with this key.
    auto resolving = c.destination_access.canonicalize(destination);
    auto canonical = co_await std::move(resolving);
    if (!canonical) co_return std::unexpected(std::move(canonical.error()));
    names["path:" + *canonical] = entry.path;
  }
  co_return Result<void>();
}

// The directories a copy made start private (0700) so that nobody looks
// into them half written; at the end they get their source's permission
// bits, the innermost first.
Task<void> directory_modes(const FileAccess& source, const FileAccess& destination,
                           const std::vector<std::pair<std::string, std::string>>& made) {
  // made lists parents before their contents, so the reverse starts with the innermost. The other
  // way round, a source mode without write or search permission could block the changes still to
  // be made below it.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    auto stating = source.attributes(it->second);
    auto attrs = co_await std::move(stating);
    if (!attrs) co_return std::unexpected(std::move(attrs.error()));
    if (!attrs->permissions) continue;
    // The mask keeps only the nine permission bits: 02755 is applied as 0755.
    auto changing = destination.chmod(it->first, *attrs->permissions & 0777);
    if (auto changed = co_await std::move(changing); !changed) co_return changed;
  }
  co_return Result<void>();
}

}  // namespace

// Finds a free name beside path, either the requested one or a numbered one. The name is not
// reserved, so callers must still cope with it being taken before they create the item.
Task<std::string> unique_transfer_name(FileAccess access, std::string path, std::optional<std::string> requested,
                                       bool is_dir) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || trimmed == "/")
    co_return localized("core.invalid.destination.path.6694a529");
  // The parent keeps its trailing slash, so names are appended directly: /d/a.txt gives /d/, and a
  // bare a.txt gives an empty parent.
  const std::string parent =
      slash == std::string_view::npos ? std::string() : std::string(trimmed.substr(0, slash + 1));
  // A requested name is tried exactly as given and never numbered; if it is taken, the call fails.
  // An empty request counts as none.
  if (requested && !requested->empty()) {
    std::string candidate = parent + *requested;
    auto asking = access.exists(candidate);
    auto present = co_await std::move(asking);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present) co_return failed("file_conflict", candidate, "core.the.name.already.exists.d4358259");
    co_return candidate;
  }
  std::string stem(last), suffix;
  if (!is_dir) {
    // The number goes before the last extension: a.tar.gz becomes a.tar-2.gz. A leading dot starts
    // no extension, so .profile becomes .profile-2, and a directory v1.2 becomes v1.2-2.
    const auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = std::string(last.substr(0, dot));
      suffix = std::string(last.substr(dot));
    }
  }
  // Numbering starts at 2, the unnumbered name being the first. Each candidate costs one lookup,
  // and a failed lookup ends the search instead of counting as free.
  for (int n = 2; n <= 10'000; ++n) {
    std::string candidate = parent + stem + "-" + std::to_string(n) + suffix;
    auto asking = access.exists(candidate);
    auto present = co_await std::move(asking);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (!*present) co_return candidate;
  }
  co_return failed("resource_limit", path, "core.no.available.name.for.keeping.both.778644e6");
}

// Parameters are taken by value so that they live in this coroutine's frame, where Items refers to
// them. A single file goes straight to copy_file; a directory is scanned in full before anything
// is created, so a tree the scan refuses leaves the destination untouched.
Task<void> copy_tree_with_options(CopyScope scope, FileAccess source_access, std::string source,
                                  FileAccess destination_access, std::string destination,
                                  kernel::CancellationToken cancel, std::shared_ptr<LiveInfo> info,
                                  std::optional<TreeOptions> options, std::shared_ptr<TransferControl> control,
                                  bool overwrite) {
  auto preparing = prepare_path(source_access, std::move(source));
  auto prepared_source = co_await std::move(preparing);
  if (!prepared_source) co_return std::unexpected(std::move(prepared_source.error()));
  source = std::move(*prepared_source);
  auto preparing_destination = prepare_path(destination_access, std::move(destination));
  auto prepared_destination = co_await std::move(preparing_destination);
  if (!prepared_destination) co_return std::unexpected(std::move(prepared_destination.error()));
  destination = std::move(*prepared_destination);

  info->with([](auto& i) { i.progress.phase = "scan"; });
  auto kinding = source_access.kind(source);
  auto kind = co_await std::move(kinding);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  if (kind->link_or_special)
    co_return failed("unsupported_file", source, "core.symbolic.links.and.special.files.are.5123efaa");
  // A single file needs no staging directory, since copy_file stages and publishes it on its own.
  // The tree options and the control are not consulted on this path.
  if (!kind->is_dir) {
    info->with([&](auto& i) {
      i.progress.files_total = 1;
      i.total = kind->size;
      i.progress.total_known = true;
      i.progress.current_path = source;
      i.progress.phase = "copy";
    });
    auto copying = copy_file(scope, source_access, source, destination_access, destination, overwrite, cancel, info);
    if (auto copied = co_await std::move(copying); !copied) co_return copied;
    info->with([](auto& i) {
      i.progress.items_completed = 1;
      i.progress.content_committed = true;
    });
    co_return Result<void>();
  }
  // Two paths of one backend (the local disk, or one SFTP server) must not
  // hold each other: the copy would read what it writes.
  if (same_backend(source_access, destination_access) && contains_either(source, destination))
    co_return failed("invalid_path", destination, "core.source.and.destination.directories.cannot.contain.75513111");

  auto scanning = scan(source_access, source, cancel, *info);
  auto manifest = co_await std::move(scanning);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  std::uint64_t total = 0;
  // This sum cannot wrap, because scan has already refused a tree whose file sizes overflow.
  for (const auto& entry : *manifest) total += entry.is_dir ? 0 : entry.size;

  auto asking = destination_access.exists(destination);
  auto present = co_await std::move(asking);
  if (!present) co_return std::unexpected(std::move(present.error()));
  bool merge = false;
  std::string root = destination;
  if (*present) {
    auto destination_kinding = destination_access.kind(destination);
    auto destination_kind = co_await std::move(destination_kinding);
    if (!destination_kind) co_return std::unexpected(std::move(destination_kind.error()));
    if (!overwrite)
      co_return failed("file_conflict", destination, "core.the.destination.directory.already.exists.108e1d37");
    if (!destination_kind->is_dir || destination_kind->link_or_special)
      co_return failed("type_conflict", destination, "core.the.destination.is.not.a.regular.99dd13d8");
    merge = true;
  } else {
    root = staging_name(destination);
    // The name is recorded before the directory is made. In the other order, an interruption
    // between the two would leave a directory that the journal knows nothing of.
    auto tracking = transfer_cleanup::track(scope.journal, root, true);
    if (auto tracked = co_await std::move(tracking); !tracked) co_return tracked;
    auto making = transfer_mkdir(destination_access, root);
    if (auto made = co_await std::move(making); !made) co_return made;
  }
  info->with([&](auto& i) {
    i.total = total;
    i.progress.total_known = true;
    i.progress.phase = "copy";
  });

  // Without options, files that meet files in a merge are replaced.
  const FileConflictPolicy policy = options ? options->file_conflict : FileConflictPolicy::overwrite;
  std::vector<std::pair<std::string, std::string>> made;
  // The staging root comes first in the list and so gets its permissions last. A merge leaves the
  // existing root out and its permissions unchanged.
  if (!merge) made.emplace_back(root, source);
  const Items items{scope,  source_access, source, destination_access, root, merge, *manifest, cancel, info,
                    policy, control,       made};
  auto placing = place_items(items);
  Result<void> outcome = co_await std::move(placing);
  if (outcome) {
    auto giving = directory_modes(source_access, destination_access, made);
    outcome = co_await std::move(giving);
  }
  if (outcome) {
    info->with([](auto& i) { i.progress.phase = "commit"; });
    // The last look at cancellation: the publish below is not raced against it and runs to its
    // end.
    if (cancel.is_cancelled()) outcome = cancelled();
  }
  if (outcome && !merge) {
    // Replacing is not allowed here, since this branch is taken only when the destination was
    // absent at the earlier look. A value in the result is a cleanup warning and not a failure.
    auto publishing = transfer_publish(destination_access, root, destination, false);
    auto published = co_await std::move(publishing);
    if (!published)
      outcome = std::unexpected(std::move(published.error()));
    else if (*published)
      info->with([&](auto& i) { i.progress.cleanup_warning = **published; });
  }
  if (outcome) {
    info->with([](auto& i) {
      i.progress.content_committed = true;
      i.progress.partial_written = false;
    });
    if (!merge) {
      auto forgetting = transfer_cleanup::forget(scope.journal, root);
      // The content is already in place, so a record that cannot be removed becomes a warning and
      // the copy still succeeds.
      if (auto forgot = co_await std::move(forgetting); !forgot) {
        const std::string text = forgot.error().message();
        info->with([&](auto& i) { i.progress.cleanup_warning = text; });
      }
    }
    co_return outcome;
  }
  // After a failed merge nothing is removed, and partial_written keeps telling whether something
  // was written.
  if (!merge) {
    // Best effort: contents before their directories, the root last; what
    // stays is still recorded for the journal's finish.
    for (auto it = manifest->rbegin(); it != manifest->rend(); ++it) {
      // Manifest paths are valid below root because renames happen only in a merge. Entries that
      // were never created are tried as well, and the results are ignored so that the original
      // failure is the one returned.
      auto removing = destination_access.remove(join_transfer(root, it->path), it->is_dir);
      co_await std::move(removing);
    }
    auto removing = destination_access.remove(root, true);
    co_await std::move(removing);
  }
  co_return outcome;
}

}  // namespace tarno::core::files
