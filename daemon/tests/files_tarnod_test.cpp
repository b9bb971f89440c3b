// File access through the real tarnod, on the local disk and on a saved
// host over SFTP (OpenSSH on loopback, running as root on this machine, so
// that a path means the same file on both targets): listings of 10,000
// entries in pages, text reads and saves with revisions, UTF-16 and BOM
// files, binary files refused as text, renames that never replace, removals
// that never recurse, content revisions of a 256 MiB file, and the
// connection context that a change of the host's settings invalidates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::Millis;
using tarno::testing::Sshd;
namespace fs = std::filesystem;

// Passed by the fixture's answer() and result(), and so behind on(), ok() and failed() as well. A
// single call may have to list 10,000 entries or hash 256 MiB over SFTP, so the bound is wide.
constexpr Millis kCall{120000};

// Binary mode keeps every byte, which the UTF-16 and BOM comparisons rely on. A file that cannot
// be opened reads as an empty string, so a missing file and an empty one look the same here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces whatever the file held. The string_view carries its length, so NUL bytes are written
// too, and the temporary stream closes at the end of the statement, before the daemon is asked
// about the file.
void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Host-side SHA-256, as the reference.
std::string sha256sum(const fs::path& path) {
  // The tool prints the digest first and the file name after it; a SHA-256 in hex is 64
  // characters. When the command cannot run or fails, the empty result matches no real revision,
  // so the comparison fails.
  auto run = tarno::testing::run_command({"sha256sum", path.string()});
  if (!run || run->exit_code != 0) return {};
  return run->output.substr(0, 64);
}

// The parameter picks the target: false for the local disk, true for the saved host over SFTP.
// Tests prepare and check files directly on disk and go through the daemon only for the calls
// under test. The leading :: on ::testing is needed because plain testing names
// tarno::daemon::testing in here.
class FilesTarnod : public TarnodTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The order matters: the daemon must run before identities and hosts can be saved, the key must
  // be authorized before the host is tried, and the host key must be trusted before a files.* call
  // can connect. A skip or a failed ASSERT in here keeps the test body from running.
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto run = Daemon::start(options());
    ASSERT_TRUE(run) << run.error();
    daemon.emplace(std::move(*run));
    // A directory of its own below dir, so that the key files made beside it never show up in the
    // tests that compare the exact contents of root.
    root = dir / "tree";
    fs::create_directories(root);
    if (!GetParam()) {
      target = "local";
      return;
    }
    auto started = Sshd::start({"LogLevel ERROR"});
    // Only the SFTP half is skipped when no server can be started; the local half has already
    // returned above.
    if (!started) GTEST_SKIP() << started.error();
    sshd = std::move(*started);
    auto key = tarno::testing::make_key(dir / "id_ed25519");
    ASSERT_TRUE(key) << key.error();
    sshd->authorize(*key);
    const json identity = result("identities.save", {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}},
                                                     {"private_key", key->private_text}});
    // The whole saved record is kept, not just its id, because the context test saves it again
    // with one field changed.
    host = result("hosts.save", {{"host",
                                  {{"id", ""},
                                   {"name", "target"},
                                   {"address", "127.0.0.1"},
                                   {"port", sshd->port()},
                                   {"username", "root"},
                                   {"auth", "key"},
                                   {"identity_id", identity["id"]}}}});
    target = host.value("id", "");
    // The first attempt is expected to fail: the server's key is not known yet. The error's data
    // carries the trust_id and fingerprint that trust.accept needs, so this refusal is a step of
    // the setup and not only a check.
    const json first = answer("hosts.test", {{"host", host}});
    const json& data = first["error"]["data"];
    ASSERT_EQ(first["error"].value("code", ""), "host_key_unknown") << first.dump();
    ASSERT_EQ(result("trust.accept", {{"trust_id", data["trust_id"]}, {"fingerprint", data["fingerprint"]}})["trusted"],
              true);
  }
  // Runs after a skip or a failed start too, when there is no daemon to stop. Otherwise every test
  // also requires a clean exit with code 0.
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // The full reply, holding either "result" or "error". The testing:: prefix is required: without
  // it the name would find this member instead of the free function.
  json answer(std::string_view method, json params) { return testing::answer(*daemon, method, params, kCall); }
  json result(std::string_view method, json params) { return testing::result(*daemon, method, params, kCall); }
  json error(std::string_view method, json params) {
    const json got = answer(method, params);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump();
    return got.value("error", json::object());
  }
  // A files.* call on the test's target.
  json on(std::string_view method, json params) {
    // params is a copy, so the caller's object stays without a target and can be used again.
    params["target"] = target;
    return answer(method, params);
  }
  // A refusal is recorded as a failure but does not stop the test; the caller then gets a null
  // value. The result need not be an object: rename, mkdir, remove and chmod answer plain true.
  json ok(std::string_view method, json params) {
    const json got = on(method, params);
    EXPECT_TRUE(got.contains("result")) << method << ": " << got.dump();
    return got.value("result", json());
  }
  // The mirror of ok(): a call that succeeds is the failure here, and the caller gets an empty
  // object, so its check of the code or message fails as well.
  json failed(std::string_view method, json params) {
    const json got = on(method, params);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump();
    return got.value("error", json::object());
  }
  // A transfer's record once it is neither queued nor running.
  json settled_transfer(const std::string& id) {
    // Filled anew by each poll, so that after a timeout both the failure text and the returned
    // value show the last state seen. The timeout itself does not end the test; the caller's check
    // of the state does the rest.
    json settled;
    EXPECT_TRUE(tarno::testing::eventually(
        [&] {
          settled = result("transfers.get", {{"id", id}});
          const std::string state = settled.value("state", "");
          return state != "queued" && state != "running";
        },
        std::chrono::seconds(120)))
        << settled.dump();
    return settled;
  }
  std::string path(std::string_view name) const { return (root / name).string(); }

  // Empty until SetUp has started the daemon, which TearDown relies on. sshd and host stay unset
  // on the local target.
  std::optional<Daemon> daemon;
  std::unique_ptr<Sshd> sshd;
  json host;
  // Either "local" or the id of the saved host; on() puts it into each files call.
  std::string target;
  fs::path root;
};

TEST_P(FilesTarnod, ListsTenThousandEntriesInPagesFromOneSnapshot) {
  const fs::path big = root / "big";
  fs::create_directory(big);
  // 9,999 files and one directory make exactly 10,000 entries, the largest listing accepted. The
  // file "late" added further down makes it 10,001.
  for (int i = 0; i < 9'999; ++i) write_file(big / ("f" + std::to_string(i)), "");
  fs::create_directory(big / "Zdir");

  json first = ok("files.list", {{"path", big.string()}, {"limit", 1000}});
  ASSERT_EQ(first["total"], 10'000) << first.dump().substr(0, 300);
  EXPECT_EQ(first["path"], big.string());
  EXPECT_EQ(first["next_offset"], 1000);
  EXPECT_EQ(first["entries"][0]["name"], "Zdir");  // directories first
  EXPECT_EQ(first["entries"][0]["is_dir"], true);
  // The entry after the only directory, hence a plain file; it must carry every field, whichever
  // target produced it.
  const json& entry = first["entries"][1];
  for (const char* key : {"created", "is_dir", "is_symlink", "modified", "name", "path", "permissions", "size"})
    EXPECT_TRUE(entry.contains(key)) << key;
  // Names the snapshot taken by the first call. Each later page passes it back, which is what
  // keeps the pages consistent while the directory changes.
  const std::string revision = first["listing_revision"];
  // The agents' listing is held to 20 entries a page.
  EXPECT_EQ(ok("mcp.files_list", {{"path", big.string()}, {"limit", 500}})["entries"].size(), 20u);
  // The directory changes; the snapshot's pages do not.
  write_file(big / "late", "");
  // Collects names across all pages. With a total of 10,000, an entry lost at a page border leaves
  // the set short.
  std::set<std::string> names;
  for (const auto& e : first["entries"]) names.insert(e["name"].get<std::string>());
  json next = first["next_offset"];
  // next_offset is null on the last page. The first page covered 1,000 entries and a page holds at
  // most 1,000, so the remaining 9,000 take at least nine more calls.
  while (!next.is_null()) {
    json page =
        ok("files.list", {{"path", big.string()}, {"offset", next}, {"limit", 5000}, {"listing_revision", revision}});
    EXPECT_EQ(page["total"], 10'000);
    // The request asks for 5,000, but the page size is capped at 1,000.
    EXPECT_LE(page["entries"].size(), 1000u);
    for (const auto& e : page["entries"]) names.insert(e["name"].get<std::string>());
    next = page["next_offset"];
  }
  EXPECT_EQ(names.size(), 10'000u);
  EXPECT_FALSE(names.contains("late"));

  // A later page without the revision, and a revision of another path.
  EXPECT_EQ(failed("files.list", {{"path", big.string()}, {"offset", 1}})["code"], "invalid_input");
  // A revision is bound to the path it was taken for; with another path it counts as expired
  // rather than listing the wrong directory.
  EXPECT_EQ(failed("files.list", {{"path", root.string()}, {"listing_revision", revision}})["code"], "listing_expired");

  // One entry more than the bound: refused whole.
  const json over = failed("files.list", {{"path", big.string()}});
  // No revision is given, so the directory is read afresh and "late" now counts. This has to come
  // after the paging above, which works on the older snapshot.
  EXPECT_EQ(over["code"], "operation_failed") << over.dump();
  EXPECT_TRUE(over.value("message", "").starts_with("The directory exceeds 10,000 items")) << over.dump();
}

TEST_P(FilesTarnod, ReadsAndSavesTextWithRevisionsAndRefusesStaleOnes) {
  const std::string file = path("notes.txt");
  write_file(file, "one\n");
  const json read = ok("files.read", {{"path", file}});
  EXPECT_EQ(read["text"], "one\n");
  EXPECT_EQ(read["encoding"], "UTF-8");
  EXPECT_EQ(read["path"], file);
  const std::string revision = read["revision"];
  // The revision is the plain SHA-256 of the bytes on disk, so it can be checked against an
  // outside tool.
  EXPECT_EQ(revision, sha256sum(file));

  const json saved = ok("files.write", {{"path", file}, {"text", "two\n"}, {"revision", revision}});
  EXPECT_EQ(read_file(file), "two\n");
  // The revision returned by a save already describes the new contents, so a client can save again
  // without reading in between.
  EXPECT_EQ(saved["revision"], sha256sum(file));
  EXPECT_EQ(ok("files.read", {{"path", file}})["revision"], saved["revision"]);

  // The old revision is stale now: nothing changes.
  const json stale = failed("files.write", {{"path", file}, {"text", "three\n"}, {"revision", revision}});
  EXPECT_EQ(stale["code"], "file_conflict") << stale.dump();
  EXPECT_EQ(read_file(file), "two\n");
  // The agents' read reports a stale revision as revision_conflict, while files.write calls it
  // file_conflict.
  EXPECT_EQ(failed("mcp.files_read", {{"path", file}, {"revision", revision}})["code"], "revision_conflict");
  const json piece =
      ok("mcp.files_read", {{"path", file}, {"revision", saved["revision"]}, {"offset", 1}, {"limit", 1}});
  // Offset 1 skips the "t" of "two\n". The limit of 1 does not cut the rest to a single byte:
  // "wo\n" comes back whole, with no next offset. utf8_bytes is 4, the size of the whole text and
  // not of the piece.
  EXPECT_EQ(piece["text"], "wo\n");
  EXPECT_EQ(piece["utf8_bytes"], 4);
  EXPECT_TRUE(piece["next_offset"].is_null());

  // A save with neither a revision nor create_only writes nothing.
  EXPECT_EQ(failed("files.write", {{"path", file}, {"text", "x"}})["code"], "invalid_input");
  // create_only: refused onto an existing file, and its revision is not
  // looked at for a new one.
  EXPECT_EQ(failed("files.write", {{"path", file}, {"text", "x"}, {"create_only", true}})["code"], "file_conflict");
  const std::string fresh = path("fresh.txt");
  ok("files.write", {{"path", fresh}, {"text", "new"}, {"create_only", true}, {"revision", revision}});
  EXPECT_EQ(read_file(fresh), "new");
  // Neither the completed saves nor the refused ones may leave a staging file behind.
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".tarno-"), std::string::npos) << e.path();
}

TEST_P(FilesTarnod, RoundTripsUtf16AndBomFilesAndRefusesBinaryOnes) {
  // bytes is the file before the test, label and text are what a read must report, with the byte
  // order mark left out of the text.
  struct Case {
    std::string name;
    std::string bytes;
    std::string label;
    std::string text;
    std::string saved;  // the bytes after saving "Aé"
  };
  // Strings with NUL bytes are given their length, 6, since they would otherwise end at the first
  // NUL. Literals are split before "A" because a hex escape takes in every hex digit that follows:
  // "\xFEA" would be one escape. The é is U+00E9: E9 00 in little endian, 00 E9 in big endian, C3
  // A9 in UTF-8.
  const std::vector<Case> cases = {
      {"le.txt",
       std::string("\xFF\xFE"
                   "h\0i\0",
                   6),
       "UTF-16LE", "hi",
       std::string("\xFF\xFE"
                   "A\0\xE9\0",
                   6)},
      {"be.txt", std::string("\xFE\xFF\0h\0i", 6), "UTF-16BE", "hi", std::string("\xFE\xFF\0A\0\xE9", 6)},
      {"bom.txt", "\xEF\xBB\xBFhi", "UTF-8 BOM", "hi",
       "\xEF\xBB\xBF"
       "A\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(c.name), c.bytes);
    const json read = ok("files.read", {{"path", path(c.name)}});
    EXPECT_EQ(read["encoding"], c.label);
    EXPECT_EQ(read["text"], c.text);
    // The save names no encoding and sends UTF-8, yet the file must keep its own encoding and byte
    // order mark.
    ok("files.write", {{"path", path(c.name)}, {"text", "A\xC3\xA9"}, {"revision", read["revision"]}});
    EXPECT_EQ(read_file(path(c.name)), c.saved);
    EXPECT_EQ(ok("files.read", {{"path", path(c.name)}})["text"], "A\xC3\xA9");
  }
  // A NUL byte without a byte order mark makes the file binary.
  write_file(path("blob.bin"), std::string("a\0b", 3));
  EXPECT_EQ(failed("files.read", {{"path", path("blob.bin")}})["code"], "not_text");
  // One byte more than 1 MiB (1,048,576).
  write_file(path("big.txt"), std::string(1'048'577, 'a'));
  EXPECT_EQ(failed("files.read", {{"path", path("big.txt")}})["code"], "text_limit");
}

TEST_P(FilesTarnod, RenamesNeverReplaceAndRemovalsNeverRecurse) {
  write_file(path("a"), "A");
  write_file(path("b"), "B");
  // Both files are read back below, since a refused rename must leave the source as well as the
  // destination untouched.
  const json taken = failed("files.rename", {{"path", path("a")}, {"new_path", path("b")}});
  EXPECT_EQ(taken["code"], "operation_failed");
  EXPECT_EQ(taken["message"], "The destination already exists. Choose another name.");
  EXPECT_EQ(read_file(path("a")), "A");
  EXPECT_EQ(read_file(path("b")), "B");
  EXPECT_EQ(ok("files.rename", {{"path", path("a")}, {"new_path", path("c")}}), true);
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_EQ(read_file(path("c")), "A");
  EXPECT_EQ(failed("files.rename", {{"path", path("c")}})["message"], "Missing field: new_path");

  EXPECT_EQ(ok("files.mkdir", {{"path", path("d")}}), true);
  // The parent x does not exist: mkdir makes one level and no missing parents.
  EXPECT_EQ(failed("files.mkdir", {{"path", path("x/y")}})["code"], "operation_failed");
  write_file(path("d/inner"), "");
  // A directory that still holds a file is refused even with is_dir set. It goes only after its
  // contents were removed one by one.
  EXPECT_EQ(failed("files.remove", {{"path", path("d")}, {"is_dir", true}})["code"], "operation_failed");
  EXPECT_TRUE(fs::exists(path("d/inner")));
  EXPECT_EQ(ok("files.remove", {{"path", path("d/inner")}}), true);
  EXPECT_EQ(ok("files.remove", {{"path", path("d")}, {"is_dir", true}}), true);
  EXPECT_FALSE(fs::exists(path("d")));

  // JSON has no octal numbers: 493 is 7*64 + 5*8 + 5, that is 0755.
  EXPECT_EQ(ok("files.chmod", {{"path", path("c")}, {"mode", 493}}), true);
  EXPECT_EQ(mode_of(path("c")), 0755u);
  // 4096 is 010000, one above the largest mode 07777 (4095). The others are a negative number, a
  // fraction and a string of digits; none is rounded or converted.
  for (const json& mode : {json(4096), json(-1), json(420.5), json("644")}) {
    const json refused = failed("files.chmod", {{"path", path("c")}, {"mode", mode}});
    EXPECT_EQ(refused["message"], "Permissions must be an integer between 0 and 07777") << mode;
  }
  EXPECT_EQ(mode_of(path("c")), 0755u);
}

TEST_P(FilesTarnod, ContentRevisionOfAQuarterGigabyteIsItsSha256) {
  // Mostly a hole, with data at both ends, so the disk is barely touched.
  const std::string big = path("quarter.bin");
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  // 256 << 20 is 268,435,456, so four bytes written at 268,435,452 end the file at exactly 256
  // MiB. The hole between reads as zeros and is hashed like any other data.
  ASSERT_EQ(::pwrite(fd, "tail", 4, (256ll << 20) - 4), 4);
  ::close(fd);
  const json got = ok("files.content_revision", {{"path", big}});
  EXPECT_EQ(got["revision"], sha256sum(big));
  const json over = failed("files.content_revision", {{"path", big}, {"max_bytes", 1024}});
  EXPECT_EQ(over["message"], "File exceeds preview byte budget");
  // failed() still adds the target, so path is the only field missing.
  EXPECT_EQ(failed("files.content_revision", json::object())["message"], "Missing field: path");
}

TEST_P(FilesTarnod, ContextTakenBeforeASettingsChangeIsRefused) {
  write_file(path("f"), "x");
  const std::string context = ok("files.list", {{"path", root.string()}})["source_context"];
  // The context is accepted while the settings are unchanged, which shows that the refusal below
  // comes from the save.
  EXPECT_EQ(ok("files.content_revision", {{"path", path("f")}, {"expected_context", context}})["revision"],
            sha256sum(path("f")));
  if (target == "local") {
    // Only a restart changes the local context.
    EXPECT_EQ(context.substr(context.size() - 6), ":local");
    return;
  }
  // The record keeps its id, so this updates the same host. Only the display name differs;
  // address, port and key stay the same, and the old context is refused all the same.
  json changed = host;
  changed["name"] = "renamed";
  result("hosts.save", {{"host", changed}});
  const json refused = failed("files.content_revision", {{"path", path("f")}, {"expected_context", context}});
  EXPECT_EQ(refused["code"], "source_context_changed") << refused.dump();
  EXPECT_EQ(refused["message"], "Connection settings changed. Reload the directory.");
}

// Special files are refused, each with the message of the side that holds
// it: the local disk's own, or the SFTP server's where the target's file is
// served over SFTP. The FIFO has no writer, so an open that waited on it
// would never return, and /dev/zero never ends; both are left as they were.
TEST_P(FilesTarnod, SpecialFilesAreRefusedWithTheMessageOfTheirSide) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(path("kept.txt"), "kept");
  // The true revision of the file, so that the replace and return cases pass the conflict check
  // and get as far as the source. The next test shows that a wrong one would stop them earlier.
  const std::string kept = sha256sum(path("kept.txt"));
  const std::string local_refusal = "unsupported_file: Only regular files are supported";
  const std::string local_key = "core.unsupported.file.only.regular.files.are.51a9e604";
  // Applies to files named by path, which live on the target. A source is always read from the
  // local disk, so its refusal is the local one on both targets.
  const std::string on_target =
      target == "local" ? local_refusal
                        : "Only regular files are supported. Symbolic links and special files cannot be transferred.";
  struct Case {
    std::string name;
    std::string method;
    json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"revision of a FIFO", "files.content_revision", {{"path", fifo}}, on_target},
      {"revision of /dev/zero", "files.content_revision", {{"path", "/dev/zero"}}, on_target},
      {"replacement from a local FIFO",
       "files.replace_copy",
       {{"path", path("kept.txt")}, {"source", fifo}, {"revision", kept}},
       local_refusal},
      {"return from a local FIFO",
       "files.return_copy.start",
       {{"path", path("kept.txt")}, {"source", fifo}, {"revision", kept}},
       local_refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json params = c.params;
    if (c.method == "files.return_copy.start") {
      // A return runs as a transfer under an id reserved beforehand. The start call only echoes
      // that id; the refusal appears later, in the transfer's record, and not as an error of the
      // call.
      const std::string id = result("files.return_copy.reserve", json::object()).value("id", "");
      params["id"] = id;
      ASSERT_EQ(ok(c.method, params), (json{{"id", id}}));
      const json settled = settled_transfer(id);
      EXPECT_EQ(settled.value("state", ""), "failed") << settled.dump();
      EXPECT_EQ(settled.value("error", json()), json(c.message)) << settled.dump();
      EXPECT_EQ(settled.value("error_code", json()), json("operation_failed")) << settled.dump();
      EXPECT_EQ(settled["error_message"].value("key", ""), local_key) << settled.dump();
    } else {
      const json refused = failed(c.method, params);
      EXPECT_EQ(refused.value("code", ""), "operation_failed") << refused.dump();
      EXPECT_EQ(refused.value("message", ""), c.message) << refused.dump();
      // The translation key is checked only for the local message; refusals worded by the SFTP
      // side are compared by text alone.
      if (c.message == local_refusal) {
        EXPECT_EQ(refused["data"]["i18n"].value("key", ""), local_key) << refused.dump();
      }
    }
    // lstat looks at the name without opening it, so checking the FIFO cannot block.
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read_file(path("kept.txt")), "kept");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort. The exact comparison also proves that no
  // staging file was left in root.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.txt", "pipe"}));
}

// A return over a file that changed since its copy was taken is a conflict
// found before anything else is looked at or sent: not even the missing
// source is reached, and no staging name is made.
TEST_P(FilesTarnod, AReturnOverAChangedFileIsAConflictFirst) {
  write_file(path("kept.txt"), "kept");
  const std::string id = result("files.return_copy.reserve", json::object()).value("id", "");
  // The revision has the form of a SHA-256 but is not that of "kept", and the source does not
  // exist. Two errors are possible, and the checks below settle which one is reported.
  const json params{
      {"id", id}, {"path", path("kept.txt")}, {"source", path("no-such-source")}, {"revision", std::string(64, 'a')}};
  ASSERT_EQ(ok("files.return_copy.start", params), (json{{"id", id}}));
  const json settled = settled_transfer(id);
  EXPECT_EQ(settled.value("state", ""), "failed") << settled.dump();
  EXPECT_EQ(settled.value("error_code", json()), json("file_conflict")) << settled.dump();
  EXPECT_EQ(settled.value("error", json()), json("file_conflict: The remote file changed")) << settled.dump();
  EXPECT_EQ(read_file(path("kept.txt")), "kept");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.txt"}));
}

// A connection keeps the SFTP session its first file access opened, and
// the desktop's snapshot says so.
TEST_P(FilesTarnod, TheSnapshotShowsTheSftpSessionOfAConnection) {
  if (target == "local") GTEST_SKIP() << "only an SSH connection has an SFTP session";
  // This access opens the SFTP session; the snapshot taken next must show it still held, on the
  // one connection to the host.
  ok("files.list", {{"path", root.string()}});
  const json connections = result("snapshot", json::object())["connections"];
  ASSERT_EQ(connections.size(), 1u) << connections.dump();
  EXPECT_EQ(connections[0]["target"], target);
  EXPECT_EQ(connections[0]["state"], "connected");
  EXPECT_EQ(connections[0]["sftp"], true);
}

// The names appear at the end of each test's name, as in Targets/FilesTarnod.<test>/Sftp, so one
// target can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Targets, FilesTarnod, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sftp" : "Local"; });

// Uses the plain fixture, because the target itself is what is tested here and no SSH server is
// needed.
TEST_F(TarnodTest, FileTargetsAreResolvedOrRefused) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // Each prefix has its own refusal: serial targets have no files, and adb: without a device is
  // reported as disconnected. "Local" shows that the name is case-sensitive; it is not taken for
  // "local".
  for (const auto& [target, code] : std::vector<std::pair<std::string, std::string>>{
           {"serial:tty", "unsupported"}, {"adb:", "android_disconnected"}, {"Local", "operation_failed"}}) {
    const json got = testing::answer(*daemon, "files.list", {{"target", target}});
    EXPECT_EQ(got["error"].value("code", ""), code) << target << ": " << got.dump();
  }
  // Without a path the local target lists the home directory.
  const json home = testing::result(*daemon, "files.list", json::object());
  // The daemon's home is the test directory. It is compared in canonical form because the reply
  // has symbolic links resolved.
  EXPECT_EQ(home["path"], fs::canonical(dir.path()).string());
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
