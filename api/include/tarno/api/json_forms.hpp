/*
 * Gives the JSON framework a constexpr table for each type, chosen by overload on `json::tag<T>`.
 * Because the tag names a type of this namespace, argument-dependent lookup finds the table from
 * inside the framework. Plain enums map enumerators to strings, variant types list their
 * alternatives as units or payloads, and records list member pointers in order. Tables nest
 * through their field types: reading an ApiError draws on those of ErrorCode, ErrorParams and
 * Retry.
 */
#pragma once
// The JSON declarations of the wire records and of the declaration types:
// one table per type, which gives its JSON reader, writer and schema through
// the record framework, and its compact form through compact.hpp.
// Includes the full JSON library; most code wants encoding.hpp instead.
#include <cstdint>
#include <vector>

#include "tarno/api/declaration.hpp"
#include "tarno/api/records.hpp"
#include "tarno/json/json.hpp"

namespace tarno::api {

// Rows stand in enumerator order, so position and value agree: `rate_limited` is the fifth row and
// has value 4. Keep them in step, because the compact form names a variant by index while JSON
// uses the string.
constexpr auto json_enum(json::tag<ErrorCode>) {
  using enum ErrorCode;
  return json::enumeration<ErrorCode>("ErrorCode", {{method_not_found, "method_not_found"},
                                                    {permission_denied, "permission_denied"},
                                                    {invalid_request, "invalid_request"},
                                                    {resource_limit, "resource_limit"},
                                                    {rate_limited, "rate_limited"},
                                                    {internal, "internal"},
                                                    {not_found, "not_found"},
                                                    {resource_busy, "resource_busy"},
                                                    {control_required, "control_required"},
                                                    {disconnected, "disconnected"}});
}

constexpr auto json_enum(json::tag<DenialReason>) {
  using enum DenialReason;
  return json::enumeration<DenialReason>("DenialReason",
                                         {{missing_grant, "missing_grant"}, {user_declined, "user_declined"}});
}

// Entries follow the order of the variant's alternatives: `none` is the monostate at index 0,
// `permission_denied` the DenialReason at index 1. In compact form a missing grant is therefore
// index 1, then the reason's own index 0.
constexpr auto json_enum(json::tag<ErrorParams>) {
  return json::tagged<ErrorParams>("ErrorParams", json::unit("none"), json::payload("permission_denied"));
}

// An `after_millis` of 1000 is index 1 and then the varint E8 07, since 1000 = 7 * 128 + 104.
constexpr auto json_enum(json::tag<Retry>) {
  return json::tagged<Retry>("Retry", json::unit("never"), json::payload("after_millis"));
}

// The schema of ApiError states no additionalProperties, so its reader
// skips unknown members.
constexpr auto json_record(json::tag<ApiError>) {
  // The leniency helps JSON alone. Compact bytes carry no names, so an added, removed or moved
  // field changes how the rest is read.
  return json::record<ApiError>("ApiError", json::field("code", &ApiError::code),
                                json::field("params", &ApiError::params), json::field("retry", &ApiError::retry),
                                json::field("trace_id", &ApiError::trace_id))
      .ignore_unknown();
}

// With no fields the compact form is zero bytes, and any payload byte counts as trailing.
constexpr auto json_record(json::tag<CoreStatus>) { return json::record<CoreStatus>("CoreStatus"); }

constexpr auto json_record(json::tag<CoreStatusInfo>) {
  return json::record<CoreStatusInfo>("CoreStatusInfo", json::field("version", &CoreStatusInfo::version),
                                      json::field("pid", &CoreStatusInfo::pid));
}

constexpr auto json_record(json::tag<CoreShutdown>) { return json::record<CoreShutdown>("CoreShutdown"); }

// Inside an outcome, success is just the envelope's compact byte 0, or {"Ok":{}} in JSON.
constexpr auto json_record(json::tag<ControlAck>) { return json::record<ControlAck>("ControlAck"); }

namespace detail {
// Supplies the schema of `data` only; reading and writing do not consult it for a length limit.
json::Value terminal_input_data_schema(json::SchemaGenerator& gen);
}

// For id "t1", generation 300 and one data byte 0D, the compact form is 02 74 31, AC 02, 01 0D.
constexpr auto json_record(json::tag<TerminalInput>) {
  return json::record<TerminalInput>(
      "TerminalInput", json::field("id", &TerminalInput::id), json::field("generation", &TerminalInput::generation),
      json::field("data", &TerminalInput::data).schema_with(&detail::terminal_input_data_schema));
}

// `cols` and `rows` have the same type, so swapping them here would still decode, with the
// dimensions exchanged. An 80 by 24 grid ends in the bytes 50 18.
constexpr auto json_record(json::tag<TerminalResize>) {
  return json::record<TerminalResize>(
      "TerminalResize", json::field("id", &TerminalResize::id), json::field("generation", &TerminalResize::generation),
      json::field("cols", &TerminalResize::cols), json::field("rows", &TerminalResize::rows));
}

constexpr auto json_record(json::tag<TerminalOutput>) {
  return json::record<TerminalOutput>("TerminalOutput", json::field("id", &TerminalOutput::id),
                                      json::field("cursor", &TerminalOutput::cursor));
}

// Cursor 5, no gap and the data "hi" give 05 00 02 68 69 in compact form, and
// {"cursor":5,"gap":false,"data":[104,105]} in JSON.
constexpr auto json_record(json::tag<TerminalOutputChunk>) {
  return json::record<TerminalOutputChunk>("TerminalOutputChunk", json::field("cursor", &TerminalOutputChunk::cursor),
                                           json::field("gap", &TerminalOutputChunk::gap),
                                           json::field("data", &TerminalOutputChunk::data));
}

// ---- The types of a declaration, as the manifest writes them ----

constexpr auto json_enum(json::tag<Capability>) {
  using enum Capability;
  return json::enumeration<Capability>("Capability",
                                       {{terminal_open, "terminal_open"}, {terminal_input, "terminal_input"}});
}

constexpr auto json_record(json::tag<Access>) {
  return json::record<Access>("Access", json::field("desktop", &Access::desktop), json::field("cli", &Access::cli),
                              json::field("agent", &Access::agent));
}

constexpr auto json_enum(json::tag<ScopeKind>) {
  using enum ScopeKind;
  return json::enumeration<ScopeKind>("ScopeKind", {{global, "global"}, {target, "target"}});
}

// Frames carry the enumerator's value; these strings serve the manifest, so renaming one changes
// the API hash but not the lane byte.
constexpr auto json_enum(json::tag<Lane>) {
  using enum Lane;
  return json::enumeration<Lane>("Lane", {{interactive, "interactive"}, {bulk, "bulk"}, {background, "background"}});
}

constexpr auto json_enum(json::tag<BlockingPool>) {
  using enum BlockingPool;
  return json::enumeration<BlockingPool>("BlockingPool", {{db, "db"}, {fs, "fs"}, {cpu, "cpu"}});
}

// The unit comes first to match the monostate at index 0, which `is_async` tests. A default Exec
// is thus `async`.
constexpr auto json_enum(json::tag<Exec>) {
  return json::tagged<Exec>("Exec", json::unit("async"), json::payload("blocking"));
}

constexpr auto json_enum(json::tag<Audit>) { return json::enumeration<Audit>("Audit", {{Audit::summary, "summary"}}); }

constexpr auto json_record(json::tag<RateLimit>) {
  return json::record<RateLimit>("RateLimit", json::field("per_second", &RateLimit::per_second));
}

}  // namespace tarno::api
