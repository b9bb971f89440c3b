/*
 * Turns the lines of an SSH client configuration into one import item per literal Host alias.
 * parse_lines sorts the lines into blocks, indexes the blocks by pattern, bounds the total
 * matching work and then has build_item apply the fitting blocks to each alias in file order. The
 * first value of a keyword wins, so block order must be kept throughout. Most problems are
 * recorded as issues on the items, and exceeded limits come back as a single item that carries an
 * issue.
 */
#include "tarno/core/config/ssh_config.hpp"
#include "tarno/text/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tarno::core::config {
namespace {

namespace localization = protocol::localization;

struct Entry {
  std::string keyword;  // as written
  std::string value;
  std::string source;
};

// One Host section. Its patterns decide which aliases receive its entries, and the entries stay in
// file order.
struct Block {
  std::vector<std::string> patterns;
  std::vector<Entry> entries;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

bool is_wildcard(std::string_view pattern) { return pattern.find_first_of("!*?") != std::string_view::npos; }

std::string join(std::span<const std::string> pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += ' ';
    out += pieces[i];
  }
  return out;
}

// The value of a ProxyCommand line as written: shell syntax is the
// command's own, so quotes, backslashes and "#" stay.
std::string raw_proxy_command(std::string_view line) {
  // Advances by whole UTF-8 scalars, so that multi-byte white space is skipped too and no
  // character is cut in half.
  const auto skip_space = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t next = i;
      if (!protocol::text::is_white_space(text::utf8::next_scalar(s, next))) break;
      i = next;
    }
    return s.substr(i);
  };
  line = skip_space(line);
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t next = i;
    const char32_t c = text::utf8::next_scalar(line, next);
    if (c == U'=' || protocol::text::is_white_space(c)) break;
    i = next;
  }
  line = skip_space(line.substr(i));
  // One "=" belongs to the configuration syntax and a second one to the command. "ProxyCommand =
  // ssh -W %h:%p gw" yields "ssh -W %h:%p gw".
  if (line.starts_with('=')) line.remove_prefix(1);
  return std::string(protocol::text::trim(line));
}

// Replaces in one pass from left to right, without scanning inserted text again. from must not be
// empty, or the position would never advance.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto found = s.find(from, pos);
    if (found == std::string::npos) break;
    out.append(s, pos, found - pos);
    out += to;
    pos = found + from.size();
  }
  out.append(s, pos);
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it, and a zero factor is kept away from
  // the division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

bool block_applies(const Block& block, std::string_view alias) {
  // Negated patterns are tested first because one match vetoes the block wherever it stands. "Host
  // *.lan !db.lan" applies to web.lan but not to db.lan. A block with only negated patterns
  // applies to nothing.
  for (const auto& p : block.patterns) {
    if (p.starts_with('!') && host_pattern_matches(std::string_view(p).substr(1), alias)) return false;
  }
  for (const auto& p : block.patterns) {
    if (!p.starts_with('!') && host_pattern_matches(p, alias)) return true;
  }
  return false;
}

// candidates must be in ascending file order, because applied lets only the first entry of a
// keyword through.
ImportItem build_item(const std::string& alias, const std::vector<Block>& blocks,
                      const std::vector<std::size_t>& candidates, const std::optional<std::string>& user) {
  ImportItem item;
  item.host = protocol::HostProfile::create(alias, alias, "");
  std::unordered_set<std::string> applied;
  for (std::size_t b : candidates) {
    if (!block_applies(blocks[b], alias)) continue;
    for (const auto& entry : blocks[b].entries) {
      const std::string k = ascii_lower(entry.keyword);
      if (k == "proxycommand" || k == "proxyjump") {
        // The first of the two transports that applies excludes the other.
        if (!applied.insert("proxy_transport").second) continue;
      }
      if (applied.contains(k)) {
        // Other repeated keywords are dropped silently, but a second IdentityFile is reported with
        // its source.
        if (k == "identityfile")
          item.issue(
              localization::message("core.source.multiple.identityfile.entries.cannot.be.33a22b72", {entry.source}));
        continue;
      }
      applied.insert(k);
      // apply knows nothing of line sources, so the issues it adds are found by index and
      // completed here. This needs issues and issue_messages to stay parallel, and the display
      // text must be rendered again once the context is set.
      const std::size_t before = item.issues.size();
      apply(item, entry.keyword, entry.value);
      for (std::size_t i = before; i < item.issues.size(); ++i) {
        item.issue_messages[i].context = entry.source;
        item.issues[i] = item.issue_messages[i].display();
      }
    }
  }
  // An explicit User entry takes precedence over the fallback user.
  if (item.host.username.empty() && user) item.host.username = *user;
  // HostName may refer to the alias: "%h.example.com" for alias web becomes "web.example.com".
  item.host.address = replace_all(replace_all(std::move(item.host.address), "%h", alias), "%%", "%");
  if (alias == kExplicitAliasRequired)
    item.issue(localization::message("core.wildcards.cannot.enumerate.hosts.add.an.dc8f882b"));
  return item;
}

}  // namespace

// Splits a line into words with quotes, backslashes and comments resolved. A backslash keeps the
// next character literally, even inside quotes, and an unquoted "#" ends the line even within a
// word. Empty words, including "", are dropped.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  bool pending = false;
  const auto complete = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t start = i;
    const char32_t c = text::utf8::next_scalar(line, i);
    const std::string_view bytes = line.substr(start, i - start);
    if (pending) {
      current += bytes;
      pending = false;
    } else if (c == U'\\') {
      pending = true;
    } else if (quote != 0) {
      if (c == static_cast<char32_t>(quote)) {
        quote = 0;
      } else {
        current += bytes;
      }
    } else if (c == U'"' || c == U'\'') {
      quote = static_cast<char>(c);
    } else if (c == U'#') {
      // Leaves the loop with the current word still open; the complete() after it stores it.
      break;
    } else if (protocol::text::is_white_space(c) || (c == U'=' && out.size() < 2)) {
      complete();
    } else {
      current += bytes;
    }
  }
  // An open quote or a trailing backslash makes the whole line the value of a made-up keyword.
  // apply does not know that keyword, so it surfaces as an issue on the hosts concerned.
  if (quote != 0 || pending) return {"invalid_syntax", std::string(line)};
  complete();
  return out;
}

// Matches without recursion by remembering just the latest "*". On a mismatch that star takes one
// more byte and matching resumes behind it. For "*ab" on "aab", the "b" fails at the second "a",
// the star takes the first "a", and "ab" then fits. Letters compare without ASCII case, and "?"
// stands for one byte.
bool host_pattern_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The returned views point into text, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::vector<ImportItem> import_limit() {
  ImportItem item;
  item.host = protocol::HostProfile::create("Configuration exceeds limits", "invalid", "");
  // The issue makes prepare_import refuse this item if it is selected.
  item.issue(localization::message("core.ssh.configuration.limits.128.files.4.3df0ce65"));
  std::vector<ImportItem> result;
  result.push_back(std::move(item));
  return result;
}

std::vector<ImportItem> parse_ssh_config(std::string_view text) {
  if (text.size() > kMaxConfigBytes) return import_limit();
  // Counted before anything is split, so a huge text costs one pass.
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a newline counts too, which matches what split_lines returns.
  if (!text.empty() && !text.ends_with('\n')) ++lines;
  if (lines > kMaxConfigLines) return import_limit();
  std::vector<NumberedLine> numbered;
  numbered.reserve(lines);
  std::size_t number = 0;
  for (std::string_view line : split_lines(text))
    numbered.push_back({"text:" + std::to_string(++number), std::string(line)});
  return parse_lines(numbered);
}

std::vector<ImportItem> parse_lines(std::span<const NumberedLine> lines) {
  // Block 0 takes the entries before the first Host line and applies to every alias.
  std::vector<Block> blocks(1);
  blocks[0].patterns = {"*"};
  std::size_t current = 0;
  std::vector<std::string> aliases;
  std::unordered_set<std::string> lowered_aliases;

  for (const auto& line : lines) {
    std::vector<std::string> w = words(line.text);
    if (w.empty()) continue;
    const std::string keyword = ascii_lower(w[0]);
    const std::span<const std::string> rest = std::span<const std::string>(w).subspan(1);
    if (keyword == "match") {
      // Match is not supported; every host learns that from its own item.
      const std::string value = join(rest);
      // Block 0 is among these blocks, so the resulting issue reaches every alias. The current
      // block stays open, and lines after Match are still added to it.
      for (auto& block : blocks) block.entries.push_back({"Match", value, line.source});
    } else if (keyword == "host") {
      Block block;
      block.patterns.assign(rest.begin(), rest.end());
      for (const auto& pattern : block.patterns) {
        if (is_wildcard(pattern)) continue;
        // Aliases that differ only in ASCII case count as one, and the first spelling is kept. The
        // limit below is therefore not used up by duplicates.
        if (lowered_aliases.contains(ascii_lower(pattern))) continue;
        if (aliases.size() == kMaxAliases) return import_limit();
        lowered_aliases.insert(ascii_lower(pattern));
        aliases.push_back(pattern);
      }
      blocks.push_back(std::move(block));
      current = blocks.size() - 1;
    } else {
      // A proxy command is taken from the raw line, since words() has already removed its quotes
      // and backslashes.
      std::string value = keyword == "proxycommand" ? raw_proxy_command(line.text) : join(rest);
      blocks[current].entries.push_back({std::move(w[0]), std::move(value), line.source});
    }
  }

  // With no literal alias but some settings, a placeholder alias carries them, and build_item adds
  // an issue that asks for an explicit host.
  if (aliases.empty()) {
    const bool any_entry = std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return !b.entries.empty(); });
    if (!any_entry) return {};
    aliases.emplace_back(kExplicitAliasRequired);
  }

  // Indexes blocks so that an alias visits only those that may fit. One wildcard or negated
  // pattern puts the whole block in the wildcard list.
  std::vector<std::size_t> wildcard;
  std::unordered_map<std::string, std::vector<std::size_t>> literal;
  std::size_t most_entries = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& patterns = blocks[b].patterns;
    most_entries = std::max(most_entries, blocks[b].entries.size());
    if (patterns.empty()) continue;
    if (std::any_of(patterns.begin(), patterns.end(), [](const std::string& p) { return is_wildcard(p); })) {
      wildcard.push_back(b);
      continue;
    }
    for (const auto& p : patterns) {
      auto& list = literal[ascii_lower(p)];
      // Block numbers only grow, so comparing with the last one is enough to list "Host web WEB"
      // once.
      if (list.empty() || list.back() != b) list.push_back(b);
    }
  }

  // Every alias's work is (candidate blocks) × (entries per block), bounded
  // before any of it is done.
  const std::uint64_t per_block = static_cast<std::uint64_t>(most_entries) + 1;
  std::uint64_t budget = 0;
  for (const auto& alias : aliases) {
    const auto it = literal.find(ascii_lower(alias));
    const std::uint64_t blocks_for_alias = (it == literal.end() ? 0 : it->second.size()) + wildcard.size();
    budget = saturating_add(budget, saturating_mul(blocks_for_alias, per_block));
  }
  if (budget > kMatchBudget) return import_limit();

  std::optional<std::string> user;
  if (const char* env = std::getenv("USER"); env != nullptr && text::utf8::valid(env)) user = env;

  std::vector<ImportItem> items;
  items.reserve(aliases.size());
  for (const auto& alias : aliases) {
    std::vector<std::size_t> candidates = wildcard;
    if (auto it = literal.find(ascii_lower(alias)); it != literal.end()) {
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
      // Restores file order after joining the two lists; without it a later block could win over
      // an earlier one.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    items.push_back(build_item(alias, blocks, candidates, user));
  }
  return items;
}

}  // namespace tarno::core::config
