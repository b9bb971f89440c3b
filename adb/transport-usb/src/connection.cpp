#include "keldaron/transport_usb/connection.hpp"

#include <algorithm>
#include <limits>

namespace keldaron::transport_usb {

using transport::AdbTransportError;
using transport::IoError;
using transport::IoErrorKind;
using transport::TransportOperation;

std::size_t read_buffer_size(const UsbEndpoint& endpoint) {
  return std::max<std::size_t>(endpoint.max_packet_size, 16384);
}

std::expected<std::shared_ptr<UsbContext>, UsbTransportError> UsbContext::create(std::shared_ptr<UsbApi> api) {
  libusb_context* context = nullptr;
  if (const int rc = api->init(&context); rc < 0) return std::unexpected(UsbTransportError::usb(rc));
  return std::shared_ptr<UsbContext>(new UsbContext(std::move(api), context));
}

UsbContext::~UsbContext() { api_->exit(context_); }

UsbHandle::~UsbHandle() {
  for (const int number : still_claimed_) (void)api().release_interface(handle_, number);
  api().close(handle_);
}

int UsbHandle::claim(int interface_number) {
  const int rc = api().claim_interface(handle_, interface_number);
  if (rc == 0) {
    std::lock_guard lk(mutex_);
    still_claimed_.push_back(interface_number);
  }
  return rc;
}

int UsbHandle::release(int interface_number) {
  {
    std::lock_guard lk(mutex_);
    std::erase(still_claimed_, interface_number);
  }
  return api().release_interface(handle_, interface_number);
}

unsigned timeout_ms(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>(ms, std::numeric_limits<unsigned>::max()));
}

std::expected<std::size_t, UsbTransportError> bulk_write(UsbHandle& device, const UsbEndpoint& out,
                                                         const std::uint8_t* data, std::size_t length,
                                                         unsigned timeout) {
  int transferred = 0;
  // libusb never writes through the buffer of an OUT transfer.
  const int rc = device.api().bulk_transfer(device.get(), out.address, const_cast<std::uint8_t*>(data),
                                            static_cast<int>(length), &transferred, timeout);
  const bool partial_ok = (rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED) && transferred > 0;
  if (rc != 0 && !partial_ok) return std::unexpected(UsbTransportError::usb(rc));
  return static_cast<std::size_t>(std::max(transferred, 0));
}

namespace {

std::expected<void, UsbTransportError> write_whole(UsbHandle& device, const UsbEndpoint& out, const std::uint8_t* data,
                                                   std::size_t length, unsigned timeout) {
  auto written = bulk_write(device, out, data, length, timeout);
  if (!written) return std::unexpected(written.error());
  if (*written < length)
    return std::unexpected(UsbTransportError::worker("short USB bulk write: wrote " + std::to_string(*written) +
                                                     " of " + std::to_string(length) + " bytes"));
  // A transfer that fills its last packet exactly needs a zero-length packet
  // to end it on the device's side.
  if (out.max_packet_size != 0 && length % out.max_packet_size == 0) {
    auto zlp = bulk_write(device, out, data, 0, timeout);
    if (!zlp) return std::unexpected(zlp.error());
    if (*zlp != 0)
      return std::unexpected(
          UsbTransportError::worker("invalid USB zero-length packet result: wrote " + std::to_string(*zlp) + " bytes"));
  }
  return {};
}

}  // namespace

std::expected<void, UsbTransportError> write_packet_blocking(UsbConnection& connection,
                                                             const protocol::AdbPacket& packet,
                                                             std::chrono::nanoseconds timeout) {
  auto header = packet.header();
  if (!header) return std::unexpected(UsbTransportError::worker(header.error().message()));
  const auto head = header->encode();
  const unsigned ms = timeout_ms(timeout);
  if (auto r = write_whole(*connection.device, connection.out, head.data(), head.size(), ms); !r) return r;
  if (!packet.payload().empty())
    return write_whole(*connection.device, connection.out, packet.payload().data(), packet.payload().size(), ms);
  return {};
}

AdbTransportError map_failure(const UsbTransportError& error, TransportOperation operation,
                              std::chrono::nanoseconds timeout) {
  if (auto* usb = error.usb()) {
    const auto kind = usb->kind();
    if (kind == UsbErrorKind::Io || kind == UsbErrorKind::NoDevice)
      return {AdbTransportError::ConnectionClosed{operation}};
    if (kind == UsbErrorKind::Timeout) return {AdbTransportError::Timeout{operation, timeout}};
  }
  return {AdbTransportError::Io{operation, IoError{IoErrorKind::Other, error.message()}}};
}

void PacketAccumulator::append(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return;
  // Consumed bytes are dropped only when they outweigh what is left, so the
  // rest is moved at most once per buffer's worth of packets.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + length);
}

std::optional<std::expected<protocol::AdbPacket, protocol::AdbProtocolError>> PacketAccumulator::next() {
  const std::size_t have = buffered();
  if (have < protocol::kHeaderLen) return std::nullopt;
  std::span<const std::uint8_t> view(buffer_.data() + start_, have);
  auto header = protocol::AdbHeader::decode(view);
  if (!header) return std::unexpected(header.error());
  const std::size_t total = protocol::kHeaderLen + header->data_length;
  if (have < total) return std::nullopt;
  auto packet = protocol::AdbPacket::decode(view.first(total));
  if (!packet) return std::unexpected(packet.error());
  start_ += total;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::move(packet->first);
}

namespace {

AdbTransportError read_io(std::string text) {
  return {AdbTransportError::Io{TransportOperation::Read, IoError{IoErrorKind::Other, std::move(text)}}};
}

}  // namespace

void run_usb_reader(const std::shared_ptr<UsbHandle>& device, UsbEndpoint in, const std::atomic<bool>& stop,
                    const ReadSink& sink) {
  PacketAccumulator accumulated;
  const std::size_t size = read_buffer_size(in);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return;
    while (auto next = accumulated.next()) {
      if (!*next) {
        (void)sink(std::unexpected(read_io(UsbTransportError::worker(next->error().message()).message())));
        return;
      }
      if (!sink(std::move(**next))) return;
      if (stop.load(std::memory_order_acquire)) return;
    }
    std::vector<std::uint8_t> buffer(size);
    int transferred = 0;
    const int rc = device->api().bulk_transfer(device->get(), in.address, buffer.data(), static_cast<int>(size),
                                               &transferred, kPollTimeoutMs);
    const std::size_t got = transferred > 0 ? std::min<std::size_t>(static_cast<std::size_t>(transferred), size) : 0;
    if (rc == 0 || ((rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED) && got > 0)) {
      accumulated.append(buffer.data(), got);
    } else if (rc == LIBUSB_ERROR_TIMEOUT) {
      // Nothing arrived within the poll interval.
    } else if (rc == LIBUSB_ERROR_IO || rc == LIBUSB_ERROR_NO_DEVICE) {
      (void)sink(std::unexpected(AdbTransportError{AdbTransportError::ConnectionClosed{TransportOperation::Read}}));
      return;
    } else {
      (void)sink(std::unexpected(read_io(UsbTransportError::usb(rc).message())));
      return;
    }
  }
}

}  // namespace keldaron::transport_usb
