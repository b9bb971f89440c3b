// Audit records of agent calls, and the audit.list method that reads them.
#include "tarno/core/service/audit.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/service/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::audit {

std::string sanitize_method(std::string_view method) {
  const bool kept = method.size() <= 64 && std::all_of(method.begin(), method.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || c == '.' || c == '_';
                    });
  return kept ? std::string(method) : std::string("invalid");
}

std::string sanitize_target(std::string_view target) {
  if (target == "local" || platform::parse_uuid(target)) return std::string(target);
  return "unknown";
}

json::Value make_record(std::chrono::system_clock::time_point now, std::string_view client_id, std::string_view method,
                        std::string_view target, std::chrono::nanoseconds duration, std::string_view outcome) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::uint64_t timestamp_us = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%020llu", static_cast<unsigned long long>(timestamp_us));
  const auto ms = duration.count() < 0 ? 0 : duration.count() / 1'000'000;
  return {{"id", std::string(stamp) + "-" + platform::uuid_v4_string()},
          {"timestamp_us", timestamp_us},
          {"client_id", client_id},
          {"method", sanitize_method(method)},
          {"target", sanitize_target(target)},
          {"duration_ms", static_cast<std::uint64_t>(ms)},
          {"outcome", outcome}};
}

class Queue {
 public:
  struct Entry {
    std::string id;
    std::string text;
    bool taken = false;
    bool done = false;
    std::expected<void, protocol::Error> result;
  };

  std::expected<void, protocol::Error> write(storage::Store& store, std::shared_ptr<Entry> entry) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(entry);
    committed_.wait(lock, [&] { return !writing_ || entry->taken; });
    if (entry->taken) {
      // Another writer's batch holds it: that commit is this record's too.
      committed_.wait(lock, [&] { return entry->done; });
      return entry->result;
    }
    std::vector<std::shared_ptr<Entry>> batch;
    batch.swap(waiting_);
    for (auto& e : batch) e->taken = true;
    writing_ = true;
    lock.unlock();

    std::vector<std::pair<std::string, std::string>> records;
    records.reserve(batch.size());
    for (auto& e : batch) records.emplace_back(std::move(e->id), std::move(e->text));
    auto written = store.append_log_texts("audit", records, kKeep);

    lock.lock();
    for (auto& e : batch) {
      e->done = true;
      e->result = written;
    }
    writing_ = false;
    committed_.notify_all();
    return written;
  }

 private:
  std::mutex mutex_;
  std::condition_variable committed_;
  std::vector<std::shared_ptr<Entry>> waiting_;
  bool writing_ = false;
};

std::shared_ptr<Queue> make_queue() { return std::make_shared<Queue>(); }

std::expected<void, protocol::Error> write_audit(Core& core, std::string_view client_id, std::string_view method,
                                                 std::string_view target, std::chrono::nanoseconds duration,
                                                 std::string_view outcome) {
  const auto record = make_record(std::chrono::system_clock::now(), client_id, method, target, duration, outcome);
  auto entry = std::make_shared<Queue::Entry>();
  entry->id = record["id"].get<std::string>();
  entry->text = json::write(record);
  return core.audit_queue->write(core.store(), std::move(entry));
}

}  // namespace tarno::core::service::audit

namespace tarno::core::service::dispatch {

namespace {

constexpr std::uint64_t kDefaultListLimit = 100;
constexpr std::uint64_t kMaxListLimit = 200;

Result audit_list(const Call& call, const json::Value& params) {
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(unsigned_param(params, "limit").value_or(kDefaultListLimit), 1, kMaxListLimit);
  const std::uint64_t offset = unsigned_param(params, "offset").value_or(0);
  auto entries = call.core->store().recent<json::Value>("audit", limit, offset);
  if (!entries) return std::unexpected(failure(entries.error()));
  return json::Value{{"entries", std::move(*entries)}};
}

constexpr Method kMethods[] = {
    sync_method<audit_list>("audit.list", Access::admin, Runs::database),
};

}  // namespace

std::span<const Method> audit_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
