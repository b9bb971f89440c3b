#pragma once
// The error vocabulary of the Redis client: every failure reaches callers
// as an RpcError with a stable code and a localized core.redis.* message,
// built here so that the GUI and agents switch on the same codes
// everywhere. The server's own text beyond its first word never reaches a
// caller.
#include <expected>
#include <string_view>

#include "tarno/core/redis/wire.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::redis {

protocol::RpcError problem(std::string_view code, std::string_view key);
protocol::RpcError disconnected();
protocol::RpcError unknown_write();
protocol::RpcError credentials_error();
protocol::RpcError input();

// The classified error of a server error reply's first word.
protocol::RpcError server(std::string_view code);
// An error reply as its error, any other reply unchanged.
std::expected<wire::Reply, protocol::RpcError> checked(wire::Reply reply);
// A failed exchange: result_unknown whenever the command may have changed
// data, else by the kind of the failure.
protocol::RpcError transport(const wire::IoError& error, bool write);

}  // namespace tarno::core::redis
