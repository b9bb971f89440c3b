#include "tarno/core/blocking.hpp"

namespace tarno::core::blocking::detail {

// Created on first use and never closed: the pools live as long as the process.
kernel::BlockingGate& run_gate() {
  static auto* gate = new kernel::BlockingGate(4);
  return *gate;
}

kernel::BlockingGate& database_gate() {
  static auto* gate = new kernel::BlockingGate(2);
  return *gate;
}

kernel::BlockingGate& recordings_gate() {
  static auto* gate = new kernel::BlockingGate(4);
  return *gate;
}

Error job_error(kernel::BlockingError error) { return Error(std::move(error.message)); }

}  // namespace tarno::core::blocking::detail
