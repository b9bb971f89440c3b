/*
 * Lists the system's serial ports through libserialport, turning each library entry into a
 * PortInfo that owns its texts, then sorting the result. The library's list is freed before
 * returning, so nothing may keep a pointer into it. The asynchronous form runs the same blocking
 * call as a job and passes on its list or its error.
 */
#include "tarno/serial/ports.hpp"

#include <libserialport.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tarno/kernel/runtime.hpp"

namespace tarno::serial {
namespace {

// A std::string can't be built from a null pointer, so null becomes absent; an empty text stays
// present.
std::optional<std::string> text_of(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// libserialport reports PCI and on-board ports alike as native; the
// device's bus in sysfs tells them apart.
PortKind native_kind(const std::string& path) {
  // With an error code, a path that doesn't exist gives an error instead of an exception, and the
  // port is then unknown.
  std::error_code error;
  const auto name = std::filesystem::path(path).filename();
  // For "/dev/ttyS0" this is /sys/class/tty/ttyS0/device/subsystem, a link whose resolved path
  // ends in the name of the bus.
  const auto bus =
      std::filesystem::canonical(std::filesystem::path("/sys/class/tty") / name / "device" / "subsystem", error);
  if (!error && bus.filename() == "pci") return PortKind::pci;
  return PortKind::unknown;
}

// One port of the library's list.
PortInfo describe(const sp_port* port) {
  PortInfo info;
  info.port = sp_get_port_name(port);
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
      info.kind = PortKind::usb;
      info.manufacturer = text_of(sp_get_port_usb_manufacturer(port));
      info.product = text_of(sp_get_port_usb_product(port));
      info.serial_number = text_of(sp_get_port_usb_serial(port));
      int vid = 0;
      int pid = 0;
      // Both ids are set or neither is.
      if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
        info.vid = static_cast<std::uint16_t>(vid);
        info.pid = static_cast<std::uint16_t>(pid);
      }
      break;
    }
    case SP_TRANSPORT_BLUETOOTH:
      info.kind = PortKind::bluetooth;
      break;
    default:
      info.kind = native_kind(info.port);
      break;
  }
  return info;
}

// Only SP_ERR_FAIL has a system message behind it. The library allocates that message, so it is
// copied before being freed.
std::string library_error(sp_return code) {
  if (code == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    std::string text = message ? message : "Serial enumeration failed";
    sp_free_error_message(message);
    return text;
  }
  if (code == SP_ERR_MEM) return "Serial enumeration ran out of memory";
  if (code == SP_ERR_SUPP) return "Serial enumeration is not supported on this system";
  return "Serial enumeration failed";
}

}  // namespace

const char* kind_name(PortKind kind) {
  switch (kind) {
    case PortKind::usb:
      return "usb";
    case PortKind::pci:
      return "pci";
    case PortKind::bluetooth:
      return "bluetooth";
    case PortKind::unknown:
      break;
  }
  return "unknown";
}

void sort_ports(std::vector<PortInfo>& ports) {
  std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    const bool a_first = a.port.starts_with("/dev/cu.");
    const bool b_first = b.port.starts_with("/dev/cu.");
    // The prefix outranks the path: "/dev/cu.z" comes before "/dev/a".
    if (a_first != b_first) return a_first;
    // Bytes as unsigned, as std::string's comparison is.
    return a.port < b.port;
  });
}

std::expected<std::vector<PortInfo>, std::string> list_ports() {
  sp_port** list = nullptr;
  const sp_return listed = sp_list_ports(&list);
  if (listed != SP_OK) return std::unexpected(library_error(listed));
  std::vector<PortInfo> ports;
  // The library ends the array with a null pointer; an empty list has it first.
  for (sp_port** p = list; *p; ++p) ports.push_back(describe(*p));
  sp_free_port_list(list);
  sort_ports(ports);
  return ports;
}

boost::asio::awaitable<std::expected<std::vector<PortInfo>, std::string>> available_ports() {
  auto job = kernel::spawn_blocking([] { return list_ports(); });
  auto listed = co_await std::move(job);
  // Two levels of failure: this one is the job itself, while an error of the library is inside the
  // result and returned as it is.
  if (!listed) co_return std::unexpected(std::string("Serial enumeration task failed"));
  co_return std::move(*listed);
}

}  // namespace tarno::serial
