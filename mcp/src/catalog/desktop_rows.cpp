// groups.edit_tree reads its arguments by hand: the operation's members
// stand beside `scope` and `confirm_inheritance` and are read only once the
// whole object has been seen, and no member is refused for its name.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/json/texts.hpp"
#include "tarno/mcp/catalog/desktop_arguments.hpp"

namespace tarno::mcp::catalog {

namespace arguments {

namespace {

using json::Value;
using Op = GroupEdit::Op;

constexpr std::array<std::string_view, 4> kVariants = {"create", "rename", "delete", "move"};

struct Variant {
  std::vector<std::string_view> fields;    // declaration order
  std::vector<std::string_view> required;  // declaration order
};

const Variant& variant(Op op) {
  static const std::array<Variant, 4> variants = {
      Variant{{"parent", "name"}, {"parent", "name"}},
      Variant{{"path", "name"}, {"path", "name"}},
      Variant{{"path"}, {"path"}},
      Variant{{"node", "parent", "from", "before", "after", "siblings"}, {"node", "parent"}},
  };
  return variants[static_cast<std::size_t>(op)];
}

std::optional<std::string>* slot(GroupEdit& edit, std::string_view field) {
  if (field == "parent") return &edit.parent;
  if (field == "name") return &edit.name;
  if (field == "path") return &edit.path;
  if (field == "node") return &edit.node;
  if (field == "from") return &edit.from;
  if (field == "before") return &edit.before;
  if (field == "after") return &edit.after;
  return nullptr;
}

std::expected<std::optional<std::string>, std::string> nullable_string(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(json::texts::invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<Op, std::string> read_op(const Value& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kVariants.size(); ++i)
      if (name == kVariants[i]) return static_cast<Op>(i);
    return std::unexpected(json::texts::unknown_variant(name, kVariants));
  }
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto index = value.get<std::uint64_t>();
    if (index < kVariants.size()) return static_cast<Op>(index);
    return std::unexpected(json::texts::invalid_value(value, "variant index 0 <= i < 4"));
  }
  return std::unexpected(json::texts::invalid_type(value, "variant identifier"));
}

}  // namespace

std::expected<GroupEdit, std::string> read_group_edit(const Value& arguments) {
  if (!arguments.is_object()) return std::unexpected(json::texts::invalid_type(arguments, "struct GroupEdit"));
  GroupEdit edit;
  // nlohmann's objects iterate in ascending byte order of their keys.
  std::vector<std::pair<std::string_view, const Value*>> buffered;
  for (const auto& [key, value] : arguments.items()) {
    if (key == "scope" || key == "confirm_inheritance") {
      auto read = nullable_string(value);
      if (!read) return std::unexpected(std::move(read.error()));
      (key == "scope" ? edit.scope : edit.confirm_inheritance) = std::move(*read);
      continue;
    }
    buffered.emplace_back(key, &value);
  }
  const Value* op = nullptr;
  for (const auto& [key, value] : buffered)
    if (key == "op") op = value;
  if (!op) return std::unexpected(json::texts::missing_field("op"));
  auto chosen = read_op(*op);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  edit.op = *chosen;
  const Variant& fields = variant(edit.op);
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : buffered) {
    if (key == "op" || std::find(fields.fields.begin(), fields.fields.end(), key) == fields.fields.end()) continue;
    seen.push_back(key);
    if (key == "siblings") {
      if (!value->is_array()) return std::unexpected(json::texts::invalid_type(*value, "a sequence"));
      for (const auto& element : *value) {
        if (!element.is_string()) return std::unexpected(json::texts::invalid_type(element, "a string"));
        edit.siblings.push_back(element.get<std::string>());
      }
      continue;
    }
    const bool must = std::find(fields.required.begin(), fields.required.end(), key) != fields.required.end();
    if (must && !value->is_string()) return std::unexpected(json::texts::invalid_type(*value, "a string"));
    auto read = nullable_string(*value);
    if (!read) return std::unexpected(std::move(read.error()));
    *slot(edit, key) = std::move(*read);
  }
  for (auto field : fields.required)
    if (std::find(seen.begin(), seen.end(), field) == seen.end())
      return std::unexpected(json::texts::missing_field(field));
  return edit;
}

}  // namespace arguments

namespace {

json::Value string_schema() { return {{"type", "string"}}; }
json::Value nullable_string_schema() { return json::Value::parse(R"({"type":["string","null"]})"); }

}  // namespace

json::Value group_edit_schema() {
  json::Value one_of = json::Value::array();
  const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 4> variants = {{
      {"create", {"parent", "name"}},
      {"rename", {"path", "name"}},
      {"delete", {"path"}},
      {"move", {"node", "parent"}},
  }};
  for (const auto& [tag, required] : variants) {
    json::Value properties = {{"op", {{"type", "string"}, {"const", tag}}}};
    for (auto field : required) properties[std::string(field)] = string_schema();
    if (tag == "move") {
      for (auto field : {"from", "before", "after"}) properties[field] = nullable_string_schema();
      properties["siblings"] = {{"type", "array"}, {"items", string_schema()}, {"default", json::Value::array()}};
    }
    json::Value names = json::Value::array({"op"});
    for (auto field : required) names.push_back(field);
    one_of.push_back({{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}});
  }
  return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
          {"title", "GroupEdit"},
          {"type", "object"},
          {"properties", {{"scope", nullable_string_schema()}, {"confirm_inheritance", nullable_string_schema()}}},
          {"oneOf", std::move(one_of)}};
}

Validated group_edit(json::Value arguments) {
  auto read = arguments::read_group_edit(arguments);
  if (!read) return std::unexpected(protocol::RpcError("invalid_input", std::move(read.error())));
  return arguments;
}

}  // namespace tarno::mcp::catalog
