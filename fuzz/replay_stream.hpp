/*
 * Plays both directions of a peer exchange in memory through Asio's asynchronous read and write
 * operations. Bytes are copied when an operation starts and only its completion is posted, so
 * handlers fire once the executor's io_context runs. What is written never affects what is read.
 */
#pragma once
// A stream for the fuzz targets of peer exchanges: reads come from the
// input, at most `chunk` bytes at a time, and end with EOF; writes are
// collected.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace fuzzing {

namespace asio = boost::asio;

struct ReplayStream {
  using executor_type = asio::io_context::executor_type;
  executor_type executor;
  // Only a view: the bytes must outlive the reads, which drop from its front what they deliver.
  std::string_view input;
  // Must be at least 1, since 0 would report EOF with input still left.
  std::size_t chunk = 1;
  std::string written;

  executor_type get_executor() const { return executor; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = asio::buffer_copy(b, asio::buffer(input.data(), std::min(input.size(), chunk)));
          input.remove_prefix(n);
          boost::system::error_code ec;
          // A read into an empty buffer also copies 0 bytes but succeeds. With chunk 3 and 5 bytes
          // left, 8-byte reads give 3, 2, then 0 with EOF.
          if (n == 0 && asio::buffer_size(b) != 0) ec = asio::error::eof;
          // Posted because Asio handlers must not run inside the initiating call.
          asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Takes the whole buffer sequence at once, so a write is never short.
          const std::size_t n = asio::buffer_size(b);
          std::string bytes(n, '\0');
          asio::buffer_copy(asio::buffer(bytes), b);
          written += bytes;
          asio::post(executor, [handler = std::move(handler), n]() mutable {
            std::move(handler)(boost::system::error_code{}, n);
          });
        },
        token, buffers);
  }
};

}  // namespace fuzzing
