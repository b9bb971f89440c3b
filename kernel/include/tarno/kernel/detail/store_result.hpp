#pragma once
// Wraps an awaitable so that code which only runs awaitable<void> (in .cpp
// files, away from the templates) can still deliver a value.
#include <boost/asio/awaitable.hpp>

#include <optional>

namespace tarno::kernel::detail {

boost::asio::awaitable<void> store_result(boost::asio::awaitable<void> task, bool& done);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace tarno::kernel::detail
