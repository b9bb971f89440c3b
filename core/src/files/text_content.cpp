/*
 * Turns a file's raw bytes into UTF-8 text plus the encoding they came in, and turns such text
 * back into bytes of that encoding. Decoding picks UTF-16 or UTF-8 from a leading byte order mark,
 * takes unmarked bytes as UTF-8, and then scans the result for control characters whichever way it
 * was read. Each refusal is the same not_text error, so a caller can't tell a broken encoding from
 * a binary file. Encoding puts back the mark that decoding removed.
 */
#include "tarno/core/files/text_content.hpp"

#include "tarno/text/utf8.hpp"

namespace tarno::core::text_content {
namespace {

bool allowed(char32_t c) {
  if (!text::utf8::is_control(c)) return true;
  return c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r';
}

std::expected<std::string, protocol::RpcError> decode_utf16(std::string_view bytes, bool little) {
  // An even length also guarantees that bytes[i + 1] exists for each i the loop passes to unit.
  if (bytes.size() % 2 != 0) return std::unexpected(not_text());
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::unexpected(not_text());
      const char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(not_text());
      // The pair 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the low half; the loop's own increment steps over the high half.
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::unexpected(not_text());
    }
    text::utf8::append(out, c);
  }
  return out;
}

void put_unit(std::string& out, char16_t unit, bool little) {
  const char lo = static_cast<char>(unit & 0xFF);
  const char hi = static_cast<char>(unit >> 8);
  if (little) {
    out += lo;
    out += hi;
  } else {
    out += hi;
    out += lo;
  }
}

}  // namespace

protocol::RpcError not_text() {
  return protocol::RpcError::localized("not_text", "core.the.file.is.too.large.or.62e50266");
}

std::expected<Decoded, protocol::RpcError> decode(std::string_view bytes) {
  // These headers are printable ASCII, so the text checks below would not stop them by themselves.
  if (bytes.starts_with("%PDF-") || bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
    return std::unexpected(not_text());
  Decoded decoded;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    const bool little = bytes[0] == '\xFF';
    auto text = decode_utf16(bytes.substr(2), little);
    if (!text) return std::unexpected(std::move(text.error()));
    decoded.text = std::move(*text);
    decoded.encoding = little ? TextEncoding::Utf16Le : TextEncoding::Utf16Be;
  } else {
    std::string_view body = bytes;
    if (body.starts_with("\xEF\xBB\xBF")) {
      body.remove_prefix(3);
      decoded.encoding = TextEncoding::Utf8Bom;
    }
    // Must come before the scan below, which reads whole scalars and relies on well-formed input.
    if (!text::utf8::valid(body)) return std::unexpected(not_text());
    decoded.text = std::string(body);
  }
  const std::string_view text = decoded.text;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII skips the scalar decoding. Other bytes, DEL (0x7F) included, go through
    // next_scalar, which also moves i forward.
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    if (!allowed(text::utf8::next_scalar(text, i))) return std::unexpected(not_text());
  }
  return decoded;
}

std::string encode(TextEncoding encoding, std::string_view text) {
  switch (encoding) {
    case TextEncoding::Utf8:
      return std::string(text);
    case TextEncoding::Utf8Bom:
      return "\xEF\xBB\xBF" + std::string(text);
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be: {
      const bool little = encoding == TextEncoding::Utf16Le;
      std::string out;
      // Two bytes for the mark, then an upper bound: one UTF-8 byte becomes at most two UTF-16
      // bytes.
      out.reserve(2 + text.size() * 2);
      put_unit(out, 0xFEFF, little);
      for (std::size_t i = 0; i < text.size();) {
        const char32_t c = text::utf8::next_scalar(text, i);
        if (c >= 0x10000) {
          // The reverse of decode_utf16: 0x1F600 leaves v = 0xF600, which splits into 0x3D and
          // 0x200 and so into 0xD83D 0xDE00.
          const char32_t v = c - 0x10000;
          put_unit(out, static_cast<char16_t>(0xD800 + (v >> 10)), little);
          put_unit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)), little);
        } else {
          put_unit(out, static_cast<char16_t>(c), little);
        }
      }
      return out;
    }
  }
  return std::string(text);
}

}  // namespace tarno::core::text_content
