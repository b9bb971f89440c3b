#pragma once
// Strands: a strand of its own for a long-lived task started from a request,
// and the serialising executor that an operation racing another one needs.
//
// A race (a time limit, a parallel group) cancels the loser from the thread
// where the winner ended. Asio's cancellation slots are plain fields, so that
// is only sound where the loser runs on the same serialising executor: a
// strand, or a worker's own io_context, which one thread runs. The runtime's
// pool executor hands each handler to whichever worker it is on.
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

// Whether `executor` runs the handlers handed to it one at a time. A type
// check: a strand or an io_context's own executor (in this process each
// io_context is run by one thread).
inline bool serialises(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  using Context = asio::io_context::executor_type;
  using TrackedContext = decltype(asio::prefer(std::declval<Context>(), asio::execution::outstanding_work.tracked));
  return executor.target<asio::strand<asio::any_io_executor>>() || executor.target<asio::strand<Context>>() ||
         executor.target<Context>() || executor.target<TrackedContext>();
}

// `executor` itself where it serialises, else a new strand over it.
inline boost::asio::any_io_executor serialising(const boost::asio::any_io_executor& executor) {
  if (serialises(executor)) return executor;
  return boost::asio::make_strand(executor);
}

}  // namespace tarno::kernel
