/*
 * Checks the two helpers that shape errors for RPC callers, calling them directly without a
 * running core. `service::string` takes a required text from the params or yields `invalid_input`;
 * `service::failure` turns an internal error into one with a code, a message and optional data.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"

using nlohmann::json;
using tarno::protocol::Error;
using tarno::protocol::RpcError;
namespace service = tarno::core::service;
namespace loc = tarno::protocol::localization;

namespace {

TEST(ServiceString, RequiredText) {
  EXPECT_EQ(*service::string(json{{"path", "/x"}}, "path"), "/x");
  EXPECT_EQ(*service::string(json{{"path", ""}}, "path"), "");
  // A wrong type, null, a missing key and params that are no object give the same error. An empty
  // string, above, counts as present.
  for (const json& params :
       {json{{"path", 5}}, json::object(), json(nullptr), json::array({"path"}), json{{"path", nullptr}}}) {
    auto r = service::string(params, "path");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_input");
    EXPECT_EQ(r.error().message, "Missing field: path");
    EXPECT_EQ(r.error().data["i18n"]["key"], "core.missing.field.key.4f6f132a");
  }
}

TEST(ServiceFailure, Codes) {
  // The code is taken from the text only if the prefix stands at the very start with its colon.
  // The message keeps the prefix.
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"file_conflict: the target changed", "file_conflict"},
      {"file_conflict:", "file_conflict"},
      {"file_conflict", "operation_failed"},
      {"disk full", "operation_failed"},
      {" file_conflict: x", "operation_failed"},
  };
  for (const auto& c : cases) {
    auto e = service::failure(Error(c.text));
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_TRUE(e.data.is_null());
  }
  // Only the outermost message counts.
  EXPECT_EQ(service::failure(Error("file_conflict: inner").context("outer")).message, "outer");

  // A wrapped RpcError keeps its code and data despite the outer context.
  auto carried = service::failure(Error(RpcError("busy", "Held").with_data(json{{"x", 1}})).context("outer"));
  EXPECT_EQ(carried.code, "busy");
  EXPECT_EQ(carried.data, (json{{"x", 1}}));

  auto localized = service::failure(Error(loc::message("core.missing.field.key.4f6f132a", {"id"})));
  EXPECT_EQ(localized.code, "operation_failed");
  EXPECT_EQ(localized.message, "Missing field: id");
  EXPECT_EQ(localized.data["i18n"]["args"], json::array({"id"}));
}

}  // namespace
