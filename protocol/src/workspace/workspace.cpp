/*
 * Repairs which tabs of a window are active and split, and carries layouts and workspace
 * operations between C++ and JSON. An operation is a variant whose index doubles as the position
 * of its tag in one table: reading turns the tag into that index and hands the other fields to the
 * matching codec, while writing and the schema go from the index to the tag. Input that cannot be
 * read comes back as an error string in std::expected.
 */
#include "tarno/protocol/workspace.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tarno/json/json.hpp"

namespace tarno::protocol::workspace {

// An engaged but empty right list makes is_right answer from the list, so a later split_tab_id
// alone puts nothing on the right.
WorkspaceWindow WorkspaceWindow::create(std::string id) {
  WorkspaceWindow window;
  window.id = std::move(id);
  window.right_tab_ids.emplace();
  return window;
}

bool WorkspaceWindow::is_right(std::string_view tab_id) const {
  if (right_tab_ids) return std::find(right_tab_ids->begin(), right_tab_ids->end(), tab_id) != right_tab_ids->end();
  return split_tab_id && *split_tab_id == tab_id;
}

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

const WorkspaceTab* find_tab(const std::vector<WorkspaceTab>& tabs, std::string_view id) {
  for (const auto& tab : tabs)
    if (tab.id == id) return &tab;
  return nullptr;
}

}  // namespace

// Afterwards right_tab_ids is set, even if empty, and lists only tabs that exist. With tabs a, b,
// right [b, c] and active c just closed, the focus was right, so b becomes active and a the split
// tab.
void WorkspaceWindow::repair_selection() {
  // The side of the focus before anything is pruned.
  bool focus_right = false;
  if (active_tab_id) {
    if (!right_tab_ids)
      focus_right = split_tab_id && *split_tab_id == *active_tab_id;
    else
      focus_right = contains(*right_tab_ids, *active_tab_id);
  }
  std::vector<std::string> right;
  if (right_tab_ids)
    right = *right_tab_ids;
  else if (split_tab_id)
    right.push_back(*split_tab_id);
  std::erase_if(right, [&](const std::string& id) { return find_tab(tabs, id) == nullptr; });

  if (tabs.empty()) {
    active_tab_id.reset();
  } else if (!active_tab_id || !find_tab(tabs, *active_tab_id)) {
    // First choice is the earliest tab on the side that held the focus, then the split tab, then
    // the first tab; with no active tab the side counts as left.
    const WorkspaceTab* chosen = nullptr;
    for (const auto& tab : tabs)
      if (contains(right, tab.id) == focus_right) {
        chosen = &tab;
        break;
      }
    if (!chosen && split_tab_id) chosen = find_tab(tabs, *split_tab_id);
    if (!chosen) chosen = &tabs.front();
    active_tab_id = chosen->id;
  }

  // A right side as large as the window would leave nothing on the left, so it is dissolved and
  // the split goes with it.
  if (right.size() == tabs.size()) right.clear();

  if (right.empty()) {
    split_tab_id.reset();
  } else {
    const bool focus_in_right = active_tab_id && contains(right, *active_tab_id);
    const WorkspaceTab* split = split_tab_id ? find_tab(tabs, *split_tab_id) : nullptr;
    // The split tab must exist and stand on the side opposite the active one; failing that, the
    // first tab over there takes its place.
    if (!split || contains(right, split->id) == focus_in_right) {
      split_tab_id.reset();
      for (const auto& tab : tabs)
        if (contains(right, tab.id) != focus_in_right) {
          split_tab_id = tab.id;
          break;
        }
    }
  }
  right_tab_ids = std::move(right);
}

std::string write_layout(const WorkspaceSnapshot& snapshot) { return json::write(snapshot); }

std::expected<WorkspaceSnapshot, std::string> read_layout(std::string_view text) {
  return json::read_text<WorkspaceSnapshot>(text);
}

// ---- Operations ----

namespace {

// Must follow the order of the variant's alternatives and have one tag for each: move_tab at 4 is
// read as Alternative<4>, and index 4 is written as move_tab.
constexpr std::array<std::string_view, 9> kTags{"open_monitor", "create_window", "park_window",
                                                "show_window",  "move_tab",      "select_tab",
                                                "update_view",  "merge_windows", "remove_tab"};

template <std::size_t I>
using Alternative = std::variant_alternative_t<I, WorkspaceOperation>;

std::expected<std::size_t, std::string> read_tag(const json::Value& tag) {
  if (!tag.is_string()) return std::unexpected(json::texts::invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == name) return i;
  return std::unexpected(json::texts::unknown_variant(name, kTags));
}

template <std::size_t I>
std::expected<WorkspaceOperation, std::string> read_fields(const json::Value& fields) {
  Alternative<I> out{};
  std::string error;
  bool ok = false;
  // Fields that are no object are taken as an array, and get_ref throws on a wrong type, so
  // callers pass only these two.
  if (fields.is_object())
    ok = json::Codec<Alternative<I>>::read_object(fields.get_ref<const json::Value::object_t&>(), out, error);
  else
    ok = json::Codec<Alternative<I>>::read_array(fields.get_ref<const json::Value::array_t&>(), out, error);
  if (!ok) return std::unexpected(std::move(error));
  return WorkspaceOperation(std::in_place_index<I>, std::move(out));
}

template <std::size_t... I>
std::expected<WorkspaceOperation, std::string> read_alternative(std::size_t index, const json::Value& fields,
                                                                std::index_sequence<I...>) {
  std::expected<WorkspaceOperation, std::string> result = std::unexpected(std::string());
  (void)((index == I && (result = read_fields<I>(fields), true)) || ...);
  return result;
}

template <std::size_t... I>
void add_alternatives(json::Value& branches, json::SchemaGenerator& gen, std::index_sequence<I...>) {
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    json::Value s = json::json_schema<Alternative<J>>(gen);
    s["properties"]["kind"] = json::Value{{"type", "string"}, {"const", kTags[J]}};
    // kind goes first, then the alternative's own required keys, copied before the old list is
    // overwritten.
    json::Value required = json::Value::array({"kind"});
    if (auto it = s.find("required"); it != s.end())
      for (auto& key : *it) required.push_back(key);
    s["required"] = std::move(required);
    branches.push_back(std::move(s));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

constexpr auto kAlternatives = std::make_index_sequence<std::variant_size_v<WorkspaceOperation>>{};

}  // namespace

// Takes an object with a kind member or an array led by the tag: ["move_tab", x, y] reads [x, y]
// as the fields of alternative 4.
std::expected<WorkspaceOperation, std::string> read_operation(const json::Value& value) {
  if (value.is_object()) {
    auto kind = value.find("kind");
    if (kind == value.end()) return std::unexpected(json::texts::missing_field("kind"));
    auto tag = read_tag(*kind);
    if (!tag) return std::unexpected(std::move(tag.error()));
    json::Value fields = value;
    fields.erase("kind");
    return read_alternative(*tag, fields, kAlternatives);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(json::texts::missing_field("kind"));
    auto tag = read_tag(value.front());
    if (!tag) return std::unexpected(std::move(tag.error()));
    json::Value fields = json::Value::array();
    for (std::size_t i = 1; i < value.size(); ++i) fields.push_back(value[i]);
    return read_alternative(*tag, fields, kAlternatives);
  }
  return std::unexpected(json::texts::invalid_type(value, "internally tagged enum WorkspaceOperation"));
}

json::Value operation_value(const WorkspaceOperation& operation) {
  json::Value value = std::visit([](const auto& o) { return json::to_value(o); }, operation);
  value["kind"] = kTags[operation.index()];
  return value;
}

json::Value operation_schema(json::SchemaGenerator& gen) {
  json::Value branches = json::Value::array();
  add_alternatives(branches, gen, kAlternatives);
  return json::Value{{"oneOf", std::move(branches)}};
}

}  // namespace tarno::protocol::workspace
