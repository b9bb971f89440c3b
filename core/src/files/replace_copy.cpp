// A file of any target replaced in one step from a local working copy,
// only while the file still has the revision the editor last saw.
#include "tarno/kernel/awaitable_operators.hpp"

#include "backend.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/files/cleanup_journal.hpp"

namespace tarno::core::files {

namespace asio = boost::asio;
using detail::localized;
using protocol::Error;

namespace {

void set_phase(LiveInfo& info, std::string_view phase) {
  info.with([&](auto& i) { i.progress.phase = std::string(phase); });
}

// The revision of `path`, or "Cancelled" when the token fires first.
Task<std::string> revision_or_cancel(const FileAccess& access, const std::string& path,
                                     const kernel::CancellationToken& cancel) {
  using namespace tarno::kernel::awaitable_operators;
  // Whichever finishes first decides the result: index 0 is the token, index 1 the outcome of
  // reading the revision, which may itself be an error.
  auto racing = (cancel.cancelled() || access.binary_revision(path));
  auto raced = co_await std::move(racing);
  if (raced.index() == 0) co_return std::unexpected(Error("Cancelled"));
  co_return std::move(std::get<1>(raced));
}

// Succeeds only when the current revision equals `expected` exactly. A different one is a
// conflict, while a failed read or a cancellation is passed on as its own error.
Task<void> verify_original(const FileAccess& access, const std::string& path, const std::string& expected,
                           const kernel::CancellationToken& cancel) {
  auto reading = revision_or_cancel(access, path, cancel);
  auto revision = co_await std::move(reading);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  if (*revision != expected) co_return localized("core.file.conflict.the.remote.file.changed.8552af6f");
  co_return Result<void>();
}

}  // namespace

// The new content is built in a staging file and published over `path` at the end, so an earlier
// failure leaves the target's content alone. Returns the revision of the new content.
Task<std::string> replace_local_copy_task(CopyScope scope, FileAccess access, std::string path, std::string local_path,
                                          std::string expected_revision, kernel::CancellationToken cancel,
                                          std::shared_ptr<LiveInfo> info) {
  set_phase(*info, "verify_original");
  auto verifying = verify_original(access, path, expected_revision, cancel);
  if (auto verified = co_await std::move(verifying); !verified) co_return std::unexpected(std::move(verified.error()));
  // Read before the copy, since the permissions found here are put on the staging file later.
  auto target_stating = access.attributes(path);
  auto original = co_await std::move(target_stating);
  if (!original) co_return std::unexpected(std::move(original.error()));
  const FileAccess local = FileAccess::local();
  auto local_stating = local.attributes(local_path);
  auto copy = co_await std::move(local_stating);
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  info->with([&](auto& i) {
    // An unknown size shows as a total of 0, and total_known tells that apart from a file that is
    // really empty.
    i.total = copy->size.value_or(0);
    i.progress.total_known = copy->size.has_value();
    i.progress.files_total = 1;
  });
  const std::string staging = staging_name(path);
  // The staging name enters the journal before the copy can create the file, and nothing is copied
  // if that fails.
  auto tracking = transfer_cleanup::track(scope.journal, staging, false);
  if (auto tracked = co_await std::move(tracking); !tracked) co_return std::unexpected(std::move(tracked.error()));

  // A coroutine of its own, so that each early co_return still leads to settle_staging below. It
  // captures by reference, which holds because this function awaits it before its locals go away.
  auto staged = [&]() -> Task<std::string> {
    set_phase(*info, "copy");
    auto copying = copy_file(scope, local, local_path, access, staging, false, cancel, info);
    if (auto copied = co_await std::move(copying); !copied) co_return std::unexpected(std::move(copied.error()));
    set_phase(*info, "verify_staging");
    // Read back from the staging file, not from the local copy, so the revision returned describes
    // what the target's backend holds.
    auto reading = revision_or_cancel(access, staging, cancel);
    auto revision = co_await std::move(reading);
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    // Only the permissions are filled in; the other attributes stay unset.
    FileAttrs bits;
    bits.permissions = original->permissions;
    auto applying = apply_attributes(access, staging, bits);
    if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
    set_phase(*info, "verify_original");
    // The copy may take long, so the target is compared a second time: a change made meanwhile
    // ends in a conflict instead of going on to the publish.
    auto again = verify_original(access, path, expected_revision, cancel);
    if (auto verified = co_await std::move(again); !verified) co_return std::unexpected(std::move(verified.error()));
    // The last look at the token. The publish is not given it, so a later cancel does not
    // interrupt the step.
    if (cancel.is_cancelled()) co_return std::unexpected(Error("Cancelled"));
    set_phase(*info, "publish");
    auto publishing = transfer_publish(access, staging, path, true);
    if (auto published = co_await std::move(publishing); !published)
      co_return std::unexpected(std::move(published.error()));
    // Set only after the publish succeeded, so progress can tell a finished replacement from one
    // that failed earlier.
    info->with([](auto& i) { i.progress.content_committed = true; });
    co_return std::move(*revision);
  };
  auto running = staged();
  auto outcome = co_await std::move(running);
  // Runs after success and failure alike. After a success it returns no error, so a replacement
  // already made is not reported as failed because of its journal entry.
  auto settling = settle_staging(access, scope.journal, staging, outcome.has_value(), *info);
  if (auto settled = co_await std::move(settling); !settled) co_return std::unexpected(std::move(settled.error()));
  co_return outcome;
}

// Ends the life of the journal entry made by transfer_cleanup::track.
Task<void> settle_staging(const FileAccess& access, std::shared_ptr<transfer_cleanup::Journal> journal,
                          const std::string& staging, bool replaced, LiveInfo& info) {
  if (replaced) {
    auto forgetting = transfer_cleanup::forget(journal, staging);
    if (auto forgot = co_await std::move(forgetting); !forgot) {
      const std::string text = forgot.error().message();
      // The content is already in place, so a journal entry that cannot be dropped becomes a
      // warning, not an error.
      info.with([&](auto& i) { i.progress.cleanup_warning = text; });
    }
    co_return Result<void>{};
  }
  auto removing = access.remove(staging, false);
  // The entry is forgotten only once the staging file is gone. If the removal fails, the journal
  // keeps the name of the leftover, and the caller still returns the error that stopped the
  // replacement.
  if (auto removed = co_await std::move(removing); removed) {
    auto forgetting = transfer_cleanup::forget(std::move(journal), staging);
    if (auto forgot = co_await std::move(forgetting); !forgot) co_return std::unexpected(std::move(forgot.error()));
  }
  co_return Result<void>{};
}

}  // namespace tarno::core::files
