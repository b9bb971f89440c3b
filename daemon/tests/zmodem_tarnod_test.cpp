// ZMODEM in the terminals of the real tarnod, against lrzsz: sz in a local
// and in an SSH terminal lands its file in the download directory without
// replacing one there, a transfer killed at the far end leaves nothing
// behind, typed input is refused on both sockets while rz waits for files,
// the desktop finds a waiting rz in the snapshot and sends it files with
// zmodem.upload, and zmodem.upload refuses what it cannot send.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ssh_terminal_fixture.hpp"
#include "tarno/api/encoding.hpp"
#include "tarno/testing/random_file.hpp"
#include "tarno/testing/wire_client.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both programs must be at these exact paths; a copy elsewhere on PATH counts as not installed.
bool have_lrzsz() { return ::access("/usr/bin/sz", X_OK) == 0 && ::access("/usr/bin/rz", X_OK) == 0; }

// A file that cannot be opened reads as an empty string, so comparing two results means something
// only when one file is known to have bytes.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Entries of the download directory that are staging directories.
std::vector<fs::path> staging_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a download directory that does not exist yet gives an empty list instead
  // of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(".tarno-zmodem-")) out.push_back(entry.path());
  return out;
}

// The single quotes keep spaces and shell characters in the path literal. The path itself must
// contain no single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Fixture for both kinds of terminal. A test first starts the daemon, with start_local() or the
// base's start(), then opens a terminal, attaches a stream to it and types shell commands. What
// the stream shows tells it when a transfer has ended, and the files are compared afterwards. Only
// the source directory is created here.
class ZmodemTest : public SshTerminalTest {
 protected:
  void SetUp() override {
    SshTerminalTest::SetUp();
    // A skip in the base's SetUp returns from that function alone, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed (scripts/install-deps installs it)";
    fs::create_directories(source);
  }

  // The daemon alone, for the local terminals.
  void start_local() {
    auto run = Daemon::start(options());
    ASSERT_TRUE(run) << run.error();
    daemon.emplace(std::move(*run));
    // The settings go out only after the daemon member holds the running daemon.
    use_downloads();
  }
  void use_downloads() {
    result("settings.update", {{"shell", "/bin/sh"}, {"download_directory", downloads.string()}});
  }

  // A reply without an id gives an empty string, which the tests assert against before they
  // attach.
  std::string open_local() { return open_terminal(*daemon, json::object()).value("id", ""); }

  // Reads the counter of changes to transfers, 0 if the reply has none. Tests compare it with an
  // earlier reading, never with a fixed number.
  std::uint64_t transfers_revision() {
    return result("events.wait", {{"instance_id", "other"}})["resources"].value("transfers", std::uint64_t{0});
  }

  // A terminal input over the wire socket; the error code, if refused.
  std::optional<api::ErrorCode> wire_input(const std::string& id, std::string_view text) {
    auto client = tarno::testing::WireClient::connect(data() / "wire.sock");
    EXPECT_TRUE(client);
    // The internal code stands for a failure of this client, so it cannot pass for the
    // resource_busy a test expects.
    if (!client) return api::ErrorCode::internal;
    auto hello = client->hello(daemon->admin_token());
    EXPECT_TRUE(hello && *hello == wire::HelloReply::accepted);
    EXPECT_TRUE(client->send_request(7, api::TerminalInput{id, 0, tarno::Bytes(text.begin(), text.end())}));
    for (;;) {
      // The five seconds bound the wait for each frame, not the whole loop.
      auto frame = client->read_frame(5s);
      EXPECT_TRUE(frame);
      if (!frame) return api::ErrorCode::internal;
      // Frames of another kind or for another request may come first; only the response to request
      // 7 answers the input.
      if (frame->kind != wire::FrameKind::response || frame->id != 7) continue;
      auto outcome = wire::decode<api::Outcome<api::ControlAck>>(client->codec(), frame->payload);
      EXPECT_TRUE(outcome);
      // An accepted input gives no code. A reply that cannot be decoded ends here too, but the
      // expectation above has then already failed the test.
      if (!outcome || *outcome) return std::nullopt;
      return outcome->error().code;
    }
  }

  // Both paths derive from the base's dir, which is initialized before the members of this class.
  fs::path source = dir / "source";
  fs::path downloads = dir / "downloads";
};

TEST_F(ZmodemTest, SzInALocalTerminalLandsFilesBesideEachOtherWithProgress) {
  start_local();
  tarno::testing::write_random_file(source / "report.bin", 3 << 20, 1);
  const std::string id = open_local();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  // Read before the first sz, so that the later comparison counts only the changes made from here
  // on.
  const std::uint64_t before = transfers_revision();

  type(id, "cd " + quoted(source) + " && sz report.bin\n");
  // The closing line carries the final path, so waiting for it also checks which name was chosen.
  const std::string first = "[ZMODEM complete: " + (downloads / "report.bin").string() + "]";
  ASSERT_TRUE(stream->until_text(first, 60s)) << stream->output;
  EXPECT_EQ(content(downloads / "report.bin"), content(source / "report.bin"));
  // Nothing of the protocol reached the display.
  const std::string lead = {'*', '*', '\x18', 'B'};
  // Two asterisks, the byte 0x18 and a B open a ZMODEM hex header.
  EXPECT_EQ(stream->output.find(lead), std::string::npos);

  // The shell is still in the source directory. This time report.bin exists in the download
  // directory, so the file must land as report.bin.1.
  type(id, "sz report.bin\n");
  const std::string second = "[ZMODEM complete: " + (downloads / "report.bin.1").string() + "]";
  ASSERT_TRUE(stream->until_text(second, 60s)) << stream->output;
  EXPECT_EQ(content(downloads / "report.bin.1"), content(source / "report.bin"));
  EXPECT_TRUE(staging_dirs(downloads).empty());

  // Admission, progress and the end of each transfer moved the transfers.
  EXPECT_GE(transfers_revision(), before + 4);
  EXPECT_EQ(result("diagnostics", json::object())["resources"]["retained_transfers"], 2);
  // The terminal is the shell's again.
  type(id, "echo BA''CK\n");
  // The echoed command line contains BA''CK with its quotes, so a plain BACK can come only from
  // the command having run.
  EXPECT_TRUE(stream->until_text("BACK"));
}

TEST_F(ZmodemTest, OutputThatOnlyBeginsLikeAStartIsShownASecondLate) {
  start_local();
  const std::string id = open_local();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  // The command ends its output with what may begin a header, then keeps quiet.
  type(id, "printf 'HE''LD**\\030'; sleep 4; echo DO''NE\n");
  // The clock starts once the command is typed, so the time measured includes the shell's start of
  // printf.
  const auto typed = std::chrono::steady_clock::now();
  const std::string held = "HELD**\x18";
  ASSERT_TRUE(stream->until_text(held, 10s)) << stream->output;
  const auto shown = std::chrono::steady_clock::now() - typed;
  // Bytes passed straight through would show almost at once; the bound sits a little under one
  // second to allow for timing.
  EXPECT_GE(shown, 900ms);
  // The limit is below the four seconds of sleep, so the held bytes were released by time passing
  // and not by the output of the next echo.
  EXPECT_LT(shown, 3500ms);
  EXPECT_EQ(stream->output.find("DONE"), std::string::npos);
  EXPECT_TRUE(stream->until_text("DONE", 10s));
}

TEST_F(ZmodemTest, ATransferKilledAtTheFarEndLeavesNoPartialFile) {
  start_local();
  // 48 MiB, so that the transfer is still running when the kill arrives.
  tarno::testing::write_random_file(source / "big.bin", 48 << 20, 2);
  const std::string id = open_local();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);

  // A shell without job control gives a background job /dev/null as its
  // input unless it is told otherwise.
  type(id, "cd " + quoted(source) + " && sh -c 'sz big.bin </dev/tty & echo $! > sz.pid; wait'\n");
  // Set inside the polling lambda and asserted after it, so that a timeout reports the terminal's
  // output.
  bool receiving = false;
  eventually(
      [&] {
        for (const auto& staging : staging_dirs(downloads)) {
          std::error_code ec;
          // On an error file_size returns the largest possible value, which is also above 0. The
          // error code must therefore be checked, and after the call that sets it.
          if (fs::file_size(staging / "big.bin", ec) > 0 && !ec) receiving = true;
        }
        return receiving;
      },
      30s);
  ASSERT_TRUE(receiving) << stream->output;
  // The shell wrote $! to sz.pid, which is the process of sz itself and not of the sh around it.
  // The number ends at the newline for stoi.
  const pid_t sz = std::stoi(content(source / "sz.pid"));
  ASSERT_EQ(::kill(sz, SIGTERM), 0);

  // The bytes after ZMODEM differ from those of the completion line, so a transfer that completed
  // cannot satisfy this wait.
  ASSERT_TRUE(stream->until_text("[ZMODEM\xef\xbc\x9a", 60s)) << stream->output;
  EXPECT_FALSE(fs::exists(downloads / "big.bin"));
  // Polled, because the staging directory may go a moment after the message is shown.
  EXPECT_TRUE(eventually([&] { return staging_dirs(downloads).empty(); }));
}

TEST_F(ZmodemTest, TypingIsRefusedOnBothSocketsWhileRzWaitsForFiles) {
  start_local();
  tarno::testing::write_random_file(source / "a.bin", 1000, 3);
  const std::string id = open_local();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  const std::uint64_t before = transfers_revision();
  type(id, "cd " + quoted(source) + " && rz\n");
  // The input below must wait for this change: until the upload is admitted, the terminal still
  // takes typing as usual.
  ASSERT_TRUE(eventually([&] { return transfers_revision() > before; }, 15s)) << stream->output;

  const json input = answer("terminal.input", {{"id", id}, {"data", "eA=="}});
  EXPECT_EQ(input["error"]["code"], "transfer_active") << input.dump();
  EXPECT_EQ(input["error"]["message"], "ZMODEM is transferring. Cancel it in the progress bar first.");
  EXPECT_EQ(answer("terminal.submit", {{"id", id}, {"data", "eA=="}})["error"]["code"], "transfer_active");
  EXPECT_EQ(answer("terminal.cd", {{"id", id}, {"path", "/"}})["error"]["code"], "transfer_active");
  // The wire socket reports the same refusal as resource_busy, where the JSON calls say
  // transfer_active.
  EXPECT_EQ(wire_input(id, "x"), api::ErrorCode::resource_busy);

  // zmodem.upload refuses what it cannot send before asking any terminal.
  const std::string file = (source / "a.bin").string();
  struct Refusal {
    json params;
    std::string code;
    std::string message;
  };
  // The id x names no upload, yet those rows expect an error about the paths, which shows that
  // paths are checked first. Only the last row has valid paths and gets as far as looking up its
  // id. The 257 paths are one more than the limit.
  const Refusal refusals[] = {
      {{{"paths", {file}}}, "invalid_input", "Missing field: id"},
      {{{"id", "x"}, {"paths", "a"}}, "invalid_input", "Choose files to upload"},
      {{{"id", "x"}, {"paths", json::array()}}, "invalid_input", "Choose 1–256 files"},
      {{{"id", "x"}, {"paths", std::vector<std::string>(257, file)}}, "invalid_input", "Choose 1–256 files"},
      {{{"id", "x"}, {"paths", {"a.bin"}}}, "invalid_input", "Only regular files with absolute paths are supported"},
      {{{"id", "x"}, {"paths", {source.string()}}},
       "invalid_input",
       "Only regular files with absolute paths are supported"},
      {{{"id", "x"}, {"paths", {file + ".missing"}}},
       "invalid_input",
       "Only regular files with absolute paths are supported"},
      {{{"id", "zmodem-unknown"}, {"paths", {file}}}, "disconnected", "ZMODEM upload ended. Run rz again."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.params.dump());
    const json got = answer("zmodem.upload", r.params);
    EXPECT_EQ(got["error"]["code"], r.code) << got.dump();
    EXPECT_EQ(got["error"]["message"], r.message);
  }

  // Closing the terminal cancels the waiting upload.
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  // Admission accounts for one change and the cancellation must add another: from 10, the count
  // has to reach at least 12.
  EXPECT_TRUE(eventually([&] { return transfers_revision() > before + 1; }, 15s));
}

// The transfer with `id` among the snapshot's transfers, or null.
json transfer_in(const json& transfers, const std::string& id) {
  // Serves the snapshot's sessions as well as its transfers, since both are lists of objects with
  // an id.
  for (const auto& t : transfers)
    if (t.value("id", "") == id) return t;
  return nullptr;
}

TEST_F(ZmodemTest, RzTakesTheFilesChosenForTheUploadFoundInTheSnapshot) {
  start_local();
  const fs::path inbox = dir / "inbox";
  fs::create_directories(inbox);
  tarno::testing::write_random_file(source / "first.bin", 700 << 10, 5);
  tarno::testing::write_random_file(source / "second.bin", (3 << 20) / 2 + 17, 6);
  const std::string id = open_local();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);

  type(id, "cd " + quoted(inbox) + " && rz\n");
  // The desktop learns the waiting upload's id only from the snapshot.
  json waiting;
  json session;
  ASSERT_TRUE(eventually(
      [&] {
        const json whole = result("snapshot", json::object());
        // Stays null until an upload appears, which is what the polling tests.
        for (const auto& t : whole["transfers"])
          if (t.value("direction", "") == "upload") waiting = t;
        // Taken from the same snapshot as the upload, so the two targets compared below belong to
        // one moment.
        session = transfer_in(whole["sessions"], id);
        return !waiting.is_null();
      },
      15s))
      << stream->output;
  const std::string upload = waiting.value("id", "");
  EXPECT_TRUE(upload.starts_with("zmodem-")) << waiting.dump();
  EXPECT_EQ(waiting["state"], "awaiting_files");
  EXPECT_EQ(waiting["source"], "ZMODEM Upload");
  EXPECT_EQ(waiting["destination"], "Terminal's Current Directory");
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(waiting["target"], session["target"]);
  EXPECT_EQ(waiting["bytes"], 0);
  EXPECT_TRUE(waiting["error"].is_null());
  // Counters of the moment the upload waited, so a later sync carries
  // only what moved since.
  const json before = result("snapshot.sync", json::object());
  ASSERT_EQ(transfer_in(before["runtime"]["transfers"], upload)["state"], "awaiting_files");

  // True means that the choice was accepted; the end of the transfer is awaited separately.
  EXPECT_EQ(result("zmodem.upload",
                   {{"id", upload}, {"paths", {(source / "first.bin").string(), (source / "second.bin").string()}}}),
            true);
  ASSERT_TRUE(stream->until_text("[ZMODEM complete: Terminal's Current Directory]", 60s)) << stream->output;
  EXPECT_EQ(content(inbox / "first.bin"), content(source / "first.bin"));
  EXPECT_EQ(content(inbox / "second.bin"), content(source / "second.bin"));

  // Both files count as one transfer: 716,800 + 1,572,881 = 2,289,681 bytes.
  const std::uint64_t sent = fs::file_size(source / "first.bin") + fs::file_size(source / "second.bin");
  const json since = {{"event_instance", before["events"]["instance_id"]},
                      {"resources", before["events"]["resources"]},
                      {"config_revision", before["config_revision"]}};
  json done;
  ASSERT_TRUE(eventually(
      [&] {
        const json sync = result("snapshot.sync", since);
        // A sync may come without transfers; done is then null and the polling goes on.
        done = sync["runtime"].contains("transfers") ? transfer_in(sync["runtime"]["transfers"], upload) : json();
        // Any final state ends the wait, so a failed transfer is reported by the next check
        // instead of by a timeout.
        return done.is_object() && done["state"] != "awaiting_files" && done["state"] != "running";
      },
      15s))
      << done.dump();
  EXPECT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["bytes"], sent);
  EXPECT_EQ(done["total"], sent);
  EXPECT_TRUE(done["error"].is_null());
  // The choice was taken; the same id takes no second one.
  EXPECT_EQ(answer("zmodem.upload", {{"id", upload}, {"paths", {(source / "first.bin").string()}}})["error"]["code"],
            "disconnected");
  // The terminal is the shell's again.
  type(id, "echo BA''CK\n");
  EXPECT_TRUE(stream->until_text("BACK"));
}

TEST_F(ZmodemTest, SzInAnSshTerminalLandsItsFile) {
  if (!start({})) GTEST_SKIP() << reason;
  // Unlike start_local(), the base's start() is followed by an explicit call for the download
  // settings.
  use_downloads();
  tarno::testing::write_random_file(source / "remote.bin", 1 << 20, 4);
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  // There is no cd here, so sz gets the absolute path; only its last component names the received
  // file.
  type(id, "sz " + quoted(source / "remote.bin") + "\n");
  ASSERT_TRUE(stream->until_text("[ZMODEM complete: " + (downloads / "remote.bin").string() + "]", 60s))
      << stream->output;
  EXPECT_EQ(content(downloads / "remote.bin"), content(source / "remote.bin"));
  EXPECT_TRUE(staging_dirs(downloads).empty());
}

}  // namespace
}  // namespace tarno::daemon::testing
