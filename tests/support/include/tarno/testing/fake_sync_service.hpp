#pragma once
// The file-sync service ("sync:") of the fake ADB device, over a directory of
// this machine: device path /a/b is root/a/b. Written from the sync protocol
// for tests of sync clients, direct and through Debian's adb server.
//
// Requests: STAT (lstat; a missing path answers mode, size and time 0),
// STA2 (stat) and LST2 (lstat) with the errno as error code, LIST and LIS2
// (every entry, "." and ".." included, then DONE and 16 or 72 zero bytes),
// RECV and RCV2 (DATA of at most 64 KiB, compressed by the RCV2 flag with
// Brotli, LZ4 frame or zstd through their C libraries, then DONE), SEND and
// SND2 (DATA, decompressed by the flag, then DONE with the time; the file is
// written beside its name and renamed over it, with the mode and the time;
// OKAY or FAIL), QUIT. A v2 request or a codec the device's banner does not
// list is answered FAIL.
//
// A FakeSyncConfig is shared between the test and the device; what it holds
// may change while the device runs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarno::testing {

struct FakeSyncConfig {
  std::filesystem::path root;
  // Device paths are this machine's own absolute paths, which must lie
  // below root (others name nothing), so that the device shell's commands
  // and the sync service see the same files.
  bool absolute_paths = false;

  // How the device cuts the DATA of a pull: payloads of up to 64 KiB; sizes
  // that cycle through odd values (1, 3, 7, 4093, 65536, 12345, 2); 1-byte
  // payloads; or up to 64 KiB with an empty DATA before each.
  enum class Cut { whole, odd, single_bytes, with_empty };
  std::atomic<Cut> cut{Cut::whole};

  // Device paths listed as that many made-up regular files ("f0000000", …)
  // after "." and "..", touching no disk.
  std::map<std::string, std::uint64_t> synthetic_directories;

  // Called on the device's thread before a request is served, with its id
  // and path ("RCV2", "/sdcard/x"), and after each DATA of a pull with the
  // file bytes sent so far.
  std::function<void(const std::string& request, const std::string& path)> on_request;
  std::function<void(std::uint64_t sent)> on_data;

  // What the host asked: "STA2 /p", "RCV2 /p 4", "SEND /p,420", "SND2 /p 420 0",
  // "DATA 65536" (a push's chunks), "DONE 1700000000", "QUIT". At most 20,000
  // entries are kept.
  std::vector<std::string> log() const;
  void record(std::string entry);
  void clear_log();

  mutable std::mutex mutex;  // guards the log and the callbacks' replacement
 private:
  std::vector<std::string> log_;
};

// One sync stream: the host's bytes go in through feed(), the replies out
// through `send` (false once the stream is gone). Runs on a thread of its own.
class FakeSyncService {
 public:
  FakeSyncService(std::shared_ptr<FakeSyncConfig> config, std::set<std::string> features,
                  std::function<bool(std::string)> send, std::function<void()> finished);
  ~FakeSyncService();
  FakeSyncService(const FakeSyncService&) = delete;
  FakeSyncService& operator=(const FakeSyncService&) = delete;

  void feed(std::string data);
  // The host closed the stream: the service stops.
  void close();
  // Whether its thread is done: it calls `send` and `finished` no more and
  // is joined at once.
  bool ended() const { return ended_; }

 private:
  void run();
  std::optional<std::string> read(std::size_t n);
  bool flush();
  void emit(std::string_view bytes);

  std::shared_ptr<FakeSyncConfig> config_;
  std::set<std::string> features_;
  std::function<bool(std::string)> send_;
  std::function<void()> finished_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> input_;
  std::size_t input_offset_ = 0;
  bool closed_ = false;
  std::string out_;
  bool gone_ = false;
  std::atomic<bool> ended_{false};
  friend struct SyncServe;
  std::thread thread_;
};

}  // namespace tarno::testing
