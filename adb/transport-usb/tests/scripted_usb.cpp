/*
 * Stands in for libusb in the tests, answering from device descriptions and queued bulk results.
 * Made-up pointers lead back to a DeviceSpec, bulk transfers take the next result for their
 * direction, and the calls leave events, counters and written bytes for a test to check. One mutex
 * guards the queues, logs and live descriptors, because the reader thread and the test both come
 * here. The devices and in_source are read without it, so they have to be set before a transport
 * uses them.
 */
#include "scripted_usb.hpp"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace keldaron::transport_usb::testing {

// Devices and handles are the device's index plus one, as opaque pointers.
namespace {
// Adding one keeps device 0 from being a null pointer. These pointers are only numbers and must
// not be dereferenced.
libusb_device* device_ptr(std::size_t index) { return reinterpret_cast<libusb_device*>(index + 1); }
// Undoes device_ptr. Null wraps round to the largest index, which devices.at() in spec() rejects
// by throwing.
std::size_t index_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p) - 1; }
}  // namespace

// Owns the arrays behind one configuration. The libusb structs hold raw pointers into these
// vectors, so none may grow once its data() has been handed out.
struct ScriptedUsb::ConfigHolder {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> settings;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

void ScriptedUsb::push_in(Bulk result) {
  std::lock_guard lk(mutex_);
  in_.push_back(std::move(result));
}
void ScriptedUsb::push_out(Bulk result) {
  std::lock_guard lk(mutex_);
  out_.push_back(std::move(result));
}
std::vector<std::string> ScriptedUsb::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}
std::vector<std::size_t> ScriptedUsb::out_lengths() const {
  std::lock_guard lk(mutex_);
  return out_lengths_;
}
std::string ScriptedUsb::out_bytes() const {
  std::lock_guard lk(mutex_);
  return out_bytes_;
}
// Takes the mutex itself, and the mutex is not recursive, so this must not be called with it held.
void ScriptedUsb::event(std::string text) {
  std::lock_guard lk(mutex_);
  events_.push_back(std::move(text));
}

const DeviceSpec& ScriptedUsb::spec(libusb_device* device) const { return devices.at(index_of(device)); }
const DeviceSpec& ScriptedUsb::spec(libusb_device_handle* handle) const { return devices.at(index_of(handle)); }

// The context is just a non-null marker that nothing here reads.
int ScriptedUsb::init(libusb_context** context) {
  ++inits;
  *context = reinterpret_cast<libusb_context*>(0x1000);
  return 0;
}
void ScriptedUsb::exit(libusb_context*) { ++exits; }

ssize_t ScriptedUsb::get_device_list(libusb_context*, libusb_device*** list) {
  // The extra slot stays null, since libusb ends its device lists that way.
  auto** out = new libusb_device* [devices.size() + 1] {};
  for (std::size_t i = 0; i < devices.size(); ++i) out[i] = device_ptr(i);
  *list = out;
  return static_cast<ssize_t>(devices.size());
}
void ScriptedUsb::free_device_list(libusb_device** list, int) { delete[] list; }

int ScriptedUsb::get_device_descriptor(libusb_device* device, libusb_device_descriptor* d) {
  const auto& s = spec(device);
  if (s.descriptor_error) return s.descriptor_error;
  *d = {};
  d->idVendor = s.vendor;
  d->idProduct = s.product;
  // These indices are what get_string_descriptor_ascii is later asked for: 1 is the manufacturer,
  // 2 the product name.
  d->iManufacturer = 1;
  d->iProduct = 2;
  d->bNumConfigurations = static_cast<std::uint8_t>(s.configurations.size());
  return 0;
}

// Builds a libusb descriptor tree from the spec, innermost arrays first. An index past the last
// configuration gives NOT_FOUND, as does any index on a device without configurations.
int ScriptedUsb::get_config_descriptor(libusb_device* device, std::uint8_t index, libusb_config_descriptor** config) {
  const auto& s = spec(device);
  if (index >= s.configurations.size()) return LIBUSB_ERROR_NOT_FOUND;
  auto holder = std::make_shared<ConfigHolder>();
  const auto& interfaces = s.configurations[index];
  holder->settings.resize(interfaces.size());
  holder->endpoints.resize(interfaces.size());
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    holder->endpoints[i].resize(interfaces[i].size());
    for (std::size_t a = 0; a < interfaces[i].size(); ++a) {
      const auto& set = interfaces[i][a];
      for (const auto& e : set.endpoints) {
        libusb_endpoint_descriptor ed{};
        ed.bEndpointAddress = e.address;
        ed.bmAttributes = e.attributes;
        ed.wMaxPacketSize = e.max_packet_size;
        holder->endpoints[i][a].push_back(ed);
      }
      libusb_interface_descriptor id{};
      id.bInterfaceNumber = set.number;
      // An alternate setting's number is its position in the list, not something a spec can
      // choose.
      id.bAlternateSetting = static_cast<std::uint8_t>(a);
      id.bInterfaceClass = set.cls;
      id.bInterfaceSubClass = set.subclass;
      id.bInterfaceProtocol = set.protocol;
      id.bNumEndpoints = static_cast<std::uint8_t>(set.endpoints.size());
      // Taken only after all endpoints of this setting are in, because a later push_back could
      // move the array. The settings pointer below waits for its inner loop for the same reason.
      id.endpoint = holder->endpoints[i][a].data();
      holder->settings[i].push_back(id);
    }
    holder->interfaces.push_back({holder->settings[i].data(), static_cast<int>(holder->settings[i].size())});
  }
  holder->config.bNumInterfaces = static_cast<std::uint8_t>(interfaces.size());
  holder->config.interface = holder->interfaces.data();
  std::lock_guard lk(mutex_);
  // The key is the address given to the caller, and it lies inside the holder. The map entry is
  // what keeps the tree alive until free_config_descriptor erases it.
  configs_[&holder->config] = holder;
  *config = &holder->config;
  return 0;
}

void ScriptedUsb::free_config_descriptor(libusb_config_descriptor* config) {
  std::lock_guard lk(mutex_);
  configs_.erase(config);
}

std::uint8_t ScriptedUsb::get_bus_number(libusb_device* device) { return spec(device).bus; }
std::uint8_t ScriptedUsb::get_device_address(libusb_device* device) { return spec(device).address; }

// A scripted failure returns before the counter and the event, so the log holds successful opens
// only. The handle is the device pointer under another type, which is why spec() works on both.
int ScriptedUsb::open(libusb_device* device, libusb_device_handle** handle) {
  const auto& s = spec(device);
  if (s.open_error) return s.open_error;
  ++opens;
  event("open " + std::to_string(s.address));
  *handle = reinterpret_cast<libusb_device_handle*>(device);
  return 0;
}
void ScriptedUsb::close(libusb_device_handle* handle) {
  ++closes;
  event("close " + std::to_string(spec(handle).address));
}

// Index 1 gives the manufacturer and any other index the product name. An empty string is answered
// with a pipe error. The text is cut to length and gets no closing zero, so the caller has to use
// the returned count.
int ScriptedUsb::get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                             int length) {
  const auto& s = spec(handle);
  const std::string& text = index == 1 ? s.manufacturer : s.product_name;
  if (text.empty()) return LIBUSB_ERROR_PIPE;
  const int n = std::min<int>(static_cast<int>(text.size()), length);
  std::memcpy(data, text.data(), static_cast<std::size_t>(n));
  return n;
}

int ScriptedUsb::claim_interface(libusb_device_handle* handle, int number) {
  const auto& s = spec(handle);
  // A refused claim leaves no event, whereas release_interface logs the attempt even when it
  // returns an error.
  if (s.claim_error) return s.claim_error;
  event("claim " + std::to_string(number) + "@" + std::to_string(s.address));
  return 0;
}
int ScriptedUsb::release_interface(libusb_device_handle* handle, int number) {
  const auto& s = spec(handle);
  event("release " + std::to_string(number) + "@" + std::to_string(s.address));
  return s.release_error;
}
int ScriptedUsb::clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
  // The endpoint is written in decimal, so 0x81 is logged as "clear 129".
  event("clear " + std::to_string(endpoint));
  return spec(handle).clear_halt_error;
}

int ScriptedUsb::bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                               int* transferred, unsigned int) {
  *transferred = 0;
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    // Thrown on the calling thread, which for a connected transport is the reader's.
    if (throw_on_in) throw std::runtime_error("scripted reader failure");
    // Stands when nothing is queued and no in_source is set: a time-out with no bytes.
    Bulk next{LIBUSB_ERROR_TIMEOUT, {}};
    bool scripted = false;
    {
      std::lock_guard lk(mutex_);
      if (!in_.empty()) {
        next = std::move(in_.front());
        in_.pop_front();
        scripted = true;
      }
    }
    // Runs outside the lock, so a test can push results or read the logs while this callback or
    // the short sleep goes on.
    if (!scripted && in_source) {
      next = in_source(length);
    } else if (!scripted) {
      // Nothing to deliver: a short wait, as a real idle endpoint gives.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int n = std::min<int>(static_cast<int>(next.bytes.size()), length);
    std::memcpy(data, next.bytes.data(), static_cast<std::size_t>(n));
    *transferred = n;
    if (static_cast<std::size_t>(n) < next.bytes.size()) {
      // What did not fit comes with the next transfer.
      std::lock_guard lk(mutex_);
      // The rest keeps its result code, so a scripted error shows only with the last piece. For
      // example, 100 bytes read 24 at a time give four transfers with 0, then the final 4 bytes
      // with the scripted code.
      in_.push_front(Bulk{next.rc, next.bytes.substr(static_cast<std::size_t>(n))});
      return 0;
    }
    return next.rc;
  }
  ++bulk_out_calls;
  if (throw_on_out) throw std::runtime_error("scripted writer failure");
  // With nothing queued, the -1 makes the write succeed in full.
  Bulk next{0, {}, -1};
  {
    std::lock_guard lk(mutex_);
    if (!out_.empty()) {
      next = out_.front();
      out_.pop_front();
    }
    const int n = next.written < 0 ? length : std::min(next.written, length);
    // The length asked for is logged even when fewer bytes count as written. With written at 10
    // and a length of 24, the log gets 24 while out_bytes_ grows by 10.
    out_lengths_.push_back(static_cast<std::size_t>(length));
    out_bytes_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    *transferred = n;
  }
  return next.rc;
}

}  // namespace keldaron::transport_usb::testing
