/*
 * Runs the file-backed and the in-memory secret store through one set of behaviour tests, then
 * checks what only the file store has: its location, permissions, damaged items and concurrent
 * writers. The fixtures point HOME at a temporary directory and unset XDG_DATA_HOME before a store
 * is used, so the tests stay away from the real user's secrets. The last tests cover the
 * process-wide store, which can be swapped for another, and the buffer type that carries a secret.
 * Environment and umask belong to the whole process, so a test that changes them has to put them
 * back.
 */
#include "tarno/platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "tarno/testing/temp_dir.hpp"

namespace tarno::platform {
namespace {

namespace fs = std::filesystem;

// Points the user's data home at a temporary directory for one test.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a pointer, so it must outlive the
  // object, as the string literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv or unsetenv can invalidate the pointer.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Objects for the same variable may be nested: they are destroyed in reverse order, so each puts
  // back what it found.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from set to an empty string and is
  // restored by unsetting it.
  std::optional<std::string> old_;
};

class IsolatedHome : public ::testing::Test {
 protected:
  // Must stay the first member: the initializer of home uses it, and reverse destruction restores
  // the environment before the directory goes.
  testing::TempDir temp;
  ScopedEnv home{"HOME", (temp / "home").c_str()};
  // Unset so that the store falls back to .local/share under the temporary HOME, whatever the
  // caller's environment holds.
  ScopedEnv xdg{"XDG_DATA_HOME", nullptr};

  fs::path store_dir() const { return temp / "home/.local/share/tarno/keychain/app.tarno.credentials"; }
  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky. If stat fails, the zeroed struct gives 0 and the expectation above has already
    // reported it.
    return info.st_mode & 07777;
  }
};

// Behaviour every store shares, run against both.
class AnyStore : public IsolatedHome, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam())
      store = std::make_unique<FileSecretStore>();
    else
      store = std::make_unique<MemorySecretStore>();
  }
  std::unique_ptr<SecretStore> store;
};

TEST_P(AnyStore, PutGetReplaceRemove) {
  // These names would break a store that used them directly as file names: they contain slashes,
  // end in "/..", are empty, or run to 4003 characters, far beyond the usual limit of 255 for one
  // name.
  const std::string accounts[] = {
      "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
      "adb:/Users/someone/Library/Application Support/Tarno",
      "sync-login:q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJ+/8=",
      std::string(4000, 'a') + "/..",
      "",
  };
  for (const auto& account : accounts) {
    SCOPED_TRACE(account.substr(0, 60));
    // Each account goes through its whole life: missing, created, replaced, removed, and removed
    // once more. It ends absent, so the accounts do not affect one another.
    auto missing = store->get(account);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SecretErrorKind::not_found);

    ASSERT_TRUE(store->put(account, "first"));
    auto first = store->get(account);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "first");

    ASSERT_TRUE(store->put(account, "second, longer \xC3\xA9"));
    EXPECT_EQ(store->get(account).value(), "second, longer \xC3\xA9");

    ASSERT_TRUE(store->remove(account));
    EXPECT_EQ(store->get(account).error().kind, SecretErrorKind::not_found);
    EXPECT_TRUE(store->remove(account)) << "removing a missing item succeeds";
  }
}

// The names differ only in punctuation or letter case, so a store that replaced separators or
// folded case would merge them.
TEST_P(AnyStore, AccountsAreKeptApart) {
  ASSERT_TRUE(store->put("a:b", "one"));
  ASSERT_TRUE(store->put("a/b", "two"));
  ASSERT_TRUE(store->put("A:B", "three"));
  EXPECT_EQ(store->get("a:b").value(), "one");
  EXPECT_EQ(store->get("a/b").value(), "two");
  EXPECT_EQ(store->get("A:B").value(), "three");
  ASSERT_TRUE(store->remove("a/b"));
  EXPECT_EQ(store->get("a:b").value(), "one");
}

// Writing accepts any bytes; the check happens on reading, so the put succeeds even in the invalid
// cases.
TEST_P(AnyStore, SecretsMustBeUtf8WhenRead) {
  struct Case {
    std::string secret;
    bool valid;
  };
  // The valid cases include an embedded NUL and the highest code point, the invalid ones the value
  // just above it. Overlong forms and surrogates are well-shaped byte sequences that UTF-8 still
  // forbids, so counting continuation bytes is not enough.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x80\xAF", false},                         // overlong '/'
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xE2\x82", false},                             // truncated
      {"\x80", false},                                 // lone continuation
      {"ok\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.secret));
    ASSERT_TRUE(store->put("account", c.secret));
    auto got = store->get("account");
    if (c.valid) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.secret);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, SecretErrorKind::failed);
      // The error message must not repeat the secret, since messages tend to end up in logs.
      EXPECT_EQ(got.error().message.find(c.secret), std::string::npos);
    }
  }
}

TEST_P(AnyStore, ListsTheAccountsThatBeginWithAPrefixInByteOrder) {
  EXPECT_EQ(store->accounts("sync-token:").value(), std::vector<std::string>{});
  for (const std::string& account :
       std::vector<std::string>{"sync-token:b", "sync-token:sandbox:a", "sync-token:", "sync-key:a", "sync-tokens",
                                "Sync-token:a", "sync-token:\xC3\xA9", "sync-token:" + std::string(300, 'y'), "a"})
    ASSERT_TRUE(store->put(account, "secret"));
  // Order is by unsigned byte: b, s and y come before the accented letter, whose first byte is
  // 0xC3. The account equal to the prefix is included, while "sync-tokens" lacks the colon and
  // "Sync-token:a" differs in case.
  EXPECT_EQ(store->accounts("sync-token:").value(),
            (std::vector<std::string>{"sync-token:", "sync-token:b", "sync-token:sandbox:a",
                                      "sync-token:" + std::string(300, 'y'), "sync-token:\xC3\xA9"}));
  EXPECT_EQ(store->accounts("sync-key:").value(), std::vector<std::string>{"sync-key:a"});
  EXPECT_EQ(store->accounts("none:").value(), std::vector<std::string>{});
  // The empty prefix matches all nine accounts stored above.
  EXPECT_EQ(store->accounts("").value().size(), 9u);
  ASSERT_TRUE(store->remove("sync-token:b"));
  EXPECT_EQ(store->accounts("sync-token:b").value(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stores, AnyStore, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

using FileStore = IsolatedHome;

TEST_F(FileStore, OwnerOnlyFilesUnderTheUsersDataHome) {
  ::umask(0022);
  FileSecretStore store;
  ASSERT_TRUE(store.put("identity:1", "hunter2"));
  EXPECT_EQ(mode_of(store_dir()), 0700u);
  EXPECT_EQ(mode_of(temp / "home/.local/share/tarno"), 0700u);

  std::vector<fs::path> files;
  // The single entry must be the item itself, so a temporary file used for writing has to be gone
  // once put returns.
  for (const auto& entry : fs::directory_iterator(store_dir())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << "no temporary file is left behind";
  const auto name = files[0].filename().string();
  // File names are 64 lower-case hex digits, whatever the length or characters of the account.
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(files[0]), 0600u);

  ::umask(0277);
  // Under the umask 0277, set just above, a file created with mode 0600 would come out as 0400.
  // Finding 0600 shows that the result does not depend on the umask.
  ASSERT_TRUE(store.put("identity:1", "again"));
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(store.get("identity:1").value(), "again");
  ::umask(0022);
}

TEST_F(FileStore, ALooseDirectoryIsTightened) {
  fs::create_directories(store_dir());
  // The directory already exists with mode 0777, so creating it with the right mode is not enough;
  // put must correct it.
  fs::permissions(store_dir(), fs::perms::all);
  ASSERT_TRUE(FileSecretStore().put("a", "b"));
  EXPECT_EQ(mode_of(store_dir()), 0700u);
}

TEST_F(FileStore, DataHomeFollowsTheEnvironment) {
  struct Case {
    const char* xdg;  // nullptr: unset
    fs::path expected;
  };
  // Kept in a named string because the table holds a pointer into it.
  const std::string xdg_dir = (temp / "xdg").string();
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require, and gives the
  // same place as an unset one.
  const Case cases[] = {
      {nullptr, temp / "home/.local/share/tarno/keychain/app.tarno.credentials"},
      {xdg_dir.c_str(), temp / "xdg/tarno/keychain/app.tarno.credentials"},
      {"relative/ignored", temp / "home/.local/share/tarno/keychain/app.tarno.credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    // Hides the effect of the fixture's own setting for one round and restores it at the end of
    // the loop body.
    ScopedEnv xdg_home("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(user_secret_directory(), c.expected);
    FileSecretStore store;
    ASSERT_TRUE(store.put("where", "here"));
    EXPECT_TRUE(fs::exists(c.expected));
    // A store given the expected directory explicitly finds the item, so the default store really
    // wrote there.
    EXPECT_EQ(FileSecretStore(c.expected).get("where").value(), "here");
    // The first and last cases share a directory, so the item is removed between rounds.
    ASSERT_TRUE(store.remove("where"));
  }
}

TEST_F(FileStore, AnItemFileUnderAnotherAccountsNameIsDamaged) {
  FileSecretStore store;
  ASSERT_TRUE(store.put("first", "one"));
  ASSERT_TRUE(store.put("second", "two"));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(store_dir())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  // The copy is intact as a file, but its name belongs to one account and its content to the
  // other.
  fs::copy_file(files[0], files[1], fs::copy_options::overwrite_existing);
  // One of the two now holds the other's account.
  const bool first_ok = store.get("first").has_value();
  const bool second_ok = store.get("second").has_value();
  // Directory order is unspecified, so either account may be the damaged one; the test only
  // requires that exactly one still reads.
  EXPECT_NE(first_ok, second_ok);
  auto damaged = first_ok ? store.get("second") : store.get("first");
  EXPECT_EQ(damaged.error().kind, SecretErrorKind::failed);

  std::ofstream(files[0], std::ios::trunc) << "garbage";
  std::ofstream(files[1], std::ios::trunc) << "garbage";
  EXPECT_EQ(store.get("first").error().kind, SecretErrorKind::failed);
}

// Only files this store wrote, under their own account's name, are items;
// the listing passes over the rest as get() would.
TEST_F(FileStore, TheListingPassesOverFilesThatAreNoItems) {
  FileSecretStore store;
  // Listing before any put gives an empty result rather than an error, and must not create the
  // directories.
  EXPECT_EQ(store.accounts("").value(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(temp / "home/.local"));
  ASSERT_TRUE(store.put("sync-token:kept", "one"));
  ASSERT_TRUE(store.put("sync-token:moved", "two"));
  ASSERT_TRUE(store.put("sync-token:cut", "three"));
  // Finds an item by content, because its file name does not show the account. The account stands
  // at the start of a line in the file, hence the newline in the search; an empty path means no
  // file matched.
  const auto file_of = [&](const std::string& account) {
    for (const auto& entry : fs::directory_iterator(store_dir())) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (content.find("\n" + account) != std::string::npos) return entry.path();
    }
    return fs::path();
  };
  // Both paths are looked up before the files are altered, while their content can still be
  // matched.
  const fs::path moved = file_of("sync-token:moved");
  const fs::path cut = file_of("sync-token:cut");
  ASSERT_FALSE(moved.empty());
  ASSERT_FALSE(cut.empty());
  // Under another item's name, cut short inside the account, a temporary
  // file, a link, a directory and a FIFO, each with an item's name.
  fs::rename(moved, store_dir() / std::string(64, 'a'));
  { std::ofstream(cut, std::ios::trunc) << "tarno-keychain-item 1\n14\nsync-tok"; }
  fs::copy_file(file_of("sync-token:kept"), store_dir() / ("." + std::string(64, 'b') + ".0011223344556677.tmp"));
  fs::create_symlink(file_of("sync-token:kept"), store_dir() / std::string(64, 'c'));
  fs::create_directory(store_dir() / std::string(64, 'd'));
  // Opening a FIFO for reading normally blocks until a writer appears, so a listing that opened
  // every entry that way would hang here.
  ASSERT_EQ(::mkfifo((store_dir() / std::string(64, 'e')).c_str(), 0600), 0);
  EXPECT_EQ(store.accounts("sync-token:").value(), std::vector<std::string>{"sync-token:kept"});
}

// Two child processes and four threads overwrite one item while another thread keeps reading it.
// Every read must give one complete value, so a put has to replace the item as a whole.
TEST_F(FileStore, ConcurrentWritersNeverLeaveAMixedSecret) {
  FileSecretStore store;
  // Secrets long enough that a torn write would be visible.
  std::vector<std::string> values;
  // Each value is a single letter repeated 20000 times, so a mix of two writes matches none of the
  // allowed values.
  for (char c : std::string("abcdefgh")) values.push_back(std::string(20000, c));
  const std::set<std::string> allowed(values.begin(), values.end());
  // The item exists before the race begins, so the reader can count a missing item as a failure.
  ASSERT_TRUE(store.put("shared", values[0]));

  // Other processes write the same item at the same time. They are forked
  // before any thread starts, so that no lock is inherited held, and wait for
  // a byte on the pipe to begin.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char byte;
      ::close(go[1]);
      // The child has closed its copy of the write end. If the parent ends without writing, read
      // returns 0 and the child exits with 2 instead of waiting forever.
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      FileSecretStore child;
      // The exit status carries the result, since a failed expectation in the child would not
      // reach the parent's test run. Leaving through _exit also skips the fixture's destructors,
      // so the child does not clean up the directory still in use.
      int failures = 0;
      for (int i = 0; i < 50; ++i)
        if (!child.put("shared", values[(p * 3 + i) % values.size()])) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);

  std::atomic<bool> stop{false};
  // Threads count failures here, and the test checks the total after they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The offset t starts each thread at a different value, so the writers compete with
        // different contents.
        if (!store.put("shared", values[(t + i) % values.size()])) ++bad;
        // A second item per thread checks that writes to other items in the same directory do not
        // disturb each other.
        if (!store.put("own:" + std::to_string(t), values[t])) ++bad;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto got = store.get("shared");
      if (!got || !allowed.contains(std::string(got->view()))) ++bad;
    }
  });
  // One byte for each child: each reads exactly one, so both are released together.
  EXPECT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);

  for (auto& thread : threads) thread.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Set only after the writing threads and both children have finished, so the reader watches the
  // whole race.
  stop = true;
  reader.join();

  EXPECT_EQ(bad.load(), 0);
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(store.get("own:" + std::to_string(t)).value(), values[t]);
  // Temporary files have names that begin with a dot; none may remain once all writers are done.
  for (const auto& entry : fs::directory_iterator(store_dir()))
    EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary file left: " << entry.path();
}

TEST_F(FileStore, GetAndRemoveBeforeAnyPutCreateNothing) {
  FileSecretStore store;
  EXPECT_EQ(store.get("x").error().kind, SecretErrorKind::not_found);
  EXPECT_TRUE(store.remove("x"));
  EXPECT_FALSE(fs::exists(temp / "home/.local"));
}

TEST_F(FileStore, AnUnusableItemIsAFailureNotNotFound) {
  FileSecretStore store;
  ASSERT_TRUE(store.put("x", "y"));
  // The store holds one item, so the first directory entry is its file.
  const auto item = fs::directory_iterator(store_dir())->path();
  fs::remove(item);
  // A directory under the item's name can be neither read as an item, replaced by a file nor
  // unlinked. All three calls must report failed, because not_found would tell the caller that no
  // secret was ever stored.
  fs::create_directory(item);
  EXPECT_EQ(store.get("x").error().kind, SecretErrorKind::failed);
  EXPECT_EQ(store.put("x", "z").error().kind, SecretErrorKind::failed);
  EXPECT_EQ(store.remove("x").error().kind, SecretErrorKind::failed);

  // A file where the directory belongs.
  fs::remove_all(store_dir());
  // The stream creates an empty regular file, so paths to items now lead through something that is
  // not a directory. That too must not pass for a missing item.
  std::ofstream(store_dir()) << "";
  EXPECT_EQ(store.put("x", "y").error().kind, SecretErrorKind::failed);
  EXPECT_EQ(store.get("x").error().kind, SecretErrorKind::failed);
}

TEST_F(FileStore, TheProcessStoreIsTheUsersUnlessReplaced) {
  ASSERT_TRUE(secret_store().put("process", "file"));
  EXPECT_EQ(FileSecretStore().get("process").value(), "file");

  auto memory = std::make_shared<MemorySecretStore>();
  // The call returns the earlier replacement, and null here means there was none. The test keeps
  // its own shared pointer, so it can look into the memory store directly.
  auto previous = set_secret_store_for_testing(memory);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(secret_store().get("process").error().kind, SecretErrorKind::not_found);
  ASSERT_TRUE(secret_store().put("process", "memory"));
  EXPECT_EQ(memory->get("process").value(), "memory");

  EXPECT_EQ(set_secret_store_for_testing(nullptr), memory);
  // Passing null brought the user's store back, and its item still reads "file": the put made
  // during the replacement went only to memory.
  EXPECT_EQ(secret_store().get("process").value(), "file");
}

TEST(SecretBuffer, CopiesAndMovesKeepTheBytes) {
  // The explicit length of 8 includes the NUL and the x after it, so treating the bytes as a C
  // string would lose the end.
  SecretBuffer a(std::string_view("s3cret\0x", 8));
  SecretBuffer b = a;
  EXPECT_EQ(b, a);
  // A copy owns separate memory, so clearing or moving one buffer leaves the other whole, as the
  // size of b confirms at the end.
  EXPECT_NE(b.data(), a.data());
  SecretBuffer c = std::move(a);
  EXPECT_EQ(c.view(), std::string_view("s3cret\0x", 8));
  // The moved-from buffer must be empty, so that no second copy of the secret stays behind in it.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(b.size(), 8u);
}

}  // namespace
}  // namespace tarno::platform
