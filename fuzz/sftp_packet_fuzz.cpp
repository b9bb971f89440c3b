// SFTP replies are the server's bytes. No input may make the splitter or a
// decoder read past what arrived or misbehave; cutting the same stream into
// other chunks yields the same packets, and attributes decoded from a packet
// are written back to the same bytes' meaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/sftp/packet.hpp"

namespace sftp = tarno::core::sftp;

namespace {

struct Cut {
  std::vector<sftp::Reply> replies;
  std::optional<sftp::Malformed> refused;
};

Cut split(std::string_view stream, std::size_t step, std::size_t max_length) {
  sftp::Splitter splitter(max_length);
  Cut out;
  for (std::size_t at = 0; at < stream.size() && !out.refused; at += step) {
    splitter.feed(stream.substr(at, step));
    for (;;) {
      auto next = splitter.next();
      if (!next) {
        out.refused = next.error();
        break;
      }
      if (!*next) break;
      if ((*next)->body.size() > max_length) std::abort();
      out.replies.push_back(std::move(**next));
    }
  }
  return out;
}

void decode_all(const sftp::Reply& reply) {
  const std::string_view body = reply.body;
  (void)sftp::decode_version(body);
  (void)sftp::decode_status(body);
  (void)sftp::decode_handle(body);
  (void)sftp::decode_limits(body);
  if (auto data = sftp::decode_data(body)) {
    // A view into the body, never beyond it.
    if (data->size() > body.size() ||
        (data->size() > 0 && (data->data() < body.data() || data->data() + data->size() > body.data() + body.size())))
      std::abort();
  }
  if (auto names = sftp::decode_name(body)) {
    // Each entry takes at least its two string lengths and the flags.
    if (names->size() * 12 > body.size()) std::abort();
  }
  if (auto attrs = sftp::decode_attrs(body)) {
    std::string again = sftp::PacketWriter(sftp::Type::attrs, 7).attributes(*attrs).finish();
    // length, type and id come first.
    if (again.size() < 9) std::abort();
    auto back = sftp::decode_attrs(std::string_view(again).substr(9));
    if (!back || *back != *attrs) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::size_t max_length = 16 + static_cast<std::size_t>(data[1]) * 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Cut whole = split(stream, stream.size() == 0 ? 1 : stream.size(), max_length);
  const Cut chunked = split(stream, step, max_length);
  if (whole.refused != chunked.refused || whole.replies.size() != chunked.replies.size()) std::abort();
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    const auto& a = whole.replies[i];
    const auto& b = chunked.replies[i];
    if (a.type != b.type || a.id != b.id || a.body != b.body) std::abort();
    decode_all(a);
  }

  // The body of one packet read field by field, as the session's own
  // decoders do, stops at its end.
  sftp::PacketReader reader(stream);
  for (int i = 0; i < 64 && reader.left() > 0; ++i) {
    const std::size_t before = reader.left();
    bool ok = false;
    switch (data[i % size] % 5) {
      case 0:
        ok = reader.u8().has_value();
        break;
      case 1:
        ok = reader.u32().has_value();
        break;
      case 2:
        ok = reader.u64().has_value();
        break;
      case 3:
        ok = reader.string().has_value();
        break;
      default:
        ok = reader.attributes().has_value();
        break;
    }
    if (reader.left() > before) std::abort();
    if (!ok) break;
  }
  return 0;
}
