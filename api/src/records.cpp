#include "tarno/api/records.hpp"

#include <array>
#include <utility>

#include "tarno/api/json_forms.hpp"

namespace tarno::api {

std::string_view wire_name(ErrorCode code) { return json::Codec<ErrorCode>::name_of(code); }

std::string_view diagnostic_name(ErrorCode code) {
  static constexpr std::array<std::string_view, 10> kNames{
      "MethodNotFound", "PermissionDenied", "InvalidRequest", "ResourceLimit",   "RateLimited",
      "Internal",       "NotFound",         "ResourceBusy",   "ControlRequired", "Disconnected"};
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

ApiError ApiError::from_code(ErrorCode code, std::string trace_id) {
  ApiError error;
  error.code = code;
  if (code == ErrorCode::permission_denied) error.params = DenialReason::missing_grant;
  if (code == ErrorCode::rate_limited) error.retry = Retry::after_millis(1000);
  error.trace_id = std::move(trace_id);
  return error;
}

}  // namespace tarno::api
