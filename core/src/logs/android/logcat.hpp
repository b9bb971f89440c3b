#pragma once
// The Logcat follow of an Android log source: a `logcat -v threadtime`
// command kept running on the device, its output cut into lines for the
// session, reopened (with less history) after every failure.
//
// The device is reached through a Device, which the Android area provides;
// the follow knows nothing of ADB itself.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/logs/records.hpp"
#include "tarno/core/logs/session.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::logs::logcat {

inline constexpr std::size_t kLineLimit = 16'384;
inline constexpr int kFirstHistory = 200;
inline constexpr int kLaterHistory = 1;

// Cuts stream bytes into lines; a line without its newline waits for the
// next bytes.
class LineCutter {
 public:
  std::deque<std::pair<std::string, bool>> cut(std::string_view bytes);
  void reset() {
    pending_.clear();
    truncated_ = false;
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
  bool truncated_ = false;
};

// An open service stream on the device.
class Stream {
 public:
  virtual ~Stream() = default;
  // The next bytes; none at the end of the stream.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, protocol::RpcError>> read() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// The device client as the follow uses it.
class Device {
 public:
  virtual ~Device() = default;
  // A shell command's standard output (the package lookup).
  virtual boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> run(std::string command) = 0;
  // Opens "exec:" and the command.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<Stream>, protocol::RpcError>> open(
      std::string command) = 0;
};

// The device client of a target, or why there is none (android_disconnected).
using Connect = std::function<boost::asio::awaitable<std::expected<std::shared_ptr<Device>, protocol::RpcError>>()>;

// The command of one opening: history 200 at first, 1 after; for a path
// "/logcat/<package>" the package's uid filter from `pm list packages`.
boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> command(Device& device, const Source& source,
                                                                               bool first);
// The uid of `package` in a `pm list packages -U` answer.
std::optional<std::uint32_t> package_uid(std::string_view listing, std::string_view package);

// Follows until the session is cancelled.
boost::asio::awaitable<void> follow(Connect connect, SharedSession session, Source source);

}  // namespace tarno::core::logs::logcat
