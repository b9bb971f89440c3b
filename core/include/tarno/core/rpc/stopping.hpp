#pragma once
// The end of every live resource at shut-down, after the accept loops have
// stopped. First, without waiting for anything, everything derived from the
// core is cancelled and the task tracker closed; then, under one deadline of
// 4 seconds, the core waits for what it cancelled to end. What has not ended
// by then is abandoned: the caller cannot tell a complete stop from an
// abandoned one.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::stopping {

inline constexpr std::chrono::seconds kStopDeadline{4};

boost::asio::awaitable<void> stop_resources(Core& core);

}  // namespace tarno::core::service::stopping
