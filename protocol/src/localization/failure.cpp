/*
 * Converts an Error to an RpcError: one already carried is returned unchanged, otherwise the
 * localized message or else the plain text is used, and its beginning selects the code.
 */
#include "tarno/protocol/failure.hpp"

#include <string_view>

namespace tarno::protocol {

namespace {
std::string_view code_for(std::string_view text) {
  constexpr std::string_view prefix = "file_conflict:";
  return text.size() > 13 && text.starts_with(prefix) ? "file_conflict" : "operation_failed";
}
}  // namespace

RpcError failure(const Error& error) {
  if (const auto* rpc = error.rpc_error()) return *rpc;
  if (const auto* message = error.localized()) return RpcError::localized(code_for(message->display()), *message);
  return RpcError(code_for(error.message()), error.message());
}

}  // namespace tarno::protocol
