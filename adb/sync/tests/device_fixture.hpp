/*
 * Runs sync operations against fake adb devices whose files, log and behavior a test can inspect
 * and change. The server and the devices are statics that live for a whole suite: device() starts
 * a fake on first use and afterwards only empties it, so tests share processes but not files. The
 * test parameter decides in client_for() which way a client reaches the device. If the server
 * cannot start, its cases are skipped and the direct ones still run.
 */
#pragma once
// What the device tests of the sync library share: fake devices whose sync
// service works over a temporary directory, one Debian adb server that
// relays to them, and clients of both kinds (direct over the test transport,
// through the server), plus file helpers (SHA-256, sample data).
#include "../../client/tests/adb_test.hpp"

#include "keldaron/sync/model.hpp"

#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_sync_service.hpp"
#include "tarno/testing/temp_dir.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace keldaron::sync::testing {

using namespace keldaron::client::testing;
using client::AdbClient;

enum class Kind { Direct, Server };

// Becomes part of the test names, where GoogleTest accepts only letters, digits and underscores.
inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Direct ? "Direct" : "Server";
}

inline constexpr const char* kAllFeatures =
    "shell_v2,cmd,stat_v2,ls_v2,sendrecv_v2,sendrecv_v2_brotli,sendrecv_v2_lz4,sendrecv_v2_zstd,delayed_ack";
// Lacks stat_v2, ls_v2 and sendrecv_v2, which forces the version 1 requests.
inline constexpr const char* kV1Features = "shell_v2,cmd,delayed_ack";

// One fake device with its sync directory, known to the shared server.
struct SyncDevice {
  std::unique_ptr<tarno::testing::TempDir> root = std::make_unique<tarno::testing::TempDir>();
  std::shared_ptr<tarno::testing::FakeSyncConfig> config = std::make_shared<tarno::testing::FakeSyncConfig>();
  std::unique_ptr<FakeAdbDevice> device;
  std::string serial;
  // Stays empty when no server runs; direct clients do not need it.
  std::optional<std::uint64_t> transport_id;

  // The leading slash has to go, because joining with an absolute path would discard the root.
  // "/sdcard/x" becomes sdcard/x below the root.
  std::filesystem::path path(const std::string& device_path) const { return root->path() / device_path.substr(1); }
  void reset() {
    {
      std::lock_guard lk(config->mutex);
      config->on_request = nullptr;
      config->on_data = nullptr;
      config->synthetic_directories.clear();
    }
    config->cut = tarno::testing::FakeSyncConfig::Cut::whole;
    config->clear_log();
    // Deletes the contents but keeps the root directory itself, since config->root still points to
    // it.
    for (const auto& e : std::filesystem::directory_iterator(root->path())) std::filesystem::remove_all(e.path());
  }
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes can be read back as
  // soon as this returns.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string sha256_hex(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short and ends the loop; gcount() still gives its bytes, so the
    // tail is hashed too.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Bytes that compress somewhat: runs of text between random bytes.
inline std::string sample_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525 + 1013904223;
    // Blocks of 64 bytes alternate: 0 to 63 are letters, 64 to 127 generated bytes. The top byte
    // is taken because the low bits of such a generator repeat quickly. Equal sizes and seeds give
    // equal data.
    out[i] = (i / 64) % 2 ? static_cast<char>(x >> 24) : static_cast<char>('a' + (i % 26));
  }
  return out;
}

// The temporary download names left in a directory.
inline std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".keldaron-part-") != std::string::npos) out.push_back(e.path().filename());
  return out;
}

class SyncDeviceTest : public AdbTest, public ::testing::WithParamInterface<Kind> {
 public:
  static void SetUpTestSuite() {
    auto s = tarno::testing::AdbServerProcess::start();
    if (!s) {
      // Kept instead of failing the suite; SetUp() shows it as the reason for the skip.
      server_error() = s.error();
      return;
    }
    server() = std::move(*s);
  }
  static void TearDownTestSuite() {
    devices().clear();
    server().reset();
  }

 protected:
  static std::unique_ptr<tarno::testing::AdbServerProcess>& server() {
    static std::unique_ptr<tarno::testing::AdbServerProcess> s;
    return s;
  }
  static std::string& server_error() {
    static std::string e;
    return e;
  }
  static std::map<std::string, std::unique_ptr<SyncDevice>>& devices() {
    static std::map<std::string, std::unique_ptr<SyncDevice>> d;
    return d;
  }

  void SetUp() override {
    if (GetParam() == Kind::Server && !server()) GTEST_SKIP() << server_error();
  }

  // The device of that feature list, started (and connected to the server)
  // the first time it is asked for.
  SyncDevice& device(const std::string& features = kAllFeatures, std::uint32_t max_payload = 0x100000) {
    // One device per feature list and payload limit, so a test that varies either gets a separate
    // fake.
    const auto key = features + "/" + std::to_string(max_payload);
    auto& slot = devices()[key];
    if (!slot) {
      slot = std::make_unique<SyncDevice>();
      slot->config->root = slot->root->path();
      FakeAdbDevice::Options options;
      options.banner = "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=" + features;
      options.max_payload = max_payload;
      options.sync = slot->config;
      slot->device = FakeAdbDevice::start(options);
      slot->serial = "127.0.0.1:" + std::to_string(slot->device->port());
      if (server()) {
        // EXPECT and not ASSERT, which would need a function returning void.
        EXPECT_TRUE(server()->request("host:connect:" + slot->serial));
        EXPECT_TRUE(server()->wait_device(slot->serial));
        slot->transport_id = transport_id(slot->serial);
      }
    }
    // Runs on each call, so asking for the same device again within a test wipes the files, hooks
    // and log it has set up.
    slot->reset();
    return *slot;
  }

  std::optional<std::uint64_t> transport_id(const std::string& serial) { return server()->transport_id(serial); }

  // A client of the test's kind for `d`.
  AdbClient client_for(SyncDevice& d) {
    if (GetParam() == Kind::Direct) {
      auto c = connect(*d.device);
      // Thrown because a function with a result cannot use ASSERT; GoogleTest reports the
      // exception as a failure of the test.
      if (!c) throw std::runtime_error("direct connect failed: " + c.error().message());
      return std::move(*c);
    }
    auto c =
        run(AdbClient::connect_server(client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server()->port())),
                                      d.serial, d.transport_id.value_or(0)));
    if (!c) throw std::runtime_error("server connect failed: " + c.error().message());
    return std::move(*c);
  }

  // Fresh for each test, unlike the devices, because GoogleTest builds a new fixture object every
  // time.
  tarno::testing::TempDir local;
};

}  // namespace keldaron::sync::testing
