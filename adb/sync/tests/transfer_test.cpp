// Stat, listing, pull and push against the fake device's sync service, on
// both paths: direct over the test transport, and through Debian's adb
// server (which relays the sync bytes; v2 and the codecs are negotiated from
// the device's own features).
#include "device_fixture.hpp"

#include "keldaron/sync/compression.hpp"
#include "keldaron/sync/protocol.hpp"
#include "keldaron/sync/pull.hpp"
#include "keldaron/sync/push.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace keldaron::sync::testing {
namespace {

using model::SyncCompression;
using model::TransferOptions;
using namespace protocol;

// `flag` is the text of the flags number as it appears in the fake's log, and `cut` sets how the
// fake cuts up its data.
struct Codec {
  SyncCompression choice;
  std::string flag;
  tarno::testing::FakeSyncConfig::Cut cut;
};
// Each codec is paired with a different cut, so one loop over four rows covers both the codecs and
// the ways of cutting.
const Codec kCodecs[] = {{SyncCompression::None, "0", tarno::testing::FakeSyncConfig::Cut::whole},
                         {SyncCompression::Brotli, "1", tarno::testing::FakeSyncConfig::Cut::odd},
                         {SyncCompression::Lz4, "2", tarno::testing::FakeSyncConfig::Cut::single_bytes},
                         {SyncCompression::Zstd, "4", tarno::testing::FakeSyncConfig::Cut::with_empty}};

TransferOptions with(SyncCompression c) {
  TransferOptions o;
  o.compression = c;
  return o;
}

// Looks for the whole entry anywhere in the log. Entries from earlier steps of the same test count
// too, so a check is only sharp if its text is unique or the log was cleared before.
bool logged(const SyncDevice& d, const std::string& entry) {
  const auto log = d.config->log();
  return std::find(log.begin(), log.end(), entry) != log.end();
}

class TransferTest : public SyncDeviceTest {};

// Pushes a file, compares it on the device, pulls it back and compares again. The check in the
// middle tells a broken push from a broken pull.
TEST_P(TransferTest, FilesRoundTripUnderEachCompression) {
  auto& d = device();
  auto client = client_for(d);
  for (const auto& codec : kCodecs) {
    // Beyond one chunk, and around the mebibyte batches a pull writes.
    for (std::size_t size : {0u, 1u, 65536u, 65537u, 1u << 20, (2u << 20) + 70001}) {
      // Mebibytes in single-byte pieces would take minutes; odd pieces cut
      // them across every boundary as well.
      const bool large = size > 65537;
      d.config->cut = large && codec.cut == tarno::testing::FakeSyncConfig::Cut::single_bytes
                          ? tarno::testing::FakeSyncConfig::Cut::odd
                          : codec.cut;
      SCOPED_TRACE(codec.flag + " " + std::to_string(size));
      // The name holds the codec's flag and the size, so the log checks below cannot be met by an
      // earlier round.
      const auto name = "f" + codec.flag + "-" + std::to_string(size);
      const auto source = local / (name + ".src");
      write_file(source, sample_bytes(size, static_cast<std::uint32_t>(size)));
      auto pushed = run(push_file_with_options(client, source, "/sdcard/" + name, with(codec.choice)));
      ASSERT_TRUE(pushed) << pushed.error().message();
      // 420 is the default mode 0644 in decimal, which is how the log shows it.
      EXPECT_TRUE(logged(d, "SND2 /sdcard/" + name + " 420 " + codec.flag));
      EXPECT_EQ(sha256_hex(d.path("/sdcard/" + name)), sha256_hex(source));

      const auto back = local / (name + ".back");
      auto pulled = run(pull_file_with_options(client, "/sdcard/" + name, back, with(codec.choice)));
      ASSERT_TRUE(pulled) << pulled.error().message();
      EXPECT_TRUE(logged(d, "RCV2 /sdcard/" + name + " " + codec.flag));
      EXPECT_EQ(sha256_hex(back), sha256_hex(source));
      // After a successful pull no temporary download name may remain next to the target.
      EXPECT_TRUE(leftovers(local.path()).empty());
    }
  }
  // Bytes from memory, with their mode, and DONE 0.
  auto pushed = run(push_bytes(client, "/sdcard/bytes.txt", {'h', 'e', 'y'}));
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(read_file(d.path("/sdcard/bytes.txt")), "hey");
  // There is no local file whose modification time could be sent, so the time is 0.
  EXPECT_TRUE(logged(d, "DONE 0"));
  TransferOptions mode;
  mode.mode = 0600;
  ASSERT_TRUE(run(push_bytes_with_options(client, "/sdcard/private", {'p'}, mode)));
  struct stat st {};
  ASSERT_EQ(::stat(d.path("/sdcard/private").c_str(), &st), 0);
  // The mask removes the file type bits that stat() puts into the same field.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The feature list has no v2 entries, so each operation must fall back to its version 1 request.
// The log shows which request was really sent.
TEST_P(TransferTest, VersionOneDevicesGetStatListRecvAndSend) {
  auto& d = device(kV1Features);
  auto client = client_for(d);
  write_file(d.path("/sdcard/v1/file"), "content");
  std::filesystem::create_symlink("file", d.path("/sdcard/v1/link"));
  ASSERT_TRUE(run(push_bytes(client, "/sdcard/v1/pushed", {'x', 'y'})));
  // Version 1 has no field for the mode; it follows the path after a comma, in decimal.
  EXPECT_TRUE(logged(d, "SEND /sdcard/v1/pushed,420"));
  auto back = local / "back";
  ASSERT_TRUE(run(pull_file_with_options(client, "/sdcard/v1/file", back, {})));
  EXPECT_EQ(read_file(back), "content");
  EXPECT_TRUE(logged(d, "RECV /sdcard/v1/file"));

  // lstat on a v1 device sends STAT, which sees the link itself.
  auto link = run(lstat(client, "/sdcard/v1/link"));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(logged(d, "STAT /sdcard/v1/link"));
  EXPECT_EQ(link->kind, model::RemoteFileKind::Symlink);
  // A version 1 answer does not bring the extra fields, so `details` must stay empty and not be
  // filled with made-up values.
  EXPECT_FALSE(link->details);
  // A version 1 STAT has no error code. A missing file comes back as all zeros, and the library
  // must turn that into an error and not into an empty file.
  auto missing = run(stat_negotiated(client, "/sdcard/v1/none", false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "device rejected Sync operation: STAT returned an all-zero failure response");

  auto listing = run(list_directory(client, "/sdcard/v1/"));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_TRUE(logged(d, "LIST /sdcard/v1/"));
  std::map<std::string, model::RemoteFile> by_name;
  // Indexed by name, because the order of a real directory listing is not fixed.
  for (auto& f : *listing) by_name[f.name] = f;
  EXPECT_TRUE(by_name.contains(".") && by_name.contains(".."));
  // The directory was given with a trailing slash, and the joined path must not get a second one.
  EXPECT_EQ(by_name["file"].path, "/sdcard/v1/file");
  EXPECT_EQ(by_name["file"].size, 7u);
  EXPECT_EQ(by_name["link"].kind, model::RemoteFileKind::Symlink);
  EXPECT_FALSE(by_name["file"].details);

  // Compression needs v2: refused before the device is asked anything.
  const auto opened = d.device->opened_services().size();
  auto zstd = run(pull_file_with_options(client, "/sdcard/v1/file", local / "z", with(SyncCompression::Zstd)));
  ASSERT_FALSE(zstd);
  EXPECT_EQ(zstd.error().message(), "Sync v2 compression algorithm is not negotiated: sendrecv_v2_zstd");
  // A v1 request text is at most 1024 bytes: path, comma and mode.
  // Paths of 100-byte components, the file system's own limit being 255.
  const auto deep = [](std::size_t length) {
    // Builds a path of exactly `length` bytes. For 1021, ten components of 101 bytes with their
    // slashes make 1010, and a slash with ten letters fills the rest.
    std::string p;
    while (p.size() + 101 < length) p += "/" + std::string(100, 'd');
    return p + "/" + std::string(length - p.size() - 1, 'f');
  };
  // The text sent is the path plus ",420", four bytes more: 1021 + 4 = 1025 is one too many, while
  // 1020 + 4 = 1024 just fits.
  auto long_v1 = run(push_bytes(client, deep(1021), {}));
  ASSERT_FALSE(long_v1);
  EXPECT_EQ(long_v1.error().message(), "remote path is too long: limit 1024 bytes, got 1025");
  EXPECT_EQ(d.device->opened_services().size(), opened);
  auto fits = run(push_bytes(client, deep(1020), {}));
  EXPECT_TRUE(fits) << "1020-byte path, 1024-byte text: " << (fits ? "" : fits.error().message());
}

// Covers stat and lstat in version 2, then listing. A failed stat carries a numeric code here,
// where version 1 had only the zero answer.
TEST_P(TransferTest, StatAndListOnAVersionTwoDevice) {
  auto& d = device();
  auto client = client_for(d);
  write_file(d.path("/sdcard/v2/file"), "12345");
  std::filesystem::create_directories(d.path("/sdcard/v2/dir"));
  std::filesystem::create_symlink("file", d.path("/sdcard/v2/link"));
  // `outcome` holds either the kind expected on success or the full error text expected on
  // failure.
  struct Case {
    std::string path;
    bool lstat;
    std::string request;
    std::variant<model::RemoteFileKind, std::string> outcome;
  } cases[] = {
      {"/sdcard/v2/file", false, "STA2", model::RemoteFileKind::File},
      {"/sdcard/v2/dir", true, "LST2", model::RemoteFileKind::Directory},
      {"/sdcard/v2/link", true, "LST2", model::RemoteFileKind::Symlink},
      {"/sdcard/v2/link", false, "STA2", model::RemoteFileKind::File},
      {"/sdcard/v2/none", true, "LST2", "device rejected Sync v2 LST2 with error code 2"},
      {"/sdcard/v2/none", false, "STA2", "device rejected Sync v2 STA2 with error code 2"},
  };
  // The link is asked for both ways: LST2 describes the link itself, STA2 follows it and reports
  // the file. Error code 2 in the last two rows is ENOENT.
  for (const auto& c : cases) {
    auto r = run(stat_negotiated(client, c.path, c.lstat));
    EXPECT_TRUE(logged(d, c.request + " " + c.path));
    // Null when the case expects an error text, which selects the other branch.
    if (auto* kind = std::get_if<model::RemoteFileKind>(&c.outcome)) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->kind, *kind) << c.path;
      EXPECT_EQ(r->path, c.path);
      ASSERT_TRUE(r->details);
      EXPECT_GE(r->details->links, 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.outcome));
    }
  }
  // The path goes to the device as it was given, with both slashes, while the paths in the result
  // have only one. The two checks below hold both sides of that.
  auto listing = run(list_directory(client, "/sdcard/v2//"));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_TRUE(logged(d, "LIS2 /sdcard/v2//"));
  std::set<std::string> paths;
  for (const auto& f : *listing) {
    paths.insert(f.path);
    EXPECT_TRUE(f.details);
  }
  // A set makes the order irrelevant but still demands exactly these entries, "." and ".."
  // included.
  EXPECT_EQ(paths, (std::set<std::string>{"/sdcard/v2/.", "/sdcard/v2/..", "/sdcard/v2/file", "/sdcard/v2/dir",
                                          "/sdcard/v2/link"}));
  auto missing = run(list_directory(client, "/sdcard/v2/none"));
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest is the device's own text.
  EXPECT_TRUE(missing.error().message().starts_with("device rejected Sync operation: ")) << missing.error().message();
}

// Pins the limit from both sides. The entries "." and ".." count as well, so 99,998 generated ones
// reach 100,000 and pass, while 99,999 make 100,001 and fail.
TEST_P(TransferTest, AHundredThousandEntriesAreListedAndOneMoreIsRefused) {
  auto& d = device();
  auto client = client_for(d);
  {
    // The fake's service uses the same table, so it is changed under the config's mutex and
    // released before the first request.
    std::lock_guard lk(d.config->mutex);
    d.config->synthetic_directories["/big"] = 99998;  // with "." and "..": 100,000
    d.config->synthetic_directories["/bigger"] = 99999;
  }
  auto listed = run(list_directory(client, "/big"));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 100000u);
  // Generated names count from 0, so the last of 99,998 is number 99997. Finding it at the end
  // shows that nothing was cut off or put in another order.
  EXPECT_EQ(listed->back().path, "/big/f0099997");
  auto refused = run(list_directory(client, "/bigger"));
  ASSERT_FALSE(refused);
  // A listing that is too long fails as a whole; the caller does not get a shortened one that
  // looks complete.
  EXPECT_EQ(refused.error().message(), "Sync directory contains more than 100000 entries");
}

// With default options the library picks the codec itself. The rows take away the preferred one
// each time, which shows the order zstd, lz4, brotli and then none.
TEST_P(TransferTest, AutoFollowsTheDevicesCodecs) {
  struct Case {
    std::string codecs;
    std::string flag;
  } cases[] = {{",sendrecv_v2_brotli,sendrecv_v2_lz4,sendrecv_v2_zstd", "4"},
               {",sendrecv_v2_brotli,sendrecv_v2_lz4", "2"},
               {",sendrecv_v2_brotli", "1"},
               {"", "0"}};
  for (const auto& c : cases) {
    // Each feature list is a different key in device(), so every row runs against its own fake.
    // The codec strings begin with a comma so that the empty one still gives a well-formed list.
    auto& d = device("shell_v2,stat_v2,ls_v2,sendrecv_v2" + c.codecs + ",delayed_ack");
    auto client = client_for(d);
    const auto data = sample_bytes(70000, 3);
    write_file(local / "auto.src", data);
    ASSERT_TRUE(run(push_file_with_options(client, local / "auto.src", "/auto", {})));
    EXPECT_TRUE(logged(d, "SND2 /auto 420 " + c.flag)) << c.codecs;
    const auto back = local / ("auto" + c.flag);
    ASSERT_TRUE(run(pull_file_with_options(client, "/auto", back, {})));
    EXPECT_TRUE(logged(d, "RCV2 /auto " + c.flag)) << c.codecs;
    EXPECT_EQ(read_file(back), data);
    // An explicit choice is not replaced by another codec: if the device lacks it, the transfer is
    // refused.
    if (c.codecs.find("zstd") == std::string::npos) {
      auto lacking = run(push_bytes_with_options(client, "/x", {}, with(SyncCompression::Zstd)));
      ASSERT_FALSE(lacking);
      EXPECT_EQ(lacking.error().message(), "Sync v2 compression algorithm is not negotiated: sendrecv_v2_zstd");
    }
  }
}

TEST_P(TransferTest, BadInputIsRefusedBeforeTheDeviceIsContacted) {
  auto& d = device();
  auto client = client_for(d);
  const auto opened = d.device->opened_services().size();
  // The third path is 2000 bytes long and holds a NUL, so it breaks both path rules; the expected
  // text pins that the NUL is reported first. Mode 010000 is one above the highest allowed, 07777.
  struct Case {
    std::string path;
    std::uint32_t mode;
    std::string error;
  } cases[] = {
      {"", 0644, "remote path must be non-empty and contain no NUL bytes"},
      {std::string(1025, 'p'), 0644, "remote path is too long: limit 1024 bytes, got 1025"},
      {std::string(1000, 'p') + std::string(1, '\0') + std::string(999, 'p'), 0644,
       "remote path must be non-empty and contain no NUL bytes"},
      {"/sdcard/m", 010000, "remote file mode must be between 0 and 0o7777, got 0o10000"},
  };
  for (const auto& c : cases) {
    TransferOptions o;
    o.mode = c.mode;
    auto pushed = run(push_bytes_with_options(client, c.path, {'x'}, o));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), c.error);
    // Pull, stat and list take no mode, so the row with a good path and a bad mode has nothing to
    // refuse in them.
    if (c.mode != 0644) continue;
    auto pulled = run(pull_file_with_options(client, c.path, local / "never", {}));
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message(), c.error);
    auto st = run(stat_negotiated(client, c.path, true));
    EXPECT_EQ(st.error().message(), c.error);
    auto ls = run(list_directory(client, c.path));
    EXPECT_EQ(ls.error().message(), c.error);
  }
  TransferOptions most;
  // The highest mode still allowed, as the counterpart to the refused 010000.
  most.mode = 07777;
  EXPECT_TRUE(run(push_bytes_with_options(client, "/sdcard/m", {'x'}, most)));
  // The count rises by exactly one, for the push just above; any refused call that had opened a
  // service would show up here.
  EXPECT_EQ(d.device->opened_services().size(), opened + 1) << "only the accepted push reached the device";
  // A refused pull must not leave an empty target file behind.
  EXPECT_FALSE(std::filesystem::exists(local / "never"));
}

// The time travels in an unsigned 32-bit field, so values outside it are clamped and not wrapped:
// a day before 1970 becomes 0, and 5000000000 becomes 4294967295, the largest value.
TEST_P(TransferTest, ModificationTimesOfPushedFiles) {
  auto& d = device();
  auto client = client_for(d);
  struct Case {
    std::int64_t mtime;
    std::string done;
  } cases[] = {{1000000000, "DONE 1000000000"}, {-86400, "DONE 0"}, {5000000000ll, "DONE 4294967295"}};
  for (const auto& c : cases) {
    const auto source = local / "timed";
    write_file(source, "t");
    // The first entry is the access time and the second the modification time; only the second
    // matters here.
    struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    // Cleared in each round, so that only the DONE of this push can satisfy the check.
    d.config->clear_log();
    ASSERT_TRUE(run(push_file_with_options(client, source, "/timed", {})));
    EXPECT_TRUE(logged(d, c.done)) << c.mtime;
  }
  auto missing = run(push_file_with_options(client, local / "absent", "/x", {}));
  ASSERT_FALSE(missing);
  // The text is built from ENOENT at run time, because strerror() may word it differently from
  // system to system.
  EXPECT_EQ(missing.error().message(), std::string("local file operation failed: ") + std::strerror(ENOENT));
  // The device's refusal comes back as its text.
  write_file(d.path("/plain"), "f");
  // "/plain" is a regular file, so nothing can be created below it and the refusal has to come
  // from the device.
  auto refused = run(push_bytes(client, "/plain/file", {'x'}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("device rejected Sync operation: ")) << refused.error().message();
}

// Runs every test above twice, once for each way of reaching the device, with the name from
// kind_name as the suffix.
INSTANTIATE_TEST_SUITE_P(BothPaths, TransferTest, ::testing::Values(Kind::Direct, Kind::Server), kind_name);

}  // namespace
}  // namespace keldaron::sync::testing
