// The agent-file route takes its ticket id from the request target and its
// data token from the Authorization header, both any bytes a local process
// sends. Whatever they are, the id found is one path segment of the
// target, the token a bearer value the checks allow, and the id either
// parses as a UUID whose canonical form parses to the same UUID or is
// refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/daemon/mcp_http.hpp"
#include "tarno/platform/random.hpp"

namespace http = tarno::daemon::mcp_http;
namespace af = tarno::core::agent_files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\n');
  const std::string_view target = text.substr(0, cut);
  const std::string_view header = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  if (auto id = http::agent_file_id(target)) {
    if (id->empty() || id->find('/') != std::string::npos || id->find('?') != std::string::npos) std::abort();
    if (auto uuid = tarno::platform::parse_uuid(*id)) {
      const std::string canonical = tarno::platform::format_uuid(*uuid);
      auto again = tarno::platform::parse_uuid(canonical);
      if (!again || tarno::platform::format_uuid(*again) != canonical) std::abort();
    }
  }
  const http::Headers headers = {{"Authorization", std::string(header)}};
  if (auto token = http::bearer(headers)) {
    if (token->empty() || !af::same_secret(*token, *token)) std::abort();
    if (af::same_secret(*token, *token + "x")) std::abort();
  }
  return 0;
}
