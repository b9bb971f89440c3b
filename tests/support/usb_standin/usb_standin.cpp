// The stand-in libusb (see tarno/testing/usb_standin.hpp). Written from
// libusb's documented API; only the calls the USB transport makes exist.
#include "tarno/testing/usb_standin.hpp"

#include <libusb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace standin = tarno::testing::usb_standin;

// libusb's header only declares these three types, so whoever implements the calls defines them.
// Callers hold nothing but pointers to them.
struct libusb_context {
  int unused = 0;
};
struct libusb_device {
  int unused = 0;
};
// The socket stays -1 until the first successful claim. `claimed` is a count, not a flag, because
// one handle can claim the interface repeatedly.
struct libusb_device_handle {
  int fd = -1;
  std::atomic<int> claimed{0};
};

namespace {

// Lives as long as the process, which is why taking and dropping references below can do nothing.
libusb_device the_device;
std::atomic<std::size_t> handles{0};
std::atomic<std::size_t> claims{0};
std::atomic<std::size_t> zlps{0};

// Read anew at each call, so changing the variable plugs the device in or out while the process
// runs.
std::optional<std::uint16_t> configured_port() {
  const char* text = std::getenv(standin::kPortVariable);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  // The whole text must be a port number: "5555" passes, while "80x", "0" and "70000" count as no
  // device. A number too large for strtol comes back as the largest long and fails the range check
  // too.
  if (*end != '\0' || port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// These tables have static lifetime because each configuration handed out points into them. The
// top bit of an address gives the direction: 0x81 is IN, 0x01 is OUT.
const libusb_endpoint_descriptor kEndpoints[2] = {
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
};
// The fifth value is the endpoint count and has to match the size of kEndpoints.
const libusb_interface_descriptor kSetting = {
    LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xFF, 0x42, 1, 0, kEndpoints, nullptr, 0};
const libusb_interface kInterface = {&kSetting, 1};

// The indexes are those that the device descriptor names: 1 for the manufacturer, 2 for the
// product.
const char* string_of(std::uint8_t index) {
  switch (index) {
    case 1:
      return "Tarno";
    case 2:
      return "Stand-in ADB";
    default:
      return nullptr;
  }
}

}  // namespace

// The link to the peer, made when the interface is first claimed: opening
// the device only to read its strings connects nothing.
int connect_peer(libusb_device_handle* handle) {
  // A second claim on the same handle keeps using the link that the first one made.
  if (handle->fd >= 0) return 0;
  const auto port = configured_port();
  // The variable may have been cleared since the device was opened, which then looks like an
  // unplugged device.
  if (!port) return LIBUSB_ERROR_NO_DEVICE;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LIBUSB_ERROR_NO_MEM;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Stored only once connected, so a descriptor of 0 or more means that there is a link, and a
  // failed claim can be tried again.
  handle->fd = fd;
  return 0;
}

namespace tarno::testing::usb_standin {
std::size_t open_handles() { return handles.load(); }
std::size_t claimed_interfaces() { return claims.load(); }
std::size_t zero_length_packets() { return zlps.load(); }
}  // namespace tarno::testing::usb_standin

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context) {
  // Callers must ask for a context of their own; libusb's default one, requested with null, isn't
  // offered.
  if (!context) return LIBUSB_ERROR_INVALID_PARAM;
  *context = new libusb_context;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) { delete context; }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  const bool present = configured_port().has_value();
  // Two zeroed slots, so the list ends in null with or without the device. An empty bus also
  // allocates a list that the caller has to free.
  auto** out = new libusb_device* [2] {};
  if (present) out[0] = &the_device;
  *list = out;
  return present ? 1 : 0;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) { delete[] list; }
libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device) { return device; }
void LIBUSB_CALL libusb_unref_device(libusb_device*) {}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* descriptor) {
  *descriptor = {};
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bcdUSB = 0x0200;
  descriptor->bMaxPacketSize0 = 64;
  descriptor->idVendor = standin::kVendorId;
  descriptor->idProduct = standin::kProductId;
  descriptor->iManufacturer = 1;
  descriptor->iProduct = 2;
  // Index 0 means that the device has no serial number string.
  descriptor->iSerialNumber = 0;
  descriptor->bNumConfigurations = 1;
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, std::uint8_t index, libusb_config_descriptor** config) {
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  auto* c = new libusb_config_descriptor{};
  c->bLength = LIBUSB_DT_CONFIG_SIZE;
  c->bDescriptorType = LIBUSB_DT_CONFIG;
  c->bNumInterfaces = 1;
  c->bConfigurationValue = 1;
  // Only the outer structure is allocated, so freeing a configuration is a single delete.
  c->interface = &kInterface;
  *config = c;
  return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) { delete config; }
std::uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return standin::kBus; }
std::uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device*) { return standin::kAddress; }

int LIBUSB_CALL libusb_open(libusb_device*, libusb_device_handle** handle) {
  if (!configured_port()) return LIBUSB_ERROR_NO_DEVICE;
  *handle = new libusb_device_handle;
  ++handles;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (!handle) return;
  // Takes back claims that the caller never released, so the total counts open handles alone. A
  // handle closed with one claim left lowers it by one.
  claims -= static_cast<std::size_t>(handle->claimed.load());
  if (handle->fd >= 0) ::close(handle->fd);
  delete handle;
  --handles;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle*, std::uint8_t index, unsigned char* data,
                                                   int length) {
  const char* text = string_of(index);
  if (!text) return LIBUSB_ERROR_INVALID_PARAM;
  // Leaves room for the terminator, so the buffer must hold at least one byte. With a length of 4,
  // "Tarno" is cut to "Tar" and 3 is returned.
  const int n = std::min<int>(static_cast<int>(std::strlen(text)), length - 1);
  std::memcpy(data, text, static_cast<std::size_t>(n));
  data[n] = 0;
  return n;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int number) {
  if (number != 0) return LIBUSB_ERROR_NOT_FOUND;
  // Connects before counting, so a claim that fails leaves both counts as they were.
  if (const int rc = connect_peer(handle); rc != 0) return rc;
  ++handle->claimed;
  ++claims;
  return 0;
}

// The link outlives the release: the socket closes only with the handle, and a later claim finds
// it still connected.
int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int number) {
  if (number != 0 || handle->claimed.load() == 0) return LIBUSB_ERROR_NOT_FOUND;
  --handle->claimed;
  --claims;
  return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) { return 0; }

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout) {
  *transferred = 0;
  // Nothing can be transferred before the interface has been claimed once.
  if (handle->fd < 0) return LIBUSB_ERROR_IO;
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    pollfd p{handle->fd, POLLIN, 0};
    // A time-out of 0 means no limit to libusb but an immediate return to poll, which takes -1 to
    // wait forever.
    const int ready = ::poll(&p, 1, timeout == 0 ? -1 : static_cast<int>(timeout));
    if (ready < 0) return errno == EINTR ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_ERROR_IO;
    if (ready == 0) return LIBUSB_ERROR_TIMEOUT;
    // TCP keeps no packet boundaries: one read may give part of what the peer sent, or several of
    // its writes together, up to `length`.
    const auto n = ::recv(handle->fd, data, static_cast<std::size_t>(length), 0);
    if (n < 0) return errno == EINTR ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_ERROR_NO_DEVICE;
    if (n == 0) return LIBUSB_ERROR_NO_DEVICE;
    *transferred = static_cast<int>(n);
    return 0;
  }
  // A byte stream can't carry an empty packet, so it is only counted, for tests to check that the
  // transport sent it.
  if (length == 0) {
    ++zlps;
    return 0;
  }
  int done = 0;
  while (done < length) {
    // A send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // closed peer into an error return, where SIGPIPE would end the test process. The time-out
    // plays no part in this direction.
    const auto n = ::send(handle->fd, data + done, static_cast<std::size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The caller still learns how many bytes went out before the link broke.
    if (n <= 0) {
      *transferred = done;
      return LIBUSB_ERROR_NO_DEVICE;
    }
    done += static_cast<int>(n);
  }
  *transferred = done;
  return 0;
}

}  // extern "C"
