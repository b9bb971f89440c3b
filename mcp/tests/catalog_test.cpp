// The whole catalog as agents meet it: every row present once, the domains
// and gates as published, what each kind of caller sees, the desktop
// methods, and every row's schema and output schema built.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "../src/catalog/outputs.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/protocol/capabilities.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

// A grant's scope: shared files always, staged artifacts when asked for.
Json scope_of(bool all_permissions, bool artifacts, std::vector<std::string> capabilities) {
  // A braced list of pairs that each start with a string becomes a JSON object. An empty vector
  // becomes [], so even a caller without grants has a capabilities array and not a null.
  return Json{{"agent_artifacts", artifacts},
              {"agent_shared_files", true},
              {"all_permissions", all_permissions},
              {"capabilities", std::move(capabilities)},
              {"full_access", false}};
}

// Splits a permission at '+' and compares whole terms, so a longer word that merely contains
// files.read does not count. For "database.read+files.write" the first term ends at index 13, the
// second starts at 14 and matches. An empty permission gives one empty term and false.
bool file_gated(std::string_view permission) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = permission.find('+', start);
    // On the last term plus is npos, and the oversized length is cut to the end of the view by
    // substr.
    const std::string_view term = permission.substr(start, plus - start);
    if (term == "files.read" || term == "files.write") return true;
    if (plus == std::string_view::npos) return false;
    start = plus + 1;
  }
}

TEST(Catalog, EveryRowOnceWithItsDomainAndGate) {
  const auto rows = actions();
  // The domain counts further down add up to this same 241, so adding or removing a row means
  // changing both. ASSERT stops the test early when the total is off.
  ASSERT_EQ(rows.size(), 241u);

  std::set<std::string_view> names;
  std::map<std::string, std::size_t> domains;
  std::size_t empty = 0, files = 0, outputs = 0, desktop = 0;
  std::set<std::string_view> empty_names;
  for (const Action& a : rows) {
    // insert reports false in second when the name is already in the set, which is how a repeated
    // row is caught.
    EXPECT_TRUE(names.insert(a.name).second) << "repeated " << a.name;
    ++domains[std::string(a.domain)];
    if (a.permission.empty()) {
      ++empty;
      empty_names.insert(a.name);
    }
    // The bool counts as 0 or 1, so this tallies the rows with a file term; the next line does the
    // same for rows that have an output schema.
    files += file_gated(a.permission);
    outputs += outputs::schema_of(a.name).has_value();
    // A desktop action, and only one, goes to the desktop method of its name.
    const bool desktop_method = a.method.starts_with("mcp.desktop.");
    // Together the two branches check both directions: scope.all requires the desktop method, and
    // any other permission forbids that prefix.
    if (a.permission == "scope.all") {
      ++desktop;
      EXPECT_EQ(a.method, std::string("mcp.desktop.").append(a.name)) << a.name;
    } else {
      EXPECT_FALSE(desktop_method) << a.name;
    }
    // Every term names a capability of the scope or a gate word.
    std::string_view permission = a.permission;
    while (!permission.empty()) {
      const std::size_t plus = permission.find('+');
      const std::string_view term = permission.substr(0, plus);
      const bool gate = term == "scope.all" || term == "logs.follow" || term == "files.read" || term == "files.write";
      EXPECT_TRUE(gate || protocol::is_grant_capability(term)) << a.name << " " << term;
      // The npos case needs its own branch: npos + 1 wraps to 0, substr(0) would give back the
      // same text and the loop would not end.
      permission = plus == std::string_view::npos ? std::string_view() : permission.substr(plus + 1);
    }
    // Compares addresses, not contents: find must return the very row that actions() lists, not a
    // copy or a second row of that name.
    EXPECT_EQ(find(a.name), &a);
  }
  EXPECT_EQ(domains, (std::map<std::string, std::size_t>{
                         {"redis", 33},
                         {"profiles", 24},
                         {"android", 23},
                         {"sql", 22},
                         {"workspace", 20},
                         {"ssh", 18},
                         {"files", 17},
                         {"transfers", 15},
                         {"logs", 14},
                         {"transfer", 10},
                         {"sync", 9},
                         {"serial", 9},
                         {"execution", 7},
                         {"local", 6},
                         {"forwarding", 5},
                         {"monitor", 4},
                         {"terminal", 3},
                         {"resources", 2},
                     }));
  EXPECT_EQ(empty, 13u);
  EXPECT_EQ(empty_names.size(), 13u);
  for (std::string_view name : {"session.handoff.release", "resource.list", "resource.get"})
    EXPECT_TRUE(empty_names.contains(name)) << name;
  // With the three names checked above, this leaves ten of the thirteen ungated rows, and those
  // must be agent_files actions. A row that loses its permission by mistake shows up here by name.
  for (std::string_view name : empty_names)
    EXPECT_TRUE(name.starts_with("agent_files.") || name == "session.handoff.release" || name == "resource.list" ||
                name == "resource.get")
        << name;
  EXPECT_EQ(files, 33u);
  EXPECT_EQ(outputs, 77u);
  EXPECT_EQ(desktop, 52u);
  // Names differing in case or by a blank match nothing.
  EXPECT_EQ(find("Android.usb"), nullptr);
  EXPECT_EQ(find(" android.usb"), nullptr);
  EXPECT_EQ(find("android.usb "), nullptr);
}

TEST(Catalog, WhatEachKindOfCallerSees) {
  std::vector<std::string> every;
  for (std::string_view c : protocol::kGrantCapabilities) every.emplace_back(c);
  ASSERT_EQ(every.size(), 27u);
  // Built by hand instead of through scope_of, so visible is also tried on a scope without the
  // agent_artifacts, agent_shared_files and full_access members.
  const Json desktop = {{"all_permissions", true}, {"capabilities", Json::array()}};
  const Json full = scope_of(false, true, every);
  const Json none = scope_of(false, false, {});
  std::size_t desktop_sees = 0, full_sees = 0;
  std::vector<std::string_view> none_sees;
  for (const Action& a : actions()) {
    desktop_sees += a.visible(desktop);
    full_sees += a.visible(full);
    // A vector keeps catalog order, so the comparison below fixes the order of these rows as well
    // as their names.
    if (a.visible(none)) none_sees.push_back(a.name);
  }
  // Holding all permissions still hides 17 of the 241 rows, so this number is not expected to
  // equal the catalog size.
  EXPECT_EQ(desktop_sees, 224u);
  EXPECT_EQ(full_sees, 150u);
  EXPECT_EQ(none_sees, (std::vector<std::string_view>{"agent_files.shared", "agent_files.shared_download",
                                                      "agent_files.status", "agent_files.cancel",
                                                      "session.handoff.release", "resource.list", "resource.get"}));
}

TEST(Catalog, EverySchemaIsBuilt) {
  for (const Action& a : actions()) {
    const json::Value schema = a.schema();
    // The empty default turns an absent member into an ordinary mismatch that names the action.
    EXPECT_EQ(schema.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema") << a.name;
    EXPECT_EQ(schema.value("type", ""), "object") << a.name;
    const json::Value described = a.describe();
    EXPECT_EQ(described.value("action", ""), a.name);
    // The description shown to agents must embed the whole schema, equal member for member, so the
    // two cannot drift apart.
    EXPECT_EQ(described["input_schema"], schema) << a.name;
  }
}

}  // namespace
}  // namespace tarno::mcp::catalog
