#pragma once
// How each C++ type is read from a Value, written as JSON text, turned into
// a Value and described by a schema: one Codec<T> per type. The built-in
// ones cover std::string, bool, the fixed-width integers, usize, double,
// std::optional, std::vector, std::map from string, and Value itself;
// records and enumerations get theirs from their declarations (record.hpp,
// enumeration.hpp). A type with an odd JSON form may specialize Codec in
// this namespace with the same members:
//
//   using type = T;   // the C++ type values are held in (differs for tags such as usize)
//   static bool read(const Value&, type&, std::string& error);  // false with the refusal text
//                                                                  // (the built-in ones also take a
//                                                                  // Value& they may move from)
//   static void write(std::string& out, const type&);
//   static Value to_value(const type&);
//   static Value schema(SchemaGenerator&);
//   // named types add: static constexpr bool named = true;
//   //                  static std::string_view schema_name(); static Value own_schema(SchemaGenerator&);
//
// Readers stop at the first problem and say it with the texts of texts.hpp.
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/json/parse.hpp"
#include "tarno/json/schema.hpp"
#include "tarno/json/texts.hpp"
#include "tarno/json/value.hpp"
#include "tarno/json/write.hpp"

namespace tarno::json {

template <class T>
struct Codec;

// The argument through which declarations are found: json_record(tag<R>)
// for records, json_enum(tag<E>) for enumerations.
template <class T>
struct tag {};

template <class T>
concept HasCodec = requires {
  typename Codec<T>::type;
};

template <class T>
concept NamedType = HasCodec<T> && requires {
  requires Codec<T>::named;
};

// The spelling of the platform's 64-bit `usize` in declarations: held in a
// std::uint64_t, read and described as usize ("usize", format "uint").
struct usize {};

namespace detail {

[[gnu::cold]] inline bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

template <class T>
inline constexpr char type_key = 0;

// Readers take `const Value` or, when reading a value that is theirs to
// consume (read_text), `Value`, from which they move strings and values
// instead of copying them.
template <class V, class T>
using like = std::conditional_t<std::is_const_v<V>, const T, T>;

template <class V, class T>
decltype(auto) take(T& x) {
  if constexpr (std::is_const_v<V>) {
    return static_cast<const T&>(x);
  } else {
    return std::move(x);
  }
}

template <class Int>
void write_integer(std::string& out, Int value) {
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* p = end;
  using U = std::make_unsigned_t<Int>;
  U magnitude = value < 0 ? U(0) - static_cast<U>(value) : static_cast<U>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
}

struct U8 {
  static constexpr std::string_view name = "u8", format = "uint8";
};
struct U16 {
  static constexpr std::string_view name = "u16", format = "uint16";
};
struct U32 {
  static constexpr std::string_view name = "u32", format = "uint32";
};
struct U64 {
  static constexpr std::string_view name = "u64", format = "uint64";
};
struct Usize {
  static constexpr std::string_view name = "usize", format = "uint";
};
struct I8 {
  static constexpr std::string_view name = "i8", format = "int8";
};
struct I16 {
  static constexpr std::string_view name = "i16", format = "int16";
};
struct I32 {
  static constexpr std::string_view name = "i32", format = "int32";
};
struct I64 {
  static constexpr std::string_view name = "i64", format = "int64";
};

template <class Int, class Info>
struct IntegerCodec {
  using type = Int;
  using limits = std::numeric_limits<Int>;

  static bool read(const Value& v, Int& out, std::string& error) {
    if (const auto* u = v.get_ptr<const Value::number_unsigned_t*>()) {
      if (*u <= static_cast<std::uint64_t>(limits::max())) {
        out = static_cast<Int>(*u);
        return true;
      }
      return fail(error, texts::invalid_value(v, Info::name));
    }
    if (const auto* i = v.get_ptr<const Value::number_integer_t*>()) {
      const std::int64_t n = *i;
      bool fits;
      if constexpr (std::is_signed_v<Int>) {
        fits = n >= static_cast<std::int64_t>(limits::min()) && n <= static_cast<std::int64_t>(limits::max());
      } else {
        fits = n >= 0 && static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(limits::max());
      }
      if (fits) {
        out = static_cast<Int>(n);
        return true;
      }
      return fail(error, texts::invalid_value(v, Info::name));
    }
    return fail(error, texts::invalid_type(v, Info::name));
  }
  static void write(std::string& out, Int v) { write_integer(out, v); }
  static Value to_value(Int v) { return Value(v); }
  static Value schema(SchemaGenerator&) {
    Value s = Value::object();
    s["type"] = "integer";
    s["format"] = Info::format;
    if constexpr (std::is_unsigned_v<Int>) {
      s["minimum"] = 0;
      if constexpr (sizeof(Int) <= 2) s["maximum"] = limits::max();
    }
    return s;
  }
};

}  // namespace detail

template <>
struct Codec<std::uint8_t> : detail::IntegerCodec<std::uint8_t, detail::U8> {};
template <>
struct Codec<std::uint16_t> : detail::IntegerCodec<std::uint16_t, detail::U16> {};
template <>
struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t, detail::U32> {};
template <>
struct Codec<std::uint64_t> : detail::IntegerCodec<std::uint64_t, detail::U64> {};
template <>
struct Codec<usize> : detail::IntegerCodec<std::uint64_t, detail::Usize> {};
template <>
struct Codec<std::int8_t> : detail::IntegerCodec<std::int8_t, detail::I8> {};
template <>
struct Codec<std::int16_t> : detail::IntegerCodec<std::int16_t, detail::I16> {};
template <>
struct Codec<std::int32_t> : detail::IntegerCodec<std::int32_t, detail::I32> {};
template <>
struct Codec<std::int64_t> : detail::IntegerCodec<std::int64_t, detail::I64> {};
// long long and unsigned long long are the same widths under other names.
template <>
struct Codec<long long> : detail::IntegerCodec<long long, detail::I64> {};
template <>
struct Codec<unsigned long long> : detail::IntegerCodec<unsigned long long, detail::U64> {};

template <>
struct Codec<bool> {
  using type = bool;
  static bool read(const Value& v, bool& out, std::string& error) {
    if (const auto* b = v.get_ptr<const Value::boolean_t*>()) {
      out = *b;
      return true;
    }
    return detail::fail(error, texts::invalid_type(v, "a boolean"));
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Value to_value(bool v) { return Value(v); }
  static Value schema(SchemaGenerator&) { return Value{{"type", "boolean"}}; }
};

template <>
struct Codec<double> {
  using type = double;
  // Any JSON number; an integer is taken at its nearest double.
  static bool read(const Value& v, double& out, std::string& error) {
    switch (v.type()) {
      case Value::value_t::number_float:
        out = v.get_ref<const Value::number_float_t&>();
        return true;
      case Value::value_t::number_integer:
        out = static_cast<double>(v.get_ref<const Value::number_integer_t&>());
        return true;
      case Value::value_t::number_unsigned:
        out = static_cast<double>(v.get_ref<const Value::number_unsigned_t&>());
        return true;
      default:
        return detail::fail(error, texts::invalid_type(v, "f64"));
    }
  }
  static void write(std::string& out, double v) { write_to(out, Value(v)); }
  static Value to_value(double v) { return Value(v); }
  static Value schema(SchemaGenerator&) { return Value{{"type", "number"}, {"format", "double"}}; }
};

template <>
struct Codec<std::string> {
  using type = std::string;
  template <class V>
  static bool read(V& v, std::string& out, std::string& error) {
    if (auto* s = v.template get_ptr<detail::like<V, Value::string_t>*>()) {
      out = detail::take<V>(*s);
      return true;
    }
    return detail::fail(error, texts::invalid_type(v, "a string"));
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static Value to_value(const std::string& v) { return Value(v); }
  static Value schema(SchemaGenerator&) { return Value{{"type", "string"}}; }
};

// Any JSON value, null included; its schema admits everything.
template <>
struct Codec<Value> {
  using type = Value;
  template <class V>
  static bool read(V& v, Value& out, std::string&) {
    out = detail::take<V>(v);
    return true;
  }
  static void write(std::string& out, const Value& v) { write_to(out, v); }
  static Value to_value(const Value& v) { return v; }
  static Value schema(SchemaGenerator&) { return Value(true); }
};

// Null or absent is "not given"; otherwise the value of T.
template <class T>
struct Codec<std::optional<T>> {
  using inner = Codec<T>;
  using type = std::optional<typename inner::type>;
  template <class V>
  static bool read(V& v, type& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return inner::read(v, *out, error);
  }
  static void write(std::string& out, const type& v) {
    if (v) {
      inner::write(out, *v);
    } else {
      out += "null";
    }
  }
  static Value to_value(const type& v) { return v ? inner::to_value(*v) : Value(nullptr); }
  static Value schema(SchemaGenerator& gen) { return nullable(gen.subschema<T>()); }
};

template <class T>
struct Codec<std::vector<T>> {
  using inner = Codec<T>;
  using element = typename inner::type;
  using type = std::vector<element>;
  template <class V>
  static bool read(V& v, type& out, std::string& error) {
    auto* array = v.template get_ptr<detail::like<V, Value::array_t>*>();
    if (array == nullptr) return detail::fail(error, texts::invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(array->size());
    for (auto& item : *array) {
      if constexpr (std::is_same_v<element, bool>) {
        bool b = false;
        if (!inner::read(item, b, error)) return false;
        out.push_back(b);
      } else {
        if (!inner::read(item, out.emplace_back(), error)) return false;
      }
    }
    return true;
  }
  static void write(std::string& out, const type& v) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      inner::write(out, item);
    }
    out += ']';
  }
  static Value to_value(const type& v) {
    Value array = Value::array();
    auto& items = array.get_ref<Value::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(inner::to_value(item));
    return array;
  }
  static Value schema(SchemaGenerator& gen) { return Value{{"type", "array"}, {"items", gen.subschema<T>()}}; }
};

// A free-form map: keys taken as they are, written in byte order.
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  using inner = Codec<T>;
  using type = std::map<std::string, typename inner::type, Compare>;
  template <class V>
  static bool read(V& v, type& out, std::string& error) {
    auto* object = v.template get_ptr<detail::like<V, Value::object_t>*>();
    if (object == nullptr) return detail::fail(error, texts::invalid_type(v, "a map"));
    out.clear();
    for (auto& [key, item] : *object) {
      auto it = out.emplace_hint(out.end(), key, typename inner::type{});
      if (!inner::read(item, it->second, error)) return false;
    }
    return true;
  }
  static void write(std::string& out, const type& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      inner::write(out, item);
    }
    out += '}';
  }
  static Value to_value(const type& v) {
    Value object = Value::object();
    for (const auto& [key, item] : v) object[key] = inner::to_value(item);
    return object;
  }
  static Value schema(SchemaGenerator& gen) {
    return Value{{"type", "object"}, {"additionalProperties", gen.subschema<T>()}};
  }
};

namespace detail {

// The reference to a named type, generating and storing its schema on the
// generator's first meeting with it. The name is taken before the schema is
// built so that a type that refers to itself finds it.
template <class T>
Value named_subschema(SchemaGenerator& gen) {
  const void* id = &type_key<T>;
  if (const std::string* name = gen.name_of(id)) return reference_to(*name);
  const std::string name = gen.reserve(id, Codec<T>::schema_name());
  gen.define(name, Codec<T>::own_schema(gen));
  return reference_to(name);
}

}  // namespace detail

template <class T>
Value SchemaGenerator::subschema() {
  return Codec<T>::schema(*this);
}

// ---- Reading, writing and describing any type that has a codec ----

template <HasCodec T>
std::expected<typename Codec<T>::type, std::string> read(const Value& value) {
  typename Codec<T>::type out{};
  std::string error;
  if (!Codec<T>::read(value, out, error)) return std::unexpected(std::move(error));
  return out;
}

// Reads a value that is no longer needed, moving what it holds into the result.
template <HasCodec T>
std::expected<typename Codec<T>::type, std::string> read(Value&& value) {
  typename Codec<T>::type out{};
  std::string error;
  Value& consumed = value;
  if (!Codec<T>::read(consumed, out, error)) return std::unexpected(std::move(error));
  return out;
}

// Strict parse, then read; a parse failure gives its own text. A record
// whose members are checked on the text (record.hpp) is parsed keeping the
// last of a repeated key and then has its own members checked there.
template <HasCodec T>
std::expected<typename Codec<T>::type, std::string> read_text(std::string_view text, ParseOptions options = {}) {
  constexpr bool on_text = [] {
    if constexpr (requires { Codec<T>::members_on_text; }) {
      return Codec<T>::members_on_text;
    } else {
      return false;
    }
  }();
  if constexpr (on_text) options.duplicates = Duplicates::keep_last;
  auto value = parse(text, options);
  if (!value) return std::unexpected(std::move(value.error().message));
  if constexpr (on_text) {
    if (auto problem = Codec<T>::check_text(text)) return std::unexpected(std::move(*problem));
  }
  return read<T>(std::move(*value));
}

template <HasCodec T>
void write_to(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

template <HasCodec T>
std::string write(const T& value) {
  std::string out;
  out.reserve(128);
  Codec<T>::write(out, value);
  return out;
}

// The value as a generic Value (objects sorted by key), for storing a record
// inside another value.
template <HasCodec T>
Value to_value(const T& value) {
  return Codec<T>::to_value(value);
}

template <NamedType T>
std::string_view schema_name() {
  return Codec<T>::schema_name();
}

// The complete schema of a named type on the given generator, which it uses up.
template <NamedType T>
Value root_schema(SchemaGenerator& gen) {
  Value own = Codec<T>::own_schema(gen);
  return std::move(gen).finish_root(std::move(own), Codec<T>::schema_name());
}

template <NamedType T>
Value root_schema() {
  SchemaGenerator gen;
  return root_schema<T>(gen);
}

}  // namespace tarno::json
