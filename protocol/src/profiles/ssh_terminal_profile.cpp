/*
 * Compares two terminal profiles by value; a field not compared here does not count as a
 * difference.
 */
#include "tarno/protocol/ssh_terminal_profile.hpp"

namespace tarno::protocol {

bool same_content(const SshTerminalProfile& a, const SshTerminalProfile& b) {
  return a.id == b.id && a.name == b.name && a.directory == b.directory && a.command == b.command &&
         a.run_on_reconnect == b.run_on_reconnect;
}

}  // namespace tarno::protocol
