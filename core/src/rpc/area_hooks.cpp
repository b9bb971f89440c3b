// Stand-ins for the areas of area_hooks.hpp that this build does not have
// yet. Each goes when its area brings its own definition.
#include "tarno/core/rpc/area_hooks.hpp"

#include "tarno/core/logs/android.hpp"
#include "logs/android/logcat.hpp"
#include "tarno/core/terminal/hooks.hpp"

namespace tarno::core::service {

std::expected<void, protocol::RpcError> android_client(Core&, std::string_view) {
  return std::unexpected(protocol::RpcError("android_disconnected", "Connect this Android device in Devices."));
}

std::expected<std::shared_ptr<logs::logcat::Device>, protocol::RpcError> android_log_device(Core& core,
                                                                                            std::string_view target) {
  if (auto client = android_client(core, target); !client) return std::unexpected(std::move(client.error()));
  return std::unexpected(protocol::RpcError("android_disconnected", "Connect this Android device in Devices."));
}

// Until the agent-file area: its rules without the staging names.
namespace mcp_files {

bool file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool directory(std::string_view path) {
  if (path == "/") return true;
  if (path.size() > 4096 || !path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (!file_name(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return false;
  }
  return true;
}

}  // namespace mcp_files

void wake_cloud(Core&) {}

void start_cloud(Core&) {}

// Without the cloud area every sync method is unknown, as the reserved
// `sync.` family answers the desktop.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> cloud_rpc(Core&, std::string method,
                                                                                 json::Value) {
  // Built before co_return: GCC 12 frees an initializer list's copy inside
  // a coroutine's return statement twice.
  std::vector<std::string> args;
  args.push_back(std::move(method));
  auto error =
      protocol::RpcError::localized("method_not_found", "core.unknown.operation.method.c1866941", std::move(args));
  co_return std::unexpected(std::move(error));
}

}  // namespace tarno::core::service

// Until the Android area brings its own: the package-name rule of a Logcat
// path, and a Logcat parser that recognises no line.
namespace tarno::core::android {

std::expected<void, protocol::RpcError> validate_package(std::string_view name) {
  const auto refuse = [] {
    return std::unexpected(protocol::RpcError("invalid_input", "Invalid Android package name."));
  };
  if (name.empty() || name.size() > 255) return refuse();
  std::size_t segment = 0;
  for (char c : name) {
    if (c == '.') {
      if (segment == 0) return refuse();
      segment = 0;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return refuse();
    ++segment;
  }
  if (segment == 0) return refuse();
  return {};
}

LogcatEntry parse_threadtime(std::string_view line) {
  LogcatEntry entry;
  entry.line = std::string(line);
  entry.message = std::string(line);
  return entry;
}

}  // namespace tarno::core::android
