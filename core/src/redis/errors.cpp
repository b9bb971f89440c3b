/*
 * Maps failures to the localized errors that Redis callers receive. An error reply passes from
 * checked() to server(), which looks up its code, while a failed exchange goes through
 * transport().
 */
#include "tarno/core/redis/errors.hpp"

#include <utility>

namespace tarno::core::redis {

using protocol::RpcError;

RpcError problem(std::string_view code, std::string_view key) { return RpcError::localized(code, key); }
RpcError disconnected() { return problem("redis_disconnected", "core.redis.disconnected"); }
RpcError unknown_write() { return problem("result_unknown", "core.redis.result_unknown"); }
RpcError credentials_error() { return problem("redis_credentials", "core.redis.credentials"); }
RpcError input() { return problem("invalid_input", "core.redis.invalid_request"); }

// The whole text is compared, case included, so code must be the bare word such as "WRONGTYPE".
// Anything not in the table becomes the general command error.
RpcError server(std::string_view code) {
  struct Entry {
    std::string_view word, code, key;
  };
  static constexpr Entry kEntries[] = {
      {"ASK", "redis_cluster", "core.redis.cluster"},
      {"MOVED", "redis_cluster", "core.redis.cluster"},
      {"CLUSTERDOWN", "redis_cluster", "core.redis.cluster"},
      {"NOAUTH", "redis_auth", "core.redis.auth"},
      {"WRONGPASS", "redis_auth", "core.redis.auth"},
      {"NOPERM", "redis_acl", "core.redis.acl"},
      {"READONLY", "redis_replica", "core.redis.replica"},
      {"WRONGTYPE", "redis_type", "core.redis.type"},
      {"BUSYGROUP", "redis_existing_group", "core.redis.existing_group"},
      {"NOGROUP", "redis_missing_group", "core.redis.missing_group"},
  };
  for (const auto& entry : kEntries)
    if (entry.word == code) return problem(entry.code, entry.key);
  return problem("redis_command", "core.redis.command");
}

// Looks at the outer reply alone; an error nested inside an array passes through as part of the
// value.
std::expected<wire::Reply, RpcError> checked(wire::Reply reply) {
  if (reply.kind == wire::Reply::Kind::error) return std::unexpected(server(reply.bytes));
  return reply;
}

RpcError transport(const wire::IoError& error, bool write) {
  // Decided before the kind of failure, because the server may have run the write before the
  // connection failed. Reporting a plain timeout would invite a retry that applies the write
  // twice.
  if (write) return unknown_write();
  switch (error.kind) {
    case wire::IoKind::timed_out:
      return problem("redis_timeout", "core.redis.timeout");
    case wire::IoKind::too_large:
      return problem("redis_reply_limit", "core.redis.reply_limit");
    default:
      return disconnected();
  }
}

}  // namespace tarno::core::redis
