/*
 * Tests the access decision from three sides: a table of agent cases, the methods of the registry,
 * and the desktop and cli flags crossed with rules and targets. Each table row carries its own
 * expected result, so a new case is one more row.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/api/records.hpp"
#include "tarno/authz/allows.hpp"

namespace {

namespace api = tarno::api;
using tarno::authz::allows;
using tarno::authz::CallerClass;
using tarno::authz::CapabilityRule;

TEST(Allows, AgentRules) {
  // "s2" stands only under terminal_input and "s1" under both, where for terminal_input it is the
  // second target of the second rule. A scan that stopped at the first rule or first target would
  // fail.
  const std::vector<CapabilityRule> rules = {{api::Capability::terminal_open, {"s1"}},
                                             {api::Capability::terminal_input, {"s2", "s1"}}};
  const api::Access input{false, false, api::Capability::terminal_input};
  const api::Access open{false, false, api::Capability::terminal_open};
  // Both flags are true, so a refused agent shows that the flags do not admit it.
  const api::Access none{true, true, std::nullopt};
  struct Case {
    const char* name;
    api::Access access;
    std::vector<CapabilityRule> rules;
    std::optional<std::string> target;
    bool allowed;
  };
  const Case cases[] = {
      {"second rule matches", input, rules, "s1", true},
      {"other target of the rule", input, rules, "s2", true},
      {"case differs", input, rules, "S1", false},
      {"no target", input, rules, std::nullopt, false},
      {"empty target", input, rules, "", false},
      {"target of another capability only", open, {{api::Capability::terminal_input, {"s1"}}}, "s1", false},
      {"first rule matches", open, rules, "s1", true},
      {"no rules", input, {}, "s1", false},
      {"target is a prefix", input, rules, "s", false},
      {"method names no capability", none, rules, "s1", false},
  };
  for (const Case& c : cases) {
    // The view points into the case's own string, which outlives the call. A missing target stays
    // nullopt, while "" becomes a present but empty view that equals no listed target.
    const std::optional<std::string_view> target = c.target ? std::optional<std::string_view>(*c.target) : std::nullopt;
    EXPECT_EQ(allows(CallerClass::agent, c.rules, c.access, target), c.allowed) << c.name;
  }
}

TEST(Allows, RegistryMethodsRefuseAgentsAndAdmitCli) {
  // The agent holds both capabilities on "s1", so a registry method that named either one would be
  // allowed and fail the test.
  const std::vector<CapabilityRule> everything = {{api::Capability::terminal_open, {"s1"}},
                                                  {api::Capability::terminal_input, {"s1"}}};
  for (const api::Declaration* d : api::kRegistry) {
    EXPECT_FALSE(allows(CallerClass::agent, everything, d->access, "s1")) << d->name;
    EXPECT_TRUE(allows(CallerClass::cli, {}, d->access, std::nullopt)) << d->name;
    EXPECT_TRUE(allows(CallerClass::desktop, {}, d->access, std::nullopt)) << d->name;
  }
}

// The flags alone decide for desktop and cli callers, whatever rules and
// target come with the call.
TEST(Allows, DesktopAndCliIgnoreRulesAndTarget) {
  const std::vector<CapabilityRule> rules = {{api::Capability::terminal_input, {"s1"}}};
  struct Case {
    api::Access access;
    bool desktop;
    bool cli;
  };
  const Case cases[] = {
      {{true, false, std::nullopt}, true, false},
      {{false, true, api::Capability::terminal_input}, false, true},
      {{false, false, api::Capability::terminal_input}, false, false},
  };
  for (const Case& c : cases) {
    // Each case runs with four combinations of target and rules. With "s1" and the rule both
    // present, an agent would pass the second case, yet desktop must still be refused.
    for (std::optional<std::string_view> target :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"s1"}}) {
      for (std::span<const CapabilityRule> r :
           {std::span<const CapabilityRule>{}, std::span<const CapabilityRule>{rules}}) {
        EXPECT_EQ(allows(CallerClass::desktop, r, c.access, target), c.desktop);
        EXPECT_EQ(allows(CallerClass::cli, r, c.access, target), c.cli);
      }
    }
  }
}

}  // namespace
