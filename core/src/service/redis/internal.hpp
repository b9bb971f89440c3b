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

// The command connection's database, read under its lock only for that
// instant, once the request's "database" guard accepts it.
boost::asio::awaitable<Result<std::uint32_t>> guarded_database(RedisSession& session, const json::Value& params);

// The data methods: the command lock, the database guard, the writing gate.
boost::asio::awaitable<Answer> data(RedisSession& session, const std::string& method, const json::Value& params,
                                    bool& written);

// redis.pubsub.start, .stop, .poll, .get, .summaries and .message.
boost::asio::awaitable<Answer> pubsub(RedisSession& session, const std::string& method, const json::Value& params);
// redis.console and redis.follow, on private connections under one of the
// session's two console permits.
boost::asio::awaitable<Answer> isolated(RedisSession& session, const std::string& method, const json::Value& params);

// The six stream reads, on the locked command connection.
boost::asio::awaitable<Answer> stream_info(RedisSession& session, const std::string& method, const json::Value& params);
// The request of a stream write on `key`; invalid_input for a bad
// parameter.
Result<wire::Command> stream_write(const std::string& method, const json::Value& params, const std::string& key);
// The reply of a stream write as its result.
json::Value stream_written(const std::string& method, const wire::Reply& reply);
// Entries after `after` (waiting up to a second on the server for new
// ones) on a connection of its own: {"entries", "possible_gap"}.
boost::asio::awaitable<Answer> read_stream(RedisSession& session, std::string key, std::string after,
                                           std::uint32_t database);

// One page of the key browser on `connection`, the scan kept in `slot`.
boost::asio::awaitable<Answer> scan_keys(const Route& route, core::redis::Connection& connection,
                                         std::optional<core::redis::commands::Scan>& slot, const json::Value& params);

}  // namespace tarno::core::service::redis
