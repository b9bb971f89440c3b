#include "tarno/protocol/request.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/platform/memory.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::protocol {

namespace {

// The usual request line, a flat object of the four known members with
// plain strings, an unsigned, string or null id, and params that are null
// or an object of plain strings, unsigned numbers, booleans, nulls and
// objects of those (a workspace command's operation), read without the
// general reader (a draft's Base64 text is such a
// string, and megabytes of it go through here at memory speed). Anything else, an error above
// all, is left to the general reader, which alone decides what is refused.
class UsualRequest {
 public:
  explicit UsualRequest(std::string_view line) : s_(line) {}

  std::optional<Request> read() {
    if (!eat('{')) return std::nullopt;
    Request request;
    bool seen[4] = {};
    do {
      space();
      const auto key = plain_string();
      if (!key || !eat(':')) return std::nullopt;
      space();
      const int member = *key == "id" ? 0 : *key == "method" ? 1 : *key == "token" ? 2 : *key == "params" ? 3 : -1;
      if (member < 0 || seen[member]) return std::nullopt;
      seen[member] = true;
      if (member == 0) {
        if (const auto text = plain_string())
          request.id = std::string(*text);
        else if (const auto number = unsigned_number())
          request.id = *number;
        else if (literal("null"))
          request.id = nullptr;
        else
          return std::nullopt;
      } else if (member == 3) {
        if (literal("null")) {
          request.params = nullptr;
        } else {
          auto params = flat_object(true);
          if (!params) return std::nullopt;
          request.params = std::move(*params);
        }
      } else {
        const auto text = plain_string();
        if (!text) return std::nullopt;
        (member == 1 ? request.method : request.token) = std::string(*text);
      }
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
    space();
    if (i_ != s_.size() || !seen[0] || !seen[1]) return std::nullopt;
    return request;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // An object whose members are plain strings, unsigned numbers, booleans
  // or null, each key once; with `nest`, also objects of those.
  std::optional<json::Value> flat_object(bool nest) {
    if (!eat('{')) return std::nullopt;
    json::Value object = json::Value::object();
    if (eat('}')) return object;
    auto& members = object.get_ref<json::Value::object_t&>();
    do {
      space();
      const auto key = plain_string();
      if (!key || !eat(':')) return std::nullopt;
      space();
      json::Value value;
      if (i_ < s_.size() && s_[i_] == '"') {
        auto text = string_value();
        if (!text) return std::nullopt;
        value = std::move(*text);
      } else if (const auto number = unsigned_number())
        value = *number;
      else if (literal("true"))
        value = true;
      else if (literal("false"))
        value = false;
      else if (nest && i_ < s_.size() && s_[i_] == '{') {
        auto inner = flat_object(false);
        if (!inner) return std::nullopt;
        value = std::move(*inner);
      } else if (!literal("null"))
        return std::nullopt;
      if (!members.try_emplace(std::string(*key), std::move(value)).second) return std::nullopt;
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
    return object;
  }

  // Printable ASCII only, no escape: its JSON text is its value.
  std::optional<std::string_view> plain_string() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    const std::size_t start = i_ + 1;
    return plain_from(start, skip_plain(start, s_.size()));
  }

  // A plain string as a value. One that runs on beyond kLongString (a
  // draft's Base64) is copied while it is scanned, one pass over its
  // megabytes, into the spare buffer that the last such request gave back,
  // whose pages are already there.
  std::optional<std::string> string_value() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    const std::size_t start = i_ + 1;
    const std::size_t look = std::min(s_.size(), start + kLongString);
    const std::size_t k = skip_plain(start, look);
    // What ends the string, or makes it other than plain, lies within the
    // next eight bytes or the line's end is in reach.
    if (look == s_.size() || k + 8 <= look) {
      const auto text = plain_from(start, k);
      if (!text) return std::nullopt;
      return std::string(*text);
    }
    const std::size_t room = s_.size() - start;
    std::string out = platform::spare_string(room);
    bool plain = false;
    out.resize_and_overwrite(room, [&](char* p, std::size_t) -> std::size_t {
      std::memcpy(p, s_.data() + start, k - start);
      const std::size_t stop = copy_plain(k, p + (k - start));
      // The few bytes from the block that may stop it on are looked at,
      // and copied, as any string's.
      const auto text = plain_from(start, stop);
      if (!text) return 0;
      plain = true;
      std::memcpy(p + (stop - start), s_.data() + stop, text->size() - (stop - start));
      return text->size();
    });
    if (!plain) {
      platform::keep_spare_string(std::move(out));
      return std::nullopt;
    }
    return out;
  }

  // Where, from `k` on and before `end`, the first block of bytes starts
  // that may end the string or make it other than plain (the bytes from
  // there are looked at one by one), or fewer than eight bytes are left.
  std::size_t skip_plain(std::size_t k, std::size_t end) const {
#if defined(__SSE2__)
    while (k + 16 <= end && !may_stop16(load16(s_.data() + k))) k += 16;
#endif
    while (k + 8 <= end) {
      std::uint64_t word;
      std::memcpy(&word, s_.data() + k, 8);
      if (may_stop(word)) break;
      k += 8;
    }
    return k;
  }

  // The same to the line's end, copying the bytes passed over to `out`.
  std::size_t copy_plain(std::size_t k, char* out) const {
#if defined(__SSE2__)
    // Two blocks a turn, tested together: the rare stop is found below.
    for (; k + 32 <= s_.size(); k += 32, out += 32) {
      const __m128i a = load16(s_.data() + k), b = load16(s_.data() + k + 16);
      if (_mm_movemask_epi8(_mm_or_si128(stops16(a), stops16(b))) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    }
    for (; k + 16 <= s_.size(); k += 16, out += 16) {
      const __m128i v = load16(s_.data() + k);
      if (may_stop16(v)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    }
#endif
    for (; k + 8 <= s_.size(); k += 8, out += 8) {
      std::uint64_t word;
      std::memcpy(&word, s_.data() + k, 8);
      if (may_stop(word)) break;
      std::memcpy(out, &word, 8);
    }
    return k;
  }

  // The string that starts at `start`, its bytes before `k` known to be plain.
  std::optional<std::string_view> plain_from(std::size_t start, std::size_t k) {
    for (; k < s_.size(); ++k) {
      const auto c = static_cast<unsigned char>(s_[k]);
      if (c == '"') {
        i_ = k + 1;
        return s_.substr(start, k - start);
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }
  // Whether any of the eight bytes is below 0x20, above 0x7E, a quote or a
  // backslash (which one is left to the byte loop).
  static bool may_stop(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return (below_space | (word & highs) | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\')) |
            zero_byte(word ^ (ones * 0x7F))) != 0;
  }
#if defined(__SSE2__)
  // The same test on sixteen bytes. Compared as signed bytes, everything
  // from 0x80 up is below the space too.
  static __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static bool may_stop16(__m128i v) { return _mm_movemask_epi8(stops16(v)) != 0; }
  static __m128i stops16(__m128i v) {
    return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  }
#endif
  // At most 19 digits, which always fit, and no fraction or exponent.
  std::optional<std::uint64_t> unsigned_number() {
    std::size_t k = i_;
    std::uint64_t value = 0;
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9' && k - i_ < 19) value = value * 10 + (s_[k++] - '0');
    if (k == i_ || (s_[i_] == '0' && k - i_ > 1)) return std::nullopt;
    if (k < s_.size() && (s_[k] == '.' || s_[k] == 'e' || s_[k] == 'E' || (s_[k] >= '0' && s_[k] <= '9')))
      return std::nullopt;
    i_ = k;
    return value;
  }

  // Past this many bytes a string is taken for a long one.
  static constexpr std::size_t kLongString = 4096;

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::expected<Request, std::string> read_request(std::string_view line) {
  if (auto usual = UsualRequest(line).read()) return std::move(*usual);
  auto value = json::parse(line);
  if (!value) return std::unexpected(std::move(value.error().message));
  return json::read<Request>(std::move(*value));
}

Response Response::success(json::Value id, json::Value result) {
  Response r;
  r.id = std::move(id);
  r.result.emplace(std::move(result));
  return r;
}

Response Response::success_text(json::Value id, std::string result_text) {
  Response r;
  r.id = std::move(id);
  r.result_text = std::move(result_text);
  return r;
}

Response Response::failure(json::Value id, RpcError error) {
  Response r;
  r.id = std::move(id);
  r.error.emplace(std::move(error));
  return r;
}

void write_to(std::string& out, const Response& response) {
  out += "{\"id\":";
  json::write_to(out, response.id);
  if (response.error) {
    out += ",\"error\":";
    out += response.error->to_compact_json();
  } else {
    out += ",\"result\":";
    // Written in place: a conditional with a temporary on one side would
    // copy the whole result first.
    if (response.result)
      json::write_to(out, *response.result);
    else if (!response.result_text.empty())
      out += response.result_text;
    else
      out += "null";
  }
  out += '}';
}

std::string write(const Response& response) {
  std::string out;
  out.reserve(128);
  write_to(out, response);
  return out;
}

namespace {

// Ends the line of `out`, the JSON of a response with `id`, replacing a
// text that is too large.
void end_line(std::string& out, const json::Value& id) {
  if (out.size() >= kMaxResponseJson) {
    const auto too_large =
        RpcError::localized("message_too_large", "core.response.exceeds.the.protocol.limit.read.542aa0e2");
    out.clear();
    write_to(out, Response::failure(id, too_large));
    if (out.size() >= kMaxResponseJson) {
      out.clear();
      write_to(out, Response::failure(nullptr, too_large));
    }
  }
  out += '\n';
}

}  // namespace

void write_response_line(std::string& out, const Response& response) {
  out.clear();
  write_to(out, response);
  end_line(out, response.id);
}

void write_text_response_line(std::string& out, const json::Value& id, std::string_view result_text) {
  out.clear();
  out += "{\"id\":";
  json::write_to(out, id);
  out += ",\"result\":";
  out += result_text.empty() ? std::string_view("null") : result_text;
  out += '}';
  end_line(out, id);
}

std::string response_line(const Response& response) {
  std::string line;
  line.reserve(128);
  write_response_line(line, response);
  return line;
}

}  // namespace tarno::protocol
