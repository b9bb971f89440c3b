// The desktop's CSV files: strict Base64, then the record grammar (quoted
// fields with doubled quotes, empty unquoted fields as NULL, CR LF, LF or
// CR line ends) within 1 MiB, 5,000 rows and 256 fields.
#include <algorithm>
#include <set>

#include "tarno/core/database/rows.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::database::desktop_database {
namespace {

using protocol::RpcError;
using protocol::database::Cell;

// Base64 turns each 3 bytes into 4 characters, so 1,048,576 bytes need 349,526 groups, which is
// 1,398,104 characters.
constexpr std::size_t kBase64Limit = 1'398'104;
constexpr std::size_t kBytes = 1'048'576;
constexpr std::size_t kRows = 5000;
constexpr std::size_t kFields = 256;

// The values index `kTexts` in `csv_error`, so both lists must keep the same order.
enum class Kind { size, malformed, headers, empty };

std::unexpected<RpcError> csv_error(Kind kind) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"database.csv_size", "The CSV must be at most 1 MiB with up to 5000 rows and 256 columns."},
      {"database.csv_malformed", "Check that the CSV is UTF-8 and every row matches the header."},
      {"database.csv_headers", "CSV headers must match unique columns in the selected table."},
      {"database.csv_empty", "The CSV contains no data rows."},
  };
  const auto& [key, text] = kTexts[static_cast<int>(kind)];
  RpcError error(key, std::string(text));
  error.data = nlohmann::json::object();
  error.data["i18n"] = protocol::localization::to_value({std::string(key), {}, std::string(text), std::nullopt});
  return std::unexpected(std::move(error));
}

// Reads the text once from front to back. `at_` only moves forward and is shared by all the
// methods, so `record()` must be called for the header before `rows()` reads the rest.
class Parser {
 public:
  // `clean`: the whole text is known to be UTF-8 without a NUL, and so is
  // each field, since every separator and quote is a single ASCII byte.
  Parser(std::string_view bytes, bool clean) : bytes_(bytes), clean_(clean) {}

  // Reads one record, or gives nullopt once the input is used up, so a line end after the last
  // record adds no row. Only malformed errors get a line number; size errors pass through as they
  // are. `line_` is fixed before reading, so a record with line ends inside quotes is reported
  // where it began.
  std::expected<std::optional<std::vector<Cell>>, RpcError> record() {
    if (at_ >= bytes_.size()) return std::nullopt;
    line_ = lines_ + 1;
    auto read = fields();
    if (!read && read.error().code == "database.csv_malformed")
      return std::unexpected(std::move(read.error()).with_data(nlohmann::json{{"line", line_}}));
    return read;
  }

  // An empty line is a record with one NULL cell: a row in a one-column file, but malformed where
  // the header has more fields.
  std::expected<std::vector<std::vector<Cell>>, RpcError> rows(std::size_t limit, std::size_t expected) {
    std::vector<std::vector<Cell>> out;
    width_ = expected;
    for (;;) {
      auto next = record();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return out;
      // Checked after a record was read, so exactly `limit` rows pass and only one more fails.
      if (out.size() >= limit) return csv_error(Kind::size);
      if ((*next)->size() != expected)
        return std::unexpected(csv_error(Kind::malformed).error().with_data(nlohmann::json{{"line", line_}}));
      out.push_back(std::move(**next));
    }
  }

 private:
  std::expected<std::optional<std::vector<Cell>>, RpcError> fields() {
    std::vector<Cell> fields;
    fields.reserve(width_);
    for (;;) {
      // Stops before the 257th field is read, so a very wide line never builds more than 256
      // cells.
      if (fields.size() == kFields) return csv_error(Kind::size);
      auto field = this->field();
      if (!field) return std::unexpected(std::move(field.error()));
      // Runs on the unquoted value, and only when the text as a whole failed the check. Testing
      // field by field lets the error name the line of the bad record.
      if (!clean_ && *field && (field->value().find('\0') != std::string::npos || !text::utf8::valid(**field)))
        return csv_error(Kind::malformed);
      fields.push_back(std::move(*field));
      if (at_ >= bytes_.size()) return fields;
      const char c = bytes_[at_];
      if (c == ',') {
        ++at_;
        // A comma as the last byte still opens a field: `a,` gives two cells, the second NULL.
        if (at_ >= bytes_.size()) {
          if (fields.size() == kFields) return csv_error(Kind::size);
          fields.emplace_back();
          return fields;
        }
        continue;
      }
      if (c == '\r') {
        ++at_;
        // CR LF is taken as one line end; otherwise the LF would be read as an empty record.
        if (at_ < bytes_.size() && bytes_[at_] == '\n') ++at_;
        ++lines_;
        return fields;
      }
      if (c == '\n') {
        ++at_;
        ++lines_;
        return fields;
      }
      // Reached only after a quoted field, as in `"a"b`, because an unquoted one stops at a
      // separator or the end.
      return csv_error(Kind::malformed);
    }
  }

  // Leaves `at_` just behind the field, on the separator or at the end. A quoted empty field gives
  // an empty string, while nothing between separators gives NULL.
  std::expected<Cell, RpcError> field() {
    if (at_ < bytes_.size() && bytes_[at_] == '"') {
      const std::size_t start = ++at_;
      // The closing quote first, so that the value is allocated once.
      std::size_t end = start;
      std::size_t doubled = 0;
      // For `"a""b"` the quote at 2 is followed by another, so the search resumes at 4 and finds
      // the closing quote at 5. With `start` 1 and one doubled quote, 5 - 1 - 1 reserves the three
      // bytes of `a"b`.
      for (;;) {
        const std::size_t quote = bytes_.find('"', end);
        if (quote == std::string_view::npos) {
          count_lines(start, bytes_.size());
          at_ = bytes_.size();
          return csv_error(Kind::malformed);
        }
        if (quote + 1 < bytes_.size() && bytes_[quote + 1] == '"') {
          ++doubled;
          end = quote + 2;
          continue;
        }
        end = quote;
        break;
      }
      // Line ends inside a quoted field still count as lines of the file.
      count_lines(start, end);
      std::string value;
      value.reserve(end - start - doubled);
      for (std::size_t from = start; from < end;) {
        // Each quote before `end` is the first of a pair, so one is written and both are skipped.
        const std::size_t quote = std::min(bytes_.find('"', from), end);
        value.append(bytes_.data() + from, quote - from);
        if (quote == end) break;
        value += '"';
        from = quote + 2;
      }
      at_ = end + 1;
      return Cell(std::move(value));
    }
    const std::size_t begin = at_;
    while (at_ < bytes_.size() && bytes_[at_] != ',' && bytes_[at_] != '\r' && bytes_[at_] != '\n') {
      if (bytes_[at_] == '"') return csv_error(Kind::malformed);
      ++at_;
    }
    // Made in place: GCC 12 takes a returned Cell() for an unset string.
    if (at_ == begin) return std::expected<Cell, RpcError>(std::in_place);
    return Cell(std::string(bytes_.substr(begin, at_ - begin)));
  }

  // A CR directly before an LF is left for the LF to count, so CR LF adds one line.
  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (bytes_[i] == '\n' || (bytes_[i] == '\r' && (i + 1 >= bytes_.size() || bytes_[i + 1] != '\n'))) ++lines_;
  }

  std::string_view bytes_;
  bool clean_ = false;
  std::size_t at_ = 0;
  std::size_t lines_ = 0;  // line ends passed
  std::size_t line_ = 0;   // where the record being read began
  std::size_t width_ = 0;  // the header's fields, once it is read
};

}  // namespace

// The length is checked before any decoding work. The second size check is still needed, because
// 349,526 full groups hold 1,048,578 bytes, two over the limit.
std::expected<std::string, RpcError> decode_csv(std::string base64) {
  if (base64.size() > kBase64Limit) return csv_error(Kind::size);
  if (!text::base64::decode_in_place(base64)) return csv_error(Kind::malformed);
  if (base64.size() > kBytes) return csv_error(Kind::size);
  return base64;
}

// A bad header fails the call, but a bad row is kept in `rows_error` beside the header. That way
// `match_csv` can report a wrong column name before a broken row.
std::expected<CsvFile, RpcError> read_csv(std::string_view bytes) {
  if (bytes.size() > kBytes) return csv_error(Kind::size);
  if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
  Parser parser(bytes, bytes.find('\0') == std::string_view::npos && text::utf8::valid(bytes));
  auto header = parser.record();
  if (!header) return std::unexpected(std::move(header.error()));
  if (!*header) return csv_error(Kind::headers);
  CsvFile file;
  file.header = std::move(**header);
  auto rows = parser.rows(kRows, file.header.size());
  if (rows)
    file.rows = std::move(*rows);
  else
    file.rows_error = std::move(rows.error());
  return file;
}

// Header names must match table columns exactly, each at most once and none NULL; table columns
// left out of the header are accepted. Names are returned in the file's order, which is also the
// order of the cells in each row. Header faults are reported first, then the stored row error,
// then a file without rows.
std::expected<std::pair<std::vector<std::string>, std::vector<std::vector<Cell>>>, RpcError> match_csv(
    CsvFile file, const std::vector<std::string>& table_columns) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  const std::set<std::string> known(table_columns.begin(), table_columns.end());
  for (auto& cell : file.header) {
    if (!cell || !known.contains(*cell) || !seen.insert(*cell).second) return csv_error(Kind::headers);
    names.push_back(std::move(*cell));
  }
  if (file.rows_error) return std::unexpected(std::move(*file.rows_error));
  if (file.rows.empty()) return csv_error(Kind::empty);
  return std::pair{std::move(names), std::move(file.rows)};
}

std::expected<std::pair<std::vector<std::string>, std::vector<std::vector<Cell>>>, RpcError> parse_csv(
    std::string_view bytes, const std::vector<std::string>& table_columns) {
  auto file = read_csv(bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  return match_csv(std::move(*file), table_columns);
}

// Doubling the quote character keeps it inside the name: for MySQL, a`b becomes `a``b`. The other
// engines use double quotes.
std::string identifier(DatabaseEngine engine, std::string_view name) {
  const char quote = engine == DatabaseEngine::mysql ? '`' : '"';
  std::string out(1, quote);
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

}  // namespace tarno::core::database::desktop_database
