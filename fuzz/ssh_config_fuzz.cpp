// The OpenSSH configuration reader takes text from import requests and from
// files an agent uploaded. No text may crash it or run past its limits, and
// every item it gives must keep its issue and note lists paired and write
// as JSON that reads back as a host profile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarno/core/config/ssh_config.hpp"

namespace config = tarno::core::config;
namespace json = tarno::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto items = config::parse_ssh_config(text);
  if (items.size() > config::kMaxAliases) std::abort();
  for (const auto& item : items) {
    if (item.issues.size() != item.issue_messages.size() || item.notes.size() != item.note_messages.size())
      std::abort();
    for (std::size_t i = 0; i < item.issues.size(); ++i) {
      if (item.issues[i] != item.issue_messages[i].display()) std::abort();
    }
    const std::string written = json::write(item.host);
    auto back = json::read_text<tarno::protocol::HostProfile>(written);
    if (!back || json::write(*back) != written) std::abort();
    (void)json::write(item);
  }
  for (std::string_view line : config::split_lines(text.substr(0, 4096))) (void)config::words(line);
  return 0;
}
