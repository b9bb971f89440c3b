#pragma once
// The registry manifest: the whole wire API (methods, record schemas, error
// types and two declaration texts) as one record. Its compact JSON text is
// what the API hash of the hello covers, so any change to a method, a record
// or an error type changes the hash. The manifest itself is never sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarno/api/json_forms.hpp"

namespace tarno::api {

struct MethodManifest {
  std::uint16_t id = 0;
  std::string name;
  std::string summary;
  Access access;
  ScopeKind scope = ScopeKind::global;
  Lane lane = Lane::interactive;
  Exec exec;
  Audit audit = Audit::summary;
  RateLimit rate;
  std::optional<std::string> cli;
  bool streaming = false;
  json::Value request;
  json::Value response;
  std::vector<std::string> request_order;
  std::vector<std::string> response_order;
};

struct RegistryManifest {
  std::string wire_types;
  std::string wire_records;
  std::uint32_t terminal_input_limit = 0;
  json::Value error_codes;
  std::vector<MethodManifest> methods;
  json::Value errors;
  json::Value capabilities;
};

// Schema-valued members are written by the manifest writer's member order.
constexpr auto json_record(json::tag<MethodManifest>) {
  using M = MethodManifest;
  return json::record<M>(
      "MethodManifest", json::field("id", &M::id), json::field("name", &M::name), json::field("summary", &M::summary),
      json::field("access", &M::access), json::field("scope", &M::scope), json::field("lane", &M::lane),
      json::field("exec", &M::exec), json::field("audit", &M::audit), json::field("rate", &M::rate),
      json::field("cli", &M::cli), json::field("streaming", &M::streaming),
      json::field("request", &M::request).write_with(&json::write_schema_ordered_to),
      json::field("response", &M::response).write_with(&json::write_schema_ordered_to),
      json::field("request_order", &M::request_order), json::field("response_order", &M::response_order));
}

constexpr auto json_record(json::tag<RegistryManifest>) {
  using M = RegistryManifest;
  return json::record<M>(
      "RegistryManifest", json::field("wire_types", &M::wire_types), json::field("wire_records", &M::wire_records),
      json::field("terminal_input_limit", &M::terminal_input_limit),
      json::field("error_codes", &M::error_codes).write_with(&json::write_schema_ordered_to),
      json::field("methods", &M::methods), json::field("errors", &M::errors).write_with(&json::write_schema_ordered_to),
      json::field("capabilities", &M::capabilities).write_with(&json::write_schema_ordered_to));
}

// The declaration texts: each listed type with its variants (and their
// payload types) or its fields (and their types) in declaration order.
// `wire_types` covers ErrorCode, ErrorParams, DenialReason, Retry and
// ApiError; `wire_records` the eight request and answer records.
std::string wire_types_text();
std::string wire_records_text();

// Always the same value: a constant of the build.
RegistryManifest registry_manifest();

// The compact JSON text of the manifest, the input of the API hash.
std::string manifest_text(const RegistryManifest& manifest);

}  // namespace tarno::api
