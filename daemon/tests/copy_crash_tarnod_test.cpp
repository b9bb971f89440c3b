// Crashes in the middle of copies, then the real tarnod's recovery: a
// process running two tree copies (to the local disk and to a saved host
// over SFTP) killed with SIGKILL, and tarnod itself killed while
// files.replace_copy uploads. After the restart no staging name is left,
// nothing the user had is replaced or lost, and the journal is empty.
//
// The copying process is this test program started again on the one
// disabled case below, which the parent names by filter.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/file_bytes.hpp"
#include "tarno/testing/eventually.hpp"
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
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
// Staging names directly in `dir`.
std::vector<fs::path> staging_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".tarno-") != std::string::npos) out.push_back(e.path());
  return out;
}
std::size_t entries_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Whether the one staging directory in `out` holds part of a tree.
bool midway(const fs::path& out) {
  const auto staged = staging_in(out);
  return staged.size() == 1 && entries_below(staged[0]) > 100;
}

// The copying child: opens the core on the data directory the parent
// prepared and copies the source tree to both targets at once, each under
// a journal of its own, until it is killed. The local copy, much the
// quicker, begins once the one to the host is under way, and the child
// stops itself once both are midway, so that neither ends before the kill
// however the machine schedules them.
TEST(CopyCrashChild, DISABLED_CopiesUntilKilled) {
  const fs::path data = env("TARNO_CRASH_DATA");
  if (data.empty()) GTEST_SKIP() << "run by CopyCrash only";
  kernel::Runtime runtime{{.workers = 2}};
  auto core = core::service::Core::open(data, runtime.executor());
  ASSERT_TRUE(core) << core.error().report();
  auto copy = [](std::shared_ptr<core::service::Core> core, std::string target,
                 fs::path to) -> boost::asio::awaitable<bool> {
    auto resolving = core::service::file_access::access(*core, target);
    auto access = co_await std::move(resolving);
    if (!access) co_return false;
    auto journal = core::transfer_cleanup::Journal::create(core->data_dir(), target + "-copy", target);
    if (!journal) co_return false;
    const core::files::CopyScope scope{*journal, std::nullopt, {}};
    kernel::CancellationToken cancel;
    const auto local = core::files::FileAccess::local();
    auto running =
        core::files::copy_tree_with_options(scope, local, env("TARNO_CRASH_SRC"), *access, to.string(), cancel,
                                            std::make_shared<core::files::LiveInfo>(), std::nullopt, nullptr, false);
    co_return static_cast<bool>(co_await std::move(running));
  };
  const fs::path local_out = fs::path(env("TARNO_CRASH_LOCAL")).parent_path();
  const fs::path remote_out = fs::path(env("TARNO_CRASH_REMOTE")).parent_path();
  std::thread([local_out, remote_out] {
    while (!midway(local_out) || !midway(remote_out)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::raise(SIGSTOP);
  }).detach();
  auto local_later = [copy, remote_out](std::shared_ptr<core::service::Core> core) -> boost::asio::awaitable<bool> {
    while (!midway(remote_out)) co_await kernel::sleep(std::chrono::milliseconds(1));
    auto copying = copy(core, "local", env("TARNO_CRASH_LOCAL"));
    co_return co_await std::move(copying);
  };
  using namespace tarno::kernel::awaitable_operators;
  runtime.run_until(local_later(*core) && copy(*core, env("TARNO_CRASH_HOST"), env("TARNO_CRASH_REMOTE")));
  ADD_FAILURE() << "the copies ended before the kill";
}

class CopyCrash : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto started = Sshd::start({"LogLevel ERROR"});
    if (!started) GTEST_SKIP() << started.error();
    sshd = std::move(*started);
    auto key = tarno::testing::make_key(dir / "id_ed25519");
    ASSERT_TRUE(key) << key.error();
    sshd->authorize(*key);
    auto daemon = start();
    ASSERT_TRUE(daemon);
    host = save_trusted_host(*daemon, sshd->port(), *key).value("id", "");
    ASSERT_FALSE(host.empty());
    ASSERT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  }

  fs::path cleanup_dir(std::string_view area) const { return data() / "transfer-cleanup" / area; }

  std::unique_ptr<Sshd> sshd;
  std::string host;
};

TEST_F(CopyCrash, AKilledTreeCopyLeavesNothingAfterTheRestart) {
  const fs::path src = dir / "src";
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(src / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      write_file(src / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::string(16'384, 'a' + d));
  }
  const fs::path local_out = dir / "local-out", remote_out = dir / "remote-out";
  for (const auto& out : {local_out, remote_out}) {
    fs::create_directories(out);
    write_file(out / "keep.txt", "the user's file");
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TARNO_CRASH_DATA", data().c_str(), 1);
    ::setenv("TARNO_CRASH_SRC", src.c_str(), 1);
    ::setenv("TARNO_CRASH_LOCAL", (local_out / "tree").c_str(), 1);
    ::setenv("TARNO_CRASH_REMOTE", (remote_out / "tree").c_str(), 1);
    ::setenv("TARNO_CRASH_HOST", host.c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / ".local" / "share").c_str(), 1);
    ::execl("/proc/self/exe", "copy-crash-child", "--gtest_filter=CopyCrashChild.DISABLED_CopiesUntilKilled",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Kill once both staging directories hold part of the tree.
  const bool both_midway =
      eventually([&] { return midway(local_out) && midway(remote_out); }, std::chrono::seconds(120));
  ::kill(child, SIGKILL);
  // The daemon fixture's children run the process-wide reaper, which may
  // take this child's status before a waitpid of our own.
  const auto status = tarno::testing::wait_for_child(child, std::chrono::seconds(30));
  ASSERT_TRUE(both_midway) << "the copies never got midway";
  ASSERT_EQ(status, 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(local_out / "tree"));
  EXPECT_FALSE(fs::exists(remote_out / "tree"));
  EXPECT_EQ(names_in(cleanup_dir("active")).size(), 2u);

  // The restart moves both records to pending and cleans the local one
  // at once; the host's waits for its target to be used.
  auto daemon = start();
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(eventually([&] { return staging_in(local_out).empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(names_in(cleanup_dir("active")).empty());
  // The local record goes once its staging is gone, a moment after it.
  const std::set<std::string> host_only{host + "-copy.json"};
  EXPECT_TRUE(eventually([&] { return names_in(cleanup_dir("pending")) == host_only; }, std::chrono::seconds(10)))
      << ::testing::PrintToString(names_in(cleanup_dir("pending")));
  ASSERT_EQ(staging_in(remote_out).size(), 1u);
  // A recovery gives the record 2 seconds, which a busy machine may not
  // leave enough for the whole tree over SFTP; what it removed stays
  // removed, and the next cleanup.retry goes on from there. Each retry must
  // take some of the tree away.
  const auto cleaned = [&] { return staging_in(remote_out).empty() && names_in(cleanup_dir("pending")).empty(); };
  const auto left = [&] {
    const auto staged = staging_in(remote_out);
    return staged.empty() ? 0 : entries_below(staged[0]) + 1;
  };
  std::size_t before = left();
  for (int retry = 0; retry < 8 && !cleaned(); ++retry) {
    EXPECT_EQ(result(*daemon, "cleanup.retry", {{"target", host}}), (json{{"scheduled", true}}));
    if (eventually(cleaned, std::chrono::seconds(10))) break;
    const std::size_t now = left();
    ASSERT_TRUE(now < before || now == 0) << "a cleanup.retry removed nothing of the staging tree";
    before = now;
  }
  EXPECT_TRUE(cleaned()) << left() << " staging entries left";
  EXPECT_TRUE(names_in(cleanup_dir("quarantine")).empty());
  for (const auto& out : {local_out, remote_out}) {
    EXPECT_EQ(names_in(out), (std::set<std::string>{"keep.txt"}));
    EXPECT_EQ(read_file(out / "keep.txt"), "the user's file");
  }
  EXPECT_EQ(entries_below(src), 2'020u);
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

TEST_F(CopyCrash, TarnodKilledDuringAReplacementKeepsTheFile) {
  const fs::path edited = dir / "edited.bin";
  write_file(edited, "original");
  std::string big(256 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  write_file(dir / "copy.bin", big);
  big.clear();

  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto client = daemon->connect();
  ASSERT_TRUE(client);
  const std::string& token = daemon->admin_token();
  ASSERT_TRUE(client->send_request(1, "files.replace_copy",
                                   {{"target", host},
                                    {"path", edited.string()},
                                    {"source", (dir / "copy.bin").string()},
                                    {"revision", core::files::content_revision("original")}},
                                   &token));
  const bool uploading = eventually(
      [&] {
        const auto staged = staging_in(dir.path());
        std::error_code ec;
        return staged.size() == 1 && fs::file_size(staged[0], ec) > (1u << 20);
      },
      std::chrono::seconds(60));
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(uploading) << "the upload never started";
  EXPECT_EQ(read_file(edited), "original");
  ASSERT_EQ(staging_in(dir.path()).size(), 1u);

  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(result(*again, "cleanup.retry", {{"target", host}}), (json{{"scheduled", true}}));
  EXPECT_TRUE(eventually([&] { return staging_in(dir.path()).empty() && names_in(cleanup_dir("pending")).empty(); },
                         std::chrono::seconds(20)));
  EXPECT_EQ(read_file(edited), "original");
  EXPECT_TRUE(names_in(cleanup_dir("quarantine")).empty());

  // Left alone, the same replacement goes through.
  write_file(dir / "small.bin", "edited");
  EXPECT_EQ(result(*again, "files.replace_copy",
                   {{"target", host},
                    {"path", edited.string()},
                    {"source", (dir / "small.bin").string()},
                    {"revision", core::files::content_revision("original")}}),
            (json{{"revision", core::files::content_revision("edited")}}));
  EXPECT_EQ(read_file(edited), "edited");
  EXPECT_TRUE(staging_in(dir.path()).empty());
  EXPECT_EQ(again->stop(), 0) << again->stderr_text();
}

}  // namespace
}  // namespace tarno::daemon::testing
