// Reading and writing one transfer request. The texts of the refusals are
// the ones clients already show, member for member.
#include "tarno/protocol/transfer_start.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace tarno::protocol {

namespace {

using json = tarno::json::Value;
// A word's position is its FileConflictPolicy value: policy_name and parse_policy cast between the
// two, so the order here must follow the enumeration. The refusal texts and the schema take their
// words from here too.
constexpr std::array<std::string_view, 5> kPolicies = {"ask", "overwrite", "skip", "keep_both", "fail"};

// The order carries meaning in three places: it gives the case numbers in assign, the positions in
// a request sent as an array, and the range 2 to 5 that both readers treat as required. Moving or
// inserting a name means changing all of them together.
constexpr std::array<std::string_view, 10> kMembers = {"max_bytes",
                                                       "source_target",
                                                       "target",
                                                       "source",
                                                       "destination",
                                                       "direction",
                                                       "overwrite",
                                                       "tree_options",
                                                       "expected_source_context",
                                                       "expected_destination_context"};
// The direction is kept as text, so these words are the whole check. The schema's
// TransferDirection spells them out again and must change with them.
constexpr std::array<std::string_view, 3> kDirections = {"upload", "download", "copy"};

// Scalars show their value and containers only their kind. A string goes through dump, so it
// appears quoted and escaped.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// For the number 42 where text is wanted: "invalid type: integer `42`, expected a string".
std::unexpected<std::string> wrong(const json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + found(v) + ", expected " + std::string(expected));
}

// Each name goes in backquotes; kDirections with the flag set gives "one of `upload`, `download`,
// `copy`".
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names, bool first_expected_one) {
  std::string out = first_expected_one ? "one of " : "";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// An enumeration: its value string, or a one-member object naming it.
std::expected<std::string, std::string> variant(const json& v, std::span<const std::string_view> names,
                                                const std::string& expected) {
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object()) {
    // {"skip": null} means the same as "skip": the key is the word, and its value must be null.
    if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    word = v.begin().key();
    if (!v.begin().value().is_null())
      return std::unexpected("invalid type: " + found(v.begin().value()) + ", expected unit");
  } else {
    return wrong(v, "string or map");
  }
  for (auto name : names)
    if (name == word) return word;
  return std::unexpected("unknown variant `" + word + "`, expected " + expected);
}

std::expected<std::string, std::string> text(const json& v) {
  if (!v.is_string()) return wrong(v, "a string");
  return v.get<std::string>();
}

// Null reads as unset, the same outcome as leaving the member out.
std::expected<std::optional<std::string>, std::string> optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = text(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// Takes null for no options, an object, or an array of one: {"file_conflict": "skip"} and ["skip"]
// give the same result. Both forms only find the policy value, which is then checked in one place.
std::expected<std::optional<TreeOptions>, std::string> tree_options(const json& v) {
  if (v.is_null()) return std::optional<TreeOptions>();
  const json* policy = nullptr;
  if (v.is_object()) {
    // Unknown members are looked for first, so {"x": 1} is refused for `x` and not for the missing
    // `file_conflict`.
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "file_conflict")
        return std::unexpected("unknown field `" + it.key() + "`, expected `file_conflict`");
    if (!v.contains("file_conflict")) return std::unexpected(std::string("missing field `file_conflict`"));
    policy = &v["file_conflict"];
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(std::string("invalid length 0, expected struct TreeOptions with 1 element"));
    if (v.size() > 1)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    policy = &v[0];
  } else {
    return wrong(v, "struct TreeOptions");
  }
  auto word = variant(*policy, kPolicies, one_of(kPolicies, true));
  if (!word) return std::unexpected(std::move(word.error()));
  // parse_policy cannot come back empty here, because variant has let through only words of
  // kPolicies, the table it searches.
  return std::optional<TreeOptions>(TreeOptions{*parse_policy(*word)});
}

// Member `index` (of kMembers) into `out`.
std::expected<void, std::string> assign(TransferStart& out, std::size_t index, const json& v) {
  // Both helpers change the field only once the value has been read, and pass the refusal on as it
  // is.
  auto set_text = [&](std::string& field) -> std::expected<void, std::string> {
    auto t = text(v);
    if (!t) return std::unexpected(std::move(t.error()));
    field = std::move(*t);
    return {};
  };
  auto set_optional = [&](std::optional<std::string>& field) -> std::expected<void, std::string> {
    auto t = optional_text(v);
    if (!t) return std::unexpected(std::move(t.error()));
    field = std::move(*t);
    return {};
  };
  switch (index) {
    case 0:
      // A null budget leaves max_bytes as it was, that is, unset in a new request.
      if (v.is_null()) return {};
      if (v.is_number_integer() && v.get<std::int64_t>() < 0)
        return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
      if (!v.is_number_unsigned()) return wrong(v, "u64");
      out.max_bytes = v.get<std::uint64_t>();
      return {};
    case 1:
      return set_optional(out.source_target);
    case 2:
      return set_text(out.target);
    case 3:
      return set_text(out.source);
    case 4:
      return set_text(out.destination);
    case 5: {
      auto word = variant(v, kDirections, one_of(kDirections, true));
      if (!word) return std::unexpected(std::move(word.error()));
      out.direction = *word;
      return {};
    }
    case 6:
      if (!v.is_boolean()) return wrong(v, "a boolean");
      out.overwrite = v.get<bool>();
      return {};
    case 7: {
      auto options = tree_options(v);
      if (!options) return std::unexpected(std::move(options.error()));
      out.tree_options = *options;
      return {};
    }
    case 8:
      return set_optional(out.expected_source_context);
    // This is index 9. Callers must keep `index` below kMembers.size(), since any larger one would
    // also land here and overwrite the destination context.
    default:
      return set_optional(out.expected_destination_context);
  }
}

// Returns kMembers.size() for an unknown name; callers must test for it before they use the result
// as an index.
std::size_t member_index(std::string_view name) {
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (kMembers[i] == name) return i;
  return kMembers.size();
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The value must be one
// of the five in the table, as the index is not checked.
std::string_view policy_name(FileConflictPolicy policy) { return kPolicies[static_cast<std::size_t>(policy)]; }

std::optional<FileConflictPolicy> parse_policy(std::string_view word) {
  for (std::size_t i = 0; i < kPolicies.size(); ++i)
    if (kPolicies[i] == word) return static_cast<FileConflictPolicy>(i);
  return std::nullopt;
}

// The lenient reader: members outside kMembers are passed over, so the object may carry others
// beside the request. Known members are checked as strictly as in read_transfer_start, but the
// array form is not taken.
std::expected<TransferStart, std::string> read_embedded_transfer_start(const json& v) {
  TransferStart out;
  std::array<bool, kMembers.size()> seen{};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::size_t index = member_index(it.key());
      if (index == kMembers.size()) continue;
      if (auto assigned = assign(out, index, it.value()); !assigned) return std::unexpected(assigned.error());
      seen[index] = true;
    }
  }
  // Indices 2 to 5 are target, source, destination and direction; the rest keep their defaults. A
  // value that is not an object has marked nothing as seen, so it ends here with "missing field
  // `target`".
  for (std::size_t i = 2; i <= 5; ++i)
    if (!seen[i]) return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
  return out;
}

// The strict reader: an unknown member is an error, and the request may also be an array whose
// items stand in the order of kMembers.
std::expected<TransferStart, std::string> read_transfer_start(const json& v) {
  TransferStart out;
  if (v.is_object()) {
    std::array<bool, kMembers.size()> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::size_t index = member_index(it.key());
      if (index == kMembers.size())
        return std::unexpected("unknown field `" + it.key() + "`, expected " + one_of(kMembers, true));
      if (auto assigned = assign(out, index, it.value()); !assigned) return std::unexpected(assigned.error());
      seen[index] = true;
    }
    for (std::size_t i = 2; i <= 5; ++i)
      if (!seen[i]) return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
    return out;
  }
  if (v.is_array()) {
    // Six items are the least that reach direction, the last required member at index 5. The
    // length reported is at least 2, so an empty array and one of a single item both read "invalid
    // length 2".
    if (v.size() < 6)
      return std::unexpected("invalid length " + std::to_string(std::max<std::size_t>(v.size(), 2)) +
                             ", expected struct TransferStart with 10 elements");
    // This bound also keeps the loop below within the indices that assign knows.
    if (v.size() > kMembers.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    // No list of seen members is needed: with six items or more, indices 2 to 5 have all been
    // assigned.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto assigned = assign(out, i, v[i]); !assigned) return std::unexpected(assigned.error());
    return out;
  }
  return wrong(v, "struct TransferStart");
}

// The ordered type keeps members as inserted, here in the order of kMembers. Unset optional
// members are left out instead of written as null, while overwrite is written even when false.
nlohmann::ordered_json write_transfer_start_ordered(const TransferStart& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (request.max_bytes) out["max_bytes"] = *request.max_bytes;
  if (request.source_target) out["source_target"] = *request.source_target;
  out["target"] = request.target;
  out["source"] = request.source;
  out["destination"] = request.destination;
  out["direction"] = request.direction;
  out["overwrite"] = request.overwrite;
  if (request.tree_options) out["tree_options"] = {{"file_conflict", policy_name(request.tree_options->file_conflict)}};
  if (request.expected_source_context) out["expected_source_context"] = *request.expected_source_context;
  if (request.expected_destination_context) out["expected_destination_context"] = *request.expected_destination_context;
  return out;
}

json write_transfer_start(const TransferStart& request) {
  // Going through text turns the ordered type into the ordinary one, so the insertion order is not
  // promised in the result.
  return json::parse(write_transfer_start_ordered(request).dump());
}

// Returns the properties of a request, while the three named types go to the generator as
// definitions and appear here as references. A member added to kMembers needs its entry here as
// well.
json transfer_start_properties(tarno::json::SchemaGenerator& gen) {
  // Identities of the three definitions on the generator.
  static const char kPolicyKey = 0, kTreeKey = 0, kDirectionKey = 0;
  // The address of a static stands for the type, so a later call with the same generator finds the
  // definition and only refers to it. The reference uses the name that reserve returned, which is
  // the one the schema is stored under.
  auto define = [&](const void* id, std::string_view name, json schema) {
    if (const std::string* known = gen.name_of(id)) return tarno::json::reference_to(*known);
    const std::string stored = gen.reserve(id, name);
    gen.define(stored, std::move(schema));
    return tarno::json::reference_to(stored);
  };
  json policies = json::array();
  for (auto p : kPolicies) policies.push_back(std::string(p));
  const json policy = define(&kPolicyKey, "FileConflictPolicy", {{"type", "string"}, {"enum", policies}});
  // Must follow the policy, whose reference it holds.
  const json tree = define(&kTreeKey, "TreeOptions",
                           {{"type", "object"},
                            {"additionalProperties", false},
                            {"properties", {{"file_conflict", policy}}},
                            {"required", {"file_conflict"}}});
  const json direction =
      define(&kDirectionKey, "TransferDirection", {{"type", "string"}, {"enum", {"upload", "download", "copy"}}});
  // In these initializer lists, pairs that each begin with a string form an object. The inner
  // {"string", "null"} is not made of pairs, so it becomes the array of allowed types.
  json nullable_text = {{"type", {"string", "null"}}};
  return {{"max_bytes",
           {{"type", {"integer", "null"}},
            {"format", "uint64"},
            {"minimum", 0},
            {"description", "Optional aggregate byte budget; previews reserve this before starting."}}},
          {"source_target",
           {{"type", {"string", "null"}},
            {"description", "Explicit source endpoint for desktop copies; target is the destination."}}},
          {"target", {{"type", "string"}}},
          {"source", {{"type", "string"}}},
          {"destination", {{"type", "string"}}},
          {"direction", direction},
          {"overwrite", {{"type", "boolean"}, {"default", false}}},
          {"tree_options", tarno::json::nullable(tree)},
          {"expected_source_context", nullable_text},
          {"expected_destination_context", nullable_text}};
}

// The same four members that both readers insist on, indices 2 to 5 of kMembers; keep them in
// step.
json transfer_start_required() { return {"target", "source", "destination", "direction"}; }

}  // namespace tarno::protocol
