#include "tarno/api/manifest.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarno::api {

namespace {

// The lists a declaration carries must be the record's own field order.
template <class R>
constexpr bool same_order(std::span<const std::string_view> order) {
  const auto& keys = json::Codec<R>::keys;
  return std::ranges::equal(keys, order);
}
static_assert(same_order<CoreStatus>(CoreStatus::DECLARATION.request_order));
static_assert(same_order<CoreStatusInfo>(CoreStatus::DECLARATION.response_order));
static_assert(same_order<CoreShutdown>(CoreShutdown::DECLARATION.request_order));
static_assert(same_order<ControlAck>(CoreShutdown::DECLARATION.response_order));
static_assert(same_order<TerminalInput>(TerminalInput::DECLARATION.request_order));
static_assert(same_order<ControlAck>(TerminalInput::DECLARATION.response_order));
static_assert(same_order<TerminalResize>(TerminalResize::DECLARATION.request_order));
static_assert(same_order<ControlAck>(TerminalResize::DECLARATION.response_order));
static_assert(same_order<TerminalOutput>(TerminalOutput::DECLARATION.request_order));
static_assert(same_order<TerminalOutputChunk>(TerminalOutput::DECLARATION.response_order));

// ---- Declaration texts, spelled from the declarations themselves ----

template <class T>
std::string label() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "bytes";
  } else {
    return std::string(json::schema_name<T>());
  }
}

constexpr std::string_view kRenaming = ", variant names in snake_case as JSON spells them";

template <json::DeclaredEnum E>
std::string declaration_text() {
  std::string out = "enum " + std::string(json::schema_name<E>()) + std::string(kRenaming) + " {";
  const char* separator = " ";
  for (const auto& variant : json::enum_decl<E>.variants) {
    out += separator;
    out += variant.name;
    separator = ", ";
  }
  return out + " }";
}

template <json::DeclaredTagged E>
std::string declaration_text() {
  using Base = typename E::variant;
  constexpr const auto& decl = json::enum_decl<E>;
  std::string out = "enum " + std::string(decl.name) + std::string(kRenaming) + " {";
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const char* separator = " ";
    auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      out += separator;
      separator = ", ";
      const auto& variant = std::get<K>(decl.variants);
      out += variant.name;
      using V = std::remove_cvref_t<decltype(variant)>;
      if constexpr (std::is_same_v<V, json::Payload>) {
        out += "(" + label<std::variant_alternative_t<K, Base>>() + ")";
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Base>>{});
  return out + " }";
}

// Bounds are taken from the record's schema, so the text states what the
// schema publishes.
template <json::DeclaredRecord R>
std::string declaration_text() {
  json::SchemaGenerator gen;
  const json::Value schema = json::json_schema<R>(gen);
  std::string out = "struct " + std::string(json::schema_name<R>()) + " {";
  const char* separator = " ";
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          using F = std::remove_cvref_t<decltype(field)>;
          out += separator;
          separator = ", ";
          out += field.key;
          out += ": ";
          out += label<typename F::member_type>();
          const json::Value& property = schema["properties"][std::string(field.key)];
          if (auto bound = property.find("maxItems"); bound != property.end()) {
            out += " (at most " + bound->dump() + ")";
          }
        };
        (one(f), ...);
      },
      json::record_decl<R>.fields);
  return out + (json::Codec<R>::size == 0 ? "}" : " }");
}

template <class... T>
std::string lines() {
  std::string out;
  ((out += declaration_text<T>(), out += '\n'), ...);
  return out;
}

MethodManifest method_manifest(const Declaration& d) {
  MethodManifest m;
  m.id = d.id;
  m.name = d.name;
  m.summary = d.summary;
  m.access = d.access;
  m.scope = d.scope;
  m.lane = d.lane;
  m.exec = d.exec;
  m.audit = d.audit;
  m.rate = d.rate;
  if (d.cli) m.cli = std::string(*d.cli);
  m.streaming = d.streaming;
  m.request = d.request_schema();
  m.response = d.response_schema();
  m.request_order.assign(d.request_order.begin(), d.request_order.end());
  m.response_order.assign(d.response_order.begin(), d.response_order.end());
  return m;
}

}  // namespace

std::string wire_types_text() { return lines<ErrorCode, ErrorParams, DenialReason, Retry, ApiError>(); }

std::string wire_records_text() {
  return lines<CoreStatus, CoreStatusInfo, CoreShutdown, ControlAck, TerminalInput, TerminalResize, TerminalOutput,
               TerminalOutputChunk>();
}

RegistryManifest registry_manifest() {
  RegistryManifest manifest;
  manifest.wire_types = wire_types_text();
  manifest.wire_records = wire_records_text();
  manifest.terminal_input_limit = kTerminalInputLimit;
  manifest.error_codes = json::root_schema<ErrorCode>();
  for (const Declaration* d : kRegistry) manifest.methods.push_back(method_manifest(*d));
  manifest.errors = json::root_schema<ApiError>();
  manifest.capabilities = json::root_schema<Capability>();
  return manifest;
}

std::string manifest_text(const RegistryManifest& manifest) { return json::write(manifest); }

}  // namespace tarno::api
