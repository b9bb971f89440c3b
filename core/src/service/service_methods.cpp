// The service's own methods: the handshake, diagnostics, the change
// long-poll, configuration snapshots, the stop request and the settings
// defaults.
#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "tarno/protocol/settings.hpp"

namespace tarno::core::service::dispatch {

namespace {

Result settings_defaults(const Call&) { return protocol::default_settings(); }

constexpr Method kMethods[] = {
    sync_method("settings.defaults", Access::admin, Runs::worker, settings_defaults),
};

}  // namespace

std::span<const Method> service_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
