#pragma once
// The audit log of what agents did through the core: one record per agent
// call and per refused desktop-only request of an agent, under the store
// kind `audit`, of which only the newest 1,000 are kept.
//
// A record is a JSON object with the members client_id, duration_ms, id,
// method, outcome, target and timestamp_us. Its id (also the store id) is the
// write time in microseconds since the epoch, zero-padded to 20 digits, a
// hyphen and a fresh v4 UUID, so that the byte order of ids is the order of
// writing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"

namespace tarno::protocol {
class Error;
}

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::audit {

inline constexpr std::uint64_t kKeep = 1000;

// The method when it has at most 64 bytes, all of a-z, "." and "_";
// otherwise "invalid".
std::string sanitize_method(std::string_view method);
// The target when it is a UUID or exactly "local"; otherwise "unknown".
std::string sanitize_target(std::string_view target);

// The record written at `now`: its id, and its text as stored (what
// json::write gives for make_record's object).
struct RecordText {
  std::string id;
  std::string text;
};
RecordText record_text(std::chrono::system_clock::time_point now, std::string_view client_id, std::string_view method,
                       std::string_view target, std::chrono::nanoseconds duration, std::string_view outcome);
// The record written at `now`.
json::Value make_record(std::chrono::system_clock::time_point now, std::string_view client_id, std::string_view method,
                        std::string_view target, std::chrono::nanoseconds duration, std::string_view outcome);

// The records of calls that end at about the same time share one
// transaction: a writer takes every record queued by then, and the others
// wait for its commit instead of writing their own.
class Queue;
std::shared_ptr<Queue> make_queue();
// Ends the queue's writer thread; records queued afterwards fail. Called
// before the store the queue writes to goes.
void stop(Queue& queue);

// Stores one record and trims the kind to the newest 1,000; returns once the
// record is committed, by this call or another one's. Blocking.
std::expected<void, protocol::Error> write_audit(Core& core, std::string_view client_id, std::string_view method,
                                                 std::string_view target, std::chrono::nanoseconds duration,
                                                 std::string_view outcome);

// The same, awaited: returns once the record is committed, without holding
// a blocking thread while it waits. Runs on the core's workers.
boost::asio::awaitable<std::expected<void, protocol::Error>> record_audit(std::shared_ptr<Core> core,
                                                                          std::string client_id, std::string method,
                                                                          std::string target,
                                                                          std::chrono::nanoseconds duration,
                                                                          std::string outcome);

// Where a call's record is queued from, which decides who commits it: a
// worker never writes, and hands the record to the queue's writer thread; a
// job of the general blocking pool, as it ends, commits what waits itself
// when no writer is at work, sparing the hand-over; a job that holds a
// database permit hands its record over too, since a commit under the
// permit keeps the next reader waiting.
enum class QueuedFrom : std::uint8_t { worker, job, database_job };

// The same record, queued without waiting for its commit; the caller then
// awaits `committed`, on the core's workers, unless `is_committed` already
// holds. Never blocks from a worker.
struct Pending;
std::shared_ptr<Pending> queue(Core& core, std::string_view client_id, std::string_view method, std::string_view target,
                               std::chrono::nanoseconds duration, std::string_view outcome, QueuedFrom from);
bool is_committed(const Pending& pending);
boost::asio::awaitable<std::expected<void, protocol::Error>> committed(std::shared_ptr<Pending> pending);

}  // namespace tarno::core::service::audit
