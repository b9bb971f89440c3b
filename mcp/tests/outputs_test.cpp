// The result shapes that describing an action publishes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../src/catalog/outputs.hpp"
#include "tarno/json/write.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

// A member without braces or a trailing comma, to be spliced into expected texts; what follows
// must begin with a comma. Keys are written in sorted order, so it opens a document without $defs
// and comes second in one that has them, because "$defs" sorts before "$schema".
constexpr std::string_view kMeta = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";

// Looks an action up and returns its published output schema. The result is a null Json both for
// an unknown name, which also records a failure, and for an action that describes no output.
Json output_of(std::string_view name) {
  const Action* action = find(name);
  EXPECT_NE(action, nullptr) << name;
  // EXPECT_NE carries on after a failure, and ASSERT cannot be used in a function that returns a
  // value, so this check keeps the null pointer from being used.
  if (!action) return nullptr;
  const Json described = action->describe();
  return described.contains("output_schema") ? described["output_schema"] : Json();
}

// Compares some schemas as written text, where key order and spacing count, and others as parsed
// values, where only the content does.
TEST(Outputs, DocumentsByteForByte) {
  struct Expected {
    const char* action;
    // A std::string rather than a char pointer, because the text is joined from kMeta and a
    // literal at run time.
    std::string text;
  };
  const Expected expected[] = {
      {"remote_sessions.end",
       "{" + std::string(kMeta) +
           R"(,"properties":{"value":{"type":"boolean"}},"required":["value"],"title":"Accepted","type":"object"})"},
      {"remote_sessions.create",
       "{" + std::string(kMeta) +
           R"(,"properties":{"activity":{"description":"running or idle when the host reports enough process information.","type":["string","null"]},"attached":{"type":"boolean"},"backend":{"description":"tmux or screen.","type":"string"},"input_ready":{"description":"Whether the selected tmux pane or the Screen session appears ready for shell input.","type":["boolean","null"]},"key":{"type":"string"},"name":{"type":"string"}},"required":["key","name","backend","attached"],"title":"RemoteSession","type":"object"})"},
  };
  for (const auto& e : expected) EXPECT_EQ(json::write(output_of(e.action)), e.text) << e.action;
  // Actions whose rows other families bring; the table already knows them.
  EXPECT_EQ(
      json::write(*outputs::schema_of("database.query.status")),
      R"({"$defs":{"QueryError":{"properties":{"code":{"type":"string"},"message":{"type":"string"}},"required":["code","message"],"type":"object"}},)" +
          std::string(kMeta) +
          R"(,"properties":{"bytes":{"format":"uint","minimum":0,"type":"integer"},"columns":{"format":"uint","minimum":0,"type":"integer"},"error":{"anyOf":[{"$ref":"#/$defs/QueryError"},{"type":"null"}]},"read_action":{"type":["string","null"]},"rows_available":{"format":"uint","minimum":0,"type":"integer"},"rows_written":{"format":"uint64","minimum":0,"type":["integer","null"]},"state":{"type":"string"},"truncated":{"type":"boolean"}},"required":["state","rows_available","columns","bytes","truncated"],"title":"QuerySummary","type":"object"})");
  // From here on only selected parts are compared. An optional field shows as a type pair with
  // "null", and a nested record as a $ref.
  const Json batch = *outputs::schema_of("transfer.batch.get");
  EXPECT_EQ(batch["properties"]["items"],
            Json::parse(R"({"type":["array","null"],"items":{"$ref":"#/$defs/BatchItem"}})"));
  EXPECT_EQ(batch["properties"]["next_offset"],
            Json::parse(R"({"type":["integer","null"],"format":"uint","minimum":0})"));
  // A 16-bit field carries both bounds, 0 and 65535, whereas the signed exit_code has a format and
  // no minimum.
  const Json console = *outputs::schema_of("local.shell.get");
  EXPECT_EQ(console["properties"]["cols"],
            Json::parse(R"({"type":"integer","format":"uint16","minimum":0,"maximum":65535})"));
  EXPECT_EQ(console["properties"]["exit_code"], Json::parse(R"({"type":["integer","null"],"format":"int32"})"));
  // value() falls back to an empty string when there is no title, so a missing title fails the
  // comparison instead of throwing.
  EXPECT_EQ(outputs::schema_of("groups.list")->value("title", ""), "Page");
  EXPECT_FALSE(outputs::schema_of("groups.list")->contains("$defs"));
  EXPECT_EQ((*outputs::schema_of("groups.list"))["properties"]["items"],
            Json::parse(R"({"type":"array","items":{"type":"string"}})"));
  EXPECT_EQ((*outputs::schema_of("database.saved.list"))["$defs"].size(), 1u);
  EXPECT_EQ((*outputs::schema_of("database.query.rows"))["properties"]["rows"],
            Json::parse(R"({"type":"array","items":{"type":"array","items":{"type":["string","null"]}}})"));
  // The required list keeps its own order and is not sorted: state comes before bytes.
  EXPECT_EQ(
      (*outputs::schema_of("transfer.get"))["required"],
      Json::parse(
          R"(["id","state","bytes","phase","items_completed","items_failed","items_skipped","partial_written","needs_resolution","detail_action"])"));
  // Both actions only report acceptance, so they share one schema, the "Accepted" document spelled
  // out above.
  EXPECT_EQ(output_of("remote_sessions.rename"), output_of("remote_sessions.end"));
}

// A record used inside another is moved to $defs and referenced, and it must stay equal to the
// same record published on its own.
TEST(Outputs, NestedRecordsStandOnceUnderDefs) {
  const Json list = output_of("remote_sessions.list");
  EXPECT_EQ(list["title"], "RemoteSessionList");
  EXPECT_EQ(list["properties"]["sessions"],
            Json::parse(R"({"type":"array","items":{"$ref":"#/$defs/RemoteSession"}})"));
  // Stops the test unless there is exactly one definition, since the checks below read it by name.
  ASSERT_EQ(list["$defs"].size(), 1u);
  EXPECT_FALSE(list["$defs"]["RemoteSession"].contains("title"));
  EXPECT_FALSE(list["$defs"]["RemoteSession"].contains("$schema"));
  // A mutable copy: title and $schema belong only to a top-level document, so they are removed
  // before comparing with the nested form.
  Json alone = output_of("remote_sessions.create");
  alone.erase("title");
  alone.erase("$schema");
  EXPECT_EQ(list["$defs"]["RemoteSession"], alone);

  const Json page = output_of("session.read");
  EXPECT_EQ(page["title"], "OutputPage");
  // Session and exec output share one page shape, so a change to either alone fails here.
  EXPECT_EQ(page, output_of("exec.output"));
  EXPECT_EQ(page["required"], Json::parse(R"(["cursor","total_bytes","gap","has_more","bytes"])"));
  EXPECT_EQ(page["properties"]["bytes"], Json::parse(R"({"type":"integer","format":"uint","minimum":0})"));
  EXPECT_EQ(page["properties"]["cursor"], Json::parse(R"({"type":"integer","format":"uint64","minimum":0})"));
  EXPECT_FALSE(page.contains("$defs"));
  // Output schemas stay open to further members, unlike the argument schemas, which set
  // additionalProperties to false.
  EXPECT_FALSE(page.contains("additionalProperties"));
}

// An action without a known result shape must leave the key out altogether, not publish null or an
// empty object.
TEST(Outputs, OnlyDescribedActionsCarryOne) {
  for (const char* name : {"session.open", "exec.start", "files.list", "exec.get", "tunnels.start"})
    EXPECT_FALSE(find(name)->describe().contains("output_schema")) << name;
  EXPECT_EQ(output_of("files.read")["title"], "FileRead");
  // Describing the same action twice must give equal documents, so a call leaves nothing behind
  // that alters the next.
  EXPECT_EQ(find("session.read")->describe(), find("session.read")->describe());
}

}  // namespace
}  // namespace tarno::mcp::catalog
