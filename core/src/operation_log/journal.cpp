// The journal: the store, the writers' tracker, maintenance and queries.
#include <utility>

#include "journal_impl.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::operation_log {
namespace {

namespace asio = boost::asio;

std::expected<void, Error> check_id(std::string_view id) {
  if (!platform::parse_uuid(id)) return std::unexpected(Error("Invalid recording identifier"));
  return {};
}

}  // namespace

Journal::Journal(std::unique_ptr<storage::RecordingStore> store, std::shared_ptr<events::ResourceEvents> events,
                 asio::any_io_executor executor)
    : store_(std::move(store)), events_(std::move(events)), tasks_(std::make_unique<Tasks>(std::move(executor))) {}

Journal::~Journal() = default;

std::expected<std::shared_ptr<Journal>, Error> Journal::open(const std::filesystem::path& data_dir,
                                                             std::shared_ptr<events::ResourceEvents> events,
                                                             asio::any_io_executor executor) {
  auto store = storage::RecordingStore::open(data_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  auto pruned = (*store)->prune();
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  std::shared_ptr<Journal> journal(new Journal(std::move(*store), std::move(events), std::move(executor)));
  if (*pruned) journal->publish_change();
  return journal;
}

std::unique_ptr<Recorder> Journal::start(const std::shared_ptr<Journal>& journal, Entry entry, bool enabled) {
  entry.live = true;
  entry.enabled = enabled;
  auto [sender, receiver] = kernel::channel<Frame>(kQueueFrames);
  auto shared = std::make_shared<RecordingShared>();
  auto state = std::make_unique<Recorder::State>();
  state->sender = std::move(sender);
  state->shared = shared;
  state->enabled = enabled;
  journal->tasks_->tracker.spawn(write_recording(journal, std::move(entry), std::move(receiver), std::move(shared)));
  return std::unique_ptr<Recorder>(new Recorder(std::move(state)));
}

asio::awaitable<bool> Journal::stop(std::chrono::steady_clock::duration deadline) {
  tasks_->tracker.close();
  auto waited = co_await kernel::with_timeout(deadline, tasks_->tracker.wait());
  co_return waited.has_value();
}

std::size_t Journal::writers() const { return tasks_->tracker.size(); }

void Journal::publish_change() {
  if (events_) events_->publish_resource(events::ResourceKind::recordings);
}

std::expected<void, Error> Journal::maintain() {
  auto pruned = store_->prune();
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  if (*pruned) publish_change();
  return store_->reclaim_space();
}

std::expected<std::vector<Entry>, Error> Journal::list(std::uint64_t offset, std::uint64_t limit) {
  return store_->list(std::nullopt, offset, limit);
}

std::expected<std::vector<Entry>, Error> Journal::list_target(std::string_view target, std::uint64_t offset,
                                                              std::uint64_t limit) {
  return store_->list(target, offset, limit);
}

std::expected<std::vector<Entry>, Error> Journal::page(const std::optional<ListCursor>& before, std::uint64_t limit) {
  return store_->page(before, limit);
}

std::expected<std::vector<search::Hit>, Error> Journal::search(const search::SearchQuery& query, std::uint64_t limit) {
  return store_->search(query, limit);
}

std::expected<std::optional<Entry>, Error> Journal::entry(std::string_view id) {
  if (auto valid = check_id(id); !valid) return std::unexpected(std::move(valid.error()));
  return store_->entry(id);
}

std::expected<storage::ReadPage, Error> Journal::read(std::string_view id, std::uint64_t cursor) {
  return read_page(id, cursor, kReadFrames, kReadBudget);
}

std::expected<storage::ReadPage, Error> Journal::read_page(std::string_view id, std::uint64_t cursor,
                                                           std::uint64_t limit, std::uint64_t budget) {
  if (auto valid = check_id(id); !valid) return std::unexpected(std::move(valid.error()));
  return store_->read(id, cursor, limit, budget);
}

asio::awaitable<std::expected<void, Error>> maintain_recordings(std::shared_ptr<Journal> journal) {
  auto maintaining = blocking::recordings([journal = std::move(journal)] { return journal->maintain(); });
  co_return co_await std::move(maintaining);
}

}  // namespace tarno::core::operation_log
