// The argument records of the transfer, batch and ZMODEM actions, read
// through the catalog rows that publish them: the refusal texts, the one
// record (TransferSubmit) that lets other members through, and the schemas.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "record_cases.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

// The four required members of a transfer, without braces or an outer comma, so that a case can
// put request_id before them and further members after them. The caller supplies the commas.
constexpr const char* kStart = R"("target":"h","source":"/a","destination":"/b","direction":"upload")";

// Only adds the braces; the members must already be joined by commas.
std::string object(const std::string& members) { return "{" + members + "}"; }

TEST(TransferRecords, ReadOrRefuseWithTheReaderText) {
  // A complete transfer without request_id. The batch cases use it as a list item, and once in
  // place of the list to provoke the sequence error.
  const std::string plan = object(kStart);
  // The same extra member, comment, is let through by transfer.start and refused by
  // transfer.resolve. Reading checks types and presence, not meaning: an empty request_id, an
  // empty list and a choice of "anything" are all read. With several faults, one is reported:
  // {"direction":7} gives the missing request_id and not the bad direction. An optional member
  // such as name may be null, but a required one such as index may not.
  const struct {
    const char* action;
    std::string arguments;
    const char* error;  // empty: read
  } cases[] = {
      {"transfer.start", object(std::string(R"("request_id":"r",)") + kStart + R"(,"comment":"x")"), ""},
      {"transfer.start", object(std::string(R"("request_id":"",)") + kStart), ""},
      {"transfer.start", R"({"direction":7})", "missing field `request_id`"},
      {"transfer.start", object(std::string(R"("request_id":5,)") + kStart),
       "invalid type: integer `5`, expected a string"},
      {"transfer.start", R"({"request_id":"r","source":"/a","destination":"/b","direction":"upload"})",
       "missing field `target`"},
      {"transfer.start", object(std::string(R"("request_id":"r",)") + kStart + R"(,"overwrite":"yes")"),
       R"(invalid type: string "yes", expected a boolean)"},
      {"transfer.start", R"({"request_id":"r","target":"h","source":"/a","destination":"/b","direction":"sideways"})",
       "unknown variant `sideways`, expected one of `upload`, `download`, `copy`"},
      {"transfer.start", R"([1])", "invalid type: sequence, expected struct TransferSubmit"},
      {"transfer.resolve", R"({"id":"t","version":3,"choice":"anything","name":null})", ""},
      {"transfer.resolve", R"({"id":"t","version":3,"choice":"skip","comment":"x"})",
       "unknown field `comment`, expected one of `id`, `version`, `choice`, `name`, `apply_scope`"},
      {"transfer.resolve", R"({"id":"t","version":-1,"choice":"skip"})", "invalid value: integer `-1`, expected u64"},
      {"transfer.resolve", R"({"id":"t","version":"3","choice":"skip"})", R"(invalid type: string "3", expected u64)"},
      {"zmodem.list", R"({"session_id":"s"})", ""},
      {"zmodem.list", R"({"session_id":"s","offset":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"zmodem.upload", R"({"id":"z","paths":[]})", ""},
      {"zmodem.upload", R"({"id":"z","paths":["a",7]})", "invalid type: integer `7`, expected a string"},
      {"zmodem.upload", R"({"id":"z","paths":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {"zmodem.upload", R"({"id":"z"})", "missing field `paths`"},
      {"transfer.batch.start", R"({"request_id":"r","items":[]})", ""},
      {"transfer.batch.start", R"({"request_id":"","items":[)" + plan + "]}", ""},
      {"transfer.batch.start", R"({"request_id":"r","items":)" + plan + "}", "invalid type: map, expected a sequence"},
      {"transfer.batch.start",
       R"({"request_id":"r","items":[{"target":"h","source":"/a","destination":"/b","direction":"upload","x":1}]})",
       "unknown field `x`, expected one of `max_bytes`, `source_target`, `target`, `source`, `destination`, "
       "`direction`, `overwrite`, `tree_options`, `expected_source_context`, `expected_destination_context`"},
      {"transfer.batch.items", R"({"id":"b"})", ""},
      {"transfer.batch.items", R"({"id":"b","offset":0})", ""},
      {"transfer.batch.items", R"({"id":"b","limit":1})", "unknown field `limit`, expected `id` or `offset`"},
      {"transfer.batch.retry", R"({"id":"b"})", "missing field `index`"},
      {"transfer.batch.retry", R"({"id":"b","index":-1})", "invalid value: integer `-1`, expected usize"},
      {"transfer.batch.retry", R"({"id":"b","index":null})", "invalid type: null, expected usize"},
      {"transfer.batch.get", R"({"id":"b"})", ""},
      {"zmodem.get", R"({"id":null})", "invalid type: null, expected a string"},
  };
  testing::expect_record_cases(cases);
}

TEST(TransferRecords, RowsAndSchemas) {
  // The title tells which record reads an action's arguments. Actions that take just an id share
  // the record Id, so a change to that record reaches all of them.
  const struct {
    const char* name;
    const char* method;
    const char* permission;
    const char* title;
  } rows[] = {
      {"zmodem.list", "mcp.zmodem.list", "terminal+files.read+files.write", "ZmodemList"},
      {"zmodem.get", "mcp.zmodem.get", "terminal+files.read+files.write", "Id"},
      {"zmodem.upload", "mcp.zmodem.upload", "terminal+files.read+files.write", "ZmodemUpload"},
      {"zmodem.cancel", "mcp.zmodem.cancel", "terminal+files.read+files.write", "Id"},
      {"transfer.batch.start", "mcp.transfer.batch.start", "files.read+files.write", "BatchStart"},
      {"transfer.batch.get", "mcp.transfer.batch.get", "files.read+files.write", "Id"},
      {"transfer.batch.items", "mcp.transfer.batch.items", "files.read+files.write", "BatchItems"},
      {"transfer.batch.cancel", "mcp.transfer.batch.cancel", "files.read+files.write", "Id"},
      {"transfer.batch.retry", "mcp.transfer.batch.retry", "files.read+files.write", "BatchRetry"},
      {"transfer.batch.release", "mcp.transfer.batch.release", "files.read+files.write", "Id"},
      {"transfer.start", "mcp.transfer.start", "files.write", "TransferSubmit"},
      {"transfer.get", "mcp.transfer.get", "files.write", "Id"},
      {"transfer.detail", "mcp.transfer.detail", "files.write", "Id"},
      {"transfer.cancel", "mcp.transfer.cancel", "files.write", "Id"},
      {"transfer.resolve", "mcp.transfer.resolve", "files.write", "TransferResolution"},
  };
  // A full-access grant's scope holds every capability but the file ones.
  const Json scope = {{"all_permissions", false},
                      {"capabilities", {"terminal", "sftp.read", "sftp.write", "exec"}},
                      {"agent_shared_files", true}};
  for (const auto& r : rows) {
    // Names the row in every failure below, since all rows run through the same checks.
    SCOPED_TRACE(r.name);
    const Action* action = find(r.name);
    // Has to be an ASSERT: the lines below dereference the pointer, and a missing row must end the
    // test instead.
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->method, r.method);
    EXPECT_EQ(action->permission, r.permission);
    EXPECT_EQ(action->schema()["title"], r.title);
    // The scope has terminal, but the ZMODEM rows need all three parts of their permission. It
    // also shows that sftp.read and sftp.write do not stand in for files.read and files.write.
    EXPECT_FALSE(action->visible(scope));
    // The capabilities member may be missing altogether when all_permissions is true.
    EXPECT_TRUE(action->visible({{"all_permissions", true}}));
    // The limit is counted in bytes, so a character outside ASCII uses up more than one.
    EXPECT_LE(action->summary.size(), 100u);
  }

  const Json submit = find("transfer.start")->schema();
  // The published schema has to agree with the reader: transfer.start accepts unknown members, so
  // its schema must not forbid them. Closing one without the other would make clients and server
  // disagree.
  EXPECT_FALSE(submit.contains("additionalProperties"));
  // Arrays compare in order, so this fixes the sequence too: request_id first, then the four
  // members of the transfer.
  EXPECT_EQ(submit["required"], Json::parse(R"(["request_id","target","source","destination","direction"])"));
  EXPECT_EQ(submit["properties"]["request_id"]["description"],
            "Unique retry key for this integration, 1 to 128 bytes.");
  EXPECT_EQ(submit["properties"]["direction"], Json::parse(R"({"$ref":"#/$defs/TransferDirection"})"));
  EXPECT_EQ(submit["properties"]["overwrite"], Json::parse(R"({"type":"boolean","default":false})"));
  // The request_id plus the ten members of a single transfer, the same ten that the refusal text
  // of a batch item lists above.
  EXPECT_EQ(submit["properties"].size(), 11u);
  for (const char* def : {"TransferDirection", "TreeOptions", "FileConflictPolicy"})
    EXPECT_TRUE(submit["$defs"].contains(def)) << def;
  // The transfer's members stand directly in this schema beside request_id, so there is no
  // separate definition to refer to.
  EXPECT_FALSE(submit["$defs"].contains("TransferStart"));

  const Json batch = find("transfer.batch.start")->schema();
  EXPECT_EQ(batch["additionalProperties"], false);
  EXPECT_EQ(batch["required"], Json::parse(R"(["request_id","items"])"));
  // Here each item is a reference instead, so TransferStart must be present in $defs, along with
  // the types it uses in turn.
  EXPECT_EQ(batch["properties"]["items"], Json::parse(R"({"type":"array","items":{"$ref":"#/$defs/TransferStart"}})"));
  for (const char* def : {"TransferStart", "TransferDirection", "TreeOptions", "FileConflictPolicy"})
    EXPECT_TRUE(batch["$defs"].contains(def)) << def;
  // Closed at both levels: the batch and each transfer in it refuse unknown members. This matches
  // the case above, where the extra member x inside an item is refused.
  EXPECT_EQ(batch["$defs"]["TransferStart"]["additionalProperties"], false);
  // The same list as for transfer.start but without request_id, because one key covers the whole
  // batch.
  EXPECT_EQ(batch["$defs"]["TransferStart"]["required"],
            Json::parse(R"(["target","source","destination","direction"])"));
  EXPECT_EQ(batch["$defs"]["FileConflictPolicy"]["enum"],
            Json::parse(R"(["ask","overwrite","skip","keep_both","fail"])"));
  // No null among the types and no value below zero, in line with the two refusals of index above.
  EXPECT_EQ(find("transfer.batch.retry")->schema()["properties"]["index"],
            Json::parse(R"({"type":"integer","format":"uint","minimum":0})"));
  EXPECT_EQ(find("zmodem.upload")->schema()["properties"]["paths"],
            Json::parse(R"({"type":"array","items":{"type":"string"}})"));
  // These records use only plain types, so no empty $defs is left behind. For transfer.resolve
  // this also means that choice has no enum definition, which fits with the reader taking any
  // string for it.
  for (const char* name : {"transfer.resolve", "zmodem.list", "zmodem.upload", "transfer.batch.items"})
    EXPECT_FALSE(find(name)->schema().contains("$defs")) << name;
}

}  // namespace
}  // namespace tarno::mcp::catalog
