// ZMODEM transfers of terminals through Core::call, with lrzsz as the far
// side: rz in a desktop terminal gets the files zmodem.upload hands it,
// shown as a transfer of the service; sz in an SSH terminal that an agent
// controls gets no transfer, only a line that says why.
#include <cstdlib>
#include <fstream>

#include "ssh_host_fixture.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/random_file.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
using core::transfer_control::TransferInfo;

// Gives each test a core whose ZMODEM helpers are links to the real lrzsz programs, plus separate
// directories for the files sent, those rz receives and those the core would download. Tests type
// commands into a terminal, then poll the transfer list and the terminal's output until both show
// the expected end.
class ZmodemTerminals : public SshHostTest {
 protected:
  void SetUp() override {
    // The check comes before anything is created, so a skip leaves nothing to undo. TearDown still
    // runs after a skip, and unsetting a variable that was never set does no harm.
    if (::access("/usr/bin/rz", X_OK) != 0 || ::access("/usr/bin/sz", X_OK) != 0)
      GTEST_SKIP() << "lrzsz is not installed (scripts/install-deps installs it)";
    // The helpers under the names the daemon looks for.
    fs::create_directories(helpers);
    fs::create_symlink("/usr/bin/rz", helpers / "lrz");
    fs::create_symlink("/usr/bin/sz", helpers / "lsz");
    ::setenv("TARNO_ZMODEM_HELPERS", helpers.c_str(), 1);
    // Called only once the links and the variable are in place, so that nothing it starts can miss
    // them. The settings call below needs the core to exist already.
    CoreTest::SetUp();
    fs::create_directories(files);
    fs::create_directories(received);
    // A fixed shell keeps the typed command lines independent of the user's login shell. The
    // download directory is one the tests can check for files that must not arrive.
    auto updated = admin_call("settings.update", {{"shell", "/bin/sh"}, {"download_directory", downloads.string()}});
    ASSERT_TRUE(updated) << updated.error().message;
  }
  void TearDown() override { ::unsetenv("TARNO_ZMODEM_HELPERS"); }

  // Returns copies, so a test looks at one moment of each transfer while the transfers themselves
  // go on changing.
  std::vector<TransferInfo> transfers() {
    std::vector<TransferInfo> out;
    for (const auto& t : core->transfers->all()) out.push_back(t->info->snapshot());
    return out;
  }

  // Everything the session printed so far.
  std::string output(const std::string& id) {
    // A failed read or undecodable data yields an empty string, so a polling caller simply tries
    // again instead of aborting the test.
    auto read = admin_call("exec.read", {{"id", id}});
    if (!read) return {};
    auto bytes = text::base64::decode((*read)["data"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // These initialisers run when the fixture is constructed, before SetUp, and build on the base
  // class's `dir`. SetUp creates all of them but `downloads`.
  fs::path helpers = dir / "helpers";
  fs::path files = dir / "files";
  fs::path received = dir / "received";
  fs::path downloads = dir / "downloads";
};

TEST_F(ZmodemTerminals, RzReceivesTheFilesZmodemUploadHandsIt) {
  // The two sizes add up to the 270,000 bytes that the finished transfer must report.
  tarno::testing::write_random_file(files / "one.bin", 200'000, 1);
  tarno::testing::write_random_file(files / "two.bin", 70'000, 2);
  auto opened = admin_call("terminal.open", {{"target", "local"}});
  ASSERT_TRUE(opened) << opened.error().debug();
  // With exactly one session registered, front() below can only be the terminal just opened.
  ASSERT_EQ(core->sessions->size(), 1u);
  const std::string id = core->sessions->all().front()->id();
  // rz writes into its current directory, hence the cd first; with && it does not start at all if
  // the cd fails. The line feed makes the shell run the line.
  const std::string line = "cd '" + received.string() + "' && rz\n";
  ASSERT_TRUE(admin_call("terminal.input", {{"id", id}, {"data", text::base64::encode(std::string_view(line))}}));

  std::string transfer;
  // Waits for this state in particular, since the upload call below must find the transfer waiting
  // for its files.
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : transfers())
      if (t.state == "awaiting_files") transfer = t.id;
    return !transfer.empty();
  })) << output(id);
  const TransferInfo waiting = core->transfers->find(transfer)->info->snapshot();
  EXPECT_TRUE(waiting.id.starts_with("zmodem-"));
  EXPECT_EQ(waiting.target, "local");
  EXPECT_EQ(waiting.source, "ZMODEM Upload");
  EXPECT_EQ(waiting.destination, "Terminal's Current Directory");
  EXPECT_EQ(waiting.direction, "upload");

  // A download's id, or one that is not running, is no upload.
  auto wrong = admin_call("zmodem.upload", {{"id", "zmodem-other"}, {"paths", {(files / "one.bin").string()}}});
  EXPECT_EQ(wrong.error().code, "disconnected");
  const std::vector<std::string> chosen = {(files / "one.bin").string(), (files / "two.bin").string()};
  auto sent = admin_call("zmodem.upload", {{"id", transfer}, {"paths", chosen}});
  ASSERT_TRUE(sent) << sent.error().debug();
  EXPECT_EQ(*sent, true);
  // The list is given once.
  EXPECT_FALSE(admin_call("zmodem.upload", {{"id", transfer}, {"paths", chosen}}));

  // The file checks below are only meaningful once the transfer has ended, so its state is awaited
  // first.
  ASSERT_TRUE(eventually([&] { return core->transfers->find(transfer)->info->snapshot().state == "completed"; },
                         std::chrono::seconds(30)))
      << output(id);
  const TransferInfo done = core->transfers->find(transfer)->info->snapshot();
  // Both counters cover the whole batch, not the last file: 200,000 + 70,000 = 270,000.
  EXPECT_EQ(done.bytes, 270'000u);
  EXPECT_EQ(done.total, 270'000u);
  EXPECT_EQ(read_file(received / "one.bin"), read_file(files / "one.bin"));
  EXPECT_EQ(read_file(received / "two.bin"), read_file(files / "two.bin"));
  // Polled separately, because the closing line may become readable in the terminal later than the
  // state changes.
  EXPECT_TRUE(eventually([&] {
    return output(id).find("\r\n[ZMODEM complete: Terminal's Current Directory]\r\n") != std::string::npos;
  })) << output(id);
  // The terminal is typed into again.
  EXPECT_TRUE(admin_call("terminal.input", {{"id", id}, {"data", text::base64::encode(std::string_view("\n"))}}));
}

TEST_F(ZmodemTerminals, CancellingAWaitingUploadEndsItCancelled) {
  auto opened = admin_call("terminal.open", {{"target", "local"}});
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = core->sessions->all().front()->id();
  const std::string line = "cd '" + received.string() + "' && rz\n";
  ASSERT_TRUE(admin_call("terminal.input", {{"id", id}, {"data", text::base64::encode(std::string_view(line))}}));
  std::string transfer;
  ASSERT_TRUE(eventually([&] {
    // Takes the transfer in whatever state it is, so the cancel may arrive before or after it
    // begins to wait for files.
    for (const auto& t : transfers()) transfer = t.id;
    return !transfer.empty();
  })) << output(id);
  ASSERT_TRUE(admin_call("transfers.cancel", {{"id", transfer}}));
  ASSERT_TRUE(eventually([&] { return core->transfers->find(transfer)->info->snapshot().state == "cancelled"; }));
  // An ended transfer can still be found by its id, which is how its final error is read here.
  const TransferInfo ended = core->transfers->find(transfer)->info->snapshot();
  EXPECT_EQ(ended.error, "Transfer cancelled");
  ASSERT_TRUE(ended.progress.error_message);
  EXPECT_EQ(ended.progress.phase, "");
  EXPECT_TRUE(eventually([&] {
    return output(id).find("\r\n[ZMODEM\xef\xbc\x9aTransfer cancelled]\r\n") != std::string::npos;
  })) << output(id);
  // Too late for a choice of files.
  auto late = admin_call("zmodem.upload", {{"id", transfer}, {"paths", {(files / "one.bin").string()}}});
  EXPECT_FALSE(late);
}

TEST_F(ZmodemTerminals, AFullTransferQueueRefusesAZmodemStart) {
  tarno::testing::write_random_file(files / "one.bin", 1000, 4);
  // Every slot of the queue that all transfers share is taken.
  std::vector<kernel::Permit> taken;
  while (auto permit = core->transfer_queue->try_acquire()) taken.push_back(std::move(*permit));
  // Shows that nothing else held a slot. The permits stay in `taken` to the end of the test, which
  // keeps the queue full throughout.
  ASSERT_EQ(taken.size(), core::service::transfers::kQueueSlots);
  auto opened = admin_call("terminal.open", {{"target", "local"}});
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = core->sessions->all().front()->id();
  const std::string line = "cd '" + files.string() + "' && sz one.bin\n";
  ASSERT_TRUE(admin_call("terminal.input", {{"id", id}, {"data", text::base64::encode(std::string_view(line))}}));
  EXPECT_TRUE(eventually([&] {
    // The literal is split after \x9a because the A of "Active" is a hex digit and would otherwise
    // be read as part of the escape.
    return output(id).find(
               "\r\n[ZMODEM\xef\xbc\x9a"
               "Active transfer queue full]\r\n") != std::string::npos;
  })) << output(id);
  // Checked only after the refusal was printed, so an empty list cannot just mean that sz had not
  // started yet.
  EXPECT_TRUE(transfers().empty());
  EXPECT_FALSE(fs::exists(downloads / "one.bin"));
}

TEST_F(ZmodemTerminals, AnAgentsTerminalGetsNoTransfer) {
  if (!start_sshd()) GTEST_SKIP() << reason;
  ASSERT_TRUE(trusted_connection(host_profile("box")));
  enable_mcp();
  // The grant covers this one host and the terminal capability alone.
  const auto agent = save_grant({{"name", "Agent"}, {"hosts", {"box"}}, {"capabilities", {"terminal"}}});
  auto opened = call(agent.token, "session.open", {{"target", "box"}, {"kind", "ssh"}, {"mode", "shell"}});
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = (*opened)["session"]["id"];
  tarno::testing::write_random_file(files / "secret.bin", 4096, 3);
  // Ends in a carriage return, which is what the Enter key sends to a terminal.
  const std::string line = "sz '" + (files / "secret.bin").string() + "'\r";
  ASSERT_TRUE(call(agent.token, "session.input",
                   {{"id", id}, {"generation", 0}, {"data", text::base64::encode(std::string_view(line))}}));

  std::string seen;
  std::uint64_t cursor = 0;
  EXPECT_TRUE(eventually(
      [&] {
        auto read = call(agent.token, "session.read", {{"id", id}, {"cursor", cursor}});
        if (!read) return false;
        // Text is accumulated over the reads, so the message is found even when it is split
        // between two of them. The returned cursor makes the next read continue where this one
        // ended.
        seen += (*read)["text"].get<std::string>();
        cursor = (*read)["cursor"].get<std::uint64_t>();
        return seen.find("\r\n[ZMODEM authorization required]\r\n") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << seen;
  EXPECT_TRUE(transfers().empty());
  EXPECT_FALSE(fs::exists(downloads / "secret.bin"));
  // The terminal is not left owned by a transfer.
  auto controller = core->sessions->find(id)->zmodem.copy();
  // Without a controller the busy check below would prove nothing.
  ASSERT_TRUE(controller);
  EXPECT_TRUE(eventually([&] { return !controller->busy(); }));
}

}  // namespace
}  // namespace tarno::testing
