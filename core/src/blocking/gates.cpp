#include "tarno/core/blocking.hpp"

namespace tarno::core::blocking::detail {

// Created on first use and never closed: the pools live as long as the process.
kernel::Semaphore& run_gate() {
  static auto* gate = new kernel::Semaphore(4);
  return *gate;
}

kernel::Semaphore& database_gate() {
  static auto* gate = new kernel::Semaphore(2);
  return *gate;
}

kernel::Semaphore& recordings_gate() {
  static auto* gate = new kernel::Semaphore(4);
  return *gate;
}

Error closed_error() { return Error("the blocking work pool is closed"); }

Error job_error(kernel::BlockingError error) { return Error(std::move(error.message)); }

}  // namespace tarno::core::blocking::detail
