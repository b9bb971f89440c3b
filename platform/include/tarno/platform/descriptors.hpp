#pragma once
// The process's limit of open file descriptors.
#include <cstdint>
#include <expected>
#include <system_error>

namespace tarno::platform {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // UINT64_MAX when there is none
};

std::expected<DescriptorLimit, std::error_code> descriptor_limit();

// Raises the soft limit to the hard one and returns the limit then in
// force. A desktop session starts programs with a soft limit of 256 or
// 1,024, which a daemon serving many sockets reaches long before the hard
// limit. Where the kernel caps a process below the hard limit (macOS's
// kern.maxfilesperproc), the cap is taken instead. Never lowers the soft
// limit.
std::expected<DescriptorLimit, std::error_code> raise_descriptor_limit();

}  // namespace tarno::platform
