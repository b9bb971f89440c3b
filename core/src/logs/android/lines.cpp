// Logcat output cut into lines, as the device prints them.
#include "logs/android/logcat.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::logs::logcat {

// Returns the lines completed by these bytes, each with a flag that is true if part of it was
// dropped. An unfinished line stays in pending_ for the next call.
std::deque<std::pair<std::string, bool>> LineCutter::cut(std::string_view bytes) {
  std::deque<std::pair<std::string, bool>> lines;
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // With 16,380 bytes pending, room is 4: a 10-byte piece loses 6 bytes and marks the line
    // truncated.
    const std::size_t room = kLineLimit - std::min(pending_.size(), kLineLimit);
    pending_.append(piece.substr(0, std::min(room, piece.size())));
    if (piece.size() > room) truncated_ = true;
    if (newline == std::string_view::npos) break;
    bytes.remove_prefix(newline + 1);
    std::string_view raw = pending_;
    // Checked on the joined line, since "\r" and "\n" may arrive in separate calls.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string text = text::utf8::lossy(raw);
    // Replacing invalid bytes can lengthen the text, so the limit is checked again.
    const bool cut_short = text.size() > kLineLimit;
    if (cut_short) text = limited_text(text, kLineLimit);
    lines.emplace_back(std::move(text), truncated_ || cut_short);
    reset();
  }
  return lines;
}

}  // namespace tarno::core::logs::logcat
