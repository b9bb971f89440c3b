#pragma once
// What executions share with the terminal reads of agents (the compact read
// of an output buffer), and the de-duplication records of exec.start.
//
// A start with a dedupe_key is recorded per caller and namespace: pending
// until its execution is registered, then naming it. A repeat of the same
// request answers that execution while it is registered; any other request
// under the key, and the key once the execution is gone, is refused, so a
// key never runs twice. A caller's namespace is "legacy" until it rotates.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"

#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::stream {
class OutputBuffer;
}

namespace tarno::core::storage {
class Store;
}

namespace tarno::core::service::executions {

inline constexpr std::string_view kLegacyNamespace = "legacy";
inline constexpr std::uint64_t kDedupeLimit = 10'000;

struct DedupeRecord {
  std::string signature;
  std::optional<std::string> execution_id;  // none while pending
  std::optional<std::string> task_id;

  friend bool operator==(const DedupeRecord&, const DedupeRecord&) = default;
  friend constexpr auto json_record(json::tag<DedupeRecord>) {
    return json::record<DedupeRecord>("DedupeRecord", json::field("signature", &DedupeRecord::signature),
                                      json::field("execution_id", &DedupeRecord::execution_id),
                                      json::field("task_id", &DedupeRecord::task_id))
        .ignore_unknown();
  }
};

// The caller's namespace as stored under "execution_namespaces". Blocking.
std::expected<std::string, protocol::Error> current_namespace(const storage::Store& store, std::string_view caller);
// "dedupe:" + the caller's hash + ":" + the namespace.
std::string record_kind(std::string_view caller, std::string_view name_space);
// The hash of target, command line and the time-out as requested.
std::string request_signature(std::string_view target, std::string_view command_line,
                              std::optional<std::uint64_t> timeout_seconds);

// A bounded read of `buffer` as the request's "limit" (default 4,096, 0
// counts as 1, at most 32,768), "cursor" or "tail" and "encoding" ("text"
// or "base64") ask: {"cursor", "total_bytes", "gap", "has_more", "bytes",
// and "text" or "data"}. invalid_input for "tail" beside a cursor and for
// an unknown encoding.
std::expected<json::Value, protocol::RpcError> compact_output(const stream::OutputBuffer& buffer,
                                                              const json::Value& params);

}  // namespace tarno::core::service::executions
