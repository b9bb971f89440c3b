#include "tarno/protocol/ssh_terminal_profile.hpp"

#include <array>

#include "shapes.hpp"
#include "record_text.hpp"

namespace tarno::protocol {

bool same_content(const SshTerminalProfile& a, const SshTerminalProfile& b) {
  return a.id == b.id && a.name == b.name && a.directory == b.directory && a.command == b.command &&
         a.run_on_reconnect == b.run_on_reconnect;
}

}  // namespace tarno::protocol

namespace tarno::json {

template <>
std::expected<protocol::SshTerminalProfile, std::string> read_text<protocol::SshTerminalProfile>(
    std::string_view text, ParseOptions options) {
  options.duplicates = Duplicates::keep_last;
  auto value = parse(text, options);
  if (!value) return std::unexpected(std::move(value.error().message));
  if (auto problem = protocol::profiles::check_record_text(text, protocol::profiles::kTerminalProfileShape))
    return std::unexpected(std::move(*problem));
  return read<protocol::SshTerminalProfile>(*value);
}

}  // namespace tarno::json
