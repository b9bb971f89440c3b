#include "tarno/core/operation_log/records.hpp"

#include <utility>

#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::operation_log {
namespace {

constexpr std::size_t kTaskIdBytes = 6;
constexpr std::size_t kMaxTitleScalars = 120;

bool valid_task_id(std::string_view id) {
  if (id.size() != kTaskIdBytes) return false;
  bool letter = false, digit = false;
  for (char c : id) {
    if (c >= 'A' && c <= 'Z') {
      letter = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return letter && digit;
}

std::size_t scalars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) text::utf8::next_scalar(text, i);
  return n;
}

}  // namespace

std::expected<OperationTask, protocol::RpcError> OperationTask::validate() && {
  if (task_id && !valid_task_id(*task_id))
    return std::unexpected(protocol::RpcError(
        "invalid_input", "task_id must contain six ASCII characters with both uppercase letters and digits."));
  if (task_title) {
    // Control characters are refused before trimming: a trailing newline is
    // a fault of the caller, not white space to forgive.
    const std::string_view trimmed = protocol::text::trim(*task_title);
    const std::size_t length = scalars(trimmed);
    if (!task_id || protocol::text::has_control_character(*task_title) || length == 0 || length > kMaxTitleScalars)
      return std::unexpected(protocol::RpcError(
          "invalid_input",
          "task_title requires task_id and must contain 1\u2013120 characters without control characters."));
    task_title = std::string(trimmed);
  }
  return std::move(*this);
}

}  // namespace tarno::core::operation_log
