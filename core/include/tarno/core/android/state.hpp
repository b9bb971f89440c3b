#pragma once
// The process's Android state, one per core: the operation lock that
// serialises attaching, pairing, connecting, disconnecting and forgetting
// (and the maintenance pass's hand-over), the live clients by device id
// under a plain mutex never held across a wait, and the shared adb server.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarno/core/android/install_jobs.hpp"
#include "tarno/core/android/server.hpp"
#include "tarno/kernel/mutex.hpp"

namespace keldaron::client::client {
class AdbClient;
}

namespace tarno::core::tunnels::android {
struct TunnelMap;
}

namespace tarno::core::android {

using Client = std::shared_ptr<const keldaron::client::client::AdbClient>;

class AndroidDevices {
 public:
  static std::shared_ptr<AndroidDevices> for_current_process();
  explicit AndroidDevices(std::shared_ptr<server::SharedAdb> adb) : adb(std::move(adb)) {}

  kernel::Mutex operation_lock;
  const std::shared_ptr<server::SharedAdb> adb;
  // The running Android forwards and reverses by rule id.
  const std::shared_ptr<tunnels::android::TunnelMap> tunnels = make_tunnel_map();
  // Agents' install jobs, running and recently finished.
  install::InstallJobs android_installs;
  // Installs on a device right now (the desktop's and the jobs'): closing
  // the clients at shut-down waits a little for them to abandon their
  // sessions.
  std::atomic<std::size_t> installs_running{0};

  // The client of a device id, connected or not.
  Client find(const std::string& id) const;
  // Inserts, giving back the client it replaced.
  Client insert(const std::string& id, Client client);
  Client take(const std::string& id);
  std::vector<std::pair<std::string, Client>> take_all();
  std::vector<std::pair<std::string, Client>> snapshot() const;

 private:
  static std::shared_ptr<tunnels::android::TunnelMap> make_tunnel_map();
  mutable std::mutex mutex_;
  std::map<std::string, Client, std::less<>> clients_;
};

}  // namespace tarno::core::android
