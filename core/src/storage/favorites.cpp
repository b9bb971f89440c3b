// The favorites table: its reader, the edits and the command rule.
#include "tarno/core/storage/favorites.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "store_impl.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::favorites {
namespace {

// Both ends are inclusive, so a single code point is a range whose two ends are equal, as with
// U+00AD.
struct Range {
  char32_t first;
  char32_t last;
};

// General category Cf (format), Unicode 15.
constexpr std::array<Range, 21> kFormat{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// Scans the whole table, so the ranges need no particular order for the result. U+200D, for
// example, matches through the range 0x200B to 0x200F.
bool format_character(char32_t c) {
  return std::any_of(kFormat.begin(), kFormat.end(), [c](Range r) { return c >= r.first && c <= r.last; });
}

// Zl, Zp, Cc or Cf: anything that would break the command over lines or
// hide part of it.
bool breaks_line(char32_t c) {
  return c == 0x2028 || c == 0x2029 || protocol::text::is_control(c) || format_character(c);
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Why a text is not a UUID, worded after the usual UUID parser.
std::string uuid_problem(std::string_view text) {
  // Called once parsing has already failed, so it returns a message on each path. One wrapper, the
  // urn prefix or a pair of braces, is stripped first, and `offset` remembers its leading part so
  // that positions still refer to the text as given.
  std::string_view body = text;
  std::size_t offset = 0;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  // Counts characters, while `i` counts bytes; the two part ways after a multi-byte character. For
  // "urn:uuid:12g" it starts at 9, reaches 11 after the two digits, and the message names position
  // 12.
  std::size_t position = offset;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t at = i;
    const char32_t c = text::utf8::next_scalar(body, i);
    // The range test must come before the narrowing cast. Without it U+0141 could be cut down to
    // 0x41 and pass as the digit A.
    if (c != U'-' && !(c < 0x80 && hex_digit(static_cast<char>(c)))) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(body.substr(at, i - at)) + "` at " + std::to_string(position + 1);
    }
    ++position;
  }
  // Only hex digits and hyphens get this far, so the fault is in the length or the grouping, and
  // the byte count equals the character count.
  if (body.find('-') == std::string_view::npos)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(body.size());
  return "invalid group layout: expected 8-4-4-4-12 hex digits between hyphens";
}

}  // namespace

// Returns the parsed value formatted anew, not the caller's text, so that spellings the parser
// treats as equal give one id. The upsert and the delete below match on that text.
std::expected<std::string, std::string> read_uuid(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::texts::invalid_type(value, "a formatted UUID string"));
  const auto& text = value.get_ref<const std::string&>();
  const auto uuid = platform::parse_uuid(text);
  if (!uuid) return std::unexpected("UUID parsing failed: " + uuid_problem(text));
  return platform::format_uuid(*uuid);
}

// The limit counts bytes of UTF-8, not characters, and is tested first, which also bounds the scan
// that follows.
bool valid_command(std::string_view command) {
  if (command.size() > kMaxCommandBytes || protocol::text::is_blank(command)) return false;
  // The loop has no increment because next_scalar moves `i` past the character it reads.
  for (std::size_t i = 0; i < command.size();)
    if (breaks_line(text::utf8::next_scalar(command, i))) return false;
  return true;
}

json::Value list_value(const std::vector<Favorite>& list) { return json::to_value(list); }

}  // namespace tarno::core::favorites

namespace tarno::core::storage {
namespace {

using core::favorites::Favorite;

// The column order is tied to the indexes 0, 1 and 2 used in read().
constexpr std::string_view kRead = "SELECT id,title,command FROM favorites ORDER BY position";
// On a known id only the title and command are set, so an edited favorite keeps its position in
// the list.
constexpr std::string_view kSave =
    "INSERT INTO favorites (id,title,command) VALUES (?1,?2,?3)\n"
    "  ON CONFLICT(id) DO UPDATE SET title=excluded.title,command=excluded.command";
constexpr std::string_view kDelete = "DELETE FROM favorites WHERE id=?1";

// Every favorite in position order; a row whose id is not a UUID fails the
// whole read.
std::expected<std::vector<Favorite>, Error> read(sqlite::Connection& db) {
  auto stmt = db.cached(kRead);
  if (!stmt) return failed(stmt);
  std::vector<Favorite> list;
  for (;;) {
    // A step has three outcomes: an error, false once the rows are used up, which is the normal
    // way out of the loop, and true for a row.
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) return list;
    auto id = stmt->text(0);
    if (!id) return failed(id);
    const auto uuid = platform::parse_uuid(*id);
    if (!uuid) return std::unexpected(Error("Error converting column 0: the stored favorite id is not a UUID"));
    auto title = stmt->text(1);
    if (!title) return failed(title);
    auto command = stmt->text(2);
    if (!command) return failed(command);
    list.push_back(Favorite{platform::format_uuid(*uuid), std::string(*title), std::string(*command)});
  }
}

// Any operation other than remove is a save, which both adds and edits. The number of deleted rows
// is not looked at, so removing an unknown id is no error.
std::expected<void, Error> apply(sqlite::Connection& db, const FavoriteEdit& edit) {
  if (edit.op == FavoriteEdit::Op::remove) {
    auto stmt = db.cached(kDelete);
    if (!stmt) return failed(stmt);
    if (auto b = stmt->bind_text(1, edit.favorite.id); !b) return b;
    return stmt->run();
  }
  auto stmt = db.cached(kSave);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, edit.favorite.id); !b) return b;
  if (auto b = stmt->bind_text(2, edit.favorite.title); !b) return b;
  if (auto b = stmt->bind_text(3, edit.favorite.command); !b) return b;
  auto done = stmt->run();
  // The id conflict is the upsert's own; what is left is the command's.
  if (!done && db.extended_code() == SQLITE_CONSTRAINT_UNIQUE)
    return std::unexpected(Error(protocol::RpcError::localized("duplicate", "favorites.duplicate")));
  return done;
}

}  // namespace

std::expected<std::vector<Favorite>, Error> list_favorites(const Store& store) {
  auto db = store.impl().read_db();
  return read(*db);
}

// The edit, the read back and the size check share one transaction. The limit can only be judged
// on the resulting list, and the check has to stay inside so that its error can still undo the
// edit.
std::expected<std::vector<Favorite>, Error> edit_favorites(Store& store, const FavoriteEdit& edit) {
  auto db = store.impl().write_db();
  return in_transaction(*db, [&]() -> std::expected<std::vector<Favorite>, Error> {
    if (auto applied = apply(*db, edit); !applied) return std::unexpected(std::move(applied.error()));
    auto list = read(*db);
    if (!list) return list;
    // Measures the JSON text, so member names, quotes and escapes count towards the limit too. A
    // list of exactly the limit passes.
    if (json::write(*list).size() > core::favorites::kMaxListBytes)
      return std::unexpected(Error(protocol::RpcError("resource_limit", "Command favorites exceed the storage limit")));
    return list;
  });
}

}  // namespace tarno::core::storage
