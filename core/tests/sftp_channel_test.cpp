// The SFTP view of a real connection to OpenSSH's sshd on loopback: its
// opening and probing, bounded listings, pipelined block reads, the
// server's errors, and handles closed on every path (counted in the
// server's own log of opens and closes).
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/use_awaitable.hpp>

#include "ssh_connect_test/world.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::testing {
namespace {

namespace asio = boost::asio;
namespace sftp = core::sftp;
using core::sftp::RemoteFiles;
using core::sftp::SftpHandle;

// An SFTP server that logs every open and close of a handle (its VERBOSE
// level) to `log`; the forced command runs through the login shell, which
// does the redirection.
std::vector<std::string> logging_server(const std::filesystem::path& log) {
  // -e makes the server log to standard error, which 2>> appends to the file. ForceCommand covers
  // the subsystem request too, so each SFTP session on this sshd goes through the logging server.
  return {"ForceCommand /usr/lib/openssh/sftp-server -e -l VERBOSE 2>>" + log.string()};
}

// Keeps the connection together with the view on it, so that both live as long as the test.
struct Connected {
  std::shared_ptr<ssh::SshConnection> connection;
  std::shared_ptr<RemoteFiles> files;
};

// Turns the errors of connecting and of opening the view into plain text for the assertions.
// Without a host it uses the world's own profile for this sshd; a secret goes along for password
// login.
std::expected<Connected, std::string> open_files(SshWorld& world, const Sshd& sshd,
                                                 std::optional<protocol::HostProfile> host = std::nullopt,
                                                 std::optional<std::string> secret = std::nullopt) {
  auto connected = world.connect_trusting(host ? *host : world.host(sshd), secret);
  if (!connected) return std::unexpected(connected.error().debug());
  auto files = world.run(sftp::files(*connected));
  if (!files) return std::unexpected(files.error().message());
  return Connected{*connected, *files};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the server
  // sees the whole file afterwards.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Opens and closes the server logged so far, as (opens, closes) of files
// and directories together.
std::pair<int, int> handle_counts(const std::filesystem::path& path) {
  // A log that does not exist yet gives no lines and so the counts 0 and 0.
  std::ifstream in(path);
  std::pair<int, int> counts;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("open \"") || line.starts_with("opendir \"")) ++counts.first;
    if (line.starts_with("close \"") || line.starts_with("closedir \"")) ++counts.second;
  }
  return counts;
}

// Waits until every handle the server opened was closed again (the closes
// of background tasks arrive a little later); the last counts.
std::pair<int, int> settled_counts(const std::filesystem::path& log) {
  auto counts = handle_counts(log);
  // 100 rounds of 50 ms give the closes about five seconds. Counts that still differ then are
  // returned as they are, for the caller's check to fail on.
  for (int i = 0; i < 100 && counts.first != counts.second; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    counts = handle_counts(log);
  }
  return counts;
}

TEST(SftpChannel, OpensOnceProbesTheServerAndPublishes) {
  SshWorld world;
  world.shared->events = std::make_shared<core::events::ResourceEvents>();
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connection = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connection) << connection.error().debug();
  const auto before = world.shared->events->versions().connections;

  // Two first callers at once: one opening, one view, and each of them
  // publishes because each found no view when it began.
  auto both = world.run([](std::shared_ptr<ssh::SshConnection> c)
                            -> asio::awaitable<std::pair<std::shared_ptr<RemoteFiles>, std::shared_ptr<RemoteFiles>>> {
    using namespace tarno::kernel::awaitable_operators;
    // An asio awaitable does not run until it is awaited, so both calls start together in the &&
    // below and neither finds a view made by the other.
    auto first = sftp::files(c);
    auto second = sftp::files(c);
    auto [a, b] = co_await (std::move(first) && std::move(second));
    co_return std::pair{a ? *a : nullptr, b ? *b : nullptr};
  }(*connection));
  ASSERT_TRUE(both.first);
  EXPECT_EQ(both.first, both.second);
  EXPECT_EQ(world.shared->events->versions().connections, before + 2);

  // Later calls get the same view and publish nothing.
  auto again = world.run(sftp::files(*connection));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, both.first);
  EXPECT_EQ(world.shared->events->versions().connections, before + 2);

  // OpenSSH announces both extensions; its read limit is above 32 KiB.
  const auto& files = *both.first;
  EXPECT_NE(files.sftp(), files.raw());
  EXPECT_EQ(files.depth(), 4u);
  // The block stays at 32768 bytes although the server would allow longer reads.
  EXPECT_EQ(files.block(), 32768u);
  EXPECT_TRUE(files.posix_rename());
  auto limits = files.raw()->limits();
  ASSERT_TRUE(limits);
  EXPECT_GT(limits->max_read_length, 32768u);
  EXPECT_GT(limits->max_packet_length, 0u);
  EXPECT_TRUE(files.sftp()->limits());
}

TEST(SftpChannel, SingleRequestsOnTheServer) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto opened = open_files(world, **sshd);
  ASSERT_TRUE(opened) << opened.error();
  const auto base = world.dir.path().string();
  auto& s = *opened->files->sftp();

  // ASSERT_ macros contain a plain return, which a coroutine may not have. The checks here are
  // therefore EXPECT_, with an explicit co_return where the next step needs the result.
  auto steps = [&]() -> asio::awaitable<void> {
    auto made = s.mkdir(base + "/d");
    EXPECT_TRUE(co_await std::move(made));
    auto opening = s.open(base + "/d/f", sftp::kWrite | sftp::kCreate | sftp::kExclusive);
    auto handle = co_await std::move(opening);
    EXPECT_TRUE(handle);
    if (!handle) co_return;
    auto writing = s.write(*handle, 0, "hello");
    EXPECT_TRUE(co_await std::move(writing));
    auto fstat = s.fstat(*handle);
    auto attrs = co_await std::move(fstat);
    EXPECT_TRUE(attrs && attrs->size == 5u && attrs->is_regular());
    auto closing = s.close(*handle);
    EXPECT_TRUE(co_await std::move(closing));

    // Creating it again is refused: EXCL.
    auto twice = s.open(base + "/d/f", sftp::kWrite | sftp::kCreate | sftp::kExclusive);
    auto refused = co_await std::move(twice);
    EXPECT_TRUE(!refused && refused.error().kind == sftp::ErrorKind::status);

    // The link's own path comes first, the target second. The relative target is stored as given,
    // so readlink returns f and not a full path.
    auto linking = s.symlink(base + "/d/l", "f");
    EXPECT_TRUE(co_await std::move(linking));
    auto reading_link = s.readlink(base + "/d/l");
    auto target = co_await std::move(reading_link);
    EXPECT_EQ(target.value_or(""), "f");
    auto lstat = s.lstat(base + "/d/l");
    auto link_attrs = co_await std::move(lstat);
    EXPECT_TRUE(link_attrs && link_attrs->is_symlink());
    auto stat = s.stat(base + "/d/l");
    auto followed = co_await std::move(stat);
    EXPECT_TRUE(followed && followed->is_regular() && followed->size == 5u);

    sftp::Attributes mode;
    mode.permissions = 0600;
    auto setting = s.setstat(base + "/d/f", mode);
    EXPECT_TRUE(co_await std::move(setting));
    auto resolving = s.realpath(base + "/d/../d/f");
    auto real = co_await std::move(resolving);
    // Compared with the canonical path and not with base itself, because the temporary directory
    // may lie behind a link, which realpath resolves as well.
    EXPECT_EQ(real.value_or(""), std::filesystem::canonical(base + "/d/f").string());

    // A plain rename refuses an existing name; posix-rename replaces it.
    write_file(base + "/d/g", "other");
    // The refused rename must leave g in place, since the replacing rename next needs it as its
    // source.
    auto plain = s.rename(base + "/d/g", base + "/d/f");
    auto plain_result = co_await std::move(plain);
    EXPECT_TRUE(!plain_result && plain_result.error().kind == sftp::ErrorKind::status);
    auto replacing = s.posix_rename(base + "/d/g", base + "/d/f");
    EXPECT_TRUE(co_await std::move(replacing));

    auto present = s.exists(base + "/d/f");
    EXPECT_EQ(co_await std::move(present), true);
    // g moved away with the rename. A missing path is a false answer here, not an error.
    auto absent = s.exists(base + "/d/g");
    EXPECT_EQ(co_await std::move(absent), false);

    // rmdir takes only an empty directory, so the file and the link go first. By its turn the link
    // dangles, and remove deletes the link itself without following it.
    for (const auto* name : {"/d/f", "/d/l"}) {
      auto removing = s.remove(base + name);
      EXPECT_TRUE(co_await std::move(removing)) << name;
    }
    auto removing_dir = s.rmdir(base + "/d");
    EXPECT_TRUE(co_await std::move(removing_dir));
  };
  world.run(steps());
  EXPECT_FALSE(std::filesystem::exists(base + "/d"));
  EXPECT_EQ(opened->files->sftp()->open_handles(), 0u);
  std::ifstream check(base + "/d/f");
  EXPECT_FALSE(check.good());
}

TEST(SftpChannel, ListsTenThousandEntriesAndRefusesOneMore) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto opened = open_files(world, **sshd);
  ASSERT_TRUE(opened) << opened.error();
  const auto dir = world.dir.path() / "many";
  std::filesystem::create_directory(dir);
  for (int i = 0; i < 10'000; ++i) {
    const auto path = dir / ("entry-" + std::to_string(i));
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
  }

  // Given with trailing slashes, the paths still get exactly one.
  auto listed = world.run(opened->files->list_bounded(dir.string() + "//"));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 10'000u);
  // A set drops duplicates, so a size of 10,000 shows that no entry was delivered twice.
  std::set<std::string> names;
  for (const auto& e : *listed) {
    names.insert(e.name);
    EXPECT_EQ(e.path, dir.string() + "/" + e.name);
    EXPECT_FALSE(e.is_dir);
    // 0100000 marks a regular file and 0644 is the mode given to open; this needs a umask that
    // clears none of those bits, such as 022.
    EXPECT_EQ(e.permissions, 0100644u);
    EXPECT_TRUE(e.modified);
    EXPECT_FALSE(e.created);
  }
  EXPECT_EQ(names.size(), 10'000u);
  // The server lists these two as well, which makes 10,002 names on the wire. They are left out
  // and do not count against the limit, or the exact 10,000 above would have been refused.
  EXPECT_FALSE(names.count(".") || names.count(".."));

  ::close(::open((dir / "one-more").c_str(), O_CREAT | O_WRONLY, 0644));
  // With 10,001 entries the call fails as a whole; it does not return a shortened list.
  auto over = world.run(opened->files->list_bounded(dir.string()));
  ASSERT_FALSE(over);
  ASSERT_TRUE(over.error().localized);
  EXPECT_EQ(over.error().localized->key, "core.the.directory.exceeds.10.000.items.5a000402");
  EXPECT_EQ(over.error().message, "The directory exceeds 10,000 items or the 4 MiB file name budget");
}

TEST(SftpChannel, EntryKindsFromTheFileTypeField) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto opened = open_files(world, **sshd);
  ASSERT_TRUE(opened) << opened.error();
  const auto dir = world.dir.path() / "kinds";
  std::filesystem::create_directory(dir);
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "file", "12345");
  // The link points at a directory, yet its entry below is no directory: the listing describes the
  // link and does not follow it.
  std::filesystem::create_symlink("sub", dir / "link");
  // A socket shares the directory bit of its mode but is none.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "sock").string();
  // sun_path is a short array of fixed size. The strict comparison leaves a byte for the zero that
  // strcpy adds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  auto listed = world.run(opened->files->list_bounded(dir.string()));
  ASSERT_TRUE(listed) << listed.error().message;
  std::map<std::string, protocol::FileEntry> by_name;
  for (const auto& e : *listed) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_FALSE(by_name["sub"].is_symlink);
  EXPECT_FALSE(by_name["link"].is_dir);
  EXPECT_TRUE(by_name["link"].is_symlink);
  EXPECT_FALSE(by_name["file"].is_dir);
  EXPECT_EQ(by_name["file"].size, 5u);
  EXPECT_FALSE(by_name["sock"].is_dir);
  EXPECT_FALSE(by_name["sock"].is_symlink);
  // The mask 0170000 cuts out the file type. A socket is 0140000 and a directory 0040000, so a
  // test of the directory bit alone would take the socket for a directory; the whole field has to
  // be compared.
  EXPECT_EQ(*by_name["sock"].permissions & 0170000, 0140000u);

  // The root: "/" and the name.
  auto root = world.run(opened->files->list_bounded("/"));
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_FALSE(root->empty());
  // Joining directory, slash and name without a case for the root would give //etc instead of
  // /etc.
  for (const auto& e : *root) EXPECT_EQ(e.path, "/" + e.name);
}

TEST(SftpChannel, Reads256MiBThroughPipelinedBlocks) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto opened = open_files(world, **sshd);
  ASSERT_TRUE(opened) << opened.error();
  // Bytes that differ from block to block, so that a block out of place or
  // read twice changes the digest.
  const std::uint64_t size = 256ull << 20;
  const auto path = world.dir.path() / "big";
  std::string expected_digest;
  {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::string chunk(1 << 20, '\0');
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // The expected digest comes from the chunk in memory, so it does not depend on reading the
      // file back.
      EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    expected_digest.assign(reinterpret_cast<char*>(digest), length);
    // Buffered bytes may fail to reach the disk as late as the close, so good() is asked after it.
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write the test file (disk full?)";
  }
  ASSERT_EQ(std::filesystem::file_size(path), size);

  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // frame while it is suspended.
  auto read_all = [](std::shared_ptr<RemoteFiles> files, std::string path,
                     std::uint64_t size) -> asio::awaitable<std::expected<std::string, std::string>> {
    auto opening = files->open_positional(path);
    auto handle = co_await std::move(opening);
    if (!handle) co_return std::unexpected(handle.error().message);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::uint64_t total = 0;
    {
      // The inner scope destroys the reader before the handle it reads from is closed.
      core::sftp::BlockReader reader(*handle, size, files->block(), 8);
      for (;;) {
        auto reading = reader.next();
        auto block = co_await std::move(reading);
        if (!block) {
          // The context is a plain pointer, so this early way out has to free it itself.
          EVP_MD_CTX_free(ctx);
          co_return std::unexpected(block.error().message);
        }
        // An empty block is the end of the file, not an error.
        if (block->empty()) break;
        total += block->size();
        EVP_DigestUpdate(ctx, block->data(), block->size());
      }
    }
    auto closing = handle->close();
    co_await std::move(closing);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    if (total != size) co_return std::unexpected("read " + std::to_string(total) + " bytes");
    co_return std::string(reinterpret_cast<char*>(digest), length);
  };
  auto digest = world.run(read_all(opened->files, path.string(), size));
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_TRUE(*digest == expected_digest);
  EXPECT_EQ(opened->files->raw()->open_handles(), 0u);
}

TEST(SftpChannel, BlockReadsOfExactLengthsAndTheEndOfTheFile) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto opened = open_files(world, **sshd);
  ASSERT_TRUE(opened) << opened.error();
  std::string content;
  // The letters repeat from A to Z, so position 10 holds K and position 59 holds H, because 59 %
  // 26 = 7.
  for (int i = 0; i < 60; ++i) content += static_cast<char>('A' + i % 26);
  write_file(world.dir.path() / "sixty", content);

  // read_block gives all the bytes asked for or none: 100 bytes from the start of 60 fail and do
  // not come back as 60. {59, 1} is the last byte there is, {60, 1} lies just past it.
  struct Case {
    std::uint64_t offset, length;
    std::optional<std::string> bytes;  // none: unexpected end of file
  } cases[] = {
      {0, 60, content},       {10, 5, content.substr(10, 5)}, {59, 1, content.substr(59)},
      {0, 100, std::nullopt}, {60, 1, std::nullopt},
  };
  // The coroutine uses c by reference; world.run finishes before the loop moves on, so it stays
  // valid.
  auto run = [&](const Case& c) -> asio::awaitable<void> {
    auto opening = opened->files->open_positional((world.dir.path() / "sixty").string());
    auto handle = co_await std::move(opening);
    EXPECT_TRUE(handle);
    if (!handle) co_return;
    auto reading = handle->read_block(c.offset, c.length);
    auto block = co_await std::move(reading);
    if (c.bytes) {
      EXPECT_EQ(block.value_or("<error>"), *c.bytes) << c.offset << "+" << c.length;
    } else {
      EXPECT_FALSE(block) << c.offset << "+" << c.length;
      if (!block) {
        EXPECT_EQ(block.error().kind, sftp::ErrorKind::unexpected_eof);
        EXPECT_EQ(block.error().message, "unexpected end of file");
      }
    }
    auto closing = handle->close();
    co_await std::move(closing);
  };
  for (const auto& c : cases) world.run(run(c));

  // Beyond the server's read limit the request is refused before it is sent.
  auto limits = opened->files->raw()->limits();
  ASSERT_TRUE(limits);
  auto too_long = [&]() -> asio::awaitable<std::expected<std::optional<std::string>, sftp::Error>> {
    auto opening = opened->files->open_positional((world.dir.path() / "sixty").string());
    auto handle = co_await std::move(opening);
    // One more than the announced limit is the smallest length that must be refused.
    auto reading =
        opened->files->raw()->read(handle->handle(), 0, static_cast<std::uint32_t>(limits->max_read_length + 1));
    auto out = co_await std::move(reading);
    auto closing = handle->close();
    co_await std::move(closing);
    co_return out;
  };
  auto refused = world.run(too_long());
  ASSERT_FALSE(refused);
  // limit and not status, as no server answer is involved.
  EXPECT_EQ(refused.error().kind, sftp::ErrorKind::limit);
  EXPECT_EQ(refused.error().message, "read limit reached");
}

TEST(SftpChannel, ServerErrorsWithTheirTexts) {
  SshWorld world;
  auto sshd = world.server({"PasswordAuthentication yes"});
  SKIP_WITHOUT(sshd);
  auto user = LocalUser::create(world.dir.path());
  // Where a local user cannot be created the test is skipped and does not fail.
  if (!user) GTEST_SKIP() << "no local user: " << user.error();
  auto host = world.host(**sshd, "target", "password");
  host.username = (*user)->name();
  auto opened = open_files(world, **sshd, host, (*user)->password());
  ASSERT_TRUE(opened) << opened.error();
  // Root's own file, readable by nobody else; and the directory the test
  // user may not enter.
  const auto secret = world.dir.path() / "secret";
  write_file(secret, "x");
  ::chmod(secret.c_str(), 0600);
  // Only its owner may enter this directory. The world's own directory is opened to everybody with
  // 0755, as the user must get through it: otherwise the missing path would be answered with a
  // denial instead of No such file.
  const auto closed_dir = world.dir.path() / "closed";
  std::filesystem::create_directory(closed_dir);
  ::chmod(closed_dir.c_str(), 0700);
  ::chmod(world.dir.path().c_str(), 0755);

  // call makes a new awaitable when it is the case's turn; an awaitable can be awaited only once,
  // so it is not stored itself.
  struct Case {
    const char* what;
    std::function<asio::awaitable<std::expected<void, sftp::Error>>()> call;
    std::uint32_t status;
    std::string text;
  };
  auto& files = *opened->files;
  // The three helpers drop the results of different calls and keep the error, so that one loop can
  // check them all.
  auto opening = [&](std::string path) -> asio::awaitable<std::expected<void, sftp::Error>> {
    auto open = files.open_positional(path);
    auto handle = co_await std::move(open);
    if (!handle) co_return std::unexpected(handle.error());
    co_return std::expected<void, sftp::Error>();
  };
  auto listing = [&](std::string path) -> asio::awaitable<std::expected<void, sftp::Error>> {
    auto list = files.list_bounded(path);
    auto entries = co_await std::move(list);
    if (!entries) co_return std::unexpected(entries.error());
    co_return std::expected<void, sftp::Error>();
  };
  auto stating = [&](std::string path) -> asio::awaitable<std::expected<void, sftp::Error>> {
    auto stat = files.sftp()->stat(path);
    auto attrs = co_await std::move(stat);
    if (!attrs) co_return std::unexpected(attrs.error());
    co_return std::expected<void, sftp::Error>();
  };
  const auto missing = (world.dir.path() / "missing").string();
  std::vector<Case> cases = {
      {"open missing", [&] { return opening(missing); }, sftp::kNoSuchFile, "No such file"},
      {"list missing", [&] { return listing(missing); }, sftp::kNoSuchFile, "No such file"},
      {"stat missing", [&] { return stating(missing); }, sftp::kNoSuchFile, "No such file"},
      {"open denied", [&] { return opening(secret.string()); }, sftp::kPermissionDenied, "Permission denied"},
      {"list denied", [&] { return listing(closed_dir.string()); }, sftp::kPermissionDenied, "Permission denied"},
  };
  for (const auto& c : cases) {
    auto result = world.run(c.call());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, sftp::ErrorKind::status) << c.what;
    EXPECT_EQ(result.error().status, c.status) << c.what;
    EXPECT_EQ(result.error().message, c.text) << c.what;
  }
  EXPECT_EQ(files.raw()->open_handles(), 0u);
}

TEST(SftpChannel, HandlesAreClosedOnEveryPath) {
  SshWorld world;
  const auto log = world.dir.path() / "sftp.log";
  auto sshd = world.server(logging_server(log));
  SKIP_WITHOUT(sshd);
  auto opened = open_files(world, **sshd);
  ASSERT_TRUE(opened) << opened.error();
  auto files = opened->files;
  const auto file = (world.dir.path() / "f").string();
  write_file(file, std::string(1 << 20, 'x'));
  const auto many = world.dir.path() / "many";
  std::filesystem::create_directory(many);
  // i <= 10'000 makes 10,001 files, one too many for list_bounded.
  for (int i = 0; i <= 10'000; ++i) ::close(::open((many / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));

  auto paths = [&]() -> asio::awaitable<void> {
    // Closed by close(), many times over.
    for (int i = 0; i < 300; ++i) {
      auto opening = files->open_positional(file);
      auto handle = co_await std::move(opening);
      EXPECT_TRUE(handle);
      if (!handle) co_return;
      auto closing = handle->close();
      co_await std::move(closing);
    }
    // Dropped without close, also after a failed read.
    {
      auto opening = files->open_positional(file);
      auto handle = co_await std::move(opening);
      // Starts 10 bytes before the end and asks for 20, so it must fail while the handle is still
      // open.
      auto reading = handle->read_block((1 << 20) - 10, 20);
      auto failed = co_await std::move(reading);
      EXPECT_FALSE(failed);
    }
    // A block reader dropped with its reads in flight.
    {
      auto opening = files->open_positional(file);
      auto handle = co_await std::move(opening);
      // 1 MiB in blocks of 4096 makes 256 blocks, and only the first is taken. At the end of the
      // scope the reader goes before the handle, as it was declared later.
      core::sftp::BlockReader reader(*handle, 1 << 20, 4096, 16);
      auto reading = reader.next();
      auto first = co_await std::move(reading);
      EXPECT_TRUE(first && first->size() == 4096);
    }
    // A listing that fails half way closes its directory.
    auto listing = files->list_bounded(many.string());
    auto over = co_await std::move(listing);
    EXPECT_FALSE(over);
    // An open whose caller stopped waiting before the server answered: the
    // handle that arrives later is closed by the session itself. A time-out
    // that ends before the request went out sends nothing, so the wait
    // grows until the server has seen at least one such open.
    for (int i = 0; i < 200 && handle_counts(log).first <= 300 + 3; ++i) {
      // The waits are 1, 2, 4 and so on to 2048 microseconds, then start at 1 again, so the
      // time-out falls at different stages of the request. The loop ends once the log shows more
      // than the 303 opens made before it: 300 closed by hand, the failed read, the dropped reader
      // and the listing.
      const auto wait = std::chrono::microseconds(1 << (i % 12));
      auto racing = kernel::with_timeout(wait, files->raw()->open(file, sftp::kRead));
      auto raced = co_await std::move(racing);
      // Now and then the answer still wins the race; that handle is ours.
      if (raced && *raced) {
        // The outer level says whether the open beat the time-out, the inner one whether it
        // succeeded. Here the caller owns the handle, and left open it would show in open_handles
        // below.
        auto closing = files->raw()->close(**raced);
        co_await std::move(closing);
      }
    }
  };
  world.run(paths());
  const auto [opens, closes] = settled_counts(log);
  // 304 at least: without an open from the race the last path would not have been tried.
  EXPECT_GE(opens, 300 + 3 + 1);
  // The server's log and the client's own count are two independent witnesses: a handle forgotten
  // by the client would still show in the log as an open without a close.
  EXPECT_EQ(opens, closes);
  EXPECT_EQ(files->raw()->open_handles(), 0u);
}

}  // namespace
}  // namespace tarno::testing
