/*
 * Keeps this device's id and name in one stored record, and fetches sync snapshots over HTTP. The
 * record is made on first use, so renaming and renewing both load it through device(), change one
 * field and write it back. sync_base gives the base URL under which a snapshot is requested, and
 * snapshot and full_snapshot fill in defaults before enrollment_snapshot does the exchange.
 */
#include "tarno/core/cloud/device.hpp"

#include <mutex>

#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::cloud {

namespace asio = boost::asio;

namespace vantel {

namespace {

// Decodes one UTF-8 sequence at `i`; text that reaches here is valid UTF-8
// (it came out of a JSON string).
char32_t next(std::string_view s, std::size_t& i) {
  // The lead byte gives the length. For "é" (C3 A9) the length is 2, the lead leaves 3, and (3 <<
  // 6) | 0x29 gives U+00E9.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so the loop below cannot read
  // past the view.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// These are the code points with Unicode's White_Space property. U+200B is not among them, so a
// zero-width space survives trimming.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 controls, DEL and C1 controls. Tab to carriage return and U+0085 are white space too, so they
// are trimmed at the ends of a name but make it unacceptable in the middle.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Walks whole code points, since white space may take several bytes. In "  Mac " the first kept
// character sets begin to 2 and the last one moves end to 5, so three bytes are returned; spaces
// between words stay.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next(text, i);
    if (!white_space(c)) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Returns nothing for a missing, non-string or unusable name, which name_device treats as no
// change. "\tMac\n" becomes "Mac", while "Ma\tc" is refused.
std::optional<std::string> accepted_name(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("device_name");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  std::string name = trim_white_space(it->get_ref<const std::string&>());
  // The limit counts UTF-8 bytes after trimming, not characters: 128 two-byte letters just fit.
  if (name.empty() || name.size() > 256) return std::nullopt;
  for (std::size_t i = 0; i < name.size();)
    if (control(next(name, i))) return std::nullopt;
  return name;
}

// A new device is returned only once it has been stored; if the write fails the caller gets the
// error, not an id that the next call would replace.
std::expected<Device, std::string> device(storage::Store& store) {
  auto stored = store.get<Device>(kLocalKind, kDeviceId);
  if (!stored) return std::unexpected(stored.error().message());
  if (*stored) return std::move(**stored);
  Device made{Uuid::random(), "Mac"};
  if (auto put = store.put(kLocalKind, kDeviceId, made); !put) return std::unexpected(put.error().message());
  return made;
}

// An unacceptable name is not an error: the call succeeds and the store is left alone.
std::expected<void, std::string> name_device(storage::Store& store, const json::Value& params) {
  auto name = accepted_name(params);
  if (!name) return {};
  auto current = device(store);
  if (!current) return std::unexpected(std::move(current.error()));
  // An unchanged name skips the write.
  if (current->name == *name) return {};
  current->name = std::move(*name);
  if (auto put = store.put(kLocalKind, kDeviceId, *current); !put) return std::unexpected(put.error().message());
  return {};
}

// Changes the id and keeps the name. On an empty store device() first writes a fresh record, which
// is then overwritten with a second id.
std::expected<void, std::string> renew_device(storage::Store& store) {
  auto current = device(store);
  if (!current) return std::unexpected(std::move(current.error()));
  current->id = Uuid::random();
  if (auto put = store.put(kLocalKind, kDeviceId, *current); !put) return std::unexpected(put.error().message());
  return {};
}

// The name may hold any non-control Unicode text, so it travels as base64url, which is plain ASCII
// and fits a header value.
std::vector<http::Header> device_headers(const Device& device) {
  return {{"x-tarno-device", device.id.text()}, {"x-tarno-device-name", text::base64url::encode(device.name)}};
}

}  // namespace vantel

std::expected<std::pair<std::shared_ptr<http::Client>, Url>, std::string> test_client(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(std::move(url.error()));
  // The host is compared as text, so "localhost" is refused although it usually means the same
  // address, and the port has to be given explicitly.
  if (url->scheme() != "http" || url->host() != "127.0.0.1" || !url->port() || url->path() != "/" || url->has_query() ||
      url->has_fragment() || url->has_user() || url->has_password())
    return std::unexpected(std::string("Use the loopback URL of an SSH port forward"));
  // Only plain HTTP reaches here, so the client's TLS policy is never used:
  // it is built once, not with the system trust store read again for every
  // exchange.
  static std::mutex building;
  // Filled by the first call that succeeds. A failed build leaves it empty, so the next call tries
  // again.
  static std::optional<http::Builder> loopback;
  std::unique_lock lock(building);
  if (!loopback) {
    auto builder = http::cloud_http_builder(std::chrono::seconds(5));
    if (!builder) return std::unexpected(std::move(builder.error().message));
    loopback = std::move(*builder);
  }
  // Copied under the lock, so that the client can be built after the lock is released.
  const http::Builder builder = *loopback;
  lock.unlock();
  auto client = builder.build();
  if (!client) return std::unexpected(std::move(client.error().message));
  return std::pair{std::move(*client), std::move(*url)};
}

// The parameters are taken by value because the coroutine may suspend and outlive the caller's
// arguments. No categories means no restriction, and the category header is then left out.
asio::awaitable<std::expected<protocol::sync::Snapshot, http::Error>> enrollment_snapshot(
    std::string token, std::optional<std::set<protocol::sync::Category>> categories,
    std::shared_ptr<http::Client> client, Url base, bool extended) {
  using protocol::sync::Category;
  auto url = base.join("snapshot");
  if (!url) co_return std::unexpected(http::Error{http::ErrorKind::url, url.error(), 0});
  http::Request request;
  request.url = *url;
  const bool known = !categories || categories->count(Category::host_fingerprints) > 0;
  request.headers.push_back({"x-tarno-known-hosts", known ? "1" : "0"});
  request.headers.push_back({"x-tarno-extended-sync", extended ? "1" : "0"});
  request.headers.push_back({"Authorization", "Bearer " + token, true});
  if (categories) request.headers.push_back({"x-tarno-sync-categories", protocol::sync::category_list(*categories)});
  // Wipes this coroutine's own copy, and only after the Authorization value has been built from
  // it. The copy in the request header is still needed for sending.
  platform::secure_wipe(token.data(), token.size());
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Other statuses go on to the parser, so a 304 succeeds or fails by its body alone.
  if (response->status >= 400 && response->status <= 599)
    co_return std::unexpected(http::status_error(response->status));
  auto snapshot = json::read_text<protocol::sync::Snapshot>(response->body);
  if (!snapshot) co_return std::unexpected(http::Error{http::ErrorKind::protocol, snapshot.error(), 0});
  co_return std::move(*snapshot);
}

asio::awaitable<std::expected<protocol::sync::Snapshot, http::Error>> full_snapshot(
    std::string token, std::shared_ptr<http::Client> client, Url base, bool extended) {
  auto fetching = enrollment_snapshot(std::move(token), std::nullopt, std::move(client), std::move(base), extended);
  co_return co_await std::move(fetching);
}

asio::awaitable<std::expected<protocol::sync::Snapshot, http::Error>> snapshot(std::string token,
                                                                               std::shared_ptr<http::Client> client,
                                                                               Url base) {
  auto fetching = full_snapshot(std::move(token), std::move(client), std::move(base), true);
  co_return co_await std::move(fetching);
}

// The trailing slash matters: under standard URL resolution, joining "snapshot" to ".../v1/" gives
// ".../v1/snapshot", whereas without it "v1" would be replaced.
std::expected<Url, std::string> sync_base(const Url& service, const std::optional<Uuid>& space) {
  return service.join(space ? "v2/spaces/" + space->text() + "/" : std::string("v1/"));
}

}  // namespace tarno::core::cloud
