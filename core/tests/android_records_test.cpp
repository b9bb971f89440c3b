// The Android records, the shared checks, the server's device lines and
// its endpoint configuration, as tables.
#include <gtest/gtest.h>

#include <map>

#include "tarno/core/android/device.hpp"
#include "tarno/core/android/direct.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/android/runner.hpp"
#include "tarno/core/android/server.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/android.hpp"

namespace tarno::core::android {
namespace {

// Checks the Android helpers as pure functions, mostly through tables of literal input and exact
// output. Device and pairing records go to JSON and back, and addresses, package names and targets
// are tested at the edges of what they accept. Lines of the ADB server's listing are parsed into
// devices, and environment variables into a server endpoint. The last test pairs a saved device
// with one of the listed ones. There is no shared state and no server is contacted.
TEST(AndroidDevice, NewWirelessDeviceWritesItsGoldenForm) {
  Device d = Device::create("10.0.0.5", Transport::wireless);
  // 36 characters with a 4 at index 14 are the text form of a version 4 UUID. The id differs on
  // each run, so the expected text is built around d.id.
  EXPECT_EQ(d.id.size(), 36u);
  EXPECT_EQ(d.id[14], '4');
  // The exact text fixes the order of the members and how unset ones are written: guid and address
  // appear as null, while transport_serial is left out until it has a value.
  EXPECT_EQ(json::write(d),
            "{\"id\":\"" + d.id +
                "\",\"name\":\"10.0.0.5\",\"version\":\"\",\"serial\":\"\",\"guid\":null,\"address\":null,"
                "\"transport\":\"wireless\"}");
  d.transport_serial = "10.0.0.5:5555";
  d.address = "10.0.0.5:5555";
  d.guid = "adb-X";
  EXPECT_EQ(json::write(d), "{\"id\":\"" + d.id +
                                "\",\"name\":\"10.0.0.5\",\"version\":\"\",\"serial\":\"\",\"guid\":\"adb-X\","
                                "\"transport_serial\":\"10.0.0.5:5555\",\"address\":\"10.0.0.5:5555\","
                                "\"transport\":\"wireless\"}");
  EXPECT_EQ(read_device(json::write(d)), d);
}

TEST(AndroidDevice, ReadingTable) {
  const std::string base = R"("id":"a","name":"n","version":"","serial":"s")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The reader takes the transport as a string or as an object with a null member, and the whole
  // record also as an array in the order of writing. Unknown members are skipped, but a missing or
  // repeated one is an error, and variant names are case-sensitive.
  const Case cases[] = {
      {"{" + base + R"(,"transport":"usb"})", ""},
      {"{" + base + R"(,"transport":{"wireless":null},"later":1})", ""},
      {"{" + base + R"(,"guid":null,"address":"[::1]:5555","transport":"usb"})", ""},
      {R"({"id":"a","name":"n","version":"","transport":"usb"})", "missing field `serial`"},
      {"{" + base + R"(,"transport":"USB"})", "unknown variant"},
      {"{" + base + R"(,"serial":"t","transport":"usb"})", "duplicate field `serial`"},
      {"{" + base + R"(,"address":"host:5555","transport":"usb"})", "socket address"},
      {R"(["a","n","","s",null,null,null,"usb"])", ""},
      {"{" + base + R"(,"transport":"usb"} x)", "trailing"},
  };
  for (const auto& c : cases) {
    auto read = read_device(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only a part of the message is compared, so the text around it may vary.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
    }
  }
  auto plain = read_device("{" + base + R"(,"transport":"usb"})");
  ASSERT_TRUE(plain);
  // Members that are absent read as unset, just as null does for guid in the table.
  EXPECT_FALSE(plain->guid || plain->transport_serial || plain->address);
}

TEST(AndroidDevice, PairRecordWithoutSharedHost) {
  // An unset shared_host is left out, unlike a device's guid, which is written as null.
  EXPECT_EQ(json::write(PairRecord{"10.0.0.5", std::nullopt}), R"({"host":"10.0.0.5"})");
  auto read = read_pair_record(R"({"host":"10.0.0.5","x":2})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->shared_host);
  // The pair record follows the same reading rules: a repeated member fails, and so does a missing
  // host.
  EXPECT_FALSE(read_pair_record(R"({"host":"a","host":"b"})"));
  EXPECT_FALSE(read_pair_record(R"({"shared_host":"a"})"));
}

TEST(AndroidChecks, EndpointTable) {
  // Spaces around the address are trimmed, and IPv6 keeps its brackets in the text form.
  const std::map<std::string, std::string> accepted = {
      {" 192.168.1.20:5555 ", "192.168.1.20:5555"},
      {"[fe80::1]:37000", "[fe80::1]:37000"},
      {"127.0.0.1:1", "127.0.0.1:1"},
  };
  for (const auto& [in, out] : accepted) {
    auto e = endpoint(in);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(e->text(), out);
  }
  // Refused are port 0 and ports above 65535, unspecified and multicast addresses, host names, a
  // missing port, IPv6 without brackets and a signed port. The server configuration further down
  // does accept a plus sign.
  for (std::string bad : std::vector<std::string>{"10.0.0.1:0", "0.0.0.0:5555", "224.0.0.1:5555", "239.1.2.3:5",
                                                  "[::]:5555", "[ff02::1]:5", "phone.local:5555", "10.0.0.1",
                                                  "10.0.0.1:65536", "::1:5555", "10.0.0.1:+5"}) {
    auto e = endpoint(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().code, "invalid_input");
    EXPECT_EQ(e.error().message, "Enter the Android device IP address and port.");
  }
}

TEST(AndroidChecks, PackageNamesTargetsAndTheKeyAccount) {
  // One segment is enough, a later segment may start with a digit, and 255 characters is the
  // longest name; the list below has 256.
  for (const std::string& ok : std::vector<std::string>{"a", "com.example.app", "a_b.9c", std::string(255, 'x')})
    EXPECT_TRUE(validate_package(ok));
  for (const std::string& bad :
       std::vector<std::string>{"", ".a", "a.", "a..b", "a-b", "a/b", "a b", "caf\xC3\xA9", std::string(256, 'x')}) {
    auto v = validate_package(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message, "Invalid Android package name.");
  }
  // Only the prefix counts, in lower case: "adb:" with nothing after it is still a target.
  EXPECT_TRUE(is_target("adb:"));
  EXPECT_TRUE(is_target("adb:x"));
  EXPECT_FALSE(is_target("adb"));
  EXPECT_FALSE(is_target("ADB:x"));
  EXPECT_EQ(device_id("adb:abc"), "abc");
  // An id without the prefix comes back unchanged, so both forms can be passed.
  EXPECT_EQ(device_id("abc"), "abc");
  EXPECT_EQ(keychain_account("/d"), "adb:" + permissions::hash_token("/d"));
  // 4 characters of "adb:" and 64 of the hash.
  EXPECT_EQ(keychain_account("/d").size(), 68u);
  // A byte that is not valid UTF-8 is hashed as U+FFFD, whose encoding is EF BF BD, so both
  // spellings name the same account.
  EXPECT_EQ(keychain_account("\xFF"), keychain_account("\xEF\xBF\xBD"));
  EXPECT_NE(keychain_account("/a"), keychain_account("/b"));
}

TEST(AndroidGoldens, ErrorTable) {
  struct Case {
    RpcError error;
    std::string code, message;
  };
  // invalid() and adb_error_text() carry the caller's text unchanged under a fixed code; the other
  // functions take no argument and have a fixed message.
  const Case cases[] = {
      {adb_offline(), "android_disconnected",
       "The shared ADB server does not see this device as online. Check Android debugging authorization or Wi-Fi "
       "pairing."},
      {pair_failed(), "android_pair_failed",
       "Pairing failed. Check the pairing address and the current code on Android."},
      {timed_out(), "android_timeout", "Android device did not respond in time."},
      {invalid("x"), "invalid_input", "x"},
      {not_connected(), "android_disconnected", "Connect this Android device in Devices."},
      {stopping(), "service_stopping", "Tarno is shutting down."},
      {adb_error_text("ADB server I/O: ADB server did not respond"), "android_failed",
       "ADB server I/O: ADB server did not respond"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_TRUE(c.error.data.is_null());
  }
}

TEST(AndroidGoldens, IdentityCommandUsbIdAndKeyComment) {
  EXPECT_EQ(kIdentityCommand.size(), 79u);
  // The first two numbers are written as four lower-case hex digits, so 0xcd becomes 00cd. The
  // last two are decimal without padding: 12 stays 12.
  EXPECT_EQ(direct::usb_id({"x", 0x12ab, 0xcd, 1, 12}), "12ab:00cd:1:12");
  EXPECT_EQ(direct::kKeyComment, "tarno@mac");
  EXPECT_EQ(direct::devices_json({{"Pixel", 0x18d1, 0x4ee7, 20, 5}}).dump(),
            R"([{"id":"18d1:4ee7:20:5","name":"Pixel","transport":"usb"}])");
}

TEST(AndroidServer, DeviceLineTable) {
  auto emulator = server::parse_device("emulator-5554 device product:sdk model:Android_SDK transport_id:3");
  ASSERT_TRUE(emulator);
  EXPECT_EQ(emulator->id, "df5678295dcfe5b2a076ac5c7b8827aa90b26da09c84f0b7654b258acd2cea56");
  // Underscores in the model become spaces in the name.
  EXPECT_EQ(emulator->name, "Android SDK");
  EXPECT_TRUE(emulator->online);
  EXPECT_EQ(emulator->transport, Transport::wireless);
  // A tab separates as well as a space does. Without a model the serial is the name, and an
  // unauthorized device is kept but not online.
  auto phone = server::parse_device("R58M12345\tunauthorized usb:1-1 transport_id:7");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->name, "R58M12345");
  EXPECT_FALSE(phone->online);
  EXPECT_EQ(phone->transport, Transport::usb);
  struct Case {
    std::string line;
    std::optional<Transport> transport;  // none: dropped
  };
  // A line needs a transport id above zero, and a second, unreadable one spoils it, as does a NUL
  // in the serial. A usb: field makes the device USB even if its serial looks like an address.
  // Without that field, an address or an adb-tls-connect name means wireless, and a plain serial
  // means USB.
  const Case cases[] = {
      {"R58M device", std::nullopt},
      {"R58M device transport_id:0", std::nullopt},
      {"R58M device transport_id:-1", std::nullopt},
      {"R58M device transport_id:5 transport_id:x", std::nullopt},
      {"List of devices attached", std::nullopt},
      {"R58M", std::nullopt},
      {std::string("R5\0M device transport_id:1", 26), std::nullopt},
      {"R58M device transport_id:+9", Transport::usb},
      {"10.0.0.5:5555 device model:Pixel_7 transport_id:4", Transport::wireless},
      {"adb-R58M-abc._adb-tls-connect._tcp device transport_id:5", Transport::wireless},
      {"10.0.0.5:5555 device usb:1-1 transport_id:4", Transport::usb},
  };
  for (const auto& c : cases) {
    auto d = server::parse_device(c.line);
    EXPECT_EQ(d.has_value(), c.transport.has_value()) << c.line;
    if (d && c.transport) {
      EXPECT_EQ(d->transport, *c.transport) << c.line;
    }
  }
  // The id covers the transport id too: the same serial on another transport is another device.
  auto a = server::parse_device("S device transport_id:1");
  auto b = server::parse_device("S device transport_id:2");
  EXPECT_NE(a->id, b->id);
  // A model that is present but empty gives an empty name; the serial stands in only when there is
  // no model field.
  EXPECT_EQ(server::parse_device("S device model: transport_id:1")->name, "");
  // Lines may end in \r\n or \n, and an offline device still counts.
  EXPECT_EQ(server::parse_devices("a device transport_id:1\r\nb offline transport_id:2\n").size(), 2u);
  EXPECT_EQ(
      server::devices_json({*emulator}).dump(),
      R"([{"id":"df5678295dcfe5b2a076ac5c7b8827aa90b26da09c84f0b7654b258acd2cea56","name":"Android SDK","transport":"wireless"}])");
}

TEST(AndroidServer, EndpointConfigurationTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string address;  // empty: the configuration error; "unix:" + path for the Unix form
    // Where a server would be launched; empty when the endpoint has no launch address, as with a
    // Unix socket.
    std::string launch;
  };
  const Case cases[] = {
      {{}, "localhost:5037", "tcp:localhost:5037"},
      {{{"ADB_SERVER_SOCKET", "tcp:5038"}}, "localhost:5038", "tcp:localhost:5038"},
      {{{"ADB_SERVER_SOCKET", "tcp:[::1]:5037"}}, "[::1]:5037", "tcp:[::1]:5037"},
      {{{"ADB_SERVER_SOCKET", "tcp:127.0.0.2:5037"}}, "127.0.0.2:5037", "tcp:127.0.0.2:5037"},
      {{{"ADB_SERVER_SOCKET", "tcp:10.0.0.2:5037"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "tcp:example:5037"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "tcp:"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "tcp::5037"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "tcp:[::ffff:127.0.0.1]:5037"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "localfilesystem:rel/sock"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "localfilesystem:"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "localfilesystem:/run/adb.sock"}}, "unix:/run/adb.sock", ""},
      {{{"ADB_SERVER_SOCKET", "tc"}}, "", ""},
      {{{"ADB_SERVER_SOCKET", "udp:5037"}}, "", ""},
      {{{"ANDROID_ADB_SERVER_PORT", "0"}}, "", ""},
      {{{"ANDROID_ADB_SERVER_PORT", "65536"}}, "", ""},
      {{{"ANDROID_ADB_SERVER_PORT", "-1"}}, "", ""},
      {{{"ANDROID_ADB_SERVER_PORT", "+"}}, "", ""},
      {{{"ANDROID_ADB_SERVER_PORT", "+5037"}}, "localhost:5037", "tcp:localhost:5037"},
      {{{"ANDROID_ADB_SERVER_PORT", "65535"}}, "localhost:65535", "tcp:localhost:65535"},
      {{{"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"}, {"ANDROID_ADB_SERVER_PORT", "5038"}},
       "127.0.0.1:5038",
       "tcp:127.0.0.1:5038"},
      {{{"ANDROID_ADB_SERVER_ADDRESS", "::1"}}, "[::1]:5037", "tcp:[::1]:5037"},
      {{{"ANDROID_ADB_SERVER_ADDRESS", "192.168.0.2"}}, "", ""},
      // ADB_SERVER_SOCKET wins over the pair.
      {{{"ADB_SERVER_SOCKET", "tcp:5040"}, {"ANDROID_ADB_SERVER_PORT", "x"}}, "localhost:5040", "tcp:localhost:5040"},
  };
  for (const auto& c : cases) {
    const server::Environment env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      // An empty variable is handed on as unset.
      if (it == c.env.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    auto e = server::configure(env);
    // Names only the first variable in the map's order, which is enough to find the row.
    const std::string label = c.env.empty() ? "defaults" : c.env.begin()->first + "=" + c.env.begin()->second;
    if (c.address.empty()) {
      ASSERT_FALSE(e) << label;
      EXPECT_EQ(e.error(), "Invalid local ADB server socket address.");
      continue;
    }
    ASSERT_TRUE(e) << label;
    if (c.address.starts_with("unix:")) {
      auto* u = std::get_if<server::AdbServer::Unix>(&e->server.where);
      ASSERT_TRUE(u) << label;
      // 5 is the length of "unix:".
      EXPECT_EQ(u->path, c.address.substr(5));
      EXPECT_FALSE(e->launch_address);
    } else {
      auto* t = std::get_if<server::AdbServer::Tcp>(&e->server.where);
      ASSERT_TRUE(t) << label;
      EXPECT_EQ(t->address, c.address) << label;
      EXPECT_EQ(e->launch_address.value_or(""), c.launch) << label;
    }
  }
}

TEST(AndroidServer, PairingReplyTable) {
  EXPECT_EQ(server::paired_guid("Successfully paired to 10.0.0.5:37000 [guid=adb-R58M-x]").value_or(""), "adb-R58M-x");
  // The reply must have the success text before the guid, and the guid must be non-empty and
  // closed by a bracket.
  for (std::string bad :
       std::vector<std::string>{"Successfully paired to x [guid=]", "Successfully paired to x", "Failed: wrong code",
                                "[guid=a] Successfully paired", "Successfully paired [guid=abc"})
    EXPECT_FALSE(server::paired_guid(bad)) << bad;
}

TEST(AndroidReconnect, MatchingRule) {
  using server::ServerDevice;
  auto line = [](std::string serial, Transport t, bool online = true) {
    ServerDevice d;
    d.serial = std::move(serial);
    d.transport = t;
    d.online = online;
    return d;
  };
  Device wireless = Device::create("x", Transport::wireless);
  wireless.guid = "adb-R58M-abc";
  // Two entries share one address, the first of them offline, so the expected indexes below show
  // which was taken: 0 offline, 1 by service name, 2 by address, 3 over USB.
  const std::vector<ServerDevice> listed = {line("10.0.0.5:5555", Transport::wireless, false),
                                            line("adb-R58M-abc._adb-tls-connect._tcp.", Transport::wireless),
                                            line("10.0.0.5:5555", Transport::wireless), line("R58M", Transport::usb)};
  namespace svc = service::android;
  // With no address given, the guid is compared with the service name without its suffix and final
  // dot, which finds index 1.
  EXPECT_EQ(svc::match_server_device(wireless, std::nullopt, std::nullopt, listed), 1u);
  // A given address decides over the guid: index 2 matches, and index 0 is passed over as offline.
  // When the address is not listed, as in the next check, the guid is not tried instead.
  EXPECT_EQ(svc::match_server_device(wireless, parse_socket_address("10.0.0.5:5555"), "10.0.0.5:5555", listed), 2u);
  EXPECT_EQ(svc::match_server_device(wireless, parse_socket_address("10.0.0.6:5555"), "10.0.0.6:5555", listed),
            std::nullopt);
  Device usb = Device::create("p", Transport::usb);
  // A USB device is found by its serial alone, and an unknown serial matches nothing.
  usb.serial = "R58M";
  EXPECT_EQ(svc::match_server_device(usb, std::nullopt, std::nullopt, listed), 3u);
  usb.serial = "other";
  EXPECT_EQ(svc::match_server_device(usb, std::nullopt, std::nullopt, listed), std::nullopt);
}

}  // namespace
}  // namespace tarno::core::android
