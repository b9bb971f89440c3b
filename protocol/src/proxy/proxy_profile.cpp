/*
 * Validates proxy profiles and offers the address check for other profiles; a failure gives the
 * same error whichever rule was broken.
 */
#include "tarno/protocol/proxy.hpp"

#include <arpa/inet.h>

#include "tarno/protocol/text.hpp"

namespace tarno::protocol::proxy {

RpcError invalid() { return RpcError::localized("invalid_input", "core.proxy.invalid"); }

bool valid_proxy_address(std::string_view address) {
  if (address.empty() || address.size() > 253) return false;
  // inet_pton() needs a terminated string, which a view does not promise.
  const std::string text(address);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1) return true;
  // Whatever is not an IP address must look like a host name, so a colon gets through only by way
  // of the IPv6 parse.
  for (char c : address) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, RpcError> ProxyProfile::validate() const {
  // A colon is refused in the user name because it separates name and password in HTTP Basic
  // credentials.
  const bool valid = id.size() <= 256 && !text::trim(name).empty() && name.size() <= 256 &&
                     !text::has_control_character(name) && (kind == "socks5" || kind == "http") &&
                     valid_proxy_address(address) && port != 0 && username.size() <= 255 &&
                     !text::has_control_character(username) && username.find(':') == std::string::npos;
  if (!valid) return std::unexpected(invalid());
  return {};
}

}  // namespace tarno::protocol::proxy
