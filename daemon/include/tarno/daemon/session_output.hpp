#pragma once
// A terminal session's standard output as a control-socket stream reads it.
#include <memory>

#include "tarno/core/terminal/session.hpp"
#include "tarno/daemon/control.hpp"

namespace tarno::daemon::control {

std::shared_ptr<OutputSource> session_output(std::shared_ptr<core::terminal::Session> session);

}  // namespace tarno::daemon::control
