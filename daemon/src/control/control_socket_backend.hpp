#pragma once
// The control socket's back-end: what a control connection needs of the
// core, served by the real one.
#include <memory>

#include "tarno/daemon/control.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::daemon::control {

std::shared_ptr<Service> control_socket_backend(std::shared_ptr<core::service::Core> core);

}  // namespace tarno::daemon::control
