#pragma once
// The JSON record of LocalizedMessage: members key, args, fallback and, when
// present, context, in that order; unknown members are skipped and a missing
// args is empty. Kept apart from localization.hpp so that the units which
// only make or pass on messages do not compile the record templates.
#include "tarno/json/record.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::protocol::localization {

constexpr auto json_record(json::tag<LocalizedMessage>) {
  using M = LocalizedMessage;
  return json::record<M>("LocalizedMessage", json::field("key", &M::key), json::field("args", &M::args).or_default(),
                         json::field("fallback", &M::fallback), json::field("context", &M::context).omit_if_none())
      .ignore_unknown();
}

}  // namespace tarno::protocol::localization
