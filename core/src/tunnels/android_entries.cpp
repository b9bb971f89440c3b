/*
 * Reads device ports out of a text listing of reverse port mappings. The list reader splits the
 * text into lines and words, keeps the lines whose third word equals the wanted host, and passes
 * the second word of each to the port parser. One unreadable port on a matching line fails the
 * whole call, while short or foreign lines are skipped.
 */
#include "tarno/core/tunnels/android_entries.hpp"

namespace tarno::core::tunnels::android {

std::optional<std::uint16_t> device_port(std::string_view spec) {
  if (!spec.starts_with("tcp:")) return std::nullopt;
  spec.remove_prefix(4);
  if (spec.starts_with("localhost:")) spec.remove_prefix(10);
  // One plus sign is accepted: "tcp:localhost:+8080" gives 8080, but "tcp:++1" gives nothing.
  if (spec.starts_with('+')) spec.remove_prefix(1);
  if (spec.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : spec) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value stays far below the 32-bit limit and a long run of
    // digits cannot wrap.
    if (value > 0xFFFF) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<std::vector<ReverseEntry>, std::string> reverse_entries(std::string_view listing, std::string_view host) {
  std::vector<ReverseEntry> out;
  constexpr std::string_view kSpace = " \t\r\n\f";
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    // Without the npos test, end + 1 would wrap to 0 and the last line would be read forever.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    std::vector<std::string_view> words;
    while (!line.empty()) {
      const auto start = line.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find_first_of(kSpace);
      words.push_back(line.substr(0, stop));
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    if (words.size() < 3 || words[2] != host) continue;
    auto port = device_port(words[1]);
    if (!port) return std::unexpected(std::string(kInvalidReversePort));
    out.push_back({std::string(words[1]), *port});
  }
  return out;
}

}  // namespace tarno::core::tunnels::android
