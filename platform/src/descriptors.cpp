/*
 * Reads and raises the soft RLIMIT_NOFILE through getrlimit and setrlimit, turning a failed call's
 * errno into the error returned.
 */
#include "tarno/platform/descriptors.hpp"

#include <sys/resource.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <limits>

namespace tarno::platform {

namespace {

std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

// Call it straight after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// What the kernel lets one process open whatever its hard limit says (a
// soft limit above it is refused); 0 when there is no such cap.
rlim_t kernel_cap() {
#if defined(__APPLE__)
  int cap = 0;
  std::size_t size = sizeof cap;
  if (::sysctlbyname("kern.maxfilesperproc", &cap, &size, nullptr, 0) == 0 && cap > 0) return static_cast<rlim_t>(cap);
#endif
  return 0;
}

}  // namespace

std::expected<DescriptorLimit, std::error_code> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_error());
  return DescriptorLimit{as_count(limit.rlim_cur), as_count(limit.rlim_max)};
}

std::expected<DescriptorLimit, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_error());
  rlim_t wanted = limit.rlim_max;
  // RLIM_INFINITY is tested by name rather than trusting its numeric order. With a hard limit of
  // infinity and a cap of 10240, wanted becomes 10240.
  if (const rlim_t cap = kernel_cap(); cap != 0 && (wanted == RLIM_INFINITY || wanted > cap)) wanted = cap;
  // A soft limit already at or above wanted skips setrlimit, so it is never lowered.
  if (limit.rlim_cur != RLIM_INFINITY && (wanted == RLIM_INFINITY || wanted > limit.rlim_cur)) {
    // Copying keeps rlim_max as it was; an unprivileged process could not raise a lowered hard
    // limit again.
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(last_error());
  }
  return descriptor_limit();
}

}  // namespace tarno::platform
