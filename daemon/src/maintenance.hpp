#pragma once
// The periodic maintenance of the server: a pass every 5 seconds counted
// from the end of the previous one, and one every 60 seconds, the first 60
// seconds after start. Passes never overlap and missed periods are not
// caught up; each task ends at its next wait once the core stops.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarno::core::service {
class Core;
}

namespace tarno::daemon {

// Once at start: the cleanup of interrupted local copies, within 5 seconds.
boost::asio::awaitable<void> startup_recovery(std::shared_ptr<core::service::Core> core);
boost::asio::awaitable<void> five_second_maintenance(std::shared_ptr<core::service::Core> core);
boost::asio::awaitable<void> minute_maintenance(std::shared_ptr<core::service::Core> core);

}  // namespace tarno::daemon
