#pragma once
// Files of /proc read while their process may end.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace tarno::testing {

// The whole of a /proc file, or what could be read before its process went
// (empty when it was gone already). A std::istreambuf_iterator would throw at
// the read error (ESRCH) of a process that exits while it is read, and any
// process of the machine can.
inline std::string proc_text(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The processor seconds, user and system, that a stat file of /proc counts
// (its utime and stime), and the command name it gives; 0 and empty when
// its process is gone.
struct ProcessorTime {
  std::string name;
  double seconds = 0;
};

inline ProcessorTime stat_processor_time(const std::filesystem::path& stat_file) {
  const std::string stat = proc_text(stat_file);
  // The command name may hold spaces and parentheses; the fields follow its last ')'.
  const auto name_begin = stat.find('(');
  const auto name_end = stat.rfind(')');
  if (name_begin == std::string::npos || name_end == std::string::npos || name_end < name_begin) return {};
  const char* at = stat.c_str() + name_end + 1;
  // After the name: the state, then fields 4 to 13, then utime and stime.
  for (int field = 3; field <= 13; ++field) {
    while (*at == ' ') ++at;
    while (*at != ' ' && *at != '\0') ++at;
  }
  char* end = nullptr;
  const unsigned long long user = std::strtoull(at, &end, 10);
  const unsigned long long system = std::strtoull(end, nullptr, 10);
  return {stat.substr(name_begin + 1, name_end - name_begin - 1),
          static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// The processor seconds a process has used so far, all its threads together.
inline double cpu_seconds(pid_t pid) { return stat_processor_time("/proc/" + std::to_string(pid) + "/stat").seconds; }

// Calls `visit` with the id and the processor time of each running thread
// of a process.
template <class Visit>
void for_each_thread(pid_t pid, Visit visit) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    visit(tid, stat_processor_time(task.path() / "stat"));
  }
}

// The processor seconds that the running threads of a process named `name`
// have used so far.
inline double threads_cpu_seconds(pid_t pid, std::string_view name) {
  double total = 0;
  for_each_thread(pid, [&](pid_t, const ProcessorTime& time) {
    if (time.name == name) total += time.seconds;
  });
  return total;
}

// The processor seconds that each thread of a process has used so far, by
// thread id.
inline std::map<pid_t, double> each_thread_cpu_seconds(pid_t pid) {
  std::map<pid_t, double> out;
  for_each_thread(pid, [&](pid_t tid, const ProcessorTime& time) { out[tid] = time.seconds; });
  return out;
}

// The resident set of a process in bytes (VmRSS of its status file); 0 when
// it is gone.
inline std::uint64_t resident_bytes(pid_t pid) {
  const std::string status = proc_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

}  // namespace tarno::testing
