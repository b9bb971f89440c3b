#pragma once
// The receipt of one persistent-session creation, kept per caller and
// request id so that a retried request answers the session made the first
// time instead of making a second one.
//
// Stored as {"target":…,"remote_session_key":…} in the metadata table under
// the kind "remote_session_create:" + the SHA-256 of the caller id, with the
// SHA-256 of the request id as id. Reading ignores unknown members, takes a
// missing key as null and accepts the array form.
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::core::service::remote_sessions {

struct CreateRequest {
  std::string target;
  // Null from the moment the host is asked until the new session is seen.
  std::optional<std::string> remote_session_key;

  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
  friend constexpr auto json_record(json::tag<CreateRequest>) {
    using R = CreateRequest;
    return json::record<R>("CreateRequest", json::field("target", &R::target),
                           json::field("remote_session_key", &R::remote_session_key))
        .ignore_unknown()
        .optional_tail_in_arrays();
  }
};

}  // namespace tarno::core::service::remote_sessions
