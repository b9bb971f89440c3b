#pragma once
// The request path's name for the one mapping of internal errors onto
// RpcError (protocol::failure), which area code uses directly.
#include "tarno/protocol/failure.hpp"

namespace tarno::core::service {

using protocol::failure;

}  // namespace tarno::core::service
