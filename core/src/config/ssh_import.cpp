/*
 * Translates single SSH options into host profile settings and prepares the selected hosts for
 * saving. apply handles one keyword at a time and records what it cannot accept as issues, and
 * prepare_import later refuses selected items that have them, gives the rest new ids and turns
 * jump aliases into ids. Proxy commands are checked on import by the same function that
 * expand_proxy_command calls before it fills in host values. The file also merges option layers
 * and holds the JSON codec for import items.
 */
#include "tarno/core/config/ssh_import.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "tarno/core/config/ssh_config.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/text/shell.hpp"

namespace tarno::core::config {
namespace {

namespace localization = protocol::localization;
using protocol::RpcError;

// ASCII letters only: keywords are ASCII, and a non-ASCII byte must stay
// what it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decimal digits after at most one leading "+", as an unsigned integer
// of type T; anything else, overflow included, is no number.
template <class T>
std::optional<T> unsigned_number(std::string_view text) {
  // from_chars accepts no "+" itself, and for unsigned types it refuses "-" as well.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer refuses trailing text such as "22x". A value too large for T, such
  // as 70000 for 16 bits, sets the error.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, so "a,,b" gives three pieces and empty text gives one. Callers have to
// judge them.
std::vector<std::string> split_commas(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    const auto comma = value.find(',');
    pieces.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    value.remove_prefix(comma + 1);
  }
}

void yes_or_no(ImportItem& item, std::string_view keyword, std::string_view value, const char* option) {
  // Case matters here: "Yes" is reported as an issue.
  if (value == "yes" || value == "no") {
    item.host.options[option] = value == "yes";
  } else {
    item.issue(localization::message("core.key.requires.yes.or.no.f350605f", {std::string(keyword)}));
  }
}

void number_option(ImportItem& item, std::string_view keyword, std::string_view value, const char* option) {
  if (auto n = unsigned_number<std::uint32_t>(value)) {
    // Parsed within 32 bits but stored as a 64-bit unsigned JSON number.
    item.host.options[option] = static_cast<std::uint64_t>(*n);
  } else {
    item.issue(localization::message("core.invalid.number.key.4e268730", {std::string(keyword)}));
  }
}

// Keeps the option under an "openssh_" key, for example "openssh_controlpath", and explains this
// to the user.
void control_option(ImportItem& item, std::string_view keyword, std::string_view lowered, std::string_view value,
                    bool accepted) {
  if (!accepted) {
    item.issue(localization::message("core.invalid.key.8cd6cc98", {std::string(keyword)}));
    return;
  }
  item.host.options["openssh_" + std::string(lowered)] = std::string(value);
  for (const auto& note : item.notes) {
    // The three control options share one note, which is recognized by the start of its displayed
    // text. Changing that wording means changing this test, or the note repeats.
    if (note.starts_with("ControlMaster /")) return;
  }
  item.note(localization::message("core.controlmaster.controlpersist.controlpath.are.preserved.tarno.1dfbb215"));
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Lists the characters a value may bring into a shell command. The brackets and ":" admit IPv6
// addresses, and "%" admits a zone such as "fe80::1%eth0". Empty values are refused, and
// expand_proxy_command counts on that when it takes the first character.
bool safe_proxy_value(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("._-:@[]%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Appends to both lists so that equal indexes describe the same note. The text is rendered before
// the message is moved away.
void ImportItem::note(LocalizedMessage message) {
  notes.push_back(message.display());
  note_messages.push_back(std::move(message));
}

// Keeps issues and issue_messages parallel. build_item relies on this when it adds the source to
// new issues.
void ImportItem::issue(LocalizedMessage message) {
  issues.push_back(message.display());
  issue_messages.push_back(std::move(message));
}

// Applies one option to the item. Keywords compare without ASCII case, while values are compared
// as written. It overwrites without asking, so the rule that the first value wins is up to the
// caller.
void apply(ImportItem& item, std::string_view keyword, std::string_view value) {
  const std::string k = ascii_lower(keyword);
  auto& host = item.host;
  if (k == "user") {
    host.username = std::string(value);
  } else if (k == "port") {
    const auto port = unsigned_number<std::uint16_t>(value);
    // Zero fits the type but is not a usable port, so it is reported like text that is no number.
    if (port && *port != 0) {
      host.port = *port;
    } else {
      item.issue(localization::message("core.invalid.port.fc5e78c8"));
    }
  } else if (k == "hostname") {
    host.address = std::string(value);
  } else if (k == "proxyjump") {
    // The jumps are still aliases here; prepare_import replaces them with host ids.
    if (value != "none") host.jumps = split_commas(value);
  } else if (k == "identityfile") {
    if (value != "none") {
      // Only the authentication method is set. The path of the key file is not stored.
      host.auth = "key";
      item.note(localization::message("core.identity.config_import"));
    }
  } else if (k == "tcpkeepalive") {
    yes_or_no(item, keyword, value, "tcp_keepalive");
  } else if (k == "identitiesonly") {
    yes_or_no(item, keyword, value, "identities_only");
  } else if (k == "proxycommand") {
    // "none" adds no command, but build_item has already marked the proxy slot as used, so a later
    // ProxyJump stays ignored.
    if (value == "none") return;
    if (auto checked = validate_proxy_command(value); !checked) {
      item.issue(std::move(checked.error()));
      return;
    }
    host.options["proxy_command"] = std::string(value);
    item.note(localization::message("core.proxycommand.executes.a.local.command.when.13af67f3"));
  } else if (k == "connecttimeout") {
    number_option(item, keyword, value, "timeout");
  } else if (k == "serveraliveinterval") {
    number_option(item, keyword, value, "keepalive");
  } else if (k == "serveralivecountmax") {
    number_option(item, keyword, value, "keepalive_max");
  } else if (k == "stricthostkeychecking") {
    if (value == "no" || value == "off") {
      host.options["host_key_checking"] = std::string(value);
      item.note(localization::message("core.stricthostkeychecking.the.first.fingerprint.is.recorded.98fc564f"));
    } else if (value == "yes" || value == "ask" || value == "accept-new") {
      host.options["host_key_checking"] = std::string(value);
      item.note(localization::message("core.stricthostkeychecking.tarno.uses.its.own.fingerprint.7e92a8c8"));
    } else {
      item.issue(localization::message("core.invalid.stricthostkeychecking.7d331b6c"));
    }
  } else if (k == "preferredauthentications") {
    // Collected separately and stored at the end, so one unsupported method leaves the option
    // unset instead of shortened.
    json::Value methods = json::Value::array();
    for (auto& piece : split_commas(value)) {
      if (!is_one_of(piece, {"publickey", "password", "keyboard-interactive"})) {
        item.issue(localization::message(
            "core.preferredauthentications.supports.publickey.password.keyboard.interactive.b995cdf2"));
        return;
      }
      methods.push_back(std::move(piece));
    }
    host.options["preferred_authentications"] = std::move(methods);
  } else if (k == "controlmaster") {
    control_option(item, keyword, k, value, is_one_of(value, {"no", "yes", "ask", "auto", "autoask"}));
  } else if (k == "controlpersist") {
    control_option(item, keyword, k, value, value == "no" || value == "yes" || valid_time(value));
  } else if (k == "controlpath") {
    control_option(item, keyword, k, value, !value.empty());
  } else {
    // Also receives lines that are no options of their own, such as Match, an Include in pasted
    // text, or the "invalid_syntax" keyword from words().
    item.issue(localization::message("core.unsupported.option.key.c398d935", {std::string(keyword)}));
  }
}

// Accepts digits with an optional unit after each group, such as "90" or "1h30m". A unit needs a
// digit directly before it, so "m" and "1hm" are refused.
bool valid_time(std::string_view text) {
  if (text.empty()) return false;
  bool after_digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      after_digit = true;
    } else if (after_digit && std::string_view("smhdw").find(c) != std::string_view::npos) {
      after_digit = false;
    } else {
      return false;
    }
  }
  return true;
}

std::expected<void, LocalizedMessage> validate_proxy_command(std::string_view command) {
  if (command.empty() || command.size() > protocol::kMaxProxyCommandBytes ||
      protocol::text::has_control_character(command))
    return std::unexpected(localization::message("core.proxycommand.is.empty.too.long.or.8a0231ec"));
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '%') continue;
    // A "%" at the very end has no token letter and is refused, as is an unknown letter.
    if (i + 1 == command.size() || std::string_view("hpnr%").find(command[i + 1]) == std::string_view::npos)
      return std::unexpected(localization::message("core.proxycommand.supports.only.h.p.n.4302706b"));
    // Skips the token letter, so that the second "%" of "%%" does not start another token.
    ++i;
  }
  return {};
}

std::expected<std::string, LocalizedMessage> expand_proxy_command(std::string_view command,
                                                                  const protocol::HostProfile& host) {
  // The loop below relies on this check: a "%" is followed by one of the known letters, so reading
  // the next character stays within the text.
  if (auto checked = validate_proxy_command(command); !checked) return std::unexpected(std::move(checked.error()));

  // The shell's quoting state at the point the scan has reached, so that a
  // value is quoted for the context it is inserted into.
  enum class Quote { none, single, dual } quote = Quote::none;
  bool escaped = false;
  std::string out;
  out.reserve(command.size() + 64);

  // Copies one character of the command and updates the quoting state the way a POSIX shell would.
  // Single quotes are tested before the backslash because a backslash has no special meaning
  // inside them.
  const auto literal = [&](char c) {
    out += c;
    if (escaped) {
      escaped = false;
    } else if (quote == Quote::single) {
      if (c == '\'') quote = Quote::none;
    } else if (c == '\\') {
      escaped = true;
    } else if (quote == Quote::dual) {
      if (c == '"') quote = Quote::none;
    } else if (c == '\'') {
      quote = Quote::single;
    } else if (c == '"') {
      quote = Quote::dual;
    }
  };

  // Declared outside the loop because value only views this text.
  const std::string port = std::to_string(host.port);
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '%') {
      literal(command[i]);
      continue;
    }
    const char token = command[++i];
    std::string_view value;
    switch (token) {
      case '%':
        literal('%');
        continue;
      case 'h':
        value = host.address;
        break;
      case 'p':
        value = port;
        break;
      case 'n':
        value = host.name;
        break;
      // Only "r" is left here, since validation refused the other letters.
      default:
        value = host.username;
        break;
    }
    // Checked for the tokens the command really uses, so an unusual name does no harm unless %n
    // appears. The error names the token.
    if (!safe_proxy_value(value))
      return std::unexpected(localization::message("core.proxycommand.token.contains.unsafe.shell.characters.da791719",
                                                   {std::string(1, token)}));
    // The way a value is inserted depends on the quotes open around it. Inserted text does not
    // pass through literal(), so it cannot change the tracked state, and a "%" within it is not
    // expanded again.
    switch (quote) {
      case Quote::single:
        // Close the user's quotes, insert, reopen them.
        out += '\'';
        out += text::quote_posix(value);
        out += '\'';
        break;
      case Quote::dual:
        // Nothing of the allowed characters is special inside double quotes.
        out += value;
        break;
      case Quote::none:
        if (escaped) {
          // The user's backslash already makes the first character literal.
          out += value.front();
          value.remove_prefix(1);
        }
        // The rest is empty after a one-character value, and quoting it would only add an empty
        // pair of quotes.
        if (!value.empty()) out += text::quote_posix(value);
        break;
    }
    // A backslash before the token has been used up by the inserted value.
    escaped = false;
  }
  return out;
}

// Merges the layers from general to specific and remembers which one supplied each value. With
// timeout 10 in global and 30 in host, the result is 30 with source "host".
EffectiveOptions resolve_config(const OptionLayer& global, const OptionLayer& group, const OptionLayer& host,
                                const OptionLayer& connection) {
  EffectiveOptions result;
  // The array order is the precedence, because later layers overwrite earlier ones.
  const std::pair<const OptionLayer*, const char*> layers[] = {
      {&global, "global"}, {&group, "group"}, {&host, "host"}, {&connection, "connection"}};
  for (const auto& [layer, source] : layers) {
    for (const auto& [key, value] : *layer) result.insert_or_assign(key, EffectiveValue{value, source});
  }
  return result;
}

// Works in two passes: the first copies and checks the selected hosts, the second resolves their
// jumps. Any failure refuses the whole selection, and the saved hosts are only read.
std::expected<std::vector<protocol::HostProfile>, RpcError> prepare_import(
    std::span<const ImportItem> items, std::span<const std::string> names,
    std::span<const protocol::HostProfile> saved) {
  std::vector<protocol::HostProfile> chosen;
  for (const auto& item : items) {
    // Items that were not selected are skipped before their issues are looked at, so a broken host
    // does not block the others.
    if (std::find(names.begin(), names.end(), item.host.name) == names.end()) continue;
    if (!item.issues.empty()) {
      std::string joined;
      for (const auto& issue : item.issues) {
        if (!joined.empty()) joined += "\xEF\xBC\x9B";  // U+FF1B
        joined += issue;
      }
      return std::unexpected(RpcError("invalid_input", std::move(joined)));
    }
    protocol::HostProfile host = item.host;
    // The new id must exist before the id table is built from the chosen hosts.
    host.id = platform::uuid_v4_string();
    if (auto valid = host.validate(); !valid) return std::unexpected(std::move(valid.error()));
    chosen.push_back(std::move(host));
  }

  std::unordered_map<std::string, std::string> ids;
  // Saved hosts go in first, so an imported host of the same name replaces them as a jump target.
  // All chosen hosts are entered before any jump is resolved, which lets a host jump through one
  // that comes later in the list.
  for (const auto& host : saved) ids.insert_or_assign(host.name, host.id);
  for (const auto& host : chosen) ids.insert_or_assign(host.name, host.id);

  for (auto& host : chosen) {
    for (auto& jump : host.jumps) {
      // The whole text must equal a host name. A jump with an added user or port is refused unless
      // a host bears exactly that name.
      auto it = ids.find(jump);
      if (it == ids.end())
        return std::unexpected(
            RpcError::localized("invalid_input", "core.jump.alias.jump.was.not.selected.15e44a3d", {jump}));
      jump = it->second;
      // Checked after the rewrite: an alias that names its own host only
      // becomes its own id here.
      if (jump == host.id)
        return std::unexpected(RpcError::localized("invalid_input", "core.a.host.cannot.be.its.own.cc4ad1e8"));
    }
  }
  return chosen;
}

}  // namespace tarno::core::config

namespace tarno::json {
namespace {

using core::config::ImportItem;
using core::config::LocalizedMessage;
namespace localization = protocol::localization;

void write_messages(std::string& out, const std::vector<LocalizedMessage>& messages) {
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) out += ',';
    out += localization::write(messages[i]);
  }
  out += ']';
}

Value messages_value(const std::vector<LocalizedMessage>& messages) {
  Value array = Value::array();
  for (const auto& m : messages) array.push_back(localization::to_value(m));
  return array;
}

bool read_messages(const Value& v, std::vector<LocalizedMessage>& out, std::string& error) {
  if (!v.is_array()) return detail::fail(error, texts::invalid_type(v, "a sequence"));
  // Drops what out held before. If a later element fails, out is left partly filled, which
  // Codec<ImportItem>::read absorbs by reading into a local item.
  out.clear();
  for (const auto& m : v) {
    if (!m.is_object()) return detail::fail(error, texts::invalid_type(m, "struct LocalizedMessage"));
    LocalizedMessage message;
    // Unknown members are ignored, and absent ones keep the defaults of the message.
    for (const auto& [key, member] : m.items()) {
      bool ok = true;
      if (key == "key") {
        ok = Codec<std::string>::read(member, message.key, error);
      } else if (key == "args") {
        ok = Codec<std::vector<std::string>>::read(member, message.args, error);
      } else if (key == "fallback") {
        ok = Codec<std::string>::read(member, message.fallback, error);
      } else if (key == "context") {
        ok = Codec<std::optional<std::string>>::read(member, message.context, error);
      }
      if (!ok) return false;
    }
    out.push_back(std::move(message));
  }
  return true;
}

}  // namespace

bool Codec<ImportItem>::read(const Value& v, ImportItem& out, std::string& error) {
  if (!v.is_object()) return detail::fail(error, texts::invalid_type(v, "struct ImportItem"));
  // Read into a local item and moved at the end, so out stays unchanged when a member fails.
  ImportItem item;
  for (const auto& [key, member] : v.items()) {
    bool ok = true;
    if (key == "host") {
      ok = Codec<protocol::HostProfile>::read(member, item.host, error);
    } else if (key == "issues") {
      ok = Codec<std::vector<std::string>>::read(member, item.issues, error);
    } else if (key == "notes") {
      ok = Codec<std::vector<std::string>>::read(member, item.notes, error);
    } else if (key == "issue_messages") {
      ok = read_messages(member, item.issue_messages, error);
    } else if (key == "note_messages") {
      ok = read_messages(member, item.note_messages, error);
    }
    if (!ok) return false;
  }
  out = std::move(item);
  return true;
}

void Codec<ImportItem>::write(std::string& out, const ImportItem& item) {
  // The member names are written out by hand here and appear again in read, to_value and
  // own_schema, so a new member has to be added in all four.
  out += R"({"host":)";
  Codec<protocol::HostProfile>::write(out, item.host);
  out += R"(,"issues":)";
  Codec<std::vector<std::string>>::write(out, item.issues);
  out += R"(,"notes":)";
  Codec<std::vector<std::string>>::write(out, item.notes);
  out += R"(,"issue_messages":)";
  write_messages(out, item.issue_messages);
  out += R"(,"note_messages":)";
  write_messages(out, item.note_messages);
  out += '}';
}

// Builds the same members as write, but as a value tree instead of text.
Value Codec<ImportItem>::to_value(const ImportItem& item) {
  Value v = Value::object();
  v["host"] = Codec<protocol::HostProfile>::to_value(item.host);
  v["issues"] = item.issues;
  v["notes"] = item.notes;
  v["issue_messages"] = messages_value(item.issue_messages);
  v["note_messages"] = messages_value(item.note_messages);
  return v;
}

Value Codec<ImportItem>::schema(SchemaGenerator& gen) { return detail::named_subschema<ImportItem>(gen); }

Value Codec<ImportItem>::own_schema(SchemaGenerator& gen) {
  // One message schema serves both message lists. "context" is left out of the required names
  // because it is optional in the message.
  Value message = {{"type", "object"},
                   {"properties",
                    {{"key", {{"type", "string"}}},
                     {"args", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                     {"fallback", {{"type", "string"}}},
                     {"context", {{"type", "string"}}}}},
                   {"required", {"key", "args", "fallback"}}};
  Value strings = gen.subschema<std::vector<std::string>>();
  Value s = Value::object();
  s["type"] = "object";
  s["properties"]["host"] = gen.subschema<protocol::HostProfile>();
  s["properties"]["issues"] = strings;
  s["properties"]["notes"] = strings;
  s["properties"]["issue_messages"] = {{"type", "array"}, {"items", message}};
  s["properties"]["note_messages"] = {{"type", "array"}, {"items", message}};
  s["required"] = {"host", "issues", "notes", "issue_messages", "note_messages"};
  return s;
}

}  // namespace tarno::json
