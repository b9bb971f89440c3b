#pragma once
// The import side of OpenSSH client configuration: the preview item of one
// host alias, the mapping of one directive onto the profile being built,
// the ProxyCommand checks, and the layering of connection options that
// shows where each effective value comes from. Nothing here runs a command,
// connects anywhere or reads a key file.
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::config {

using protocol::localization::LocalizedMessage;

// The preview of one host alias. Issues block importing the host; notes
// only explain. `issues[i]` is the display text of `issue_messages[i]`
// (the reader adds the directive's source as the message's context), and
// likewise for notes.
struct ImportItem {
  protocol::HostProfile host;
  std::vector<std::string> issues;
  std::vector<std::string> notes;
  std::vector<LocalizedMessage> issue_messages;
  std::vector<LocalizedMessage> note_messages;

  void note(LocalizedMessage message);
  void issue(LocalizedMessage message);
};

// One connection option as it takes effect, and the layer it came from:
// "global", "group", "host" or "connection".
struct EffectiveValue {
  json::Value value;
  std::string source;

  friend bool operator==(const EffectiveValue&, const EffectiveValue&) = default;

  friend constexpr auto json_record(json::tag<EffectiveValue>) {
    return json::record<EffectiveValue>("EffectiveValue", json::field("value", &EffectiveValue::value),
                                        json::field("source", &EffectiveValue::source));
  }
};

using OptionLayer = json::Value::object_t;
using EffectiveOptions = std::map<std::string, EffectiveValue, std::less<>>;

// Applies one directive, keyword as written (any letter case) and value as
// the reader produced it, to `item.host`, recording notes and issues on the
// item.
void apply(ImportItem& item, std::string_view keyword, std::string_view value);

// An OpenSSH time value by form only: groups of digits, each optionally
// followed by one of s, m, h, d, w.
bool valid_time(std::string_view text);

// 1 to 16,384 bytes without control characters, and every "%" starting one
// of %%, %h, %p, %n, %r.
std::expected<void, LocalizedMessage> validate_proxy_command(std::string_view command);

// The command for `/bin/sh -c` with %h, %p, %n and %r replaced by the
// host's address, port, name and user name and %% by "%". A substituted
// value must be non-empty ASCII letters, digits and . _ - : @ [ ] %, and it
// is quoted for the shell wherever it lands (bare, inside single quotes or
// inside double quotes), so it always stays one literal piece of the word
// it is in: no splitting, no pattern matching.
std::expected<std::string, LocalizedMessage> expand_proxy_command(std::string_view command,
                                                                  const protocol::HostProfile& host);

// Every key of any layer with the value of the most specific layer that
// has it (connection over host over group over global).
EffectiveOptions resolve_config(const OptionLayer& global, const OptionLayer& group, const OptionLayer& host,
                                const OptionLayer& connection);

// The hosts that `hosts.import` stores for the selected `names`, in item
// order: each selected item must have no issues (else invalid_input with
// the issue texts joined by "；"), gets a fresh UUID and must validate; then
// every jump alias becomes the id of the host of that name (saved hosts
// first, imported ones winning) and no host may end up jumping through
// itself.
std::expected<std::vector<protocol::HostProfile>, protocol::RpcError> prepare_import(
    std::span<const ImportItem> items, std::span<const std::string> names,
    std::span<const protocol::HostProfile> saved);

}  // namespace tarno::core::config

namespace tarno::json {

// Written only: host, issues, notes, issue_messages, note_messages, every
// member always present.
template <>
struct Codec<core::config::ImportItem> {
  using type = core::config::ImportItem;
  static constexpr bool named = true;
  static bool read(const Value& v, type& out, std::string& error);
  static void write(std::string& out, const type& item);
  static Value to_value(const type& item);
  static Value schema(SchemaGenerator& gen);
  static std::string_view schema_name() { return "ImportItem"; }
  static Value own_schema(SchemaGenerator& gen);
};

}  // namespace tarno::json
