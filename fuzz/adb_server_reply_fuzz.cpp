// adb server replies: a status and message read from a socket, a message
// length field, a device list and a feature list.
#include "keldaron/client/client.hpp"
#include "keldaron/client/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstring>

namespace {

using namespace keldaron;

// A socket that reads from the fuzz input and discards writes. It does not own the bytes, which
// must outlive it.
class MemorySocket final : public client::server::SocketIo {
 public:
  MemorySocket(const std::uint8_t* d, std::size_t n) : data_(d), size_(n) {}
  boost::asio::awaitable<std::expected<std::size_t, transport::IoError>> read_some(
      std::span<std::uint8_t> out) override {
    // Once the input is used up, n is 0 and the read succeeds with no bytes, which is how the end
    // shows.
    const auto n = std::min(out.size(), size_ - at_);
    if (n > 0) std::memcpy(out.data(), data_ + at_, n);
    at_ += n;
    co_return n;
  }
  boost::asio::awaitable<std::expected<void, transport::IoError>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, transport::IoError>{};
  }
  void shutdown_send() override {}
  boost::asio::any_io_executor get_executor() override { return boost::asio::system_executor(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

// Runs a whole request and then a single message read, each on its own socket so that both start
// at the first input byte.
boost::asio::awaitable<void> exchange(const std::uint8_t* data, std::size_t size) {
  MemorySocket status(data, size);
  auto r = co_await client::server::request(status, "host:version");
  // A reported service failure takes a four-byte status and a four-byte message length, so fewer
  // than 8 bytes cannot produce one.
  if (!r && r.error().is<client::AdbClientError::ServiceRequestFailed>() && size < 8) std::abort();
  MemorySocket message(data, size);
  auto m = co_await client::server::read_message(message);
  // The four-byte length precedes the message: 10 input bytes can give at most 6.
  if (m && m->size() + 4 > size) std::abort();
  co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, exchange(data, size), boost::asio::detached);
  io.run();
  const std::span<const std::uint8_t> bytes(data, size);
  if (size >= 4) {
    auto n = client::server::parse_length(bytes.first(4));
    // The field has four hexadecimal digits, so FFFF is its largest value.
    if (n && *n > 0xFFFF) std::abort();
  }
  (void)client::server::online(bytes, 7, "emulator-5554");
  for (const auto& f : client::parse_server_features(bytes)) {
    // Features that the host does not list must have been dropped by the parser.
    bool known = false;
    for (auto h : client::kHostFeatures) known = known || f == h;
    if (!known) std::abort();
  }
  return 0;
}
