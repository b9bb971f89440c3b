#pragma once
// The saved SSH host: where to connect, as whom, how to authenticate,
// through which jump hosts or proxy, with which per-host options and saved
// sessions. Stored under kind `hosts` as its compact JSON; the revision of
// a stored host is the SHA-256 of exactly those bytes, so the writer's
// output for one profile never varies.
//
// Written form: one object with the members id, name, address, port,
// username, group, auth, identity_id, proxy_id, jumps, options,
// terminal_profiles, in that order; identity_id and proxy_id as null when
// absent, options always (keys in byte order), terminal_profiles left out
// when empty.
//
// Reading (json::read<HostProfile> from a value, json::read_text from text):
// an object whose missing members take the default profile's values and
// whose unknown members are skipped, or an array of up to 12 elements by
// position. From text a repeated member is refused ("duplicate field `x`")
// except inside `options`, where the last of a repeated key wins. Reading
// never validates.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/ssh_terminal_profile.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::protocol {

// Option key to any JSON value, in byte order of the keys.
using HostOptions = std::map<std::string, json::Value, std::less<>>;

struct HostProfile {
  std::string id;
  std::string name;
  std::string address;
  std::uint16_t port = 22;
  std::string username;
  std::string group;
  std::string auth = "agent";
  std::optional<std::string> identity_id;
  std::optional<std::string> proxy_id;
  std::vector<std::string> jumps;
  HostOptions options;
  std::vector<SshTerminalProfile> terminal_profiles;

  // The profile the OpenSSH import starts from: id "name@address", the
  // three fields given, everything else at its default.
  static HostProfile create(std::string name, std::string address, std::string username);

  // Whether the profile may be saved or used; otherwise invalid_input with
  // the localized message of the first rule broken.
  std::expected<void, RpcError> validate() const;

  // True unless the option `shell_integration` is the boolean false.
  bool shell_integration_enabled() const;

  // Lower-case hex SHA-256 of the compact JSON text.
  std::string revision() const;

  friend constexpr auto json_record(json::tag<HostProfile>) {
    using H = HostProfile;
    return json::record<H>(
               "HostProfile", json::field("id", &H::id).or_default(), json::field("name", &H::name).or_default(),
               json::field("address", &H::address).or_default(),
               json::field("port", &H::port).or_default([] { return H{}.port; }),
               json::field("username", &H::username).or_default(), json::field("group", &H::group).or_default(),
               json::field("auth", &H::auth).or_default([] { return H{}.auth; }),
               json::field("identity_id", &H::identity_id).or_default(),
               json::field("proxy_id", &H::proxy_id).or_default(), json::field("jumps", &H::jumps).or_default(),
               json::field("options", &H::options).or_default(),
               json::field("terminal_profiles", &H::terminal_profiles).or_default().omit_if_empty())
        .ignore_unknown()
        .check_members_on_text();
  }
};

// Limits that validate() enforces; the import and the agents' edits check
// against the same numbers.
inline constexpr std::size_t kMaxTerminalProfiles = 32;
inline constexpr std::size_t kMaxJumps = 8;
inline constexpr std::size_t kMaxOptions = 64;
inline constexpr std::size_t kMaxOptionsBytes = 65536;
inline constexpr std::size_t kMaxProxyCommandBytes = 16384;

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex SHA-256 of a record's stored text.
std::string revision_of(std::string_view compact_json);

}  // namespace tarno::protocol
