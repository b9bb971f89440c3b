/*
 * Turns JSON request parameters into checked values for Redis commands, and picks apart replies
 * and typed command lines. Some parameter readers look values up through find(), which treats JSON
 * null as missing, others through member(), which hands the null back. decimal() is the common
 * number parser beneath the cursor, database and keyspace readers. Bad input comes back as the
 * shared input() error or as an empty optional. No state is kept between calls, and several
 * results are pointers into the arguments.
 */
#include "tarno/core/redis/commands.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/errors.hpp"

namespace tarno::core::redis {

wire::Command args(std::initializer_list<std::string_view> items) {
  wire::Command command;
  command.reserve(items.size());
  for (auto item : items) command.emplace_back(item);
  return command;
}

namespace commands {
namespace {

// The pointer refers into params, so it must not outlive or survive a change to that object.
const Params* find(const Params& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

wire::Command one(std::string_view name, std::string argument) {
  wire::Command command;
  command.emplace_back(name);
  command.push_back(std::move(argument));
  return command;
}

void append(wire::Command& command, std::initializer_list<std::string_view> items) {
  for (auto item : items) command.emplace_back(item);
}

// Pairs up a flat name, value, name, value list. A last item without a partner is left out, so
// five items give two pairs. The pointers refer into items, which must stay alive and unchanged
// while the pairs are used.
std::vector<std::pair<const wire::Reply*, const wire::Reply*>> kv(const std::vector<wire::Reply>& items) {
  std::vector<std::pair<const wire::Reply*, const wire::Reply*>> pairs;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) pairs.emplace_back(&items[i], &items[i + 1]);
  return pairs;
}

// One leading plus sign is accepted; empty text, a sign alone, any other character or a number
// above max gives nullopt. max must be at least 9, otherwise max - digit below could wrap around.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next step can neither pass max nor overflow. With max
    // 4294967295 and value 429496729, a digit 5 gives the limit 429496729 and passes, while a
    // digit 6 gives 429496728 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::string, protocol::RpcError> text(const Params& params, std::string_view name, std::size_t max) {
  const Params* value = find(params, name);
  // The size limit counts bytes, not characters.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().size() > max)
    return std::unexpected(input());
  return value->get<std::string>();
}

std::expected<std::string, protocol::RpcError> nonempty(const Params& params, std::string_view name) {
  auto value = text(params, name, 1024);
  if (value && value->empty()) return std::unexpected(input());
  return value;
}

std::expected<std::string, protocol::RpcError> cursor(const Params& params) {
  const Params* value = find(params, "cursor");
  // A missing, null or non-string cursor starts a scan from the beginning. A string has to parse
  // as a 64-bit number, but is returned in its own spelling.
  if (!value || !value->is_string()) return std::string("0");
  const auto& text = value->get_ref<const std::string&>();
  if (!decimal(text, std::numeric_limits<std::uint64_t>::max())) return std::unexpected(input());
  return text;
}

std::uint64_t offset(const Params& params) {
  const Params* value = find(params, "offset");
  if (!value) return 0;
  // The unsigned test comes first because is_number_integer() is also true for unsigned values,
  // and one beyond the signed range would read as negative. Large offsets are clamped, so
  // 3000000000 becomes 2147483647; negative or non-integer values count as 0 rather than as an
  // error.
  if (value->is_number_unsigned()) return std::min<std::uint64_t>(value->get<std::uint64_t>(), 2'147'483'647);
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()), 2'147'483'647);
  return 0;
}

const Params* member(const Params& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

// Unlike offset(), this neither clamps nor invents a default, so the caller can tell a missing or
// unusable number from a real 0.
std::optional<std::uint64_t> whole_number(const Params& params, std::string_view name) {
  const Params* value = member(params, name);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_value(const Params& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_string()) return decimal(value.get_ref<const std::string&>(), std::numeric_limits<std::uint64_t>::max());
  return std::nullopt;
}

std::expected<void, protocol::RpcError> check_database(const Params& params, std::uint32_t current) {
  const Params* value = find(params, "database");
  if (!value) return {};
  // A string of digits is the same guard: "0" must not pass while 3 is
  // selected, or a write prepared for database 0 would land in 3.
  std::optional<std::uint64_t> named;
  // The comparison is by number, so "03" and 3 both match database 3.
  if (value->is_number_integer() || value->is_number_unsigned() || value->is_string()) named = unsigned_value(*value);
  if (named && *named != current)
    return std::unexpected(problem("redis_database_changed", "core.redis.database_changed"));
  return {};
}

// Reads a line such as "db3:keys=12,expires=0" as database 3 with 12 keys. Whatever follows the
// first comma is ignored, and a line of another shape gives nullopt.
std::optional<KeyspaceEntry> keyspace_line(std::string_view line) {
  if (line.size() < 2 || !line.starts_with("db")) return std::nullopt;
  const auto colon = line.find(':', 2);
  if (colon == std::string_view::npos) return std::nullopt;
  auto database = decimal(line.substr(2, colon - 2), std::numeric_limits<std::uint32_t>::max());
  if (!database) return std::nullopt;
  auto rest = line.substr(colon + 1);
  if (rest.size() < 5 || !rest.starts_with("keys=")) return std::nullopt;
  rest.remove_prefix(5);
  auto keys = decimal(rest.substr(0, rest.find(',')), std::numeric_limits<std::uint64_t>::max());
  if (!keys) return std::nullopt;
  return KeyspaceEntry{static_cast<std::uint32_t>(*database), *keys};
}

std::vector<KeyspaceEntry> keyspace(const wire::Reply& reply) {
  std::vector<KeyspaceEntry> entries;
  std::string_view text = reply.string();
  while (!text.empty()) {
    // Without a further line feed the rest of the text is the last line, and text becomes empty to
    // end the loop. Lines that keyspace_line() does not recognise, such as a "# Keyspace" heading,
    // are passed over.
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto entry = keyspace_line(line)) entries.push_back(*entry);
  }
  return entries;
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Words by POSIX shell quoting: single quotes keep everything, double
// quotes let a backslash escape only $ ` " \ and a newline, a backslash
// outside quotes escapes any character and joins lines.
std::optional<std::vector<std::string>> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (blank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      word.clear();
      in_word = false;
    } else if (c == '\\') {
      if (i + 1 == line.size()) return std::nullopt;
      ++i;
      // An escaped newline adds nothing and does not start a word by itself.
      if (line[i] != '\n') {
        word += line[i];
        in_word = true;
      }
    } else if (c == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      // Set even when nothing was appended, so that '' yields an empty word instead of vanishing.
      in_word = true;
      i = close;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        const char d = line[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < line.size()) {
          const char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\' || e == '\n') {
            ++i;
            if (e != '\n') word += e;
            continue;
          }
        }
        // A backslash before any other character is kept, so "a\d" stays four characters without
        // its quotes minus none dropped: a, the backslash and d.
        word += d;
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace commands
}  // namespace tarno::core::redis
