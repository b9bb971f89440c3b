#pragma once
// The control socket's view of the core.
#include <memory>

#include "tarno/daemon/control.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::daemon {

std::shared_ptr<control::Service> control_service(std::shared_ptr<core::service::Core> core);

}  // namespace tarno::daemon
