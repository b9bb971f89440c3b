#pragma once
// How an internal error reaches a client: the one mapping of the lower
// layers' errors onto RpcError.
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol {

// An internal error as the RpcError a client sees: a carried RpcError as it
// is; a carried LocalizedMessage localized; anything else as plain text of
// its outermost message. Texts starting "file_conflict:" get that code,
// everything else operation_failed.
RpcError failure(const Error& error);

}  // namespace tarno::protocol
