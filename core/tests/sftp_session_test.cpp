// The SFTP client against a scripted server on a socket pair, for what a
// real server does not do on demand: empty or invalid name batches, silence,
// wrong block lengths, small handle limits, another version, bytes that are
// not SFTP. And what the server's announcements make of the view.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/testing/eventually.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/sftp/stream.hpp"
#include "tarno/kernel/runtime.hpp"

namespace tarno::core::sftp {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using sftp::RemoteFiles;
using sftp::SftpHandle;

// VERSION has no request id, so the writer is given the type alone. The extension pairs follow the
// version with no count before them; a reader takes pairs until the packet ends.
std::string version_packet(std::uint32_t version, std::vector<std::pair<std::string, std::string>> extensions) {
  PacketWriter w(Type::version);
  w.u32(version);
  for (const auto& [name, data] : extensions) w.string(name).string(data);
  return w.finish();
}

// The trailing empty string is the language tag, so even a bare code goes out as a full STATUS
// with both of its text fields.
std::string status_packet(std::uint32_t id, std::uint32_t code, std::string_view message = "") {
  return PacketWriter(Type::status, id).u32(code).string(message).string("").finish();
}

// The count comes first and is taken from the list, so an empty list gives a well-formed NAME with
// no entries, which is how the empty batch is made. The name also serves as the long name.
std::string names_packet(std::uint32_t id, const std::vector<std::string>& names) {
  PacketWriter w(Type::name, id);
  w.u32(static_cast<std::uint32_t>(names.size()));
  Attributes attrs;
  attrs.permissions = 0100644;
  for (const auto& name : names) w.string(name).string(name).attributes(attrs);
  return w.finish();
}

std::string data_packet(std::uint32_t id, std::string_view data) {
  return PacketWriter(Type::data, id).string(data).finish();
}

// Answers each request with what `answer` returns (nothing: silence).
// Records every request it was sent. Its state lives as long as the task
// that serves the socket.
class Server {
 public:
  using Answer = std::function<std::vector<std::string>(const Reply& request)>;

  explicit Server(Answer answer) : inner_(std::make_shared<Inner>()) { inner_->answer = std::move(answer); }

  // Joins two sockets in this process: the server end goes to a detached coroutine, the client end
  // is returned as the stream a session runs on. Passing inner_ by value gives that coroutine its
  // own share of the state.
  std::unique_ptr<Stream> start(const asio::any_io_executor& executor) {
    Socket client(executor), server(executor);
    asio::local::connect_pair(client, server);
    asio::co_spawn(executor, serve(std::move(server), inner_), asio::detached);
    return socket_stream(std::move(client));
  }

  // Counts what has been received so far. Requests arrive on the runtime's threads, so a test that
  // expects one sent in the background has to wait before it counts.
  int count(Type type) {
    std::lock_guard lock(inner_->mutex);
    int n = 0;
    for (const auto& r : inner_->requests) n += r.type == type;
    return n;
  }
  // Returns a copy made under the lock, so the caller can walk it while the server goes on
  // recording.
  std::vector<Reply> requests() {
    std::lock_guard lock(inner_->mutex);
    return inner_->requests;
  }
  // A reply sent ahead of the answer to the next request.
  void send_later(std::string packet) {
    std::lock_guard lock(inner_->mutex);
    inner_->later.push_back(std::move(packet));
  }

 private:
  struct Inner {
    Answer answer;
    // Guards requests and later, which the serving coroutine and the tests both touch. The answer
    // is set in the constructor, before anything is served, and is called without this lock.
    std::mutex mutex;
    std::vector<Reply> requests;
    std::vector<std::string> later;
  };

  // Reads whatever has arrived, cuts it into packets and handles them one at a time: record the
  // request, collect the replies, write them in order. A request is recorded before its reply is
  // written, so a test that holds the reply also finds the request counted.
  static asio::awaitable<void> serve(Socket socket, std::shared_ptr<Inner> self) {
    Splitter splitter(1 << 20);
    char buffer[4096];
    for (;;) {
      // as_tuple hands back a failed read as an error code instead of throwing, so a client that
      // hangs up simply ends the coroutine.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      splitter.feed(std::string_view(buffer, n));
      for (;;) {
        auto next = splitter.next();
        // An empty optional means that the buffered bytes do not yet complete a packet, so control
        // returns to the socket for more.
        if (!next || !*next) break;
        std::vector<std::string> replies;
        {
          // The lock ends with this block, before the answer runs. An answer may call
          // send_later(), which takes the same non-recursive mutex and would deadlock if it were
          // still held here.
          std::lock_guard lock(self->mutex);
          self->requests.push_back(**next);
          // Takes the queued packets and leaves the queue empty. Because this happens before the
          // answer runs, a packet the answer queues now stays back until the next request.
          replies.swap(self->later);
        }
        for (auto& r : self->answer(**next)) replies.push_back(std::move(r));
        for (const auto& r : replies) {
          auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(r), asio::as_tuple(asio::use_awaitable));
          (void)wn;
          if (wec) co_return;
        }
      }
    }
  }

  std::shared_ptr<Inner> inner_;
};

// INIT with the given extensions; everything else to `rest`.
Server::Answer with_init(std::vector<std::pair<std::string, std::string>> extensions, Server::Answer rest) {
  // INIT is answered here with version 3 and is not passed on, so the scripts given as rest need
  // no case for it.
  return [extensions = std::move(extensions), rest = std::move(rest)](const Reply& r) -> std::vector<std::string> {
    if (r.type == Type::init) return {version_packet(3, extensions)};
    return rest(r);
  };
}

// A runtime with two worker threads, on which both the session and the scripted server run. The
// test thread stays outside and blocks in run_until() for its results.
struct World {
  kernel::Runtime runtime{kernel::Runtime::Options{.workers = 2}};

  std::shared_ptr<Session> start(Server& server, Options options = {}) {
    auto stream = server.start(runtime.executor());
    auto started = runtime.run_until(Session::start(std::move(stream), options));
    // A failed start is reported here and comes back as a null session, so callers assert on the
    // pointer before using it. A test that wants the start to fail calls Session::start() itself.
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return started ? *started : nullptr;
  }
};

// The expected values are the READDIRs sent per pass, the read length and whether posix-rename may
// be used. Announcing limits is enough for four per pass, even if its reply is lost. The read
// length is the server's when smaller than 32768: 16384 stays, 261120 becomes 32768, and 0 counts
// as not given. Only version "1" of posix-rename is accepted.
TEST(SftpSession, CapabilitiesFromTheServersAnnouncements) {
  using Ext = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Ext extensions;
    // Empty when no limits reply was received, which differs from a reply whose numbers are all
    // zero, though both lead to a read length of 32768.
    std::optional<Limits> limits;
    sftp::Capabilities expected;
  } cases[] = {
      {"nothing announced", {}, std::nullopt, {1, 32768, false}},
      {"limits, reply lost", {{"limits@openssh.com", "1"}}, std::nullopt, {4, 32768, false}},
      {"limits with a small read length",
       {{"limits@openssh.com", "1"}},
       Limits{262144, 16384, 16384, 0},
       {4, 16384, false}},
      {"limits with a large read length",
       {{"limits@openssh.com", "1"}},
       Limits{262144, 261120, 261120, 0},
       {4, 32768, false}},
      {"limits without a read length", {{"limits@openssh.com", "1"}}, Limits{}, {4, 32768, false}},
      {"posix-rename 1", {{"posix-rename@openssh.com", "1"}}, std::nullopt, {1, 32768, true}},
      {"posix-rename 2", {{"posix-rename@openssh.com", "2"}}, std::nullopt, {1, 32768, false}},
      {"both",
       {{"posix-rename@openssh.com", "1"}, {"limits@openssh.com", "1"}},
       Limits{0, 8192, 0, 0},
       {4, 8192, true}},
  };
  for (const auto& c : cases) {
    Version v{3, c.extensions};
    EXPECT_EQ(sftp::capabilities(v, c.limits), c.expected) << c.what;
  }
}

// A directory of `batches`, then end of file, for any handle.
Server::Answer directory(std::vector<std::vector<std::string>> batches) {
  // The position is behind a shared pointer because the lambda's call is const and std::function
  // may copy it; the copies must advance together. It is not tied to a handle, so a second listing
  // would go on from where the first stopped.
  auto next = std::make_shared<std::size_t>(0);
  return [batches = std::move(batches), next](const Reply& r) -> std::vector<std::string> {
    switch (r.type) {
      case Type::opendir:
        return {PacketWriter(Type::handle, r.id).string("D").finish()};
      case Type::readdir:
        // Once the batches are used up, every further READDIR gets end of file. A client that
        // sends several at once needs this, as more than one of them can arrive after the last
        // batch.
        if (*next < batches.size()) return {names_packet(r.id, batches[(*next)++])};
        return {status_packet(r.id, kEof)};
      case Type::close:
        return {status_packet(r.id, kOk)};
      default:
        return {status_packet(r.id, kOpUnsupported)};
    }
  };
}

// One bad batch must fail the whole listing, even when good names came before it. The NUL case
// builds its string with an explicit length, since a plain literal would end at "a" and be valid.
// Errors are compared by their localization key, so the wording can change freely.
TEST(SftpSession, ListingFaultsOfTheServer) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> batches;
    std::string key;
  } cases[] = {
      {"an empty batch", {{"a"}, {}}, "core.sftp.returned.an.empty.directory.batch.448e4b95"},
      {"a name with a slash", {{"a", "b/c"}}, "core.sftp.returned.an.invalid.file.name.1fe898db"},
      {"a name with a NUL", {{std::string("a\0b", 3)}}, "core.sftp.returned.an.invalid.file.name.1fe898db"},
  };
  for (const auto& c : cases) {
    World world;
    Server server(with_init({}, directory(c.batches)));
    auto session = world.start(server);
    ASSERT_TRUE(session);
    RemoteFiles files(session, session, sftp::capabilities(session->version(), std::nullopt));
    auto listed = world.runtime.run_until(files.list_bounded("/d"));
    ASSERT_FALSE(listed) << c.what;
    ASSERT_TRUE(listed.error().localized) << c.what;
    EXPECT_EQ(listed.error().localized->key, c.key) << c.what;
    // The directory is closed in the background all the same.
    tarno::testing::eventually([&] { return server.count(Type::close) > 0; });
    // The wait above ends at the first CLOSE, so this also fails if a second one has arrived by
    // now.
    EXPECT_EQ(server.count(Type::close), 1) << c.what;
  }
}

TEST(SftpSession, ListingDepthFollowsTheLimitsExtension) {
  // Two batches and the end: one READDIR a pass takes 3; four a pass take 4.
  struct Case {
    std::vector<std::pair<std::string, std::string>> extensions;
    // With four in flight the replies are batch, batch, end of file, end of file: the fourth
    // READDIR was already sent when the end became known.
    int readdirs;
  } cases[] = {{{}, 3}, {{{"limits@openssh.com", "1"}}, 4}};
  for (const auto& c : cases) {
    World world;
    Server server(with_init(c.extensions, directory({{".", "..", "a", "b"}, {"c"}})));
    auto session = world.start(server);
    ASSERT_TRUE(session);
    RemoteFiles files(session, session, sftp::capabilities(session->version(), std::nullopt));
    // The trailing slash is deliberate: paths must come out as "/d/a", not "/d//a". Of the five
    // names sent, "." and ".." are dropped, which leaves three in the server's order.
    auto listed = world.runtime.run_until(files.list_bounded("/d/"));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].path, "/d/a");
    EXPECT_EQ((*listed)[2].name, "c");
    EXPECT_EQ(server.count(Type::readdir), c.readdirs);
    // Read at once, without the waiting that the faulty listings need: a listing that succeeds is
    // expected to have its CLOSE at the server before it returns.
    EXPECT_EQ(server.count(Type::close), 1);
  }
}

TEST(SftpSession, SilentServerTimesOutAndLateRepliesAreDropped) {
  World world;
  std::atomic<int> stats{0};
  // The answer has to reach the server it belongs to, which does not exist yet while the lambda is
  // built. The pointer is captured by reference and filled in before the server is started.
  Server* self = nullptr;
  Server server(with_init({}, [&](const Reply& r) -> std::vector<std::string> {
    // The first STAT gets no answer until the second arrives; then both.
    if (r.type != Type::stat) return {status_packet(r.id, kOpUnsupported)};
    // The old value is tested, so just the first STAT finds 0. Its reply is queued under its own
    // id and leaves when the second STAT arrives, long after the first has timed out.
    if (stats++ == 0) {
      self->send_later(status_packet(r.id, kNoSuchFile, "late"));
      return {};
    }
    return {PacketWriter(Type::attrs, r.id).attributes({}).finish()};
  }));
  self = &server;
  Options options;
  // Short enough to keep the test quick. The bound of two seconds below leaves room for a slow
  // machine and still shows that this option, not a longer default, ended the wait.
  options.request_timeout = std::chrono::milliseconds(200);
  auto session = world.start(server, options);
  ASSERT_TRUE(session);
  const auto started = std::chrono::steady_clock::now();
  auto first = world.runtime.run_until(session->stat("/x"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(first.error().message, "SFTP request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The late STATUS of the first goes out ahead of the second's ATTRS and
  // must not be taken for it.
  auto second = world.runtime.run_until(session->stat("/y"));
  // Had the late STATUS been matched to this request, it would have failed with "late"; success
  // shows that replies are matched by id and not by order.
  EXPECT_TRUE(second) << second.error().message;
}

// One block of 10 bytes is read at offset 0 against a server that answers READ in different ways.
// A short reply is not an error: the rest is asked for again, so three bytes at a time come as 3,
// 3, 3 and 1 from offsets 0, 3, 6 and 9. A reply that is empty or longer than asked fails the
// block.
TEST(SftpSession, BlockLengthsTheServerGetsWrong) {
  const std::string content = "0123456789";
  struct Case {
    const char* what;
    std::function<std::string(std::uint32_t id, std::uint64_t offset, std::uint32_t length)> reply;
    std::optional<std::string> block;
    // Compared only when no block is expected, so its value in the row that succeeds has no
    // effect.
    ErrorKind kind;
  } cases[] = {
      {"more than asked",
       [&](std::uint32_t id, std::uint64_t, std::uint32_t length) {
         // One byte over, so 11 bytes for a request of 10: the smallest excess that has to be
         // refused.
         return data_packet(id, std::string(length + 1, 'x'));
       },
       std::nullopt, ErrorKind::invalid_block_length},
      {"empty data", [&](std::uint32_t id, std::uint64_t, std::uint32_t) { return data_packet(id, ""); }, std::nullopt,
       ErrorKind::invalid_block_length},
      {"three bytes at a time",
       [&](std::uint32_t id, std::uint64_t offset, std::uint32_t length) {
         return data_packet(id, content.substr(offset, std::min<std::uint32_t>(length, 3)));
       },
       content, ErrorKind::closed},
      {"a status",
       [&](std::uint32_t id, std::uint64_t, std::uint32_t) { return status_packet(id, kFailure, "disk on fire"); },
       std::nullopt, ErrorKind::status},
      {"another reply", [&](std::uint32_t id, std::uint64_t, std::uint32_t) { return names_packet(id, {"a"}); },
       std::nullopt, ErrorKind::unexpected_reply},
  };
  for (const auto& c : cases) {
    World world;
    Server server(with_init({}, [&](const Reply& r) -> std::vector<std::string> {
      if (r.type == Type::open) return {PacketWriter(Type::handle, r.id).string("F").finish()};
      if (r.type == Type::read) {
        // A READ body is the handle, a 64-bit offset and a 32-bit length. The handle has to be
        // taken off first, or the offset would be read from its bytes.
        PacketReader in(r.body);
        (void)in.string();
        const auto offset = in.u64().value_or(0);
        const auto length = in.u32().value_or(0);
        return {c.reply(r.id, offset, length)};
      }
      return {status_packet(r.id, kOk)};
    }));
    auto session = world.start(server);
    ASSERT_TRUE(session);
    RemoteFiles files(session, session, sftp::capabilities(session->version(), std::nullopt));
    // The captures live in the lambda object and not in the coroutine's frame, so the lambda is
    // kept in a named variable that outlasts run_until(). The other tests hold their steps the
    // same way.
    auto read = [&]() -> asio::awaitable<std::expected<std::string, Error>> {
      auto opening = files.open_positional("/f");
      auto handle = co_await std::move(opening);
      if (!handle) co_return std::unexpected(handle.error());
      auto reading = handle->read_block(0, content.size());
      co_return co_await std::move(reading);
    };
    auto block = world.runtime.run_until(read());
    if (c.block) {
      EXPECT_EQ(block.value_or("<error>"), *c.block) << c.what;
    } else {
      ASSERT_FALSE(block) << c.what;
      EXPECT_EQ(block.error().kind, c.kind) << c.what;
      if (c.kind == ErrorKind::invalid_block_length) {
        EXPECT_EQ(block.error().message, "SFTP returned an invalid block length");
      }
      if (c.kind == ErrorKind::status) {
        // The server's own text must reach the caller unchanged.
        EXPECT_EQ(block.error().message, "disk on fire");
      }
    }
  }
}

// The server allows 2 handles and reads of 16384 bytes. Going past either limit has to fail inside
// the session, which the server's request counts confirm, and closing a handle has to make room
// for another.
TEST(SftpSession, HandleLimitRefusesBeforeSending) {
  World world;
  int handles = 0;
  Server server(with_init({{"limits@openssh.com", "1"}}, [&](const Reply& r) -> std::vector<std::string> {
    if (r.type == Type::extended)
      return {PacketWriter(Type::extended_reply, r.id).u64(32768).u64(16384).u64(16384).u64(2).finish()};
    if (r.type == Type::open)
      return {PacketWriter(Type::handle, r.id).string("H" + std::to_string(handles++)).finish()};
    return {status_packet(r.id, kOk)};
  }));
  auto session = world.start(server);
  ASSERT_TRUE(session);
  auto limits = world.runtime.run_until(session->probe_limits());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->max_open_handles, 2u);
  auto steps = [&]() -> asio::awaitable<void> {
    auto a = session->open("/a", kRead);
    auto first = co_await std::move(a);
    auto b = session->open("/b", kRead);
    auto second = co_await std::move(b);
    EXPECT_TRUE(first && second);
    auto c = session->open("/c", kRead);
    auto third = co_await std::move(c);
    EXPECT_FALSE(third);
    if (!third) {
      EXPECT_EQ(third.error().message, "handle limit reached");
    }
    // Still two after the third open was refused, so that OPEN did not reach the server.
    EXPECT_EQ(server.count(Type::open), 2);
    // Beyond the read limit, nothing is sent either.
    auto too_long = session->read(*first, 0, 16385);
    // 16385 is one byte above the announced read length. The handle itself is open and valid, so
    // the length is the sole reason to refuse.
    auto refused = co_await std::move(too_long);
    EXPECT_TRUE(!refused && refused.error().message == "read limit reached");
    EXPECT_EQ(server.count(Type::read), 0);
    // Frees one of the two places; without it the open of "/d" would be refused as "/c" was.
    auto closing = session->close(*first);
    co_await std::move(closing);
    auto d = session->open("/d", kRead);
    auto fourth = co_await std::move(d);
    EXPECT_TRUE(fourth);
  };
  world.runtime.run_until(steps());
  // Three opens succeeded and one handle was closed, which leaves the second and the fourth.
  EXPECT_EQ(session->open_handles(), 2u);
}

// A file written in pieces that are not a multiple of the server's write
// length goes out in WRITEs of that length, the last one short, at
// offsets that follow each other, holding the bytes in order.
TEST(SftpSession, AFileWriterSendsWritesOfTheServersLengthWhateverThePieces) {
  constexpr std::uint64_t kWriteLength = 261'120;
  World world;
  // The answer fills the list on a runtime thread while the test reads it from its own, so both
  // take this lock.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> writes;
  Server server(with_init({{"limits@openssh.com", "1"}}, [&](const Reply& r) -> std::vector<std::string> {
    if (r.type == Type::extended)
      return {
          PacketWriter(Type::extended_reply, r.id).u64(262'144).u64(kWriteLength).u64(kWriteLength).u64(0).finish()};
    if (r.type == Type::open) return {PacketWriter(Type::handle, r.id).string("H").finish()};
    if (r.type == Type::write) {
      PacketReader reader(r.body);
      auto handle = reader.string();
      auto offset = reader.u64();
      auto data = reader.string();
      // end() also requires that nothing follows the data, so a WRITE with stray bytes fails here
      // even if its three fields decode.
      EXPECT_TRUE(handle && offset && data && reader.end());
      if (handle && offset && data) {
        std::lock_guard lock(mutex);
        writes.emplace_back(*offset, *data);
      }
    }
    return {status_packet(r.id, kOk)};
  }));
  auto session = world.start(server);
  ASSERT_TRUE(session);
  auto limits = world.runtime.run_until(session->probe_limits());
  ASSERT_TRUE(limits);
  auto remote = std::make_shared<RemoteFiles>(session, session, sftp::capabilities(session->version(), *limits));
  const auto access = files::FileAccess::remote(remote);

  // Five pieces of 262144 bytes and one of 100. Each full piece is 1024 bytes longer than a WRITE
  // may be, so the writer has to carry bytes over from one piece to the next.
  std::string bytes(5 * 262'144 + 100, '\0');
  // The pattern repeats after 1792 bytes, and neither the write length nor the piece size is a
  // multiple of that. Two full blocks that changed places would therefore show up in the
  // comparison at the end.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  auto steps = [&]() -> asio::awaitable<bool> {
    auto creating = access.create_new("/f", 0600);
    auto writer = co_await std::move(creating);
    if (!writer) co_return false;
    for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
      auto writing = (*writer)->write(std::string_view(bytes).substr(at, 262'144));
      if (!co_await std::move(writing)) co_return false;
    }
    auto finishing = (*writer)->shutdown();
    co_return static_cast<bool>(co_await std::move(finishing));
  };
  ASSERT_TRUE(world.runtime.run_until(steps()));

  std::lock_guard lock(mutex);
  // Rounded up: 1310820 bytes make five full WRITEs of 261120 and a last one of 5220, so six.
  const std::size_t expected = (bytes.size() + kWriteLength - 1) / kWriteLength;
  ASSERT_EQ(writes.size(), expected);
  std::string joined;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    // The offset must equal the number of bytes received before it, which rules out gaps, overlaps
    // and WRITEs that arrive out of order.
    EXPECT_EQ(writes[i].first, joined.size());
    if (i + 1 < writes.size()) {
      EXPECT_EQ(writes[i].second.size(), kWriteLength);
    }
    joined += writes[i].second;
  }
  EXPECT_EQ(joined, bytes);
}

// A file writer's CLOSE goes out behind its WRITEs without waiting for their
// replies: this server answers the WRITEs only once the CLOSE has come. The
// WRITEs' outcome is still the writer's, and the handle is closed once.
TEST(SftpSession, AFileWriterClosesBehindItsWritesAndTellsTheirOutcome) {
  struct Case {
    const char* what;
    std::uint32_t write_status;
    bool ok;
  };
  for (const Case& c : {Case{"written", kOk, true}, Case{"refused", 4, false}}) {
    SCOPED_TRACE(c.what);
    World world;
    std::mutex mutex;
    // The ids of WRITEs held back without a reply. They must be kept because each later STATUS has
    // to carry the id of the request it answers.
    std::vector<std::uint32_t> unanswered;
    Server server(with_init({}, [&](const Reply& r) -> std::vector<std::string> {
      if (r.type == Type::open) return {PacketWriter(Type::handle, r.id).string("H").finish()};
      std::lock_guard lock(mutex);
      if (r.type == Type::write) {
        unanswered.push_back(r.id);
        return {};
      }
      std::vector<std::string> replies;
      // Any request other than OPEN or WRITE gets here; in this test that is the CLOSE. The held
      // WRITEs are answered first and the CLOSE last, so their outcome is known before the handle
      // is reported closed.
      for (auto id : unanswered) replies.push_back(status_packet(id, c.write_status, "no room"));
      unanswered.clear();
      replies.push_back(status_packet(r.id, kOk));
      return replies;
    }));
    auto session = world.start(server);
    ASSERT_TRUE(session);
    auto remote = std::make_shared<RemoteFiles>(session, session, sftp::capabilities(session->version(), std::nullopt));
    const auto access = files::FileAccess::remote(remote);
    auto steps = [&]() -> asio::awaitable<files::Result<void>> {
      auto creating = access.create_new("/f", 0600);
      auto writer = co_await std::move(creating);
      if (!writer) co_return std::unexpected(std::move(writer.error()));
      const std::string bytes(70'000, 'w');
      auto writing = (*writer)->write(bytes);
      // This has to return while its WRITEs are still unanswered, since the server stays silent
      // until the CLOSE. A refusal therefore cannot show here and must come out of shutdown().
      if (auto written = co_await std::move(writing); !written) co_return written;
      auto finishing = (*writer)->shutdown();
      co_return co_await std::move(finishing);
    };
    const auto started = std::chrono::steady_clock::now();
    auto finished = world.runtime.run_until(steps());
    // A writer that waited for its WRITEs before sending CLOSE would wait on a server that waits
    // for the CLOSE; the elapsed time reveals that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kCloseLimit);
    EXPECT_EQ(static_cast<bool>(finished), c.ok);
    if (!finished) {
      EXPECT_NE(finished.error().message().find("no room"), std::string::npos) << finished.error().message();
    }
    // Rounded up from the session's own write length, so the test does not depend on its value.
    // With a length of 32768, for example, 70000 bytes would take 3 WRITEs.
    const std::size_t writes = (70'000 + session->max_write() - 1) / session->max_write();
    EXPECT_EQ(static_cast<std::size_t>(server.count(Type::write)), writes);
    EXPECT_EQ(server.count(Type::close), 1);
    EXPECT_EQ(session->open_handles(), 0u);
  }
}

TEST(SftpSession, EachHandleIsClosedExactlyOnce) {
  World world;
  int handles = 0;
  Server server(with_init({}, [&](const Reply& r) -> std::vector<std::string> {
    if (r.type == Type::open)
      return {PacketWriter(Type::handle, r.id).string("H" + std::to_string(handles++)).finish()};
    return {status_packet(r.id, kOk)};
  }));
  auto session = world.start(server);
  ASSERT_TRUE(session);
  RemoteFiles files(session, session, sftp::capabilities(session->version(), std::nullopt));
  auto steps = [&]() -> asio::awaitable<void> {
    {
      // Dropped without close.
      auto opening = files.open_positional("/a");
      auto handle = co_await std::move(opening);
      EXPECT_TRUE(handle);
    }
    {
      // Closed, then dropped; and moved from before that.
      auto opening = files.open_positional("/b");
      auto handle = co_await std::move(opening);
      // From here on two objects exist for one handle, and both are destroyed at the end of the
      // block. Only the close() below may send a CLOSE; neither destructor may add another.
      SftpHandle moved = std::move(*handle);
      auto closing = moved.close();
      co_await std::move(closing);
      EXPECT_FALSE(moved.is_open());
    }
  };
  world.runtime.run_until(steps());
  tarno::testing::eventually([&] { return server.count(Type::close) >= 2; });
  // The wait above ends as soon as two CLOSEs are in. This pause gives a surplus one time to
  // arrive, which would otherwise go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::map<std::string, int> closes;
  for (const auto& r : server.requests())
    if (r.type == Type::close) ++closes[PacketReader(r.body).string().value_or("?")];
  // Counted by handle name, because a total of two would also fit one handle closed twice and the
  // other left open.
  EXPECT_EQ(closes, (std::map<std::string, int>{{"H0", 1}, {"H1", 1}}));
  EXPECT_EQ(session->open_handles(), 0u);
}

TEST(SftpSession, RefusedVersionAndBytesThatAreNotSftp) {
  {
    World world;
    // INIT is answered directly because with_init() replies with version 3.
    Server server([](const Reply& r) -> std::vector<std::string> {
      if (r.type == Type::init) return {version_packet(6, {})};
      return {};
    });
    auto stream = server.start(world.runtime.executor());
    auto started = world.runtime.run_until(Session::start(std::move(stream)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "SFTP version negotiation failed: the server offered version 6");
  }
  {
    // A packet announced larger than any reply: the session ends and so
    // do its waiting requests.
    World world;
    Server server(
        with_init({}, [](const Reply&) -> std::vector<std::string> { return {std::string("\x7f\xff\xff\xff", 4)}; }));
    auto session = world.start(server);
    ASSERT_TRUE(session);
    auto stat = world.runtime.run_until(session->stat("/x"));
    ASSERT_FALSE(stat);
    // The four length bytes announce 0x7fffffff and no body follows, so the refusal must come from
    // the length alone. The waiting request gets that reason instead of running into its timeout.
    EXPECT_EQ(stat.error().kind, ErrorKind::malformed);
    EXPECT_EQ(stat.error().message, "SFTP packet is too large");
    EXPECT_TRUE(session->is_closed());
    auto after = world.runtime.run_until(session->stat("/y"));
    ASSERT_FALSE(after);
    // A request made after the session has ended fails with the cause that ended it, not with a
    // general closed error.
    EXPECT_EQ(after.error().kind, ErrorKind::malformed);
  }
}

}  // namespace
}  // namespace tarno::core::sftp
