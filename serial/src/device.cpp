#include "tarno/serial/device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/kernel/branch.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/strand.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/serial/line_settings.hpp"

namespace tarno::serial {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kWriteLimit = 5s;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string system_text(int error) { return std::strerror(error); }

using Stream = asio::posix::stream_descriptor;

// Owns the descriptor inside run(): its exclusive access goes with it.
struct OpenStream {
  Stream stream;
  ~OpenStream() {
    if (!stream.is_open()) return;
    kernel::UniqueFd fd(stream.release());
    close_device(fd);
  }
};

// Moves bytes with `step` (a read or a write at an offset) until `size` are
// done or the device would block. A terminal hands out and takes a few
// kilobytes per call, and what can move now goes without a wait. An error or
// the end is left for the next wait, which meets it again. The offset reached.
template <class Step>
std::size_t while_ready(std::size_t done, std::size_t size, Step step) {
  while (done < size) {
    const ssize_t n = step(done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return done;
}

asio::awaitable<std::optional<std::string>> read_loop(Stream& stream, const Output& output) {
  Bytes buffer(kReadChunk);
  const int fd = stream.native_handle();
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), kAsTuple);
    if (error == asio::error::eof || (!error && n == 0)) co_return std::string("Serial connection closed");
    if (error) co_return error.message();
    // What came together goes out as one piece.
    const std::size_t used = while_ready(
        n, buffer.size(), [&](std::size_t at) { return ::read(fd, buffer.data() + at, buffer.size() - at); });
    output(ByteView(buffer.data(), used));
  }
}

asio::awaitable<boost::system::error_code> write_chunk(Stream& stream, ByteView chunk) {
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(chunk.data(), chunk.size()), kAsTuple);
  (void)n;
  co_return error;
}

// Writes to the descriptor itself, not through an I/O object: one would be
// registered for readiness, and its worker woken by every byte that
// arrives as well as the reader's.
asio::awaitable<std::optional<std::string>> write_loop(int fd, const Input& next) {
  for (;;) {
    auto taking = next();
    auto chunk = co_await std::move(taking);
    if (!chunk) co_return std::nullopt;
    // Most chunks fit in the device's buffer and need neither a wait nor
    // its deadline; the rest, or an error, goes the timed way.
    const std::size_t taken = while_ready(
        0, chunk->size(), [&](std::size_t at) { return ::write(fd, chunk->data() + at, chunk->size() - at); });
    if (taken == chunk->size()) continue;
    // The wait for room goes through a copy of the descriptor that exists
    // only meanwhile.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return system_text(errno);
    Stream waiting(co_await asio::this_coro::executor, copy);
    auto writing = write_chunk(waiting, ByteView(chunk->data() + taken, chunk->size() - taken));
    auto written = co_await kernel::with_timeout(kWriteLimit, std::move(writing));
    // The deadline cancels the write, which then ends as aborted.
    if (!written || *written == asio::error::operation_aborted) co_return std::string("Serial write timed out");
    if (*written) co_return written->message();
  }
}

}  // namespace

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    close_device(fd_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Device::~Device() { close_device(fd_); }

void close_device(kernel::UniqueFd& fd) {
  if (!fd) return;
  // The exclusive flag belongs to the terminal, not to this descriptor, and
  // would outlive it while another process keeps the device open.
  (void)::ioctl(fd.get(), TIOCNXCL);
  (void)::flock(fd.get(), LOCK_UN);
  fd.reset();
}

std::expected<Device, std::string> open_blocking(const LineSettings& settings) {
  // Non-blocking from the start: the open must not wait for a carrier, and
  // the runtime reads the descriptor through readiness.
  const int raw = ::open(settings.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    const int error = errno;
    // A device held with TIOCEXCL refuses every other open but root's.
    if (error == EBUSY) return std::unexpected(std::string(kLockRefused));
    return std::unexpected(system_text(error));
  }
  kernel::UniqueFd fd(raw);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(std::string(kLockRefused));
    return std::unexpected(system_text(error));
  }
  Device device(std::move(fd));
  if (::ioctl(device.fd(), TIOCEXCL) != 0) return std::unexpected(system_text(errno));
  if (auto applied = apply_line_settings(device.fd(), settings); !applied) return std::unexpected(applied.error());
  return device;
}

asio::awaitable<std::expected<Device, std::string>> open(LineSettings settings) {
  auto job = kernel::spawn_blocking([settings = std::move(settings)] { return open_blocking(settings); });
  auto opened = co_await std::move(job);
  if (!opened) co_return std::unexpected(std::string("Serial open task failed"));
  co_return std::move(*opened);
}

asio::awaitable<std::optional<std::string>> run(Device device, kernel::Receiver<Bytes> input, Output output) {
  Input next = [&input] { return input.recv(); };
  auto running = run(std::move(device), std::move(next), std::move(output));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<std::string>> run(Device device, Input next, Output output) {
  const auto executor = co_await asio::this_coro::executor;
  // The reader has a strand of its own: it runs on the worker that sees the
  // bytes arrive, and what it pushes wakes the readers of the output there,
  // instead of queueing behind the writer, which runs where the input comes
  // from.
  const auto reader = kernel::own_strand(executor);
  OpenStream open{Stream(reader, device.release().release())};
  // Neither loop has priority; the first to end ends the pump. Each branch
  // carries its executor, where the other's end then cancels it.
  auto group = asio::experimental::make_parallel_group(
      kernel::branch_on(reader, read_loop(open.stream, output)),
      kernel::branch_on(executor, write_loop(open.stream.native_handle(), next)));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, read_failure, read_end, write_failure, write_end] = co_await std::move(both);
  const auto& failure = order[0] == 0 ? read_failure : write_failure;
  if (failure) std::rethrow_exception(failure);
  co_return order[0] == 0 ? std::move(read_end) : std::move(write_end);
}

}  // namespace tarno::serial
