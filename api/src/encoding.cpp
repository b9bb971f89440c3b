/*
 * Implements the public encode and decode templates over the two codecs. The compact pair hands
 * straight over to the compact namespace. The JSON pair goes through a parsed json::Value when
 * reading and a temporary string when writing, and handles the outcome envelope by hand around the
 * record tables. Refusals from parsing and from reading both end as a DecodeError of kind `json`.
 */
#include "tarno/api/encoding.hpp"

#include <string_view>
#include <type_traits>

#include "tarno/api/compact.hpp"
#include "tarno/api/json_forms.hpp"

namespace tarno::api {

namespace {

// Selects the envelope branch in the JSON functions at compile time. It matches only a
// std::expected whose error type is ApiError.
template <class T>
struct is_outcome : std::false_type {};
template <class A>
struct is_outcome<Outcome<A>> : std::true_type {};

std::string_view as_text(ByteView payload) { return {reinterpret_cast<const char*>(payload.data()), payload.size()}; }

DecodeError json_error(std::string message) { return DecodeError{DecodeError::Kind::json, std::move(message)}; }

// NoAnswer has no table in json_forms.hpp, so it is written here by hand; `read_answer` mirrors
// this.
template <class Answer>
void write_answer(std::string& out, const Answer& answer) {
  if constexpr (std::is_same_v<Answer, NoAnswer>) {
    out += "null";
  } else {
    json::write_to(out, answer);
  }
}

template <class Answer>
std::expected<Answer, std::string> read_answer(const json::Value& value) {
  if constexpr (std::is_same_v<Answer, NoAnswer>) {
    if (!value.is_null()) return std::unexpected(json::texts::invalid_type(value, "unit"));
    return NoAnswer{};
  } else {
    return json::read<Answer>(value);
  }
}

// The envelope is read as serde reads an externally tagged Result.
template <class Answer>
std::expected<Outcome<Answer>, std::string> read_outcome(const json::Value& value) {
  static constexpr std::array<std::string_view, 2> kVariants{"Ok", "Err"};
  const auto* object = value.get_ptr<const json::Value::object_t*>();
  if (object == nullptr) return std::unexpected(json::texts::invalid_type(value, "string or map"));
  // Both {} and an object holding "Ok" and "Err" together stop here, which also makes `begin()`
  // below valid to dereference.
  if (object->size() != 1) return std::unexpected(json::texts::invalid_value(value, "map with a single key"));
  const auto& [key, inner] = *object->begin();
  if (key == "Ok") {
    auto answer = read_answer<Answer>(inner);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return Outcome<Answer>(std::move(*answer));
  }
  if (key == "Err") {
    auto error = json::read<ApiError>(inner);
    if (!error) return std::unexpected(std::move(error.error()));
    // A well-formed "Err" is a successful decode: the ApiError becomes the inner expected's error,
    // while the outer one stays free for malformed input.
    return Outcome<Answer>(std::unexpect, std::move(*error));
  }
  return std::unexpected(json::texts::unknown_variant(key, kVariants));
}

}  // namespace

template <class T>
std::expected<T, DecodeError> decode_compact(ByteView payload) {
  return compact::decode<T>(payload);
}

template <class T>
std::expected<T, DecodeError> decode_json(ByteView payload) {
  auto value = json::parse(as_text(payload));
  if (!value) return std::unexpected(json_error(std::move(value.error().message)));
  // Starts as a default-constructed T, so every decoded type needs a default constructor; one of
  // the branches then replaces it.
  std::expected<T, std::string> out;
  if constexpr (is_outcome<T>::value) {
    out = read_outcome<typename T::value_type>(*value);
  } else {
    out = json::read<T>(*value);
  }
  if (!out) return std::unexpected(json_error(std::move(out.error())));
  return std::move(*out);
}

template <class T>
void encode_compact(const T& value, Bytes& out) {
  compact::encode(value, out);
}

template <class T>
void encode_json(const T& value, Bytes& out) {
  // The JSON writer appends to a string, so the text is built apart and then added after whatever
  // `out` already holds.
  std::string text;
  text.reserve(128);
  if constexpr (is_outcome<T>::value) {
    if (value) {
      text += "{\"Ok\":";
      write_answer(text, *value);
    } else {
      text += "{\"Err\":";
      json::write_to(text, value.error());
    }
    text += '}';
  } else {
    json::write_to(text, value);
  }
  out.insert(out.end(), text.begin(), text.end());
}

// The template bodies are visible only in this source file, so a type must be listed below to be
// usable elsewhere; otherwise its calls compile but fail to link. NoAnswer is listed only within
// its outcome.
#define TARNO_API_ENCODINGS(T)                                        \
  template std::expected<T, DecodeError> decode_compact<T>(ByteView); \
  template std::expected<T, DecodeError> decode_json<T>(ByteView);    \
  template void encode_compact<T>(const T&, Bytes&);                  \
  template void encode_json<T>(const T&, Bytes&);

TARNO_API_ENCODINGS(CoreStatus)
TARNO_API_ENCODINGS(CoreStatusInfo)
TARNO_API_ENCODINGS(CoreShutdown)
TARNO_API_ENCODINGS(ControlAck)
TARNO_API_ENCODINGS(TerminalInput)
TARNO_API_ENCODINGS(TerminalResize)
TARNO_API_ENCODINGS(TerminalOutput)
TARNO_API_ENCODINGS(TerminalOutputChunk)
TARNO_API_ENCODINGS(ApiError)
TARNO_API_ENCODINGS(Outcome<CoreStatusInfo>)
TARNO_API_ENCODINGS(Outcome<ControlAck>)
TARNO_API_ENCODINGS(Outcome<NoAnswer>)

}  // namespace tarno::api
