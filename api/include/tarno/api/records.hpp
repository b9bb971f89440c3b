#pragma once
// The records that travel in the payloads of wire frames, and the one error
// record of the wire. Field order is significant everywhere: it is the
// member order of the JSON form, the element order of the JSON array form
// and the field order of the compact form (encoding.hpp).
//
// Each request record carries its method's `DECLARATION`; `registry()`
// lists the five in method-id order.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarno/api/declaration.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::api {

// ---- The error model ----

enum class ErrorCode : std::uint8_t {
  method_not_found = 0,
  permission_denied = 1,
  invalid_request = 2,
  resource_limit = 3,
  rate_limited = 4,
  internal = 5,
  not_found = 6,
  resource_busy = 7,
  control_required = 8,
  disconnected = 9,
};

// "rate_limited"
std::string_view wire_name(ErrorCode code);
// "RateLimited": the spelling of the daemon's own diagnostic events.
std::string_view diagnostic_name(ErrorCode code);

enum class DenialReason : std::uint8_t { missing_grant, user_declined };

// `none`, or `permission_denied` with its reason.
struct ErrorParams : std::variant<std::monostate, DenialReason> {
  using variant::variant;
};

// `never`, or `after_millis` with a count of milliseconds.
struct Retry : std::variant<std::monostate, std::uint32_t> {
  using variant::variant;
  static Retry never() { return Retry{}; }
  static Retry after_millis(std::uint32_t millis) { return Retry{millis}; }
};

struct ApiError {
  ErrorCode code = ErrorCode::internal;
  ErrorParams params;
  Retry retry;
  std::string trace_id;

  // The error every place of the gateway makes for `code`: permission
  // denials say `missing_grant`, rate limits advise a retry after 1,000 ms.
  static ApiError from_code(ErrorCode code, std::string trace_id);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// ---- Request and answer records ----

struct CoreStatus {
  static const Declaration DECLARATION;
  friend constexpr bool operator==(const CoreStatus&, const CoreStatus&) = default;
};

struct CoreStatusInfo {
  std::string version;
  std::uint32_t pid = 0;
  friend bool operator==(const CoreStatusInfo&, const CoreStatusInfo&) = default;
};

struct CoreShutdown {
  static const Declaration DECLARATION;
  friend constexpr bool operator==(const CoreShutdown&, const CoreShutdown&) = default;
};

struct ControlAck {
  friend constexpr bool operator==(const ControlAck&, const ControlAck&) = default;
};

// The readers do not bound `data`; the gateway refuses an empty `id` and a
// `data` outside 1 to kTerminalInputLimit bytes.
struct TerminalInput {
  static const Declaration DECLARATION;
  std::string id;
  std::uint64_t generation = 0;
  Bytes data;
  friend bool operator==(const TerminalInput&, const TerminalInput&) = default;
};

inline constexpr std::size_t kTerminalInputLimit = 32768;

struct TerminalResize {
  static const Declaration DECLARATION;
  std::string id;
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalResize&, const TerminalResize&) = default;
};

struct TerminalOutput {
  static const Declaration DECLARATION;
  std::string id;
  std::uint64_t cursor = 0;
  friend bool operator==(const TerminalOutput&, const TerminalOutput&) = default;
};

struct TerminalOutputChunk {
  std::uint64_t cursor = 0;
  bool gap = false;
  Bytes data;
  friend bool operator==(const TerminalOutputChunk&, const TerminalOutputChunk&) = default;
};

// The answer type of a request that names no method: only its error form
// ever occurs. Written `null` in JSON and as nothing in the compact form.
struct NoAnswer {
  friend constexpr bool operator==(const NoAnswer&, const NoAnswer&) = default;
};

// The outcome envelope of an answer frame: the answer or the error.
template <class Answer>
using Outcome = std::expected<Answer, ApiError>;

// ---- The registry ----

namespace detail {
inline constexpr std::array<std::string_view, 0> kNoFields{};
inline constexpr std::array<std::string_view, 2> kStatusInfoFields{"version", "pid"};
inline constexpr std::array<std::string_view, 3> kInputFields{"id", "generation", "data"};
inline constexpr std::array<std::string_view, 4> kResizeFields{"id", "generation", "cols", "rows"};
inline constexpr std::array<std::string_view, 2> kOutputFields{"id", "cursor"};
inline constexpr std::array<std::string_view, 3> kChunkFields{"cursor", "gap", "data"};
inline constexpr Access kWireAccess{.desktop = true, .cli = true, .agent = std::nullopt};
}  // namespace detail

inline constexpr Declaration CoreStatus::DECLARATION{
    .id = 1,
    .name = "lifecycle.status",
    .summary = "Report the running core version and process ID.",
    .access = detail::kWireAccess,
    .rate = {20},
    .cli = "status",
    .request_schema = &root_schema_of<CoreStatus>,
    .response_schema = &root_schema_of<CoreStatusInfo>,
    .request_order = detail::kNoFields,
    .response_order = detail::kStatusInfoFields,
};

inline constexpr Declaration CoreShutdown::DECLARATION{
    .id = 2,
    .name = "lifecycle.shutdown",
    .summary = "Acknowledge shutdown and stop the core.",
    .access = detail::kWireAccess,
    .rate = {2},
    .request_schema = &root_schema_of<CoreShutdown>,
    .response_schema = &root_schema_of<ControlAck>,
    .request_order = detail::kNoFields,
    .response_order = detail::kNoFields,
};

inline constexpr Declaration TerminalInput::DECLARATION{
    .id = 3,
    .name = "terminal.input",
    .summary = "Deliver raw input bytes to an active terminal.",
    .access = detail::kWireAccess,
    .rate = {300},
    .request_schema = &root_schema_of<TerminalInput>,
    .response_schema = &root_schema_of<ControlAck>,
    .request_order = detail::kInputFields,
    .response_order = detail::kNoFields,
};

inline constexpr Declaration TerminalResize::DECLARATION{
    .id = 4,
    .name = "terminal.resize",
    .summary = "Set the terminal grid dimensions.",
    .access = detail::kWireAccess,
    .rate = {100},
    .request_schema = &root_schema_of<TerminalResize>,
    .response_schema = &root_schema_of<ControlAck>,
    .request_order = detail::kResizeFields,
    .response_order = detail::kNoFields,
};

inline constexpr Declaration TerminalOutput::DECLARATION{
    .id = 5,
    .name = "terminal.output",
    .summary = "Read terminal output from a retained byte cursor using stream credits.",
    .access = detail::kWireAccess,
    .rate = {256},
    .streaming = true,
    .request_schema = &root_schema_of<TerminalOutput>,
    .response_schema = &root_schema_of<TerminalOutputChunk>,
    .request_order = detail::kOutputFields,
    .response_order = detail::kChunkFields,
};

// Every method, in id order (the manifest's order).
inline constexpr std::array<const Declaration*, 5> kRegistry{&CoreStatus::DECLARATION, &CoreShutdown::DECLARATION,
                                                             &TerminalInput::DECLARATION, &TerminalResize::DECLARATION,
                                                             &TerminalOutput::DECLARATION};

// The declaration with that method id, or null.
constexpr const Declaration* find_declaration(std::uint16_t id) {
  for (const Declaration* d : kRegistry) {
    if (d->id == id) return d;
  }
  return nullptr;
}

}  // namespace tarno::api
