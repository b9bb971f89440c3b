#pragma once
// One ZMODEM transfer between a terminal and a local helper program: `lrz`
// receives a download into a private staging directory inside the download
// directory, from where its files are published without replacing
// anything; `lsz` sends the files an upload was given. The helpers'
// diagnostics feed the transfer record's progress.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/zmodem/controller.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::terminal {
class Session;
}
namespace tarno::core::transfer_control {
class LiveInfo;
}

namespace tarno::core::zmodem {

using Status = std::expected<void, protocol::Error>;

inline constexpr std::string_view kStagingPrefix = ".tarno-zmodem-";

// Runs the transfer of `request` on `session` to its end, writing state,
// source, destination, bytes and total into `info`. `download_dir` is where
// a download's files land.
boost::asio::awaitable<Status> run(std::shared_ptr<terminal::Session> session, std::shared_ptr<Controller> controller,
                                   std::shared_ptr<transfer_control::LiveInfo> info, Request request,
                                   std::filesystem::path download_dir);

// The path of helper `name`: in $TARNO_ZMODEM_HELPERS when that is set,
// else beside the running executable or in "Helpers" beside its directory.
// Blocking (it looks at the file system).
std::expected<std::filesystem::path, protocol::Error> helper(std::string_view name);

struct Published {
  std::uint64_t bytes = 0;
  std::vector<std::filesystem::path> paths;
};

// Moves every file of `staging` into `destination` under its own name, or
// the first free "name.N" (N from 1 to 9,999) when that is taken; never
// replaces a file. Files moved before a failure stay moved. Blocking.
std::expected<Published, protocol::Error> publish(const std::filesystem::path& staging,
                                                  const std::filesystem::path& destination);

// Reads the helpers' diagnostic lines: "Sending: name" / "Receiving: name"
// and "Bytes Sent: done/total ..." / "Bytes received: done/total ...".
class Progress {
 public:
  // The (done, total) updates the new bytes completed.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> feed(ByteView bytes);
  const std::optional<std::string>& file() const { return file_; }

 private:
  void line_done(std::vector<std::pair<std::uint64_t, std::uint64_t>>& out);
  std::string line_;
  std::optional<std::string> file_;
};

}  // namespace tarno::core::zmodem
