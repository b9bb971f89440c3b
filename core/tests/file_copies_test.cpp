// Managed copies and copy-returns through Core::call on the local disk:
// the record's two JSON forms, the id forms of copy-returns, the bounds of
// creation, the road from create to result with its refusals, receipts at
// their capacity, the epoch's namespace and its rotation, receipts left by
// an ended runtime, and an agent's view of its own copies.
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core_fixture.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/managed_copies/record.hpp"
#include "tarno/core/service/file_copies.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/file_return.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
namespace mc = core::managed_copies;
using core::files::content_revision;

// Replaces the file's whole content. The stream closes when the function returns, so the bytes are
// written out before the next call into the core reads the file.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The revision of what the file holds now, for comparison with the revisions the core reports.
std::string sha(const fs::path& path) { return content_revision(read_file(path)); }

// ---- The record ----

mc::ManagedCopy sample() {
  // A desktop copy that was never downloaded: the owner, root, revisions, download and pending
  // return are left unset. Tests change single fields of it or store it directly.
  mc::ManagedCopy c;
  c.id = "0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  c.target = "local";
  c.path = "/tmp/a.txt";
  c.context = "rt:local";
  c.path_on_disk = "/data/FileCopies/0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/a.txt";
  c.created = 1'700'000'000'000'000'000ULL;
  return c;
}

TEST(ManagedCopyRecord, StoredTextKeepsDeclarationOrderAndValueSortsItsKeys) {
  auto c = sample();
  auto text = mc::record_text(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"id\":\"0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\"target\":\"local\",\"path\":\"/tmp/a.txt\",\"context\":"
            "\"rt:local\",\"path_on_disk\":\"/data/FileCopies/0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/a.txt\","
            "\"created\":1700000000000000000,\"revision\":null,\"returned_revision\":null,\"download\":null,"
            "\"pending\":null}");
  // Four unset members are written as null, while an unset owner and authorized_root are left out
  // altogether. That makes ten keys here and twelve once both are set.
  EXPECT_EQ(Json::parse(*text).size(), 10u);
  c.owner = "grant-1";
  c.authorized_root = "/srv";
  c.pending = mc::PendingReturn{"return:x", std::string(64, 'a'), "/s"};
  const Json agent = Json::parse(*mc::record_text(c));
  EXPECT_EQ(agent.size(), 12u);
  const std::string agent_text = *mc::record_text(c);
  // Order is checked by position in the raw text, since the parsed value sorts its keys and would
  // hide a wrong order.
  EXPECT_LT(agent_text.find("\"pending\":{\"id\""), agent_text.find("\"owner\""));
  EXPECT_LT(agent_text.find("\"owner\""), agent_text.find("\"authorized_root\""));
  const Json value = mc::record_value(c);
  EXPECT_EQ(value.begin().key(), "authorized_root");
  // The 19 characters are the opening brace, the quoted 15-letter key and the colon.
  EXPECT_EQ(value.dump().substr(0, 19), "{\"authorized_root\":");
}

TEST(ManagedCopyRecord, ReadingRules) {
  const std::string base = *mc::record_text(sample());
  // Returns an edited copy of the base text with the first match replaced. The pattern must occur
  // in the base, because replace throws when find gives npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // owner null or absent: a desktop copy, written again without the key.
  auto desktop = mc::read_record_text(with("\"pending\":null", "\"pending\":null,\"owner\":null"));
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_FALSE(desktop->owner);
  EXPECT_EQ(*mc::record_text(*desktop), base);
  // An unknown key is read past and gone on the next save.
  auto extra = mc::read_record_text(with("\"pending\":null", "\"pending\":null,\"later\":[1,{\"x\":2}]"));
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*mc::record_text(*extra), base);
  struct Bad {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule: a required member missing at the top level or inside pending, a
  // repeated member, an id that is no UUID, a negative number for an unsigned field, and text
  // after the record.
  const Bad bad[] = {
      {with(",\"created\":1700000000000000000", ""), "missing field `created`"},
      {with("\"pending\":null", "\"pending\":{\"id\":\"r\",\"revision\":\"v\"}"), "missing field `source`"},
      {with("\"target\":\"local\"", "\"target\":\"local\",\"target\":\"x\""), "duplicate field `target`"},
      {with("\"0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\"target\"", "\"nope\",\"target\""), "UUID"},
      {with("1700000000000000000", "-1"), "u64"},
      {base + " x", "trailing"},
  };
  for (const auto& b : bad) {
    auto read = mc::read_record_text(b.text);
    ASSERT_FALSE(read) << b.text;
    // The expected error is looked for anywhere in the message, so its wording around that part
    // may vary.
    EXPECT_NE(read.error().find(b.error), std::string::npos) << read.error();
  }
  // White space after the record is accepted, in contrast to the trailing `x` above.
  EXPECT_TRUE(mc::read_record_text(base + " \n"));
  // The array form: ten values, owner and authorized_root may follow.
  Json array = Json::array({sample().id, "local", "/p", "c", "/d/p", 5, nullptr, nullptr, nullptr, nullptr});
  auto from_array = mc::read_record_value(array);
  ASSERT_TRUE(from_array) << from_array.error();
  array.push_back("g");
  array.push_back("/r");
  // The eleventh value is the owner and the twelfth the authorized root. A thirteenth makes the
  // array unreadable.
  EXPECT_EQ(mc::read_record_value(array)->authorized_root, "/r");
  array.push_back("more");
  EXPECT_FALSE(mc::read_record_value(array));
  // A path that is not UTF-8 is never written.
  auto broken = sample();
  // The byte 0xff occurs nowhere in valid UTF-8, so this path cannot be written as JSON text.
  broken.path_on_disk = "/data/\xff";
  EXPECT_FALSE(mc::record_text(broken));
}

TEST(ManagedCopyRecord, FileNames) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/srv/a.txt", "a.txt"},   {"/srv/b/", "b"},     {"/srv/b/.", "b"},    {"/srv/b/./", "b"},
      {"name", "name"},          {"/", std::nullopt},  {"", std::nullopt},   {".", std::nullopt},
      {"/srv/..", std::nullopt}, {"..", std::nullopt}, {"//", std::nullopt},
  };
  // Trailing slashes and `.` parts are skipped, so `/srv/b/./` gives `b`. A path that ends in
  // `..`, or has no named part, gives no name, and file_copies.create refuses such paths.
  for (const auto& [path, name] : cases) EXPECT_EQ(mc::copy_file_name(path), name) << path;
}

TEST(CopyOperationIds, Forms) {
  const std::string u = "0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // One or two UUIDs may follow the prefix, and each may be hyphenated, braced or written as 32
  // digits, in either case.
  const std::pair<std::string, std::size_t> accepted[] = {
      {"return:" + u, 1},
      {"return:" + u + ":" + u, 2},
      {"return:{" + u + "}", 1},
      {"return:0B1F2C3D4E5F4A6B8C7D9E0F1A2B3C4D:" + u, 2},
  };
  for (const auto& [id, parts] : accepted) {
    const auto got = protocol::operation_id_parts(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->size(), parts);
  }
  // The refusals cover no part, three parts, an empty second part, the urn form, a capital in the
  // prefix, an unclosed brace and a UUID that is one digit short.
  const std::string refused[] = {"return:",           "return",       "return:" + u + ":" + u + ":" + u,
                                 "return:" + u + ":", "return:nope",  "return:urn:uuid:" + u,
                                 "Return:" + u,       "return:{" + u, "return:" + u.substr(1)};
  for (const auto& id : refused) EXPECT_FALSE(protocol::operation_id_parts(id)) << id;
}

// ---- Through Core::call ----

class FileCopies : public CoreTest {
 protected:
  // For calls that must succeed. A failure is recorded and null returned, so the test goes on. The
  // error is read only when the expectation fails.
  Json ok(const std::string& method, Json params) {
    auto got = admin_call(method, std::move(params));
    EXPECT_TRUE(got) << method << ": " << got.error().code << " " << got.error().message;
    return got ? *got : Json();
  }
  // The counterpart of ok() for calls that must fail. An unexpected success yields an empty error,
  // so the caller's checks of code and message fail instead of reading an error that is not there.
  protocol::RpcError refused(const std::string& method, Json params) {
    auto got = admin_call(method, std::move(params));
    EXPECT_FALSE(got) << method << " answered " << (got ? got->dump() : "");
    return got ? protocol::RpcError() : got.error();
  }
  // Asks the core for the current source context of the local target, or gives an empty string if
  // that fails. It is passed at creation and can be the expected_context of a return.
  std::string context() {
    auto c = core::service::file_access::transfer_source_context(*core, "local");
    return c ? *c : "";
  }
  // Only registers the copy. The source is not read yet and need not exist, as several tests below
  // rely on.
  Json create(const fs::path& source) {
    return ok("file_copies.create", {{"target", "local"}, {"path", source.string()}, {"context", context()}});
  }
  Json get(const std::string& id) { return ok("transfers.get", {{"id", id}}); }
  // Waits up to 4,000 polls of 5 ms, about 20 seconds. True means the transfer has ended, not that
  // it succeeded: failed, cancelled and unknown count as well. Callers check the state afterwards.
  bool settled(const std::string& id) {
    for (int i = 0; i < 4'000; ++i) {
      // A failed lookup is not taken as an end; it is tried again until the polls run out.
      auto got = admin_call("transfers.get", {{"id", id}});
      if (got) {
        const std::string state = got->value("state", "");
        if (state != "queued" && state != "running") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A copy of `source` downloaded and acknowledged.
  Json downloaded(const fs::path& source) {
    const Json copy = create(source);
    const std::string id = copy.value("id", "");
    // The download runs as a transfer with an id of its own, and the call returns once it is
    // started. It has to settle before the copy can be acknowledged.
    const Json started = ok("file_copies.download", {{"id", id}});
    EXPECT_TRUE(settled(started.value("id", "")));
    return ok("file_copies.downloaded", {{"id", id}});
  }
  // Polls while the answer is null, which means the return is still pending. The end is either the
  // updated record or an object holding the error code. A plain null means the polls ran out.
  Json result_of(const std::string& id) {
    for (int i = 0; i < 4'000; ++i) {
      auto got = admin_call("file_copies.result", {{"id", id}});
      if (!got || !got->is_null()) return got ? *got : Json{{"error", got.error().code}};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Json();
  }
  fs::path copies() const { return data() / "FileCopies"; }
  // A return that ended in `state`, live and in its stored receipt.
  void expect_ended(const std::string& op, const std::string& state, const std::string& code,
                    const std::string& error) {
    const Json status = get(op);
    EXPECT_EQ(status["state"], state);
    EXPECT_EQ(status["error_code"], code);
    EXPECT_EQ(status["error"], error);
    // The live status and the stored receipt are separate sources, so both are checked: a status
    // that was never written to the receipt would be lost with the core.
    auto stored = core->store().get_text("copy_receipts", op);
    // The first test is for a successful read and the second for an existing row. This assertion
    // leaves only the helper, and the calling test continues.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(Json::parse(**stored)["info"]["state"], state);
  }
};

TEST_F(FileCopies, CreationBoundsAndShape) {
  const std::string ctx = context();
  struct Case {
    std::string target, path, context;
    bool ok;
  };
  // One slash, 8,190 letters and one more make 8,192 bytes, the longest path accepted. The next
  // case adds a byte and is refused.
  const std::string long_path = "/" + std::string(8'190, 'p') + "x";
  // Targets and contexts may have up to 1,024 bytes. Neither has to name something that exists at
  // this point: a target of 1,024 letters is accepted. The path with a NUL gives its length
  // explicitly, as the literal would otherwise end at that byte.
  const Case cases[] = {
      {"local", long_path, ctx, true},
      {"local", long_path + "y", ctx, false},
      {std::string(1'024, 't'), "/a", ctx, true},
      {std::string(1'025, 't'), "/a", ctx, false},
      {"local", "/a", std::string(1'024, 'c'), true},
      {"local", "/a", std::string(1'025, 'c'), false},
      {"local", "/", ctx, false},
      {"local", "", ctx, false},
      {"local", "/srv/..", ctx, false},
      {"local", std::string("/a\0b", 4), ctx, false},
      {"local", "plain", ctx, true},
  };
  for (const auto& c : cases) {
    auto got = admin_call("file_copies.create", {{"target", c.target}, {"path", c.path}, {"context", c.context}});
    // The message prints sizes because the values themselves can be thousands of bytes long.
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.path.size() << " " << c.target.size() << " " << c.context.size();
    if (!got) {
      EXPECT_EQ(got.error().code, "invalid_input");
      EXPECT_EQ(got.error().message, "Unable to access the managed file copy.");
    }
  }
  // Missing fields are named one at a time, the target before the context.
  EXPECT_EQ(refused("file_copies.create", {{"path", "/a"}}).message, "Missing field: target");
  EXPECT_EQ(refused("file_copies.create", {{"target", "local"}, {"path", "/a"}}).message, "Missing field: context");

  const Json copy = create("/srv/notes/b/.");
  EXPECT_EQ(copy.size(), 10u);
  const std::string id = copy["id"];
  // Each copy gets a directory named by its id, and the file keeps the last named part of the
  // source path: `/srv/notes/b/.` gives `b`.
  EXPECT_EQ(copy["path_on_disk"], (copies() / id / "b").string());
  EXPECT_EQ(std::to_string(copy["created"].get<std::uint64_t>()).size(), 19u);
  struct stat st {};
  ASSERT_EQ(::stat((copies() / id).c_str(), &st), 0);
  // The mask drops the file type bits. The remaining 0700 gives the directory to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Creation makes the directory but no file; the working file arrives with the download.
  EXPECT_TRUE(fs::is_empty(copies() / id));
  for (const char* key : {"revision", "returned_revision", "download", "pending"}) EXPECT_TRUE(copy[key].is_null());
}

TEST_F(FileCopies, CopyCapacity) {
  // 1,023 rows stored as they would be, then the last creation that fits.
  std::vector<std::pair<std::string, std::string>> rows;
  // The rows go straight into the store, so they have no directories on disk. Each needs its own
  // id, since the id is the key of its row.
  for (int i = 0; i < 1'023; ++i) {
    auto c = sample();
    c.id = platform::uuid_v4_string();
    rows.emplace_back(c.id, *mc::record_text(c));
  }
  ASSERT_TRUE(core->store().put_many_text(mc::kKind, rows));
  // This one goes through the real creation and brings the count from 1,023 to the limit of 1,024.
  create("/srv/last.txt");
  EXPECT_EQ(core->store().count(mc::kKind).value_or(0), 1'024u);
  // Counting uses up a directory iterator, so each count opens a new one. The refused creation
  // must leave neither a new directory nor a new record.
  const auto before = std::distance(fs::directory_iterator(copies()), fs::directory_iterator());
  auto error = refused("file_copies.create", {{"target", "local"}, {"path", "/srv/x"}, {"context", context()}});
  EXPECT_EQ(error.code, "resource_limit");
  EXPECT_EQ(error.message, "Copy capacity reached. Export and release copies before continuing.");
  EXPECT_EQ(std::distance(fs::directory_iterator(copies()), fs::directory_iterator()), before);
  EXPECT_EQ(core->store().count(mc::kKind).value_or(0), 1'024u);
}

TEST_F(FileCopies, SharedRefusals) {
  const Json copy = create("/srv/a.txt");
  const std::string id = copy["id"];
  // The method name is unknown in all three calls, which shows the order of the checks: first the
  // form of the id, then whether the copy exists, and only then the operation.
  EXPECT_EQ(refused("file_copies.other", {{"id", "nope"}}).message, "Invalid copy identifier");
  auto gone = refused("file_copies.other", {{"id", platform::uuid_v4_string()}});
  EXPECT_EQ(gone.code, "result_expired");
  EXPECT_EQ(gone.message, "File copy is unavailable");
  auto unknown = refused("file_copies.other", {{"id", id}});
  EXPECT_EQ(unknown.code, "method_not_found");
  EXPECT_EQ(unknown.message, "Unknown managed file copy operation");
  // A copy without a download has nothing to read, nothing to acknowledge and no baseline for a
  // return, and each call says so in its own words.
  EXPECT_EQ(refused("file_copies.read", {{"id", id}}).message, "Finish downloading the managed copy first.");
  EXPECT_EQ(refused("file_copies.downloaded", {{"id", id}}).message, "No download for this copy");
  EXPECT_EQ(refused("file_copies.return", {{"id", id}}).message, "The file copy has no baseline");
  // Usage is zero because the copy has no working file yet.
  EXPECT_EQ(ok("file_copies.usage", Json::object()), Json(0));
  // A refused call changes no record.
  EXPECT_EQ(ok("file_copies.list", Json::object()), Json::array({copy}));
}

TEST_F(FileCopies, TheRoadFromCreateToResult) {
  const fs::path source = dir / "notes.txt";
  std::string text;
  // Each line mixes characters of one, two, three and four bytes, so small windows keep meeting
  // the middle of a character. The whole text has 5,590 bytes.
  for (int i = 0; i < 300; ++i) text += "line é€😀 " + std::to_string(i) + "\n";
  write_bytes(source, text);
  const Json copy = downloaded(source);
  const std::string id = copy["id"];
  const fs::path working = copy["path_on_disk"].get<std::string>();
  EXPECT_EQ(copy["revision"], content_revision(text));
  EXPECT_TRUE(copy["download"].is_null());
  // The working file holds the same bytes as the source, and the revision is computed from them.
  EXPECT_EQ(read_file(working), text);

  // Windows of every size walk the text once, each ending on a boundary.
  const Json meta = ok("file_copies.read", {{"id", id}});
  // Without a limit the read describes the text but does not include it.
  EXPECT_EQ(meta, (Json{{"encoding", "UTF-8"}, {"revision", content_revision(text)}, {"utf8_bytes", text.size()}}));
  // Limits outside 4 to 8,192 are drawn to the nearest bound: 0 reads like 4, and 100,000 like
  // 8,192. The lower bound fits the longest UTF-8 character, so a window can always move on.
  for (const Json& limit : {Json(0), Json(4), Json(5), Json(7), Json(100), Json(100'000)}) {
    std::string walked;
    Json offset = 0;
    int windows = 0;
    while (!offset.is_null()) {
      const Json w = ok("file_copies.read", {{"id", id}, {"limit", limit}, {"offset", offset}});
      const std::string piece = w["text"];
      EXPECT_LE(piece.size(), std::clamp<std::uint64_t>(limit.get<std::uint64_t>(), 4, 8'192));
      EXPECT_FALSE(piece.empty());
      walked += piece;
      // The next window starts where this one ended, and null marks the end of the text.
      offset = w["next_offset"];
      // Stops the walk if the offset fails to advance. Even the smallest windows take at least one
      // byte each, so 5,590 bytes stay below this bound.
      ASSERT_LT(++windows, 10'000);
    }
    EXPECT_EQ(walked, text) << limit;
  }
  // A negative, fractional or textual limit counts as no limit: the call succeeds and answers
  // without text.
  for (const Json& limit : {Json(-1), Json(1.5), Json("8")})
    EXPECT_FALSE(ok("file_copies.read", {{"id", id}, {"limit", limit}}).contains("text"));
  // An offset equal to the size is valid and gives an empty last window. One byte further is
  // refused.
  const Json end = ok("file_copies.read", {{"id", id}, {"limit", 8}, {"offset", text.size()}});
  EXPECT_EQ(end["text"], "");
  EXPECT_TRUE(end["next_offset"].is_null());
  EXPECT_EQ(refused("file_copies.read", {{"id", id}, {"limit", 8}, {"offset", text.size() + 1}}).code, "invalid_input");
  // "line é": the second byte of é is inside a character.
  EXPECT_EQ(refused("file_copies.read", {{"id", id}, {"limit", 8}, {"offset", 6}}).message,
            "Unable to access the managed file copy.");
  // "€" is three bytes and the four of "😀" do not fit beside it.
  const Json three = ok("file_copies.read", {{"id", id}, {"limit", 4}, {"offset", 7}});
  EXPECT_EQ(three["text"], "€");
  // Offset 7 plus the three bytes of the character.
  EXPECT_EQ(three["next_offset"], 10);

  // Two writes with one revision: one wins, the other is a conflict.
  const std::string edited = "edited\n";
  EXPECT_EQ(ok("file_copies.write", {{"id", id}, {"text", edited}, {"revision", content_revision(text)}}),
            (Json{{"revision", content_revision(edited)}}));
  // The revision named here is the one from before the first write, so the working file no longer
  // matches it and keeps the first writer's text.
  auto conflict = refused("file_copies.write", {{"id", id}, {"text", "other"}, {"revision", content_revision(text)}});
  EXPECT_EQ(conflict.code, "file_conflict");
  EXPECT_EQ(read_file(working), edited);

  // The return: a snapshot beside the working file, one operation per id.
  const Json returned = ok("file_copies.return", {{"id", id}});
  const std::string op = returned["id"];
  // Seven characters of prefix, two UUIDs of 36 and the colon between them make 80.
  EXPECT_EQ(op.size(), 80u);
  EXPECT_TRUE(op.starts_with("return:"));
  // Taking the result settles the return in the record: the returned revision is set and pending
  // is cleared. By then the source holds the edited text.
  const Json record = result_of(id);
  EXPECT_EQ(record["returned_revision"], content_revision(edited));
  EXPECT_TRUE(record["pending"].is_null());
  EXPECT_EQ(read_file(source), edited);
  EXPECT_EQ(sha(source), content_revision(edited));
  EXPECT_EQ(get(op)["state"], "completed");
  // The snapshot made for the upload must be gone once the result has been taken.
  std::size_t snapshots = 0;
  for (const auto& e : fs::directory_iterator(working.parent_path()))
    snapshots += e.path().filename().string().starts_with(".upload-");
  EXPECT_EQ(snapshots, 0u);

  // The next return is checked against what the first one wrote; the
  // source edited meanwhile refuses it and keeps the working file.
  const std::string second = "second\n";
  // The working file was not touched by the return, so its revision is still that of the edited
  // text.
  ok("file_copies.write", {{"id", id}, {"text", second}, {"revision", content_revision(edited)}});
  write_bytes(source, "changed by someone\n");
  const std::string op2 = ok("file_copies.return", {{"id", id}})["id"];
  EXPECT_NE(op2, op);
  // Until the result is taken, asking for a return again answers with the operation already begun,
  // whether or not its upload has ended.
  EXPECT_EQ(ok("file_copies.return", {{"id", id}})["id"], op2);
  ASSERT_TRUE(settled(op2));
  EXPECT_EQ(get(op2)["state"], "failed");
  EXPECT_EQ(get(op2)["error_code"], "file_conflict");
  // Taking a failed result reports the transfer's error and also clears the pending return, which
  // is why the summary below shows none and the file can be written again.
  auto failed = refused("file_copies.result", {{"id", id}});
  EXPECT_EQ(failed.code, "file_conflict");
  EXPECT_EQ(read_file(working), second);
  EXPECT_EQ(read_file(source), "changed by someone\n");
  const Json after = ok("file_copies.get", {{"id", id}});
  // The summary leaves out the working path and the revisions, and it has no transfer member while
  // nothing is in progress.
  EXPECT_EQ(after, (Json{{"downloaded", true},
                         {"id", id},
                         {"path", source.string()},
                         {"pending_download", false},
                         {"pending_return", false},
                         {"target", "local"}}));
  // Editing works again; usage counts the working file.
  ok("file_copies.write", {{"id", id}, {"text", "third"}, {"revision", content_revision(second)}});
  // `third` has five bytes, and this is the only copy.
  EXPECT_EQ(ok("file_copies.usage", Json::object()), Json(5));

  // Downloading again takes the source as the new baseline.
  const std::string again = ok("file_copies.download", {{"id", id}})["id"];
  ASSERT_TRUE(settled(again));
  const Json rebased = ok("file_copies.downloaded", {{"id", id}});
  // The local text `third` is given up: record and working file now follow the source, and the
  // earlier returned revision is cleared.
  EXPECT_EQ(rebased["revision"], content_revision("changed by someone\n"));
  EXPECT_TRUE(rebased["returned_revision"].is_null());
  EXPECT_EQ(read_file(working), "changed by someone\n");

  // Export, then delete.
  const fs::path exported = dir / "exported.txt";
  // The destination exists beforehand, so this also shows that an export replaces a file already
  // there.
  write_bytes(exported, "old");
  ASSERT_TRUE(settled(ok("file_copies.save", {{"id", id}, {"destination", exported.string()}})["id"]));
  EXPECT_EQ(read_file(exported), "changed by someone\n");
  // Delete removes the record together with its directory, and the id then answers like one that
  // never existed.
  EXPECT_EQ(ok("file_copies.delete", {{"id", id}}), Json(true));
  EXPECT_FALSE(fs::exists(working.parent_path()));
  EXPECT_EQ(refused("file_copies.get", {{"id", id}}).code, "result_expired");
}

TEST_F(FileCopies, PendingReturnAndRunningDownloadBlock) {
  const fs::path source = dir / "s.txt";
  write_bytes(source, "abc");
  const Json copy = downloaded(source);
  const std::string id = copy["id"];
  // With every run permit taken, what starts stays queued.
  const auto n = core->transfer_permits->available();
  // Taking every permit keeps the return from running, so the queued state holds for as long as
  // the checks below need it.
  auto held = core->transfer_permits->try_acquire_many(n);
  ASSERT_TRUE(held);
  const std::string op = ok("file_copies.return", {{"id", id}})["id"];
  EXPECT_EQ(get(op)["state"], "queued");
  // Null says the return has not ended yet; it is not an error.
  EXPECT_TRUE(ok("file_copies.result", {{"id", id}}).is_null());
  // The call has neither text nor revision, yet the refusal is about the pending return, so that
  // check comes before the write's own params are read.
  EXPECT_EQ(refused("file_copies.write", {{"id", id}}).message, "Finish returning the copy before editing it.");
  EXPECT_EQ(refused("file_copies.download", {{"id", id}}).code, "busy");
  auto busy = refused("file_copies.delete", {{"id", id}});
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "This copy is in use. Finish or cancel its task first.");
  const Json summary = ok("file_copies.get", {{"id", id}});
  EXPECT_EQ(summary["transfer"]["state"], "queued");
  EXPECT_EQ(summary["pending_return"], true);
  // Confirmation alone is not enough: the epoch cannot be rotated while an operation is queued or
  // running.
  auto rotate = refused("files.return_copy.rotate", {{"confirm_unknown", true}});
  EXPECT_EQ(rotate.code, "busy");
  EXPECT_EQ(rotate.message, "Copy operations are still active");
  // Cancelled while it waits for its permit.
  ok("transfers.cancel", {{"id", op}});
  // The permits are still held here, so the cancellation has to end the task without it ever
  // getting one.
  ASSERT_TRUE(settled(op));
  expect_ended(op, "cancelled", "cancelled", "Cancelled");
  EXPECT_EQ(refused("file_copies.result", {{"id", id}}).code, "cancelled");
  EXPECT_EQ(read_file(source), "abc");
  // Given back only after the source was checked, so no upload could have run in the meantime.
  held->release();
}

TEST_F(FileCopies, AFailedDownloadGivesWayToANewOne) {
  const fs::path source = dir / "later.txt";
  // The source does not exist yet. Creation succeeds all the same, and only the download fails.
  const Json copy = create(source);
  const std::string id = copy["id"];
  const std::string first = ok("file_copies.download", {{"id", id}})["id"];
  ASSERT_TRUE(settled(first));
  EXPECT_EQ(get(first)["state"], "failed");
  // An acknowledgement needs a completed download, so a failed one cannot become the baseline.
  EXPECT_EQ(refused("file_copies.downloaded", {{"id", id}}).message, "File copy download has not committed");
  write_bytes(source, "now it exists");
  const std::string second = ok("file_copies.download", {{"id", id}})["id"];
  EXPECT_NE(second, first);
  ASSERT_TRUE(settled(second));
  // A completed download that is not yet acknowledged is kept: asking again gives the same id
  // instead of starting another.
  EXPECT_EQ(ok("file_copies.download", {{"id", id}})["id"], second);
  EXPECT_EQ(ok("file_copies.downloaded", {{"id", id}})["revision"], content_revision("now it exists"));
}

// Results not taken before a rotation are settled by the source itself.
TEST_F(FileCopies, ResultsAfterARotationFollowTheSource) {
  const fs::path arrived = dir / "arrived.txt", refused_source = dir / "refused.txt";
  write_bytes(arrived, "one");
  write_bytes(refused_source, "two");
  const Json a = downloaded(arrived), b = downloaded(refused_source);
  const std::string ida = a["id"], idb = b["id"];
  ok("file_copies.write", {{"id", ida}, {"text", "one+"}, {"revision", content_revision("one")}});
  ok("file_copies.write", {{"id", idb}, {"text", "two+"}, {"revision", content_revision("two")}});
  // The second source now differs from the revision its copy was based on, so that return fails
  // while the first one goes through.
  write_bytes(refused_source, "two, elsewhere");
  const std::string opa = ok("file_copies.return", {{"id", ida}})["id"];
  const std::string opb = ok("file_copies.return", {{"id", idb}})["id"];
  // Both transfers have ended, but file_copies.result was not called, so both records still hold
  // their pending return when the receipts go.
  ASSERT_TRUE(settled(opa));
  ASSERT_TRUE(settled(opb));
  ok("files.return_copy.rotate", {{"confirm_unknown", true}});
  // With the receipt gone, the source is compared with the pending revision. It holds `one+`,
  // which is what was sent, so the return counts as arrived.
  EXPECT_EQ(ok("file_copies.result", {{"id", ida}})["returned_revision"], content_revision("one+"));
  // This source holds `two, elsewhere` instead of `two+`, so the outcome cannot be confirmed. The
  // pending return is dropped along with the error.
  auto expired = refused("file_copies.result", {{"id", idb}});
  EXPECT_EQ(expired.code, "result_expired");
  const Json after = ok("file_copies.get", {{"id", idb}});
  EXPECT_EQ(after["pending_return"], false);
  // Written and returned again, against the revision it was based on.
  EXPECT_EQ(ok("file_copies.write", {{"id", idb}, {"text", "two++"}, {"revision", content_revision("two+")}}),
            (Json{{"revision", content_revision("two++")}}));
  // With no return pending, the result call answers with the record itself. Its returned revision
  // stays null, as nothing of this copy ever arrived.
  EXPECT_TRUE(ok("file_copies.result", {{"id", idb}})["returned_revision"].is_null());
}

TEST_F(FileCopies, StartsAreIdempotentPerId) {
  const fs::path dest = dir / "dest.txt", from = dir / "from.txt";
  write_bytes(dest, "old");
  write_bytes(from, "new");
  // Reserving hands out an id without starting anything; the start below then names it.
  const std::string reserved = ok("files.return_copy.reserve", Json::object())["id"];
  // The revision states what the destination must hold when the upload replaces it.
  const Json params{{"id", reserved},
                    {"target", "local"},
                    {"path", dest.string()},
                    {"source", from.string()},
                    {"revision", content_revision("old")}};
  EXPECT_EQ(ok("files.return_copy.start", params), (Json{{"id", reserved}}));
  ASSERT_TRUE(settled(reserved));
  EXPECT_EQ(read_file(dest), "new");
  // Equal members in another order: the same operation, no second upload.
  write_bytes(dest, "old");
  Json reordered = Json::parse(R"({"revision":")" + content_revision("old") + R"(", "source": ")" + from.string() +
                               R"(","path":")" + dest.string() + R"(",  "target":"local","id":")" + reserved + "\"}");
  EXPECT_EQ(ok("files.return_copy.start", reordered), (Json{{"id", reserved}}));
  // The destination was set back to the text the revision expects, so a second upload would have
  // gone through and left `new` here.
  EXPECT_EQ(read_file(dest), "old");
  // The added context is the correct one, but the id is bound to the input of its first start, and
  // any difference is refused.
  Json changed = params;
  changed["expected_context"] = context();
  EXPECT_EQ(refused("files.return_copy.start", changed).message, "Operation ID already belongs to different input");

  struct Bad {
    Json params;
    std::string code, message;
  };
  // Each variant reserves a fresh id first, so it is not refused for reusing one with different
  // input. The given member is set last and may therefore replace that id.
  auto with = [&](const char* key, Json value) {
    Json p = params;
    p["id"] = ok("files.return_copy.reserve", Json::object())["id"];
    p[key] = std::move(value);
    return p;
  };
  // Skips the seven characters of `return:` and takes the first UUID, the epoch shared by the ids
  // reserved in it.
  const std::string epoch = reserved.substr(7, 36);
  const std::string u = platform::uuid_v4_string();
  // A revision needs exactly 64 hex digits, so 63, 65 and a final `g` fail. Once an epoch exists,
  // an id must name it: a single UUID or a foreign first part counts as retired. Params must be an
  // object here, and an empty message means only the code is checked.
  const Bad bad[] = {
      {with("id", "return:"), "invalid_input", "Invalid copy operation ID"},
      {with("id", "return:" + epoch + ":" + u + ":" + u), "invalid_input", "Invalid copy operation ID"},
      {with("id", "return:" + u), "result_expired",
       "This copy operation namespace was retired; verify destination contents before creating a new operation"},
      {with("id", "return:" + u + ":" + u), "result_expired",
       "This copy operation namespace was retired; verify destination contents before creating a new operation"},
      {with("revision", std::string(63, 'a')), "invalid_input", "Invalid copy path or revision"},
      {with("revision", std::string(65, 'a')), "invalid_input", "Invalid copy path or revision"},
      {with("revision", std::string(63, 'a') + "g"), "invalid_input", "Invalid copy path or revision"},
      {with("path", ""), "invalid_input", "Invalid copy path or revision"},
      {with("source", std::string(8'193, 's')), "invalid_input", "Invalid copy path or revision"},
      {with("expected_context", "other"), "source_context_changed",
       "Connection settings changed; preserve the local copy and refresh the source"},
      {with("overwrite", true), "invalid_input", ""},
      {Json::array({reserved, "local", dest.string(), from.string(), content_revision("old")}), "invalid_input",
       "Missing field: id"},
  };
  for (const auto& b : bad) {
    auto error = refused("files.return_copy.start", b.params);
    EXPECT_EQ(error.code, b.code) << b.params.dump();
    if (!b.message.empty()) {
      EXPECT_EQ(error.message, b.message) << b.params.dump();
    }
  }
  // Upper-case hex, and braced or 32-digit parts after the epoch, are accepted.
  Json upper = with("revision", content_revision("new"));
  std::string hex = upper["revision"];
  // toupper is defined for the values of unsigned char, so each character is converted before the
  // call.
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["revision"] = hex;
  std::string digits = platform::uuid_v4_string();
  std::erase(digits, '-');
  upper["id"] = "return:" + epoch + ":" + digits;
  // Only the start is checked: the destination holds `old` while the revision is that of `new`,
  // and the end of the upload is not awaited.
  EXPECT_FALSE(ok("files.return_copy.start", upper).is_null());
  upper["id"] = "return:" + epoch + ":{" + u + "}";
  EXPECT_FALSE(ok("files.return_copy.start", upper).is_null());
}

TEST_F(FileCopies, OnePartIdsBeforeAnEpochAndTheRotation) {
  const fs::path dest = dir / "d.txt", from = dir / "f.txt";
  write_bytes(dest, "a");
  write_bytes(from, "b");
  // Nothing has been reserved yet, so there is no epoch and an id with a single UUID can still be
  // started.
  const std::string one = "return:" + platform::uuid_v4_string();
  ok("files.return_copy.start", {{"id", one},
                                 {"target", "local"},
                                 {"path", dest.string()},
                                 {"source", from.string()},
                                 {"revision", content_revision("a")}});
  ASSERT_TRUE(settled(one));
  EXPECT_EQ(read_file(dest), "b");

  // Only the boolean true confirms. A missing member, false, the text "true" and the number 1 are
  // all refused.
  for (const Json& confirm : {Json(), Json(false), Json("true"), Json(1)}) {
    Json p = Json::object();
    if (!confirm.is_null()) p["confirm_unknown"] = confirm;
    auto error = refused("files.return_copy.rotate", p);
    EXPECT_EQ(error.code, "confirmation_required");
    EXPECT_EQ(error.message, "Confirm that unknown copy results have been reviewed");
  }
  // Reserved before the rotation and left unused, to show below that such an id is retired too.
  const std::string reserved = ok("files.return_copy.reserve", Json::object())["id"];
  const Json rotated = ok("files.return_copy.rotate", {{"confirm_unknown", true}});
  const std::string epoch = rotated["epoch"];
  EXPECT_EQ(epoch.size(), 36u);
  // A failed count would read as 9 and fail the check, instead of passing as zero.
  EXPECT_EQ(core->store().count("copy_receipts").value_or(9), 0u);
  auto expired = refused("transfers.get", {{"id", one}});
  EXPECT_EQ(expired.code, "result_expired");
  EXPECT_EQ(expired.message, "Transfer result is unavailable");
  // The revision matches what the destination holds, so the retired epoch is the only reason for
  // this refusal.
  auto retired = refused("files.return_copy.start", {{"id", reserved},
                                                     {"target", "local"},
                                                     {"path", dest.string()},
                                                     {"source", from.string()},
                                                     {"revision", content_revision("b")}});
  EXPECT_EQ(retired.code, "result_expired");
  // Reservations after the rotation carry the epoch it returned.
  EXPECT_EQ(ok("files.return_copy.reserve", Json::object())["id"].get<std::string>().substr(7, 36), epoch);
}

TEST_F(FileCopies, ReceiptCapacityAndUnknownResults) {
  const fs::path dest = dir / "d.txt", from = dir / "f.txt";
  write_bytes(dest, "a");
  write_bytes(from, "b");
  const std::string first = ok("files.return_copy.reserve", Json::object())["id"];
  // The 44 characters are the prefix (7), the epoch (36) and the colon, so the rows below belong
  // to the current epoch.
  const std::string prefix = first.substr(0, 44);
  // Receipts as an ended runtime leaves them: still "queued".
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 4'095; ++i)
    rows.emplace_back(prefix + platform::uuid_v4_string(),
                      R"({"info":{"id":"x","state":"queued","bytes":0},"signature":"s"})");
  // The 4,096th row fills the capacity. It has no info member, which is the other case read back
  // below.
  rows.emplace_back(prefix + "00000000-0000-4000-8000-000000000000", R"({"signature":"s"})");
  ASSERT_TRUE(core->store().put_many_text("copy_receipts", rows));
  const Json unknown = get(rows.front().first);
  // A stored receipt still says queued, but no task of this runtime stands behind it, so its
  // outcome is reported as unknown.
  EXPECT_EQ(unknown["state"], "unknown");
  EXPECT_EQ(unknown["error_code"], "result_unknown");
  EXPECT_EQ(unknown["error"], std::string(core::service::file_copies::kPreviousRuntime));
  EXPECT_EQ(unknown["bytes"], 0);
  // The unknown state exists only in the answer; reading does not rewrite the stored receipt.
  EXPECT_EQ(Json::parse(**core->store().get_text("copy_receipts", rows.front().first))["info"]["state"], "queued");
  // Without an info member there is no status to show, and the call answers null instead of
  // failing.
  EXPECT_TRUE(get(rows.back().first).is_null());
  // 4,096 stored: refused, and the queue slot it took is free again.
  const auto slots = core->transfer_queue->available();
  Json params{{"id", first},
              {"target", "local"},
              {"path", dest.string()},
              {"source", from.string()},
              {"revision", content_revision("a")}};
  auto full = refused("files.return_copy.start", params);
  EXPECT_EQ(full.code, "resource_limit");
  EXPECT_EQ(full.message, "Copy receipt capacity reached; export and rotate operation history explicitly");
  EXPECT_EQ(core->transfer_queue->available(), slots);
  EXPECT_EQ(read_file(dest), "a");
  // One receipt fewer makes room for one more. The same id can be started now, because the refused
  // attempt left no receipt under it.
  ASSERT_TRUE(core->store().remove("copy_receipts", rows.back().first));
  EXPECT_EQ(ok("files.return_copy.start", params), (Json{{"id", first}}));
  ASSERT_TRUE(settled(first));
  EXPECT_EQ(read_file(dest), "b");
}

// An upload that throws ends its return with the failure receipt and gives
// back its queue slot, run permit and the source's file gate.
TEST_F(FileCopies, AnUploadThatThrowsEndsItsReturn) {
  namespace fc = core::service::file_copies;
  const fs::path source = dir / "thrown.txt";
  write_bytes(source, "base");
  const Json copy = downloaded(source);
  const std::string id = copy["id"];
  ok("file_copies.write", {{"id", id}, {"text", "edited"}, {"revision", content_revision("base")}});
  // The counts before the return are what the core must come back to after the upload has thrown.
  const auto permits = core->transfer_permits->available();
  const auto slots = core->transfer_queue->available();

  // The unary plus turns the lambda into a plain function pointer, the kind of value the hook is
  // also cleared with.
  fc::fault_copy_return_uploads_for_testing(+[] { throw std::runtime_error("upload broke"); });
  // Clears the hook even when an assertion leaves the test early; otherwise uploads in later tests
  // of the same process would throw as well.
  struct Restore {
    ~Restore() { core::service::file_copies::fault_copy_return_uploads_for_testing(nullptr); }
  } restore;
  const std::string op = ok("file_copies.return", {{"id", id}})["id"];
  ASSERT_TRUE(settled(op));
  // Cleared here already, since the second return in this test has to run a real upload.
  fc::fault_copy_return_uploads_for_testing(nullptr);
  // The receipt holds a fixed text; the message of the exception does not appear in it.
  expect_ended(op, "failed", "operation_failed", "File return failed");
  // The slot goes with the task's frame, just after its last status.
  EXPECT_TRUE(eventually(
      [&] { return core->transfer_permits->available() == permits && core->transfer_queue->available() == slots; }));
  // Taking the failed result frees the copy for a new return, while the source still has its old
  // content.
  const auto failed = refused("file_copies.result", {{"id", id}});
  EXPECT_EQ(failed.code, "operation_failed");
  EXPECT_EQ(failed.message, "File return failed");
  EXPECT_EQ(read_file(source), "base");

  // The gate is free: the next return of the same file goes through.
  const std::string again = ok("file_copies.return", {{"id", id}})["id"];
  // A new id shows that the failed operation was not simply handed out again.
  EXPECT_NE(again, op);
  EXPECT_EQ(result_of(id)["returned_revision"], content_revision("edited"));
  EXPECT_EQ(read_file(source), "edited");
}

TEST(ManagedCopyPages, PagesOfTen) {
  std::vector<Json> summaries;
  for (int i = 0; i < 25; ++i) summaries.push_back(Json{{"i", i}});
  // Each row gives the offset, the number of items, the next offset and the first item, with -1
  // for an empty page. Of 25 items, offset 20 leaves five and no next page; an offset past the end
  // gives an empty page, not an error.
  const std::tuple<std::uint64_t, std::size_t, Json, int> pages[] = {
      {0, 10, 10, 0}, {10, 10, 20, 10}, {20, 5, nullptr, 20}, {1'000, 0, nullptr, -1}, {24, 1, nullptr, 24}};
  for (const auto& [offset, size, next, first] : pages) {
    const Json page = mc::copy_page(summaries, offset);
    EXPECT_EQ(page["items"].size(), size) << offset;
    EXPECT_EQ(page["next_offset"], next) << offset;
    if (first >= 0) {
      EXPECT_EQ(page["items"][0]["i"], first);
    }
  }
  EXPECT_EQ(mc::copy_page({}, 0), (Json{{"items", Json::array()}, {"next_offset", nullptr}}));
}

// Agents are given no file capability, so they see none of the copies,
// their own included, and reach none of them.
TEST_F(FileCopies, AgentsSeeOnlyWhatTheirGrantAllows) {
  enable_mcp();
  const auto saved = save_grant(
      {{"name", "agent"}, {"hosts", {"h1"}}, {"capabilities", {"files.read", "files.write"}}, {"roots", {"/srv"}}});
  auto grants = core->stored_grants();
  ASSERT_TRUE(grants);
  // Looks the grant up by id in the stored list, so the checks below use it as the core kept it,
  // not as it was requested.
  const auto found = std::ranges::find((*grants)->begin(), (*grants)->end(), saved.id, &protocol::Grant::id);
  ASSERT_NE(found, (*grants)->end());
  const protocol::Grant grant = *found;
  std::vector<std::pair<std::string, std::string>> rows;
  auto own = sample();
  own.id = platform::uuid_v4_string();
  // Owner, host, path and root all fit what the grant asked for, so the refusals that follow
  // cannot come from a mismatch between copy and grant.
  own.owner = grant.id;
  own.target = "h1";
  own.path = "/srv/a";
  own.authorized_root = "/srv";
  rows.emplace_back(own.id, *mc::record_text(own));
  auto desktop = sample();
  desktop.id = platform::uuid_v4_string();
  rows.emplace_back(desktop.id, *mc::record_text(desktop));
  ASSERT_TRUE(core->store().put_many_text(mc::kKind, rows));
  EXPECT_FALSE(core::service::file_copies::copy_path_visible(own, grant, saved.token));
  EXPECT_FALSE(core::service::file_copies::copy_path_visible(desktop, grant, saved.token));

  const core::service::file_copies::AgentCaller caller{grant, saved.token};
  auto as_agent = [&](const std::string& method, Json params) {
    // Calls the agent's entry point directly and runs it to its end, without the socket, whose own
    // refusal is checked last.
    return runtime.run_until(core::service::file_copies::managed_copy_access(*core, method, std::move(params), caller));
  };
  // Agents get their list in pages, as an object with items and a next offset. It is empty here
  // although both rows are in the store.
  EXPECT_EQ(as_agent("file_copies.list", {{"offset", 0}}), (Json{{"items", Json::array()}, {"next_offset", nullptr}}));
  auto foreign = as_agent("file_copies.get", {{"id", desktop.id}});
  ASSERT_FALSE(foreign);
  // A copy of someone else answers as if it did not exist, while the agent's own copy is refused
  // for lack of permission.
  EXPECT_EQ(foreign.error().code, "not_found");
  EXPECT_EQ(foreign.error().message, "The managed copy is unavailable.");
  auto mine = as_agent("file_copies.get", {{"id", own.id}});
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().code, "permission_denied");
  auto created = as_agent("file_copies.create", {{"target", "h1"}, {"path", "/srv/b"}, {"context", "x"}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, "permission_denied");
  // The desktop sees every full record, unpaged.
  EXPECT_EQ(ok("file_copies.list", Json::object()).size(), 2u);
  // Nor do agents reach the family over the socket.
  auto refused_call = call(saved.token, "mcp.file_copies.list", Json::object());
  ASSERT_FALSE(refused_call);
  EXPECT_EQ(refused_call.error().code, "permission_denied");
}

}  // namespace
}  // namespace tarno::testing
