// The copy engine on the local disk: failure texts, path helpers, the
// staging-cleanup journal and its recovery, single-file and tree copies
// with their conflict policies and keep-both names, and the conflict
// hand-over of a transfer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include "tarno/kernel/awaitable_operators.hpp"
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "tarno/core/files/transfer.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/testing/file_bytes.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::files {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using transfer_cleanup::Journal;
using transfer_cleanup::Record;
using transfer_control::FileConflictPolicy;

using tarno::testing::read_file;
using tarno::testing::write_file;
// Reduces an error to one string the tests can compare: the code when a transfer failure is
// attached, else the key of a localized message, else the plain text. The order matters, because a
// localized transfer failure has both a code and a key, and the code wins.
std::string code_of(const protocol::Error& error) {
  if (const auto* failure = transfer_failure(error)) return std::string(failure->code);
  if (const auto* message = error.localized()) return message->key;
  return error.message();
}
// Every name below `dir`, relative, sorted.
std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> out;
  // The iterator lists a symlink to a directory but does not descend into it. fs::relative
  // resolves links, so such an entry appears under the path of its target and not under its own
  // name. A missing `dir` throws.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(entry.path(), dir).string());
  return out;
}

// Gives each test its own directory, runtime, scope and token. Source and destination are both the
// same local FileAccess, so tests differ only in paths, options and what they put in `scope` or
// `cancel` beforehand.
class CopyEngine : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished and hands back its result, so test
  // bodies read as plain sequential code.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.run_until(std::move(task));
  }
  std::shared_ptr<LiveInfo> fresh_info() { return std::make_shared<LiveInfo>(); }

  // Copies with the fixture's scope and token. Without `options` no conflict policy is given and
  // `overwrite` alone decides; without `control` there is nobody to answer a conflict. Pass `info`
  // when the test wants to read the progress afterwards, since otherwise a throwaway one is made
  // here.
  Result<void> copy_tree(const fs::path& from, const fs::path& to, bool overwrite,
                         std::optional<TreeOptions> options = std::nullopt,
                         std::shared_ptr<TransferControl> control = nullptr, std::shared_ptr<LiveInfo> info = nullptr) {
    if (!info) info = fresh_info();
    return run(copy_tree_with_options(scope, local, from.string(), local, to.string(), cancel, info, options,
                                      std::move(control), overwrite));
  }

  // Declared first and so destroyed last, after the runtime and everything else that may still
  // refer to paths below it.
  testing::TempDir dir;
  kernel::Runtime runtime{{.workers = 2}};
  const FileAccess local = FileAccess::local();
  // Carries state from one copy to the next within a test: a journal or byte budget set here
  // applies to each later copy until it is reset.
  CopyScope scope;
  // Copies of the token share one state: cancelling a copy also stops work that was given this
  // one. Nothing resets it within a test, so cancel only after the last copy that has to succeed.
  kernel::CancellationToken cancel;
};

// Pins the text form "code: message (path)" and what transfer_failure() gives back: the code, the
// message, and a `detail` with key and arguments when the error was localized.
TEST(TransferFailure, DisplaysCodeMessageAndPathAndMapsByItsText) {
  const auto localized =
      localized_transfer_error("source_changed", "docs/a.txt",
                               protocol::localization::message("core.the.source.file.changed.while.reading.4f31de26"));
  EXPECT_EQ(localized.message(), "source_changed: The source file changed while reading (docs/a.txt)");
  ASSERT_TRUE(transfer_failure(localized));
  EXPECT_EQ(transfer_failure(localized)->detail->key, "core.the.source.file.changed.while.reading.4f31de26");

  // Empty parts keep their separators: with no message and no path, the colon, both spaces and the
  // empty parentheses still appear.
  EXPECT_EQ(transfer_error("copy_failed", "", protocol::Error("")).message(), "copy_failed:  ()");
  // The context text becomes the failure's message in place of the inner one, and as the source
  // error was not localized there is no `detail`.
  const auto outer = transfer_error("copy_failed", "x", protocol::Error("inner").context("outer"));
  EXPECT_EQ(transfer_failure(outer)->message, "outer");
  EXPECT_FALSE(transfer_failure(outer)->detail);

  const auto named = localized_transfer_error(
      "name_collision", "a.txt",
      protocol::localization::message("core.the.name.is.equivalent.to.previous.e80d25f6", {"A.txt"}));
  EXPECT_EQ(transfer_failure(named)->message, "The name is equivalent to A.txt on the destination filesystem");
  EXPECT_EQ(transfer_failure(named)->detail->args, std::vector<std::string>{"A.txt"});

  // The generic mapping sees the text only: no localized data.
  const auto conflict = service::failure(localized_transfer_error(
      "file_conflict", "d", protocol::localization::message("core.the.name.already.exists.d4358259")));
  // The generic mapping knows file_conflict but not every transfer code: the name_collision error
  // below comes out as operation_failed.
  EXPECT_EQ(conflict.code, "file_conflict");
  EXPECT_TRUE(conflict.data.is_null());
  EXPECT_EQ(service::failure(named).code, "operation_failed");
  // Carried through a context layer, it is still found.
  EXPECT_TRUE(transfer_failure(protocol::Error(named).context("wrapped")));
}

TEST(TransferFailure, TheSourceCheckComparesSizeAndModificationTime) {
  // Either reading may lack a size or a time, hence the optionals. The permissions are filled in
  // so that the loop below can change them and show that they play no part.
  const auto attrs = [](std::optional<std::uint64_t> size, std::optional<std::uint32_t> mtime) {
    FileAttrs a;
    a.size = size;
    a.mtime = mtime;
    a.permissions = 0644;
    return a;
  };
  struct Case {
    const char* name;
    FileAttrs second;
    bool same;
  };
  const FileAttrs first = attrs(10, 100);
  const Case cases[] = {
      {"unchanged", attrs(10, 100), true},
      {"grown", attrs(11, 100), false},
      {"touched", attrs(10, 101), false},
      {"size gone", attrs(std::nullopt, 100), false},
      {"time gone", attrs(10, std::nullopt), false},
  };
  // A value that one reading has and the other lacks counts as a change, as in "size gone" and
  // "time gone". Only a refused case has an error to look at, so the matching case leaves the loop
  // early.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAttrs second = c.second;
    second.permissions = 0600;  // not compared
    const auto checked = source_unchanged("docs/a.txt", first, second);
    ASSERT_EQ(checked.has_value(), c.same);
    if (c.same) continue;
    EXPECT_EQ(checked.error().message(), "source_changed: The source file changed while reading (docs/a.txt)");
    ASSERT_TRUE(transfer_failure(checked.error()));
    EXPECT_EQ(transfer_failure(checked.error())->detail->key, "core.the.source.file.changed.while.reading.4f31de26");
  }
  // Neither reading carries them: nothing to tell a change by.
  EXPECT_TRUE(source_unchanged("a", attrs(std::nullopt, std::nullopt), attrs(std::nullopt, std::nullopt)));
}

TEST(TransferPaths, JoinAndPrepare) {
  struct Join {
    std::string base, name, joined;
  };
  // Trailing slashes of the base shrink to one separator ("dir///" + "a" gives "dir/a"), the root
  // keeps its own slash, and an empty base or name adds no slash at all.
  for (const auto& c :
       std::vector<Join>{{"/", "a", "/a"}, {"dir///", "a", "dir/a"}, {"", "a", "a"}, {"dir", "", "dir"}})
    EXPECT_EQ(join_transfer(c.base, c.name), c.joined) << c.base << " + " << c.name;

  struct Prepare {
    std::string path;
    std::string expected;  // the prepared path, or the message key
  };
  const std::string cwd = fs::current_path().string();
  // A "." component is accepted and left in place, ".." is refused instead of being resolved, the
  // bare root is refused, and a relative path is put below the current directory. The last row
  // therefore depends on the directory the test runs in.
  for (const auto& c : std::vector<Prepare>{{"/a/./b", "/a/./b"},
                                            {"/a/../b", "core.invalid.path.transfer.path.contains.cae8c308"},
                                            {"/", "core.invalid.path.4db45e95"},
                                            {"reports/a.txt", cwd + "/reports/a.txt"}}) {
    auto prepared = transfer_path(c.path);
    EXPECT_EQ(prepared ? *prepared : code_of(prepared.error()), c.expected) << c.path;
  }
}

TEST_F(CopyEngine, OpensOnlyRegularFilesWithoutLinks) {
  write_file(dir / "file", "x");
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "inner", "y");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "file", dir / "file-link");
  // A plain blocking open of a fifo for reading waits for a writer. If open_transfer_file ever
  // opened that way, this test would hang rather than report a mismatch.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool create;
    std::string outcome;  // "ok", a message key, or an errno name
  };
  // "link/inner" is a regular file reached through a linked directory. It must fail like
  // "file-link" does, so a check of the last path component alone is not enough. With `create` set
  // an existing file is an error, never reused or truncated.
  for (const auto& c : std::vector<Case>{{"file", false, "ok"},
                                         {"link/inner", false, "ELOOP"},
                                         {"file-link", false, "ELOOP"},
                                         {"fifo", false, "core.unsupported.file.only.regular.files.are.51a9e604"},
                                         {"real", false, "core.unsupported.file.only.regular.files.are.51a9e604"},
                                         {"file", true, "EEXIST"},
                                         {"new", true, "ok"}}) {
    // On success the caller owns the descriptor, so it is closed in the branch below.
    auto opened = open_transfer_file((dir / c.name).string(), c.create);
    std::string got = "ok";
    if (opened) {
      ::close(*opened);
    } else if (auto code = opened.error().system_code()) {
      // Only the two expected errno values get a short name. Any other falls through to the
      // system's text, so a mismatch shows what really happened.
      got = *code == std::errc::too_many_symbolic_link_levels ? "ELOOP"
            : *code == std::errc::file_exists                 ? "EEXIST"
                                                              : code->message();
    } else {
      got = code_of(opened.error());
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  // A new file gets 0600 less whatever the process umask takes away; with umask 022 that is still
  // 0600. The umask can only be read by setting it, so the lambda sets 0 and at once puts the old
  // value back.
  EXPECT_EQ(
      st.st_mode & 0777, 0600u & ~[] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

TEST_F(CopyEngine, PublishReplacesOnlyWhenAsked) {
  write_file(dir / "staged", "new");
  write_file(dir / "final", "old");
  // With the last argument false an existing destination is refused with file_exists, and the
  // staged file keeps its content, so the caller can still retry or remove it.
  auto refused = run(transfer_publish(local, (dir / "staged").string(), (dir / "final").string(), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().system_code(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_file(dir / "staged"), "new");
  auto replaced = run(transfer_publish(local, (dir / "staged").string(), (dir / "final").string(), true));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(read_file(dir / "final"), "new");
  // Publishing moves the staged file: its old name is gone afterwards, so there is nothing left to
  // clean up.
  EXPECT_FALSE(fs::exists(dir / "staged"));

  ASSERT_TRUE(run(transfer_mkdir(local, (dir / "d").string())));
  // Masks out the owner bits and expects nothing to remain: group and others have no access, while
  // a strict umask that also trims the owner's bits would still pass.
  EXPECT_EQ((fs::status(dir / "d").permissions() & fs::perms::all) & ~fs::perms::owner_all, fs::perms::none);
  // Making a directory that already exists is a failure, so a caller can tell a directory it made
  // from one it found.
  EXPECT_FALSE(run(transfer_mkdir(local, (dir / "d").string())));
}

TEST_F(CopyEngine, JournalRecordsBeforeCreationAndFinishRemovesTheRest) {
  auto journal = *Journal::create(dir.path(), "op", "local");
  const fs::path record = dir / "transfer-cleanup" / "active" / "op.json";
  EXPECT_EQ(fs::status(record.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Outside an operation nothing is recorded; an invalid marker is refused.
  EXPECT_TRUE(run(transfer_cleanup::track(nullptr, "/x.tarno-00000000-0000-4000-8000-000000000000", false)));
  // A path is recorded only if it carries a well-formed staging marker: "plain" has none and
  // "x.tarno-nope" has a malformed one. Since finish and recovery delete what is recorded, this
  // refusal keeps ordinary user files out of the record.
  EXPECT_FALSE(journal->track_now((dir / "plain").string(), false));
  EXPECT_FALSE(journal->track_now((dir / "x.tarno-nope").string(), false));
  EXPECT_FALSE(fs::exists(record));

  const std::string staged_dir = staging_name((dir / "tree").string());
  ASSERT_TRUE(journal->track_now(staged_dir, true));
  // Compares the exact bytes on disk: the target, then one pair of path and is-directory flag for
  // each entry. The path goes through the JSON writer so that characters needing an escape match
  // too.
  EXPECT_EQ(read_file(record), "{\"target\":\"local\",\"paths\":[[" + json::Value(staged_dir).dump() + ",true]]}");
  // Inside a recorded staging directory: covered, not written again.
  ASSERT_TRUE(journal->track_now(staging_name(staged_dir + "/sub/name"), false));
  EXPECT_EQ(journal->record().paths.size(), 1u);
  const std::string file = staging_name((dir / "f").string());
  ASSERT_TRUE(journal->track_now(file, false));
  ASSERT_TRUE(journal->track_now(file, false));
  // Tracking the same file twice stores it twice: one staged directory plus two entries makes
  // three. A single forget drops both, which brings the count back to one.
  EXPECT_EQ(journal->record().paths.size(), 3u);
  ASSERT_TRUE(journal->forget_now(file));
  EXPECT_EQ(journal->record().paths.size(), 1u);
  // One live path remains after the forget, so the file on disk has been rewritten and must match
  // the record in memory.
  EXPECT_EQ(*transfer_cleanup::read_record(read_file(record)), journal->record());

  // The staged directory holds files, a nested directory and a link to a
  // directory outside, which must survive.
  fs::create_directories(fs::path(staged_dir) / "sub" / "deeper");
  write_file(fs::path(staged_dir) / "sub" / "deeper" / "a", "a");
  fs::create_directory(dir / "outside");
  write_file(dir / "outside" / "keep", "k");
  fs::create_directory_symlink(dir / "outside", fs::path(staged_dir) / "sub" / "out-link");
  // The staged directory was recorded with the flag true, so it is removed with all its content.
  // The link inside is removed as a link; following it would delete outside/keep.
  ASSERT_TRUE(run(journal->finish(local)));
  EXPECT_FALSE(fs::exists(staged_dir));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(read_file(dir / "outside" / "keep"), "k");

  // A journal that never recorded anything finishes without a file.
  EXPECT_TRUE(run((*Journal::create(dir.path(), "empty", "local"))->finish(local)));
}

TEST_F(CopyEngine, FailedCleanupGoesPendingAndRecoveryHandlesItsTargetOnly) {
  const fs::path root = dir / "transfer-cleanup";
  auto journal = *Journal::create(dir.path(), "bad", "local");
  // A staging path whose parent is a file: its removal cannot succeed.
  write_file(dir / "blocker", "");
  // This name lies below "blocker", recorded as a file (flag false). Once a directory stands at
  // that path, removing it as a file fails, which gives a cleanup failure that does not depend on
  // permissions or on the user running the test.
  const std::string stuck = staging_name((dir / "blocker").string() + "/x");
  ASSERT_TRUE(journal->track_now(stuck, false));
  fs::remove(dir / "blocker");
  fs::create_directories(stuck);  // a directory where a file was recorded
  // A failed finish does not lose the record: it is moved from active/ to pending/, where a later
  // recovery looks.
  EXPECT_FALSE(run(journal->finish(local)));
  EXPECT_TRUE(fs::exists(root / "pending" / "bad.json"));

  // A crashed process: an active record, a record temporary, a stray file.
  const std::string left = staging_name((dir / "left").string());
  write_file(left, "partial");
  transfer_cleanup::save(root / "active" / "crashed.json", Record{"local", {{left, false}}});
  const std::string other = "/remote/a.tarno-00000000-0000-4000-8000-000000000001";
  // Names another target than the one recovered below. Its path cannot be reached through the
  // local access, so the record has to wait for a recovery of "host-1".
  transfer_cleanup::save(root / "active" / "remote.json", Record{"host-1", {{other, false}}});
  write_file(root / "active" / ".tarno-00000000-0000-4000-8000-000000000002", "{");
  write_file(root / "active" / "notes.txt", "");
  write_file(root / "pending" / "garbage.json", "{\"target\":");
  // prepare() treats everything in active/ as left by a dead process: records move to pending/,
  // the record temporary is deleted, and a file that is neither stays where it is.
  ASSERT_TRUE(transfer_cleanup::prepare(dir.path()));
  EXPECT_EQ(tree_of(root / "active"), std::set<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::exists(root / "pending" / "crashed.json"));

  // One pass handles four records differently: crashed.json is cleaned and deleted, remote.json is
  // left for its own target, garbage.json cannot be parsed and goes to quarantine/, and bad.json
  // fails again and stays. The pass still reports success, so one stuck record does not hide the
  // rest.
  ASSERT_TRUE(run(transfer_cleanup::recover(dir.path(), "local", local)));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(root / "pending" / "crashed.json"));
  EXPECT_TRUE(fs::exists(root / "pending" / "remote.json"));
  EXPECT_TRUE(fs::exists(root / "quarantine" / "garbage.json"));
  // The record whose cleanup fails stays for a later recovery.
  EXPECT_TRUE(fs::exists(root / "pending" / "bad.json"));

  // With pending/ itself missing recovery reports a failure, which sets it apart from a pending/
  // that is merely empty.
  fs::remove_all(root / "pending");
  EXPECT_FALSE(run(transfer_cleanup::recover(dir.path(), "local", local)));
}

// Forgetting the last path writes nothing: the file left names only paths
// that are gone, and a crash then (a restart's prepare and recovery) removes
// the record and nothing else. A forget that leaves live paths rewrites it.
TEST_F(CopyEngine, ForgettingTheLastPathLeavesARecordThatRecoveryPassesOver) {
  const fs::path root = dir / "transfer-cleanup";
  const std::string a = staging_name((dir / "a").string());
  const std::string b = staging_name((dir / "b").string());
  auto journal = *Journal::create(dir.path(), "two", "local");
  const fs::path record = journal->record_path();
  // Follows the order a real copy uses: record the name, create the staging file, rename it to its
  // final name, and only then forget it. A crash between any two steps leaves either a name
  // without a file or a file that is recorded.
  ASSERT_TRUE(run(transfer_cleanup::track(journal, a, false)));
  ASSERT_TRUE(run(transfer_cleanup::track(journal, b, false)));
  write_file(a, "a");
  write_file(b, "b");
  fs::rename(a, dir / "a");
  ASSERT_TRUE(run(transfer_cleanup::forget(journal, a)));
  // `b` is still live, so this forget rewrites the file and drops `a` from it.
  EXPECT_EQ(*transfer_cleanup::read_record(read_file(record)), (Record{"local", {{b, false}}}));
  fs::rename(b, dir / "b");
  ASSERT_TRUE(run(transfer_cleanup::forget(journal, b)));
  EXPECT_TRUE(journal->record().paths.empty());
  // Memory and disk differ on purpose here: the record in memory is empty while the file still
  // names `b`. That is harmless because `b` has already been renamed away.
  EXPECT_EQ(*transfer_cleanup::read_record(read_file(record)), (Record{"local", {{b, false}}}));
  // Forgetting again, or a path never recorded, changes nothing.
  ASSERT_TRUE(run(transfer_cleanup::forget(journal, b)));
  ASSERT_TRUE(journal->forget_now(a));

  // The process dies before finish(): the restart moves the record to
  // pending/ and the recovery finds nothing to remove but the record.
  ASSERT_TRUE(transfer_cleanup::prepare(dir.path()));
  EXPECT_TRUE(fs::exists(root / "pending" / "two.json"));
  // Recovery looks for the staging name of `b`, finds nothing there, and deletes the record. The
  // final files are not named in it, so both keep their content.
  ASSERT_TRUE(run(transfer_cleanup::recover(dir.path(), "local", local)));
  EXPECT_FALSE(fs::exists(root / "pending" / "two.json"));
  EXPECT_EQ(read_file(dir / "a"), "a");
  EXPECT_EQ(read_file(dir / "b"), "b");

  // Without the crash finish() removes the record itself.
  auto second = *Journal::create(dir.path(), "one", "local");
  const std::string c = staging_name((dir / "c").string());
  ASSERT_TRUE(second->track_now(c, false));
  write_file(c, "c");
  fs::rename(c, dir / "c");
  ASSERT_TRUE(second->forget_now(c));
  ASSERT_TRUE(fs::exists(second->record_path()));
  ASSERT_TRUE(run(second->finish(local)));
  EXPECT_FALSE(fs::exists(second->record_path()));
  EXPECT_EQ(read_file(dir / "c"), "c");
}

// Records saved side by side (they share the syncs of active/) all land
// whole, each with its own paths, and no temporary is left beside them.
TEST_F(CopyEngine, JournalsSavedSideBySideAllLandWhole) {
  constexpr int kJournals = 8;
  constexpr int kPaths = 20;
  // An active/ made open to others is closed again by the first journal.
  fs::create_directories(dir / "transfer-cleanup" / "active");
  fs::permissions(dir / "transfer-cleanup" / "active",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::shared_ptr<Journal>> journals;
  // The journals are created one after another on this thread; only the saving runs in parallel.
  for (int j = 0; j < kJournals; ++j) journals.push_back(*Journal::create(dir.path(), std::to_string(j), "local"));
  std::vector<std::thread> threads;
  // Each thread uses its own journal, so this counter is the only variable of the test they all
  // write, which is why it is atomic.
  std::atomic<int> failures = 0;
  for (int j = 0; j < kJournals; ++j)
    threads.emplace_back([&, j] {
      for (int n = 0; n < kPaths; ++n) {
        // Neither this file nor its parent directory is ever created. Only the names are recorded,
        // so the test puts load on the records alone.
        const fs::path file = dir / std::to_string(j) / std::to_string(n);
        if (!journals[j]->track_now(staging_name(file.string()), false)) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fs::status(dir / "transfer-cleanup" / "active").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& journal : journals) {
    ASSERT_EQ(journal->record().paths.size(), static_cast<std::size_t>(kPaths));
    EXPECT_EQ(*transfer_cleanup::read_record(read_file(journal->record_path())), journal->record());
  }
  // One record for each journal and nothing more: a leftover temporary would raise the count above
  // eight.
  EXPECT_EQ(tree_of(dir / "transfer-cleanup" / "active").size(), static_cast<std::size_t>(kJournals));
}

// A journal's first record is written in place and later ones replace it
// whole; what a crash leaves is what the restart cleans. A child process
// records staging names and creates each one once track returns, with
// some journals recording more names, and is killed at varying moments:
// every staging file left is then named by a record that reads whole, and
// the restart's prepare and recovery remove them all, quarantining only a
// first record cut short, which names nothing that exists.
TEST_F(CopyEngine, ARecordSurvivesAKillAtAnyStepAndCoversWhatWasCreated) {
  const fs::path root = dir / "transfer-cleanup";
  const fs::path files = dir / "files";
  fs::create_directories(files);

  // The first save leaves no temporary; the second replaces the file.
  auto journal = *Journal::create(dir.path(), "steps", "local");
  const std::string a = staging_name((files / "a").string());
  const std::string b = staging_name((files / "b").string());
  ASSERT_TRUE(journal->track_now(a, false));
  EXPECT_EQ(tree_of(root / "active"), std::set<std::string>{"steps.json"});
  EXPECT_EQ(*transfer_cleanup::read_record(read_file(journal->record_path())), (Record{"local", {{a, false}}}));
  ASSERT_TRUE(journal->track_now(b, false));
  EXPECT_EQ(tree_of(root / "active"), std::set<std::string>{"steps.json"});
  EXPECT_EQ(*transfer_cleanup::read_record(read_file(journal->record_path())),
            (Record{"local", {{a, false}, {b, false}}}));
  // A file already at the place of a first record (left by a save that
  // failed) is replaced whole.
  write_file(root / "active" / "left.json", "{\"tar");
  auto left = *Journal::create(dir.path(), "left", "local");
  ASSERT_TRUE(left->track_now(a, false));
  EXPECT_EQ(*transfer_cleanup::read_record(read_file(left->record_path())), (Record{"local", {{a, false}}}));
  // Both journals above were left unfinished. Their records go now, so that the rounds below find
  // only what their own child wrote.
  fs::remove_all(root);

  // The delay before the kill takes twelve values, each used twice: round 0 waits 500
  // microseconds, round 11 waits 500 + 11 * 1,500 = 17,000, and round 12 starts again at 500.
  for (int round = 0; round < 24; ++round) {
    // Only the thread that called fork exists in the child, so the child must not use run(), which
    // needs the runtime. It sticks to the synchronous track_now.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 0;; ++n) {
        // Round and counter together give each journal a name of its own. Failures leave through
        // _exit, which runs no destructors or exit handlers, so the child does not tear down the
        // fixture it shares with the parent by copy.
        auto made = Journal::create(dir.path(), std::to_string(round) + "-" + std::to_string(n), "local");
        if (!made) ::_exit(2);
        // Journals record one, two or three names in turn (n = 0, 1, 2, then one again at n = 3),
        // so kills hit both the in-place first save and the replacing later ones.
        for (int k = 0; k <= n % 3; ++k) {
          const std::string path = staging_name((files / (std::to_string(n) + "-" + std::to_string(k))).string());
          if (!(*made)->track_now(path, false)) ::_exit(3);
          std::ofstream(path) << "x";
        }
      }
    }
    // From at once to well into the loop, so that kills land in every step.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round % 12 * 1'500));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child loops for ever, so a normal exit means that creating a journal (status 2) or
    // tracking a path (status 3) failed, and the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);

    // A kill before the first journal made active/ leaves none.
    std::set<std::string> recorded;
    // With an error code the iterator becomes an end iterator when active/ does not exist, so the
    // loop is skipped instead of throwing.
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(root / "active", none)) {
      // Record temporaries have no .json extension and do not count as coverage: a name found only
      // in a temporary would be lost, since prepare() deletes those.
      if (entry.path().extension() != ".json") continue;
      if (auto record = transfer_cleanup::read_record(read_file(entry.path())))
        for (const auto& [path, is_dir] : record->paths) recorded.insert(path);
    }
    // The check runs one way only. A recorded name without a file is fine, as the kill may fall
    // between the record and the creation; a file without a record is the failure, because nothing
    // would ever remove it.
    for (const auto& entry : fs::directory_iterator(files))
      EXPECT_TRUE(recorded.contains(entry.path().string())) << entry.path() << " was created unrecorded";

    ASSERT_TRUE(transfer_cleanup::prepare(dir.path()));
    ASSERT_TRUE(run(transfer_cleanup::recover(dir.path(), "local", local)));
    EXPECT_TRUE(fs::is_empty(files));
    EXPECT_TRUE(fs::is_empty(root / "active"));
    EXPECT_TRUE(fs::is_empty(root / "pending"));
    // A record that reads whole must never land in quarantine/, since the files it names would
    // then stay behind. The iterator takes no error code here, so a missing quarantine/ throws.
    for (const auto& entry : fs::directory_iterator(root / "quarantine"))
      EXPECT_FALSE(transfer_cleanup::read_record(read_file(entry.path()))) << entry.path() << " reads whole";
  }
}

// A local reader fills each buffer but the last and then reports the end,
// whatever the file's size against the buffer's.
TEST_F(CopyEngine, ALocalReaderHandsOutTheWholeFileThenItsEnd) {
  constexpr std::size_t kBuffer = 65'536;
  // Covers an empty file, one byte, and sizes one below, at and one above the buffer, where a
  // reader is most likely to report the end too early or too late, and finally several full
  // buffers with a short rest.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBuffer - 1, kBuffer, kBuffer + 1, 3 * kBuffer + 7}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The product alone repeats every 256 bytes and would look the same in each buffer. The
    // quotient shifts it: byte 0 is 0, while byte 65,536 is 261 and wraps to 5, so a repeated or
    // swapped buffer is noticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    write_file(dir / "read", bytes);
    auto reader = run(local.open_read((dir / "read").string()));
    ASSERT_TRUE(reader);
    std::string got;
    std::vector<std::size_t> sizes;
    std::string buffer(kBuffer, '\0');
    for (;;) {
      auto n = run((*reader)->read(std::span<char>(buffer.data(), buffer.size())));
      ASSERT_TRUE(n);
      sizes.push_back(*n);
      if (*n == 0) break;
      got.append(buffer.data(), *n);
    }
    EXPECT_EQ(got, bytes);
    // Skips the last two reads, the final data and the zero at the end. For 3 * 65,536 + 7 bytes
    // the sizes are three full buffers, 7 and 0, and the first three are checked.
    for (std::size_t i = 0; i + 2 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kBuffer);
    // Once at the end it stays there.
    EXPECT_EQ(run((*reader)->read(std::span<char>(buffer.data(), buffer.size()))).value_or(1), 0u);
  }
}

TEST_F(CopyEngine, CopiesAFileWithItsModeAndTimesThroughAStagingName) {
  write_file(dir / "src", std::string(200'000, 'q'));
  ::chmod((dir / "src").c_str(), 04755);
  // The first entry is the access time and the second the modification time. They differ so that
  // the check of st_mtime below would catch a swap.
  struct timeval times[2] = {{1'600'000'000, 0}, {1'500'000'000, 0}};
  ::utimes((dir / "src").c_str(), times);
  auto journal = *Journal::create(dir.path(), "one", "local");
  // With a journal in the scope, copy_file records its staging name before creating it and forgets
  // it after publishing. The empty record further down shows that the second half took place.
  scope.journal = journal;
  auto info = fresh_info();
  ASSERT_TRUE(run(copy_file(scope, local, (dir / "src").string(), local, (dir / "dst").string(), false, cancel, info)));
  EXPECT_EQ(read_file(dir / "dst"), read_file(dir / "src"));
  struct stat st {};
  ::stat((dir / "dst").c_str(), &st);
  // The permission bits are kept but the set-user-ID bit of 04755 is not, so a copy never gains
  // that privilege. The mask 07777 is what makes the dropped bit visible.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1'500'000'000);
  EXPECT_EQ(info->snapshot().bytes, 200'000u);
  EXPECT_TRUE(journal->record().paths.empty());

  // Without overwrite an existing name is refused before anything is made.
  auto refused =
      run(copy_file(scope, local, (dir / "src").string(), local, (dir / "dst").string(), false, cancel, info));
  ASSERT_FALSE(refused);
  // This refusal is a localized error but not a transfer failure, so code_of gives the message
  // key. The directory case below is a transfer failure and gives its code.
  EXPECT_EQ(code_of(refused.error()), "core.file.conflict.a.file.with.this.1be4c2a1");
  // A directory in the way is never replaced.
  fs::create_directory(dir / "dir-dst");
  auto typed =
      run(copy_file(scope, local, (dir / "src").string(), local, (dir / "dir-dst").string(), true, cancel, info));
  ASSERT_FALSE(typed);
  // `overwrite` was true here, yet the type mismatch still refuses: the flag allows replacing a
  // file by a file only.
  EXPECT_EQ(code_of(typed.error()), "file_conflict");
  EXPECT_EQ(tree_of(dir.path()).count("dir-dst"), 1u);
  for (const auto& name : tree_of(dir.path())) EXPECT_EQ(name.find(".tarno-"), std::string::npos) << name;
}

TEST_F(CopyEngine, HoldsTheByteBudgetAndStopsWhenCancelled) {
  write_file(dir / "src", std::string(300'000, 'b'));
  struct Case {
    std::uint64_t already;
    std::optional<std::uint64_t> budget;
    bool copies;
  };
  int n = 0;
  // Bytes already counted in `info` use up the budget too. The source has 300,000 bytes, so with 5
  // counted before, 300,005 is just enough and 300,004 is one byte short. No budget means no
  // limit.
  for (const auto& c : std::vector<Case>{{5, 300'005, true}, {5, 300'004, false}, {5, std::nullopt, true}}) {
    auto info = fresh_info();
    info->with([&](auto& i) { i.bytes = c.already; });
    scope.max_copy_bytes = c.budget;
    const fs::path to = dir / ("dst" + std::to_string(n++));
    auto copied = run(copy_file(scope, local, (dir / "src").string(), local, to.string(), false, cancel, info));
    EXPECT_EQ(copied.has_value(), c.copies) << (copied ? "" : copied.error().message());
    if (!copied) {
      // The count checked below holds only while the read buffer is from 150,000 to 299,999 bytes,
      // so that the file takes exactly two chunks. After a change of kLocalReadBuffer outside that
      // range, the source size and the budgets here have to change with it.
      EXPECT_EQ(copied.error().message(), "Transfer exceeds reserved byte budget");
      // The first chunk was written and counted before the second crossed.
      EXPECT_EQ(info->snapshot().bytes, c.already + kLocalReadBuffer);
    }
    EXPECT_EQ(fs::exists(to), c.copies);
  }
  scope.max_copy_bytes.reset();
  // The token stays cancelled, so this case has to come last. The budget was cleared just before,
  // which leaves cancellation as the only reason for the refusal.
  cancel.cancel();
  auto stopped =
      run(copy_file(scope, local, (dir / "src").string(), local, (dir / "late").string(), false, cancel, fresh_info()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "cancelled: Cancelled");
  for (const auto& name : tree_of(dir.path())) EXPECT_EQ(name.find(".tarno-"), std::string::npos) << name;
}

// source tree: a.txt "new-a", b.txt "new-b", sub/ {c.txt}; destination
// tree: a.txt "old-a", d.txt "old-d". Directories come first in the
// manifest, so sub is placed before the files beside it.
class Merge : public CopyEngine {
 protected:
  // Also called by hand between cases, so it has to work on a tree that partly exists:
  // create_directories accepts existing directories and the files are written again.
  void SetUp() override {
    fs::create_directories(dir / "src" / "sub");
    write_file(dir / "src" / "a.txt", "new-a");
    write_file(dir / "src" / "b.txt", "new-b");
    write_file(dir / "src" / "sub" / "c.txt", "new-c");
    fs::create_directories(dir / "dst");
    write_file(dir / "dst" / "a.txt", "old-a");
    write_file(dir / "dst" / "d.txt", "old-d");
  }
};

TEST_F(Merge, AppliesEachConflictPolicy) {
  struct Case {
    // Empty means that no TreeOptions are passed at all, and then the `overwrite` argument alone
    // allows the replacement.
    std::optional<FileConflictPolicy> policy;
    bool sub_is_file;   // the destination has a file named sub
    std::string error;  // the failure's code and message, empty for success
    std::set<std::string> tree;
    std::string a;  // the content of dst/a.txt
  };
  const std::set<std::string> merged{"a.txt", "b.txt", "d.txt", "sub", "sub/c.txt"};
  // Where fail and ask stop the copy, `sub` is there but neither sub/c.txt nor b.txt: the
  // directory is placed first, then a.txt meets the conflict before any other file is placed. ask
  // fails at once because these copies run without a control that could wait for an answer.
  const std::vector<Case> cases{
      {std::nullopt, false, "", merged, "new-a"},
      {FileConflictPolicy::overwrite, false, "", merged, "new-a"},
      {FileConflictPolicy::skip, false, "", merged, "old-a"},
      {FileConflictPolicy::keep_both, false, "", {"a.txt", "a-2.txt", "b.txt", "d.txt", "sub", "sub/c.txt"}, "old-a"},
      {FileConflictPolicy::fail,
       false,
       "file_conflict: Destination type conflict or replacement prohibited by policy (a.txt)",
       {"a.txt", "d.txt", "sub"},
       "old-a"},
      {FileConflictPolicy::ask,
       false,
       "file_conflict: A user decision is required (a.txt)",
       {"a.txt", "d.txt", "sub"},
       "old-a"},
      // A directory met by a file: overwrite refuses, skip skips it and
      // everything below, keep_both moves the whole directory aside.
      {FileConflictPolicy::overwrite,
       true,
       "file_conflict: Destination type conflict or replacement prohibited by policy (sub)",
       {"a.txt", "d.txt", "sub"},
       "old-a"},
      {FileConflictPolicy::skip, true, "", {"a.txt", "b.txt", "d.txt", "sub"}, "old-a"},
      {FileConflictPolicy::keep_both,
       true,
       "",
       {"a.txt", "a-2.txt", "b.txt", "d.txt", "sub", "sub-2", "sub-2/c.txt"},
       "old-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.policy ? transfer_control::policy_name(*c.policy) : "none") << " "
                                      << c.sub_is_file);
    // Only the destination changes from case to case, so it is removed and built afresh; the
    // source is just written again.
    fs::remove_all(dir / "dst");
    SetUp();
    if (c.sub_is_file) write_file(dir / "dst" / "sub", "old-sub");
    std::optional<TreeOptions> options;
    if (c.policy) options = TreeOptions{*c.policy};
    auto info = fresh_info();
    // `overwrite` is true in all cases, so each refusal in the table comes from the policy or the
    // type mismatch and not from the existing destination directory.
    auto copied = copy_tree(dir / "src", dir / "dst", true, options, nullptr, info);
    EXPECT_EQ(copied ? "" : copied.error().message(), c.error);
    EXPECT_EQ(tree_of(dir / "dst"), c.tree);
    EXPECT_EQ(read_file(dir / "dst" / "a.txt"), c.a);
    const auto progress = info->snapshot().progress;
    // A tree that stopped halfway must not claim to be complete, even though some of its entries
    // have already been placed.
    EXPECT_EQ(progress.content_committed, c.error.empty());
    if (c.error.empty()) {
      EXPECT_FALSE(progress.partial_written);
    }
  }
}

TEST_F(Merge, KeepBothNames) {
  // A directory whose name looks as if it had an extension, for the row that shows directories are
  // numbered at the very end.
  fs::create_directories(dir / "n" / "photos.old");
  for (const char* name : {"report.pdf", "report-2.pdf", ".profile", "archive.tar.gz"})
    write_file(dir / "n" / name, "");
  struct Case {
    std::string name;
    std::optional<std::string> requested;
    bool is_dir;
    std::string result;  // the name, or the failure's text
  };
  // Numbering starts at 2 and takes the first free name, so report.pdf becomes report-3.pdf as -2
  // is taken. The number goes before the last extension only; a leading dot does not start an
  // extension, and a directory name is never split. A requested name is used as it is, or refused
  // when taken, without numbering.
  for (const auto& c :
       std::vector<Case>{{"report.pdf", std::nullopt, false, "report-3.pdf"},
                         {".profile", std::nullopt, false, ".profile-2"},
                         {"archive.tar.gz", std::nullopt, false, "archive.tar-2.gz"},
                         {"photos.old", std::nullopt, true, "photos.old-2"},
                         {"report.pdf", "mine.pdf", false, "mine.pdf"},
                         {"report.pdf", "report-2.pdf", false,
                          "file_conflict: The name already exists (" + (dir / "n").string() + "/report-2.pdf)"}}) {
    // The result is a full path; only its last component is compared.
    auto named = run(unique_transfer_name(local, (dir / "n" / c.name).string(), c.requested, c.is_dir));
    EXPECT_EQ(named ? fs::path(*named).filename().string() : named.error().message(), c.result) << c.name;
  }
}

TEST_F(CopyEngine, StagesATreeAndRefusesWhatItCannotCopy) {
  fs::create_directories(dir / "src" / "a" / "b");
  write_file(dir / "src" / "a" / "b" / "f", "f");
  fs::create_directory(dir / "src" / "empty");
  auto info = fresh_info();
  ASSERT_TRUE(copy_tree(dir / "src", dir / "dst", false, std::nullopt, nullptr, info));
  EXPECT_EQ(tree_of(dir / "dst"), (std::set<std::string>{"a", "a/b", "a/b/f", "empty"}));
  // One file and the directories a, a/b and empty. The root of the tree is not counted.
  EXPECT_EQ(info->snapshot().progress.files_total, 1u);
  EXPECT_EQ(info->snapshot().progress.directories_total, 3u);

  struct Case {
    std::string name;
    // Runs right before its own case, and what it does stays for the cases after it. The order of
    // the table therefore matters: the first row needs the `dst` made above, and the fifo row
    // first removes the link of the row before, which would otherwise be reported instead.
    std::function<void()> arrange;
    fs::path from, to;
    bool overwrite;
    std::string error;
  };
  const std::vector<Case> cases{
      {"existing destination", [] {}, dir / "src", dir / "dst", false,
       "file_conflict: The destination directory already exists (" + (dir / "dst").string() + ")"},
      {"destination file", [&] { write_file(dir / "file", ""); }, dir / "src", dir / "file", true,
       "type_conflict: The destination is not a regular directory (" + (dir / "file").string() + ")"},
      {"inside the source", [] {}, dir / "src", dir / "src" / "a" / "copy", false,
       "invalid_path: Source and destination directories cannot contain each other (" +
           (dir / "src" / "a" / "copy").string() + ")"},
      {"a link", [&] { fs::create_symlink(dir / "src" / "a", dir / "src" / "link"); }, dir / "src", dir / "out1", false,
       "unsupported_file: The directory contains symbolic links (link)"},
      {"a fifo",
       [&] {
         fs::remove(dir / "src" / "link");
         ::mkfifo((dir / "src" / "a" / "pipe").c_str(), 0600);
       },
       dir / "src", dir / "out2", false, "unsupported_file: The directory contains special files (a/pipe)"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto copied = copy_tree(c.from, c.to, c.overwrite);
    EXPECT_EQ(copied ? "" : copied.error().message(), c.error) << c.name;
  }
  for (const auto& name : tree_of(dir.path())) EXPECT_EQ(name.find(".tarno-"), std::string::npos) << name;
  // Both sources were refused for their content before anything appeared at the destination, so a
  // refused tree leaves no partial copy under its final name.
  EXPECT_FALSE(fs::exists(dir / "out1"));
  EXPECT_FALSE(fs::exists(dir / "out2"));
}

TEST_F(CopyEngine, ScanLimitsDepth) {
  fs::path deep = dir / "deep";
  // Runs 65 times, so the deepest directory is at level 65, one past the limit.
  for (int i = 0; i <= 64; ++i) deep /= "d";
  fs::create_directories(deep);
  // The file lies inside the directory at level 64 and stays for the second copy, which shows that
  // files in the deepest allowed directory are accepted.
  write_file(deep.parent_path() / "file-at-64", "");
  auto copied = copy_tree(dir / "deep", dir / "out", false);
  ASSERT_FALSE(copied);
  EXPECT_EQ(transfer_failure(copied.error())->code, "resource_limit");
  EXPECT_EQ(transfer_failure(copied.error())->message, "The directory exceeds 64 levels");
  // Taking away the level 65 directory is enough for the copy to succeed. It also proves that the
  // refused copy left no `out` behind, since without overwrite an existing destination would be
  // refused.
  fs::remove(deep);
  EXPECT_TRUE(copy_tree(dir / "deep", dir / "out", false));
}

TEST(RecoveryStamps, DueAfterSixtyWholeSeconds) {
  const auto now = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  struct Case {
    std::optional<milliseconds> ago;
    bool due;
  };
  // A stamp that was never set is due at once. After that the bound is inclusive: 59,999 ms still
  // counts as 59 seconds and is not due, 60,000 ms is.
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {milliseconds(59'000), false},
                                         {milliseconds(59'999), false},
                                         {milliseconds(60'000), true}}) {
    // The stamp is worked out from the same `now` that is passed in, so the time the test itself
    // takes cannot push 59,999 ms over the bound.
    std::optional<std::chrono::steady_clock::time_point> last;
    if (c.ago) last = now - *c.ago;
    EXPECT_EQ(service::file_access::recovery_due(last, now), c.due) << (c.ago ? c.ago->count() : -1);
  }
}

// Adds a control that shares its LiveInfo, token and permits with the test, so that a test can
// watch a question from outside and answer it while a coroutine waits.
class Decisions : public CopyEngine {
 protected:
  std::shared_ptr<LiveInfo> info = std::make_shared<LiveInfo>();
  // A single permit, so one try_acquire tells whether the control holds it.
  std::shared_ptr<kernel::Semaphore> permits = std::make_shared<kernel::Semaphore>(1);
  // Built from the two members above and the token of the base class, so it has to be declared
  // after them.
  std::shared_ptr<TransferControl> control = std::make_shared<TransferControl>(info, cancel, permits, nullptr);

  // Puts a conflict with version 1 straight into the progress, where resolve() looks for it. That
  // lets the answer checks run without a coroutine waiting in choose().
  void park(std::string source_kind, std::string destination_kind) {
    info->with([&](auto& i) {
      i.progress.pending_conflict =
          transfer_control::TransferConflict{1, "x", std::move(source_kind), std::move(destination_kind)};
    });
  }
};

TEST_F(Decisions, ResolveChecksTheAnswer) {
  struct Case {
    std::string choice, scope;
    std::optional<std::string> name;
    std::string destination_kind;
    std::string error;  // the message key, empty for success
  };
  // The new name may be neither "." nor "..", has at most 255 bytes here (256 is refused), and
  // holds no backslash or control character. U+0085 is a control character outside the ASCII
  // range, so testing for low byte values would miss it. "..." is an ordinary name, and skip
  // accepts an empty one. Overwriting a directory with a file is refused.
  const std::vector<Case> cases{
      {"maybe", "item", std::nullopt, "file", "core.invalid.conflict.decision.cfbd0855"},
      {"skip", "tree", std::nullopt, "file", "core.invalid.decision.scope.536485ee"},
      {"rename", "item", ".", "file", "core.the.new.name.must.be.a.d0637f0e"},
      {"rename", "item", "..", "file", "core.the.new.name.must.be.a.d0637f0e"},
      {"rename", "item", std::string(256, 'n'), "file", "core.the.new.name.must.be.a.d0637f0e"},
      {"rename", "item", "a\\b", "file", "core.the.new.name.must.be.a.d0637f0e"},
      {"rename", "item", "a\u0085b", "file", "core.the.new.name.must.be.a.d0637f0e"},
      {"overwrite", "item", std::nullopt, "directory", "core.different.types.and.links.cannot.be.441ca881"},
      {"rename", "item", std::string(255, 'n'), "file", ""},
      {"keep_both", "item", "...", "link_or_special", ""},
      {"skip", "item", "", "directory", ""},
  };
  for (const auto& c : cases) {
    park("file", c.destination_kind);
    auto resolved = control->resolve(1, c.choice, c.name, c.scope);
    // A refused answer carries its message key in the error's data, which is what the table
    // compares; the error code is not looked at here.
    EXPECT_EQ(resolved ? "" : resolved.error().data["i18n"]["key"].get<std::string>(), c.error) << c.choice;
    // A second answer to the same conflict finds none parked.
    if (resolved) {
      auto again = control->resolve(1, "skip", std::nullopt, "item");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code, "transfer_conflict");
      EXPECT_EQ(again.error().message, "The task has no pending conflict");
    }
    // A refused answer leaves the conflict parked, so it is cleared by hand before the next case
    // parks its own.
    info->with([](auto& i) { i.progress.pending_conflict.reset(); });
    // Reset the taken decision for the next case.
    control = std::make_shared<TransferControl>(info, cancel, permits, nullptr);
  }
}

TEST_F(Decisions, ParkedConflictGivesThePermitBackUntilAnswered) {
  // Takes the only permit, as a running transfer does, so that giving it back can be seen from
  // outside.
  ASSERT_TRUE(run(control->acquire()));
  EXPECT_FALSE(permits->try_acquire());
  // The coroutine takes its objects as parameters, not captures: parameters are copied into its
  // frame, while captures would live in the lambda object and need that to outlast the coroutine.
  auto flow = [](std::shared_ptr<TransferControl> control, std::shared_ptr<LiveInfo> info,
                 std::shared_ptr<kernel::Semaphore> permits) -> asio::awaitable<std::vector<std::string>> {
    using namespace tarno::kernel::awaitable_operators;
    std::vector<std::string> seen;
    // An awaitable does not start until it is awaited, so the question is asked only when both
    // sides are joined below.
    auto choosing = control->choose("a.txt", "file", "file");
    // Polls until the conflict shows up in the progress, the way a client would see it. Its
    // captures by reference are valid because the enclosing coroutine waits for it to finish.
    auto answering = [&]() -> asio::awaitable<void> {
      while (!info->snapshot().progress.pending_conflict) co_await kernel::sleep(std::chrono::milliseconds(5));
      const auto parked = *info->snapshot().progress.pending_conflict;
      seen.push_back(info->snapshot().progress.phase + " v" + std::to_string(parked.version));
      // The permit is free while the question waits.
      if (auto other = permits->try_acquire()) seen.push_back("permit free");
      // An answer names the version it was given for. One for another version is refused without
      // using up the conflict, as the right answer straight after it is still accepted.
      auto stale = control->resolve(parked.version + 1, "skip", std::nullopt, "item");
      seen.push_back(stale ? "stale accepted" : stale.error().message);
      // The scope "directory" makes the answer stand for later conflicts, which the second
      // choose() relies on: nobody would be there to answer it.
      auto resolved = control->resolve(parked.version, "overwrite", std::nullopt, "directory");
      seen.push_back(resolved ? "resolved" : resolved.error().message);
    };
    // Runs both sides together and goes on when both are done. If choose() never parked, the
    // polling side would not end and the test would hang here.
    auto decision = co_await (std::move(choosing) && answering());
    seen.push_back(decision ? std::string(transfer_control::policy_name(decision->choice))
                            : decision.error().message());
    // The directory answer now serves the next file pair at once.
    auto next = co_await control->choose("b.txt", "file", "file");
    seen.push_back(next ? std::string(transfer_control::policy_name(next->choice)) : "failed");
    seen.push_back(info->snapshot().progress.phase);
    co_return seen;
  };
  const auto seen = run(flow(control, info, permits));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"awaiting_decision v1", "permit free", "The conflict changed. Refresh the view.",
                                      "resolved", "overwrite", "overwrite", "copy"}));
  // Before choose() returned it took the permit back, so the transfer goes on copying under the
  // same limit as before the question.
  EXPECT_TRUE(control->holds_permit());

  // A directory pair is still parked; cancelling ends the wait.
  auto waiting = [](std::shared_ptr<TransferControl> control,
                    kernel::CancellationToken cancel) -> asio::awaitable<std::string> {
    using namespace tarno::kernel::awaitable_operators;
    auto stop = [cancel]() -> asio::awaitable<void> {
      // Gives choose() time to park the conflict first, so that the cancellation ends a real wait
      // and is not already in force when it starts.
      co_await kernel::sleep(std::chrono::milliseconds(50));
      cancel.cancel();
    };
    // The standing overwrite answer was given for a file pair and does not cover a directory
    // meeting a file, so this question has to wait again.
    auto chosen = co_await (control->choose("d", "directory", "file") && stop());
    co_return chosen ? "chosen" : chosen.error().message();
  };
  EXPECT_EQ(run(waiting(control, cancel)), "cancelled: Cancelled");
  // An answer that comes after the cancellation is refused, with the text for a changed conflict
  // and not the one for no pending conflict.
  auto late = control->resolve(2, "skip", std::nullopt, "item");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The conflict changed. Refresh the view.");
}

}  // namespace
}  // namespace tarno::core::files
