// What the cloud account reads from outside: URLs (parsed, normalised and
// joined), the sign-in callback the browser hands back, the token and
// session answers of the account service, the refresh token's claims and
// the keychain's account-and-tokens pair. The first byte picks the reader.
// A URL that parses must read back to itself from its own text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/cloud/url.hpp"

namespace cloud = tarno::core::cloud;
namespace oauth = tarno::core::cloud::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto url = cloud::Url::parse(text);
      if (!url) break;
      auto again = cloud::Url::parse(url->text());
      if (!again || again->text() != url->text()) std::abort();
      (void)url->origin();
      (void)url->join("v2/session");
      (void)cloud::form_decode(url->query().value_or(""));
      break;
    }
    case 1: {
      static const auto flow = [] {
        oauth::Profile p{"https://acc.test/", "https://sync.test/", "c", "app.tarno.desktop:/oauth2redirect"};
        return std::move(oauth::Flow::begin(p)->first);
      }();
      auto code = flow.code(text, flow.created);
      if (code && code->empty()) std::abort();
      break;
    }
    case 2:
      (void)oauth::read_token_response(text, 0);
      break;
    case 3:
      (void)oauth::read_session(text, data[0] & 0x80);
      break;
    case 4: {
      oauth::Tokens t;
      t.refresh = std::string(text);
      (void)t.refresh_id();
      break;
    }
    case 5:
      (void)oauth::read_login_pair(text);
      break;
  }
  return 0;
}
