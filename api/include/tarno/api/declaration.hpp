#pragma once
// The declaration of one wire method: everything the gateway and the
// registry manifest know about it. Each request record carries its method's
// declaration as `DECLARATION` (records.hpp), and the registry lists them in
// method-id order. Light on purpose: schemas are reached through function
// pointers, so nothing here needs the JSON library's full header.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "tarno/json/value.hpp"

namespace tarno::api {

enum class Capability : std::uint8_t { terminal_open, terminal_input };

// Which caller classes may call a method; an agent needs the named capability.
struct Access {
  bool desktop = false;
  bool cli = false;
  std::optional<Capability> agent;
  friend constexpr bool operator==(const Access&, const Access&) = default;
};

enum class ScopeKind : std::uint8_t { global, target };

// Priority class of a frame; the byte on the wire is the enumerator's value.
enum class Lane : std::uint8_t { interactive = 0, bulk = 1, background = 2 };

enum class BlockingPool : std::uint8_t { db, fs, cpu };

// `async`, or `blocking` on one of the pools.
struct Exec : std::variant<std::monostate, BlockingPool> {
  using variant::variant;
  constexpr bool is_async() const { return index() == 0; }
};

enum class Audit : std::uint8_t { summary };

struct RateLimit {
  std::uint16_t per_second = 0;
  friend constexpr bool operator==(const RateLimit&, const RateLimit&) = default;
};

struct Declaration {
  std::uint16_t id = 0;
  std::string_view name;
  std::string_view summary;
  Access access;
  ScopeKind scope = ScopeKind::global;
  Lane lane = Lane::interactive;
  Exec exec;
  Audit audit = Audit::summary;
  RateLimit rate;
  std::optional<std::string_view> cli;
  bool streaming = false;
  json::Value (*request_schema)() = nullptr;
  json::Value (*response_schema)() = nullptr;
  std::span<const std::string_view> request_order;
  std::span<const std::string_view> response_order;
};

// The root JSON Schema of a wire record, made by a fresh generator.
// Instantiated for every record of records.hpp.
template <class Record>
json::Value root_schema_of();

}  // namespace tarno::api
