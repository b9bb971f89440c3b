#include "tarno/core/ssh/options.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tarno/core/config/ssh_import.hpp"

namespace tarno::core::ssh::options {

namespace {

const json::Value* option(const HostProfile& host, std::string_view key) {
  auto it = host.options.find(key);
  return it == host.options.end() ? nullptr : &it->second;
}

bool safe_value(std::string_view value) {
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '@' || c == '[' || c == ']' || c == '%';
  });
}

}  // namespace

std::optional<std::uint64_t> unsigned_option(const HostProfile& host, std::string_view key) {
  const json::Value* v = option(host, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::chrono::seconds connect_timeout(const HostProfile& host) {
  const std::uint64_t n = unsigned_option(host, "timeout").value_or(15);
  return std::chrono::seconds(std::clamp<std::uint64_t>(n, 1, 300));
}

std::chrono::seconds operation_timeout(const HostProfile& host) {
  const std::uint64_t n = unsigned_option(host, "timeout").value_or(15);
  return std::chrono::seconds(std::clamp<std::uint64_t>(n, 1, 15));
}

std::uint64_t keepalive_interval(const HostProfile& host) { return unsigned_option(host, "keepalive").value_or(60); }

std::uint64_t keepalive_max(const HostProfile& host) { return unsigned_option(host, "keepalive_max").value_or(3); }

bool tcp_keepalive(const HostProfile& host) {
  const json::Value* v = option(host, "tcp_keepalive");
  return v && v->is_boolean() ? v->get<bool>() : true;
}

bool identities_only(const HostProfile& host) {
  const json::Value* v = option(host, "identities_only");
  return v && v->is_boolean() && v->get<bool>();
}

std::string host_key_checking(const HostProfile& host) {
  const json::Value* v = option(host, "host_key_checking");
  return v && v->is_string() ? v->get<std::string>() : "ask";
}

std::vector<std::string> auth_methods(const HostProfile& host) {
  if (const json::Value* v = option(host, "preferred_authentications"); v && v->is_array()) {
    std::vector<std::string> out;
    for (const auto& item : *v)
      if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
  }
  if (host.auth == "agent" || host.auth == "key") return {"publickey"};
  return {host.auth};
}

std::expected<std::string, protocol::localization::LocalizedMessage> expand_proxy(std::string_view command,
                                                                                  const HostProfile& host) {
  if (auto valid = config::validate_proxy_command(command); !valid) return std::unexpected(std::move(valid.error()));
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '%') {
      out += command[i];
      continue;
    }
    const char letter = command[++i];  // validation guarantees a letter or a second %
    if (letter == '%') {
      out += '%';
      continue;
    }
    std::string value;
    switch (letter) {
      case 'h':
        value = host.address;
        break;
      case 'p':
        value = std::to_string(host.port);
        break;
      case 'n':
        value = host.name;
        break;
      case 'r':
        value = host.username;
        break;
    }
    if (!safe_value(value))
      return std::unexpected(protocol::localization::message(
          "core.proxycommand.token.contains.unsafe.shell.characters.da791719", {std::string(1, letter)}));
    out += value;
  }
  return out;
}

std::expected<void, std::error_code> set_tcp_keepalive(int fd, const HostProfile& host) {
  const int on = tcp_keepalive(host) ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

ClientConfig client_config(const HostProfile& host) {
  ClientConfig c;
  c.key_exchange = {"curve25519-sha256", "diffie-hellman-group14-sha256"};
  c.ciphers = {"aes256-gcm@openssh.com"};
  c.host_keys = {"ssh-ed25519",
                 "ecdsa-sha2-nistp256",
                 "ecdsa-sha2-nistp384",
                 "ecdsa-sha2-nistp521",
                 "rsa-sha2-512",
                 "rsa-sha2-256",
                 "ssh-rsa"};
  c.macs = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256"};
  c.keepalive_interval = keepalive_interval(host);
  c.keepalive_max = keepalive_max(host);
  c.timeout = connect_timeout(host);
  return c;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace tarno::core::ssh::options
