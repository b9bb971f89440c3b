// The sync session over scripted streams, and the texts of the errors: what
// the device sees of each request, how replies are read, how a session ends.
#include "scripted_stream.hpp"

#include "keldaron/sync/error.hpp"
#include "keldaron/sync/session.hpp"

#include "tarno/kernel/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <thread>

namespace keldaron::sync::testing {
namespace {

using namespace std::chrono_literals;
using session::id;
using P = SyncProtocolError;

// Each row pairs an error value with the exact text its message() must give. File modes are
// printed in octal, so 4096 reads 0o10000, the first value past the 0o7777 limit, and 0 reads 0o0.
// An empty device message still keeps the prefix with its trailing space.
TEST(SyncErrorTest, TextsAndCauses) {
  struct Case {
    SyncError error;
    std::string text;
  } cases[] = {
      {protocol_error(P::InvalidRemotePath{}), "remote path must be non-empty and contain no NUL bytes"},
      {protocol_error(P::PathTooLong{1024, 1025}), "remote path is too long: limit 1024 bytes, got 1025"},
      {protocol_error(P::InvalidFileMode{4096}), "remote file mode must be between 0 and 0o7777, got 0o10000"},
      {protocol_error(P::InvalidFileMode{0}), "remote file mode must be between 0 and 0o7777, got 0o0"},
      {protocol_error(P::InvalidPayloadLimit{}), "ADB stream advertised a zero-byte payload limit"},
      {protocol_error(P::UnexpectedEof{"response identifier"}), "Sync stream ended while reading response identifier"},
      {protocol_error(P::UnexpectedResponse{"OKAY or FAIL", "DATA"}),
       "unexpected Sync response DATA; expected OKAY or FAIL"},
      {protocol_error(P::FieldTooLarge{"FAIL message", 65536, 65537}),
       "Sync FAIL message is too large: limit 65536 bytes, got 65537"},
      {protocol_error(P::FieldTooLarge{"DATA payload", 65536, 65537}),
       "Sync DATA payload is too large: limit 65536 bytes, got 65537"},
      {protocol_error(P::TooManyDirectoryEntries{100000}), "Sync directory contains more than 100000 entries"},
      {protocol_error(P::InvalidFileName{3}), "remote file name is not valid UTF-8"},
      {protocol_error(P::Remote{""}), "device rejected Sync operation: "},
      {protocol_error(P::CompressionUnavailable{"sendrecv_v2_zstd"}),
       "Sync v2 compression algorithm is not negotiated: sendrecv_v2_zstd"},
      {protocol_error(P::CompressionFailed{"download", "download writer was closed"}),
       "Sync v2 download compression failed: download writer was closed"},
      {protocol_error(P::RemoteCode{"LST2", 2}), "device rejected Sync v2 LST2 with error code 2"},
      {SyncError(LocalIoError::custom(std::errc::file_exists, "could not allocate a unique download temporary file")),
       "local file operation failed: could not allocate a unique download temporary file"},
      {SyncError(SyncError::DestinationExists{"/tmp/x"}), "download destination already exists: /tmp/x"},
      {SyncError(SyncError::DownloadTooLarge{1048576, 1048577}),
       "download exceeds the 1048576-byte limit: attempted 1048577 bytes"},
      {SyncError::canceled(), "file transfer was canceled"},
      {SyncError(client::AdbStreamError::remote_closed()), "ADB peer closed the stream"},
  };
  // On a mismatch the debug() form is printed as well, which names the error variant even where
  // two texts look alike.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.debug();

  // source() is the underlying cause, kept apart from message(): an errno error gives the system's
  // text and a name that is not UTF-8 has some cause, while a device's rejection and a
  // cancellation stand alone and give nullopt.
  EXPECT_EQ(SyncError(LocalIoError::from_errno(ENOENT)).source(), std::strerror(ENOENT));
  EXPECT_EQ(protocol_error(P::Remote{"x"}).source(), std::nullopt);
  EXPECT_TRUE(protocol_error(P::InvalidFileName{3}).source().has_value());
  EXPECT_EQ(SyncError::canceled().source(), std::nullopt);
  EXPECT_EQ(protocol_error(P::PathTooLong{1024, 1025}).debug(), "Protocol(PathTooLong { limit: 1024, actual: 1025 })");
}

// The NUL check runs before the length check, and the last row proves the order: its 2000 bytes
// are over the 1024 limit and hold a NUL at index 1000, yet the NUL text is reported. Exactly 1024
// bytes pass and 1025 do not.
TEST(SyncSessionTest, RemotePathsAreCheckedNulFirst) {
  struct Case {
    std::string path;
    // Holds the expected message, or nullopt when the path must be accepted.
    std::optional<std::string> error;
  } cases[] = {
      {"", "remote path must be non-empty and contain no NUL bytes"},
      {std::string("a\0b", 3), "remote path must be non-empty and contain no NUL bytes"},
      {std::string(1024, 'a'), std::nullopt},
      {std::string(1025, 'a'), "remote path is too long: limit 1024 bytes, got 1025"},
      // Bytes are counted, not characters: 342 three-byte characters.
      {[] {
         // The 342 characters would fit a limit of 1024 characters, but at three bytes each they
         // make 1026 bytes.
         std::string s;
         for (int i = 0; i < 342; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       "remote path is too long: limit 1024 bytes, got 1026"},
      {std::string(1000, 'a') + std::string(1, '\0') + std::string(999, 'a'),
       "remote path must be non-empty and contain no NUL bytes"},
  };
  for (const auto& c : cases) {
    auto r = session::validate_remote_path(c.path);
    if (!c.error) {
      EXPECT_TRUE(r) << c.path.size();
    } else {
      // This has to be an ASSERT, since the next line calls error(), which is only valid when the
      // result holds no value.
      ASSERT_FALSE(r) << c.path.size();
      EXPECT_EQ(r.error().message(), *c.error);
    }
  }
}

TEST(SyncSessionTest, RequestLayouts) {
  // The four letters fill the low 32 bits with the first letter in the lowest byte: Q, U, I, T are
  // 0x51, 0x55, 0x49, 0x54, giving 0x54495551. The second argument goes into the high 32 bits, so
  // the pair written out little-endian is the id followed by its number.
  EXPECT_EQ(session::id_value(id("QUIT"), 0), 0x54495551ull);
  EXPECT_EQ(session::id_value(id("DONE"), 7), 0x454E4F44ull | (7ull << 32));
  // The length is the byte count of the path alone, 7 for "/sdcard", without the id or the length
  // field itself.
  auto request = session::length_prefixed(id("STAT"), session::as_bytes("/sdcard"));
  ASSERT_TRUE(request);
  EXPECT_EQ(std::string(request->begin(), request->end()), "STAT" + le32(7) + "/sdcard");
}

class SessionTest : public SyncUnitTest {};

// The third argument of scripted() is the payload limit the stream advertises. A write of 4097
// bytes leaves as 4096 and 1, an exact multiple such as 8192 gets no empty write at its end, and
// no bytes at all mean no write.
TEST_F(SessionTest, WritesAreCutAtTheMaximumPayload) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> writes;
  } cases[] = {{4096, {4096}}, {4097, {4096, 1}}, {0, {}}, {8192, {4096, 4096}}};
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    auto s = scripted({}, log, 4096);
    std::vector<std::uint8_t> data(c.bytes, 'x');
    EXPECT_TRUE(run(s.write_all(data)));
    std::vector<std::size_t> sizes;
    for (const auto& w : log->writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes) << c.bytes;
  }
  auto log = std::make_shared<StreamLog>();
  auto zero = scripted({}, log, 0);
  // Even an empty write fails here, so the limit is checked before the data is looked at; cutting
  // data into pieces of zero bytes could never finish.
  auto r = run(zero.write_all({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ADB stream advertised a zero-byte payload limit");
  EXPECT_TRUE(log->writes.empty());
}

// Each version two request is two records, the path and then its parameters, and both must be in
// the same stream write. That is why the log holds two writes and not four.
TEST_F(SessionTest, VersionTwoRequestsLeaveInOneWrite) {
  auto log = std::make_shared<StreamLog>();
  auto s = scripted({}, log);
  model::TransferCancellation c;
  ASSERT_TRUE(run(s.write_recv_v2("/a", 4, c)));
  ASSERT_TRUE(run(s.write_send_v2("/b", 0644, 2, c)));
  ASSERT_EQ(log->writes.size(), 2u);
  // The number after the first id is the path's length, and the id is then repeated in front of
  // the value 4 given to write_recv_v2.
  EXPECT_EQ(log->writes[0], "RCV2" + le32(2) + "/a" + "RCV2" + le32(4));
  // The mode travels as a plain number: octal 0644 is 420 in decimal. The last argument, 2,
  // follows it.
  EXPECT_EQ(log->writes[1], "SND2" + le32(2) + "/b" + "SND2" + le32(420) + le32(2));
}

TEST_F(SessionTest, ReadsAreServedFromTheBufferFirst) {
  auto log = std::make_shared<StreamLog>();
  // Two records in one chunk, the third split over two chunks.
  auto s = scripted({"AAAABBBBCC", "CC"}, log);
  // A read of zero bytes succeeds without asking the stream for anything, so the read counter
  // stays at 0.
  EXPECT_EQ(run(s.read_bytes("x", 0))->size(), 0u);
  EXPECT_EQ(log->reads, 0);
  EXPECT_EQ(run(s.read_bytes("x", 4))->text(), "AAAA");
  EXPECT_EQ(log->reads, 1);
  EXPECT_EQ(run(s.read_bytes("x", 4))->text(), "BBBB");
  EXPECT_EQ(log->reads, 1);
  // Two bytes, "CC", are left from the first chunk, so this read needs one more chunk and joins
  // the two halves.
  EXPECT_EQ(run(s.read_bytes("x", 4))->text(), "CCCC");
  EXPECT_EQ(log->reads, 2);
  // Both chunks are used up here, so the stream reports its end. The error names what was being
  // read, and read_id supplies that name itself.
  auto end = run(s.read_id());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "Sync stream ended while reading response identifier");
}

// The payloads start after the FAIL id, with the four-byte length. A length of 65536 is the
// largest accepted; 65537 is refused on the length alone. The last two rows end inside the message
// and inside the length, and the error tells which.
TEST_F(SessionTest, FailPayloads) {
  struct Case {
    std::string payload;
    std::string text;
  } cases[] = {
      {le32(0), "device rejected Sync operation: "},
      {le32(5) + "no fi", "device rejected Sync operation: no fi"},
      // Valid parts stay; each invalid sequence is one U+FFFD.
      {le32(5) + "a\xFF"
                 "b\xE2\x82",
       "device rejected Sync operation: a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {le32(65536) + std::string(65536, 'm'), "device rejected Sync operation: " + std::string(65536, 'm')},
      {le32(65537) + "m", "Sync FAIL message is too large: limit 65536 bytes, got 65537"},
      {le32(4) + "ab", "Sync stream ended while reading FAIL message"},
      {"\x01", "Sync stream ended while reading FAIL message length"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    auto s = scripted({c.payload}, log);
    auto r = run(s.read_remote_error());
    // read_remote_error has two outcomes: its value is the device's rejection as an error, and its
    // error means the rejection could not be read. Both are compared by text.
    EXPECT_EQ(r ? r->message() : r.error().message(), c.text);
  }
  auto log = std::make_shared<StreamLog>();
  auto s = scripted({le32(65537) + "m"}, log);
  (void)run(s.read_remote_error());
  // Five bytes arrived in one chunk and the four of the length were taken, which leaves the single
  // "m".
  EXPECT_EQ(s.buffered(), 1u) << "the message is not read";
}

// The first chunk brings eight bytes. Two are read before the cancellation and the other six after
// it, still with success, because they need no stream read. The next byte would need one, so it
// fails and the read count stays at 1.
TEST_F(SessionTest, CancellableReadsStopUnlessTheBytesAreBuffered) {
  auto log = std::make_shared<StreamLog>();
  auto s = scripted({"ABCDEFGH", "IJKL"}, log);
  model::TransferCancellation c;
  EXPECT_EQ(run(s.read_bytes_cancellable("x", 2, c))->text(), "AB");
  c.cancel();
  EXPECT_EQ(run(s.read_bytes_cancellable("x", 6, c))->text(), "CDEFGH");
  // The stream has data ready, but the cancellation is looked at first.
  auto r = run(s.read_bytes_cancellable("x", 1, c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file transfer was canceled");
  EXPECT_EQ(log->reads, 1);
}

// Reads into the caller's memory take bytes across chunk boundaries and
// leave the rest of the last chunk for the next read, as buffered reads do.
TEST_F(SessionTest, ReadsIntoMemoryTakeAcrossChunksAndKeepTheRest) {
  struct Case {
    std::deque<std::string> chunks;
    // In the first row a read of 6 takes "ABCD" and "EF", which leaves "GH" buffered; the closing
    // read of 4 then joins it with "IJ".
    std::vector<std::size_t> reads;  // into memory, then read_exact of what is left
    std::size_t buffered;            // after the reads into memory
    std::vector<std::string> want;
  } cases[] = {
      {{"ABCD", "EFGH", "IJ"}, {6}, 2, {"ABCDEF", "GHIJ"}},
      {{"ABCD", "EFGH"}, {2, 2}, 0, {"AB", "CD", "EFGH"}},
      {{"AB", "C", "DEFG"}, {4}, 3, {"ABCD", "EFG"}},
      {{"ABCD"}, {4}, 0, {"ABCD", ""}},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    auto s = scripted(c.chunks, log);
    model::TransferCancellation cancellation;
    // Counts the bytes not read yet, so that the closing read asks for exactly the remainder. In
    // the last row that is 0 and the result is an empty string.
    std::size_t total = 0;
    for (const auto& chunk : c.chunks) total += chunk.size();
    std::vector<std::string> got;
    for (auto n : c.reads) {
      std::string out(n, '\0');
      auto r = run(s.read_into_cancellable(
          "x", std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), cancellation));
      ASSERT_TRUE(r) << r.error().message();
      got.push_back(out);
      total -= n;
    }
    EXPECT_EQ(s.buffered(), c.buffered) << c.chunks.front();
    auto rest = run(s.read_exact("x", total));
    ASSERT_TRUE(rest) << rest.error().message();
    got.emplace_back(rest->text());
    EXPECT_EQ(got, c.want) << c.chunks.front();
  }
}

// On a stream that reads into memory, a read into memory takes what is
// buffered and the rest straight from the stream, leaving nothing of it
// behind in the session; what follows is read as usual, and a stream that
// ends first is a payload cut short.
TEST_F(SessionTest, ReadsIntoMemoryOfADirectStreamTakeTheRestFromTheStream) {
  // In the first row read_exact buffers "ABCD" and takes "AB"; the read of 7 uses up "CD" and gets
  // "EFGHI" from the stream, so "J" is never buffered by the session. In the second row "BCD" is
  // already buffered, the read of 2 is served from it alone, and "D" stays.
  struct Case {
    std::deque<std::string> chunks;
    std::size_t before;  // read_exact first, which buffers a whole chunk
    std::size_t into;
    std::size_t buffered;  // after the read into memory
    std::string want_into;
    std::string want_rest;  // read_exact of what is left
  } cases[] = {
      {{"ABCD", "EFGHIJ", "KL"}, 2, 7, 0, "CDEFGHI", "JKL"},
      {{"ABCD", "EFGH"}, 1, 2, 1, "BC", "DEFGH"},
      {{"ABCD", "EFGH"}, 0, 6, 0, "ABCDEF", "GH"},
      {{"A", "B", "C", "DEFG"}, 1, 3, 0, "BCD", "EFG"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    auto stream = std::make_unique<ScriptedStream>(c.chunks, log);
    // Must be set before the session takes ownership of the stream in the next line.
    stream->direct = true;
    SyncSession s(std::move(stream));
    model::TransferCancellation cancellation;
    std::size_t total = 0;
    for (const auto& chunk : c.chunks) total += chunk.size();
    if (c.before > 0) {
      ASSERT_TRUE(run(s.read_exact("x", c.before)));
    }
    std::string out(c.into, '\0');
    auto r = run(s.read_into_cancellable(
        "x", std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), cancellation));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, c.want_into) << c.chunks.front();
    EXPECT_EQ(s.buffered(), c.buffered) << c.chunks.front();
    auto rest = run(s.read_exact("x", total - c.before - c.into));
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(rest->text(), c.want_rest) << c.chunks.front();
  }
  {
    // A large read of its own (a compressed payload) takes the buffered
    // bytes and the rest from the stream too; a small one after it still
    // reads a chunk.
    auto log = std::make_shared<StreamLog>();
    // Five bytes over kDirectRead keep the read large even after the two buffered bytes are taken
    // off what it asks for.
    const std::string big(session::kDirectRead + 5, 'x');
    auto stream = std::make_unique<ScriptedStream>(std::deque<std::string>{"ABCD", big + "YZ"}, log);
    stream->direct = true;
    SyncSession s(std::move(stream));
    model::TransferCancellation cancellation;
    ASSERT_TRUE(run(s.read_exact("x", 2)));
    auto large = run(s.read_exact_cancellable("x", big.size() + 2, cancellation));
    ASSERT_TRUE(large) << large.error().message();
    EXPECT_EQ(large->text(), "CD" + big);
    // "YZ" belongs to the same chunk as the large payload but must still be with the stream, not
    // in the session.
    EXPECT_EQ(s.buffered(), 0u);
    auto tail = run(s.read_exact("x", 2));
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ(tail->text(), "YZ");
  }
  auto log = std::make_shared<StreamLog>();
  auto stream = std::make_unique<ScriptedStream>(std::deque<std::string>{"AB", "C"}, log);
  stream->direct = true;
  SyncSession s(std::move(stream));
  std::string out(5, '\0');
  // Three bytes arrive for a read of five, so the end of the stream is an error and not a short
  // read. The cancellation passed here is a fresh one that nothing cancels.
  auto cut = run(s.read_into_cancellable(
      "DATA payload", std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), {}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Sync stream ended while reading DATA payload");
}

// A stream whose every read has data at once, and which cancels the transfer
// as it hands out its first chunk.
class CancelingStream final : public session::SyncStreamIo {
 public:
  // The cancellation is taken by value. Copies share one state, so canceling this one is seen
  // through the copy the test hands to the session.
  CancelingStream(model::TransferCancellation cancellation, std::shared_ptr<StreamLog> log)
      : cancellation_(std::move(cancellation)), log_(std::move(log)) {}
  boost::asio::awaitable<std::expected<std::optional<Bytes>, client::AdbStreamError>> read() override {
    ++log_->reads;
    // Cancels before the chunk is returned, so the session receives good data and a canceled
    // transfer at the same moment.
    cancellation_.cancel();
    co_return std::optional<Bytes>(Bytes::copy(std::string_view("ABCD")));
  }
  boost::asio::awaitable<std::expected<void, client::AdbStreamError>> write(Bytes) override {
    co_return std::expected<void, client::AdbStreamError>{};
  }
  boost::asio::awaitable<std::expected<void, client::AdbStreamError>> close() override {
    co_return std::expected<void, client::AdbStreamError>{};
  }
  std::size_t max_payload() const override { return 65536; }

 private:
  model::TransferCancellation cancellation_;
  std::shared_ptr<StreamLog> log_;
};

// One read that needs several chunks still looks at the cancellation before
// each of them: a transfer canceled while data keeps arriving stops.
TEST_F(SessionTest, ACancellationBetweenTheChunksOfOneReadStopsIt) {
  // Ten bytes would take three chunks of four. The first read cancels, so the second must not
  // happen, whether the bytes go into the caller's memory or into a returned buffer.
  for (bool into_memory : {false, true}) {
    auto log = std::make_shared<StreamLog>();
    model::TransferCancellation c;
    SyncSession s(std::make_unique<CancelingStream>(c, log));
    std::string out(10, '\0');
    std::expected<void, SyncError> r;
    if (into_memory) {
      r = run(s.read_into_cancellable(
          "x", std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), c));
    } else if (auto bytes = run(s.read_exact_cancellable("x", 10, c)); !bytes) {
      // The two reads return different types, so only the error is carried over. If the read
      // wrongly succeeds, r keeps its default, a success, and the check below fails.
      r = std::unexpected(bytes.error());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "file transfer was canceled");
    EXPECT_EQ(log->reads, 1) << "no read after the cancellation";
    EXPECT_EQ(s.buffered(), 4u) << "the chunk read before it stays";
  }
}

TEST_F(SessionTest, ACancellationStopsAReadThatWaitsOnTheStream) {
  auto log = std::make_shared<StreamLog>();
  // The last argument makes the stream wait instead of reporting its end, which a script without
  // chunks would otherwise do at once.
  auto s = scripted({}, log, 65536, true);
  model::TransferCancellation c;
  // run() blocks this thread until the read ends, so the cancellation has to come from another
  // one. The pause gives the read time to start waiting.
  std::thread canceler([c] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto r = run(tarno::kernel::with_timeout(10s, s.read_id_cancellable(c)));
  // Joined before any ASSERT, because an ASSERT returns from the test on failure, and destroying a
  // thread that is still joinable terminates the program.
  canceler.join();
  // The outer result belongs to the timeout and the inner one to the read. An empty outer result
  // means the read was still waiting after ten seconds.
  ASSERT_TRUE(r) << "the read must end at the cancellation";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "file transfer was canceled");
}

TEST_F(SessionTest, FinishSendsQuitOnlyAfterASuccessAndKeepsTheFirstError) {
  const auto make = [](std::shared_ptr<StreamLog> log, bool write_fails, bool close_fails) {
    auto stream = std::make_unique<ScriptedStream>(std::deque<std::string>{}, log);
    if (write_fails) stream->write_error = client::AdbStreamError::stream_closed();
    if (close_fails) stream->close_error = client::AdbStreamError::remote_closed();
    return SyncSession(std::move(stream));
  };
  // When both the write and the close fail, the write's error is returned since it came first.
  // When the transfer itself failed, its error is kept even if the close fails too, and no QUIT is
  // sent.
  struct Case {
    bool success, write_fails, close_fails;
    std::string result;
    bool quit;
  } cases[] = {
      {true, false, false, "", true},
      {true, true, true, "ADB stream is closed", false},
      {true, false, true, "ADB peer closed the stream", true},
      {false, true, true, "file transfer was canceled", false},
      {false, false, false, "file transfer was canceled", false},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    // The value 7 shows that finish hands a successful outcome through unchanged.
    std::expected<int, SyncError> outcome = 7;
    if (!c.success) outcome = std::unexpected(SyncError::canceled());
    auto r = run(SyncSession::finish(make(log, c.write_fails, c.close_fails), std::move(outcome)));
    EXPECT_EQ(r ? std::string() : r.error().message(), c.result);
    if (r) {
      EXPECT_EQ(*r, 7);
    }
    EXPECT_EQ(log->written(), c.quit ? "QUIT" + le32(0) : "");
    // The stream is closed in every row, also after a failed QUIT and after a failed transfer.
    EXPECT_TRUE(log->closed);
  }
}

// The number is the offset of the first invalid byte sequence. C0 can never start a character, so
// C0 and the stray 80 are replaced one by one; ED A0 80 would be a surrogate, and its three bytes
// are replaced singly too. F0 9F 98 is a correct start that is cut short, so it becomes one
// replacement.
TEST(Utf8Test, LossyDecodingAndValidation) {
  struct Case {
    std::string in, out;
    std::optional<std::size_t> error;
  } cases[] = {
      {"plain", "plain", std::nullopt},
      {"\xC3\xA9", "\xC3\xA9", std::nullopt},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", std::nullopt},
      {"a\xC0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD", 1},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD", 0},
      {"line\nfeed", "line\nfeed", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::lossy_utf8(session::as_bytes(c.in)), c.out);
    EXPECT_EQ(session::utf8_error(session::as_bytes(c.in)), c.error);
  }
}

}  // namespace
}  // namespace keldaron::sync::testing
