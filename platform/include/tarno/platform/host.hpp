#pragma once
// Facts about the local machine and the desktop, where Linux answers
// differently from macOS. Blocking calls.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarno::platform {

// Cumulative CPU time of the whole machine since boot, in clock ticks (100
// per second), in the four classes macOS reports. Linux's finer classes are
// folded in: iowait counts as idle, irq and softirq as system; guest time is
// already part of user and nice.
struct CpuTicks {
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t nice = 0;
  friend bool operator==(const CpuTicks&, const CpuTicks&) = default;
};

std::expected<CpuTicks, std::error_code> cpu_ticks();

// Reads the aggregate "cpu" line of /proc/stat text.
std::optional<CpuTicks> parse_cpu_ticks(std::string_view proc_stat);

// Shows `path` in the desktop's file manager: here, its folder opened with
// xdg-open. std::errc::not_supported when there is no xdg-open on PATH,
// std::errc::io_error when it exits unsuccessfully, ECHILD when another
// reaper in the process took its exit status first.
std::expected<void, std::error_code> reveal(const std::filesystem::path& path);

}  // namespace tarno::platform
