// Android files, transfers and terminals through the real tarnod: Debian's
// adb server relays to a fake device whose sync service and mksh shell work
// on one temporary directory of this machine, so that a device path is the
// local path of the same file. Each case runs against a device with the
// version-2 sync requests and against one that offers version 1 only.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "daemon_calls.hpp"
#include "tarno/api/encoding.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/file_bytes.hpp"
#include "tarno/testing/wire_client.hpp"
#include "tarno/text/base64.hpp"
#include "tarnod_fixture.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::AdbServerProcess;
using tarno::testing::eventually;
using tarno::testing::FakeAdbDevice;
using tarno::testing::FakeSyncConfig;

// One kind of device. The name becomes the test's suffix and is compared in a test body; the
// features are added to the device's banner, and an empty string leaves the version-2 sync
// features out.
struct Flavour {
  const char* name;
  const char* features;
};

// A missing file reads as an empty string, the same as an empty one. The check of /proc in the
// terminal test relies on this.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates missing parent directories and replaces old content. The temporary stream is closed when
// the statement ends, so the bytes can be read on return.
void write_all(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Looks at a link itself, not at its target. The mask keeps the setuid, setgid and sticky bits, so
// 04755 would show as such and not as 0755.
unsigned mode_bits(const fs::path& p) {
  // Zeroed first, so a path that does not exist gives mode 0.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// The backend's local copies left in the data directory.
std::vector<std::string> leftovers(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(data, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("android-in-") || name.starts_with("android-out-")) out.push_back(name);
  }
  return out;
}
// Names below `dir` (relative), recursively, made from the walk alone: the
// daemon may remove an entry meanwhile, and a lookup of it would throw.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // Advanced by hand because the ++ of a range-based for throws. On an error the walk ends with
  // the names gathered so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

// Joins an adb server, a fake device of the given flavour and a daemon, and keeps the attached
// device's target for the tests. Since device paths are local paths, a test can prepare and check
// the device's files directly.
class AndroidFilesTarnod : public TarnodTest, public ::testing::WithParamInterface<Flavour> {
 protected:
  void SetUp() override {
    auto started = AdbServerProcess::start();
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
    // Resolved up front, because the device's realpath prints resolved paths and the tests compare
    // them as text.
    root = fs::canonical(dir.path()) / "device";
    sdcard = root / "sdcard";
    // This directory is there from the start, which is why the exact tree checks below expect
    // "agent".
    fs::create_directories(sdcard / "agent");
    sync = std::make_shared<FakeSyncConfig>();
    sync->root = root;
    sync->absolute_paths = true;
    // V1 gives "shell_v2,cmd," with nothing after the last comma, V2 adds its three sync features
    // there.
    device = start_device(std::string("shell_v2,cmd,") + GetParam().features);
    ASSERT_TRUE(device);
    start_daemon();
  }
  // Also runs after a skipped or failed SetUp, when there may be no daemon. Otherwise the daemon
  // must still be running at the end of the test and stop with exit code 0.
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // Starts a device and waits until the adb server lists it. In its shell, realpath turns
  // /sdcard/x into the sdcard directory's own path plus /x, and leaves other paths as they are.
  std::unique_ptr<FakeAdbDevice> start_device(const std::string& features) {
    FakeAdbDevice::Options o;
    o.banner = "device::ro.product.name=fake;ro.product.model=Listed_FILES;ro.product.device=fake;features=" + features;
    // getprop as a phone answers it; realpath sees /sdcard where the
    // device keeps it, under the root.
    o.shell_prelude =
        "getprop() { case \"$1\" in ro.serialno) echo FILES;; ro.product.model) echo 'Lab phone';; "
        "ro.build.version.release) echo 14;; esac; }; "
        "realpath() { [ \"$1\" = -- ] && shift; case \"$1\" in /sdcard|/sdcard/*) set -- '" +
        sdcard.string() + "'\"${1#/sdcard}\";; esac; command realpath -- \"$1\"; }; ";
    // Shared with the running device, so that a test can change on_request later; this is why the
    // tests hold sync->mutex while they do.
    o.sync = sync;
    auto d = FakeAdbDevice::start(o);
    const std::string serial = "127.0.0.1:" + std::to_string(d->port());
    EXPECT_TRUE(server->request("host:connect:" + serial));
    EXPECT_TRUE(server->wait_device(serial));
    return d;
  }

  // Also called by the restart test, so it looks the device up and sets target afresh every time.
  void start_daemon() {
    auto o = options();
    o.env = {{"ANDROID_ADB_SERVER_PORT", std::to_string(server->port())}, {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"}};
    auto run = tarno::testing::Daemon::start(o);
    ASSERT_TRUE(run) << run.error();
    daemon.emplace(std::move(*run));
    const json available = result("android.available", json::object());
    // Stays null when no device has the name, and the assertion below then prints the whole list.
    // The banner's Listed_FILES shows up with a space for the underscore.
    json listed;
    for (const auto& e : available)
      if (e.value("name", "") == "Listed FILES") listed = e;
    ASSERT_TRUE(listed.is_object()) << available.dump();
    const json attached = result("android.connect_existing", {{"transport_id", listed["id"]}});
    ASSERT_EQ(attached.value("connected", false), true) << attached.dump();
    target = "adb:" + attached.value("id", "");
  }

  // The target is filled in only where the test gave none, so a test can still address another
  // device.
  json answer(std::string_view method, json params) {
    if (params.is_object() && !params.contains("target")) params["target"] = target;
    // The qualification is needed: inside the class a plain answer would find this member. It
    // means this file's own testing namespace, not GoogleTest's.
    return testing::answer(*daemon, method, params);
  }
  // Adds no target, for methods that need none or get it spelled out.
  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }
  // Returns null after an unexpected error. The failure is recorded, but the test goes on.
  json ok(std::string_view method, json params) {
    const json got = answer(method, std::move(params));
    EXPECT_TRUE(got.contains("result")) << method << ": " << got.dump();
    return got.value("result", json());
  }
  // Falls back to an empty object and not to null, so value() lookups on the result do not throw
  // when the call wrongly succeeded.
  json error(std::string_view method, json params) {
    const json got = answer(method, std::move(params));
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump();
    return got.value("error", json::object());
  }
  // The limit caps the entries returned and not the total, which a test below reads for a
  // directory of 9,998.
  json list(const fs::path& path) { return ok("files.list", {{"path", path.string()}, {"limit", 1000}}); }

  // Polls until the transfer is in one of its three final states. After 180 seconds it returns the
  // last answer seen, and the caller's check of the state fails with it.
  json finished(const std::string& id) {
    json info;
    eventually(
        [&] {
          info = result("transfers.get", {{"id", id}});
          const std::string state = info.value("state", "");
          return state == "completed" || state == "failed" || state == "cancelled";
        },
        std::chrono::seconds(180));
    return info;
  }
  json transfer(const fs::path& source, const fs::path& destination, const char* direction) {
    const json started = result("transfers.start", {{"target", target},
                                                    {"source", source.string()},
                                                    {"destination", destination.string()},
                                                    {"direction", direction}});
    return finished(started.value("id", ""));
  }

  // The daemon is declared last of the processes and so is destroyed first, before the device and
  // server it depends on.
  std::unique_ptr<AdbServerProcess> server;
  std::shared_ptr<FakeSyncConfig> sync;
  std::unique_ptr<FakeAdbDevice> device;
  std::optional<tarno::testing::Daemon> daemon;
  fs::path root, sdcard;
  std::string target;
};

TEST_P(AndroidFilesTarnod, ListingsDropWhatCannotBeAddressedAndCountTheDotEntries) {
  const fs::path d = sdcard / "listed";
  write_all(d / "a.txt", "alpha");
  write_all(d / "line\nfeed", "x");
  fs::create_directories(d / "sub");
  fs::create_symlink("a.txt", d / "link");

  // "." stands for the device's home and comes back as the full, resolved sdcard path.
  const json home = list(".");
  EXPECT_EQ(home.value("path", ""), sdcard.string()) << home.dump();
  const json listed = list(d);
  std::map<std::string, json> by_name;
  for (const auto& e : listed["entries"]) by_name[e["name"]] = e;
  // Four entries were made. The one with a line feed is left out, because a path with a control
  // character would be refused by every later call.
  ASSERT_EQ(by_name.size(), 3u) << listed.dump();
  EXPECT_TRUE(by_name.contains("a.txt") && by_name.contains("sub") && by_name.contains("link"));
  const json& link = by_name["link"];
  EXPECT_EQ(link["is_symlink"], true);
  EXPECT_EQ(link["is_dir"], false);
  // 0170000 masks the file type in a POSIX mode: 0120000 is a symbolic link and, below, 0040000 a
  // directory.
  EXPECT_EQ(link["permissions"].get<unsigned>() & 0170000u, 0120000u) << link.dump();
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  EXPECT_EQ(by_name["sub"]["permissions"].get<unsigned>() & 0170000u, 0040000u);
  EXPECT_EQ(by_name["a.txt"]["size"], 5);
  EXPECT_EQ(by_name["a.txt"]["path"], (d / "a.txt").string());
  // The adb sync listing carries no creation time, so the field is null.
  EXPECT_TRUE(by_name["a.txt"]["created"].is_null());

  // 9,999 files and the device's "." and ".." pass the 10,000 limit.
  const fs::path many = sdcard / "many";
  fs::create_directories(many);
  for (int i = 0; i < 9'999; ++i) std::ofstream(many / std::to_string(i)).close();
  EXPECT_EQ(error("files.list", {{"path", many.string()}}).value("message", ""),
            "The Android directory contains too many entries.");
  // One fewer makes 9,998 files and 2 dot entries, exactly 10,000, which is accepted. The total
  // then leaves the dot entries out.
  fs::remove(many / "0");
  EXPECT_EQ(list(many)["total"], 9'998);
}

TEST_P(AndroidFilesTarnod, BadPathsAndDisconnectedDevicesAreRefusedBeforeAnyDeviceTraffic) {
  // Every service opened on the device counts here, so an unchanged number proves that the
  // refusals came from the daemon alone.
  const auto before = device->opened_services().size();
  // A path of 1,025 bytes, a relative one, one with a line feed, and one with U+0085, a control
  // character that takes two bytes in UTF-8.
  const std::string paths[] = {"/" + std::string(1024, 'a'), "sdcard/x", "/sdcard/a\nb", "/sdcard/a\u0085b"};
  for (const auto& path : paths)
    for (const char* method : {"files.list", "files.mkdir", "files.remove", "files.read"}) {
      SCOPED_TRACE(std::string(method) + " " + json(path).dump());
      // is_dir is there for files.remove; the other methods get it too and still answer with the
      // path error.
      const json refused = error(method, {{"path", path}, {"is_dir", false}});
      EXPECT_EQ(refused.value("message", ""), "Invalid Android file path.");
      EXPECT_EQ(refused.value("code", ""), "operation_failed");
    }
  // The first path is fine here, so the new path must be checked on its own.
  const json renamed = error("files.rename", {{"path", (sdcard / "a").string()}, {"new_path", "relative"}});
  EXPECT_EQ(renamed.value("message", ""), "Invalid Android file path.");
  EXPECT_EQ(device->opened_services().size(), before);

  // This target is well formed but attached to nothing, and "/" is a valid path, so the connection
  // is the only thing left to refuse.
  const json absent = error("files.list", {{"target", "adb:6f1d7c0e-8a5b-4c3d-9e2f-1a2b3c4d5e6f"}, {"path", "/"}});
  EXPECT_EQ(absent.value("code", ""), "android_disconnected");
  EXPECT_EQ(absent.value("message", ""), "Connect this Android device in Devices.");
}

TEST_P(AndroidFilesTarnod, TextSavesCarryRevisionsAndNeverReplaceByAccident) {
  const fs::path file = sdcard / "notes.txt";
  const json created = ok("files.write", {{"path", file.string()}, {"text", "first\n"}, {"create_only", true}});
  EXPECT_EQ(read_all(file), "first\n");
  EXPECT_EQ(mode_bits(file), 0644u);
  const json read = ok("files.read", {{"path", file.string()}});
  EXPECT_EQ(read.value("text", ""), "first\n");
  const std::string revision = read.value("revision", "");
  // The revision a save returns is the one a later read finds, so an editor can save again without
  // reading first.
  EXPECT_EQ(created.value("revision", ""), revision);
  ok("files.write", {{"path", file.string()}, {"text", "second\n"}, {"revision", revision}});
  EXPECT_EQ(read_all(file), "second\n");

  // Changed on the device while the new bytes were pushed: refused, the
  // device's change kept, the staging name gone.
  const std::string now = ok("files.read", {{"path", file.string()}}).value("revision", "");
  {
    std::lock_guard lock(sync->mutex);
    sync->on_request = [file](const std::string& request, const std::string& path) {
      // SEND is the version-1 push and SND2 the version-2 one, so the hook works for both
      // flavours. The ".tarno-" test limits it to pushes of a staging file.
      if ((request == "SEND" || request == "SND2") && path.find(".tarno-") != std::string::npos)
        write_all(file, "theirs\n");
    };
  }
  // The revision is still right when the call begins and wrong once the push has started. A check
  // made only before the push would miss the change and overwrite it.
  const json raced = error("files.write", {{"path", file.string()}, {"text", "mine\n"}, {"revision", now}});
  EXPECT_EQ(raced.value("message", ""), "The Android file was modified.");
  EXPECT_EQ(read_all(file), "theirs\n");
  // A create-only save whose name appears during the push.
  const fs::path fresh = sdcard / "fresh.txt";
  {
    std::lock_guard lock(sync->mutex);
    sync->on_request = [fresh](const std::string& request, const std::string& path) {
      if ((request == "SEND" || request == "SND2") && path.find(".tarno-") != std::string::npos)
        write_all(fresh, "first come\n");
    };
  }
  // The same race for a new file: the name is free at the start and taken by the time the staged
  // file should move into place.
  const json taken = error("files.write", {{"path", fresh.string()}, {"text", "late\n"}, {"create_only", true}});
  EXPECT_EQ(taken.value("message", ""), "The destination already exists.");
  EXPECT_EQ(read_all(fresh), "first come\n");
  {
    std::lock_guard lock(sync->mutex);
    // Without this, the push of replace_copy further down would write fresh.txt again.
    sync->on_request = nullptr;
  }
  // The exact set of names shows that neither refused save left its staging file behind.
  EXPECT_EQ(tree(sdcard), (std::set<std::string>{"agent", "fresh.txt", "notes.txt"}));

  // An editing copy sent back: only over the revision it was taken at, and
  // with the source context the listing gave.
  const std::string context = list(sdcard).value("source_context", "");
  // The context is a prefix, a colon and the target. The target has a colon of its own, so the
  // text is cut at the first one.
  EXPECT_EQ(context.substr(context.find(':') + 1), target);
  const std::string binary = ok("files.content_revision", {{"path", file.string()}}).value("revision", "");
  ASSERT_FALSE(binary.empty());
  write_all(dir / "edited.txt", "edited\n");
  const json sent = ok("files.replace_copy", {{"path", file.string()},
                                              {"revision", binary},
                                              {"source", (dir / "edited.txt").string()},
                                              {"expected_context", context}});
  EXPECT_EQ(read_all(file), "edited\n");
  EXPECT_EQ(sent.value("revision", ""), ok("files.content_revision", {{"path", file.string()}}).value("revision", ""));
  // Sends the same revision again, which the replacement above has made stale. No context is given
  // this time, and the conflict is still found.
  EXPECT_EQ(error("files.replace_copy",
                  {{"path", file.string()}, {"revision", binary}, {"source", (dir / "edited.txt").string()}})
                .value("code", ""),
            "file_conflict");
  EXPECT_EQ(tree(sdcard), (std::set<std::string>{"agent", "fresh.txt", "notes.txt"}));
  EXPECT_EQ(leftovers(data()), std::vector<std::string>{});

  // The staging name of a 982-byte path is too long: refused before a push.
  std::string long_path = sdcard.string();
  while (long_path.size() < 982 - 50) long_path += "/" + std::string(40, 'd');
  // The loop adds 41 bytes at a time and stops between 932 and 972, so the last name takes 49 to 9
  // letters to reach 982 exactly. Every part stays well below the usual 255-byte limit for a file
  // name.
  long_path += "/" + std::string(982 - long_path.size() - 1, 'f');
  ASSERT_EQ(long_path.size(), 982u);
  // Earlier saves did push, so the log is emptied to leave only what this save sends.
  sync->clear_log();
  EXPECT_EQ(error("files.write", {{"path", long_path}, {"text", "x"}, {"create_only", true}}).value("message", ""),
            "Invalid Android file path.");
  for (const auto& entry : sync->log()) {
    EXPECT_FALSE(entry.starts_with("SEND") || entry.starts_with("SND2")) << entry;
  }
}

TEST_P(AndroidFilesTarnod, MutationsRunAsQuotedDeviceCommands) {
  const fs::path made = sdcard / "made dir";
  ok("files.mkdir", {{"path", made.string()}});
  EXPECT_TRUE(fs::is_directory(made));
  // Making a directory that exists is an error from the device's command, not a silent success.
  EXPECT_EQ(error("files.mkdir", {{"path", made.string()}}).value("code", ""), "android_command_failed");

  const fs::path script = sdcard / "run.sh";
  write_all(script, "#!/bin/sh\n");
  fs::permissions(script, fs::perms(0600));
  // The mode travels as a decimal number: 493 is 7*64 + 5*8 + 5, that is 0755.
  ok("files.chmod", {{"path", script.string()}, {"mode", 493}});
  EXPECT_EQ(mode_bits(script), 0755u);

  const fs::path a = sdcard / "a.txt", b = sdcard / "b.txt";
  write_all(a, "A");
  ok("files.rename", {{"path", a.string()}, {"new_path", b.string()}});
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_all(b), "A");
  write_all(a, "again");
  // Only the start of the message is fixed. The reads below prove that neither file was touched.
  const json exists = error("files.rename", {{"path", a.string()}, {"new_path", b.string()}});
  EXPECT_TRUE(exists.value("message", "").starts_with("The destination already exists.")) << exists.dump();
  EXPECT_EQ(read_all(a), "again");
  EXPECT_EQ(read_all(b), "A");

  // Only regular files are pulled: a directory and a link to a file are
  // refused, and no local copy stays behind.
  write_all(sdcard / "target.txt", "t");
  fs::create_symlink("target.txt", sdcard / "to-target");
  // The link is judged as a link, even though it points to a regular file.
  for (const fs::path& path : {made, sdcard / "to-target"})
    EXPECT_EQ(error("files.read", {{"path", path.string()}}).value("message", ""),
              "Only regular Android files can be copied.")
        << path;
  EXPECT_EQ(leftovers(data()), std::vector<std::string>{});

  write_all(made / "inside", "x");
  // Removing a directory is not recursive: a filled one is refused and its content stays.
  EXPECT_EQ(error("files.remove", {{"path", made.string()}, {"is_dir", true}}).value("code", ""),
            "android_command_failed");
  EXPECT_TRUE(fs::exists(made / "inside"));
  // A file that is already gone counts as removed, so repeating a remove does no harm.
  EXPECT_EQ(ok("files.remove", {{"path", (sdcard / "missing").string()}, {"is_dir", false}}), true);

  // Braces and quotes are the name itself, never shell syntax.
  for (const char* name : {"x{a,b}", "it's", "xa", "xb"}) write_all(sdcard / name, name);
  ok("files.remove", {{"path", (sdcard / "x{a,b}").string()}, {"is_dir", false}});
  ok("files.remove", {{"path", (sdcard / "it's").string()}, {"is_dir", false}});
  EXPECT_FALSE(fs::exists(sdcard / "x{a,b}"));
  EXPECT_FALSE(fs::exists(sdcard / "it's"));
  // A shell that expanded x{a,b} would remove xa and xb instead. Both were created so that such a
  // mistake would show here.
  EXPECT_EQ(read_all(sdcard / "xa"), "xa");
  EXPECT_EQ(read_all(sdcard / "xb"), "xb");
}

TEST_P(AndroidFilesTarnod, TransfersToAndFromTheDeviceLeaveNoLocalCopies) {
  const fs::path local = dir / "local";
  // Sync data travels in blocks of at most 64 KiB, so 300,000 bytes need at least five of them.
  write_all(local / "tool", std::string(300'000, 't'));
  fs::permissions(local / "tool", fs::perms(04755));

  // Every event of the device directory that names the final file: it may
  // appear only by a rename onto it, complete.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch must be in place before the transfer starts. It does not block, so the read loop
  // below ends once the queued events are drained.
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, sdcard.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  json info = transfer(local / "tool", sdcard / "tool", "upload");
  EXPECT_EQ(info.value("state", ""), "completed") << info.dump();
  EXPECT_EQ(read_all(sdcard / "tool"), read_all(local / "tool"));
  // The local file is 04755; the setuid bit is not carried to the device.
  EXPECT_EQ(mode_bits(sdcard / "tool"), 0755u);
  std::vector<std::uint32_t> seen;
  // Aligned because the buffer is read through inotify_event pointers.
  alignas(inotify_event) char buffer[1 << 16];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // len is 0 for events without a name. The name is padded with NUL bytes, so it is compared
      // as a C string, and only the final name counts, not the staging file's.
      if (e->len && std::string(e->name) == "tool") seen.push_back(e->mask);
      // Records vary in length: the fixed part is followed by len bytes of name.
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  // With no events at all the loop below would pass without checking anything.
  ASSERT_FALSE(seen.empty());
  for (auto mask : seen) {
    // IN_CREATE, IN_MODIFY or IN_CLOSE_WRITE would mean that the final name could be seen while
    // still incomplete.
    EXPECT_EQ(mask & ~IN_ISDIR, static_cast<std::uint32_t>(IN_MOVED_TO)) << mask;
  }

  info = transfer(sdcard / "tool", local / "back", "download");
  EXPECT_EQ(info.value("state", ""), "completed") << info.dump();
  EXPECT_EQ(read_all(local / "back"), read_all(local / "tool"));

  // A tree of 1,000 files up and down again: each file costs a few device
  // round trips, so the version-1 device, whose requests the single file
  // already used, skips it.
  if (std::string_view(GetParam().name) == "V2") {
    const fs::path up = local / "tree";
    // The last digit picks one of ten directories and the content is the number itself: 997 lies
    // in d7 and 503 in d3, as read back below.
    for (int i = 0; i < 1'000; ++i)
      write_all(up / ("d" + std::to_string(i % 10)) / std::to_string(i), std::to_string(i));
    info = transfer(up, sdcard / "tree", "upload");
    EXPECT_EQ(info.value("state", ""), "completed") << info.dump();
    EXPECT_EQ(tree(sdcard / "tree"), tree(up));
    EXPECT_EQ(read_all(sdcard / "tree" / "d7" / "997"), "997");
    info = transfer(sdcard / "tree", local / "tree-back", "download");
    EXPECT_EQ(info.value("state", ""), "completed") << info.dump();
    EXPECT_EQ(tree(local / "tree-back"), tree(up));
    EXPECT_EQ(read_all(local / "tree-back" / "d3" / "503"), "503");
  }

  // A push the device refuses (its directory became a file meanwhile),
  // and a pull of a file that goes away once asked for.
  fs::create_directories(sdcard / "gone");
  {
    std::lock_guard lock(sync->mutex);
    // Acts on the request itself, after the daemon has made its own checks, so both failures
    // strike in the middle of a transfer.
    sync->on_request = [gone = sdcard / "gone"](const std::string& request, const std::string& path) {
      // Matches by prefix, because the push goes to a staging name inside the directory and not to
      // the final path.
      if ((request == "SEND" || request == "SND2") && path.starts_with(gone.string())) {
        fs::remove_all(gone);
        write_all(gone, "now a file");
      }
      if (request == "RECV" || request == "RCV2") fs::remove(path);
    };
  }
  info = transfer(local / "tool", sdcard / "gone" / "tool", "upload");
  EXPECT_EQ(info.value("state", ""), "failed") << info.dump();
  // The download asks for the file and the hook deletes it at that moment. The destination must
  // not appear, which is checked below.
  info = transfer(sdcard / "tool", local / "lost", "download");
  EXPECT_EQ(info.value("state", ""), "failed") << info.dump();
  {
    std::lock_guard lock(sync->mutex);
    sync->on_request = nullptr;
  }
  EXPECT_FALSE(fs::exists(local / "lost"));
  EXPECT_EQ(leftovers(data()), std::vector<std::string>{});
}

// A download is pulled straight into the staging file beside its
// destination: while the device sends it there is no local copy in the data
// directory, and the destination appears only once the file is complete.
TEST_P(AndroidFilesTarnod, ADownloadIsPulledStraightIntoItsStagingFile) {
  const fs::path local = dir / "straight";
  fs::create_directories(local);
  // 3 MiB, or 3,145,728 bytes, the number the transfer must report below.
  write_all(sdcard / "big.bin", std::string(3 << 20, 'b'));
  struct Seen {
    std::vector<std::string> copies;
    std::vector<std::string> beside;
  };
  // Shared with the hook, which runs on the device's side while this test waits for the transfer.
  auto seen = std::make_shared<Seen>();
  {
    std::lock_guard lock(sync->mutex);
    // data() is evaluated now and kept by value, so the hook does not need the fixture.
    sync->on_request = [seen, data = data(), local](const std::string& request, const std::string&) {
      if (request != "RECV" && request != "RCV2") return;
      // Taken at the moment of the pull request, when a local copy, if one were used, would have
      // to be in place or about to be.
      seen->copies = leftovers(data);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(local, ec)) seen->beside.push_back(e.path().filename().string());
    };
  }
  json info = transfer(sdcard / "big.bin", local / "big.bin", "download");
  {
    std::lock_guard lock(sync->mutex);
    sync->on_request = nullptr;
  }
  EXPECT_EQ(info.value("state", ""), "completed") << info.dump();
  EXPECT_EQ(read_all(local / "big.bin"), read_all(sdcard / "big.bin"));
  EXPECT_EQ(info.value("bytes", 0ull), 3ull << 20) << info.dump();
  EXPECT_EQ(seen->copies, std::vector<std::string>{}) << "no local copy of the device file";
  // The staging file is the one name present at that moment, so the final name was not there yet.
  ASSERT_EQ(seen->beside.size(), 1u);
  EXPECT_TRUE(seen->beside[0].starts_with("big.bin.tarno-")) << seen->beside[0];
  EXPECT_EQ(tree(local), std::set<std::string>{"big.bin"});
}

TEST_P(AndroidFilesTarnod, ACancelledUploadLeavesNothingBehind) {
  const fs::path local = dir / "big.bin";
  write_all(local, std::string(8 << 20, 'b'));
  std::mutex m;
  std::condition_variable cv;
  bool release = false, pushing = false;
  {
    std::lock_guard lock(sync->mutex);
    // Holds the push open: it reports that the push has begun, then waits until it is released.
    // After 30 seconds it goes on by itself, so a failed test does not block the device for good.
    sync->on_request = [&](const std::string& request, const std::string&) {
      if (request != "SEND" && request != "SND2") return;
      std::unique_lock lk(m);
      pushing = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
    };
  }
  const json started = result("transfers.start", {{"target", target},
                                                  {"source", local.string()},
                                                  {"destination", (sdcard / "big.bin").string()},
                                                  {"direction", "upload"}});
  {
    std::unique_lock lk(m);
    // Cancelling before this point could stop the upload before it reached the device, which would
    // test nothing.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return pushing; }));
  }
  EXPECT_FALSE(leftovers(data()).empty()) << "the local staging copy exists while the push runs";
  result("transfers.cancel", {{"id", started["id"]}});
  {
    // Released only after the cancel has been answered, so the upload is already cancelled when
    // the device goes on.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(finished(started.value("id", "")).value("state", ""), "cancelled");
  {
    std::lock_guard lock(sync->mutex);
    sync->on_request = nullptr;
  }
  // Cleaning up may finish a little after the state turns to cancelled, so both checks allow it
  // some time.
  EXPECT_TRUE(eventually([&] { return leftovers(data()).empty(); })) << leftovers(data()).size();
  EXPECT_TRUE(eventually([&] { return tree(sdcard) == std::set<std::string>{"agent"}; }));
}

// A daemon killed during an upload: the next start removes its local copy,
// and the next access to the device its staging name.
TEST_P(AndroidFilesTarnod, AKilledUploadIsCleanedUpAfterTheRestart) {
  const fs::path local = dir / "big.bin";
  write_all(local, std::string(4 << 20, 'k'));
  std::atomic<bool> pushing = false, release = false;
  {
    std::lock_guard lock(sync->mutex);
    // In a version-1 SEND the mode follows the path after a comma, and the cut takes it off. A
    // path without a comma stays whole, because substr then gets npos.
    sync->on_request = [&](const std::string& request, const std::string& path) {
      if (request != "SEND" && request != "SND2") return;
      // A device that writes in place: the staging name is there at once.
      write_all(path.substr(0, path.find(',')), "partial");
      // Set after the partial file is written, so once the test sees it the staging name exists.
      pushing = true;
      tarno::testing::eventually([&] { return release.load(); }, std::chrono::milliseconds(30000));
    };
  }
  result("transfers.start", {{"target", target},
                             {"source", local.string()},
                             {"destination", (sdcard / "big.bin").string()},
                             {"direction", "upload"}});
  ASSERT_TRUE(eventually([&] { return pushing.load(); }, std::chrono::seconds(60)));
  // The local copy must exist before the kill, or its absence after the restart would prove
  // nothing.
  ASSERT_FALSE(leftovers(data()).empty());
  ::kill(daemon->pid(), SIGKILL);
  // The old process has to be gone before a new one starts on the same data directory.
  daemon->wait_exit(std::chrono::seconds(10));
  // Lets the hook return; until now it kept the push unfinished, so the kill fell in the middle of
  // it.
  release = true;
  daemon.reset();
  {
    std::lock_guard lock(sync->mutex);
    sync->on_request = nullptr;
  }
  EXPECT_EQ(tree(sdcard).size(), 2u) << "agent and the staging name";

  start_daemon();
  // Checked without waiting: the local copies are gone by the time the daemon answers calls.
  EXPECT_EQ(leftovers(data()), std::vector<std::string>{});
  // The start does not clean the device; this listing is the access that sets it off, and the
  // removal may finish after the answer.
  list(sdcard);
  EXPECT_TRUE(eventually([&] { return tree(sdcard) == std::set<std::string>{"agent"}; }, std::chrono::seconds(30)))
      << tree(sdcard).size();
}

// The terminal does not depend on the sync version: one device suffices.
class AndroidTerminalTarnod : public AndroidFilesTarnod {
 protected:
  // Types into a terminal over the wire socket, on a connection of its own for each call. An
  // ASSERT in here leaves this helper only, and the calling test goes on with the failure
  // recorded.
  void type(const std::string& id, std::string_view text) {
    auto client = tarno::testing::WireClient::connect(data() / "wire.sock");
    ASSERT_TRUE(client);
    auto hello = client->hello(daemon->admin_token());
    ASSERT_TRUE(hello && *hello == wire::HelloReply::accepted);
    ASSERT_TRUE(client->send_request(7, api::TerminalInput{id, 0, tarno::Bytes(text.begin(), text.end())}));
    for (;;) {
      auto frame = client->read_frame(std::chrono::seconds(10));
      ASSERT_TRUE(frame);
      // Other frames may come in between; the answer is the response frame that carries the
      // request's own id, 7.
      if (frame->kind != wire::FrameKind::response || frame->id != 7) continue;
      auto outcome = wire::decode<api::Outcome<api::ControlAck>>(client->codec(), frame->payload);
      // The first test is that the payload could be decoded, the second that the request itself
      // succeeded.
      ASSERT_TRUE(outcome && *outcome);
      return;
    }
  }
  json session(const std::string& id) { return result("exec.read", {{"id", id}}).value("session", json()); }
  // Returns an empty string when the terminal did not open, which the caller has to check.
  std::string open() {
    const json info = open_terminal(*daemon, {{"target", target}});
    EXPECT_TRUE(info.is_object());
    return info.is_object() ? info.value("id", "") : std::string();
  }
};

TEST_P(AndroidTerminalTarnod, DeviceShellsAreTerminals) {
  const json info = open_terminal(*daemon, {{"target", target}});
  ASSERT_TRUE(info.is_object());
  // "Lab phone" is the model that the device's getprop prints, not the name in the banner.
  EXPECT_EQ(info.value("title", ""), "Lab phone \u00B7 ADB");
  EXPECT_EQ(info.value("target", ""), target);
  const std::string id = info.value("id", "");
  ASSERT_TRUE(eventually([&] { return !device->window_payloads().empty(); }));
  // Rows come before columns, then the size in pixels. The text has nine characters and a closing
  // NUL, so the length 10 is given; without it the string would end before the NUL.
  EXPECT_EQ(device->window_payloads().front(), std::string("24x80,0x0\0", 10));

  result("terminal.resize", {{"id", id}, {"cols", 120}, {"rows", 40}});
  // The resize reaches the device after the call has answered. Waiting for the second payload
  // makes sure that stty below sees the new size.
  ASSERT_TRUE(eventually([&] { return device->window_payloads().size() >= 2; }));
  EXPECT_EQ(device->window_payloads().back(), std::string("40x120,0x0\0", 11));
  auto stream = testing::attach(*daemon, id);
  ASSERT_TRUE(stream);
  // The terminal echoes the typed line, which holds HEL''LO and the sum unsolved. HELLO-42 can
  // therefore come only from the shell running it.
  type(id, "stty size; echo HEL''LO-$((6*7))\n");
  EXPECT_TRUE(stream->until_text("40 120")) << stream->output;
  EXPECT_TRUE(stream->until_text("HELLO-42")) << stream->output;
  EXPECT_EQ(session(id).value("cols", 0), 120);

  // The exit code must travel from the device's shell to the session record, so a value other than
  // 0 is used.
  type(id, "exit 3\n");
  json ended;
  EXPECT_TRUE(eventually([&] {
    ended = session(id);
    return ended.value("state", "") != "running";
  })) << ended.dump();
  EXPECT_EQ(ended.value("exit_code", json()), 3) << ended.dump();
}

TEST_P(AndroidTerminalTarnod, ClosingATerminalEndsTheDeviceShell) {
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  const fs::path pid_file = root / "shell.pid";
  auto stream = testing::attach(*daemon, id);
  ASSERT_TRUE(stream);
  // $$ is the shell's own process id. The file is written before READY is printed, and the quotes
  // keep the echoed command line from matching.
  type(id, "echo $$ > " + pid_file.string() + "; echo REA''DY\n");
  ASSERT_TRUE(stream->until_text("READY")) << stream->output;
  const std::string pid = read_all(pid_file).substr(0, read_all(pid_file).find('\n'));
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie its parent has not reaped yet.
  const auto shell_ended = [&] {
    // Reads empty when the process no longer exists. The device's shell runs on this machine, so
    // its /proc entry can be read directly.
    const std::string stat = read_all("/proc/" + pid + "/stat");
    // The state letter is two places after the closing bracket of the command name, as in "123
    // (sh) Z". The name may hold brackets itself, so the last one is searched for.
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
  };
  // Shows that the check can tell a living shell, so its later success means something.
  ASSERT_FALSE(shell_ended());
  const auto start = std::chrono::steady_clock::now();
  result("terminal.close", {{"id", id}});
  // Waits longer than the four seconds allowed below, so a slow end is told apart from a shell
  // that does not end.
  ASSERT_TRUE(eventually(shell_ended, std::chrono::seconds(10)));
  // Two seconds for the close, and room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// Runs the terminal tests only; GoogleTest does not repeat the base fixture's tests for a derived
// one.
INSTANTIATE_TEST_SUITE_P(Shell, AndroidTerminalTarnod, ::testing::Values(Flavour{"V2", "stat_v2,ls_v2,sendrecv_v2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each file test runs twice, with V2 or V1 as its suffix.
INSTANTIATE_TEST_SUITE_P(Sync, AndroidFilesTarnod,
                         ::testing::Values(Flavour{"V2", "stat_v2,ls_v2,sendrecv_v2"}, Flavour{"V1", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarno::daemon::testing
