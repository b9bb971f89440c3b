#pragma once
// Per-kind change counters as a client sees them; a client compares them
// with what it holds to tell which kinds it must reload.
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::protocol::workspace {

struct ResourceVersions {
  std::optional<std::uint64_t> notifications;
  std::optional<std::uint64_t> recordings;
  std::uint64_t configuration = 0;
  std::uint64_t workspace = 0;
  std::uint64_t connections = 0;
  std::uint64_t sessions = 0;
  std::uint64_t transfers = 0;

  friend bool operator==(const ResourceVersions&, const ResourceVersions&) = default;

  friend constexpr auto json_record(json::tag<ResourceVersions>) {
    using R = ResourceVersions;
    return json::record<R>("ResourceVersions", json::field("notifications", &R::notifications),
                           json::field("recordings", &R::recordings), json::field("configuration", &R::configuration),
                           json::field("workspace", &R::workspace), json::field("connections", &R::connections),
                           json::field("sessions", &R::sessions), json::field("transfers", &R::transfers))
        .ignore_unknown();
  }
};

// What the daemon tells a client about its counters: the run they belong
// to, the global revision, whether the client's counters are of another
// run, and the counters themselves. Written only.
struct ResourceRevision {
  std::string instance_id;
  std::uint64_t revision = 0;
  bool resync = false;
  ResourceVersions resources;

  friend constexpr auto json_record(json::tag<ResourceRevision>) {
    using R = ResourceRevision;
    return json::record<R>("ResourceRevision", json::field("instance_id", &R::instance_id),
                           json::field("revision", &R::revision), json::field("resync", &R::resync),
                           json::field("resources", &R::resources));
  }
};

}  // namespace tarno::protocol::workspace
