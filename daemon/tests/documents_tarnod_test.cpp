// Editor drafts through the real tarnod: the six methods and a restart,
// two writers racing on one version, the draft limit and the version
// ceiling, the limits on identifiers, sizes and encodings, and older
// drafts left in the record table by an earlier version.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/testing/sqlite_cli.hpp"
#include "tarno/text/base64.hpp"
#include "running_tarnod.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using core::files::content_revision;
using nlohmann::json;

// Sends the documents.* calls to a running tarnod and checks the answers, the stored drafts and at
// times the rows of tarno.sqlite themselves. Each write names in expected_version the version it
// builds on, with 0 for a draft that does not exist yet, and a write that succeeds answers that
// number plus one. The tests therefore carry the version from one call to the next, and the order
// of their calls matters. put_params() and with() build the requests; result() and refused() send
// them and expect success or an error. A stop() and launch() in between shows what the database
// alone keeps.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string b64(std::string_view text) { return text::base64::encode(text); }

// Has exactly the seven members documents.put knows, since one more is refused. `expected` is 0 to
// create a draft and its present version to change it.
json put_params(std::string id, std::string path, std::uint64_t expected, std::string text = "edited",
                std::string saved = "saved") {
  return {{"id", std::move(id)},
          {"target", "local"},
          {"path", std::move(path)},
          {"text", std::move(text)},
          {"saved_text", std::move(saved)},
          {"remote_revision", "r1"},
          {"expected_version", expected}};
}

// `params` with the members of `patch` set over it.
json with(json params, const json& patch) {
  // `params` is a copy, so the caller's object stays as it was. A null in the patch is stored as a
  // null; it does not remove the member, for which the tests use erase().
  params.update(patch);
  return params;
}

class DocumentsTarnod : public RunningTarnodTest {
 protected:
  std::string db() const { return (data() / "tarno.sqlite").string(); }
  // Runs the statement with the sqlite command line, outside the daemon. A failure is reported
  // here because the empty string it returns is also what an UPDATE that worked prints.
  std::string sql(const std::string& statement) {
    auto out = tarno::testing::sqlite_cli(db(), statement);
    if (!out) ADD_FAILURE() << out.error();
    return out.value_or("");
  }

  // The error of a call that must fail.
  json refused(std::string_view method, const json& params) {
    const json got = answer(method, params);
    // The reply is cut to 300 characters, as it may hold a draft of up to 1 MiB.
    EXPECT_TRUE(got.contains("error")) << method << " " << got.dump().substr(0, 300);
    return got.value("error", json::object());
  }
};

// Follows one draft through versions 1, 2 and 3, a restart and its deletion, then creates it again
// under the same id.
TEST_F(DocumentsTarnod, EveryMethodAndARestart) {
  EXPECT_EQ(result("documents.list", json::object()), json::array());
  // The text ends in a two-byte character, so the plain and the encoded answers both have to carry
  // more than ASCII.
  const json stored = result("documents.put", put_params("d1", "/tmp/a.txt", 0, "edited\xc3\xa9", "saved"));
  EXPECT_EQ(stored, (json{{"id", "d1"},
                          {"target", "local"},
                          {"path", "/tmp/a.txt"},
                          {"text", "edited\xc3\xa9"},
                          {"saved_text", "saved"},
                          {"remote_revision", "r1"},
                          {"version", 1}}));
  // get passes over a member it does not know, where put refuses one.
  EXPECT_EQ(result("documents.get", {{"id", "d1"}, {"other", true}}), stored);
  EXPECT_EQ(result("documents.get_encoded", {{"id", "d1"}}), (json{{"id", "d1"},
                                                                   {"target", "local"},
                                                                   {"path", "/tmp/a.txt"},
                                                                   {"text_base64", b64("edited\xc3\xa9")},
                                                                   {"saved_text_base64", b64("saved")},
                                                                   {"remote_revision", "r1"},
                                                                   {"version", 1}}));

  // A sync that sends its baseline, then one that names it by its hash.
  json sync = {{"id", "d1"},
               {"target", "local"},
               {"path", "/tmp/a.txt"},
               {"text_base64", b64("two")},
               {"saved_text_base64", b64("base")},
               {"saved_hash", "not read"},
               {"remote_revision", "r2"},
               {"expected_version", 1}};
  // The wrong saved_hash does no harm because the baseline itself is sent. The receipt holds the
  // hashes of both texts, not the texts.
  EXPECT_EQ(result("documents.sync", sync), (json{{"id", "d1"},
                                                  {"version", 2},
                                                  {"text_hash", content_revision("two")},
                                                  {"saved_hash", content_revision("base")}}));
  // Without a sent baseline the daemon compares saved_hash with the baseline it has stored, "base"
  // from version 2, and keeps that one.
  sync.erase("saved_text_base64");
  sync["saved_hash"] = content_revision("base");
  // An empty text is a valid draft, not a missing member; its hash is expected as a written-out
  // constant.
  sync["text_base64"] = "";
  sync["expected_version"] = 2;
  EXPECT_EQ(result("documents.sync", sync),
            (json{{"id", "d1"}, {"version", 3}, {"text_hash", kEmptyHash}, {"saved_hash", content_revision("base")}}));
  // The same digest in capital letters is refused, so the hashes are compared character by
  // character. The version is the right one, which leaves the hash as the only fault. The cast
  // keeps toupper from getting a negative value.
  std::string upper = content_revision("base");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  sync["saved_hash"] = upper;
  sync["expected_version"] = 3;
  EXPECT_EQ(refused("documents.sync", sync)["message"], "Save baseline changed");

  stop();
  launch();
  // The text is from version 3, while the baseline is the one sent with version 2 and kept by the
  // sync that named its hash.
  const json after = result("documents.get", {{"id", "d1"}});
  EXPECT_EQ(after["version"], 3);
  EXPECT_EQ(after["text"], "");
  EXPECT_EQ(after["saved_text"], "base");
  EXPECT_EQ(after["remote_revision"], "r2");
  // The list gives id, target, path and version, and leaves out the texts and the revision.
  EXPECT_EQ(result("documents.list", json::object()),
            (json::array({{{"id", "d1"}, {"target", "local"}, {"path", "/tmp/a.txt"}, {"version", 3}}})));
  EXPECT_EQ(refused("documents.delete", {{"id", "d1"}, {"expected_version", 2}})["message"], "Draft version changed");
  EXPECT_EQ(result("documents.delete", {{"id", "d1"}, {"expected_version", 3}}), true);
  const json gone = refused("documents.get", {{"id", "d1"}});
  EXPECT_EQ(gone["code"], "document_not_found");
  EXPECT_EQ(gone["message"], "Draft not found");
  // With the draft gone, version 3 matches nothing, so a delete answers a version conflict where
  // get answers that the draft is not found.
  EXPECT_EQ(refused("documents.delete", {{"id", "d1"}, {"expected_version", 3}})["message"], "Draft version changed");
  // The id is free again and starts over at 1.
  EXPECT_EQ(result("documents.put", put_params("d1", "/tmp/a.txt", 0))["version"], 1);
}

// Long syncs one after another, each text of another length and content,
// the baseline sent or kept: every draft reads back as sent, whatever the
// buffers the requests before it left behind.
TEST_F(DocumentsTarnod, LongSyncsInARowStoreEachTextWhole) {
  // Puts a newline at byte 0 and at every 997th byte after it: size 5 with 'e' gives a newline and
  // four e's. Each step has its own fill, so bytes left from another text would show.
  const auto text_of = [](std::size_t size, char fill) {
    std::string text(size, fill);
    for (std::size_t i = 0; i < size; i += 997) text[i] = '\n';
    return text;
  };
  struct Step {
    std::size_t size;
    char fill;
    // When false, the step names the last baseline sent by its hash.
    bool send_baseline;
  };
  // Lengths fall and rise again, from 1 MiB, the longest text accepted, down to 5 bytes and back
  // to a byte under 1 MiB. The first step has to send a baseline, since a new draft without one is
  // refused.
  const Step steps[] = {{1u << 20, 'a', true}, {700000, 'b', false}, {1u << 20, 'c', false},
                        {300000, 'd', true},   {5, 'e', false},      {(1u << 20) - 1, 'f', false}};
  // 0 creates the draft in the first step; the six steps leave it at 6.
  std::uint64_t version = 0;
  std::string baseline;
  for (const auto& step : steps) {
    const std::string text = text_of(step.size, step.fill);
    json params = {{"id", "long"},           {"target", "local"},
                   {"path", "/long.txt"},    {"text_base64", b64(text)},
                   {"remote_revision", "r"}, {"expected_version", version}};
    if (step.send_baseline) {
      // Half the text's length and filled with 'z', which no text uses, so a mix-up of the two
      // would show.
      baseline = text_of(step.size / 2, 'z');
      params["saved_text_base64"] = b64(baseline);
    } else {
      // The baseline may have been sent more than one step ago: 'c' still names the one sent with
      // 'a'.
      params["saved_hash"] = content_revision(baseline);
    }
    const json receipt = result("documents.sync", params);
    // Stops the test on a wrong version, since each later step builds on it.
    ASSERT_EQ(receipt["version"], version + 1) << step.size;
    EXPECT_EQ(receipt["text_hash"], content_revision(text)) << step.size;
    EXPECT_EQ(receipt["saved_hash"], content_revision(baseline)) << step.size;
    // Reads the stored texts back, as the receipt's hashes alone do not show what was kept.
    const json stored = result("documents.get", {{"id", "long"}});
    EXPECT_EQ(stored["text"], text) << step.size;
    EXPECT_EQ(stored["saved_text"], baseline) << step.size;
    version = receipt["version"];
  }
}

TEST_F(DocumentsTarnod, TwoWritersOfOneVersionGetOneSuccess) {
  ASSERT_EQ(result("documents.put", put_params("race", "/race", 0))["version"], 1);
  const std::string& token = daemon->admin_token();
  // The draft is at version 1 before round 1, and each round raises it by one, so `round` is also
  // the version both writers name.
  for (std::uint64_t round = 1; round <= 6; ++round) {
    auto a = daemon->connect();
    auto b = daemon->connect();
    ASSERT_TRUE(a && b);
    // Both requests are sent before either reply is read, so they are under way together. Either
    // may win.
    ASSERT_TRUE(a->send_request(1, "documents.put", put_params("race", "/race", round, "a"), &token));
    ASSERT_TRUE(b->send_request(2, "documents.put", put_params("race", "/race", round, "b"), &token));
    auto first = a->read_response();
    auto second = b->read_response();
    ASSERT_TRUE(first && second);
    // 0 would mean both were refused, 2 that both were stored over the same version.
    const int won = int(first->contains("result")) + int(second->contains("result"));
    EXPECT_EQ(won, 1) << first->dump() << " " << second->dump();
    const json& loser = first->contains("error") ? *first : *second;
    EXPECT_EQ(loser["error"]["code"], "document_conflict");
    EXPECT_EQ(loser["error"]["message"], "Draft version changed");
  }
  // 1 plus six rounds with one success each; a second write accepted in a round would have raised
  // it further.
  EXPECT_EQ(result("documents.get", {{"id", "race"}})["version"], 7);
}

TEST_F(DocumentsTarnod, SixteenDraftsAndTheLastVersion) {
  // Each draft gets its own path, because one file can have only one draft.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(result("documents.put", put_params("d" + std::to_string(i), "/f" + std::to_string(i), 0))["version"], 1);
  const json full = refused("documents.put", put_params("d16", "/f16", 0));
  EXPECT_EQ(full["code"], "resource_limit");
  EXPECT_EQ(full["message"], "Up to 16 drafts can be kept");
  // The limit counts drafts, so changing one of the 16 still works when no new one fits.
  EXPECT_EQ(result("documents.put", put_params("d3", "/f3", 1))["version"], 2);
  // d4 holds /f4. The version, 2, is right, so the refusal comes from the path alone.
  const json taken = refused("documents.put", put_params("d3", "/f4", 2));
  EXPECT_EQ(taken["message"], "This file already has a draft");

  // Set in the database, as no test could get there by puts. This is one below
  // 9223372036854775807, the largest signed 64-bit integer, so one more put fits.
  ASSERT_EQ(sql("UPDATE document_drafts SET version=9223372036854775806 WHERE id='d0'"), "");
  EXPECT_EQ(result("documents.put", put_params("d0", "/f0", 9223372036854775806ull))["version"],
            9223372036854775807ull);
  // The next version would not fit, and the put is refused before anything is written: the draft
  // keeps "edited" and not "later".
  const json ceiling = refused("documents.put", put_params("d0", "/f0", 9223372036854775807ull, "later"));
  EXPECT_EQ(ceiling["code"], "resource_limit");
  EXPECT_EQ(ceiling["message"], "Draft version limit reached");
  const json kept = result("documents.get", {{"id", "d0"}});
  EXPECT_EQ(kept["version"], 9223372036854775807ull);
  EXPECT_EQ(kept["text"], "edited");
}

// Against one stored draft: what is accepted at the edges, and what is
// refused, which leaves every draft as it was.
TEST_F(DocumentsTarnod, LimitsOfIdentifiersSizesAndEncodings) {
  const json base = result("documents.put", put_params("base", "/base", 0, "text", "saved"));
  const std::string mib(1048576, 'x');
  std::string euro43;
  // Three bytes each make 129 bytes in only 43 characters, one byte over the limit of 128, which
  // shows that the identifier is measured in bytes.
  for (int i = 0; i < 43; ++i) euro43 += "\xe2\x82\xac";
  // The members are json so that a row can pass null for a baseline or hash it leaves out. The
  // path is fixed to /base; a row for another draft has to replace it.
  const auto sync = [](std::string id, json text, json saved, json hash, json expected) {
    json p = {{"id", std::move(id)},    {"target", "local"},           {"path", "/base"},
              {"text_base64", text},    {"saved_text_base64", saved},  {"saved_hash", hash},
              {"remote_revision", "r"}, {"expected_version", expected}};
    return p;
  };

  // These run in order and leave their drafts behind. The sync takes "base" from version 1 to 2,
  // the version the refusals below name, and "long" is read back after the loop. Four drafts in
  // all stay well under the limit of 16.
  const struct Accepted {
    const char* name;
    const char* method;
    json params;
  } accepted[] = {
      {"128-byte id", "documents.put", put_params(std::string(128, 'i'), "/i", 0)},
      {"1 MiB texts", "documents.put", put_params("big", "/big", 0, mib, mib)},
      {"8192-byte path, empty revision",
       "documents.put",
       {{"id", "long"},
        {"target", "local"},
        {"path", "/" + std::string(8191, 'p')},
        {"text", ""},
        {"saved_text", ""},
        {"remote_revision", ""},
        {"expected_version", 0}}},
      {"a sent baseline ignores the hash", "documents.sync", sync("base", b64("new"), b64("saved"), "wrong", 1)},
      {"deleting no draft at version 0", "documents.delete", {{"id", "none"}, {"expected_version", 0}}},
  };
  for (const auto& c : accepted) {
    const json got = answer(c.method, c.params);
    EXPECT_TRUE(got.contains("result")) << c.name << ": " << got.dump().substr(0, 300);
  }
  const json encoded = result("documents.get_encoded", {{"id", "long"}});
  EXPECT_EQ(encoded["text_base64"], "");
  EXPECT_EQ(encoded["saved_text_base64"], "");

  // Taken after the accepted calls and before the refused ones, to compare with at the end.
  const json before = result("documents.get", {{"id", "base"}});
  const json list_before = result("documents.list", json::object());
  const std::string over = b64(std::string(1048577, 'y'));
  // 1048577 bytes fill 349526 groups of three, the last one in part, and 349526 times 4 is
  // 1398104. A text of exactly 1 MiB encodes to the same length, so only the decoded size tells
  // them apart; one character more is refused by length alone.
  ASSERT_EQ(over.size(), 1398104u);
  // Valid base64 of bytes that are not UTF-8, so the fault shows only after decoding.
  const std::string not_utf8 = text::base64::encode(std::string("\xff\xfe"));
  // Long texts, decoded a piece at a time, with a fault in a piece between
  // the first and the last, in the last, or in the bytes at their very end.
  std::string fault_within = b64(mib);
  // '-' belongs to the URL-safe alphabet, not to the standard one.
  fault_within[fault_within.size() / 2] = '-';
  std::string fault_at_end = b64(mib);
  // 1 MiB leaves one byte over after the groups of three, so the encoding ends in two '='. This
  // makes it three, which no valid group has.
  fault_at_end[fault_at_end.size() - 3] = '=';
  // 1048574 bytes and 2 more make exactly 1 MiB, so the size passes. The last two bytes begin a
  // three-byte character that is not finished.
  const std::string long_not_utf8 = b64(std::string(1048574, 'u') + "\xe2\x82");
  // Names the right version, so the extra member is its only fault.
  json extra = put_params("base", "/base", 2);
  extra["version"] = 3;
  json no_version = put_params("fresh", "/fresh", 0);
  // A missing version does not count as 0, even for an id that has no draft.
  no_version.erase("expected_version");

  // The version is checked before the other members: a stale request that also lacks its texts
  // answers the conflict. Rows about another fault of "base" therefore name version 2. Only whole
  // JSON numbers count as versions, so 2.0 and "2" conflict too. When both texts of a sync are
  // faulty, the baseline's error is the one answered.
  const struct Refused {
    const char* name;
    const char* method;
    json params;
    const char* code;
    const char* message;
  } refusals[] = {
      {"129-byte id", "documents.get", {{"id", std::string(129, 'i')}}, "invalid_input", "Invalid document identifier"},
      {"empty id", "documents.put", put_params("", "/e", 0), "invalid_input", "Invalid document identifier"},
      {"43 three-byte characters", "documents.put", put_params(euro43, "/e", 0), "invalid_input",
       "Invalid document identifier"},
      {"id absent", "documents.get", json::object(), "invalid_input", "Missing field: id"},
      {"id not a string", "documents.delete", {{"id", 7}}, "invalid_input", "Missing field: id"},
      {"no draft", "documents.get_encoded", {{"id", "none"}}, "document_not_found", "Draft not found"},
      {"new id without a version", "documents.put", no_version, "document_conflict", "Draft version changed"},
      {"version as 2.0", "documents.put", with(put_params("base", "/base", 0), {{"expected_version", 2.0}}),
       "document_conflict", "Draft version changed"},
      {"version as text", "documents.put", with(put_params("base", "/base", 0), {{"expected_version", "2"}}),
       "document_conflict", "Draft version changed"},
      {"version negative",
       "documents.delete",
       {{"id", "base"}, {"expected_version", -2}},
       "document_conflict",
       "Draft version changed"},
      {"stale and incomplete",
       "documents.put",
       {{"id", "base"}, {"expected_version", 1}},
       "document_conflict",
       "Draft version changed"},
      {"deleting no draft at version 1",
       "documents.delete",
       {{"id", "none"}, {"expected_version", 1}},
       "document_conflict",
       "Draft version changed"},
      {"one member more", "documents.put", extra, "invalid_input",
       "unknown field `version`, expected one of `id`, `target`, `path`, `text`, `saved_text`, `remote_revision`, "
       "`expected_version`"},
      {"text of 1 MiB and a byte", "documents.put", put_params("base", "/base", 2, mib + "x"), "invalid_input",
       "Draft exceeds the limit"},
      {"baseline of 1 MiB and a byte", "documents.put", put_params("base", "/base", 2, "t", mib + "x"), "invalid_input",
       "Draft exceeds the limit"},
      {"path of 8193 bytes", "documents.put", put_params("base", "/" + std::string(8192, 'p'), 2), "invalid_input",
       "Draft exceeds the limit"},
      {"empty path", "documents.put", put_params("base", "", 2), "invalid_input", "Draft exceeds the limit"},
      {"empty target", "documents.put", with(put_params("base", "/base", 2), {{"target", ""}}), "invalid_input",
       "Draft exceeds the limit"},
      {"1398104 characters of 1048577 bytes", "documents.sync", sync("base", over, b64("s"), nullptr, 2),
       "invalid_input", "Draft exceeds the limit"},
      {"1398105 characters", "documents.sync", sync("base", over + "A", b64("s"), nullptr, 2), "invalid_input",
       "Draft encoding exceeds the limit"},
      {"unpadded", "documents.sync", sync("base", "YQ", b64("s"), nullptr, 2), "invalid_input",
       "Invalid draft encoding"},
      {"line break", "documents.sync", sync("base", "YWJj\nZGVm", b64("s"), nullptr, 2), "invalid_input",
       "Invalid draft encoding"},
      {"URL-safe alphabet", "documents.sync", sync("base", "-_-_", b64("s"), nullptr, 2), "invalid_input",
       "Invalid draft encoding"},
      {"bits left over", "documents.sync", sync("base", "YR==", b64("s"), nullptr, 2), "invalid_input",
       "Invalid draft encoding"},
      {"FF FE", "documents.sync", sync("base", not_utf8, b64("s"), nullptr, 2), "invalid_input",
       "The draft is not UTF-8"},
      {"long, a byte outside the alphabet halfway", "documents.sync", sync("base", fault_within, b64("s"), nullptr, 2),
       "invalid_input", "Invalid draft encoding"},
      {"long, padding before the end", "documents.sync", sync("base", fault_at_end, b64("s"), nullptr, 2),
       "invalid_input", "Invalid draft encoding"},
      {"long, cut short in a character", "documents.sync", sync("base", long_not_utf8, b64("s"), nullptr, 2),
       "invalid_input", "The draft is not UTF-8"},
      {"the baseline's fault first", "documents.sync", sync("base", "YQ", not_utf8, nullptr, 2), "invalid_input",
       "The draft is not UTF-8"},
      {"no baseline for a new draft", "documents.sync",
       with(sync("fresh", b64("t"), nullptr, content_revision(""), 0), {{"path", "/fresh"}}), "document_conflict",
       "Missing save baseline"},
      {"no baseline and no hash", "documents.sync", sync("base", b64("t"), nullptr, nullptr, 2), "document_conflict",
       "Save baseline changed"},
  };
  // Expectations, not assertions, so a row that fails does not hide the ones after it.
  for (const auto& c : refusals) {
    const json error = refused(c.method, c.params);
    EXPECT_EQ(error.value("code", ""), c.code) << c.name;
    EXPECT_EQ(error.value("message", ""), c.message) << c.name;
  }
  // One comparison after all refusals: a row that had changed the draft or added one would show
  // here or in the list.
  EXPECT_EQ(result("documents.get", {{"id", "base"}}), before);
  EXPECT_EQ(result("documents.list", json::object()), list_before);
  // Shows that the snapshot was the draft as the accepted sync left it.
  EXPECT_EQ(before["version"], 2);
  EXPECT_EQ(before["text"], "new");
}

// Drafts an older version kept as records: the one that fits moves, the
// ones that collide, do not read or do not fit stay as they were.
TEST_F(DocumentsTarnod, OlderDraftsMoveWhenTheyFitAndStayOtherwise) {
  // Takes the path /held, which one of the older records below also names.
  ASSERT_EQ(result("documents.put", put_params("kept", "/held", 0))["version"], 1);
  // The records are planted while the daemon is down, so the next launch finds them.
  stop();
  // The values go into the statement between single quotes as they are, so `data` must not hold a
  // single quote. The record's key is not the draft's id: "g" holds the draft "old".
  const auto row = [](const char* id, const std::string& data) {
    return std::string("INSERT INTO metadata VALUES('drafts','") + id + "','" + data + "');";
  };
  const std::string good =
      R"({"id":"old","target":"local","path":"/old","text":"t","saved_text":"s","remote_revision":"","version":4})";
  const std::string colliding =
      R"({"id":"other","target":"local","path":"/held","text":"t","saved_text":"s","remote_revision":"","version":1})";
  // Well-formed JSON, but without the path, the texts and the version.
  const std::string unreadable = R"({"id":"bad","target":"local"})";
  // The version is 9223372036854775808, one more than the highest a draft can have.
  const std::string too_new =
      R"({"id":"new","target":"local","path":"/new","text":"","saved_text":"","remote_revision":"",)"
      R"("version":9223372036854775808})";
  const std::string file = (dir / "plant.sql").string();
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    const std::string text = row("g", good) + row("c", colliding) + row("u", unreadable) + row("n", too_new) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    // Closed before the shell runs, so sqlite3 reads the whole file.
    std::fclose(f);
  }
  // Inserts that work print nothing.
  ASSERT_EQ(shell_output("sqlite3 " + db() + " < " + file), "");
  launch();
  const json moved = result("documents.get", {{"id", "old"}});
  // A moved draft keeps its version and does not start over at 1.
  EXPECT_EQ(moved["version"], 4);
  EXPECT_EQ(moved["text"], "t");
  EXPECT_EQ(result("documents.get", {{"id", "kept"}})["path"], "/held");
  EXPECT_EQ(refused("documents.get", {{"id", "other"}})["message"], "Draft not found");
  // "g" is gone, so its draft was moved and not copied. The three others are still there, one to a
  // line.
  EXPECT_EQ(sql("SELECT id FROM metadata WHERE kind='drafts' ORDER BY id"), "c\nn\nu\n");
  // The record that stayed is the same byte for byte; the command line adds the newline.
  EXPECT_EQ(sql("SELECT data FROM metadata WHERE kind='drafts' AND id='c'"), colliding + "\n");
}

}  // namespace
}  // namespace tarno::daemon::testing
