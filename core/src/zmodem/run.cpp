// zmodem::run: one transfer between the terminal and a helper program.
// Three streams run side by side: the far side's bytes into the helper, the
// helper's output back to the far side through the session's control
// channel (whose back-pressure slows the helper down), and the helper's
// diagnostics into the transfer record.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/transfer_control/control.hpp"
#include "tarno/core/zmodem/run.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::zmodem {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace loc = protocol::localization;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using transfer_control::LiveInfo;
using transfer_control::TransferInfo;
using Pipe = asio::posix::stream_descriptor;

namespace {

constexpr std::size_t kOutputRead = 16'384;
constexpr std::size_t kDiagnosticRead = 4'096;
constexpr auto kFileSelection = 300s;
// Used for the whole exchange and for the idle wait after the helper closes its input.
constexpr auto kTransferLimit = 3'600s;
constexpr auto kConfirmLimit = 2s;

protocol::Error localized(std::string_view key, std::vector<std::string> args = {}) {
  return protocol::Error(loc::message(key, std::move(args)));
}

Status failed(std::string_view key) { return std::unexpected(localized(key)); }

// Kills the helper unless it has been reaped, whatever way the task ends.
struct KillOnExit {
  // Not owned; the child must outlive this guard. try_wait() comes first so that no signal goes to
  // a process id that has been reaped and perhaps reused.
  kernel::Child* child;
  ~KillOnExit() {
    if (child && !child->try_wait()) (void)child->kill(SIGKILL);
  }
};

// Writes the start bytes, then each queued chunk in order. It does not return while the transfer
// goes well: it ends on a write error, when the channel closes, or after the long idle wait.
asio::awaitable<Status> feed_helper(std::shared_ptr<Pipe> in, Bytes start, kernel::Receiver<Bytes>& chunks,
                                    Backlog backlog) {
  // The start bytes hold the marker that opened the transfer, so they must reach the helper before
  // any queued chunk.
  auto writing = asio::async_write(*in, asio::buffer(start), asio::as_tuple(asio::use_awaitable));
  auto [error, n] = co_await std::move(writing);
  for (;;) {
    if (error) {
      // A helper that has closed its input is done with the far side; its
      // exit status tells how the transfer went.
      if (error == asio::error::broken_pipe) {
        // Returning now would win the race in streams() and cut off output the helper has yet to
        // write. Sleeping leaves the end to the other streams.
        auto idle = kernel::sleep(kTransferLimit);
        co_await std::move(idle);
        co_return Status();
      }
      co_return std::unexpected(protocol::Error::system(error));
    }
    auto receiving = chunks.recv();
    auto chunk = co_await std::move(receiving);
    if (!chunk) co_return failed("core.the.transfer.stream.ended.early.77f1ebad");
    *backlog -= chunk->size();
    auto next = asio::async_write(*in, asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable));
    std::tie(error, n) = co_await std::move(next);
  }
}

// Passes the helper's output through Controller::outgoing() and sends on only what it allows.
// Reading goes on even when nothing is allowed, so that the helper cannot block on a full pipe.
// End of file is the normal end.
asio::awaitable<Status> helper_output(std::shared_ptr<Pipe> out, std::shared_ptr<terminal::Session> session,
                                      std::shared_ptr<Controller> controller, std::string id) {
  Bytes buffer(kOutputRead);
  // Lives for the whole stream, as outgoing() needs the preceding bytes to find a header split
  // between reads.
  Bytes window;
  for (;;) {
    auto reading = out->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [error, n] = co_await std::move(reading);
    if (n > 0) {
      Bytes allowed = controller->outgoing(id, ByteView(buffer.data(), n), window);
      if (!allowed.empty()) {
        auto sending = session->control.send(terminal::TransferInput{id, std::move(allowed)});
        auto sent = co_await std::move(sending);
        if (!sent) co_return failed("core.terminal.disconnected.8709d86e");
      }
    }
    if (error == asio::error::eof) co_return Status();
    if (error) co_return std::unexpected(protocol::Error::system(error));
  }
}

// Turns the helper's messages into the live record's file name and byte counts. Besides reporting
// progress, this keeps the error pipe drained; a helper writing to a full pipe would stall the
// transfer.
asio::awaitable<Status> helper_diagnostics(std::shared_ptr<Pipe> err, std::shared_ptr<LiveInfo> info) {
  Bytes buffer(kDiagnosticRead);
  Progress progress;
  for (;;) {
    auto reading = err->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [error, n] = co_await std::move(reading);
    if (n > 0) {
      const auto updates = progress.feed(ByteView(buffer.data(), n));
      info->with([&](TransferInfo& i) {
        if (progress.file()) i.source = *progress.file();
        // One read can hold several progress lines; just the newest matters, and a read without
        // any leaves the old counts in place.
        if (!updates.empty()) std::tie(i.bytes, i.total) = updates.back();
      });
    }
    if (error == asio::error::eof) co_return Status();
    if (error) co_return std::unexpected(protocol::Error::system(error));
  }
}

// Races the input side against both output sides together. The helper closing both its output and
// its diagnostics is the regular end, which exchange() then checks against the exit status. The
// request is used by reference and must outlive this coroutine.
asio::awaitable<Status> streams(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::shared_ptr<Pipe> err,
                                std::shared_ptr<terminal::Session> session, std::shared_ptr<Controller> controller,
                                std::shared_ptr<LiveInfo> info, Request& request) {
  auto feeding = feed_helper(in, std::move(request.start), request.chunks, request.backlog);
  auto output = helper_output(out, session, controller, request.id);
  auto diagnostics = helper_diagnostics(err, info);
  auto racing = std::move(feeding) || (std::move(output) && std::move(diagnostics));
  auto ended = co_await std::move(racing);
  // Index 0 means that feeding stopped first, normally with an error such as a closed chunk
  // channel.
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  auto [written, read] = std::get<1>(std::move(ended));
  // A failure on the data path is reported ahead of one on the diagnostics.
  if (!written) co_return written;
  co_return read;
}

std::string exit_words(const kernel::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  return "signal: " + std::to_string(status.signal.value_or(0));
}

// Sends a barrier down the same control channel as the helper's output, so it is queued behind
// every byte sent before it, and waits for the reply. A reply channel closed without an answer is
// a failure.
asio::awaitable<Status> confirm(std::shared_ptr<terminal::Session> session) {
  auto [reply, replied] = kernel::channel<std::monostate>(1);
  auto sending = session->control.send(terminal::Barrier{std::move(reply)});
  auto sent = co_await std::move(sending);
  if (!sent) co_return failed("core.terminal.disconnected.8709d86e");
  auto receiving = replied.recv();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return failed("core.the.terminal.did.not.confirm.the.2e12b48d");
  co_return Status();
}

// The staging directory of a download, private to its owner.
std::expected<fs::path, protocol::Error> make_staging(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(protocol::Error::system(ec));
  // Staging is made inside the download directory, so publishing normally moves files within one
  // file system. The random name keeps parallel downloads apart.
  const fs::path staging = dir / (std::string(kStagingPrefix) + platform::uuid_v4_string());
  // Plain mkdir fails if the name exists, so the directory is sure to be new; create_directories
  // would accept an existing one.
  if (::mkdir(staging.c_str(), 0777) != 0)
    return std::unexpected(protocol::Error::system(std::error_code(errno, std::generic_category())));
  // The mode given to mkdir is broad, so access is narrowed before the helper starts, and a
  // directory that cannot be narrowed is removed.
  if (auto narrowed = storage::private_dir(staging); !narrowed) {
    fs::remove_all(staging, ec);
    return std::unexpected(protocol::Error::system(narrowed.error()));
  }
  return staging;
}

// Waits for the one list that Controller::upload() may send, until the transfer is cancelled or
// 300 seconds pass.
asio::awaitable<std::expected<FileList, protocol::Error>> chosen_files(Request& request) {
  // Dropped on the way out, so that a choice made too late is refused.
  auto files = std::move(request.files);
  auto cancelled = request.cancel.cancelled();
  auto timer = kernel::sleep(kFileSelection);
  auto receiving = files.recv();
  auto racing = std::move(cancelled) || std::move(timer) || std::move(receiving);
  auto first = co_await std::move(racing);
  // The index follows the order of the operands above: 0 is cancellation, 1 the timer, 2 the file
  // list.
  switch (first.index()) {
    case 0:
      co_return std::unexpected(localized("core.transfer.cancelled.c2013c9c"));
    case 1:
      co_return std::unexpected(localized("core.upload.file.selection.timed.out.9de8fbb6"));
    default:
      break;
  }
  auto list = std::get<2>(std::move(first));
  // An empty result means the sending side was dropped without a choice, as happens when finish()
  // discards the record.
  if (!list) co_return std::unexpected(localized("core.no.files.selected.dbb4430d"));
  co_return std::move(*list);
}

// Runs a transfer in order: prepare the staging directory or file list, start the helper, race its
// streams against cancellation and time, check its exit, publish or add up sizes, then confirm
// with the terminal. Each failure returns early and leaves staging for run() to remove.
asio::awaitable<Status> exchange(std::shared_ptr<terminal::Session> session, std::shared_ptr<Controller> controller,
                                 std::shared_ptr<LiveInfo> info, Request& request, const fs::path& download_dir,
                                 std::optional<fs::path>& staging) {
  const bool download = request.direction == Direction::download;
  FileList paths;
  if (download) {
    auto making = blocking::run([download_dir] { return make_staging(download_dir); });
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // Stored in the caller's variable at once, so that run() can clean up whichever way this
    // coroutine ends.
    staging = *made;
  } else {
    auto choosing = chosen_files(request);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    paths = std::move(*chosen);
  }
  const std::string name = download ? "lrz" : "lsz";
  auto finding = blocking::run([name] { return helper(name); });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));

  kernel::ProcessOptions process;
  // The verbose flags make the helper print the lines that Progress reads.
  process.argv = {found->string(), "-b", "-e", "-vv"};
  process.clear_env = true;
  // The C locale keeps those lines in the English wording that Progress matches.
  process.env = {{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}};
  process.in = process.out = process.err = kernel::Stdio::pipe();
  if (download) {
    // The receiver writes into its working directory, so this is what sends incoming files to
    // staging.
    process.cwd = *staging;
    process.argv.insert(process.argv.end(), {"-R", "-E", "-u"});
  } else {
    // The closing "--" keeps a path that begins with "-" from being read as an option.
    process.argv.insert(process.argv.end(), {"-w", "16384", "--"});
    process.argv.insert(process.argv.end(), paths.begin(), paths.end());
  }
  auto spawning = kernel::spawn_process(std::move(process));
  auto spawned = co_await std::move(spawning);
  if (!spawned)
    co_return std::unexpected(protocol::Error::system(std::error_code(spawned.error().error, std::generic_category()))
                                  .context(loc::message("core.unable.to.start.the.zmodem.component.55aff887")));
  kernel::Child child = std::move(*spawned);
  // Declared after child and so destroyed before it, while the pointer is still valid.
  const KillOnExit killer{&child};
  info->with([](TransferInfo& i) { i.state = "running"; });

  const auto executor = co_await asio::this_coro::executor;
  // release() gives up the child's hold on each descriptor, so the stream object alone closes it.
  auto in = std::make_shared<Pipe>(executor, child.stdin_pipe().release());
  auto out = std::make_shared<Pipe>(executor, child.stdout_pipe().release());
  auto err = std::make_shared<Pipe>(executor, child.stderr_pipe().release());
  auto running = streams(in, out, err, session, controller, info, request);
  auto cancelled = request.cancel.cancelled();
  auto timer = kernel::sleep(kTransferLimit);
  // The first to finish decides the outcome: the streams, a cancel() from the controller, or the
  // one-hour limit.
  auto racing = std::move(running) || std::move(cancelled) || std::move(timer);
  auto first = co_await std::move(racing);
  Status ran;
  if (first.index() == 0)
    ran = std::get<0>(std::move(first));
  else if (first.index() == 1)
    ran = failed("core.transfer.cancelled.c2013c9c");
  else
    ran = failed("core.zmodem.transfer.timed.out.0270a48f");
  // The helper must not see more input once the exchange is over.
  in.reset();
  if (!ran) {
    (void)child.kill(SIGKILL);
    // Waiting for the killed helper means it can no longer write files when run() removes the
    // staging directory.
    auto waiting = child.wait();
    (void)co_await std::move(waiting);
    co_return ran;
  }
  auto waiting = child.wait();
  const kernel::ExitStatus status = co_await std::move(waiting);
  // Streams that closed normally are not enough; a helper that reports failure fails the transfer,
  // and nothing it received is published.
  if (!status.success())
    co_return std::unexpected(localized("core.zmodem.transfer.failed.run.rz.sz.83c5631c", {exit_words(status)}));

  if (download) {
    // The paths are captured by value, so the job does not depend on this coroutine's locals.
    auto publishing = blocking::run([from = *staging, to = download_dir] { return publish(from, to); });
    auto moved = co_await std::move(publishing);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    const Published& published = *moved;
    // A helper can exit with success without having received anything, which still counts as a
    // failed download.
    if (published.paths.empty()) co_return failed("core.no.files.received.2eb237a8");
    info->with([&](TransferInfo& i) {
      // Replaces the progress counts, which the helper reports file by file, with the sum over all
      // published files.
      i.bytes = i.total = published.bytes;
      if (published.paths.size() == 1) {
        // Uses the final name, so a file published as "a.txt.1" is shown under that name.
        i.source = text::utf8::lossy(published.paths.front().filename().string());
        i.destination = text::utf8::lossy(published.paths.front().string());
      } else {
        i.source = std::to_string(published.paths.size()) + " files";
        i.destination = text::utf8::lossy(download_dir.string());
      }
    });
  } else {
    auto sizing_job = blocking::run([paths] {
      std::uint64_t sum = 0;
      for (const auto& p : paths) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        // A file whose size cannot be read adds nothing; the transfer itself has already
        // succeeded.
        if (!ec) sum += size;
      }
      return sum;
    });
    auto sizing = co_await std::move(sizing_job);
    const std::uint64_t sum = sizing.value_or(0);
    info->with([&](TransferInfo& i) { i.bytes = i.total = sum; });
  }

  // From here a failure concerns only the terminal's state: downloaded files are already in place
  // and stay there.
  auto confirming = kernel::with_timeout(kConfirmLimit, confirm(session));
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) co_return failed("core.terminal.finalization.timed.out.the.result.876f5eb7");
  // Two layers of result: the outer one tells whether the time limit was met, the inner one is
  // confirm()'s own status.
  if (!*confirmed) co_return std::move(*confirmed);
  if (download) {
    // Waits until feed() has seen the far side's end, which may arrive after the helper exits. The
    // controller's record must still be active under this id, or the wait runs into its limit.
    auto completing = kernel::with_timeout(kConfirmLimit, controller->wait_wire_complete(request.id));
    auto complete = co_await std::move(completing);
    if (!complete) co_return failed("core.files.received.but.the.final.handshake.daa2babd");
  }
  co_return Status();
}

}  // namespace

// Runs one transfer and removes the staging directory whatever the result. Taking the request by
// value keeps it in this coroutine's frame while exchange() and the streams refer to it.
asio::awaitable<Status> run(std::shared_ptr<terminal::Session> session, std::shared_ptr<Controller> controller,
                            std::shared_ptr<LiveInfo> info, Request request, fs::path download_dir) {
  // Checked first, so a relative path is refused before any directory is made or helper started.
  if (request.direction == Direction::download && !download_dir.is_absolute())
    co_return failed("core.the.download.directory.must.be.an.7ee32082");
  std::optional<fs::path> staging;
  auto exchanging =
      exchange(std::move(session), std::move(controller), std::move(info), request, download_dir, staging);
  Status result = co_await std::move(exchanging);
  if (staging) {
    // What publishing left behind, or the whole of a failed download.
    auto removing = blocking::run([dir = *staging] {
      std::error_code ec;
      // Errors here are ignored, so a failed cleanup does not change the transfer's result.
      fs::remove_all(dir, ec);
    });
    (void)co_await std::move(removing);
  }
  co_return result;
}

}  // namespace tarno::core::zmodem
