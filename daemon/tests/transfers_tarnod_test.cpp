// Transfers through the real tarnod against OpenSSH on loopback (running
// as root here, so a path names the same file on both sides): uploads and
// downloads with their progress seen through events.wait, queueing beyond
// the run permits, a cancelled upload that leaves nothing behind, a tree
// merge parked on a conflict until transfers.resolve, the refusals of
// admission, and a restore refused while a transfer runs.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <set>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/testing/file_bytes.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::eventually;
using tarno::testing::Sshd;
namespace fs = std::filesystem;

using tarno::testing::read_file;
using tarno::testing::write_file;
// Names of the entries directly in `dir`, not of those further down. The error_code overload turns
// a missing or unreadable directory into an empty set instead of an exception, so an empty result
// also stands for "no such directory". The set is sorted, so a test can compare it with a literal
// whatever order the directory lists.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Gives each test its own sshd, key and tarnod, with the server already saved as a host the daemon
// trusts. Tests talk to the daemon through the helpers below and name the server by `host`.
class TransfersTarnod : public TarnodTest {
 protected:
  // The order matters: the server must run and accept the key before the host is saved with its
  // port. A skip or a failed ASSERT here returns from SetUp at once, and GoogleTest then leaves
  // out the test body but still calls TearDown.
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto started = Sshd::start({"LogLevel ERROR"});
    if (!started) GTEST_SKIP() << started.error();
    sshd = std::move(*started);
    auto key = tarno::testing::make_key(dir / "id_ed25519");
    ASSERT_TRUE(key) << key.error();
    sshd->authorize(*key);
    auto run = tarno::testing::Daemon::start(options());
    ASSERT_TRUE(run) << run.error();
    daemon.emplace(std::move(*run));
    const json saved = save_trusted_host(*daemon, sshd->port(), *key);
    host = saved.value("id", "");
    identity = saved.value("identity_id", "");
    // A reply without an id becomes an empty string through the default of value(), and is caught
    // here rather than in the first request of a test.
    ASSERT_FALSE(host.empty());
  }
  // Runs after a skipped or failed SetUp too, when there may be no daemon yet, hence the check.
  // Expecting an exit status of 0 makes every test that had a daemon also a test of its orderly
  // stop.
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // The members hide the free functions of the same names, so the calls have to be qualified.
  // `answer` serves the tests of refusals, which read `error` out of the reply; `result` serves
  // calls that should succeed.
  json answer(std::string_view method, const json& params) { return testing::answer(*daemon, method, params); }
  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }
  // Starts a transfer and returns its id. The reply must hold the id and nothing else. These are
  // EXPECT checks, so a refused start is reported but the test goes on with whatever id it got,
  // possibly an empty one.
  std::string start_transfer(json params) {
    const json got = result("transfers.start", params);
    EXPECT_EQ(got.size(), 1u) << got.dump();
    return got.value("id", "");
  }
  json get(const std::string& id) { return result("transfers.get", {{"id", id}}); }
  // Waits for one of the final states.
  json finished(const std::string& id) {
    // Kept outside the lambda so that the last snapshot is returned even when the wait runs out.
    // The outcome of the wait is dropped, so a caller must check `state` itself: after a timeout
    // it may still read "running".
    json info;
    eventually(
        [&] {
          info = get(id);
          const std::string state = info.value("state", "");
          return state == "completed" || state == "failed" || state == "cancelled";
        },
        std::chrono::seconds(120));
    return info;
  }

  // Optional because SetUp may end before there is a daemon, and because the restart test kills
  // the first one and puts a second in its place.
  std::optional<tarno::testing::Daemon> daemon;
  std::unique_ptr<Sshd> sshd;
  std::string host;
  // The id of the saved key, for tests that save further hosts with the same login.
  std::string identity;
};

// Sends one file up and brings the copy back down, then checks the final snapshots, the bytes and
// the version counter that events.wait reports.
TEST_F(TransfersTarnod, UploadsAndDownloadsReportProgressAndTheirEnd) {
  const std::string big(48 << 20, 'x');
  write_file(dir / "up.bin", big);
  // Asked with an instance id that is not the daemon's, to learn the real one and the current
  // value of the transfers counter. It must come before the first transfer, or `since` would
  // already include some of the steps counted below.
  const json first = result("events.wait", {{"instance_id", "other"}});
  const std::string instance = first.value("instance_id", "");
  const std::uint64_t since = first["resources"].value("transfers", std::uint64_t{0});

  // The order is fixed: the download reads the remote.bin that the upload has just written.
  struct Case {
    std::string direction, source, destination;
  } cases[] = {
      {"upload", (dir / "up.bin").string(), (dir / "remote.bin").string()},
      {"download", (dir / "remote.bin").string(), (dir / "down.bin").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    const std::string id = start_transfer(
        {{"target", host}, {"source", c.source}, {"destination", c.destination}, {"direction", c.direction}});
    const json info = finished(id);
    // `bytes` must equal the full 48 MiB (50,331,648) at the end, so the last progress report may
    // not fall short of the file.
    EXPECT_EQ(info["state"], "completed") << info.dump();
    EXPECT_EQ(info["phase"], "completed");
    EXPECT_EQ(info["bytes"], big.size());
    EXPECT_EQ(info["target"], host);
    EXPECT_TRUE(info["error"].is_null());
    EXPECT_TRUE(info["pending_conflict"].is_null());
    EXPECT_EQ(read_file(c.destination).size(), big.size());
  }
  // One comparison covers both directions, since down.bin was made from remote.bin: bytes spoiled
  // on the way up would come back down.
  EXPECT_EQ(read_file(dir / "down.bin"), big);
  // Admission, progress and the end each advanced the transfers version.
  const json later = result("events.wait", {{"instance_id", instance}, {"revision", 0}});
  // A lower bound of two steps for each of the two transfers: from a `since` of 7 the counter must
  // reach at least 11. Further progress reports may push it higher, so no exact number is
  // expected.
  EXPECT_GE(later["resources"].value("transfers", std::uint64_t{0}), since + 4);
  const json diagnostics = result("diagnostics", json::object());
  // Transfers that have ended are still kept and counted.
  EXPECT_EQ(diagnostics["resources"]["retained_transfers"], 2);
}

TEST_F(TransfersTarnod, QueuesBeyondTheRunPermitsAndCancelsWithoutLeftovers) {
  fs::create_directories(dir / "out");
  // 96 MiB each, so that a transfer lasts over several polling passes; one that began and ended
  // between two passes would never be seen running.
  write_file(dir / "src.bin", std::string(96 << 20, 'q'));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(start_transfer({{"target", host},
                                  {"source", (dir / "src.bin").string()},
                                  {"destination", (dir / "out" / ("f" + std::to_string(i))).string()},
                                  {"direction", "upload"}}));
  // Three run at once (the default concurrency), the others wait. The
  // states are read one by one, so a pass counts only when every transfer
  // it saw running still runs at the next pass: they then ran together.
  bool queued_behind = false;
  // Highest number of transfers proven to run at the same time. It stays 0 if no pass gives that
  // proof, so it can only serve as an upper bound.
  std::size_t most_running = 0;
  // States in the order of `ids`, so that index i means the same transfer in every pass. Each
  // state is a call of its own, and the daemon moves on between them.
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(get(id).value("state", ""));
    return out;
  };
  // The first pass in the loop needs an earlier one to be compared with.
  std::vector<std::string> before = states();
  eventually(
      [&] {
        // Say f0 is read as running, then ends, and f3 starts before its own state is read: the
        // pass shows four running although only three ever ran at once. The next pass shows f0
        // completed, `together` becomes false and the four is not counted.
        const std::vector<std::string> after = states();
        std::size_t running = 0, queued = 0;
        bool together = true;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          running += before[i] == "running";
          queued += before[i] == "queued";
          if (before[i] == "running" && after[i] != "running") together = false;
        }
        if (together) most_running = std::max(most_running, running);
        // Three and two make all five, so this pass saw the queue before any transfer had ended.
        // It holds for what the pass read, whether or not `together` does.
        if (running == 3 && queued == 2) queued_behind = true;
        before = after;
        // The count is signed and size() is not, hence the cast. If a transfer fails, this never
        // becomes true and the wait runs to its limit; the loop over finished() below then shows
        // which one it was.
        return std::ranges::count(after, std::string("completed")) == static_cast<long>(ids.size());
      },
      std::chrono::seconds(180));
  EXPECT_TRUE(queued_behind);
  // Passes for 0 as well. That three really ran with two waiting is what `queued_behind` shows.
  EXPECT_LE(most_running, 3u);
  for (const auto& id : ids) EXPECT_EQ(finished(id)["state"], "completed");

  // A cancelled upload leaves neither the file nor a staging name.
  write_file(dir / "huge.bin", std::string(512 << 20, 'c'));
  const std::string id = start_transfer({{"target", host},
                                         {"source", (dir / "huge.bin").string()},
                                         {"destination", (dir / "out" / "huge.bin").string()},
                                         {"direction", "upload"}});
  // More than 1 MiB must have moved before the cancel, so that it meets a transfer that is writing
  // and not one still queued. The default 0 makes the value an int, which is wide enough for the
  // 536,870,912 bytes of this file.
  EXPECT_TRUE(eventually([&] { return get(id).value("bytes", 0) > (1 << 20); }, std::chrono::seconds(60)));
  EXPECT_EQ(result("transfers.cancel", {{"id", id}}), true);
  const json info = finished(id);
  EXPECT_EQ(info["state"], "cancelled") << info.dump();
  EXPECT_EQ(info["phase"], "cancelled");
  // A cancelled item is not counted as failed, yet the task still carries an error.
  EXPECT_EQ(info["items_failed"], 0);
  EXPECT_FALSE(info["error"].is_null());
  // The whole directory is compared, so a leftover under any name would fail. It is read without
  // waiting, which means the cleanup has to be over by the time the state reads "cancelled".
  EXPECT_EQ(names_in(dir / "out"), (std::set<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  // Cancelling again, or an unknown id, is still an answer of true.
  EXPECT_EQ(result("transfers.cancel", {{"id", id}}), true);
  EXPECT_EQ(result("transfers.cancel", {{"id", "nothing"}}), true);
}

// Parks an upload on a conflict, tries decisions that must be refused, then settles it and checks
// that both versions of the file survive.
TEST_F(TransfersTarnod, ATreeMergeWaitsForItsDecision) {
  fs::create_directories(dir / "src" / "sub");
  write_file(dir / "src" / "a.txt", "new a");
  write_file(dir / "src" / "sub" / "b.txt", "new b");
  fs::create_directories(dir / "dst");
  write_file(dir / "dst" / "a.txt", "old a");
  // Only a.txt exists on both sides, so there is exactly one conflict and one decision ends the
  // wait. `overwrite` is set, yet with "ask" the file in the way is not replaced without a
  // decision.
  const std::string id = start_transfer({{"target", host},
                                         {"source", (dir / "src").string()},
                                         {"destination", (dir / "dst").string()},
                                         {"direction", "upload"},
                                         {"overwrite", true},
                                         {"tree_options", {{"file_conflict", "ask"}}}});
  json info;
  ASSERT_TRUE(eventually(
      [&] {
        info = get(id);
        return info["pending_conflict"].is_object();
      },
      std::chrono::seconds(60)))
      << info.dump();
  // A parked transfer still counts as running; the phase is what tells it apart.
  EXPECT_EQ(info["state"], "running");
  EXPECT_EQ(info["phase"], "awaiting_decision");
  // Copied out because `info` is overwritten later, while the version is needed for every resolve
  // up to the last line of the test.
  const json conflict = info["pending_conflict"];
  EXPECT_EQ(conflict["source_kind"], "file");
  EXPECT_EQ(conflict["destination_kind"], "file");
  // It stays parked.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(get(id)["phase"], "awaiting_decision");

  // Each request spoils one thing: the version, the case of the choice, the scope, the new name or
  // the id. None may use up the conflict, since the valid decision afterwards is sent with the
  // same version.
  struct Refusal {
    json params;
    std::string code, message;
  } refusals[] = {
      {{{"id", id}, {"version", -1}, {"choice", "overwrite"}}, "invalid_input", "Missing conflict version"},
      {{{"id", id}, {"version", conflict["version"]}, {"choice", "Overwrite"}},
       "invalid_input",
       "Invalid conflict decision"},
      {{{"id", id}, {"version", conflict["version"]}, {"choice", "overwrite"}, {"apply_scope", "dir"}},
       "invalid_input",
       "Invalid decision scope"},
      {{{"id", id}, {"version", conflict["version"]}, {"choice", "rename"}, {"name", ".."}},
       "invalid_input",
       "The new name must be a valid single file name"},
      {{{"id", "unknown"}, {"version", 1}, {"choice", "skip"}}, "result_expired", "Transfer task expired"},
  };
  // The defaults turn a reply without an error into empty strings, so a request wrongly accepted
  // shows up as a mismatch with its dump and not as an exception.
  for (const auto& r : refusals) {
    const json got = answer("transfers.resolve", r.params);
    EXPECT_EQ(got.value("error", json::object()).value("code", ""), r.code) << got.dump();
    EXPECT_EQ(got.value("error", json::object()).value("message", ""), r.message) << got.dump();
  }
  EXPECT_EQ(result("transfers.resolve", {{"id", id}, {"version", conflict["version"]}, {"choice", "keep_both"}}), true);
  info = finished(id);
  EXPECT_EQ(info["state"], "completed") << info.dump();
  EXPECT_EQ(read_file(dir / "dst" / "a.txt"), "old a");
  EXPECT_EQ(read_file(dir / "dst" / "sub" / "b.txt"), "new b");
  // a.txt, sub, and the incoming a.txt under a second name. The test leaves open what that name
  // is.
  EXPECT_EQ(names_in(dir / "dst").size(), 3u);
  // The version was right a moment ago, but the decision has been used. The task itself is still
  // known, so the message differs from the "expired" one for an unknown id.
  const json again = answer("transfers.resolve", {{"id", id}, {"version", conflict["version"]}, {"choice", "skip"}});
  EXPECT_EQ(again.value("error", json::object()).value("message", ""), "The task has no pending conflict")
      << again.dump();
}

// Sends starts that must be refused, from malformed requests to a destination already taken, and
// checks that none of them leaves a task behind.
TEST_F(TransfersTarnod, AdmissionRefusesBeforeAnythingRuns) {
  write_file(dir / "there.txt", "there");
  const std::string long_path(8'193, 'p');
  // The last entry is used again below by its position, 8, so a new case put in front of it means
  // changing that index too.
  struct Refusal {
    json params;
    std::string code, message;
  } refusals[] = {
      {{{"target", host}, {"source", "/a"}, {"destination", "/b"}, {"direction", "Upload"}},
       "invalid_input",
       "unknown variant `Upload`, expected one of `upload`, `download`, `copy`"},
      {{{"target", host}, {"source", "/a"}, {"destination", "/b"}, {"direction", "upload"}, {"Overwrite", true}},
       "invalid_input",
       "unknown field `Overwrite`, expected one of `max_bytes`, `source_target`, `target`, `source`, `destination`, "
       "`direction`, `overwrite`, `tree_options`, `expected_source_context`, `expected_destination_context`"},
      {{{"target", host}, {"destination", "/b"}}, "invalid_input", "missing field `source`"},
      {{{"target", host}, {"source", long_path}, {"destination", "/b"}, {"direction", "upload"}},
       "invalid_input",
       "Invalid transfer path"},
      {{{"target", host}, {"source", "/a"}, {"destination", "/b"}, {"direction", "copy"}},
       "invalid_input",
       "Copying requires a valid source device"},
      {{{"target", host}, {"source", "/a"}, {"destination", "/b"}, {"direction", "upload"}, {"source_target", ""}},
       "invalid_input",
       "The source device is used only for copy transfers"},
      {{{"target", "local"},
        {"source_target", "local"},
        {"source", dir.path().string()},
        {"destination", (dir / "inside").string()},
        {"direction", "copy"}},
       "invalid_input",
       "Cannot copy an item into itself or its subdirectory"},
      {{{"target", "local"},
        {"source", dir.path().string()},
        {"destination", (dir / "inside").string()},
        {"direction", "upload"}},
       "invalid_input",
       "Cannot copy an item into itself or its subdirectory"},
      {{{"target", host},
        {"source", (dir / "there.txt").string()},
        {"destination", (dir / "there.txt").string()},
        {"direction", "download"}},
       "file_conflict",
       "A file or directory with this name already exists"},
  };
  for (const auto& r : refusals) {
    const json got = answer("transfers.start", r.params);
    EXPECT_EQ(got.value("error", json::object()).value("code", ""), r.code) << got.dump();
    EXPECT_EQ(got.value("error", json::object()).value("message", ""), r.message) << got.dump();
  }
  // Sends the conflicting download once more to look at the data of its error, which names the
  // kind of both sides. Source and destination are the same file here, as both machines are this
  // one.
  const json conflict = answer("transfers.start", refusals[8].params)["error"]["data"];
  EXPECT_EQ(conflict["source_kind"], "file");
  EXPECT_EQ(conflict["destination_kind"], "file");
  EXPECT_EQ(result("diagnostics", json::object())["resources"]["retained_transfers"], 0);
}

// Connections an sshd logged so far (it logs each one at VERBOSE).
std::size_t connections_logged(const Sshd& sshd) {
  // Works on a copy of the log as it stands now. The server must run at LogLevel VERBOSE for the
  // lines to be there; the fixture's own runs at ERROR, so this count is of no use for it.
  const std::string log = sshd.log();
  std::size_t n = 0;
  for (auto at = log.find("Connection from"); at != std::string::npos; at = log.find("Connection from", at + 1)) ++n;
  return n;
}

// A copy between two hosts checks its endpoints' contexts, then connects to
// the source, then to the destination, and stops at the first that fails:
// the host after it is never contacted. The hosts here are servers whose
// keys the daemon has never seen, so any contact would also ask for trust.
TEST_F(TransfersTarnod, ACopyStopsAtTheFirstEndpointThatFails) {
  // Two servers apart from the fixture's, one for each end of a copy, so that a contact can be
  // told from the log of the one it reached.
  auto first = Sshd::start({"LogLevel VERBOSE"});
  if (!first) GTEST_SKIP() << first.error();
  auto second = Sshd::start({"LogLevel VERBOSE"});
  if (!second) GTEST_SKIP() << second.error();
  // Saves the host record and does nothing about its key, so the server stays unknown to the
  // daemon. The inner `saved` is the reply and hides the lambda's name.
  const auto saved = [&](const std::string& name, std::uint16_t port) {
    const json saved = result("hosts.save", {{"host",
                                              {{"id", ""},
                                               {"name", name},
                                               {"address", "127.0.0.1"},
                                               {"port", port},
                                               {"username", "root"},
                                               {"auth", "key"},
                                               {"identity_id", identity}}}});
    return saved.value("id", "");
  };
  const std::string unreachable = saved("unreachable", tarno::testing::free_loopback_port());
  const std::string untrusted = saved("untrusted", (*first)->port());
  const std::string destination = saved("destination", (*second)->port());
  ASSERT_FALSE(unreachable.empty() || untrusted.empty() || destination.empty());

  // `target` is where the copy goes and `source_target` where it comes from, the reverse of the
  // argument order. The paths need not exist, because each case fails on a host first.
  const auto copy = [](const std::string& from, const std::string& to) {
    return json{
        {"target", to}, {"source_target", from}, {"source", "/a"}, {"destination", "/b"}, {"direction", "copy"}};
  };
  // The expected error is not written down but taken from `alone`, a plain upload or download that
  // meets the same failing host.
  struct Case {
    std::string name;
    json params;
    // The failing side alone: its error is the copy's.
    json alone;
    // The server that must see no connection from the copy. For the unknown destination this is
    // the source: both endpoints are checked before either is connected to, so a bad destination
    // stops the copy before its source is reached.
    const Sshd& untouched;
    // The server of the failing side, whose log shows its contact.
    const Sshd* contacted;
  } cases[] = {
      {"an unreachable source",
       copy(unreachable, destination),
       {{"target", unreachable}, {"source", "/a"}, {"destination", (dir / "b").string()}, {"direction", "download"}},
       **second,
       nullptr},
      {"an untrusted source",
       copy(untrusted, destination),
       {{"target", untrusted}, {"source", "/a"}, {"destination", (dir / "b").string()}, {"direction", "download"}},
       **second,
       first->get()},
      {"an unknown destination",
       copy(untrusted, "no-such-host"),
       {{"target", "no-such-host"}, {"source", (dir / "a").string()}, {"destination", "/b"}, {"direction", "upload"}},
       **first,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the lone transfer, whose contact is to be measured against it.
    const std::size_t contacts = c.contacted ? connections_logged(*c.contacted) : 0;
    const json expected = answer("transfers.start", c.alone).value("error", json::object());
    ASSERT_FALSE(expected.empty());
    // A control: the failing side's log does grow when the daemon connects. Without it, an
    // unchanged count further down could just mean that connections are not logged.
    if (c.contacted) {
      EXPECT_GT(connections_logged(*c.contacted), contacts);
    }
    // Counted after the lone transfer and right before the copy, so that only the copy can change
    // it.
    const std::size_t seen = connections_logged(c.untouched);
    const json got = answer("transfers.start", c.params).value("error", json::object());
    EXPECT_EQ(got.value("code", ""), expected.value("code", "")) << got.dump();
    EXPECT_EQ(got.value("message", ""), expected.value("message", "")) << got.dump();
    EXPECT_EQ(connections_logged(c.untouched), seen) << c.untouched.log();
  }
  EXPECT_EQ(result("diagnostics", json::object())["resources"]["retained_transfers"], 0);
}

TEST_F(TransfersTarnod, ARestoreIsRefusedWhileATransferRuns) {
  // Exported while nothing runs, and confirmed, so that the restore is a complete request and the
  // running transfer is what it is refused for.
  const json backup = {{"backup", result("configuration.export", json::object())}, {"confirm", true}};
  write_file(dir / "huge.bin", std::string(512 << 20, 'r'));
  const std::string id = start_transfer({{"target", host},
                                         {"source", (dir / "huge.bin").string()},
                                         {"destination", (dir / "huge.out").string()},
                                         {"direction", "upload"}});
  // The restore must meet a transfer that has really started; 512 MiB keeps it going long enough
  // for the call.
  EXPECT_TRUE(eventually([&] { return get(id).value("state", "") == "running"; }, std::chrono::seconds(30)));
  const json refused = answer("configuration.restore", backup);
  EXPECT_EQ(refused.value("error", json::object()).value("code", ""), "busy") << refused.dump();
  // Ends the transfer before TearDown stops the daemon, and shows that the refused restore left it
  // open to cancelling.
  EXPECT_EQ(result("transfers.cancel", {{"id", id}}), true);
  EXPECT_EQ(finished(id)["state"], "cancelled");
  EXPECT_FALSE(fs::exists(dir / "huge.out"));
}

// Staging names anywhere below `dir`.
std::size_t staging_below(const fs::path& dir) {
  // Counts at any depth, adding 1 for each name with the mark. An error ends the walk early, so
  // while the daemon is changing the tree the number may be too low, and a missing directory gives
  // 0.
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    n += it->path().filename().string().find(".tarno-") != std::string::npos;
  return n;
}

// Takes two batches of 250 uploads through their life: reserve, enqueue, a conflict, retry or
// resolve, completion and release. One batch fails on its conflict and the other waits for a
// decision.
TEST_F(TransfersTarnod, BatchesOfFiveHundredItemsRunRetryAndAreReleased) {
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "out");
  // Each file holds its own number, so that an item written to another's destination would be
  // noticed.
  for (int i = 0; i < 500; ++i) write_file(dir / "in" / std::to_string(i), "item " + std::to_string(i));
  // One item of each batch meets an existing file: the strict batch fails
  // on it, the interactive one waits for a decision.
  write_file(dir / "out" / "100", "already here");
  write_file(dir / "out" / "400", "kept");
  // Plans for the items from `from` up to but not including `to`: (0, 250) and (250, 500) share
  // none, and each holds one of the two files already there.
  auto plans = [&](int from, int to) {
    json list = json::array();
    for (int i = from; i < to; ++i)
      list.push_back({{"target", host},
                      {"source", (dir / "in" / std::to_string(i)).string()},
                      {"destination", (dir / "out" / std::to_string(i)).string()},
                      {"direction", "upload"}});
    return list;
  };
  const json strict_id = result("transfer_batches.reserve", json::object());
  const json interactive_id = result("transfer_batches.reserve", json::object());
  const std::string instance = strict_id.value("instance_id", "");
  EXPECT_EQ(interactive_id["instance_id"], instance);
  // Kept whole because the very same request is sent again twice: once while the batch lives and
  // once after its release.
  const json strict_request = {
      {"id", strict_id["id"]}, {"conflict_mode", "fail_on_conflict"}, {"plans", plans(0, 250)}};
  const json first = result("transfer_batches.enqueue", strict_request);
  EXPECT_EQ(first["state"], "queued");
  EXPECT_EQ(first["remaining"], 250);
  result("transfer_batches.enqueue", {{"id", interactive_id["id"]}, {"plans", plans(250, 500)}});
  // The same request again is answered by the batch it made; another plan
  // under the id is refused.
  EXPECT_EQ(result("transfer_batches.enqueue", strict_request)["id"], strict_id["id"]);
  // Differs from the accepted request only in the first plan's destination, which is enough for
  // the id to be refused.
  json changed = strict_request;
  changed["plans"][0]["destination"] = (dir / "elsewhere").string();
  EXPECT_EQ(answer("transfer_batches.enqueue", changed).value("error", json::object()).value("code", ""),
            "idempotency_conflict");

  // Looks the batch up by the `id` field of whatever object it is given. One not listed gives an
  // empty object, whose missing fields read as defaults, so the polling simply goes on.
  auto batch = [&](const json& id) {
    for (const auto& entry : result("transfer_batches.list", json::object()))
      if (entry["id"] == id["id"]) return entry;
    return json::object();
  };
  auto done = [](const json& entry) {
    return entry.contains("execution") && entry["execution"].value("finished", false);
  };
  json strict, interactive;
  ASSERT_TRUE(eventually(
      [&] {
        // Both batches must come to rest at their conflicts, in different states, before the
        // checks below have fixed numbers to compare.
        strict = batch(strict_id);
        interactive = batch(interactive_id);
        return strict.value("state", "") == "failed" && interactive.value("state", "") == "awaiting_decision";
      },
      std::chrono::seconds(120)))
      << strict.dump() << interactive.dump();
  EXPECT_EQ(strict["error"], "A file or directory with this name already exists");
  EXPECT_EQ(strict["error_message"]["key"], "core.a.file.or.directory.with.this.860d879c");
  // Items 0 to 99 are through and item 100 failed. The failed one still counts as remaining: 250 -
  // 100 = 150.
  EXPECT_EQ(strict["remaining"], 150);
  EXPECT_EQ(interactive["pending"]["destination"], (dir / "out" / "400").string());
  EXPECT_EQ(interactive["pending_source_kind"], "file");
  EXPECT_EQ(interactive["pending_destination_kind"], "file");

  // Release refuses a batch that waits for a decision; retry takes the failed
  // plan again once its destination is gone; skip goes past the conflict.
  EXPECT_EQ(answer("transfer_batches.release", {{"id", interactive_id["id"]}})
                .value("error", json::object())
                .value("code", ""),
            "batch_conflict");
  fs::remove(dir / "out" / "100");
  EXPECT_EQ(result("transfer_batches.retry", {{"id", strict_id["id"]}})["state"], "queued");
  // The first retry has put the batch back in the queue, so there is no failure left to retry.
  EXPECT_EQ(
      answer("transfer_batches.retry", {{"id", strict_id["id"]}}).value("error", json::object()).value("code", ""),
      "batch_conflict");
  // One below the current version stands for a client that decides on an outdated view. It is
  // refused, and the conflict stays open for the decision that follows.
  const json stale =
      answer("transfer_batches.resolve",
             {{"id", interactive_id["id"]}, {"version", interactive["version"].get<int>() - 1}, {"choice", "skip"}});
  EXPECT_EQ(stale.value("error", json::object()).value("message", ""),
            "The transfer conflict changed. Synchronize it again.");
  EXPECT_EQ(result("transfer_batches.resolve",
                   {{"id", interactive_id["id"]}, {"version", interactive["version"]}, {"choice", "skip"}})["state"],
            "queued");

  ASSERT_TRUE(eventually(
      [&] {
        strict = batch(strict_id);
        interactive = batch(interactive_id);
        return done(strict) && done(interactive);
      },
      std::chrono::seconds(180)))
      << strict.dump() << interactive.dump();
  EXPECT_EQ(strict["state"], "submitted");
  // All 250, with item 100 among them after its retry. `submitted` has the same length, so the
  // failed attempt is not listed as an extra entry.
  EXPECT_EQ(strict["execution"]["completed"], 250);
  EXPECT_EQ(strict["submitted"].size(), 250u);
  // One fewer than planned: item 400 was skipped, and the file that was there is unchanged.
  EXPECT_EQ(interactive["execution"]["completed"], 249);
  EXPECT_EQ(read_file(dir / "out" / "400"), "kept");
  // The first and last item of each batch, and 100, the one that went through only on retry.
  for (int i : {0, 100, 249, 250, 499})
    EXPECT_EQ(read_file(dir / "out" / std::to_string(i)), "item " + std::to_string(i));
  EXPECT_EQ(staging_below(dir / "out"), 0u);
  // The transfers of the batches are kept while the batches list them.
  EXPECT_EQ(result("diagnostics", json::object())["resources"]["retained_batches"], 2);
  EXPECT_EQ(get(strict["submitted"][0].get<std::string>())["state"], "completed");

  EXPECT_EQ(result("transfer_batches.release", {{"id", strict_id["id"]}}), true);
  EXPECT_EQ(result("transfer_batches.release", {{"id", interactive_id["id"]}}), true);
  EXPECT_EQ(
      answer("transfer_batches.release", {{"id", strict_id["id"]}}).value("error", json::object()).value("message", ""),
      "Batch results were released");
  // An id handed out by reserve reads as expired after its release, while the client's own id at
  // the end of the test reads as released. Either way the request is not run again.
  EXPECT_EQ(answer("transfer_batches.enqueue", strict_request).value("error", json::object()).value("message", ""),
            "Batch reservation expired. It will not be submitted again. Verify the result first.");
  EXPECT_EQ(result("diagnostics", json::object())["resources"]["retained_batches"], 0);
  // A client-chosen id is kept as released.
  json own = {{"id", "mine"}, {"plans", plans(0, 1)}};
  // The upload of item 0 has already filled its usual destination, so the plan needs a free one to
  // avoid a conflict.
  own["plans"][0]["destination"] = (dir / "out" / "mine").string();
  const json mine = result("transfer_batches.enqueue", own);
  EXPECT_TRUE(eventually([&] { return done(batch(json{{"id", "mine"}})); }, std::chrono::seconds(60)));
  // The batch has finished by now, yet cancelling it is still accepted and changes its state, and
  // it can be released afterwards.
  EXPECT_EQ(result("transfer_batches.cancel", {{"id", "mine"}, {"scope", "all"}})["state"], "cancelled");
  EXPECT_EQ(result("transfer_batches.release", {{"id", "mine"}}), true);
  EXPECT_EQ(answer("transfer_batches.enqueue", own).value("error", json::object()).value("message", ""),
            "Batch results were released");
}

// tarnod killed in the middle of a batch of tree uploads: after the
// restart the batches are gone with the old instance, the staging names
// are removed, and the user's files are as they were.
TEST_F(TransfersTarnod, ARestartInTheMiddleOfABatchLeavesNothingBehind) {
  // Ten directories of 100 files make 1,010 entries in a copy, the number checked at the end. At
  // 16,384 bytes a file, one copy is 16,384,000 bytes.
  const fs::path src = dir / "tree";
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(src / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      write_file(src / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::string(16'384, 'a' + d));
  }
  fs::create_directories(dir / "out");
  write_file(dir / "out" / "keep.txt", "the user's file");
  json plans = json::array();
  for (int i = 0; i < 4; ++i)
    plans.push_back({{"target", host},
                     {"source", src.string()},
                     {"destination", (dir / "out" / ("copy" + std::to_string(i))).string()},
                     {"direction", "upload"}});
  const json reserved = result("transfer_batches.reserve", json::object());
  result("transfer_batches.enqueue", {{"id", reserved["id"]}, {"plans", plans}});
  // Counts entries inside trees that still have a staging name. More than 200, against 1,010 in a
  // whole tree, means that files are being written while the trees are not yet published.
  const bool midway = eventually(
      [&] {
        std::size_t staged = 0;
        for (const auto& name : names_in(dir / "out"))
          if (name.find(".tarno-") != std::string::npos) {
            std::error_code ec;
            staged += std::distance(fs::recursive_directory_iterator(dir / "out" / name, ec),
                                    fs::recursive_directory_iterator());
          }
        return staged > 200;
      },
      std::chrono::seconds(120));
  ::kill(daemon->pid(), SIGKILL);
  // Waits for the process to be gone before the directories are examined. The reset leaves the
  // fixture without a daemon, so TearDown has nothing to stop if an assertion ends the test before
  // the restart.
  daemon->wait_exit(std::chrono::seconds(10));
  daemon.reset();
  ASSERT_TRUE(midway) << "the batch never got midway";
  // SIGKILL cannot be caught, so the daemon had no chance to tidy up. There must be leftovers now,
  // or finding none later would prove nothing.
  EXPECT_GT(staging_below(dir / "out"), 0u);

  // Only tarnod is new. The sshd kept running and `host` is still valid, as the cleanup request
  // below relies on it.
  auto run = tarno::testing::Daemon::start(options());
  ASSERT_TRUE(run) << run.error();
  daemon.emplace(std::move(*run));
  const json again = result("transfer_batches.reserve", json::object());
  EXPECT_NE(again["instance_id"], reserved["instance_id"]);
  EXPECT_EQ(answer("transfer_batches.enqueue", {{"id", reserved["id"]}, {"plans", plans}})
                .value("error", json::object())
                .value("message", ""),
            "Batch reservation expired. It will not be submitted again. Verify the result first.");
  // The one entry is the reservation just made; nothing of the killed instance is listed.
  EXPECT_EQ(result("transfer_batches.list", json::object()).size(), 1u);
  // The reply only says that the cleanup is scheduled, so its effect has to be waited for.
  EXPECT_EQ(result("cleanup.retry", {{"target", host}}), (json{{"scheduled", true}}));
  const fs::path cleanup = data() / "transfer-cleanup";
  EXPECT_TRUE(eventually([&] { return staging_below(dir / "out") == 0 && names_in(cleanup / "pending").empty(); },
                         std::chrono::seconds(30)));
  // Read once `pending` is empty: a cleanup that had moved on to one of these two directories
  // without being finished would show here.
  EXPECT_TRUE(names_in(cleanup / "active").empty());
  EXPECT_TRUE(names_in(cleanup / "quarantine").empty());
  // How many of the four copies were published before the kill is left to chance, none included.
  // Each that was must hold its 10 directories and 1,000 files.
  for (const auto& name : names_in(dir / "out"))
    if (name != "keep.txt") {
      // A tree published before the kill is whole.
      EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir / "out" / name), fs::recursive_directory_iterator()),
                1'010)
          << name;
    }
  EXPECT_EQ(read_file(dir / "out" / "keep.txt"), "the user's file");
}

}  // namespace
}  // namespace tarno::daemon::testing
