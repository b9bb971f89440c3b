#include "keldaron/package/install.hpp"

#include "tarno/kernel/runtime.hpp"

#include "tarno/kernel/awaitable_operators.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace keldaron::package::manager {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using sync::model::TransferCancellation;

namespace {

PackageError canceled() { return {PackageError::Canceled{}}; }

bool is_apk_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().native();
  if (ext.size() != 4 || ext[0] != '.') return false;
  for (std::size_t i = 1; i < 4; ++i) {
    const char c = static_cast<char>(ext[i] | 0x20);
    if (c != "xapk"[i]) return false;
  }
  return true;
}

// An open local file, closed by whoever drops it last (a read job left
// running after a cancellation keeps it open until it ends).
struct LocalFile {
  int fd = -1;
  std::vector<std::uint8_t> buffer;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string io_text(int error) {
  return std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")";
}

// Races `op` against the cancellation; the cancellation wins a tie. The
// wait is the quiet one: `op` wins nearly every race, and the lost wait must
// not cost an exception per piece.
template <class T>
asio::awaitable<std::optional<T>> unless_canceled(const TransferCancellation& cancellation, asio::awaitable<T> op) {
  if (cancellation.is_canceled()) co_return std::nullopt;
  auto raced = co_await (cancellation.cancelled_quietly() || std::move(op));
  if (raced.index() == 0 || cancellation.is_canceled()) co_return std::nullopt;
  co_return std::move(std::get<1>(raced));
}

struct Counter {
  std::uint64_t written = 0;
  std::uint64_t total = 0;
  const InstallProgress* progress = nullptr;
};

asio::awaitable<std::expected<void, PackageError>> stream_apk(const shell::ShellSession& session, const SessionApk& apk,
                                                              const TransferCancellation& cancellation,
                                                              Counter& counter) {
  using Opened = std::expected<std::shared_ptr<LocalFile>, std::string>;
  auto open_job = tarno::kernel::spawn_blocking([path = apk.path]() -> Opened {
    auto file = std::make_shared<LocalFile>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) return std::unexpected(io_text(errno));
    file->buffer.assign(kApkChunkSize, 0);
    return file;
  });
  auto opened = co_await std::move(open_job);
  if (!opened) co_return std::unexpected(PackageError{PackageError::ReadApk{apk.path, opened.error().message}});
  if (!*opened) co_return std::unexpected(PackageError{PackageError::ReadApk{apk.path, opened->error()}});
  const std::shared_ptr<LocalFile> file = std::move(**opened);
  std::uint64_t count = 0;
  for (;;) {
    using Read = std::expected<std::size_t, std::string>;
    auto read_job = tarno::kernel::spawn_blocking([file]() -> Read {
      for (;;) {
        const auto n = ::read(file->fd, file->buffer.data(), file->buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io_text(errno));
      }
    });
    auto read = co_await unless_canceled(cancellation, std::move(read_job));
    if (!read) co_return std::unexpected(canceled());
    if (!*read) co_return std::unexpected(PackageError{PackageError::ReadApk{apk.path, read->error().message}});
    if (!**read) co_return std::unexpected(PackageError{PackageError::ReadApk{apk.path, (*read)->error()}});
    const std::size_t n = ***read;
    if (n == 0) {
      if (count != apk.size)
        co_return std::unexpected(PackageError{PackageError::ApkSizeChanged{apk.path, apk.size, count}});
      auto closed = co_await unless_canceled(cancellation, session.close_stdin());
      if (!closed) co_return std::unexpected(canceled());
      if (!*closed) co_return std::unexpected(PackageError{PackageError::Shell{closed->error()}});
      co_return std::expected<void, PackageError>{};
    }
    count += n;
    if (count > apk.size)
      co_return std::unexpected(PackageError{PackageError::ApkSizeChanged{apk.path, apk.size, count}});
    std::vector<std::uint8_t> piece(file->buffer.begin(), file->buffer.begin() + static_cast<std::ptrdiff_t>(n));
    auto written = co_await unless_canceled(cancellation, session.write_stdin(std::move(piece)));
    if (!written) co_return std::unexpected(canceled());
    if (!*written) co_return std::unexpected(PackageError{PackageError::Shell{written->error()}});
    counter.written += n;
    if (*counter.progress) (*counter.progress)(counter.written, counter.total);
  }
}

asio::awaitable<std::expected<void, PackageError>> feed(const shell::ShellSession& session, const SessionApk& apk,
                                                        const TransferCancellation& cancellation, Counter& counter) {
  auto streamed = co_await stream_apk(session, apk, cancellation, counter);
  // The collector ends once the session is cancelled.
  if (!streamed) (void)co_await session.cancel();
  co_return streamed;
}

asio::awaitable<std::expected<void, PackageError>> write_session_apk(const client::AdbClient& client,
                                                                     std::uint32_t session_id, const SessionApk& apk,
                                                                     const TransferCancellation& cancellation,
                                                                     Counter& counter) {
  std::string command = "cmd package install-write -S " + std::to_string(apk.size) + " " + std::to_string(session_id) +
                        " " + apk.name + " -";
  auto session = co_await shell::open_shell(client, std::move(command), command_shell_options(true));
  if (!session) co_return std::unexpected(PackageError{PackageError::Shell{session.error()}});
  auto [written, output] = co_await (feed(*session, apk, cancellation, counter) && collect_command_output(*session));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse::expect_session_success(*output, "install-write");
}

asio::awaitable<std::expected<void, PackageError>> write_and_commit_session(
    const PackageManager& manager, std::uint32_t session_id, const std::vector<SessionApk>& apks, std::uint64_t total,
    const TransferCancellation& cancellation, const InstallProgress& progress) {
  Counter counter{0, total, &progress};
  if (progress) progress(0, total);
  for (const auto& apk : apks) {
    if (cancellation.is_canceled()) co_return std::unexpected(canceled());
    auto written = co_await write_session_apk(manager.client(), session_id, apk, cancellation, counter);
    if (!written) co_return written;
  }
  if (cancellation.is_canceled()) co_return std::unexpected(canceled());
  auto committed = co_await manager.run_checked("cmd package install-commit " + std::to_string(session_id));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return parse::expect_session_success(*committed, "install-commit");
}

}  // namespace

std::string session_apk_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "split-%04zu.apk", index);
  return name;
}

std::expected<std::pair<std::vector<SessionApk>, std::uint64_t>, PackageError> validate_session_apks(
    const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return std::unexpected(PackageError{PackageError::NoApks{}});
  if (paths.size() > kMaxSessionApks)
    return std::unexpected(PackageError{PackageError::TooManyApks{kMaxSessionApks, paths.size()}});
  std::vector<SessionApk> apks;
  apks.reserve(paths.size());
  std::uint64_t total = 0;
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::error_code ec;
    const auto status = std::filesystem::status(paths[i], ec);
    const bool regular = !ec && std::filesystem::is_regular_file(status);
    const std::uint64_t size = regular ? std::filesystem::file_size(paths[i], ec) : 0;
    if (!regular || ec || size == 0 || !is_apk_extension(paths[i]))
      return std::unexpected(PackageError{PackageError::UnreadableApk{paths[i]}});
    if (size > kLimit - total) return std::unexpected(PackageError{PackageError::AggregateSizeTooLarge{}});
    total += size;
    apks.push_back(SessionApk{paths[i], session_apk_name(i), size});
  }
  return std::pair{std::move(apks), total};
}

asio::awaitable<std::expected<void, PackageError>> PackageManager::install_split_apks(
    std::vector<std::filesystem::path> paths, bool replace_existing, bool allow_downgrade,
    TransferCancellation cancellation, InstallProgress progress) const {
  if (!client_->supports_feature("shell_v2")) co_return std::unexpected(PackageError{PackageError::ShellV2Required{}});
  auto validate_job =
      tarno::kernel::spawn_blocking([paths = std::move(paths)] { return validate_session_apks(paths); });
  auto validated = co_await std::move(validate_job);
  if (!validated)
    co_return std::unexpected(PackageError{PackageError::ReadApk{std::filesystem::path(), validated.error().message}});
  if (!*validated) co_return std::unexpected(std::move(validated->error()));
  auto& [apks, total] = **validated;
  if (cancellation.is_canceled()) co_return std::unexpected(canceled());
  auto created = co_await run_checked(parse::install_create_command(replace_existing, allow_downgrade, total));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto session_id = parse::parse_install_session_id(created->stdout_text);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto done = co_await write_and_commit_session(*this, *session_id, apks, total, cancellation, progress);
  if (done) co_return done;
  auto abandoned = co_await abandon_install_session(*session_id);
  if (abandoned) co_return done;
  co_return std::unexpected(PackageError{
      PackageError::AbandonFailed{*session_id, std::make_shared<const PackageError>(std::move(done.error())),
                                  std::make_shared<const PackageError>(std::move(abandoned.error()))}});
}

}  // namespace keldaron::package::manager
