// The USB reader thread's body over a scripted libusb: the input, cut into
// bulk IN transfers whose sizes and result codes the input also chooses, is
// turned into packets until a terminal condition.
#include "keldaron/transport_usb/connection.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

using namespace keldaron::transport_usb;

// The input acts as a script for `bulk_transfer`: each call takes one control byte and then the
// data bytes it asks for. `at_` only moves forward, so every script runs out. The other overrides
// are fixed answers that leave the script untouched.
class FuzzUsb final : public UsbApi {
 public:
  FuzzUsb(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The context is a non-null marker, which works because no override here dereferences it.
  int init(libusb_context** c) override {
    *c = reinterpret_cast<libusb_context*>(1);
    return 0;
  }
  void exit(libusb_context*) override {}
  ssize_t get_device_list(libusb_context*, libusb_device***) override { return 0; }
  void free_device_list(libusb_device**, int) override {}
  libusb_device* ref_device(libusb_device* d) override { return d; }
  void unref_device(libusb_device*) override {}
  int get_device_descriptor(libusb_device*, libusb_device_descriptor*) override { return LIBUSB_ERROR_IO; }
  int get_config_descriptor(libusb_device*, std::uint8_t, libusb_config_descriptor**) override {
    return LIBUSB_ERROR_IO;
  }
  void free_config_descriptor(libusb_config_descriptor*) override {}
  std::uint8_t get_bus_number(libusb_device*) override { return 0; }
  std::uint8_t get_device_address(libusb_device*) override { return 0; }
  int open(libusb_device*, libusb_device_handle**) override { return LIBUSB_ERROR_IO; }
  void close(libusb_device_handle*) override {}
  int get_string_descriptor_ascii(libusb_device_handle*, std::uint8_t, unsigned char*, int) override {
    return LIBUSB_ERROR_IO;
  }
  int claim_interface(libusb_device_handle*, int) override { return 0; }
  int release_interface(libusb_device_handle*, int) override { return 0; }
  int clear_halt(libusb_device_handle*, unsigned char) override { return 0; }
  // Each transfer: one control byte (size class and result), then bytes.
  int bulk_transfer(libusb_device_handle*, unsigned char, unsigned char* out, int length, int* transferred,
                    unsigned int) override {
    *transferred = 0;
    // A used-up script looks like an unplugged device, so even an input of nothing but successes
    // and timeouts brings the reader to an end.
    if (at_ >= size_) return LIBUSB_ERROR_NO_DEVICE;
    const std::uint8_t control = data_[at_++];
    static constexpr int kResults[] = {
        0, 0, 0, 0, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE};
    const int rc = kResults[control & 7];
    // The upper five bits give 0 to 31 steps of 97 bytes, capped by the input left and the
    // caller's buffer. Control 0x2C picks entry 4, a timeout, and 5 * 97 = 485 bytes, so a failed
    // transfer can still carry data.
    std::size_t n = std::min<std::size_t>(
        {static_cast<std::size_t>(control >> 3) * 97, size_ - at_, static_cast<std::size_t>(length)});
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    // Counted whatever the result code, since bytes that come with an error are also in the
    // reader's buffer.
    delivered += n;
    *transferred = static_cast<int>(n);
    return rc;
  }
  std::size_t delivered = 0;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept here as well as given to the context, because `delivered` is read after the reader
  // returns.
  auto api = std::make_shared<FuzzUsb>(data, size);
  auto context = UsbContext::create(api);
  if (!context) std::abort();
  auto handle = std::make_shared<UsbHandle>(*context, reinterpret_cast<libusb_device_handle*>(1));
  std::atomic<bool> stop{false};
  std::size_t packets = 0, payload = 0, errors = 0;
  bool ended = false;
  // `stop` stays false for the whole run, so only the transfers can end it.
  run_usb_reader(handle, UsbEndpoint{512, 0, 0x81}, stop, [&](ReadItem item) {
    if (ended) std::abort();  // nothing after a terminal error
    if (item) {
      ++packets;
      payload += keldaron::protocol::kHeaderLen + item->payload().size();
    } else {
      ++errors;
      ended = true;
    }
    return true;
  });
  if (errors != 1) std::abort();
  // Headers and payloads together cannot exceed the bytes handed over; they may be fewer, as a
  // packet can be cut short.
  if (payload > api->delivered) std::abort();
  return 0;
}
