/*
 * Keeps the table of device clients by id, with one mutex around every access to the map. Clients
 * that leave the table are handed back to the caller instead of being dropped under the lock.
 */
#include "tarno/core/android/state.hpp"

#include "keldaron/client/client.hpp"
#include "tarno/core/tunnels/android.hpp"

namespace tarno::core::android {

std::shared_ptr<AndroidDevices> AndroidDevices::for_current_process() {
  return std::make_shared<AndroidDevices>(server::SharedAdb::configured(server::sandboxed()));
}

std::shared_ptr<tunnels::android::TunnelMap> AndroidDevices::make_tunnel_map() {
  return std::make_shared<tunnels::android::TunnelMap>();
}

Client AndroidDevices::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

// A new id gets an empty slot first, so the result is null then; otherwise it is the client that
// was displaced.
Client AndroidDevices::insert(const std::string& id, Client client) {
  std::lock_guard lock(mutex_);
  auto& slot = clients_[id];
  Client replaced = std::move(slot);
  slot = std::move(client);
  return replaced;
}

Client AndroidDevices::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return nullptr;
  Client out = std::move(it->second);
  clients_.erase(it);
  return out;
}

// Copy and clear share one lock, so a concurrent insert is either in the result or still in the
// map.
std::vector<std::pair<std::string, Client>> AndroidDevices::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Client>> out(clients_.begin(), clients_.end());
  clients_.clear();
  return out;
}

std::vector<std::pair<std::string, Client>> AndroidDevices::snapshot() const {
  std::lock_guard lock(mutex_);
  return {clients_.begin(), clients_.end()};
}

}  // namespace tarno::core::android
