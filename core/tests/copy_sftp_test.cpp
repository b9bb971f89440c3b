// Copies between the local disk and two OpenSSH servers on loopback (as
// root on this machine, so a remote path names the same file here): a
// file and a tree of 5,000 files over every pair, watched while they run
// for a partial file under its final name; merges under the conflict
// policies; a file's mode and modification time; one SFTP server
// refusing a tree copied into itself; and files.replace_copy and
// cleanup.retry through Core::call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "tarno/kernel/awaitable_operators.hpp"

#include "ssh_host_fixture.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
namespace files = core::files;
using core::transfer_control::FileConflictPolicy;

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}
// name → (mode, content) of every entry below `dir`.
std::map<std::string, std::pair<unsigned, std::string>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<unsigned, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = {mode_of(e.path()), e.is_directory() ? "" : contents(e.path())};
  return out;
}
bool any_staging(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tarno-") != std::string::npos) return true;
  return false;
}

// Polls `final_path` while a copy runs: whenever it exists it must already
// be whole (as large as the source, or holding the whole tree).
class Watcher {
 public:
  Watcher(fs::path final_path, std::function<bool(const fs::path&)> whole)
      : final_(std::move(final_path)), whole_(std::move(whole)), thread_([this] { loop(); }) {}
  ~Watcher() { stop(); }
  // Whether a partial destination was ever seen under its final name.
  bool stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return partial_;
  }

 private:
  void loop() {
    while (!done_) {
      std::error_code ec;
      if (fs::exists(final_, ec)) {
        // Published in one step: once whole, it stays whole.
        if (!whole_(final_))
          partial_ = true;
        else
          return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  fs::path final_;
  std::function<bool(const fs::path&)> whole_;
  std::atomic<bool> done_ = false;
  bool partial_ = false;
  std::thread thread_;
};

class CopySftp : public SshHostTest {
 protected:
  bool start_hosts() {
    if (!start_sshd({"LogLevel ERROR"})) return false;
    auto second = Sshd::start({"LogLevel ERROR"});
    if (!second) {
      reason = second.error();
      return false;
    }
    other = std::move(*second);
    other->authorize(*key);
    auto h1 = host_profile("h1");
    auto h2 = host_profile("h2");
    h2.port = other->port();
    if (!trusted_connection(h1) || !trusted_connection(h2)) return false;
    for (const char* target : {"local", "h1", "h2"}) {
      auto access = runtime.run_until(core::service::file_access::access(*core, target));
      EXPECT_TRUE(access) << target;
      if (!access) return false;
      backends.emplace(target, *access);
    }
    return true;
  }

  // A copy with a journal of its own, finished afterwards.
  boost::asio::awaitable<files::Result<void>> copying(std::string from_target, fs::path from, std::string to_target,
                                                      fs::path to, bool overwrite = false,
                                                      std::optional<files::TreeOptions> options = {},
                                                      std::shared_ptr<files::LiveInfo> info = nullptr) {
    if (!info) info = std::make_shared<files::LiveInfo>();
    auto journal = core::transfer_cleanup::Journal::create(data(), platform::uuid_v4_string(), to_target);
    EXPECT_TRUE(journal);
    if (!journal) co_return std::unexpected(journal.error());
    const files::CopyScope scope{*journal, std::nullopt, {}};
    auto running = files::copy_tree_with_options(scope, backends.at(from_target), from.string(), backends.at(to_target),
                                                 to.string(), cancel, info, options, nullptr, overwrite);
    auto copied = co_await std::move(running);
    auto finishing = (*journal)->finish(backends.at(to_target));
    EXPECT_TRUE(co_await std::move(finishing));
    EXPECT_FALSE(fs::exists((*journal)->record_path()));
    co_return copied;
  }
  files::Result<void> copy(const std::string& from_target, const fs::path& from, const std::string& to_target,
                           const fs::path& to, bool overwrite = false, std::optional<files::TreeOptions> options = {},
                           std::shared_ptr<files::LiveInfo> info = nullptr) {
    return runtime.run_until(copying(from_target, from, to_target, to, overwrite, options, info));
  }

  std::unique_ptr<Sshd> other;
  std::map<std::string, files::FileAccess> backends;
  kernel::CancellationToken cancel;
};

struct Pair {
  const char* from;
  const char* to;
};
constexpr Pair kPairs[] = {{"local", "local"}, {"local", "h1"}, {"h1", "local"}, {"h1", "h2"}};

TEST_F(CopySftp, FilesAndTreesOfFiveThousandCopyWholeOverEveryPair) {
  if (!start_hosts()) GTEST_SKIP() << reason;
  // Large enough for block reads from SFTP, with a mode of its own.
  std::string big(3 * 131'072 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(dir / "big.bin", big);
  ::chmod((dir / "big.bin").c_str(), 0640);
  // 5,000 files in 50 directories, each file with its own bytes and one of
  // three modes.
  const fs::path tree = dir / "tree";
  for (int d = 0; d < 50; ++d) {
    const fs::path sub = tree / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) {
      const fs::path file = sub / ("f" + std::to_string(f) + ".txt");
      write_file(file, "file " + std::to_string(d) + "/" + std::to_string(f) + std::string(f * 7, 'x'));
      ::chmod(file.c_str(), f % 3 == 0 ? 0600 : f % 3 == 1 ? 0644 : 0755);
    }
  }
  ::chmod(tree.c_str(), 0751);
  ::chmod((tree / "d7").c_str(), 0700);
  const auto tree_before = snapshot(tree);
  const std::size_t entries = tree_before.size();

  std::vector<fs::path> outs;
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(std::string(pair.from) + " -> " + pair.to);
    const fs::path out = dir / (std::string("out-") + pair.from + "-" + pair.to);
    fs::create_directories(out);
    outs.push_back(out);

    Watcher file_watch(out / "big.bin", [&](const fs::path& p) { return fs::file_size(p) == big.size(); });
    auto info = std::make_shared<files::LiveInfo>();
    ASSERT_TRUE(copy(pair.from, dir / "big.bin", pair.to, out / "big.bin", false, {}, info));
    EXPECT_FALSE(file_watch.stop());
    EXPECT_EQ(contents(out / "big.bin"), big);
    EXPECT_EQ(mode_of(out / "big.bin"), 0640u);
    EXPECT_EQ(info->snapshot().bytes, big.size());
    EXPECT_EQ(info->snapshot().progress.items_completed, 1u);
  }

  // The four tree copies run at once, each watched.
  std::vector<std::unique_ptr<Watcher>> watches;
  for (const auto& out : outs)
    watches.push_back(std::make_unique<Watcher>(out / "tree", [&](const fs::path& p) {
      std::size_t n = 0;
      for (auto it = fs::recursive_directory_iterator(p); it != fs::recursive_directory_iterator(); ++it) ++n;
      return n == entries;
    }));
  using namespace tarno::kernel::awaitable_operators;
  auto [a, b, c, d] = runtime.run_until(copying(kPairs[0].from, tree, kPairs[0].to, outs[0] / "tree") &&
                                        copying(kPairs[1].from, tree, kPairs[1].to, outs[1] / "tree") &&
                                        copying(kPairs[2].from, tree, kPairs[2].to, outs[2] / "tree") &&
                                        copying(kPairs[3].from, tree, kPairs[3].to, outs[3] / "tree"));
  const std::array<files::Result<void>*, 4> results{&a, &b, &c, &d};
  for (std::size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE(std::string(kPairs[i].from) + " -> " + kPairs[i].to);
    EXPECT_TRUE(*results[i]) << results[i]->error().message();
    EXPECT_FALSE(watches[i]->stop());
    EXPECT_EQ(snapshot(outs[i] / "tree"), tree_before);
    EXPECT_EQ(mode_of(outs[i] / "tree"), 0751u);
    EXPECT_FALSE(any_staging(outs[i]));
  }
}

// A single file arrives with its mode and its modification time on every
// pair (its access time moves as the copy reads it), as a new file and over
// one that was there; a file already at the name of a new one refuses the
// copy before anything is staged, and the refused copy leaves no record.
TEST_F(CopySftp, AFileKeepsItsModeAndModificationTimeOnEveryPair) {
  if (!start_hosts()) GTEST_SKIP() << reason;
  const fs::path source = dir / "timed.txt";
  write_file(source, "timed contents");
  ::chmod(source.c_str(), 0604);
  const struct timespec times[2] = {{1'400'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  for (const auto& pair : kPairs) {
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(pair.from) + " -> " + pair.to + (overwrite ? " over a file" : ""));
      const fs::path out = dir / (std::string("timed-") + pair.from + "-" + pair.to + (overwrite ? "-over" : ""));
      fs::create_directories(out);
      if (overwrite) write_file(out / "copy.txt", "older contents");
      ASSERT_TRUE(copy(pair.from, source, pair.to, out / "copy.txt", overwrite));
      EXPECT_EQ(contents(out / "copy.txt"), "timed contents");
      EXPECT_EQ(mode_of(out / "copy.txt"), 0604u);
      struct stat st {};
      ASSERT_EQ(::stat((out / "copy.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1'500'000'000);
      EXPECT_FALSE(any_staging(out));
      if (overwrite) continue;
      auto refused = copy(pair.from, source, pair.to, out / "copy.txt");
      ASSERT_FALSE(refused);
      ASSERT_NE(refused.error().localized(), nullptr) << refused.error().message();
      EXPECT_EQ(refused.error().localized()->key, "core.file.conflict.a.file.with.this.1be4c2a1");
      EXPECT_FALSE(any_staging(out));
    }
  }
  EXPECT_TRUE(fs::is_empty(data() / "transfer-cleanup" / "active"));
}

// A large SFTP source cut short while its blocks are read and written: the
// copy fails as a changed source and leaves neither the file nor its
// staging copy behind, to the local disk and to another server.
TEST_F(CopySftp, ASourceCutShortDuringBlockReadsFailsAsChanged) {
  if (!start_hosts()) GTEST_SKIP() << reason;
  const fs::path source = dir / "shrinking.bin";
  write_file(source, std::string(16u << 20, 's'));
  for (const char* to : {"local", "h2"}) {
    SCOPED_TRACE(to);
    fs::resize_file(source, 16u << 20);
    const fs::path out = dir / (std::string("cut-") + to);
    fs::create_directories(out);
    // The first chunk written cuts the file; the reads in flight then run
    // past its new end.
    bool cut = false;
    const files::CopyScope scope{nullptr, std::nullopt, [&] {
                                   if (!std::exchange(cut, true)) ::truncate(source.c_str(), 0);
                                 }};
    auto info = std::make_shared<files::LiveInfo>();
    auto copied = runtime.run_until(files::copy_file(scope, backends.at("h1"), source.string(), backends.at(to),
                                                     (out / "copy.bin").string(), false, cancel, info));
    ASSERT_FALSE(copied);
    EXPECT_TRUE(cut);
    const auto* failure = files::transfer_failure(copied.error());
    ASSERT_NE(failure, nullptr) << copied.error().message();
    EXPECT_EQ(failure->code, "source_changed");
    ASSERT_TRUE(failure->detail);
    EXPECT_EQ(failure->detail->key, "core.the.source.file.changed.while.reading.4f31de26");
    EXPECT_FALSE(fs::exists(out / "copy.bin"));
    EXPECT_FALSE(any_staging(out));
  }
}

TEST_F(CopySftp, MergesUnderEachPolicyOnEveryPair) {
  if (!start_hosts()) GTEST_SKIP() << reason;
  fs::create_directories(dir / "src" / "sub");
  write_file(dir / "src" / "a.txt", "new-a");
  write_file(dir / "src" / "sub" / "c.txt", "new-c");
  struct Case {
    std::optional<FileConflictPolicy> policy;
    std::set<std::string> names;
    std::string a;
    std::string error;
  };
  const std::vector<Case> cases{
      {FileConflictPolicy::overwrite, {"a.txt", "sub", "sub/c.txt"}, "new-a", ""},
      {FileConflictPolicy::skip, {"a.txt", "sub", "sub/c.txt"}, "old-a", ""},
      {FileConflictPolicy::keep_both, {"a.txt", "a-2.txt", "sub", "sub/c.txt", "sub/c-2.txt"}, "old-a", ""},
      {FileConflictPolicy::fail,
       {"a.txt", "sub", "sub/c.txt"},
       "old-a",
       "file_conflict: Destination type conflict or replacement prohibited by policy (a.txt)"},
  };
  for (const auto& pair : kPairs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(pair.from) + " -> " + pair.to + " " +
                   std::string(core::transfer_control::policy_name(*c.policy)));
      const fs::path out = dir / "merge";
      fs::remove_all(out);
      fs::create_directories(out / "sub");
      write_file(out / "a.txt", "old-a");
      write_file(out / "sub" / "c.txt", "old-c");
      auto copied = copy(pair.from, dir / "src", pair.to, out, true, files::TreeOptions{*c.policy});
      EXPECT_EQ(copied ? "" : copied.error().message(), c.error);
      std::set<std::string> names;
      for (const auto& [name, entry] : snapshot(out)) names.insert(name);
      EXPECT_EQ(names, c.names);
      EXPECT_EQ(contents(out / "a.txt"), c.a);
    }
  }
}

TEST_F(CopySftp, OneServerRefusesATreeCopiedIntoItself) {
  if (!start_hosts()) GTEST_SKIP() << reason;
  fs::create_directories(dir / "self" / "inner");
  write_file(dir / "self" / "f", "f");
  for (const auto& [from, to] : {std::pair{dir / "self", dir / "self" / "inner" / "copy"},
                                 std::pair{dir / "self" / "inner", dir / "self-parent"}}) {
    auto into = copy("h1", from, "h1", to);
    if (to == dir / "self-parent") {
      // Neither holds the other: copied.
      EXPECT_TRUE(into) << into.error().message();
      continue;
    }
    ASSERT_FALSE(into);
    EXPECT_EQ(files::transfer_failure(into.error())->code, "invalid_path");
    EXPECT_EQ(files::transfer_failure(into.error())->message,
              "Source and destination directories cannot contain each other");
  }
  EXPECT_FALSE(fs::exists(dir / "self" / "inner" / "copy"));
  // Two servers are two file systems as far as the copy knows.
  EXPECT_TRUE(copy("h1", dir / "self", "h2", dir / "self" / "inner" / "other"));
}

TEST_F(CopySftp, ReplaceCopyChecksTheRevisionOnEachTarget) {
  if (!start_hosts()) GTEST_SKIP() << reason;
  for (const char* target : {"local", "h1"}) {
    SCOPED_TRACE(target);
    const fs::path file = dir / (std::string("edited-") + target + ".txt");
    write_file(file, "original");
    ::chmod(file.c_str(), 0640);
    write_file(dir / "copy.txt", "edited");
    const std::string original = core::files::content_revision("original");
    const Json base = {{"target", target}, {"path", file.string()}, {"source", (dir / "copy.txt").string()}};

    for (const auto& [revision, message] :
         {std::pair{Json(std::string(63, 'a')), "Replacing a file requires a revision"},
          std::pair{Json(), "Missing field: revision"}}) {
      auto bad = base;
      if (!revision.is_null()) bad["revision"] = revision;
      auto refused = admin_call("files.replace_copy", bad);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, "invalid_input");
      EXPECT_EQ(refused.error().message, message);
    }

    auto stale = base;
    stale["revision"] = core::files::content_revision("something else");
    auto conflict = admin_call("files.replace_copy", stale);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, "file_conflict");
    EXPECT_EQ(conflict.error().message, "file_conflict: The remote file changed");
    EXPECT_EQ(contents(file), "original");

    auto good = base;
    good["revision"] = original;
    auto replaced = admin_call("files.replace_copy", good);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(*replaced, (Json{{"revision", core::files::content_revision("edited")}}));
    EXPECT_EQ(contents(file), "edited");
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_FALSE(any_staging(dir.path()));

    auto missing = base;
    missing.erase("source");
    missing["revision"] = core::files::content_revision("edited");
    auto no_source = admin_call("files.replace_copy", missing);
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().message, "Missing field: source");
  }
}

TEST_F(CopySftp, CleanupRetryRecoversATargetAtOnce) {
  if (!start_hosts()) GTEST_SKIP() << reason;
  // A record a crashed process left for h1, its staged directory on the
  // server, and the user's file beside it.
  const std::string staged = files::staging_name((dir / "upload").string());
  fs::create_directories(fs::path(staged) / "deep");
  write_file(fs::path(staged) / "deep" / "part", "partial");
  write_file(dir / "mine.txt", "mine");
  const fs::path pending = data() / "transfer-cleanup" / "pending" / "crashed.json";
  ASSERT_TRUE(core::transfer_cleanup::save(pending, {"h1", {{staged, true}}}));

  // h1 was accessed moments ago, so only the retry starts a recovery now.
  auto retried = admin_call("cleanup.retry", {{"target", "h1"}});
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(*retried, (Json{{"scheduled", true}}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(staged) && !fs::exists(pending); }, std::chrono::seconds(10)));
  EXPECT_EQ(contents(dir / "mine.txt"), "mine");

  EXPECT_EQ(*admin_call("cleanup.retry"), (Json{{"scheduled", true}}));
  auto unknown = admin_call("cleanup.retry", {{"target", "no-such-host"}});
  EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace tarno::testing
