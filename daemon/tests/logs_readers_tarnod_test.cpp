// Log sessions through the real tarnod: local files followed with
// long-polls (appends, rotation, truncation, rewrites, deletion, late files,
// file types), the logs.* methods and their refusals, and log tabs of the
// workspace.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;
using tarno::testing::eventually;

// Runs a real daemon against log files that the tests write, rename, cut and delete, and checks
// the rows and states it reports. A test saves a path as a source, opens it for a session id, then
// polls that id. Polling goes through read, which moves one shared cursor and collects the rows in
// seen, so reads and state_is both consume rows. Cursor and seen belong to the fixture, not to a
// session: where a test follows a second session through them, it checks only the state. SetUp has
// to fill daemon first, since the helpers call through it.
class LogReadersTarnod : public TarnodTest {
 protected:
  void SetUp() override {
    auto started = start();
    ASSERT_TRUE(started);
    daemon.emplace(std::move(*started));
  }
  std::filesystem::path file(const std::string& name = "app.log") const { return dir / name; }
  // Creates the file if it is missing. With std::ios::trunc the same helper rewrites the file in
  // place, keeping its path. The stream closes on return, so the text is written out before the
  // next step runs.
  static void append(const std::filesystem::path& path, const std::string& text,
                     std::ios::openmode mode = std::ios::app) {
    std::ofstream out(path, std::ios::binary | mode);
    out << text;
  }
  json save(const std::filesystem::path& path, const std::string& name = "app") {
    return result(*daemon, "logs.source.save",
                  {{"source", {{"target", "local"}, {"path", path.string()}, {"name", name}}}});
  }
  // The options in extra, such as history, workspace_tab or window_id, go out next to the source
  // id. An answer without an id becomes an empty string, which callers can assert on.
  std::string open(const std::string& source_id, json extra = json::object()) {
    extra["source_id"] = source_id;
    return result(*daemon, "logs.open", extra).value("id", "");
  }
  // Reads after the last row seen, waiting up to `wait_ms`.
  json read(const std::string& id, std::uint64_t wait_ms = 0) {
    json params = {{"id", id}, {"after", after}};
    // Generation and revision are sent only along with a wait, and hold what the previous answer
    // returned. Without a wait the read just asks for the rows after the cursor.
    if (wait_ms) {
      params["wait_ms"] = wait_ms;
      params["generation"] = generation;
      params["revision"] = revision;
    }
    json got = result(*daemon, "logs.read", params, std::chrono::seconds(30));
    // A member absent from the answer leaves the old value in place, so the cursor never falls
    // back to 0.
    after = got.value("next", after);
    generation = got.value("generation", generation);
    revision = got.value("revision", revision);
    // Rows that are not lines are kept as their kind in angle brackets, such as "<rotated>". They
    // share one list with the lines, so a test can compare the order of markers and text.
    for (const auto& row : got.value("rows", json::array()))
      seen.push_back(row.value("kind", "") == "line" ? row.value("text", "") : "<" + row.value("kind", "") + ">");
    return got;
  }
  // Compares whole rows, not parts of them. Nothing clears seen within a test, so a text or marker
  // read earlier matches at once; each step therefore waits for one that has not appeared before.
  bool saw(const std::string& text) const { return std::find(seen.begin(), seen.end(), text) != seen.end(); }
  // Polls until `text` was read.
  bool reads(const std::string& id, const std::string& text) {
    return eventually([&] {
      read(id);
      return saw(text);
    });
  }
  // A null fault means that the fault is not compared. Rows that arrive while waiting for the
  // state still land in seen.
  bool state_is(const std::string& id, const std::string& state, const json& fault = json()) {
    return eventually([&] {
      const json got = read(id);
      return got.value("state", "") == state && (fault.is_null() || got.value("fault", json()) == fault);
    });
  }
  // Gives null when the call succeeded. Calling value() on null throws in nlohmann::json, so an
  // expected refusal that does not come still fails the test.
  json error_of(const std::string& method, const json& params) {
    return answer(*daemon, method, params).value("error", json());
  }

  // Optional so that a test can swap in a daemon started with other options; the helpers then talk
  // to that one.
  std::optional<Daemon> daemon;
  // Position after the last row read, taken from "next" in the answer; 0 asks from the beginning.
  std::uint64_t after = 0;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  std::vector<std::string> seen;
};

// One session lives through every step, and each step starts from the file the previous one left,
// so the order of the steps matters.
TEST_F(LogReadersTarnod, FollowsAppendsRotationTruncationAndRewrites) {
  append(file(), "first\n");
  const std::string source = save(file())["id"];
  const std::string id = open(source);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(open(source), id);  // the same window and mode: one session
  ASSERT_TRUE(reads(id, "first"));
  EXPECT_TRUE(state_is(id, "following"));

  // A long-poll answers with an appended line well before its wait is over.
  read(id);
  const auto asked = std::chrono::steady_clock::now();
  // The 100 ms delay lets the long-poll begin before the line is written, so the poll has to be
  // woken by the append.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    append(file(), "appended\n");
  });
  // A poll may answer for another change than the new line, hence up to five tries.
  for (int i = 0; i < 5 && !saw("appended"); ++i) read(id, 8000);
  // Joined before anything that could leave the test early: destroying a joinable std::thread ends
  // the process.
  writer.join();
  EXPECT_TRUE(saw("appended"));
  // Half of the 8 second wait, so a poll that only returned at its timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));

  // An idle long-poll waits its 8 seconds.
  const auto idle = std::chrono::steady_clock::now();
  read(id, 8000);
  // Nothing is written in between, so the full wait must pass; half a second is allowed for timer
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - idle, std::chrono::milliseconds(7500));

  // Written just before the rename, this line may still be unread when the path changes. The
  // reader has to finish the old file before it turns to the new one.
  append(file(), "old rest\n");
  std::filesystem::rename(file(), file("app.log.1"));
  append(file(), "new file\n");
  ASSERT_TRUE(reads(id, "new file"));
  const auto rest = std::find(seen.begin(), seen.end(), "old rest");
  const auto rotated = std::find(seen.begin(), seen.end(), "<rotated>");
  // Both rows must exist before their order is compared. With "<rotated>" missing its iterator
  // would be end(), and the comparison below would pass for the wrong reason.
  ASSERT_NE(rest, seen.end());
  ASSERT_NE(rotated, seen.end());
  EXPECT_LT(rest, rotated);

  // The file shrinks from the 9 bytes of "new file\n" to 2, which is reported as a truncation.
  append(file(), "x\n", std::ios::trunc);
  ASSERT_TRUE(reads(id, "<truncated>"));
  // Again 2 bytes, so the size gives nothing away; only the different content can lead to
  // "<changed>".
  append(file(), "y\n", std::ios::trunc);
  ASSERT_TRUE(reads(id, "<changed>"));

  std::filesystem::remove(file());
  // The null fault leaves the reason open here; only the state counts.
  EXPECT_TRUE(state_is(id, "waiting_file", json()));
  append(file(), "back\n");
  EXPECT_TRUE(reads(id, "back"));
  EXPECT_EQ(result(*daemon, "logs.close", {{"id", id}}), true);
  // A closed id is refused for reading, yet closing it again still answers true, so a caller may
  // repeat logs.close.
  EXPECT_EQ(error_of("logs.read", {{"id", id}}).value("code", ""), "log_session_closed");
  EXPECT_EQ(result(*daemon, "logs.close", {{"id", id}}), true);
}

TEST_F(LogReadersTarnod, LateFilesFileTypesAndTheLineLimit) {
  const std::string late = save(file("late.log"), "late")["id"];
  const std::string id = open(late);
  // Neither saving nor opening needs the file to exist; the session waits for it.
  EXPECT_TRUE(state_is(id, "waiting_file", "log.error.file_missing"));
  append(file("late.log"), "arrived\n");
  ASSERT_TRUE(reads(id, "arrived"));
  // A file that turns up for the first time brings its lines without a "<resumed>" row, unlike a
  // blocked file that becomes readable in the tests further down.
  EXPECT_FALSE(saw("<resumed>"));

  std::filesystem::create_directory(file("folder"));
  const std::string folder = open(save(file("folder"), "folder")["id"]);
  EXPECT_TRUE(state_is(folder, "blocked", "log.error.file_type"));
  // Nothing writes to this FIFO, and a plain blocking open for reading would hang on it. The
  // session must still report the file type.
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  const std::string fifo = open(save(file("fifo"), "fifo")["id"]);
  EXPECT_TRUE(state_is(fifo, "blocked", "log.error.file_type"));

  // One line of exactly 16,384 bytes and one a byte longer: the first stays whole, the second is
  // cut to 16,384 and marked truncated.
  append(file("long.log"), std::string(16'384, 'a') + "\n" + std::string(16'385, 'b') + "\n");
  const std::string longs = open(save(file("long.log"), "long")["id"]);
  json rows;
  ASSERT_TRUE(eventually([&] {
    // Read directly and without "after", so each try asks for the rows from the start and the
    // shared cursor plays no part. The loop ends once both rows are in one answer.
    rows = result(*daemon, "logs.read", {{"id", longs}, {"display", "raw"}})["rows"];
    return rows.size() == 2;
  }));
  EXPECT_EQ(rows[0]["text"].get<std::string>().size(), 16'384u);
  EXPECT_FALSE(rows[0]["truncated"].get<bool>());
  EXPECT_EQ(rows[1]["text"].get<std::string>().size(), 16'384u);
  EXPECT_TRUE(rows[1]["truncated"].get<bool>());
}

TEST_F(LogReadersTarnod, ThreeMebibyteFileAndHistoryGap) {
  std::string text;
  // Ends up as the number of rows written, so the last one is "row n-1".
  int n = 0;
  while (text.size() < 3 * 1'048'576) text += "row " + std::to_string(n++) + "\n";
  append(file(), text);
  const std::string source = save(file())["id"];
  const std::string id = open(source);
  ASSERT_TRUE(reads(id, "row " + std::to_string(n - 1)));
  std::size_t lines = 0;
  for (const auto& s : seen) lines += s.starts_with("row ");
  // Without history a session begins with the last 200 lines, here row n-200 to row n-1. The check
  // of the first entry also shows that no marker row comes ahead of them.
  EXPECT_EQ(lines, 200u);
  EXPECT_EQ(seen.front(), "row " + std::to_string(n - 200));

  // 300 MiB, sparse: history starts 256 MiB before the end and says so.
  {
    std::ofstream out(file("big.log"), std::ios::binary);
    out << "head\n";
  }
  // Growing the file this way leaves a hole that reads as zero bytes, so on a filesystem with
  // sparse files it takes almost no disk space.
  std::filesystem::resize_file(file("big.log"), 300ull * 1'048'576);
  // The leading newline ends the long run of zeros, which makes "tail" a line of its own. History
  // reaches back 256 of about 300 MiB, so "head" lies some 44 MiB before its start.
  append(file("big.log"), "\ntail\n");
  const std::string big = open(save(file("big.log"), "big")["id"], {{"history", true}});
  ASSERT_TRUE(eventually([&] { return result(*daemon, "logs.read", {{"id", big}})["gap"] == true; }));
}

TEST_F(LogReadersTarnod, MethodRefusalsAndCatalogEdits) {
  append(file(), "line\n");
  EXPECT_EQ(error_of("logs.read", json::object()).value("message", ""), "Missing field: id");
  const std::string source = save(file())["id"];
  const std::string id = open(source);
  // The position must be a number; the string "1" is refused, not converted.
  const json bad_after = error_of("logs.read", {{"id", id}, {"after", "1"}});
  EXPECT_EQ(bad_after.value("code", ""), "invalid_input");
  EXPECT_EQ(bad_after["data"].value("i18n", json()).value("key", ""), "log.error.input") << bad_after.dump();
  const json window = error_of("logs.open", {{"source_id", source}, {"window_id", std::string(129, 'w')}});
  EXPECT_EQ(window["data"]["i18n"]["key"], "log.error.window") << window.dump();
  // The target is neither "local" nor the id of a saved host, so the source is refused at saving,
  // before any connection.
  const json host = error_of("logs.source.save", {{"source", {{"target", "nohost"}, {"path", "/var/log/x"}}}});
  EXPECT_EQ(host["data"]["i18n"]["key"], "log.error.host") << host.dump();
  const json unknown = error_of("logs.nope", json::object());
  EXPECT_EQ(unknown.value("code", ""), "method_not_found");
  EXPECT_NE(unknown.value("message", "").find("logs.nope"), std::string::npos);
  EXPECT_EQ(error_of("logs.open", {{"source_id", "missing"}}).value("code", ""), "log_source_missing");
  EXPECT_EQ(result(*daemon, "logs.reconnect", {{"id", id}}), true);

  const json checked = result(*daemon, "logs.check", {{"target", "local"}, {"path", file().string()}, {"name", "app"}});
  // The whole object is compared, so a member added to the answer fails this line. Size 5 is
  // "line\n" in bytes.
  EXPECT_EQ(checked, json({{"name", "app"}, {"path", file().string()}, {"size", 5}, {"suggested", "text"}}));
  append(file("j.log"), "{\"msg\":\"a\"}\n{\"msg\":\"b\"}\n");
  // The target is left out here and the local file is still found. Two lines of JSON objects make
  // "json" the suggested format.
  EXPECT_EQ(result(*daemon, "logs.check", {{"path", file("j.log").string()}})["suggested"], "json");
  EXPECT_EQ(error_of("logs.check", {{"path", dir.path().string()}}).value("code", ""), "log_file_type");
  EXPECT_EQ(error_of("logs.check", {{"path", file("none").string()}}).value("code", ""), "log_file_missing");

  // The pattern captures "hello" as w and the template puts brackets around it. The search runs
  // over the dumped answer, so its layout is not fixed by this test.
  const json preview =
      result(*daemon, "logs.parser.preview",
             {{"parser", {{"name", "p"}, {"pattern", "%{WORD:w}"}, {"template", "<%{w}>"}}}, {"sample", "hello"}});
  EXPECT_NE(preview.dump().find("<hello>"), std::string::npos) << preview.dump();

  const json parser = result(
      *daemon, "logs.parser.save",
      {{"parser", {{"name", "words"}, {"pattern", "%{GREEDYDATA:m}"}, {"template", "%{m}"}}}, {"source_id", source}});
  EXPECT_FALSE(parser.is_null());
  const json configured = result(*daemon, "logs.source.configure", {{"id", source}, {"display", "raw"}});
  EXPECT_EQ(configured["display"], "raw");
  // Only the refusal is checked: "loud" is not an accepted display, while "raw" was taken just
  // above.
  EXPECT_EQ(error_of("logs.source.configure", {{"id", source}, {"display", "loud"}})["data"]["i18n"]["key"],
            "log.error.input");
  const json catalog = result(*daemon, "logs.catalog", json::object());
  EXPECT_EQ(catalog["sources"].size(), 1u) << catalog.dump();
  const std::string parser_id = catalog["parsers"][0]["id"];
  EXPECT_EQ(result(*daemon, "logs.parser.delete", {{"id", parser_id}}), true);
  EXPECT_EQ(result(*daemon, "logs.source.delete", {{"id", source}}), true);
  // Deleting the source also closes the session opened from it, so its id now answers like one
  // closed by logs.close.
  EXPECT_EQ(error_of("logs.read", {{"id", id}}).value("code", ""), "log_session_closed");
}

TEST_F(LogReadersTarnod, WorkspaceLogTabs) {
  append(file(), "line\n");
  const std::string source = save(file())["id"];
  // Takes a fresh snapshot on each call, so the counts below show the workspace at that moment.
  auto log_tabs = [&](const std::string& window = "main") {
    json tabs = json::array();
    const json snapshot = result(*daemon, "workspace.snapshot", json::object());
    for (const auto& w : snapshot["windows"])
      if (w["id"] == window)
        for (const auto& t : w["tabs"])
          if (t.value("kind", "") == "log") tabs.push_back(t);
    return tabs;
  };
  const std::string id = open(source, {{"workspace_tab", true}});
  auto tabs = log_tabs();
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["session_id"], id);
  EXPECT_EQ(tabs[0]["target"], source);
  // Opening the same source again returns the running session. The later count of two tabs, one
  // following and one with history, shows that this call added none.
  EXPECT_EQ(open(source, {{"workspace_tab", true}}), id);
  const std::string history = open(source, {{"workspace_tab", true}, {"history", true}});
  EXPECT_NE(history, id);
  EXPECT_EQ(log_tabs().size(), 2u);
  // The named window is not in the workspace, so there is nowhere to put the tab and the open
  // fails as a conflict.
  const json nowhere = error_of("logs.open", {{"source_id", source}, {"workspace_tab", true}, {"window_id", "w9"}});
  EXPECT_EQ(nowhere.value("code", ""), "workspace_conflict");

  // A live log tab is not removed by remove_tab.
  const json snapshot = result(*daemon, "workspace.snapshot", json::object());
  // The revision comes from a snapshot taken just before, so the refusal is about the operation
  // and not about an outdated revision.
  const json removing =
      answer(*daemon, "workspace.command",
             {{"revision", snapshot["revision"]},
              {"operation", {{"op", "remove_tab"}, {"window_id", "main"}, {"tab_id", tabs[0]["id"]}}}});
  EXPECT_EQ(removing.value("error", json()).value("code", ""), "invalid_input") << removing.dump();

  // Closing the session takes its tab along, from two to one; deleting the source then removes the
  // history tab as well.
  EXPECT_EQ(result(*daemon, "logs.close", {{"id", id}}), true);
  EXPECT_EQ(log_tabs().size(), 1u);
  EXPECT_EQ(result(*daemon, "logs.source.delete", {{"id", source}}), true);
  EXPECT_EQ(log_tabs().size(), 0u);
}

// Remote files over SFTP on a loopback sshd.
TEST_F(LogReadersTarnod, SftpSourcesFollowReplaceAndFail) {
  auto started = tarno::testing::Sshd::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& sshd = **started;
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  sshd.authorize(*key);
  const std::string host = save_trusted_host(*daemon, sshd.port(), *key).value("id", "");
  ASSERT_FALSE(host.empty());
  const auto remote = file("remote.log");
  append(remote, "first\n");
  const json saved = result(*daemon, "logs.source.save",
                            {{"source", {{"target", host}, {"path", remote.string()}, {"name", "remote"}}}});
  const std::string id = open(saved["id"]);
  ASSERT_TRUE(reads(id, "first"));
  append(remote, "second\n");
  ASSERT_TRUE(reads(id, "second"));

  // The file held the 13 bytes of "first\nsecond\n". Being longer now, it looks like an append by
  // size alone, and only the changed beginning tells the two apart.
  append(remote, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n", std::ios::trunc);  // longer, other leading bytes
  ASSERT_TRUE(reads(id, "<changed>"));
  append(remote, "s\n", std::ios::trunc);
  ASSERT_TRUE(reads(id, "<truncated>"));
  std::filesystem::remove(remote);
  EXPECT_TRUE(state_is(id, "waiting_file", "log.error.file_missing"));
  append(remote, "again\n");
  ASSERT_TRUE(reads(id, "again"));

  std::filesystem::create_directory(file("rdir"));
  const std::string rdir =
      open(result(*daemon, "logs.source.save",
                  {{"source", {{"target", host}, {"path", file("rdir").string()}, {"name", "d"}}}})["id"]);
  EXPECT_TRUE(state_is(rdir, "blocked", "log.error.file_type"));

  append(file("r.json"), "{\"a\":1}\n");
  // Size 8 counts the seven characters of the object and its newline, read through SFTP this time.
  EXPECT_EQ(result(*daemon, "logs.check", {{"target", host}, {"path", file("r.json").string()}, {"name", "j"}}),
            json({{"name", "j"}, {"path", file("r.json").string()}, {"size", 8}, {"suggested", "json"}}));
  EXPECT_EQ(error_of("logs.check", {{"target", host}, {"path", file("none.log").string()}}).value("code", ""),
            "log_file_missing");

  // A frozen server: the check gives up after 8 seconds.
  sshd.freeze(true);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of("logs.check", {{"target", host}, {"path", file("r.json").string()}}).value("code", ""),
            "log_transport");
  const auto took = std::chrono::steady_clock::now() - asked;
  // The lower bound shows that the call really waited for the server; the upper one leaves four
  // seconds beyond the limit.
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_LT(took, std::chrono::seconds(12));
  sshd.freeze(false);

  sshd.kill(true);
  // The session from the start of the test loses its connection: it stays readable, with a state,
  // a fault and a marker row, instead of being closed.
  EXPECT_TRUE(state_is(id, "disconnected", "log.error.transport"));
  EXPECT_TRUE(saw("<disconnected>"));
  EXPECT_EQ(error_of("logs.reconnect", {{"id", id}}).is_null(), false);
}

// Two connection problems end differently. An unknown host key refuses logs.open itself, while a
// host that does not answer still gives a session, which then reports disconnected.
TEST_F(LogReadersTarnod, UnknownHostKeyRefusesAndUnreachableHostOpens) {
  auto started = tarno::testing::Sshd::start();
  if (!started) GTEST_SKIP() << started.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  (*started)->authorize(*key);
  const json identity =
      result(*daemon, "identities.save",
             {{"identity", {{"id", ""}, {"name", "k"}, {"kind", "key"}}}, {"private_key", key->private_text}});
  // Saves a host without accepting its key, so that the first connection meets an unknown one.
  // Only name and port differ between the hosts.
  auto host_on = [&](std::uint16_t port) {
    return result(*daemon, "hosts.save",
                  {{"host",
                    {{"id", ""},
                     {"name", "h" + std::to_string(port)},
                     {"address", "127.0.0.1"},
                     {"port", port},
                     {"username", "root"},
                     {"auth", "key"},
                     {"identity_id", identity["id"]}}}})
        .value("id", "");
  };
  const std::string untrusted = host_on((*started)->port());
  const json source =
      result(*daemon, "logs.source.save", {{"source", {{"target", untrusted}, {"path", "/var/log/x.log"}}}});
  // Kept so that the revision can be compared after the refusal.
  const json before = result(*daemon, "workspace.snapshot", json::object());
  const json refused = error_of("logs.open", {{"source_id", source["id"]}, {"workspace_tab", true}});
  EXPECT_EQ(refused.value("code", ""), "host_key_unknown");
  // No session was left behind: no tab, the workspace unchanged, and a
  // second try answers the same.
  const json after_refusal = result(*daemon, "workspace.snapshot", json::object());
  EXPECT_EQ(after_refusal["revision"], before["revision"]);
  for (const auto& w : after_refusal["windows"])
    for (const auto& t : w["tabs"]) EXPECT_NE(t.value("kind", ""), "log") << t.dump();
  EXPECT_EQ(error_of("logs.open", {{"source_id", source["id"]}}).value("code", ""), "host_key_unknown");
  // Once the key is trusted the open makes the one session and its tab.
  const json pending = refused.value("data", json::object());
  ASSERT_EQ(result(*daemon, "trust.accept",
                   {{"trust_id", pending.value("trust_id", json())},
                    {"fingerprint", pending.value("fingerprint", json())}})["trusted"],
            true);
  const std::string opened = open(source["id"], {{"workspace_tab", true}});
  ASSERT_FALSE(opened.empty());
  // Counts only log tabs that carry the new session id.
  int log_tabs = 0;
  const json now = result(*daemon, "workspace.snapshot", json::object());
  for (const auto& w : now["windows"])
    for (const auto& t : w["tabs"]) log_tabs += t.value("kind", "") == "log" && t.value("session_id", "") == opened;
  EXPECT_EQ(log_tabs, 1);

  const std::string unreachable = host_on(tarno::testing::free_port());
  const json away =
      result(*daemon, "logs.source.save", {{"source", {{"target", unreachable}, {"path", "/var/log/x.log"}}}});
  const std::string id = open(away["id"]);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(state_is(id, "disconnected", "log.error.transport"));
}

// sftp-server's own log of every open it serves (its standard error, kept
// in a file by the subsystem's wrapper): a file that does not change is
// opened again only 2 seconds after its last full read.
TEST_F(LogReadersTarnod, AnUnchangedRemoteFileIsOpenedAtMostEveryTwoSeconds) {
  const auto sftp_log = dir / "sftp-server.log";
  const auto wrapper = dir / "sftp-server.sh";
  // Each SFTP session starts its own server process, so the log is opened with 2>>; a plain
  // redirect would empty it and lose earlier opens. The exec lets the server take the place of the
  // shell on the connection.
  append(wrapper, "#!/bin/sh\nexec /usr/lib/openssh/sftp-server -e -l INFO 2>>" + sftp_log.string() + "\n",
         std::ios::trunc);
  ::chmod(wrapper.c_str(), 0755);
  auto started = tarno::testing::Sshd::start({"Subsystem sftp " + wrapper.string()});
  if (!started) GTEST_SKIP() << started.error();
  auto& sshd = **started;
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  sshd.authorize(*key);
  const std::string host = save_trusted_host(*daemon, sshd.port(), *key).value("id", "");
  const auto remote = file("quiet.log");
  append(remote, "only\n");
  // Counts over the whole log each time and gives 0 while the log does not exist. The quotes
  // around the path keep longer names from matching.
  auto opens = [&] {
    std::ifstream in(sftp_log);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string needle = "open \"" + remote.string() + "\"";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  const std::string id = open(result(*daemon, "logs.source.save",
                                     {{"source", {{"target", host}, {"path", remote.string()}, {"name", "q"}}}})["id"]);
  ASSERT_TRUE(reads(id, "only"));
  ASSERT_TRUE(eventually([&] { return opens() >= 1; })) << "sftp-server logged no open";
  // Watched for 7 seconds: every open comes 2 seconds or more after the
  // one before (a pass within 2 seconds of the last full read only asks
  // for the status), and later passes do open the file again.
  std::vector<std::chrono::steady_clock::time_point> seen_at = {std::chrono::steady_clock::now()};
  int count = opens();
  for (const auto until = seen_at.front() + std::chrono::seconds(7); std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Polling every 20 ms dates an open slightly late. Opens that fall between two polls are
    // recorded as one entry.
    if (const int now = opens(); now != count) {
      count = now;
      seen_at.push_back(std::chrono::steady_clock::now());
    }
  }
  // The first entry is the starting time itself, so two entries mean at least one later open.
  EXPECT_GE(seen_at.size(), 2u) << "the file was never opened again";
  // The first gap starts when the first open was seen, not when it was
  // made, so it may be a little shorter than the others.
  for (std::size_t i = 1; i < seen_at.size(); ++i)
    EXPECT_GE(seen_at[i] - seen_at[i - 1], std::chrono::milliseconds(i == 1 ? 1500 : 1900)) << "open " << i;
  // The pause between opens must not hide growth: a line added to the quiet file still arrives.
  append(remote, "more\n");
  EXPECT_TRUE(reads(id, "more"));
}

// Over SFTP the sshd user's rights decide: a local user meets root's file
// of mode 000, blocked with file_denied until its mode allows reading.
TEST_F(LogReadersTarnod, DeniedRemoteFileBlocksThenResumes) {
  auto started = tarno::testing::Sshd::start();
  if (!started) GTEST_SKIP() << started.error();
  auto user = tarno::testing::LocalUser::create(dir / "home");
  if (!user) GTEST_SKIP() << user.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  (*started)->authorize(*key);
  const std::string host =
      save_trusted_host(*daemon, (*started)->port(), *key, "as-user", {{"username", (*user)->name()}}).value("id", "");
  ::chmod(dir.path().c_str(), 0755);
  // The directory has just been set to 0755 so that the other user can pass through it; the
  // refusal must come from the file's own mode.
  const auto denied = file("root-only.log");
  append(denied, "secret\n");
  ::chmod(denied.c_str(), 0);
  const std::string id =
      open(result(*daemon, "logs.source.save",
                  {{"source", {{"target", host}, {"path", denied.string()}, {"name", "denied"}}}})["id"]);
  EXPECT_TRUE(state_is(id, "blocked", "log.error.file_denied"));
  EXPECT_FALSE(saw("secret"));
  ::chmod(denied.c_str(), 0644);
  // Written out instead of calling reads, which has no parameter for a longer limit.
  EXPECT_TRUE(eventually(
      [&] {
        read(id);
        return saw("secret");
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(saw("<resumed>"));
}

// Root reads any file, so the denied file is read by a daemon of another user.
TEST_F(LogReadersTarnod, DeniedFileBlocksThenResumes) {
  constexpr uid_t kNobody = 65534;
  const auto home = dir / "nobody";
  std::filesystem::create_directories(home / "data");
  ::chmod(dir.path().c_str(), 0755);
  const auto denied = home / "denied.log";
  append(denied, "hidden\n");
  // Changing an owner does not reach into directories, so each path is named. It needs root, and
  // the test stops here without it.
  for (const auto& p : {home, home / "data", denied}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  ::chmod((home / "data").c_str(), 0700);
  ::chmod(denied.c_str(), 0);
  // The other user must be able to reach the binary: a checkout under a
  // private directory (mktemp -d is 0700) is out of its reach.
  for (auto p = std::filesystem::path(TARNOD_PATH).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if ((std::filesystem::status(p).permissions() & std::filesystem::perms::others_exec) ==
        std::filesystem::perms::none)
      GTEST_SKIP() << "tarnod is out of reach of another user under " << p;
  // Runs under the other user id with a data directory that user owns; mode 000 does not hold back
  // a daemon running as root.
  auto other = Daemon::start({TARNOD_PATH, home / "data", home, {}, kNobody});
  ASSERT_TRUE(other) << other.error();
  // From here on the helpers talk to the other user's daemon.
  daemon.reset();
  daemon.emplace(std::move(*other));
  const std::string id = open(save(denied, "denied")["id"]);
  EXPECT_TRUE(state_is(id, "blocked", "log.error.file_denied"));
  ::chmod(denied.c_str(), 0644);
  EXPECT_TRUE(eventually(
      [&] {
        read(id);
        return saw("hidden");
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(saw("<resumed>"));
  // After the marker the session must be back in its normal state, not only have delivered the old
  // line.
  EXPECT_TRUE(state_is(id, "following"));
}

}  // namespace
}  // namespace tarno::daemon::testing
