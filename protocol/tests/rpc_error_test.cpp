/*
 * Checks how failures are represented: RpcError, the code, message and data sent to a caller, and
 * Error, a chain of messages with a printable report. A localized RpcError keeps its message key
 * and arguments under data.i18n, and the tests follow that entry through added context and
 * with_data. The last test shows that an RpcError or a localized message stays reachable after it
 * joins an Error chain.
 */
#include <gtest/gtest.h>

#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"

using tarno::protocol::Error;
using tarno::protocol::RpcError;
namespace loc = tarno::protocol::localization;
using nlohmann::json;

namespace {

RpcError missing_path() { return RpcError::localized("invalid_input", "core.missing.field.key.4f6f132a", {"path"}); }

TEST(RpcError, CompactForms) {
  // The compact form keeps the order code, message, data and writes data even when it is null. The
  // dump of to_value() below sorts its keys, so data comes before message there.
  EXPECT_EQ(RpcError("not_found", "The console is unavailable.").to_compact_json(),
            R"({"code":"not_found","message":"The console is unavailable.","data":null})");
  EXPECT_EQ(RpcError("x", "").to_compact_json(), R"({"code":"x","message":"","data":null})");
  EXPECT_EQ(
      missing_path().to_compact_json(),
      R"({"code":"invalid_input","message":"Missing field: path","data":{"i18n":{"args":["path"],"fallback":"Missing field: path","key":"core.missing.field.key.4f6f132a"}}})");
  EXPECT_EQ(RpcError("c", "m").to_value().dump(), R"({"code":"c","data":null,"message":"m"})");
  EXPECT_EQ(missing_path().display(), "Missing field: path");
}

TEST(RpcError, LocalizedWithContext) {
  auto m = loc::message("core.missing.field.key.4f6f132a", {"path"});
  m.context = "Upload";
  auto e = RpcError::localized("invalid_input", m);
  // The context is put in front of the message and also stored in i18n, so the prefix is not lost
  // when the text is built again from the key.
  EXPECT_EQ(e.message, "Upload: Missing field: path");
  EXPECT_EQ(e.data["i18n"]["context"], "Upload");
}

TEST(RpcError, WithData) {
  // One sample serves all cases, because missing_path() builds the same entry each time.
  const json i18n = missing_path().data["i18n"];
  struct Case {
    const char* name;
    RpcError error;
    json value;
    json expected;
  } cases[] = {
      {"plain takes an object as it is", RpcError("c", "m"), json{{"b", 1}, {"a", 2}}, json{{"a", 2}, {"b", 1}}},
      {"plain takes a scalar", RpcError("c", "m"), json(5), json(5)},
      {"localized object gains i18n", missing_path(), json{{"z", 1}}, json{{"i18n", i18n}, {"z", 1}}},
      {"localized string is wrapped", missing_path(), json("text"), json{{"details", "text"}, {"i18n", i18n}}},
      {"localized number is wrapped", missing_path(), json(3), json{{"details", 3}, {"i18n", i18n}}},
      {"localized array is wrapped", missing_path(), json::array({1}),
       json{{"details", json::array({1})}, {"i18n", i18n}}},
      {"localized null is wrapped", missing_path(), json(nullptr), json{{"details", nullptr}, {"i18n", i18n}}},
      {"own i18n is overwritten", missing_path(), json{{"i18n", "mine"}}, json{{"i18n", i18n}}},
  };
  // A plain error takes the value unchanged. A localized one must keep i18n, so anything but an
  // object is wrapped under "details", null included, and an i18n key in the caller's object is
  // overwritten.
  for (auto& c : cases) EXPECT_EQ(std::move(c.error).with_data(c.value).data, c.expected) << c.name;

  // A second call replaces the earlier data instead of merging with it: "first" is gone, and only
  // i18n is carried over.
  auto twice = missing_path().with_data(json{{"first", 1}}).with_data(json{{"second", 2}});
  EXPECT_EQ(twice.data, (json{{"i18n", i18n}, {"second", 2}}));
  EXPECT_EQ(twice.to_compact_json().find("\"data\":{\"i18n\""), twice.to_compact_json().find("\"data\""));
}

TEST(Error, ChainAndPayloads) {
  Error plain("disk full");
  EXPECT_EQ(plain.report(), "Error: disk full\n");
  EXPECT_EQ(plain.rpc_error(), nullptr);

  // The added context becomes the headline and the system's message its cause. A single cause is
  // printed without a number.
  auto lock = Error("Resource temporarily unavailable (os error 11)")
                  .context(loc::message("core.the.data.directory.is.in.use.f00e4fc2"));
  EXPECT_EQ(lock.report(),
            "Error: The data directory is in use by another Tarno instance or an older core service. End active "
            "resources and stop the service in the old version first.\n\nCaused by:\n    Resource temporarily "
            "unavailable (os error 11)\n");
  ASSERT_NE(lock.localized(), nullptr);

  // From two causes on they are numbered from 0, outermost first: a is the headline, b is 0 and c
  // is 1.
  auto deep = Error("c").context("b").context("a");
  EXPECT_EQ(deep.report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");

  // The RpcError is found beneath the added context with its code intact, while message() gives
  // the outermost text.
  auto carried = Error(RpcError("busy", "Held")).context("while saving");
  ASSERT_NE(carried.rpc_error(), nullptr);
  EXPECT_EQ(carried.rpc_error()->code, "busy");
  EXPECT_EQ(carried.message(), "while saving");
}

}  // namespace
