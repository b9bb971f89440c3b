/*
 * Follows what a shell reports about itself inside its terminal output, through escape sequences
 * that begin with ESC ] and end with BEL or ESC backslash. feed takes the output in chunks of any
 * size, holds an unfinished sequence in pending_ and passes each finished payload to interpret.
 * That updates the prompt state, the working directory and the history file. Directory and history
 * reports count only when their authority or token matches the one held here.
 */
#include "tarno/core/stream/shell_events.hpp"

#include <algorithm>

#include "tarno/text/utf8.hpp"

namespace tarno::core::stream {

namespace {

constexpr std::string_view kIntroducer = "\x1b]";
constexpr std::string_view kHistoryPrefix = "633;TarnoHistory;";
constexpr std::string_view kDirectoryPrefix = "7;file://";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two digits after the percent sign, so "%4" at the end fails, while "%41"
    // gives 4 * 16 + 1 = 65, the letter A.
    if (text.size() - i < 3) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, since escapes can produce what the raw text did not show: "%0A" passes
  // the loop above and is refused here as a control character.
  for (std::size_t i = 0; i < out.size();) {
    const auto step = text::utf8::decode(out, i);
    if (step.code == text::utf8::kInvalid || text::utf8::is_control(step.code)) return std::nullopt;
    i += step.length;
  }
  return out;
}

void ShellEvents::feed(ByteView bytes) {
  // Output without sequences is scanned in place; only an unfinished
  // sequence is copied, to be completed by a later chunk.
  std::string joined;
  std::string_view data;
  if (pending_.empty()) {
    data = text::utf8::as_text(bytes.data(), bytes.size());
  } else {
    joined = std::move(pending_);
    joined.append(text::utf8::as_text(bytes.data(), bytes.size()));
    data = joined;
  }
  pending_.clear();

  std::size_t pos = 0;
  while (data.size() - pos >= 2) {
    const std::size_t start = data.find(kIntroducer, pos);
    if (start == std::string_view::npos) break;
    pos = start;
    const std::size_t bel = data.find('\x07', pos + 2);
    const std::size_t st = data.find("\x1b\\", pos + 2);
    // npos is the largest value, so the minimum is the nearer terminator even when one of them is
    // absent.
    const std::size_t end = std::min(bel, st);
    if (end == std::string_view::npos) {
      // A sequence that grows past the limit is given up instead of stored. Directory and idle
      // state are forgotten with it, as its content was never interpreted.
      if (data.size() - pos > kShellPendingLimit) {
        cwd_.reset();
        idle_ = false;
      } else {
        pending_.assign(data.substr(pos));
      }
      return;
    }
    interpret(text::utf8::lossy(data.substr(pos + 2, end - pos - 2)));
    pos = end + (end == bel ? 1 : 2);
  }
  // A lone ESC at the end may start a sequence that the next chunk ends.
  if (pos < data.size() && data.back() == '\x1b') pending_.assign(1, '\x1b');
}

void ShellEvents::interpret(std::string_view payload) {
  // The shortest payload of use is "133;A" with five characters, which makes payload[4] readable
  // below.
  if (payload.size() < 5) return;
  if (payload.starts_with("133;")) {
    if (payload[4] == 'A') {
      idle_ = true;
      command_running_ = false;
    } else if (payload[4] == 'C') {
      idle_ = false;
      command_running_ = true;
      cwd_.reset();
    }
  }
  if (payload.size() >= kHistoryPrefix.size() && payload.starts_with(kHistoryPrefix)) {
    const std::string_view rest = payload.substr(kHistoryPrefix.size());
    const std::size_t semi = rest.find(';');
    // A report with a wrong token leaves the known history untouched; one with the right token but
    // an unknown shell or unusable path clears it.
    if (semi != std::string_view::npos && history_token_ && rest.substr(0, semi) == *history_token_) {
      const std::string_view remainder = rest.substr(semi + 1);
      const std::size_t next = remainder.find(';');
      if (next != std::string_view::npos) {
        const std::string_view shell = remainder.substr(0, next);
        const auto path = decode_path(remainder.substr(next + 1));
        const bool known = shell == "zsh" || shell == "bash";
        if (known && path && !path->empty() && path->front() == '/' && path->size() <= 4096) {
          history_ = ShellHistory{shell == "zsh" ? HistoryShell::zsh : HistoryShell::bash, *path};
        } else {
          history_.reset();
        }
      }
    }
  }
  if (payload.size() >= kDirectoryPrefix.size() && payload.starts_with(kDirectoryPrefix)) {
    const std::string_view rest = payload.substr(kDirectoryPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    if (rest.substr(0, slash) == authority_) {
      cwd_ = decode_path(rest.substr(slash));
    } else {
      cwd_.reset();
    }
  }
}

}  // namespace tarno::core::stream
