#pragma once
// Records: a struct declared once, as a name and an ordered field table;
// its reader, writer, Value form and JSON Schema all come from that table.
//
//   struct Mode {
//     std::string target;
//     std::string path;
//     std::uint32_t mode = 0;
//     std::optional<std::string> owner;
//     std::uint64_t after = 0;
//
//     friend constexpr auto json_record(json::tag<Mode>) {
//       return json::record<Mode>("Mode",
//           json::field("target", &Mode::target).describe("Host the path is on"),
//           json::field("path", &Mode::path),
//           json::field("mode", &Mode::mode),
//           json::field("owner", &Mode::owner),            // std::optional: may be absent or null
//           json::field("after", &Mode::after).or_default(0));
//     }
//   };
//
// `json_record` is found by argument-dependent lookup, so it may also be a
// constexpr function beside the struct, in its namespace. The first argument
// of `field` is the JSON key (any member name may stand behind it).
//
// Presence of a field:
//   required   the default; the key must be there with a value of the type
//              (null is a type error unless the type is Value);
//   optional   the member is a std::optional: absent or null is "not given";
//              written as null, or left out with .omit_if_none();
//   defaulted  .or_default(v): absent takes v (a literal, or a function
//              returning the value), .or_default() the type's own default;
//              null is a type error (for a std::optional member it is "not
//              given", and or_default only adds the schema's "default");
//              the schema shows "default".
// Other field options: .omit_if_empty() leaves out a member whose .empty()
// is true (a list, a map, a string); .describe(text) for the schema; .as<W>() to read and
// describe the member as W (json::usize for a std::uint64_t,
// std::vector<json::usize>, ...); and, for odd fields, any of
// .read_with(fn), .write_with(fn), .value_with(fn), .schema_with(fn).
// Record options: .describe(text) for the schema's top level, .ignore_unknown() (unknown keys are skipped instead of
// refused; the schema then lacks "additionalProperties": false),
// .without_array_form() (a JSON array is then a type error),
// .optional_tail_in_arrays() (an array may end before optional fields, which
// are then not given; otherwise only defaulted fields may be missing) and
// .check_members_on_text(): read_text parses keeping the last of a repeated
// key, so free-form maps inside the record may repeat keys, and then checks
// the text itself, where a repeated member of this record (or of a record in
// one of its lists, or of a member record that checks its own text) is "duplicate field `x`" and an array form longer
// than the record is "trailing characters" at its first extra element.
//
// Reading (read_record): an object is read by read_object, an array by
// read_array, anything else is "invalid type: {found}, expected struct
// {Name}". read_object visits the keys in ascending byte order, the first
// failure ends the reading, and after the last key the first required field
// not met, in declared order, is "missing field `x`". read_array takes
// element i as field i. Writing emits the fields in declared order.
//
// The operations, for records and every other type with a codec:
//   json::read<T>(value), json::read_text<T>(text, options)  -> std::expected<T, std::string>
//   json::write(r), json::write_to(out, r), json::to_value(r)
//   json::write_in_key_order(r): the text of json::write(json::to_value(r))
//   (members in ascending key order at every depth), without the value
//   json::root_schema<T>(), json::json_schema<R>(gen), gen.subschema<T>()
// and, by the names the record texts use, read_record / read_object /
// read_array / field_key<R>.
#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarno/json/codec.hpp"
#include "tarno/json/enumeration.hpp"
#include "tarno/json/record_text.hpp"

namespace tarno::json {

struct NoDefault {};
struct DefaultConstructed {};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

constexpr bool plain_key(std::string_view key) {
  for (char c : key) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Never defined: reached only while a declaration is being evaluated at
// compile time, where calling it stops the compilation with its name.
void field_key_needs_escaping();
void two_fields_with_the_same_key();

}  // namespace detail

template <class R, class M, class W = M, class D = NoDefault>
struct Field {
  using record_type = R;
  using member_type = M;
  using wire_type = W;
  using default_type = D;
  static constexpr bool is_optional = detail::is_optional<W>::value;
  static constexpr bool is_defaulted = !std::is_same_v<D, NoDefault>;
  static constexpr bool is_required = !is_optional && !is_defaulted;

  std::string_view key;
  M R::*member;
  std::string_view description{};
  D fallback{};
  bool omit_none = false;
  bool omit_empty = false;
  // The escape hatch: each one, when set, replaces the codec's own step.
  // read_fn sees every value present, null included.
  std::expected<M, std::string> (*read_fn)(const Value&) = nullptr;
  void (*write_fn)(std::string&, const M&) = nullptr;
  Value (*value_fn)(const M&) = nullptr;
  Value (*schema_fn)(SchemaGenerator&) = nullptr;

  constexpr Field describe(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }

  template <class X>
  constexpr Field<R, M, W, X> or_default(X value) const {
    return {key, member, description, value, omit_none, omit_empty, read_fn, write_fn, value_fn, schema_fn};
  }
  constexpr Field<R, M, W, DefaultConstructed> or_default() const { return or_default(DefaultConstructed{}); }

  template <class X>
  constexpr Field<R, M, X, D> as() const {
    static_assert(std::is_same_v<typename Codec<X>::type, M>, "the member is not held as that type");
    return {key, member, description, fallback, omit_none, omit_empty, read_fn, write_fn, value_fn, schema_fn};
  }

  constexpr Field omit_if_none() const {
    static_assert(is_optional, "only an optional field can be left out");
    Field f = *this;
    f.omit_none = true;
    return f;
  }

  constexpr Field omit_if_empty() const {
    static_assert(
        requires(const M& m) { m.empty(); }, "only a member with empty() can be left out when empty");
    Field f = *this;
    f.omit_empty = true;
    return f;
  }

  constexpr Field read_with(std::expected<M, std::string> (*fn)(const Value&)) const {
    Field f = *this;
    f.read_fn = fn;
    return f;
  }
  constexpr Field write_with(void (*fn)(std::string&, const M&)) const {
    Field f = *this;
    f.write_fn = fn;
    return f;
  }
  constexpr Field value_with(Value (*fn)(const M&)) const {
    Field f = *this;
    f.value_fn = fn;
    return f;
  }
  // The field's complete subschema, before "default" and "description".
  constexpr Field schema_with(Value (*fn)(SchemaGenerator&)) const {
    Field f = *this;
    f.schema_fn = fn;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  if (!detail::plain_key(key)) detail::field_key_needs_escaping();
  return {key, member};
}

template <class R, class... F>
struct RecordDecl {
  using record_type = R;
  static constexpr std::size_t size = sizeof...(F);

  std::string_view name;
  std::tuple<F...> fields;
  bool refuse_unknown = true;
  bool array_form = true;
  bool members_on_text = false;
  bool short_arrays = false;
  std::string_view description{};

  constexpr RecordDecl describe(std::string_view text) const {
    RecordDecl d = *this;
    d.description = text;
    return d;
  }
  constexpr RecordDecl ignore_unknown() const {
    RecordDecl d = *this;
    d.refuse_unknown = false;
    return d;
  }
  constexpr RecordDecl without_array_form() const {
    RecordDecl d = *this;
    d.array_form = false;
    return d;
  }
  constexpr RecordDecl check_members_on_text() const {
    RecordDecl d = *this;
    d.members_on_text = true;
    return d;
  }
  constexpr RecordDecl optional_tail_in_arrays() const {
    RecordDecl d = *this;
    d.short_arrays = true;
    return d;
  }
};

template <class R, class... F>
constexpr RecordDecl<R, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_base_of_v<typename F::record_type, R> && ...), "a field of another struct");
  const std::array<std::string_view, sizeof...(F)> keys{fields.key...};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) detail::two_fields_with_the_same_key();
    }
  }
  return {name, std::tuple<F...>{fields...}};
}

template <class T>
concept DeclaredRecord = requires {
  json_record(tag<T>{});
};

template <DeclaredRecord R>
inline constexpr auto record_decl = json_record(tag<R>{});

namespace detail {

template <class F>
typename F::member_type default_of(const F& f) {
  using M = typename F::member_type;
  using D = typename F::default_type;
  if constexpr (std::is_same_v<D, DefaultConstructed>) {
    return M{};
  } else if constexpr (std::is_invocable_v<const D&>) {
    return M(f.fallback());
  } else {
    return M(f.fallback);
  }
}

template <class F>
Value member_value(const F& f, const typename F::member_type& m) {
  if (f.value_fn) return f.value_fn(m);
  if constexpr (HasCodec<typename F::wire_type>) {
    return Codec<typename F::wire_type>::to_value(m);
  } else {
    return Value(nullptr);
  }
}

template <class F>
void write_member(std::string& out, const F& f, const typename F::member_type& m) {
  if (f.write_fn) {
    f.write_fn(out, m);
  } else if (f.value_fn) {
    write_to(out, f.value_fn(m));
  } else if constexpr (HasCodec<typename F::wire_type>) {
    Codec<typename F::wire_type>::write(out, m);
  } else {
    out += "null";
  }
}

// The text the Value form of `m` (a W) writes. Records, their lists and
// optionals and the plain types are written straight; anything else goes
// through its Value.
template <class W, class M>
void write_wire_in_key_order(std::string& out, const M& m) {
  if constexpr (!std::is_same_v<W, M>) {
    write_to(out, Codec<W>::to_value(m));
  } else if constexpr (DeclaredRecord<W>) {
    Codec<W>::write_in_key_order(out, m);
  } else if constexpr (is_optional<W>::value) {
    if (m)
      write_wire_in_key_order<typename W::value_type>(out, *m);
    else
      out += "null";
  } else if constexpr (is_vector<W>::value && !std::is_same_v<W, std::vector<bool>>) {
    out += '[';
    bool first = true;
    for (const auto& element : m) {
      if (!first) out += ',';
      first = false;
      write_wire_in_key_order<typename W::value_type>(out, element);
    }
    out += ']';
  } else if constexpr (std::is_same_v<W, std::string> || std::is_same_v<W, bool> || std::is_integral_v<W>) {
    Codec<W>::write(out, m);
  } else {
    write_to(out, Codec<W>::to_value(m));
  }
}

// The text of the member's Value form, as the record's to_value makes it.
template <class F>
void write_member_in_key_order(std::string& out, const F& f, const typename F::member_type& m) {
  if constexpr (HasCodec<typename F::wire_type>) {
    if (!f.value_fn) return write_wire_in_key_order<typename F::wire_type>(out, m);
  }
  write_to(out, member_value(f, m));
}

template <class F, class V, class R>
bool read_member(const F& f, V& v, R& out, std::string& error) {
  auto& m = out.*(f.member);
  if (f.read_fn) {
    auto r = f.read_fn(v);
    if (!r) return fail(error, std::move(r.error()));
    m = std::move(*r);
    return true;
  }
  if constexpr (HasCodec<typename F::wire_type>) {
    return Codec<typename F::wire_type>::read(v, m, error);
  } else {
    return fail(error, "no reader for field `" + std::string(f.key) + "`");
  }
}

template <class F>
Value field_schema(const F& f, SchemaGenerator& gen) {
  Value s;
  if (f.schema_fn) {
    s = f.schema_fn(gen);
  } else if constexpr (HasCodec<typename F::wire_type>) {
    s = Codec<typename F::wire_type>::schema(gen);
  } else {
    s = Value(true);
  }
  if constexpr (F::is_defaulted) as_object(s)["default"] = member_value(f, default_of(f));
  if (!f.description.empty()) as_object(s)["description"] = f.description;
  return s;
}

}  // namespace detail

template <DeclaredRecord R>
struct Codec<R> {
  using type = R;
  static constexpr bool named = true;
  static constexpr const auto& decl = record_decl<R>;
  static constexpr std::size_t size = std::remove_cvref_t<decltype(decl)>::size;
  using Indices = std::make_index_sequence<size>;

  static constexpr std::array<std::string_view, size> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, size>{std::get<I>(decl.fields).key...};
  }
  (Indices{});

  static std::string_view schema_name() { return decl.name; }

  static constexpr bool members_on_text = decl.members_on_text;

  // The member names and, for each list of records among them, the shape
  // of its elements, for check_record_text.
  static const RecordShape& shape() {
    static constexpr auto lists = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<RecordShape::Lookup, size>{list_shape<I>()...};
    }
    (Indices{});
    static constexpr auto records = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<RecordShape::Lookup, size>{record_shape<I>()...};
    }
    (Indices{});
    static constexpr RecordShape s{keys, lists, records};
    return s;
  }

  static std::optional<std::string> check_text(std::string_view text) { return check_record_text(text, shape()); }

  // The position of the field named `key`, or `size` when there is none.
  static std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < size; ++i) {
      if (keys[i] == key) return i;
    }
    return size;
  }

  template <class V>
  static bool read(V& v, R& out, std::string& error) {
    if (auto* object = v.template get_ptr<detail::like<V, Value::object_t>*>()) return read_object(*object, out, error);
    if (decl.array_form) {
      if (auto* array = v.template get_ptr<detail::like<V, Value::array_t>*>()) return read_array(*array, out, error);
    }
    return detail::fail(error, texts::invalid_type(v, std::string("struct ").append(decl.name)));
  }

  template <class O>
  static bool read_object(O& object, R& out, std::string& error) {
    std::array<bool, size> seen{};
    for (auto& [key, value] : object) {
      const std::size_t i = find(key);
      if (i == size) {
        if (decl.refuse_unknown) return detail::fail(error, texts::unknown_field(key, keys));
        continue;
      }
      // A parsed object holds each key once; kept for objects of other origin.
      if (seen[i]) return detail::fail(error, texts::duplicate_field(keys[i]));
      seen[i] = true;
      if (!read_at(i, value, out, error, Indices{})) return false;
    }
    return finish(seen, out, error, Indices{});
  }

  template <class A>
  static bool read_array(A& array, R& out, std::string& error) {
    if (!read_positions(array, out, error, Indices{})) return false;
    if (array.size() > size) return detail::fail(error, texts::too_many_elements(array.size()));
    return true;
  }

  static void write(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    write_fields(out, r, first, Indices{});
    out += '}';
  }

  // What write(to_value(r)) gives: members in ascending byte order of their
  // keys, as a Value object keeps them.
  static void write_in_key_order(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    write_fields_in_key_order(out, r, first, Indices{});
    out += '}';
  }

  static Value to_value(const R& r) {
    Value object = Value::object();
    fill_value(object, r, Indices{});
    return object;
  }

  static Value schema(SchemaGenerator& gen) { return detail::named_subschema<R>(gen); }

  static Value own_schema(SchemaGenerator& gen) {
    Value s = Value::object();
    s["type"] = "object";
    if (decl.refuse_unknown) s["additionalProperties"] = false;
    if (!decl.description.empty()) s["description"] = decl.description;
    describe_fields(s, gen, Indices{});
    return s;
  }

 private:
  template <class V, std::size_t... I>
  static bool read_at(std::size_t i, V& v, R& out, std::string& error, std::index_sequence<I...>) {
    bool ok = false;
    (void)((i == I && (ok = detail::read_member(std::get<I>(decl.fields), v, out, error), true)) || ...);
    return ok;
  }

  template <std::size_t I>
  static constexpr RecordShape::Lookup list_shape() {
    using W = typename std::remove_cvref_t<decltype(std::get<I>(decl.fields))>::wire_type;
    if constexpr (detail::is_vector<W>::value) {
      if constexpr (DeclaredRecord<typename W::value_type>) return &Codec<typename W::value_type>::shape;
    }
    return nullptr;
  }

  template <std::size_t I>
  static constexpr RecordShape::Lookup record_shape() {
    using W = typename std::remove_cvref_t<decltype(std::get<I>(decl.fields))>::wire_type;
    // Only a member record that checks its own text is checked inside this one.
    if constexpr (detail::is_optional<W>::value) {
      if constexpr (DeclaredRecord<typename W::value_type>) {
        if constexpr (Codec<typename W::value_type>::members_on_text) return &Codec<typename W::value_type>::shape;
      }
    } else if constexpr (DeclaredRecord<W>) {
      if constexpr (Codec<W>::members_on_text) return &Codec<W>::shape;
    }
    return nullptr;
  }

  template <std::size_t I>
  static bool finish_one(bool seen, R& out, std::string& error) {
    if (seen) return true;
    const auto& f = std::get<I>(decl.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::is_required) {
      return detail::fail(error, texts::missing_field(f.key));
    } else if constexpr (F::is_defaulted) {
      out.*(f.member) = detail::default_of(f);
    } else {
      out.*(f.member) = std::nullopt;
    }
    return true;
  }

  template <std::size_t... I>
  static bool finish(const std::array<bool, size>& seen, R& out, std::string& error, std::index_sequence<I...>) {
    return (finish_one<I>(seen[I], out, error) && ...);
  }

  template <std::size_t I, class A>
  static bool read_position(A& array, R& out, std::string& error) {
    const auto& f = std::get<I>(decl.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if (I < array.size()) return detail::read_member(f, array[I], out, error);
    if constexpr (F::is_defaulted) {
      out.*(f.member) = detail::default_of(f);
      return true;
    } else if constexpr (F::is_optional) {
      if (!decl.short_arrays) return detail::fail(error, texts::invalid_length(I, decl.name, size));
      out.*(f.member) = std::nullopt;
      return true;
    } else {
      return detail::fail(error, texts::invalid_length(I, decl.name, size));
    }
  }

  template <class A, std::size_t... I>
  static bool read_positions(A& array, R& out, std::string& error, std::index_sequence<I...>) {
    return (read_position<I>(array, out, error) && ...);
  }

  template <class F>
  static bool omitted(const F& f, const typename F::member_type& m) {
    if constexpr (F::is_optional) {
      if (f.omit_none && !m.has_value()) return true;
    }
    if constexpr (requires { m.empty(); }) {
      if (f.omit_empty && m.empty()) return true;
    }
    return false;
  }

  // ,"key": for field I, written whole (without the comma for the first).
  template <std::size_t I>
  static constexpr auto member_prefix = [] {
    constexpr std::string_view key = std::get<I>(decl.fields).key;
    std::array<char, key.size() + 4> text{};
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) text[i + 2] = key[i];
    text[key.size() + 2] = '"';
    text[key.size() + 3] = ':';
    return text;
  }();

  // Field I, unless it is left out; `in_key_order`: its value as its Value
  // form writes it.
  template <std::size_t I, bool in_key_order = false>
  static void write_field(std::string& out, const R& r, bool& first) {
    const auto& f = std::get<I>(decl.fields);
    const auto& m = r.*(f.member);
    if (omitted(f, m)) return;
    constexpr auto& prefix = member_prefix<I>;
    out.append(prefix.data() + (first ? 1 : 0), prefix.size() - (first ? 1 : 0));
    first = false;
    if constexpr (in_key_order)
      detail::write_member_in_key_order(out, f, m);
    else
      detail::write_member(out, f, m);
  }

  template <std::size_t... I>
  static void write_fields(std::string& out, const R& r, bool& first, std::index_sequence<I...>) {
    (write_field<I>(out, r, first), ...);
  }

  static constexpr std::array<std::size_t, size> key_order = [] {
    std::array<std::size_t, size> order{};
    for (std::size_t i = 0; i < size; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }();

  template <std::size_t... K>
  static void write_fields_in_key_order(std::string& out, const R& r, bool& first, std::index_sequence<K...>) {
    (write_field<key_order[K], true>(out, r, first), ...);
  }

  template <std::size_t I>
  static void fill_one(Value& object, const R& r) {
    const auto& f = std::get<I>(decl.fields);
    const auto& m = r.*(f.member);
    if (omitted(f, m)) return;
    object[std::string(f.key)] = detail::member_value(f, m);
  }

  template <std::size_t... I>
  static void fill_value(Value& object, const R& r, std::index_sequence<I...>) {
    (fill_one<I>(object, r), ...);
  }

  template <std::size_t I>
  static void describe_one(Value& s, SchemaGenerator& gen) {
    const auto& f = std::get<I>(decl.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    s["properties"][std::string(f.key)] = detail::field_schema(f, gen);
    if constexpr (F::is_required) s["required"].push_back(f.key);
  }

  template <std::size_t... I>
  static void describe_fields(Value& s, SchemaGenerator& gen, std::index_sequence<I...>) {
    (describe_one<I>(s, gen), ...);
  }
};

// ---- The operations by their names ----

template <DeclaredRecord R>
std::expected<R, std::string> read_record(const Value& value) {
  return read<R>(value);
}

template <DeclaredRecord R>
std::expected<R, std::string> read_object(const Value::object_t& object) {
  R out{};
  std::string error;
  if (!Codec<R>::read_object(object, out, error)) return std::unexpected(std::move(error));
  return out;
}

template <DeclaredRecord R>
std::expected<R, std::string> read_array(const Value::array_t& array) {
  R out{};
  std::string error;
  if (!Codec<R>::read_array(array, out, error)) return std::unexpected(std::move(error));
  return out;
}

// The position of the field named `key` in declared order, or the
// unknown-field text.
template <DeclaredRecord R>
std::expected<std::size_t, std::string> field_key(std::string_view key) {
  const std::size_t i = Codec<R>::find(key);
  if (i == Codec<R>::size) return std::unexpected(texts::unknown_field(key, Codec<R>::keys));
  return i;
}

template <DeclaredRecord R>
void write_in_key_order(std::string& out, const R& r) {
  Codec<R>::write_in_key_order(out, r);
}

template <DeclaredRecord R>
std::string write_in_key_order(const R& r) {
  std::string out;
  out.reserve(128);
  Codec<R>::write_in_key_order(out, r);
  return out;
}

// The record's own object schema; named types it uses are stored in `gen`.
template <DeclaredRecord R>
Value json_schema(SchemaGenerator& gen) {
  return Codec<R>::own_schema(gen);
}

}  // namespace tarno::json
