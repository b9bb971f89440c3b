#pragma once
// Small helpers every request handler uses.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "tarno/kernel/mutex.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {

// Per-key asynchronous locks. The map holds weak references only, so an
// entry keeps no lock alive; it is pruned on the next call after its last
// holder lets go.
struct GateMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<kernel::Mutex>> gates;
};

// The lock for `key`, created when absent. The map's own mutex is held only
// for the lookup, never while the returned lock is awaited.
std::shared_ptr<kernel::Mutex> keyed_gate(GateMap& map, std::string_view key);

// The member `key` of `params` when it is a JSON string; otherwise
// invalid_input "Missing field: <key>".
std::expected<std::string_view, protocol::RpcError> string(const nlohmann::json& params, std::string_view key);

// An internal error as the RpcError a client sees: a carried RpcError as it
// is; a carried LocalizedMessage localized; anything else as plain text of
// its outermost message. Texts starting "file_conflict:" get that code,
// everything else operation_failed.
protocol::RpcError failure(const protocol::Error& error);

}  // namespace tarno::core::service

namespace tarno::core {

// A leading "~" or "~/" in a user-supplied path is the home directory;
// "~user" and everything else stays as written.
std::filesystem::path expand_path(std::string_view text);

}  // namespace tarno::core
