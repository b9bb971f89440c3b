#pragma once
// What the session operations and the data methods of an open Redis
// session share. Private to core/src/service.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/redis/scan.hpp"
#include "tarno/core/service/redis.hpp"

namespace tarno::core::service::redis {

namespace wire = core::redis::wire;
template <class T>
using Result = core::redis::Result<T>;

// One command on the session's command connection, whose lock the caller
// holds (the command is kept in the coroutine, so a temporary may be
// passed). With `written` the command is a write: the flag is set once the
// connection is ready, just before the command goes out. A lost wire turns
// the session's writing switch off.
boost::asio::awaitable<Result<wire::Reply>> execute(RedisSession& session, wire::Command command, bool* written);
// Several commands in one exchange on the locked command connection; never
// a write. Error replies stay in the list.
boost::asio::awaitable<Result<std::vector<wire::Reply>>> pipeline(RedisSession& session,
                                                                  std::vector<wire::Command> commands);

// The data methods: the command lock, the database guard, the writing gate.
boost::asio::awaitable<Answer> data(RedisSession& session, const std::string& method, const json::Value& params,
                                    bool& written);

// One page of the key browser on `connection`, the scan kept in `slot`.
boost::asio::awaitable<Answer> scan_keys(const Route& route, core::redis::Connection& connection,
                                         std::optional<core::redis::commands::Scan>& slot, const json::Value& params);

}  // namespace tarno::core::service::redis
