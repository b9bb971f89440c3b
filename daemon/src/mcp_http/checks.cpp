// The checks in front of the MCP listener's routes.
#include <cctype>
#include <charconv>

#include "tarno/daemon/mcp_http.hpp"

namespace tarno::daemon::mcp_http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

constexpr std::size_t kMaxToken = 256;

}  // namespace

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : headers) {
    if (!same_name(key, name)) continue;
    if (found) return std::nullopt;
    found = &value;
  }
  if (!found) return std::nullopt;
  for (unsigned char c : *found) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return *found;
}

bool valid_origin(const Headers& headers, std::string_view host, std::string_view origin) {
  const auto given_host = header_value(headers, "host");
  if (!given_host || *given_host != host) return false;
  bool origin_present = false;
  for (const auto& header : headers) origin_present = origin_present || same_name(header.first, "origin");
  if (!origin_present) return true;
  const auto given_origin = header_value(headers, "origin");
  return given_origin && *given_origin == origin;
}

std::optional<std::string> bearer(const Headers& headers) {
  const auto value = header_value(headers, "authorization");
  if (!value) return std::nullopt;
  const std::size_t space = value->find(' ');
  if (space != 6 || !same_name(std::string_view(*value).substr(0, 6), "bearer")) return std::nullopt;
  std::string token = value->substr(7);
  if (token.empty() || token.size() > kMaxToken) return std::nullopt;
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  return token;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> agent_file_id(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/agent-files/";
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size()) return std::nullopt;
  const std::string_view id = path.substr(kPrefix.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

}  // namespace tarno::daemon::mcp_http
