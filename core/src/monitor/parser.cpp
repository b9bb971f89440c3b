/*
 * Turns the text frame of a Unix collector into a Sample. parse_unix splits the frame into lines,
 * groups them under their '@' headers and hands the sections to one reader per topic, each filling
 * its own fields. Lines and sections are views into the frame, so the frame must stay alive during
 * parsing, while the Sample receives its own strings. The operating system is stored before the
 * readers run because some of them test it, and page size and clock rate are read before the
 * readers that need them. An unreadable value is skipped or left unset and does not fail the
 * frame.
 */
#include "tarno/core/monitor/parser.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace tarno::core::monitor::parser {

namespace {

using Lines = std::vector<std::string_view>;

// A fixed ASCII set, so the result does not depend on the locale.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Leading blanks stay, so an indented "@end" does not count as the end marker.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks yield no empty tokens, which keeps column numbers stable however the output is
// padded. The tokens are views into s.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const std::size_t from = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > from) out.push_back(s.substr(from, i - from));
  }
  return out;
}

// Accepts an optional plus sign and then digits only, so "12kB" and "-1" give nothing. A value too
// large for T gives nothing either, such as "4294967296" for 32 bits.
template <class T>
std::optional<T> unsigned_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> u64(std::string_view s) { return unsigned_of<std::uint64_t>(s); }
std::optional<std::uint32_t> u32(std::string_view s) { return unsigned_of<std::uint32_t>(s); }

// Only a is folded, so b must be given in lower case.
bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The decimal form of a float: sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number.
std::optional<double> real(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // from_chars does not accept a leading plus sign, so the sign is taken off here and applied to
    // the result at the end.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (equals_folded(s, "inf") || equals_folded(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_folded(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // This scan checks the whole shape before converting: ".5" and "5." pass, while ".", "1e" and
  // "5x" do not.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  // Out of range: from_chars leaves the value; the text still stands for
  // an overflow to infinity or an underflow to zero.
  if (ec == std::errc::result_out_of_range) {
    bool tiny = false;
    auto e = s.find_first_of("eE");
    // The sign of the exponent tells the two cases apart: "1e-999" becomes 0 and "1e999" becomes
    // infinity.
    if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') tiny = true;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Tokens that are not numbers are dropped without leaving a gap, so a leading label such as "cpu"
// does not shift the positions the callers use.
std::vector<double> numbers(std::string_view line) {
  std::vector<double> out;
  for (auto t : tokens(line))
    if (auto v = real(t)) out.push_back(*v);
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Unsigned addition wraps on overflow, which shows as a sum smaller than either operand.
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }
std::uint64_t kilobytes(std::uint64_t n) { return saturating_mul(n, 1024); }

// Capping available at total avoids an unsigned wrap: a total of 100 with 120 available gives 0
// used.
std::uint64_t used_from_available(std::uint64_t total, std::uint64_t available) {
  return total - std::min(total, available);
}

// Joins the tokens from index from up to but not including to, with single blanks; a range past
// the end is cut short.
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < parts.size(); ++i) {
    if (!out.empty() || i > from) out += ' ';
    out.append(parts[i]);
  }
  return out;
}

// The first `most` characters of UTF-8 text.
std::string first_characters(std::string_view s, std::size_t most) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops on the
    // first byte of the next character, so none is split: two characters of "aéb" take three
    // bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == most) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

// The keys and lines are views into the frame. An absent section gives a null pointer from find;
// first also gives nothing when the header is there but has no lines.
struct Sections {
  std::unordered_map<std::string_view, Lines> map;

  const Lines* find(std::string_view name) const {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
  }
  std::optional<std::string_view> first(std::string_view name) const {
    const Lines* lines = find(name);
    if (!lines || lines->empty()) return std::nullopt;
    return lines->front();
  }
};

// A final newline adds no empty line. A carriage return is removed only before a newline, so an
// unterminated last line keeps its own.
Lines split_lines(std::string_view text) {
  Lines out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = nl == std::string_view::npos ? text.substr(at) : text.substr(at, nl - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// A line starting with '@' opens a section even if nothing follows it. A repeated header continues
// its earlier section, and lines before the first header are stored under the empty name.
Sections sections_of(const Lines& lines) {
  Sections s;
  std::string_view current;
  for (auto line : lines) {
    if (!line.empty() && line.front() == '@') {
      current = trim(line);
      s.map.try_emplace(current);
      continue;
    }
    s.map[current].push_back(line);
  }
  return s;
}

// Fills the counters or percentages from whichever CPU sections are present. The BSD branch
// depends on out.os being set already.
void read_cpu(const Sections& s, Sample& out) {
  if (auto line = s.first("@cpu")) {
    auto n = numbers(*line);
    if (n.size() >= 4) {
      double total = 0;
      // Only the first eight columns are added. In the Linux /proc/stat layout the guest columns
      // after them are already part of user and nice, and would be counted twice. "cpu 100 5 30
      // 800 20 1 2 0" gives total 958, idle 820 with I/O wait included, user 105 and system 33.
      for (std::size_t i = 0; i < n.size() && i < 8; ++i) total += n[i];
      double idle = n[3] + (n.size() > 4 ? n[4] : 0);
      out.cpu = CpuCounter{total, idle};
      out.cpu_user = n[0] + n[1];
      out.cpu_system = n[2] + (n.size() > 5 ? n[5] : 0) + (n.size() > 6 ? n[6] : 0);
    }
  }
  if (auto line = s.first("@bsd_cpu")) {
    auto n = numbers(*line);
    // Idle is the last column, and whatever lies between the first two and idle is summed as
    // system. "10 2 5 1 82" gives total 100, user 12, system 6 and idle 82. Six columns are
    // accepted for OpenBSD only.
    if (n.size() == 5 || (n.size() == 6 && out.os == "OpenBSD")) {
      double total = 0;
      for (double v : n) total += v;
      out.cpu = CpuCounter{total, n.back()};
      out.cpu_user = n[0] + n[1];
      double system = 0;
      for (std::size_t i = 2; i + 1 < n.size(); ++i) system += n[i];
      out.cpu_system = system;
    }
  }
  if (const Lines* lines = s.find("@cpu_percent")) {
    for (auto line : *lines) {
      auto n = numbers(line);
      if (n.size() != 3) continue;
      // The third number is the idle share, so "3.5 6.5 90" means 10 percent busy. Each later line
      // with three numbers replaces the one before.
      out.cpu_percent = std::clamp(100.0 - n[2], 0.0, 100.0);
      out.cpu_user_percent = n[0];
      out.cpu_system_percent = n[1];
    }
  }
}

// Tries the Linux, BSD and Darwin sections in turn. Sizes are stored in bytes, and
// memory_estimated marks a used figure that was derived from other counters.
void read_memory(const Sections& s, Sample& out, std::optional<std::uint64_t> page) {
  std::map<std::string_view, std::uint64_t> mem;
  if (const Lines* lines = s.find("@mem")) {
    for (auto line : *lines) {
      auto t = tokens(line);
      if (t.size() < 2) continue;
      std::string_view key = t[0];
      while (!key.empty() && key.back() == ':') key.remove_suffix(1);
      auto value = u64(trim(t[1]));
      if (!value) continue;
      // The table values are in units of 1024 bytes, while @memory_total below is taken as it
      // stands.
      mem[key] = kilobytes(*value);
    }
  }
  auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = mem.find(key);
    if (it == mem.end()) return std::nullopt;
    return it->second;
  };
  if (auto total = get("MemTotal")) {
    out.memory_total = total;
  } else if (auto line = s.first("@memory_total")) {
    out.memory_total = u64(trim(*line));
  }
  if (!mem.empty()) {
    std::optional<std::uint64_t> available = get("MemAvailable");
    // Without MemAvailable, free memory and reclaimable caches stand in for it. Shmem is
    // subtracted because Linux counts it in Cached although it cannot simply be dropped: 100 free,
    // 20 buffers, 200 cached, 30 reclaimable and 50 shared give 300 available.
    if (!available) {
      if (auto free = get("MemFree")) {
        std::uint64_t sum = *free;
        for (auto key : {"Buffers", "Cached", "SReclaimable"}) sum = saturating_add(sum, get(key).value_or(0));
        available = saturating_sub(sum, get("Shmem").value_or(0));
        out.memory_estimated = true;
      }
    }
    if (out.memory_total && available) out.memory_used = used_from_available(*out.memory_total, *available);
    out.swap_total = get("SwapTotal");
    if (auto total = get("SwapTotal"), free = get("SwapFree"); total && free)
      out.swap_used = saturating_sub(*total, *free);
  }
  if (const Lines* lines = s.find("@bsd_mem"); lines && !lines->empty()) {
    // Each line is a count of available pages. The first must be readable for the section to be
    // used; later unreadable ones are skipped. Counts of 1000 and 500 with pages of 4096 bytes
    // make 6144000 bytes available.
    if (auto first = u64(trim(lines->front()))) {
      if (out.memory_total && page) {
        std::uint64_t pages = *first;
        for (std::size_t i = 1; i < lines->size(); ++i)
          if (auto v = u64(trim((*lines)[i]))) pages = saturating_add(pages, *v);
        out.memory_used = used_from_available(*out.memory_total, saturating_mul(pages, *page));
        out.memory_estimated = true;
      }
    }
  }
  if (const Lines* lines = s.find("@darwin_mem"); lines && !lines->empty()) {
    std::optional<std::uint64_t> darwin_page;
    if (auto at = lines->front().find("page size of "); at != std::string_view::npos) {
      // 13 is the length of the phrase searched for, so the next token is the page size itself.
      // This section uses its own page size, not the one from @page.
      auto t = tokens(lines->front().substr(at + 13));
      if (!t.empty()) darwin_page = u64(t[0]);
    }
    std::map<std::string_view, std::uint64_t> counters;
    for (auto line : *lines) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // Counter values end in a full stop, as in "Pages free: 1234.", which must go before the
      // number is read. The heading line also has a colon, but its text is no number and is
      // skipped.
      std::string_view value = trim(line.substr(colon + 1));
      while (!value.empty() && value.back() == '.') value.remove_suffix(1);
      if (auto v = u64(trim(value))) counters.try_emplace(line.substr(0, colon), *v).first->second = *v;
    }
    auto free = counters.find("Pages free");
    auto inactive = counters.find("Pages inactive");
    // The free and inactive counts are both required; speculative pages are added when listed.
    if (out.memory_total && darwin_page && free != counters.end() && inactive != counters.end()) {
      std::uint64_t pages = saturating_add(free->second, inactive->second);
      if (auto spec = counters.find("Pages speculative"); spec != counters.end())
        pages = saturating_add(pages, spec->second);
      out.memory_used = used_from_available(*out.memory_total, saturating_mul(pages, *darwin_page));
      out.memory_estimated = true;
    }
  }
  if (out.os == "Darwin") {
    auto line = s.first("@darwin_swap");
    auto t = line ? tokens(*line) : std::vector<std::string_view>{};
    // Finds the word and reads the token two places on, past the equals sign. In "total = 2048.00M
    // used = 512.25M", total gives 2147483648 bytes and used 537133056. A value without a K, M or
    // G suffix gives nothing.
    auto amount = [&](std::string_view word) -> std::optional<std::uint64_t> {
      std::size_t i = 0;
      while (i < t.size() && t[i] != word) ++i;
      if (i + 2 >= t.size()) return std::nullopt;
      std::string_view value = t[i + 2];
      double unit = 0;
      switch (value.back()) {
        case 'G':
          unit = 1073741824.0;
          break;
        case 'K':
          unit = 1024.0;
          break;
        case 'M':
          unit = 1048576.0;
          break;
        default:
          return std::nullopt;
      }
      auto number = real(value.substr(0, value.size() - 1));
      if (!number) return std::nullopt;
      const double bytes = *number * unit;
      if (!std::isfinite(bytes) || bytes < 0) return std::nullopt;
      // The limit is 2 to the power 64. Converting a double that large to a 64-bit integer is
      // undefined, so the check must come before the cast.
      if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(bytes);
    };
    // Both fields are assigned even when the section is absent, which then leaves them unset.
    out.swap_total = amount("total");
    out.swap_used = amount("used");
  }
}

// Prefers the direct uptime and otherwise subtracts the boot time from the current time. "{ sec =
// 1000, usec = 0 }" with an epoch of 4600 gives 3600 seconds. A boot time later than the epoch
// leaves the uptime unset.
void read_uptime(const Sections& s, Sample& out) {
  if (auto line = s.first("@uptime")) {
    auto t = tokens(*line);
    if (!t.empty()) out.uptime_seconds = real(t[0]);
  }
  if (out.uptime_seconds) return;
  std::optional<std::uint64_t> boot, now;
  if (auto line = s.first("@boot")) {
    if (auto at = line->find("sec = "); at != std::string_view::npos) {
      std::string_view rest = line->substr(at + 6);
      boot = u64(trim(rest.substr(0, rest.find(','))));
    }
  }
  if (auto line = s.first("@epoch")) now = u64(trim(*line));
  if (boot && now && *now >= *boot) out.uptime_seconds = static_cast<double>(*now - *boot);
}

void read_networks(const Sections& s, Sample& out) {
  if (const Lines* lines = s.find("@net")) {
    for (auto line : *lines) {
      // The line is cut at the colon before it is split, because the first counter may follow the
      // name without a blank. Received bytes are then column 0 and sent bytes column 8.
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto f = tokens(line.substr(colon + 1));
      if (f.size() < 9) continue;
      auto rx = u64(f[0]), tx = u64(f[8]);
      if (rx && tx) out.networks.push_back({std::string(trim(line.substr(0, colon))), *rx, *tx});
    }
  }
  if (const Lines* lines = s.find("@darwin_net")) {
    // Column positions come from the header row, so data rows before a usable header are ignored.
    std::optional<std::size_t> ibytes, obytes;
    std::size_t header_tokens = 0;
    bool address = false;
    std::set<std::string, std::less<>> seen;
    for (auto line : *lines) {
      auto t = tokens(line);
      if (!t.empty() && t[0] == "Name") {
        std::optional<std::size_t> in, outb;
        bool has_address = false;
        for (std::size_t i = 0; i < t.size(); ++i) {
          if (t[i] == "Ibytes" && !in) in = i;
          if (t[i] == "Obytes" && !outb) outb = i;
          if (t[i] == "Address") has_address = true;
        }
        if (in && outb) {
          ibytes = in;
          obytes = outb;
          address = has_address;
          header_tokens = t.size();
        }
        continue;
      }
      if (!ibytes) continue;
      // A row without an address has one token fewer than the header, which moves the later
      // columns one place left. With 11 header tokens and Ibytes at 6, a row of 10 tokens is read
      // at 5.
      const std::size_t shift = (address && t.size() + 1 == header_tokens) ? 1 : 0;
      // The positions are unsigned, so subtracting a larger shift would wrap.
      if (*ibytes < shift || *obytes < shift) continue;
      const std::size_t in = *ibytes - shift, outb = *obytes - shift;
      if (in >= t.size() || outb >= t.size()) continue;
      // Only the link-level row of an interface is used; its other address rows would list the
      // same interface again.
      bool link = false;
      for (auto token : t)
        if (token.size() > 5 && token.starts_with("<Link#")) link = true;
      if (!link || t.empty()) continue;
      if (seen.contains(t[0])) continue;
      auto rx = u64(t[in]), tx = u64(t[outb]);
      if (rx && tx) {
        out.networks.push_back({std::string(t[0]), *rx, *tx});
        // The name is recorded only after both counters were read, so an unreadable row does not
        // block a later one.
        seen.emplace(t[0]);
      }
    }
  }
}

std::optional<std::uint64_t> resident(std::string_view pages, std::optional<std::uint64_t> page) {
  auto n = u64(trim(pages));
  if (!n || !page) return std::nullopt;
  return saturating_mul(*n, *page);
}

// Lets one unreadable part of the collector's CPU sum count as zero and keeps the rest.
double real_or_zero(std::string_view s) {
  auto v = real(s);
  return v ? *v : 0.0;
}

// Collects the collector's own usage and the process lists from the sections present, then
// attaches user names. CPU time from stat lines needs hz, and resident memory there needs the page
// size; without them those fields stay unset.
void read_processes(const Sections& s, Sample& out, std::optional<double> hz, std::optional<std::uint64_t> page) {
  if (auto line = s.first("@collector")) out.collector_pid = u32(*line);
  if (auto line = s.first("@collector_stat")) {
    // The command name stands in parentheses and may itself contain blanks or parentheses, so the
    // fields are counted from the last ") ". Token 0 after it is field 3 of the Linux stat line,
    // which puts user time at token 11 and resident pages at token 21.
    if (auto at = line->rfind(") "); at != std::string_view::npos) {
      auto t = tokens(line->substr(at + 2));
      if (t.size() >= 22) {
        // Ticks divided by hz give seconds. Tokens 13 and 14 add the time of children already
        // waited for.
        if (hz)
          out.collector_cpu_seconds =
              (real_or_zero(t[11]) + real_or_zero(t[12]) + real_or_zero(t[13]) + real_or_zero(t[14])) / *hz;
        out.collector_rss = resident(t[21], page);
      }
    }
  }
  if (const Lines* lines = s.find("@process")) {
    for (auto line : *lines) {
      auto open = line.find('(');
      auto close = line.rfind(") ");
      // The name runs from the first '(' to the last ") ", so "42 (a) b) S" names process 42 "a)
      // b".
      if (open == std::string_view::npos || close == std::string_view::npos || open >= close) continue;
      auto pid = u32(trim(line.substr(0, open)));
      if (!pid) continue;
      auto t = tokens(line.substr(close + 2));
      if (t.size() < 22) continue;
      Process p;
      p.pid = *pid;
      p.name = first_characters(line.substr(open + 1, close - open - 1), 128);
      if (hz) {
        auto user = real(t[11]), system = real(t[12]);
        if (user && system) p.cpu_seconds = (*user + *system) / *hz;
      }
      p.rss = resident(t[21], page);
      p.start = std::string(t[19]);
      p.threads = u32(t[17]);
      out.processes.push_back(std::move(p));
    }
  }
  if (const Lines* lines = s.find("@ps_v2")) {
    // The limit counts lines looked at, including those rejected below.
    std::size_t looked = 0;
    for (auto line : *lines) {
      if (looked++ == 768) break;
      auto t = tokens(line);
      if (t.size() < 9) continue;
      auto pid = u32(t[0]);
      if (!pid) continue;
      Process p;
      p.pid = *pid;
      // The start time spans tokens 1 to 5 and is kept as text.
      p.start = join(t, 1, 6);
      std::string_view time = t[6];
      // The time has the form [days-][hours:]minutes:seconds. In "2-03:04:05" the loop folds 3,
      // then 184, then 11045, and two days add 172800, giving 183845 seconds. An unreadable part
      // leaves cpu_seconds unset but keeps the process.
      double days = 0;
      bool readable = true;
      if (auto dash = time.find('-'); dash != std::string_view::npos) {
        auto d = real(time.substr(0, dash));
        if (d)
          days = *d;
        else
          readable = false;
        time = time.substr(dash + 1);
      }
      double total = 0;
      std::size_t at = 0;
      while (readable) {
        auto colon = time.find(':', at);
        auto part = real(time.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (!part) {
          readable = false;
          break;
        }
        total = total * 60 + *part;
        if (colon == std::string_view::npos) break;
        at = colon + 1;
      }
      if (readable) p.cpu_seconds = total + days * 86400;
      if (auto rss = u64(trim(t[7]))) p.rss = kilobytes(*rss);
      p.name = join(t, 8, t.size());
      out.processes.push_back(std::move(p));
    }
  }
  // A shorter form with no start or CPU time: the pid is token 0, the resident size in kilobytes
  // token 2, and the name everything from token 3.
  if (const Lines* lines = s.find("@ps")) {
    std::size_t looked = 0;
    for (auto line : *lines) {
      if (looked++ == 768) break;
      auto t = tokens(line);
      if (t.size() < 4) continue;
      auto pid = u32(t[0]);
      if (!pid) continue;
      Process p;
      p.pid = *pid;
      if (auto rss = u64(trim(t[2]))) p.rss = kilobytes(*rss);
      p.name = join(t, 3, t.size());
      out.processes.push_back(std::move(p));
    }
  }
  if (const Lines* lines = s.find("@process_user")) {
    std::unordered_map<std::uint32_t, std::string> users;
    for (auto line : *lines) {
      auto trimmed = trim(line);
      std::size_t gap = 0;
      while (gap < trimmed.size() && !space(trimmed[gap])) ++gap;
      // No blank after the pid means the line carries no user.
      if (gap == trimmed.size()) continue;
      auto pid = u32(trimmed.substr(0, gap));
      if (!pid) continue;
      users[*pid] = std::string(trim(trimmed.substr(gap)));
    }
    // This must run after all process lists are read. Once the section is present, a process it
    // does not list has its user cleared.
    for (auto& p : out.processes) {
      auto it = users.find(p.pid);
      if (it != users.end())
        p.user = it->second;
      else
        p.user.reset();
    }
  }
}

void read_devices(const Sections& s, Sample& out) {
  // Names the columns to read in one disk counter section and the bytes that one unit of its
  // counters stands for.
  struct Form {
    std::string_view section;
    std::size_t name, read, write;
    std::uint64_t unit;
  };
  // The first form follows the Linux diskstats columns, which count sectors of 512 bytes; the
  // second already holds bytes. A read count of 8 thus becomes 4096 in the first and stays 8 in
  // the second.
  for (const Form form : {Form{"@disk_io", 2, 5, 9, 512}, Form{"@disk_io_bytes", 0, 1, 2, 1}}) {
    const Lines* lines = s.find(form.section);
    if (!lines) continue;
    // Duplicates are looked for within one section only, and the first readable line for a name
    // wins.
    std::set<std::string, std::less<>> seen;
    std::size_t looked = 0;
    for (auto line : *lines) {
      if (looked++ == 64) break;
      auto t = tokens(line);
      // Checking against the highest column used makes the three index reads below valid.
      if (t.size() <= std::max({form.name, form.read, form.write})) continue;
      auto read = u64(t[form.read]), write = u64(t[form.write]);
      if (!read || !write || seen.contains(t[form.name])) continue;
      seen.emplace(t[form.name]);
      out.disk_io.push_back(
          {std::string(t[form.name]), saturating_mul(*read, form.unit), saturating_mul(*write, form.unit)});
    }
  }
  if (const Lines* lines = s.find("@disk")) {
    std::set<std::string, std::less<>> seen;
    for (auto line : *lines) {
      auto t = tokens(line);
      if (t.size() < 6) continue;
      auto total = u64(t[1]), used = u64(t[2]), available = u64(t[3]);
      if (!total || !used || !available) continue;
      // The mount path is the last column and may contain blanks, so all tokens from 5 on belong
      // to it. A heading row has already been dropped because its size columns are not numbers.
      std::string path = join(t, 5, t.size());
      if (seen.contains(path)) continue;
      seen.insert(path);
      // Available is passed before used, the reverse of the column order.
      out.disks.push_back({std::move(path), kilobytes(*total), kilobytes(*available), kilobytes(*used)});
    }
  }
}

}  // namespace

// Fails in two cases only: no "@end" line, or no operating system name. Other missing sections
// leave their fields empty or at a default.
std::expected<Sample, std::string> parse_unix(std::string_view frame) {
  const Lines lines = split_lines(frame);
  // A frame that was cut off must not pass for a full sample, so the marker is checked before
  // anything is read.
  bool ended = false;
  for (auto line : lines)
    if (trim_end(line) == "@end") ended = true;
  if (!ended) return std::unexpected(std::string("Incomplete monitor frame"));
  const Sections s = sections_of(lines);

  Sample out;
  // The default, replaced at the end if a @scope line points to a container.
  out.scope = "visible_system";
  auto os = s.first("@os");
  if (!os || os->empty()) return std::unexpected(std::string("Missing monitor OS"));
  out.os = std::string(*os);
  out.arch = std::string(s.first("@arch").value_or(""));
  out.release = std::string(s.first("@release").value_or(""));
  if (auto cores = s.first("@cores")) out.cores = u32(trim(*cores));

  read_cpu(s, out);
  std::optional<std::uint64_t> page;
  if (auto line = s.first("@page")) page = u64(trim(*line));
  read_memory(s, out, page);
  read_uptime(s, out);
  if (auto line = s.first("@load")) {
    // Works on a copy because the frame is read-only. Commas and braces become blanks, so "{ 0.52
    // 0.40 0.31 }" and "0.52, 0.40, 0.31" give the same three numbers.
    std::string text(*line);
    for (char& c : text)
      if (c == ',' || c == '{' || c == '}') c = ' ';
    auto n = numbers(text);
    if (n.size() > 3) n.resize(3);
    out.load = std::move(n);
  }
  read_networks(s, out);
  // Tick counts are divided by this rate, so zero, negative or unreadable values leave it unset.
  std::optional<double> hz;
  if (auto line = s.first("@hz")) {
    if (auto v = real(*line); v && *v > 0) hz = v;
  }
  read_processes(s, out, hz, page);
  read_devices(s, out);
  if (auto line = s.first("@hardware"); line && !line->empty()) out.hardware = std::string(*line);
  // Each line of @partial is passed on unchanged as a warning.
  if (const Lines* lines = s.find("@partial"))
    for (auto line : *lines) out.warnings.emplace_back(line);
  if (const Lines* lines = s.find("@scope")) {
    for (auto line : *lines) {
      // One line containing any of these words is enough, whatever the other lines say.
      if (line.find("container") != std::string_view::npos || line.find("docker") != std::string_view::npos ||
          line.find("kubepods") != std::string_view::npos) {
        out.scope = "container";
      }
    }
  }
  return out;
}

}  // namespace tarno::core::monitor::parser
