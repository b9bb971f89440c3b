// The Logcat follow: one stream at a time, a 2-second pause between
// attempts (ended early by a reconnect), and every failure shown alike as
// a lost connection.
#include "logs/android/logcat.hpp"

#include <charconv>

#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/system/system_error.hpp>

#include "tarno/core/android/errors.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::logs::logcat {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::RpcError;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Chains the package lookup and the opening of the stream, so that follow can put one time limit
// over both. Holding the device by shared pointer keeps it alive across the waits.
asio::awaitable<std::expected<std::unique_ptr<Stream>, RpcError>> opening(std::shared_ptr<Device> device, Source source,
                                                                          bool first) {
  auto forming = command(*device, source, first);
  auto line = co_await std::move(forming);
  if (!line) co_return std::unexpected(std::move(line.error()));
  auto starting = device->open(std::move(*line));
  co_return co_await std::move(starting);
}

}  // namespace

// Looks for a line such as "package:com.example.app uid:10123" and skips lines that don't fit.
std::optional<std::uint32_t> package_uid(std::string_view listing, std::string_view package) {
  while (!listing.empty()) {
    const std::size_t newline = listing.find('\n');
    std::string_view line = trimmed(listing.substr(0, newline));
    listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
    if (!line.starts_with("package:")) continue;
    line.remove_prefix(8);
    if (!line.starts_with(package)) continue;
    line.remove_prefix(package.size());
    // Expecting " uid:" right after the name keeps "com.example.app" from matching
    // "com.example.app2".
    if (!line.starts_with(" uid:")) continue;
    line = trimmed(line.substr(5));
    if (line.starts_with('+')) line.remove_prefix(1);
    std::uint32_t uid = 0;
    // The whole remainder must be one number: "10123,1010123" stops at the comma and the line is
    // skipped.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
    if (ec == std::errc() && end == line.data() + line.size() && !line.empty()) return uid;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, RpcError>> command(Device& device, const Source& source, bool first) {
  std::string line = "logcat -v threadtime -T " + std::to_string(first ? kFirstHistory : kLaterHistory);
  constexpr std::string_view kApp = "/logcat/";
  if (source.path.starts_with(kApp)) {
    const std::string package = source.path.substr(kApp.size());
    // The name is spliced into a shell command below, so it has to pass validation first.
    if (auto valid = core::android::validate_package(package); !valid) co_return std::unexpected(valid.error());
    auto listing = device.run("pm list packages -U --user current " + package);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // Looked up at each opening, so a package reinstalled under another uid is found again after a
    // reconnect.
    const auto uid = package_uid(*listed, package);
    if (!uid) co_return std::unexpected(RpcError("not_found", "The Android application is no longer installed."));
    line += " --uid=" + std::to_string(*uid);
  }
  co_return line;
}

// Each pass gets a device, opens a stream and reads it until it ends. No device, a timeout, a
// refused opening and a broken read all end in the same disconnected state and pause, after which
// the loop tries again.
asio::awaitable<void> follow(Connect connect, SharedSession session, Source source) {
  using namespace tarno::kernel::awaitable_operators;
  Session& s = *session;
  bool first = true;
  LineCutter cutter;
  try {
    while (!s.cancel.is_cancelled()) {
      auto connecting = connect();
      auto device = co_await std::move(connecting);
      if (device) {
        auto limited = kernel::with_timeout(20s, opening(*device, source, first));
        auto got = co_await (s.cancel.cancelled() || std::move(limited));
        // Index 0 is the cancelled side of the race.
        if (got.index() == 0) co_return;
        auto& outcome = std::get<1>(got);
        // The outer check covers the time limit, the inner one the opening itself.
        if (outcome && *outcome) {
          std::unique_ptr<Stream> stream = std::move(**outcome);
          // first is cleared only by a successful opening, so failed attempts before it neither
          // announce a resume nor lose the longer history.
          if (!first) s.event("resumed");
          first = false;
          s.state("following", nullptr);
          // Half a line left by the previous stream would otherwise be joined to the first line of
          // this one.
          cutter.reset();
          for (;;) {
            auto reading = stream->read();
            auto next = co_await (s.cancel.cancelled() || std::move(reading));
            // Breaks instead of returning, so that the stream is still closed below.
            if (next.index() == 0) break;
            auto& bytes = std::get<1>(next);
            if (!bytes || !*bytes) break;
            auto lines = cutter.cut(**bytes);
            if (!lines.empty()) s.lines(std::move(lines), 0, false);
          }
          // The limit keeps a device that no longer answers from holding up the retry or the
          // cancel.
          auto closing = kernel::with_timeout(1s, stream->close());
          (void)co_await std::move(closing);
          if (s.cancel.is_cancelled()) co_return;
        }
      }
      const char* prev = s.state("disconnected", "log.error.transport");
      // state returns the previous state, so a run of failed attempts after one loss produces a
      // single event.
      if (std::string_view(prev) == "following") s.event("disconnected");
      auto wake = s.wake.listen();
      // The pause ends at whichever comes first: the cancel, a wake-up or two seconds. The loop
      // condition then sorts out a cancel.
      co_await (s.cancel.cancelled() || wake.wait() || kernel::sleep(2s));
    }
  } catch (const boost::system::system_error&) {
    // Cancelled from outside.
  }
}

}  // namespace tarno::core::logs::logcat
