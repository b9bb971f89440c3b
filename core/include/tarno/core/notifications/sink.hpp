#pragma once
// What a terminal session hands the notifications it parses out of its
// output to. The hub implements it; a session holds it only weakly, through
// this interface, so that the terminal model knows nothing of the hub.
#include <string>

#include "tarno/core/notifications/osc_parser.hpp"

namespace tarno::core::notifications {

// Takes notifications for recording and delivery; never fails towards the
// session, which holds it only weakly.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void submit(const std::string& terminal_id, const std::string& target, parser::Signal signal) = 0;
};

}  // namespace tarno::core::notifications
