#pragma once
// What executions share with the terminal reads of agents: the compact read
// of an output buffer.
#include <expected>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::stream {
class OutputBuffer;
}

namespace tarno::core::service::executions {

// A bounded read of `buffer` as the request's "limit" (default 4,096, 0
// counts as 1, at most 32,768), "cursor" or "tail" and "encoding" ("text"
// or "base64") ask: {"cursor", "total_bytes", "gap", "has_more", "bytes",
// and "text" or "data"}. invalid_input for "tail" beside a cursor and for
// an unknown encoding.
std::expected<json::Value, protocol::RpcError> compact_output(const stream::OutputBuffer& buffer,
                                                              const json::Value& params);

}  // namespace tarno::core::service::executions
