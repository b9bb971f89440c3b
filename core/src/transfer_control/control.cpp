// A transfer's conflict hand-over: the copy parks a question, gives its run
// permit back and waits; the RPC side records the answer and wakes it.
#include "tarno/core/transfer_control/control.hpp"

#include <array>
#include "tarno/kernel/awaitable_operators.hpp"

#include "tarno/core/events/resource_events.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::transfer_control {

namespace asio = boost::asio;
using protocol::Error;
using protocol::RpcError;

namespace {

// The shared result of acquire() and choose() when the cancel token wins the race.
std::unexpected<Error> cancelled() {
  return std::unexpected(Error(protocol::localization::message("core.cancelled.cancelled.838c252b")));
}

}  // namespace

// The limit counts bytes, not characters: 128 two-byte letters make 256 and are refused. An empty
// name passes, so resolve() turns it into no name beforehand.
bool valid_file_name(std::string_view name) {
  if (name == "." || name == ".." || name.size() > 255 || !text::utf8::valid(name)) return false;
  for (std::size_t at = 0; at < name.size();) {
    const auto decoded = text::utf8::decode(name, at);
    const char32_t c = decoded.code;
    // Compares code points, not bytes, because the bytes 0x80 to 0x9F also occur inside ordinary
    // letters. Control characters and both kinds of path separator are refused.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\') return false;
    at += decoded.length;
  }
  return true;
}

// Takes no permit; that is left to acquire(). The events may be null, which choose() checks.
TransferControl::TransferControl(std::shared_ptr<LiveInfo> info, kernel::CancellationToken cancel,
                                 std::shared_ptr<kernel::Semaphore> semaphore,
                                 std::shared_ptr<events::ResourceEvents> events)
    : info_(std::move(info)),
      cancel_(std::move(cancel)),
      semaphore_(std::move(semaphore)),
      events_(std::move(events)) {}

bool TransferControl::holds_permit() {
  std::lock_guard lock(permit_mutex_);
  return static_cast<bool>(permit_);
}

asio::awaitable<std::expected<void, Error>> TransferControl::acquire() {
  using namespace tarno::kernel::awaitable_operators;
  auto racing = (cancel_.cancelled() || semaphore_->acquire());
  auto raced = co_await std::move(racing);
  // Index 0 is the cancel token, index 1 the semaphore's answer, which may itself be an error.
  if (raced.index() == 0) co_return cancelled();
  auto& permit = std::get<1>(raced);
  if (!permit) co_return std::unexpected(Error(std::string(permit.error().message())));
  std::lock_guard lock(permit_mutex_);
  permit_ = std::move(*permit);
  co_return std::expected<void, Error>();
}

void TransferControl::release_permit() {
  // Declared before the lock and so destroyed after it: the permit goes back to the semaphore with
  // permit_mutex_ already released.
  kernel::Permit dropped;
  std::lock_guard lock(permit_mutex_);
  dropped = std::move(permit_);
}

// Returns with the permit held again, unless it fails. A standing choice for the directory answers
// a file-on-file conflict at once, without parking a question or giving up the permit.
asio::awaitable<std::expected<Decision, Error>> TransferControl::choose(std::string path, std::string source_kind,
                                                                        std::string destination_kind) {
  using namespace tarno::kernel::awaitable_operators;
  {
    std::lock_guard lock(decision_mutex_);
    if (source_kind == "file" && destination_kind == "file" && decision_state_.directory_choice)
      co_return Decision{*decision_state_.directory_choice, std::nullopt};
    // Each question gets a new version, so an answer meant for question 4 is refused once question
    // 5 is parked.
    const std::uint64_t version = ++decision_state_.version;
    info_->with([&](TransferInfo& i) {
      i.progress.pending_conflict = TransferConflict{version, path, source_kind, destination_kind};
      i.progress.phase = "awaiting_decision";
    });
  }
  {
    // Another transfer can run while this one waits for its answer.
    kernel::Permit dropped;
    {
      std::lock_guard lock(permit_mutex_);
      dropped = std::move(permit_);
    }
  }
  // Sent after the question is stored, so a view that refreshes on the event finds it.
  if (events_) events_->publish_resource(events::ResourceKind::transfers);
  std::optional<Decision> taken;
  for (;;) {
    // The listener exists before the check, so an answer recorded between the check and the wait
    // still wakes this loop.
    auto listener = notify_.listen();
    {
      std::lock_guard lock(decision_mutex_);
      taken = std::move(decision_state_.decision);
      // A moved-from optional still holds a value; without the reset resolve() would refuse the
      // next answer.
      decision_state_.decision.reset();
    }
    if (taken) break;
    auto waiting = (cancel_.cancelled() || listener.wait());
    auto woke = co_await std::move(waiting);
    if (woke.index() == 0) co_return cancelled();
  }
  // The answer is known, but copying needs a permit again and may have to queue for it.
  info_->with([](TransferInfo& i) { i.progress.phase = "queued"; });
  auto acquiring = acquire();
  if (auto acquired = co_await std::move(acquiring); !acquired) co_return std::unexpected(std::move(acquired.error()));
  info_->with([](TransferInfo& i) { i.progress.phase = "copy"; });
  co_return std::move(*taken);
}

// The input is checked before any lock is taken, the state afterwards under decision_mutex_. A
// refusal leaves the question parked, so it can be answered again.
std::expected<void, RpcError> TransferControl::resolve(std::uint64_t version, std::string_view choice,
                                                       std::optional<std::string> name, std::string_view scope) {
  std::optional<FileConflictPolicy> mapped;
  if (choice == "rename")
    mapped = FileConflictPolicy::keep_both;
  else if (choice == "overwrite" || choice == "skip" || choice == "keep_both")
    mapped = parse_policy(choice);
  if (!mapped) return std::unexpected(RpcError::localized("invalid_input", "core.invalid.conflict.decision.cfbd0855"));
  if (scope != "item" && scope != "directory")
    return std::unexpected(RpcError::localized("invalid_input", "core.invalid.decision.scope.536485ee"));
  // An empty name counts as none given.
  if (name && name->empty()) name.reset();
  if (name && !valid_file_name(*name))
    return std::unexpected(RpcError::localized("invalid_input", "core.the.new.name.must.be.a.d0637f0e"));
  {
    std::lock_guard lock(decision_mutex_);
    // Carries a refusal out of the callback, whose own return only ends the callback.
    std::optional<RpcError> refused;
    info_->with([&](TransferInfo& i) {
      const auto& pending = i.progress.pending_conflict;
      if (!pending) {
        refused = RpcError::localized("transfer_conflict", "core.the.task.has.no.pending.conflict.efae980e");
        return;
      }
      if (pending->version != version || decision_state_.decision || cancel_.is_cancelled()) {
        refused = RpcError::localized("transfer_conflict", "core.the.conflict.changed.refresh.the.view.51b063ef");
        return;
      }
      const bool files = pending->source_kind == "file" && pending->destination_kind == "file";
      // Overwriting is allowed only for a file on a file; other pairs can be skipped or kept side
      // by side.
      if (*mapped == FileConflictPolicy::overwrite && !files) {
        refused = RpcError::localized("invalid_input", "core.different.types.and.links.cannot.be.441ca881");
        return;
      }
      // A name fits one item only, so an answer with a name sets no standing choice, even with the
      // directory scope.
      if (scope == "directory" && files && !name) decision_state_.directory_choice = *mapped;
      decision_state_.decision = Decision{*mapped, name};
      // Cleared together with recording the decision, so a second answer finds no pending
      // conflict.
      i.progress.pending_conflict.reset();
    });
    if (refused) return std::unexpected(std::move(*refused));
  }
  // Called after decision_mutex_ is released, so the woken choose() can take it at once.
  notify_.notify_one();
  return {};
}

}  // namespace tarno::core::transfer_control
