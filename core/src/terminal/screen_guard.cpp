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
// libvterm keeps this many intermediate bytes of an escape and drops the rest.
constexpr std::size_t kHeldLimit = 1 + 15;
// A character and the marks on it, as libvterm keeps them in a cell.
constexpr std::size_t kLastLimit = 24;
// What xterm bounds a parameter to; far past any screen.
constexpr long kMaxNumber = 65535;
constexpr std::string_view kClamp = "\x1b[c";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

bool printable(std::uint8_t b) { return b >= 0x20 && b < 0x7f; }

std::size_t utf8_want(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow the bytes of `partial`: the second byte of some
// leads has a narrower range, which keeps out overlong forms, surrogates
// and code points past U+10FFFF.
bool continues(std::string_view partial, std::uint8_t b) {
  if ((b & 0xC0) != 0x80) return false;
  if (partial.size() != 1) return true;
  switch (static_cast<std::uint8_t>(partial[0])) {
    case 0xE0:
      return b >= 0xA0;
    case 0xED:
      return b <= 0x9F;
    case 0xF0:
      return b >= 0x90;
    case 0xF4:
      return b <= 0x8F;
    default:
      return true;
  }
}

char32_t decode(std::string_view bytes) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  char32_t c = bytes.size() == 2 ? lead & 0x1F : bytes.size() == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < bytes.size(); ++k) c = c << 6 | (static_cast<std::uint8_t>(bytes[k]) & 0x3F);
  return c;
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
bool combining(char32_t c) {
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

void ScreenGuard::sequence_cancelled() {
  if (state_ == State::csi) state_ = State::ground;
  number_digits_ = 0;
}

void ScreenGuard::replace() {
  before_ += kReplacement;
  last_ = kReplacement;
}

// Whatever is not the next byte of a character ends the one begun.
void ScreenGuard::end_partial() {
  if (partial_.empty()) return;
  partial_.clear();
  replace();
}

ScreenGuard::Step ScreenGuard::text_byte(std::uint8_t b) {
  if (b < 0x80) {
    end_partial();
    last_.assign(1, static_cast<char>(b));
    return {};
  }
  if (!partial_.empty() && continues(partial_, b)) {
    partial_ += static_cast<char>(b);
    if (partial_.size() < partial_want_) return {.keep = false};
    const char32_t c = decode(partial_);
    if (c < 0xA0) {
      // libvterm takes a C1 code point for text one column wide to the
      // left, which moves the cursor off the grid at the first column.
      replace();
    } else {
      before_ += partial_;
      if (combining(c) && !last_.empty() && last_.size() < kLastLimit)
        last_ += partial_;
      else
        last_ = partial_;
    }
    partial_.clear();
    return {.keep = false};
  }
  end_partial();
  if (const std::size_t want = utf8_want(b); want > 0) {
    partial_.assign(1, static_cast<char>(b));
    partial_want_ = want;
  } else {
    replace();
  }
  return {.keep = false};
}

ScreenGuard::Step ScreenGuard::csi_final(std::uint8_t b) {
  state_ = State::ground;
  // libvterm ignores a sequence with more than one leader or intermediate.
  if (csi_leaders_ > 1 || csi_intermediates_ > 1) return {};
  const char leader = csi_leaders_ == 1 ? params_.front() : 0;
  const std::string_view params = leader ? std::string_view(params_).substr(1) : std::string_view(params_);
  if (csi_intermediates_ == 1) {
    if (b == 'p' && !leader && csi_intermediate_ == '!') margins_mode_ = false;  // a soft reset
    return {};
  }
  if (!leader && b == 'b') {
    repeat_count_ = first_param(params);
    before_ += 'c';
    // libvterm's own repeat stops at the end of the row.
    const int limit = std::max(cols_, 1);
    for (int k = 0; k < std::min(repeat_count_, limit) && !last_.empty(); ++k) before_ += last_;
    return {.keep = false};
  }
  if (!leader && b == 'u') return {.clamp = true};
  if (leader == '?' && (b == 'h' || b == 'l')) {
    if (names_mode(params, "69")) margins_mode_ = b == 'h';
    // Screen switches and cursor restores among them.
    return {.clamp = true};
  }
  return {};
}

void ScreenGuard::end_number() {
  if (number_digits_ == 0) return;
  const std::string digits = std::to_string(number_);
  before_ += digits;
  if (params_.size() + digits.size() <= kParamLimit) params_ += digits;
  number_ = 0;
  number_digits_ = 0;
}

ScreenGuard::Step ScreenGuard::csi_byte(std::uint8_t b) {
  if (b >= '0' && b <= '9' && csi_intermediates_ == 0) {
    // A number is held until it ends and given bounded: libvterm multiplies
    // it up in a long without a check.
    csi_args_ = true;
    if (csi_dropping_) return {.keep = false};
    number_ = std::min(number_ * 10 + (b - '0'), kMaxNumber);
    ++number_digits_;
    return {.keep = false};
  }
  end_number();
  if (b >= 0x3c && b <= 0x3f && !csi_args_ && csi_intermediates_ == 0) {
    if (csi_leaders_++ == 0) params_ += static_cast<char>(b);
  } else if ((b == ';' || b == ':') && csi_intermediates_ == 0) {
    csi_args_ = true;
    if (csi_separators_++ == kMaxSeparators) csi_dropping_ = true;
    if (csi_dropping_) return {.keep = false};
    if (params_.size() < kParamLimit) params_ += static_cast<char>(b);
  } else if (b >= 0x20 && b <= 0x2f) {
    if (csi_intermediates_++ == 0) csi_intermediate_ = static_cast<char>(b);
  } else if (b >= 0x40 && b <= 0x7e) {
    return csi_final(b);
  } else {
    // Not a sequence libvterm acts on; its parser is back in text.
    state_ = State::ground;
  }
  return {};
}

// After an ESC, which is held with its intermediates until the byte that
// says what it starts: a string never reaches libvterm.
ScreenGuard::Step ScreenGuard::escape_byte(std::uint8_t b) {
  if (b == 'P' || b == ']') {
    // The only strings libvterm reads (SOS, PM and APC it ignores).
    held_.clear();
    state_ = State::string;
    return {.keep = false};
  }
  if (b >= 0x20 && b <= 0x2f) {
    if (held_.size() < kHeldLimit) held_ += static_cast<char>(b);
    return {.keep = false};
  }
  // libvterm skips other bytes inside an escape.
  if (b >= 0x80) return {.keep = false};
  const bool plain = held_.size() == 1;
  before_ += std::exchange(held_, {});
  if (b == '[') {
    state_ = State::csi;
    params_.clear();
    csi_leaders_ = csi_intermediates_ = csi_separators_ = 0;
    csi_args_ = csi_dropping_ = false;
    number_ = 0;
    number_digits_ = 0;
    return {};
  }
  state_ = State::ground;
  if (plain && b == '8') return {.clamp = true};  // DECRC
  if (plain && b == 'c') margins_mode_ = false;
  return {};
}

ScreenGuard::Step ScreenGuard::byte(std::uint8_t b) {
  // libvterm ignores these everywhere.
  if (b == 0x00 || b == 0x7f) return {};
  if (b == 0x18 || b == 0x1a) {
    if (state_ == State::ground) end_partial();
    state_ = State::ground;
    held_.clear();
    return {};
  }
  if (b == 0x1b) {
    switch (state_) {
      case State::ground:
        end_partial();
        break;
      case State::csi:
        // An ESC cancels the sequence; so does this, without starting one.
        before_ += '\x18';
        break;
      case State::string:
        state_ = State::string_escape;
        return {.keep = false};
      case State::string_escape:
      case State::escape:
        break;
    }
    state_ = State::escape;
    held_.assign(1, '\x1b');
    return {.keep = false};
  }
  if (b < 0x20) {
    // libvterm acts on other controls inside sequences too; a BEL ends a
    // string.
    if (state_ == State::ground) end_partial();
    if (b == 0x07 && state_ == State::string) {
      state_ = State::ground;
      return {.keep = false};
    }
    return {};
  }
  switch (state_) {
    case State::ground:
      return text_byte(b);
    case State::escape:
      return escape_byte(b);
    case State::csi:
      return csi_byte(b);
    case State::string:
      return {.keep = false};
    case State::string_escape:
      if (b == '\\') {
        state_ = State::ground;
        return {.keep = false};
      }
      state_ = State::escape;
      held_.assign(1, '\x1b');
      return escape_byte(b);
  }
  return {};
}

ByteView ScreenGuard::mend(ByteView bytes, int cols, std::string& out) {
  cols_ = cols;
  bool mended = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A run of printable ASCII only changes the last character.
    if (state_ == State::ground && partial_.empty() && printable(bytes[i])) {
      while (i + 1 < bytes.size() && printable(bytes[i + 1])) ++i;
      last_.assign(1, static_cast<char>(bytes[i]));
      continue;
    }
    before_.clear();
    const Step step = byte(bytes[i]);
    if (step.keep && !step.clamp && before_.empty()) continue;
    if (!mended) {
      out.clear();
      mended = true;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + copied), i - copied);
    out += before_;
    if (step.keep) out += static_cast<char>(bytes[i]);
    if (step.clamp) out += kClamp;
    copied = i + 1;
  }
  if (!mended) return bytes;
  out.append(reinterpret_cast<const char*>(bytes.data() + copied), bytes.size() - copied);
  return {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()};
}

}  // namespace tarno::core::terminal::detail
