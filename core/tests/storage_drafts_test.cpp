// The draft table: optimistic versions, the draft limit, one draft per file
// and the version ceiling.
#include <gtest/gtest.h>

#include <string>

#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::DocumentDraft;
using tarno::core::storage::Store;

// Only id, path and version vary between the drafts these tests build, so a refusal can be traced
// to one of those three. The text ends in a two-byte UTF-8 letter and a newline, so the
// byte-for-byte comparison covers more than ASCII.
DocumentDraft draft(std::string id, std::string path, std::uint64_t version) {
  return DocumentDraft{std::move(id), "local", std::move(path), "edited\xc3\xa9\n", "saved", "rev", version};
}

class Drafts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  // Tries the put and compares the whole refusal: code, exact message and a non-null data value.
  // The ASSERT leaves only this helper when a put is wrongly accepted, so the calling test goes on
  // with its next line.
  void expect_refused(const DocumentDraft& d, std::uint64_t expected, const char* code, const char* message) {
    auto refused = store->document_put(d, expected);
    ASSERT_FALSE(refused) << d.id;
    EXPECT_EQ(refused.error().code, code) << d.id;
    EXPECT_EQ(refused.error().message, message) << d.id;
    EXPECT_FALSE(refused.error().data.is_null());
  }
  tarno::testing::TempDir dir;
  std::optional<Store> store;
};

TEST_F(Drafts, APutIsReadBackByteForByte) {
  DocumentDraft d = draft("a", "/tmp/a", 1);
  d.remote_revision = "";
  // The explicit length of 2 keeps the NUL byte and the x after it. Built from the bare literal,
  // the string would end at the NUL and be empty.
  d.saved_text = std::string("\0x", 2);
  ASSERT_TRUE(store->document_put(d, 0));
  auto got = store->document_get("a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, d);
  EXPECT_FALSE(store->document_get("b")->has_value());
}

TEST_F(Drafts, VersionsMustMatch) {
  // A draft that is not stored counts as version 0, so expecting 1 is a mismatch even though the
  // new version 2 follows on from it.
  expect_refused(draft("a", "/a", 2), 1, "document_conflict", "Draft version changed");
  EXPECT_FALSE(store->document_get("a")->has_value());
  ASSERT_TRUE(store->document_put(draft("a", "/a", 1), 0));
  // Version 1 is stored now, so an expected version behind it (0) and one ahead of it (2) are both
  // refused. In each call the new version is one more than the expected one, which leaves the
  // stored version as the only thing that differs.
  expect_refused(draft("a", "/a", 1), 0, "document_conflict", "Draft version changed");
  expect_refused(draft("a", "/a", 3), 2, "document_conflict", "Draft version changed");
  ASSERT_TRUE(store->document_put(draft("a", "/a", 2), 1));
  EXPECT_EQ((*store->document_get("a"))->version, 2u);
}

TEST_F(Drafts, SixteenDraftsAtMost) {
  // Fills the table with d0 to d15 at /0 to /15. Each draft has its own path, so the rule of one
  // draft per file cannot interfere.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(store->document_put(draft("d" + std::to_string(i), "/" + std::to_string(i), 1), 0));
  expect_refused(draft("d16", "/16", 1), 0, "resource_limit", "Up to 16 drafts can be kept");
  // The count decides before the file check.
  expect_refused(draft("d17", "/3", 1), 0, "resource_limit", "Up to 16 drafts can be kept");
  // Replacing a stored draft adds no row, so d3 can still go from version 1 to 2 while the table
  // is full.
  EXPECT_TRUE(store->document_put(draft("d3", "/3", 2), 1));
}

TEST_F(Drafts, OneDraftPerFile) {
  ASSERT_TRUE(store->document_put(draft("a", "/same", 1), 0));
  // The path decides here, not the id: b is new and its versions are right, but a already holds
  // /same.
  expect_refused(draft("b", "/same", 1), 0, "document_conflict", "This file already has a draft");
  // A draft does not conflict with itself when it is saved again under its own path.
  EXPECT_TRUE(store->document_put(draft("a", "/same", 2), 1));
  // Moving a draft to a free file frees its old one.
  ASSERT_TRUE(store->document_put(draft("a", "/moved", 3), 2));
  EXPECT_TRUE(store->document_put(draft("b", "/same", 1), 0));
}

TEST_F(Drafts, TheVersionCeiling) {
  // A first put may carry any version up to the ceiling, here one below it, which spares the test
  // from counting up. The ceiling 9223372036854775807 is the largest signed 64-bit integer, the
  // widest integer SQLite stores.
  ASSERT_TRUE(store->document_put(draft("a", "/a", 9'223'372'036'854'775'806ull), 0));
  ASSERT_TRUE(store->document_put(draft("a", "/a", 9'223'372'036'854'775'807ull), 9'223'372'036'854'775'806ull));
  // The expected version matches the stored one, so the refusal comes from the new version alone,
  // which is one past the ceiling. The read below shows that the stored draft kept its version.
  expect_refused(draft("a", "/a", 9'223'372'036'854'775'808ull), 9'223'372'036'854'775'807ull, "resource_limit",
                 "Draft version limit reached");
  EXPECT_EQ((*store->document_get("a"))->version, 9'223'372'036'854'775'807ull);
  // A draft held by another file is reported before the ceiling.
  expect_refused(draft("b", "/a", 9'223'372'036'854'775'808ull), 0, "document_conflict",
                 "This file already has a draft");
}

TEST_F(Drafts, ListingsCarrySummariesInByteOrder) {
  EXPECT_TRUE(store->document_list()->empty());
  // The lower-case id goes in first, so a listing in insertion order would fail. In byte order B
  // (0x42) comes before b (0x62).
  ASSERT_TRUE(store->document_put(draft("b", "/b", 1), 0));
  ASSERT_TRUE(store->document_put(draft("B", "/B", 1), 0));
  auto list = store->document_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The exact JSON also proves that the draft's text, saved text and remote revision stay out of
  // the listing.
  EXPECT_EQ(tarno::json::write((*list)[0]), R"({"id":"B","path":"/B","target":"local","version":1})");
  EXPECT_EQ((*list)[1]["id"], "b");
}

TEST_F(Drafts, DeleteOnlyAtTheStoredVersion) {
  ASSERT_TRUE(store->document_put(draft("a", "/a", 1), 0));
  // The dereference reaches the bool inside the result: a version that does not match is a
  // successful call that deleted nothing, not an error.
  EXPECT_FALSE(*store->document_delete("a", 2));
  EXPECT_TRUE(store->document_get("a")->has_value());
  EXPECT_TRUE(*store->document_delete("a", 1));
  // Deleting a draft that is already gone answers false as well, so the caller cannot tell it from
  // a version mismatch.
  EXPECT_FALSE(*store->document_delete("a", 1));
  // A version past the signed 64-bit range makes the call itself fail. There is no dereference
  // below because the result is tested, not the bool in it.
  auto too_big = store->document_delete("a", 9'223'372'036'854'775'808ull);
  EXPECT_FALSE(too_big);
}

TEST(DraftReader, ReadsBothFormsAndRefusesGaps) {
  using tarno::json::read_text;
  // The object form takes its members in any order and skips unknown ones such as `other`.
  EXPECT_TRUE(read_text<DocumentDraft>(
      R"( {"version":1,"id":"a","target":"t","path":"p","text":"","saved_text":"","remote_revision":"","other":[1]} )"));
  // The array form goes by position: id, target, path, text, saved_text, remote_revision, version.
  EXPECT_TRUE(read_text<DocumentDraft>(R"(["a","t","p","x","y","r",4])"));
  struct Case {
    const char* text;
    const char* error;
  };
  // The duplicate id is reported although six other fields are missing too, so it is found while
  // reading, before the check for gaps. The array with six values stops one short of the version.
  const Case cases[] = {
      {R"({"id":"a","target":"t","path":"p","text":"","remote_revision":"","version":1})",
       "missing field `saved_text`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"(["a","t","p","x","y","r"])", "invalid length 6, expected struct DocumentDraft with 7 elements"},
      {R"("draft")", "invalid type: string \"draft\", expected struct DocumentDraft"},
      {R"({"id":"a","target":"t","path":"p","text":"","saved_text":"","remote_revision":"","version":-1})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto refused = read_text<DocumentDraft>(c.text);
    ASSERT_FALSE(refused) << c.text;
    // A substring is enough, so the reader may put more text around the expected words.
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
  }
}

TEST_F(Drafts, TheHeadIsTheVersionAndTheBaselineOnly) {
  ASSERT_TRUE(store->document_put(draft("a", "/tmp/a", 1), 0));
  auto bare = store->document_head("a", false);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->version, 1u);
  // Without the flag the baseline is left unset even though the stored draft has one.
  EXPECT_FALSE((*bare)->saved_text);
  auto with = store->document_head("a", true);
  ASSERT_TRUE(with && *with);
  EXPECT_EQ((*with)->saved_text, "saved");
  auto none = store->document_head("b", true);
  // A draft that does not exist is an empty optional inside a successful result, which is why the
  // two are checked apart.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
