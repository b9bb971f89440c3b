#pragma once
// What other families read of the caller's executions.
#include <expected>

#include "rpc/dispatch.hpp"

namespace tarno::core::service::executions {

// exec.get: the state, exit code and output sizes of the caller's execution
// named by `id`.
std::expected<json::Value, protocol::RpcError> execution_summary(const dispatch::Call& call);

}  // namespace tarno::core::service::executions
