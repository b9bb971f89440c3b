/*
 * Reads the tail of a shell history file and turns it into a list of commands, newest first.
 * read_local fetches raw bytes from the end of a regular file, and parse splits them into entries
 * by the bash or zsh layout, leaving out those that are blank, too long or hold control
 * characters. Input longer than kHistoryParseBytes is taken as a window whose start may be cut.
 * Two small helpers derive an id from a token and recognise the answer to a shell probe.
 */
#include "tarno/core/terminal/shell_integration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <openssl/sha.h>

#include "tarno/text/utf8.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::core::terminal::shell_integration {

namespace utf8 = text::utf8;

namespace {

// An empty string is refused, so a header with a missing number does not count as one.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "#" and one or more digits, nothing else.
bool bash_timestamp(std::string_view line) { return line.size() > 1 && line[0] == '#' && all_digits(line.substr(1)); }

// A final newline adds no empty line, but inner empty lines stay: "a\n\nb\n" gives "a", "" and
// "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

bool acceptable(const std::string& entry) {
  if (entry.empty() || blank(entry) || entry.size() > kHistoryEntryBytes) return false;
  for (std::size_t i = 0; i < entry.size();) {
    const auto step = utf8::decode(entry, i);
    const char32_t c = step.code;
    if (c == utf8::kInvalid) return false;
    // Tab and newline pass because an entry may span several lines; other control characters, DEL
    // and the C1 range refuse the whole entry.
    if (c < 0x20 && c != '\t' && c != '\n') return false;
    if (c >= 0x7F && c <= 0x9F) return false;
    i += step.length;
  }
  return true;
}

}  // namespace

// The first 16 bytes of the token's SHA-256 become 32 lowercase hex digits, high half first: 0xA7
// gives "a7". The same token gives the same id.
std::string task_terminal_id(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Text before the marker is fine, but anything after it, even a newline, makes this false.
bool probe_answer(std::string_view output) { return output.ends_with("TARNO_SHELL_READY"); }

std::expected<Bytes, protocol::Error> read_local(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check below
  // then refuses it.
  kernel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(protocol::Error::system(std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(protocol::Error::system(std::error_code(errno, std::generic_category())));
  if (!S_ISREG(st.st_mode)) return std::unexpected(protocol::Error("History is not a regular file"));
  // A file shorter than the limit is read from its start, a longer one from exactly
  // kHistoryReadBytes before its end.
  const off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(kHistoryReadBytes));
  if (::lseek(fd.get(), from, SEEK_SET) < 0)
    return std::unexpected(protocol::Error::system(std::error_code(errno, std::generic_category())));
  Bytes out(kHistoryReadBytes);
  std::size_t got = 0;
  // A read may return less than asked, so it goes on until the buffer is full or the file ends.
  // The buffer also bounds a file that grows meanwhile.
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(protocol::Error::system(std::error_code(errno, std::generic_category())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// ": 1700000000:5;a;b" gives "a;b", as only the first semicolon ends the header. A line without a
// full header comes back whole, so a shorter result tells parse that there was one.
std::string_view zsh_command(std::string_view line) {
  if (!line.starts_with(": ")) return line;
  const std::size_t semi = line.find(';', 2);
  if (semi == std::string_view::npos) return line;
  const std::string_view header = line.substr(2, semi - 2);
  const std::size_t colon = header.find(':');
  if (colon == std::string_view::npos) return line;
  if (!all_digits(header.substr(0, colon)) || !all_digits(header.substr(colon + 1))) return line;
  return line.substr(semi + 1);
}

std::vector<std::string> parse(ByteView bytes, bool zsh) {
  std::string_view text = utf8::as_text(bytes.data(), bytes.size());
  std::size_t skip = 0;
  if (text.size() > kHistoryParseBytes) {
    // A window from the end of the file: its first line may be cut.
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  // Checked after the cut first line is gone, so a character split at the window's start does no
  // harm. An invalid sequence elsewhere gives an empty list.
  if (!utf8::valid(text)) return {};
  const auto lines = lines_of(text);
  // Looks at `bytes` because `text` may have been shortened above. If no header turns up, `skip`
  // stays 0 and the remaining lines are all used.
  if (bytes.size() > kHistoryParseBytes) {
    // Lines before the first entry header may be the tail of a cut entry.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool header = zsh ? zsh_command(lines[i]).size() != lines[i].size() : bash_timestamp(lines[i]);
      if (header) {
        skip = i;
        break;
      }
    }
  }

  std::vector<std::string> entries;
  std::string entry;
  if (zsh) {
    bool continuing = false;
    for (std::size_t i = skip; i < lines.size(); ++i) {
      // Inside a continued command a line that looks like a header is text and is kept whole.
      const std::string_view line = continuing ? lines[i] : zsh_command(lines[i]);
      if (line.ends_with('\\')) {
        entry.append(line.substr(0, line.size() - 1));
        entry += '\n';
        continuing = true;
      } else {
        entry.append(line);
        entries.push_back(std::exchange(entry, {}));
        continuing = false;
      }
    }
    // Input that ends in the middle of a continued command loses that entry. Otherwise `entry` is
    // empty here and acceptable refuses it.
    if (!continuing) entries.push_back(std::move(entry));
  } else {
    bool in_entry = false;
    for (std::size_t i = skip; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      // A timestamp closes the entry before it. Lines ahead of the first one are entries of their
      // own; after it, lines up to the next are joined: "ls", "#1700000000", "for x", "done" give
      // "ls" and "for x\ndone", plus an empty entry dropped later.
      if (bash_timestamp(line)) {
        entries.push_back(std::exchange(entry, {}));
        in_entry = true;
      } else if (in_entry) {
        if (!entry.empty()) entry += '\n';
        entry.append(line);
      } else {
        entries.emplace_back(line);
      }
    }
    entries.push_back(std::move(entry));
  }

  std::vector<std::string> out;
  // Refused entries do not count towards the limit, and repeated commands are kept.
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < kHistoryEntries; ++it) {
    if (acceptable(*it)) out.push_back(std::move(*it));
  }
  return out;
}

}  // namespace tarno::core::terminal::shell_integration
