#pragma once
// Enumerations, externally tagged as serde tags them.
//
// Named enumerations of unit variants: an enum class and ONE table of wire
// names, which drives reading, writing and the schema
// {"type": "string", "enum": [names in table order]}:
//
//   enum class Capability { terminal_open, terminal_input };
//   constexpr auto json_enum(json::tag<Capability>) {
//     using enum Capability;
//     return json::enumeration<Capability>("Capability", {{terminal_open, "terminal_open"},
//                                                         {terminal_input, "terminal_input"}});
//   }
//
// A value is read from a JSON string naming a variant, or from an object
// with exactly one member named after a variant whose value is null.
//
// Enumerations with payload variants: a type that is (or derives from) a
// std::variant, one alternative per variant, declared in alternative order.
// A unit variant's alternative is an empty struct (or std::monostate) and is
// written as its name; a payload variant is written {"name": payload}, the
// payload being the alternative itself or one member of it:
//
//   struct Retry : std::variant<Never, AfterMillis> { using variant::variant; };
//   constexpr auto json_enum(json::tag<Retry>) {
//     return json::tagged<Retry>("Retry", json::unit("never"),
//                                json::payload("after_millis", &AfterMillis::millis));
//   }
//
// Its schema is {"oneOf": [{"type": "string", "enum": [unit names]},
// {"type": "object", "properties": {name: payload}, "required": [name],
// "additionalProperties": false}, ...]}. Both kinds are named types: a field
// refers to them through "$defs".
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarno/json/codec.hpp"

namespace tarno::json {

template <class E>
struct Variant {
  E value;
  std::string_view name;
};

template <class E, std::size_t N>
struct EnumDecl {
  std::string_view name;
  std::array<Variant<E>, N> variants;
};

template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(std::string_view name, const Variant<E> (&variants)[N]) {
  EnumDecl<E, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.variants[i] = variants[i];
  return d;
}

struct Unit {
  std::string_view name;
};
struct Payload {
  std::string_view name;
};
template <class A, class M>
struct PayloadMember {
  std::string_view name;
  M A::*member;
};

constexpr Unit unit(std::string_view name) { return {name}; }
constexpr Payload payload(std::string_view name) { return {name}; }
template <class A, class M>
constexpr PayloadMember<A, M> payload(std::string_view name, M A::*member) {
  return {name, member};
}

template <class E, class... V>
struct TaggedDecl {
  std::string_view name;
  std::tuple<V...> variants;
};

template <class E, class... V>
constexpr TaggedDecl<E, V...> tagged(std::string_view name, V... variants) {
  return {name, std::tuple<V...>{variants...}};
}

namespace detail {

template <class T>
struct is_enum_decl : std::false_type {};
template <class E, std::size_t N>
struct is_enum_decl<EnumDecl<E, N>> : std::true_type {};
template <class T>
struct is_tagged_decl : std::false_type {};
template <class E, class... V>
struct is_tagged_decl<TaggedDecl<E, V...>> : std::true_type {};

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

template <class V, class Alternative>
struct payload_of {
  using type = Alternative;
};
template <class A, class M, class Alternative>
struct payload_of<PayloadMember<A, M>, Alternative> {
  using type = M;
};

}  // namespace detail

template <class E>
concept DeclaredEnum = requires {
  requires detail::is_enum_decl<decltype(json_enum(tag<E>{}))>::value;
};

template <class E>
concept DeclaredTagged = requires {
  requires detail::is_tagged_decl<decltype(json_enum(tag<E>{}))>::value;
};

template <class E>
requires DeclaredEnum<E> || DeclaredTagged<E>
inline constexpr auto enum_decl = json_enum(tag<E>{});

template <DeclaredEnum E>
struct Codec<E> {
  using type = E;
  static constexpr bool named = true;
  static constexpr const auto& decl = enum_decl<E>;
  static constexpr std::size_t size = decl.variants.size();
  static constexpr std::array<std::string_view, size> names = [] {
    std::array<std::string_view, size> out{};
    for (std::size_t i = 0; i < size; ++i) out[i] = decl.variants[i].name;
    return out;
  }();

  static std::string_view schema_name() { return decl.name; }

  static bool read(const Value& v, E& out, std::string& error) {
    if (const auto* s = v.get_ptr<const Value::string_t*>()) return by_name(*s, out, error);
    if (const auto* object = v.get_ptr<const Value::object_t*>()) {
      // The member count is checked before its name is looked at.
      if (object->size() != 1) return detail::fail(error, texts::invalid_value(v, "map with a single key"));
      const auto& [key, value] = *object->begin();
      if (!by_name(key, out, error)) return false;
      if (!value.is_null()) return detail::fail(error, texts::invalid_type(value, "unit"));
      return true;
    }
    return detail::fail(error, texts::invalid_type(v, "string or map"));
  }

  // The wire name of `value`; empty for a value outside the table.
  static std::string_view name_of(E value) {
    for (const auto& variant : decl.variants) {
      if (variant.value == value) return variant.name;
    }
    return {};
  }

  static void write(std::string& out, E value) {
    const std::string_view name = name_of(value);
    if (name.empty()) {
      out += "null";
      return;
    }
    write_string(out, name);
  }

  static Value to_value(E value) {
    const std::string_view name = name_of(value);
    return name.empty() ? Value(nullptr) : Value(name);
  }

  static Value schema(SchemaGenerator& gen) { return detail::named_subschema<E>(gen); }

  static Value own_schema(SchemaGenerator&) {
    Value values = Value::array();
    for (std::string_view name : names) values.push_back(name);
    return Value{{"type", "string"}, {"enum", std::move(values)}};
  }

 private:
  static bool by_name(std::string_view name, E& out, std::string& error) {
    for (const auto& variant : decl.variants) {
      if (variant.name == name) {
        out = variant.value;
        return true;
      }
    }
    return detail::fail(error, texts::unknown_variant(name, names));
  }
};

template <DeclaredTagged E>
struct Codec<E> {
  using type = E;
  using Base = decltype(detail::variant_base(std::declval<const E&>()));
  static constexpr bool named = true;
  static constexpr const auto& decl = enum_decl<E>;
  using Variants = decltype(std::remove_cvref_t<decltype(enum_decl<E>)>::variants);
  static constexpr std::size_t size = std::tuple_size_v<Variants>;
  static_assert(size == std::variant_size_v<Base>, "one declared variant per alternative");
  using Indices = std::make_index_sequence<size>;

  static constexpr std::array<std::string_view, size> names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, size>{std::get<I>(decl.variants).name...};
  }
  (Indices{});

  static std::string_view schema_name() { return decl.name; }

  template <class V>
  static bool read(V& v, E& out, std::string& error) {
    if (const auto* s = v.template get_ptr<const Value::string_t*>()) {
      return read_variant(*s, static_cast<V*>(nullptr), out, error);
    }
    if (auto* object = v.template get_ptr<detail::like<V, Value::object_t>*>()) {
      if (object->size() != 1) return detail::fail(error, texts::invalid_value(v, "map with a single key"));
      auto& [key, value] = *object->begin();
      return read_variant(key, &value, out, error);
    }
    return detail::fail(error, texts::invalid_type(v, "string or map"));
  }

  static void write(std::string& out, const E& value) { write_at(out, value, Indices{}); }

  static Value to_value(const E& value) { return value_at(value, Indices{}); }

  static Value schema(SchemaGenerator& gen) { return detail::named_subschema<E>(gen); }

  static Value own_schema(SchemaGenerator& gen) {
    Value units = Value::array();
    Value one_of = Value::array();
    describe(units, one_of, gen, Indices{});
    if (!units.empty()) one_of.insert(one_of.begin(), Value{{"type", "string"}, {"enum", std::move(units)}});
    return Value{{"oneOf", std::move(one_of)}};
  }

 private:
  template <std::size_t I>
  using Alternative = std::variant_alternative_t<I, Base>;

  template <std::size_t I>
  static constexpr bool is_unit = std::is_same_v<std::tuple_element_t<I, Variants>, Unit>;

  // The payload's type, as a codec sees it: the alternative itself or the
  // declared member of it.
  template <std::size_t I>
  using PayloadOf = typename detail::payload_of<std::tuple_element_t<I, Variants>, Alternative<I>>::type;

  template <std::size_t I>
  static auto& payload_ref(Alternative<I>& alternative) {
    const auto& variant = std::get<I>(decl.variants);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(variant)>, Payload>) {
      return alternative;
    } else {
      return alternative.*(variant.member);
    }
  }
  template <std::size_t I>
  static const auto& payload_ref(const Alternative<I>& alternative) {
    const auto& variant = std::get<I>(decl.variants);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(variant)>, Payload>) {
      return alternative;
    } else {
      return alternative.*(variant.member);
    }
  }

  template <std::size_t I, class V>
  static bool read_one(V* value, E& out, std::string& error) {
    if constexpr (is_unit<I>) {
      if (value != nullptr && !value->is_null()) return detail::fail(error, texts::invalid_type(*value, "unit"));
      out.template emplace<I>();
      return true;
    } else {
      if (value == nullptr) return detail::fail(error, "invalid type: unit variant, expected newtype variant");
      auto& alternative = out.template emplace<I>();
      return Codec<PayloadOf<I>>::read(*value, payload_ref<I>(alternative), error);
    }
  }

  template <class V>
  static bool read_variant(std::string_view name, V* value, E& out, std::string& error) {
    std::size_t i = 0;
    while (i < size && names[i] != name) ++i;
    if (i == size) return detail::fail(error, texts::unknown_variant(name, names));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((i == I && (ok = read_one<I, V>(value, out, error), true)) || ...);
      return ok;
    }
    (Indices{});
  }

  template <std::size_t I>
  static void write_one(std::string& out, const E& value) {
    if (value.index() != I) return;
    if constexpr (is_unit<I>) {
      write_string(out, names[I]);
    } else {
      out += '{';
      write_string(out, names[I]);
      out += ':';
      Codec<PayloadOf<I>>::write(out, payload_ref<I>(std::get<I>(static_cast<const Base&>(value))));
      out += '}';
    }
  }

  template <std::size_t... I>
  static void write_at(std::string& out, const E& value, std::index_sequence<I...>) {
    if (value.valueless_by_exception()) {
      out += "null";
      return;
    }
    (write_one<I>(out, value), ...);
  }

  template <std::size_t I>
  static void value_one(Value& result, const E& value) {
    if (value.index() != I) return;
    if constexpr (is_unit<I>) {
      result = names[I];
    } else {
      result = Value::object();
      result[std::string(names[I])] =
          Codec<PayloadOf<I>>::to_value(payload_ref<I>(std::get<I>(static_cast<const Base&>(value))));
    }
  }

  template <std::size_t... I>
  static Value value_at(const E& value, std::index_sequence<I...>) {
    Value result;
    (value_one<I>(result, value), ...);
    return result;
  }

  template <std::size_t I>
  static void describe_one(Value& units, Value& one_of, SchemaGenerator& gen) {
    if constexpr (is_unit<I>) {
      units.push_back(names[I]);
    } else {
      Value properties = Value::object();
      properties[std::string(names[I])] = gen.subschema<PayloadOf<I>>();
      Value s = Value::object();
      s["type"] = "object";
      s["properties"] = std::move(properties);
      s["required"] = Value::array({names[I]});
      s["additionalProperties"] = false;
      one_of.push_back(std::move(s));
    }
  }

  template <std::size_t... I>
  static void describe(Value& units, Value& one_of, SchemaGenerator& gen, std::index_sequence<I...>) {
    (describe_one<I>(units, one_of, gen), ...);
  }
};

}  // namespace tarno::json
