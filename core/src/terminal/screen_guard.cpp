#include "screen_guard.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace tarno::core::terminal::detail {

namespace {

constexpr std::size_t kParamLimit = 32;
// libvterm writes past its argument array from the 17th parameter on.
constexpr int kMaxSeparators = 15;
// A character and the marks on it, as libvterm keeps them in a cell.
constexpr std::size_t kLastLimit = 24;
constexpr std::string_view kClamp = "\x1b[c";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

std::size_t utf8_want(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

int first_param(std::string_view params) {
  int value = 0;
  const auto end = params.find_first_of(";:");
  const auto digits = params.substr(0, end);
  if (digits.empty()) return 1;
  const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (read.ec == std::errc::result_out_of_range) return std::numeric_limits<int>::max();
  if (read.ec != std::errc()) return 1;
  return std::max(value, 1);
}

// Marks that join the character before them: a repeat writes them with it.
bool combining(std::string_view bytes) {
  char32_t c = 0;
  if (bytes.size() == 2) c = (bytes[0] & 0x1F) << 6 | (bytes[1] & 0x3F);
  if (bytes.size() == 3) c = (bytes[0] & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F);
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D;
}

bool names_mode(std::string_view params, std::string_view mode) {
  std::size_t at = 0;
  while (at <= params.size()) {
    const auto end = std::min(params.find(';', at), params.size());
    if (params.substr(at, end - at) == mode) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

void ScreenGuard::reset_to_ground() {
  state_ = State::ground;
  escape_ = false;
  escape_hash_ = false;
  pending_.clear();
}

bool ScreenGuard::text_byte(std::uint8_t b) {
  // libvterm's decoder keeps a lead byte across everything but another
  // lead (0xFE and 0xFF are none), and takes U+0080-U+009F for text one
  // column wide to the left, which moves the cursor off the grid at the
  // first column: the continuation that would make one is left out.
  if (b >= 0xC0 && b <= 0xFD) {
    lead_c2_ = b == 0xC2;
  } else if (b >= 0x80 && b <= 0xBF && lead_c2_) {
    if (b <= 0x9F) return false;
    lead_c2_ = false;
  }
  if (b < 0x80) {
    pending_.clear();
    last_.assign(1, static_cast<char>(b));
    return true;
  }
  if (const std::size_t want = utf8_want(b); want > 0) {
    pending_.assign(1, static_cast<char>(b));
    pending_want_ = want;
    return true;
  }
  if ((b & 0xC0) == 0x80 && !pending_.empty()) {
    pending_ += static_cast<char>(b);
    if (pending_.size() == pending_want_) {
      if (combining(pending_) && !last_.empty() && last_.size() < kLastLimit)
        last_ += pending_;
      else
        last_ = pending_;
      pending_.clear();
    }
    return true;
  }
  // A byte no character starts with or continues here: the decoder shows
  // the replacement character for it.
  pending_.clear();
  last_ = kReplacement;
  return true;
}

ScreenGuard::After ScreenGuard::csi_final(std::uint8_t b) {
  const char leader = csi_leader_ ? params_.front() : 0;
  const std::string_view params = csi_leader_ ? std::string_view(params_).substr(1) : std::string_view(params_);
  if (csi_intermediate_) {
    if (b == 'p' && !leader) margins_mode_ = false;  // a soft reset
    return After::nothing;
  }
  if (!leader && b == 'b') {
    repeat_count_ = first_param(params);
    return After::repeat;
  }
  if (!leader && b == 'u') return After::clamp;
  if (leader == '?' && (b == 'h' || b == 'l')) {
    if (names_mode(params, "69")) margins_mode_ = b == 'h';
    // Screen switches and cursor restores among them.
    return After::clamp;
  }
  return After::nothing;
}

ScreenGuard::After ScreenGuard::byte(std::uint8_t b) {
  if (b == 0x00 || b == 0x7f) return After::nothing;
  if (b == 0x18 || b == 0x1a) {
    reset_to_ground();
    return After::nothing;
  }
  if (b == 0x1b) {
    if (state_ != State::string) state_ = State::ground;
    escape_ = true;
    escape_hash_ = false;
    return After::nothing;
  }
  if (b == 0x07 && state_ == State::string) {
    state_ = State::ground;
    return After::nothing;
  }
  if (b < 0x20) {
    if (state_ == State::ground && !escape_) pending_.clear();
    return After::nothing;
  }
  if (escape_) {
    // An ESC ends a string whatever follows it, and before a byte of
    // 0x40-0x5f stands for that C1 control, also inside a string; libvterm
    // starts a sequence or a string after intermediate bytes as well.
    state_ = State::ground;
    if ((!escape_hash_ && b >= 0x40 && b < 0x60) || b == '[' || b == ']' || b == 'P') {
      escape_hash_ = false;
      escape_ = false;
      if (b == '[') {
        state_ = State::csi;
        params_.clear();
        csi_leader_ = csi_intermediate_ = csi_dropping_ = false;
        csi_separators_ = 0;
      } else if (b == ']' || b == 'P') {
        // The only strings libvterm reads (SOS, PM and APC it ignores).
        state_ = State::string;
      }
      return After::nothing;
    }
    if (b >= 0x20 && b <= 0x2f) {
      escape_hash_ = true;
      return After::nothing;
    }
    if (b >= 0x30 && b < 0x7f) {
      const bool plain = !escape_hash_;
      escape_ = false;
      escape_hash_ = false;
      if (plain && b == '8') return After::clamp;  // DECRC
      if (plain && b == 'c') margins_mode_ = false;
    }
    return After::nothing;
  }
  switch (state_) {
    case State::csi:
      if (params_.empty() && !csi_leader_ && !csi_intermediate_ && b >= 0x3c && b <= 0x3f) {
        csi_leader_ = true;
        params_ += static_cast<char>(b);
      } else if (b >= 0x30 && b <= 0x3b && !csi_intermediate_) {
        if ((b == ';' || b == ':') && csi_separators_++ == kMaxSeparators) csi_dropping_ = true;
        if (csi_dropping_) return After::drop;
        if (params_.size() < kParamLimit) params_ += static_cast<char>(b);
      } else if (b >= 0x20 && b <= 0x2f) {
        csi_intermediate_ = true;
      } else if (b >= 0x40 && b <= 0x7e) {
        state_ = State::ground;
        return csi_final(b);
      } else {
        // Not a sequence libvterm acts on; the parser is back in text.
        state_ = State::ground;
      }
      return After::nothing;
    case State::string:
      return After::nothing;
    case State::ground:
      return text_byte(b) ? After::nothing : After::drop;
  }
  return After::nothing;
}

ByteView ScreenGuard::mend(ByteView bytes, int cols, std::string& out) {
  bool mended = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A run of printable ASCII only changes the last character.
    if (state_ == State::ground && !escape_ && bytes[i] >= 0x20 && bytes[i] < 0x7f) {
      while (i + 1 < bytes.size() && bytes[i + 1] >= 0x20 && bytes[i + 1] < 0x7f) ++i;
      text_byte(bytes[i]);
      continue;
    }
    const After after = byte(bytes[i]);
    if (after == After::nothing) continue;
    if (!mended) {
      out.clear();
      mended = true;
    }
    if (after == After::drop) {
      out.append(reinterpret_cast<const char*>(bytes.data() + copied), i - copied);
    } else if (after == After::repeat) {
      out.append(reinterpret_cast<const char*>(bytes.data() + copied), i - copied);
      out += 'c';
      // libvterm's own repeat stops at the end of the row.
      const int limit = std::max(cols, 1);
      for (int k = 0; k < std::min(repeat_count_, limit) && !last_.empty(); ++k) out += last_;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + copied), i + 1 - copied);
      out += kClamp;
    }
    copied = i + 1;
  }
  if (!mended) return bytes;
  out.append(reinterpret_cast<const char*>(bytes.data() + copied), bytes.size() - copied);
  return {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()};
}

}  // namespace tarno::core::terminal::detail
