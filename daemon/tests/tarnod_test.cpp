// The real tarnod: start-up, the control socket through the real core, and
// the three ways it stops.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tarno/testing/eventually.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::ControlClient;
namespace fs = std::filesystem;

TEST_F(TarnodTest, StartsOwnerOnlyAnswersAndStopsOnSigterm) {
  fs::create_directories(data());
  fs::permissions(data(), fs::perms::all);
  auto daemon = start();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "admin.token"), 0600u);
  EXPECT_EQ(daemon->admin_token().size(), 72u);
  for (auto name : {"tarnod.sock", "wire.sock"}) {
    EXPECT_TRUE(is_socket(data() / name)) << name;
    EXPECT_EQ(mode_of(data() / name), 0600u) << name;
  }

  auto hello = daemon->call("hello");
  ASSERT_TRUE(hello);
  const auto& result = (*hello)["result"];
  EXPECT_EQ(result["protocol"], 4);
  EXPECT_EQ(result["version"], "0.4.0");
  EXPECT_EQ(result["pid"], daemon->pid());
  EXPECT_EQ(result["capabilities"].size(), 25u);
  EXPECT_TRUE(result["instance_id"].is_string());

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_FALSE(fs::exists(data() / "tarnod.sock"));
  EXPECT_FALSE(fs::exists(data() / "wire.sock"));
  EXPECT_TRUE(fs::exists(data() / "tarnod.lock"));
  EXPECT_TRUE(daemon->stderr_text().empty()) << daemon->stderr_text();

  // The lock went with the process: the next daemon starts at once.
  auto next = start();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->admin_token(), daemon->admin_token());
  EXPECT_NE((*next->call("hello"))["result"]["instance_id"], result["instance_id"]);
  EXPECT_EQ(next->stop(), 0);
}

TEST_F(TarnodTest, ASecondDaemonOnTheSameDirectoryFailsAndTheFirstServesOn) {
  auto first = start();
  ASSERT_TRUE(first);
  struct stat before {};
  ASSERT_EQ(::lstat((data() / "tarnod.sock").c_str(), &before), 0);

  auto second = run({});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.out.empty());
  EXPECT_TRUE(second.err.starts_with("Error: " + std::string(kInUse) + "\n\nCaused by:\n    ")) << second.err;

  struct stat after {};
  ASSERT_EQ(::lstat((data() / "tarnod.sock").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  auto hello = first->call("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["result"]["pid"], first->pid());
  EXPECT_EQ(first->stop(), 0);
}

TEST_F(TarnodTest, AnythingButNoArgumentOrTheClearIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--help"}, {""}, {"--clear-local-data", "extra"}, {"serve"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "Error: Usage: tarnod [--clear-local-data]\n");
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(TarnodTest, StaleSocketFilesAndDanglingLinksAreReplaced) {
  fs::create_directories(data());
  std::ofstream(data() / "wire.sock") << "left over";
  fs::create_symlink(dir / "nowhere", data() / "tarnod.sock");
  auto daemon = start();
  ASSERT_TRUE(daemon);
  for (auto name : {"tarnod.sock", "wire.sock"}) {
    EXPECT_TRUE(is_socket(data() / name)) << name;
    EXPECT_EQ(mode_of(data() / name), 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(daemon->stop(), 0);
}

// A store of a schema this build does not know (a development build wrote
// version 5 once) fails the start with the store's reason, and the file
// stays as it was.
TEST_F(TarnodTest, AStoreOfANewerSchemaFailsTheStartAndStaysAsItWas) {
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(daemon->stop(), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=5", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const auto bytes = [&] {
    std::ifstream in(data() / "tarno.sqlite", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes();

  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("has schema version 5, which this version of Tarno does not know (it knows up to 4)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(fs::exists(data() / "tarnod.sock"));
  EXPECT_FALSE(fs::exists(data() / "wire.sock"));
}

TEST_F(TarnodTest, AnEmptyDataDirectoryIsAnError) {
  auto r = tarno::testing::run_program({TARNOD_PATH, "", dir.path(), {}}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

// A settings record that cannot be read fails the start: the daemon reports
// why and exits without serving, rather than running with switches it
// never read.
TEST_F(TarnodTest, ASettingsRecordThatCannotBeReadFailsTheStart) {
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(daemon->stop(), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE metadata SET data='{\"mcp_enabled\":' WHERE kind='settings' AND id='global'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);

  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_FALSE(fs::exists(data() / "tarnod.sock"));
  EXPECT_FALSE(fs::exists(data() / "wire.sock"));
}

TEST_F(TarnodTest, ServiceStopAnswersThenStopsAndReleasesTheLock) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto idle = daemon->connect();
  ASSERT_TRUE(idle);
  auto stop = daemon->call("service.stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["result"], true);
  EXPECT_TRUE(idle->wait_closed(2s));
  EXPECT_EQ(daemon->wait_exit(5s), 0) << daemon->stderr_text();
  EXPECT_FALSE(fs::exists(data() / "tarnod.sock"));
  EXPECT_FALSE(fs::exists(data() / "wire.sock"));
  auto next = start();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stop(), 0);
}

TEST_F(TarnodTest, ARequestUnderWayIsAnsweredBeforeTheExit) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // Requests that are still being served when the stop comes: once the
  // core refuses another for want of a permit, every parked wait is
  // under way.
  std::vector<ControlClient> parked;
  park_in_events_wait(*daemon, 64, parked);
  if (HasFatalFailure()) return;
  auto other = daemon->connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(tarno::testing::eventually([&] {
    keep_parked(*daemon, parked);
    auto busy = other->call("hello", nullptr, daemon->admin_token());
    return busy && busy->contains("error");
  }));
  auto& waiting = parked.front();
  const auto began = std::chrono::steady_clock::now();
  ::kill(daemon->pid(), SIGTERM);
  auto answer = waiting.read_response(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["resync"], false);
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(TarnodTest, TheControlSocketOfTheRealCore) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto c = daemon->connect();
  ASSERT_TRUE(c);
  const std::string& token = daemon->admin_token();

  // Refused tokens, unreadable lines, replies in order, a last line without
  // a line feed: all on one connection.
  ASSERT_TRUE(c->send_raw("{\"id\":7,\"method\":\"hello\"}\n\n{\"id\":1,\"id\":2,\"method\":\"hello\"}\n"));
  auto denied = c->read_response();
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["id"], 7);
  EXPECT_EQ((*denied)["error"]["code"], "permission_denied");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        *c->read_line(),
        R"({"id":null,"error":{"code":"parse_error","message":"Invalid request format","data":{"i18n":{"args":[],)"
        R"("fallback":"Invalid request format","key":"core.invalid.request.format.9e9ffd48"}}}})");
  }
  const std::string ordered = json({{"id", "a"}, {"method", "diagnostics"}, {"token", token}}).dump() + "\n" +
                              json({{"id", "b"}, {"method", "hello"}, {"token", token}}).dump() + "\n" +
                              json({{"id", "c"}, {"method", "no.such"}, {"token", token}}).dump();
  ASSERT_TRUE(c->send_raw(ordered));
  c->shutdown_write();
  auto a = c->read_response();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], "a");
  EXPECT_EQ((*a)["result"]["data_directory"], data().string());
  auto b = c->read_response();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["id"], "b");
  auto last = c->read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], "c");
  EXPECT_EQ((*last)["error"]["code"], "method_not_found");
  EXPECT_TRUE(c->wait_closed());

  // No session is known by that id: one error frame with the lookup's
  // error, then the end.
  auto attach = daemon->connect();
  ASSERT_TRUE(attach);
  ASSERT_TRUE(attach->send_request(1, "stream.attach", json{{"id", "missing"}}, &token));
  auto frame = attach->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 4);
  EXPECT_EQ(json::parse(frame->payload)["code"], "operation_failed");
  EXPECT_EQ(json::parse(frame->payload)["message"], "Session not found");
  EXPECT_TRUE(attach->wait_closed());

  // The byte counters saw those lines.
  auto diagnostics = daemon->call("diagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_GT((*diagnostics)["result"]["metrics"]["ipc_request_bytes"], ordered.size());
  EXPECT_EQ(daemon->stop(), 0);
}

// Names whose families are not built yet refuse the wrong kind of caller
// as their families will, and only then answer method_not_found.
TEST_F(TarnodTest, ReservedNamesRefuseTheWrongCallerFirst) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const auto code = [&](const std::string& name) {
    auto got = daemon->call(name, json::object());
    if (!got) return "no answer: " + got.error().message;
    return got->contains("error") ? (*got)["error"].value("code", "") : "answered: " + got->dump();
  };
  for (const char* name :
       {"mcp.file_copies.get", "mcp.file_copies.list", "mcp.file_copies.read", "mcp.file_copies.write",
        "mcp.file_copies.create", "mcp.file_copies.return", "mcp.file_copies.result", "mcp.file_copies.delete",
        "mcp.file_copies.download", "mcp.file_copies.downloaded", "mcp.handoff.release"})
    EXPECT_EQ(code(name), "permission_denied") << name;
  // Built since, these reach the desktop and read their parameters.
  for (const char* name : {"agent_files.share", "remote_tasks.list", "remote_tasks.enable"})
    EXPECT_EQ(code(name), "invalid_input") << name;
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(TarnodTest, RequestAndConnectionLimitsOfTheRealDaemon) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const std::string& token = daemon->admin_token();
  std::vector<ControlClient> parked;
  park_in_events_wait(*daemon, 64, parked);
  if (HasFatalFailure()) return;
  auto extra = daemon->connect();
  ASSERT_TRUE(extra);
  // A hello before the last parked wait took its permit is answered.
  std::expected<json, tarno::testing::ControlError> busy;
  EXPECT_TRUE(tarno::testing::eventually([&] {
    keep_parked(*daemon, parked);
    busy = extra->call("hello", nullptr, token);
    return !busy || busy->contains("error");
  }));
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error"]["code"], "resource_limit");
  EXPECT_EQ((*busy)["error"]["message"], "The core is busy. Try again shortly.");

  // 64 parked + 1 above; fill up to 256 and try one more.
  std::vector<ControlClient> open;
  for (int i = 0; i < 256 - 65; ++i) {
    auto c = daemon->connect();
    ASSERT_TRUE(c);
    open.push_back(std::move(*c));
  }
  // Accepted after all the others, in the order they connected, this one
  // is the 257th however far the daemon has got with them.
  auto refused = daemon->connect();
  ASSERT_TRUE(refused);
  auto line = refused->read_response();
  ASSERT_TRUE(line);
  EXPECT_TRUE((*line)["id"].is_null());
  EXPECT_EQ((*line)["error"]["code"], "resource_limit");
  EXPECT_EQ((*line)["error"]["message"], "Too many control connections. Try again shortly.");
  EXPECT_TRUE(refused->wait_closed());
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
