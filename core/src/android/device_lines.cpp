// The server's long device list and its pairing reply: peer bytes, read
// without any I/O.
#include <openssl/sha.h>

#include <cstdint>

#include "tarno/core/android/server.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::android::server {

json::Value device_json(const ServerDevice& device) {
  // Written by hand: members in this order, not in key order.
  json::Value out = json::Value::object();
  out["id"] = device.id;
  out["name"] = device.name;
  out["transport"] = std::string(transport_name(device.transport));
  return out;
}

json::Value devices_json(const std::vector<ServerDevice>& devices) {
  json::Value out = json::Value::array();
  for (const auto& d : devices) out.push_back(device_json(d));
  return out;
}

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decimal with one optional leading "+"; none on anything else or overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

std::optional<ServerDevice> parse_device(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  if (tokens.size() < 2) return std::nullopt;
  const std::string_view serial = tokens[0];
  if (serial.find('\0') != std::string_view::npos) return std::nullopt;
  bool usb = false;
  std::optional<std::string_view> model;
  std::optional<std::uint64_t> transport_id;
  for (std::size_t t = 2; t < tokens.size(); ++t) {
    const std::string_view token = tokens[t];
    if (token.starts_with("usb:")) usb = true;
    if (token.starts_with("model:")) model = token.substr(6);
    if (token.starts_with("transport_id:")) transport_id = decimal(token.substr(13));
  }
  if (!transport_id || *transport_id == 0) return std::nullopt;
  ServerDevice device;
  // A reply is decoded before it is split; a line given alone may not be.
  device.serial = text::utf8::lossy(serial);
  device.transport_id = *transport_id;
  device.online = tokens[1] == "device";
  if (usb || (serial.find(':') == std::string_view::npos && serial.find("._adb") == std::string_view::npos &&
              !serial.starts_with("emulator-")))
    device.transport = Transport::usb;
  else
    device.transport = Transport::wireless;
  if (model) {
    device.name = text::utf8::lossy(*model);
    for (char& c : device.name)
      if (c == '_') c = ' ';
  } else {
    device.name = device.serial;
  }
  device.id = sha256_hex(std::to_string(device.transport_id) + ":" + device.serial);
  return device;
}

std::vector<ServerDevice> parse_devices(std::string_view reply) {
  std::vector<ServerDevice> out;
  while (!reply.empty()) {
    const auto newline = reply.find('\n');
    std::string_view line = reply.substr(0, newline);
    reply = newline == std::string_view::npos ? std::string_view() : reply.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto device = parse_device(line)) out.push_back(std::move(*device));
  }
  return out;
}

std::optional<std::string> paired_guid(std::string_view reply) {
  constexpr std::string_view kPaired = "Successfully paired";
  if (!reply.starts_with(kPaired)) return std::nullopt;
  const std::string_view rest = reply.substr(kPaired.size());
  const auto open = rest.find("[guid=");
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(open + 6);
  const auto close = after.find(']');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  return std::string(after.substr(0, close));
}

}  // namespace tarno::core::android::server
