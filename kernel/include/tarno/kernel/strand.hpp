#pragma once
// A strand of its own for a long-lived task started from a request: made on
// the executor under the caller's strand, so that the task does not queue
// behind the caller's connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarno::kernel {

inline boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return executor;
}

inline boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(unstranded(executor));
}

}  // namespace tarno::kernel
