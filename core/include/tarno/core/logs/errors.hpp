#pragma once
// The errors of the log service: an RpcError built from a code and one of
// the `log.error.*` keys of the message catalog, its English text as the
// message and the key under `i18n` in the data, optionally with a "detail"
// member beside it.
#include <string>
#include <string_view>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::logs {

struct LogError {
  static protocol::RpcError make(std::string_view code, std::string_view key);
  // Stores `text` under "detail" in the error's data, making the data an
  // object first when it is null.
  static protocol::RpcError detail(protocol::RpcError error, std::string text);
};

// The shorthand every Part of the service uses.
inline protocol::RpcError log_error(std::string_view code, std::string_view key) { return LogError::make(code, key); }

}  // namespace tarno::core::logs
