// The strict JSON reader takes text from every socket, and the record
// readers take what it gives them; no input may make either misbehave, and
// what they accept must survive being written and read again unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/json/record.hpp"

namespace json = tarno::json;
using json::Value;

namespace {

struct FilePath {
  std::string target;
  std::string path;
  friend constexpr auto json_record(json::tag<FilePath>) {
    return json::record<FilePath>("FilePath", json::field("target", &FilePath::target),
                                  json::field("path", &FilePath::path));
  }
};

enum class End { head, tail };
constexpr auto json_enum(json::tag<End>) {
  return json::enumeration<End>("End", {{End::head, "head"}, {End::tail, "tail"}});
}

struct Retry : std::variant<std::monostate, std::uint32_t> {
  using variant::variant;
};
constexpr auto json_enum(json::tag<Retry>) {
  return json::tagged<Retry>("Retry", json::unit("never"), json::payload("after_millis"));
}

struct Mixed {
  std::optional<std::string> name;
  std::uint64_t after = 0;
  std::optional<std::int64_t> offset;
  std::optional<std::uint8_t> level;
  std::optional<double> ratio;
  std::vector<FilePath> paths;
  std::map<std::string, bool> flags;
  std::optional<End> end;
  std::optional<Retry> retry;
  Value extra;
  friend constexpr auto json_record(json::tag<Mixed>) {
    return json::record<Mixed>(
        "Mixed", json::field("name", &Mixed::name), json::field("after", &Mixed::after).or_default(0),
        json::field("offset", &Mixed::offset), json::field("level", &Mixed::level), json::field("ratio", &Mixed::ratio),
        json::field("paths", &Mixed::paths).or_default(), json::field("flags", &Mixed::flags).or_default(),
        json::field("end", &Mixed::end), json::field("retry", &Mixed::retry).omit_if_none(),
        json::field("extra", &Mixed::extra).or_default(nullptr));
  }
};

struct Request {
  Value id;
  std::string method;
  std::string token;
  Value params;
  friend constexpr auto json_record(json::tag<Request>) {
    return json::record<Request>("Request", json::field("id", &Request::id), json::field("method", &Request::method),
                                 json::field("token", &Request::token).or_default(""),
                                 json::field("params", &Request::params).or_default(nullptr))
        .ignore_unknown();
  }
};

[[noreturn]] void fault() { __builtin_trap(); }

// Where nlohmann's own parser, through its public interface, refuses a text;
// nothing when it takes it.
class Refusal : public nlohmann::json_sax<Value> {
 public:
  static std::optional<std::size_t> of(std::string_view text) {
    Refusal refusal;
    if (Value::sax_parse(text, &refusal)) return std::nullopt;
    return refusal.position_;
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const Value::exception&) override {
    position_ = position;
    return false;
  }

 private:
  std::size_t position_ = 0;
};

// Equal and of the same kinds throughout: nlohmann finds 0 and 0u, or 1
// and 1.0, equal.
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !same(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// A record that reads must write a text that reads back to the same text.
template <class R>
void check_record(const Value& value) {
  auto record = json::read_record<R>(value);
  if (!record) {
    if (record.error().empty()) fault();
    return;
  }
  const std::string text = json::write(*record);
  auto again = json::read_text<R>(text);
  if (!again) fault();
  if (json::write(*again) != text) fault();
  if (json::to_value(*record) != *json::parse(text)) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any bytes as a string value: replaced exactly as nlohmann replaces them.
  const Value raw{std::string(input)};
  if (json::write(raw) != raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) fault();

  auto value = json::parse(input);
  auto lenient = json::parse(input, {.duplicates = json::Duplicates::keep_last});
  if (!value) {
    if (value.error().message.empty()) fault();
    // Keeping duplicates is the only thing the lenient reading forgives.
    if (lenient && value.error().kind != json::ParseError::Kind::duplicate_field) fault();
    // Duplicates, depth and a byte order mark are this reader's own
    // refusals, and so is a NUL byte after the value, where nlohmann's text
    // ends; every other one nlohmann makes as well.
    const auto kind = value.error().kind;
    const bool own = kind == json::ParseError::Kind::duplicate_field ||
                     kind == json::ParseError::Kind::recursion_limit || input.starts_with("\xEF\xBB\xBF") ||
                     (kind == json::ParseError::Kind::trailing_characters && input.find('\0') != input.npos);
    if (own) return 0;
    // Refused by nlohmann too, and placed at the byte it names.
    const auto position = Refusal::of(input);
    if (!position) fault();
    const auto before = input.substr(0, std::min(*position, input.size()));
    const auto line_start = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = line_start == before.npos ? before.size() : before.size() - line_start - 1;
    if (value.error().line != line || value.error().column != column) fault();
    return 0;
  }
  if (!lenient || *lenient != *value) fault();
  // What the reader accepts it reads as nlohmann does.
  const Value reference = Value::parse(input, nullptr, false);
  if (reference.is_discarded() || !same(reference, *value)) fault();

  const std::string text = json::write(*value);
  if (text != value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) fault();
  auto again = json::parse(text);
  if (!again || *again != *value || json::write(*again) != text) fault();

  check_record<FilePath>(*value);
  check_record<Mixed>(*value);
  check_record<Request>(*value);
  (void)json::read<std::vector<End>>(*value);
  (void)json::read<Retry>(*value);
  return 0;
}
