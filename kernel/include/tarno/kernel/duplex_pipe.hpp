#pragma once
// DuplexPipe: an in-memory byte stream between two ends, like a connected
// socket pair, for tests and for plumbing protocol code together.
//
//   auto [a, b] = duplex_pipe(executor, 64 * 1024);
//   co_await boost::asio::async_write(a, buffer(request), use_awaitable);
//   co_await boost::asio::async_read_until(b, dynamic, '\n', use_awaitable);
//
// Each end is an Asio AsyncReadStream and AsyncWriteStream (one read and one
// write outstanding at a time). Each direction buffers at most `max_buffer`
// bytes; a writer waits for room (back-pressure). shutdown_send() gives the
// peer end of file once it has read what was sent. close() (and destruction)
// ends both directions: the peer reads what is left and then end of file, its
// writes fail with broken_pipe; operations pending on the closed end itself
// fail with operation_aborted, later ones with bad_descriptor.
//
// A read that is cancelled takes no bytes out of the pipe.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace tarno::kernel {

namespace detail {

struct DuplexCore;

template <class Buffer>
struct PipeBuffers {
  // A read or write may do less than asked; beyond this many buffers it does.
  static constexpr std::size_t kMax = 16;
  std::array<Buffer, kMax> items{};
  std::size_t count = 0;

  template <class Sequence>
  static PipeBuffers from(const Sequence& sequence) {
    PipeBuffers out;
    for (auto it = boost::asio::buffer_sequence_begin(sequence);
         it != boost::asio::buffer_sequence_end(sequence) && out.count < kMax; ++it) {
      Buffer b(*it);
      if (b.size() != 0) out.items[out.count++] = b;
    }
    return out;
  }
};

using PipeHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

void start_pipe_read(std::shared_ptr<DuplexCore> core, int end, PipeBuffers<boost::asio::mutable_buffer> buffers,
                     boost::asio::any_io_executor executor, PipeHandler handler);
void start_pipe_write(std::shared_ptr<DuplexCore> core, int end, PipeBuffers<boost::asio::const_buffer> buffers,
                      boost::asio::any_io_executor executor, PipeHandler handler);

}  // namespace detail

class DuplexPipe {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Signature = void(boost::system::error_code, std::size_t);

  DuplexPipe(DuplexPipe&& other) noexcept = default;
  DuplexPipe& operator=(DuplexPipe&& other) noexcept;
  ~DuplexPipe();

  executor_type get_executor() const { return executor_; }

  template <class MutableBufferSequence, class ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers,
                       ReadToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<ReadToken, Signature>(
        [core = core_, end = end_, ex = executor_](auto handler, const MutableBufferSequence& b) {
          executor_type hex = boost::asio::get_associated_executor(handler, ex);
          detail::start_pipe_read(core, end, detail::PipeBuffers<boost::asio::mutable_buffer>::from(b), std::move(hex),
                                  detail::PipeHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers,
                        WriteToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<WriteToken, Signature>(
        [core = core_, end = end_, ex = executor_](auto handler, const ConstBufferSequence& b) {
          executor_type hex = boost::asio::get_associated_executor(handler, ex);
          detail::start_pipe_write(core, end, detail::PipeBuffers<boost::asio::const_buffer>::from(b), std::move(hex),
                                   detail::PipeHandler(std::move(handler)));
        },
        token, buffers);
  }

  // No more data from this end: the peer reads end of file after the rest.
  void shutdown_send();
  void close();
  bool is_open() const;

 private:
  friend std::pair<DuplexPipe, DuplexPipe> duplex_pipe(executor_type, std::size_t);
  DuplexPipe(std::shared_ptr<detail::DuplexCore> core, int end, executor_type ex)
      : core_(std::move(core)), end_(end), executor_(std::move(ex)) {}

  std::shared_ptr<detail::DuplexCore> core_;
  int end_ = 0;
  executor_type executor_;
};

std::pair<DuplexPipe, DuplexPipe> duplex_pipe(DuplexPipe::executor_type executor, std::size_t max_buffer);

}  // namespace tarno::kernel
