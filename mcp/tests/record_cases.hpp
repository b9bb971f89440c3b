#pragma once
// The record-case tables of the catalog tests: an action, its arguments as
// JSON text and the refusal they must meet. An empty refusal means they
// read, and what reaches the core is what the agent sent (extra members
// included, defaults not filled in); a refusal is `invalid_input` with the
// exact text and no data.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog::testing {

struct RecordCase {
  const char* action;
  std::string arguments;
  const char* error;  // empty: read
};

template <class Cases>
void expect_record_cases(const Cases& cases) {
  for (const auto& c : cases) {
    const Action* action = find(c.action);
    ASSERT_NE(action, nullptr) << c.action;
    const nlohmann::json arguments = nlohmann::json::parse(c.arguments);
    auto validated = action->validate(arguments);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(validated) << c.action << " " << c.arguments << ": " << validated.error().message;
      EXPECT_EQ(*validated, arguments);
    } else {
      ASSERT_FALSE(validated) << c.action << " " << c.arguments;
      EXPECT_EQ(validated.error().code, "invalid_input");
      EXPECT_EQ(validated.error().message, c.error) << c.action << " " << c.arguments;
      EXPECT_TRUE(validated.error().data.is_null()) << c.action << " " << c.arguments;
    }
  }
}

}  // namespace tarno::mcp::catalog::testing
