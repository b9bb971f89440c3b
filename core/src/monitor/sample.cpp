#include "tarno/core/monitor/sample.hpp"

namespace tarno::core::monitor {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<Sample, std::string> read_sample(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return json::read_text<Sample>(text);
}

}  // namespace tarno::core::monitor
