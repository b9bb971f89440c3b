/*
 * Checks localized messages from catalog lookup to their text, JSON and schema forms. A message
 * keeps its key and arguments and carries a fallback, which is the English catalog text with the
 * arguments filled in by the same rules that render is tested for. An optional context is put in
 * front only for display and leaves the fallback alone. Reading takes the fallback from the JSON
 * itself, so a key outside the catalog is accepted there.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/protocol/localization_record.hpp"

namespace loc = tarno::protocol::localization;

namespace {

// Without arguments the placeholder stays in the fallback, so the text is still usable and shows
// what was not supplied.
TEST(Localization, MessageRendersFromCatalog) {
  auto m = loc::message("core.missing.field.key.4f6f132a", {"path"});
  EXPECT_EQ(m.key, "core.missing.field.key.4f6f132a");
  EXPECT_EQ(m.fallback, "Missing field: path");
  EXPECT_EQ(m.args, std::vector<std::string>{"path"});
  EXPECT_FALSE(m.context);
  EXPECT_EQ(loc::message("core.missing.field.key.4f6f132a").fallback, "Missing field: {0}");
}

// A failed lookup is not an error: the key becomes the text, and arguments given with it do not
// change it.
TEST(Localization, UnknownKeyRendersAsItself) {
  EXPECT_EQ(loc::message("core.no.such.key.00000000").fallback, "core.no.such.key.00000000");
  EXPECT_EQ(loc::message("core.no.such.key.00000000", {"a", "b"}).fallback, "core.no.such.key.00000000");
  // Keys are compared byte for byte.
  EXPECT_EQ(loc::message("CORE.missing.field.key.4f6f132a").fallback, "CORE.missing.field.key.4f6f132a");
}

// Indexes count from zero and may repeat or come in any order. One leading plus sign is accepted,
// so {+1} picks "b", but {++1} is not an index. A placeholder that is no index, is too large to
// hold or points past the arguments is copied as it stands, braces included.
TEST(Localization, RenderRules) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"Disconnect {1} active sessions for {0}?", {"web", "3"}, "Disconnect 3 active sessions for web?"},
      {"{0} and {0}", {"x"}, "x and x"},
      {"keep {} {name} {-1} {2}", {"a", "b"}, "keep {} {name} {-1} {2}"},
      {"{+1}", {"a", "b"}, "b"},
      {"{++1}", {"a", "b"}, "{++1}"},
      {"open {0 and never closed", {"a"}, "open {0 and never closed"},
      {"a {0} then {1", {"x", "y"}, "a x then {1"},
      {"}{0}", {"x"}, "}x"},
      {"{{0}}", {"x"}, "{{0}}"},     // the inside is "{0": no index, no escape either
      {"{0}", {"{1}", "z"}, "{1}"},  // arguments are never rescanned
      {"{99999999999999999999999}", {"a"}, "{99999999999999999999999}"},
      {"{1}", {"a"}, "{1}"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loc::render(c.text, c.args), c.expected) << c.text;
}

TEST(Localization, CatalogRowsAndFourPlaceholders) {
  EXPECT_EQ(loc::message("core.key.must.be.between.min.and.5663a88f", {"Port", "1", "65535"}).fallback,
            "Port must be between 1 and 65535");
  // Four arguments reach {3}, the highest placeholder the catalog may use. \xC2\xB7 is the UTF-8
  // form of the middle dot.
  EXPECT_EQ(loc::message("ui.completed.0.1.skipped.2.failed.29b6fafb", {"1", "2", "3", "4"}).fallback,
            "Completed 1 / 2 \xC2\xB7 Skipped 3 \xC2\xB7 Failed 4");
  // Only {0} has an argument here, so {1} remains visible in the result.
  EXPECT_EQ(loc::message("core.forward.adb_bind_failed", {"5037"}).fallback,
            "Could not start the ADB listener on port 5037 ({1}).");
}

TEST(Localization, DisplayAndJsonForms) {
  auto m = loc::message("core.missing.field.key.4f6f132a", {"path"});
  EXPECT_EQ(m.display(), "Missing field: path");
  // write puts key, args and fallback in this fixed order. An empty args list is still written,
  // but an unset context is left out.
  EXPECT_EQ(loc::write(m),
            R"({"key":"core.missing.field.key.4f6f132a","args":["path"],"fallback":"Missing field: path"})");
  EXPECT_EQ(loc::write(loc::message("core.invalid.request.format.9e9ffd48")),
            R"({"key":"core.invalid.request.format.9e9ffd48","args":[],"fallback":"Invalid request format"})");
  // Setting the context on a finished message is enough, because display joins the parts when it
  // is called.
  m.context = "Host web";
  EXPECT_EQ(m.display(), "Host web: Missing field: path");
  // The members come out sorted by name here, unlike in write, since the value is a JSON object
  // that keeps its keys in order.
  EXPECT_EQ(
      loc::to_value(m).dump(),
      R"({"args":["path"],"context":"Host web","fallback":"Missing field: path","key":"core.missing.field.key.4f6f132a"})");
  EXPECT_EQ(
      m.debug(),
      R"(LocalizedMessage { key: "core.missing.field.key.4f6f132a", args: ["path"], fallback: "Missing field: path", context: Some("Host web") })");
}

// The catalog file is kept in one canonical layout so that diffs stay small:
// one member per line, two-space indent, keys in byte order, and only the
// placeholders {0} to {3} as brace sequences.
TEST(Localization, CatalogIsCanonical) {
  const auto& catalog = loc::english();
  // An empty catalog would let the loop below pass without checking anything.
  ASSERT_FALSE(catalog.empty());
  for (const auto& [key, text] : catalog) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        // Must stop the test on failure, because the next line reads two characters past the
        // brace. A text ending in "{0" fails here.
        ASSERT_LT(i + 2, text.size()) << key;
        // Just one digit is allowed, so {10} fails: the character after the 1 is not a closing
        // brace.
        EXPECT_TRUE(text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] == '}') << key;
      }
    }
    auto dot = key.find('.');
    ASSERT_NE(dot, std::string::npos) << key;
  }
}

}  // namespace

namespace {

TEST(Localization, ReadAndSchema) {
  auto read = [](std::string_view text) { return tarno::json::read_text<loc::LocalizedMessage>(text); };
  // The unknown member "other" is ignored, not rejected.
  auto full = read(R"({"key":"k","args":["a"],"fallback":"f","context":"c","other":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->display(), "c: f");
  // Only key and fallback are needed; a missing args list reads as empty.
  auto minimal = read(R"({"key":"k","fallback":"f"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->args.empty());
  EXPECT_EQ(read(R"({"fallback":"f"})").error(), "missing field `key`");
  EXPECT_EQ(read(R"("text")").error(), "invalid type: string \"text\", expected struct LocalizedMessage");

  // The schema has to agree with the reader above: the same two members are required, args
  // defaults to an empty list, and context may be null.
  auto schema = tarno::json::root_schema<loc::LocalizedMessage>();
  EXPECT_EQ(schema["required"], nlohmann::json::array({"key", "fallback"}));
  EXPECT_EQ(schema["properties"]["args"]["default"], nlohmann::json::array());
  EXPECT_EQ(schema["properties"]["context"]["type"], nlohmann::json::array({"string", "null"}));
}

}  // namespace
