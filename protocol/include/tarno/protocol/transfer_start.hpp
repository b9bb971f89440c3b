#pragma once
// One request to move a file or a tree: what transfers.start reads, what a
// batch keeps of each plan, and what the agent records of transfer starts
// and batches embed.
//
// JSON: read from an object by member name (target, source, destination
// and direction required; overwrite false when missing; an unknown member
// refused, naming the ten) or from an array of six to ten elements in
// declaration order. Written with its members in declaration order, the
// absent optional ones left out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/codec.hpp"

namespace tarno::protocol {

enum class FileConflictPolicy : std::uint8_t { ask, overwrite, skip, keep_both, fail };

std::string_view policy_name(FileConflictPolicy policy);
std::optional<FileConflictPolicy> parse_policy(std::string_view word);

struct TreeOptions {
  FileConflictPolicy file_conflict = FileConflictPolicy::ask;
  friend bool operator==(const TreeOptions&, const TreeOptions&) = default;
};

struct TransferStart {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> source_target;
  std::string target;
  std::string source;
  std::string destination;
  std::string direction;  // "upload", "download" or "copy"
  bool overwrite = false;
  std::optional<TreeOptions> tree_options;
  std::optional<std::string> expected_source_context;
  std::optional<std::string> expected_destination_context;
  friend bool operator==(const TransferStart&, const TransferStart&) = default;
};

// The first problem as one line of text.
std::expected<TransferStart, std::string> read_transfer_start(const json::Value& value);
// The form embedded in another object: only the members named among the
// ten are read, every other member is left alone.
std::expected<TransferStart, std::string> read_embedded_transfer_start(const json::Value& object);
// As a value (members sorted), and in declaration order for the compact
// text that batches take their fingerprint of.
json::Value write_transfer_start(const TransferStart& request);
nlohmann::ordered_json write_transfer_start_ordered(const TransferStart& request);

// The "properties" of TransferStart's own schema, with its references to
// TransferDirection and TreeOptions (and FileConflictPolicy) defined on
// `gen`.
json::Value transfer_start_properties(json::SchemaGenerator& gen);
// Its "required" list.
json::Value transfer_start_required();

}  // namespace tarno::protocol

namespace tarno::json {

// TransferStart keeps the refusal texts its clients already show, so it
// has its own reader behind the codec.
template <>
struct Codec<protocol::TransferStart> {
  using type = protocol::TransferStart;
  static constexpr bool named = true;
  static std::string_view schema_name() { return "TransferStart"; }
  static bool read(const Value& value, type& out, std::string& error) {
    auto read = protocol::read_transfer_start(value);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    out = std::move(*read);
    return true;
  }
  static void write(std::string& out, const type& value) {
    out += protocol::write_transfer_start_ordered(value).dump();
  }
  static Value to_value(const type& value) { return protocol::write_transfer_start(value); }
  static Value own_schema(SchemaGenerator& gen) {
    return {{"type", "object"},
            {"additionalProperties", false},
            {"properties", protocol::transfer_start_properties(gen)},
            {"required", protocol::transfer_start_required()}};
  }
  static Value schema(SchemaGenerator& gen) { return detail::named_subschema<protocol::TransferStart>(gen); }
};

}  // namespace tarno::json
