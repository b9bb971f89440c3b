#pragma once
// This Mac's identity towards the cloud services (a random id and a display
// name, stored as kind "cloud_local", id "device"), the headers that carry
// it, the loopback client of test workspaces and the snapshot requests.
// Blocking where a Store is passed.
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/sync.hpp"

namespace tarno::core::storage {
class Store;
}

namespace tarno::core::cloud {

namespace vantel {

struct Device {
  Uuid id;
  std::string name;

  friend bool operator==(const Device&, const Device&) = default;
  friend constexpr auto json_record(json::tag<Device>) {
    return json::record<Device>("Device", json::field("id", &Device::id), json::field("name", &Device::name))
        .ignore_unknown();
  }
};

inline constexpr std::string_view kLocalKind = "cloud_local";
inline constexpr std::string_view kDeviceId = "device";

// The trimmed name when "device_name" is a text the device may be named
// with: 1 to 256 bytes after trimming white space, no control character.
std::optional<std::string> accepted_name(const json::Value& params);
std::string trim_white_space(std::string_view text);

// The stored device, created ({new id, "Mac"}) when absent.
std::expected<Device, std::string> device(storage::Store& store);
std::expected<void, std::string> name_device(storage::Store& store, const json::Value& params);
std::expected<void, std::string> renew_device(storage::Store& store);

// x-tarno-device and x-tarno-device-name (base64url of the name's bytes).
std::vector<http::Header> device_headers(const Device& device);

}  // namespace vantel

// The client of a replica bound to a test service: the loopback end of an
// SSH port forward, http://127.0.0.1:PORT/ only.
std::expected<std::pair<std::shared_ptr<http::Client>, Url>, std::string> test_client(std::string_view url);

// ---- Snapshot requests ----
boost::asio::awaitable<std::expected<protocol::sync::Snapshot, http::Error>> enrollment_snapshot(
    std::string token, std::optional<std::set<protocol::sync::Category>> categories,
    std::shared_ptr<http::Client> client, Url base, bool extended);
boost::asio::awaitable<std::expected<protocol::sync::Snapshot, http::Error>> full_snapshot(
    std::string token, std::shared_ptr<http::Client> client, Url base, bool extended);
boost::asio::awaitable<std::expected<protocol::sync::Snapshot, http::Error>> snapshot(
    std::string token, std::shared_ptr<http::Client> client, Url base);

// The base URL of the sync endpoints: "v2/spaces/<id>/" with a personal
// space, else "v1/".
std::expected<Url, std::string> sync_base(const Url& service, const std::optional<Uuid>& space);

}  // namespace tarno::core::cloud
