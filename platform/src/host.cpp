#include "tarno/platform/host.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace tarno::platform {
namespace {

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<CpuTicks> parse_cpu_ticks(std::string_view proc_stat) {
  // The aggregate line: "cpu  user nice system idle iowait irq softirq ...".
  // Kernels older than the later fields simply have fewer of them.
  std::string_view line = proc_stat.substr(0, proc_stat.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  std::uint64_t field[7] = {};
  std::size_t count = 0;
  while (count < 7) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), field[count]);
    if (ec != std::errc() || (end != line.data() + line.size() && *end != ' ')) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    ++count;
  }
  if (count < 4) return std::nullopt;
  const auto [user, nice, system, idle, iowait, irq, softirq] = field;
  return CpuTicks{.user = user, .system = system + irq + softirq, .idle = idle + iowait, .nice = nice};
}

std::expected<CpuTicks, std::error_code> cpu_ticks() {
  std::ifstream in("/proc/stat");
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::string line;
  std::getline(in, line);
  auto ticks = parse_cpu_ticks(line);
  if (!ticks) return std::unexpected(std::make_error_code(std::errc::bad_message));
  return *ticks;
}

std::expected<void, std::error_code> reveal(const std::filesystem::path& path) {
  const auto opener = find_on_path("xdg-open");
  if (!opener) return std::unexpected(std::make_error_code(std::errc::not_supported));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec);
  std::string folder = absolute.parent_path().string();
  std::string program = opener->string();

  // The helper must not write into the daemon's own output or read its input.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::generic_category()));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A process-wide reaper that collected it first took its exit status
    // with it: the outcome is unknown, which is no success. Code running
    // under such a reaper spawns through it instead.
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace tarno::platform
