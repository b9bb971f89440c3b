// Byte streams over files of the local disk and of an SFTP server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "backend.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/platform/files.hpp"

namespace tarno::core::files {

namespace asio = boost::asio;
using detail::localized;
using detail::os_error;
using detail::sftp_error;

namespace {

// An open descriptor shared with the blocking jobs that use it, so that a
// job still running when the stream is dropped keeps it open.
struct SharedFd {
  int fd = -1;
  // What a writer has written, and up to where it has asked the disk to
  // catch up.
  long long written = 0;
  long long handed_back = 0;
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A small file is read whole by the job that opens it (`head`, with the
// end seen); its reads then hand that out without a trip.
class LocalReader final : public FileReader {
 public:
  explicit LocalReader(int fd, std::string head = {}, bool at_end = false)
      : fd_(std::make_shared<SharedFd>(fd)), head_(std::move(head)), at_end_(at_end) {}

  Task<std::size_t> read(std::span<char> buffer) override {
    if (!fd_) co_return localized("core.invalid.path.4db45e95");
    if (taken_ < head_.size()) {
      const std::size_t n = std::min(buffer.size(), head_.size() - taken_);
      std::memcpy(buffer.data(), head_.data() + taken_, n);
      taken_ += n;
      co_return n;
    }
    auto reading = detail::read_descriptor(fd_, fd_->fd, buffer, at_end_);
    co_return co_await std::move(reading);
  }

  asio::awaitable<void> close() override {
    fd_.reset();
    co_return;
  }

 private:
  std::shared_ptr<SharedFd> fd_;
  std::string head_;
  std::size_t taken_ = 0;
  bool at_end_ = false;
};

// The largest file read whole when it is opened.
constexpr std::size_t kReadWhenOpened = 65'536;

constexpr long long kWritebackStep = 8 << 20;

class LocalWriter final : public FileWriter {
 public:
  explicit LocalWriter(int fd) : fd_(std::make_shared<SharedFd>(fd)) {}

  Task<void> write(std::string_view bytes) override {
    auto writing = write_buffer(std::string(bytes), 0, bytes.size());
    co_return co_await std::move(writing);
  }

  // The job owns the buffer it writes from, so the bytes go to the file
  // from where they arrived.
  Task<void> write_buffer(std::string buffer, std::size_t offset, std::size_t size) override {
    if (!fd_) co_return os_error(EBADF);
    auto job = blocking::run([fd = fd_, data = std::move(buffer), offset, size]() -> Result<void> {
      std::string_view rest = std::string_view(data).substr(offset, size);
      while (!rest.empty()) {
        const ssize_t n = ::write(fd->fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error();
        rest.remove_prefix(static_cast<std::size_t>(n));
        fd->written += n;
      }
      // A large file goes to the disk while it is written, not all at once
      // in the final flush.
      if (fd->written - fd->handed_back >= kWritebackStep) {
        platform::start_writeback(fd->fd, fd->handed_back, fd->written - fd->handed_back);
        fd->handed_back = fd->written;
      }
      return {};
    });
    co_return co_await std::move(job);
  }

  Task<void> flush() override {
    if (!fd_) co_return os_error(EBADF);
    auto job = blocking::run([fd = fd_]() -> Result<void> {
      if (auto synced = platform::fsync_file(fd->fd); !synced) return os_error(synced.error());
      return {};
    });
    co_return co_await std::move(job);
  }

  Task<void> shutdown() override {
    auto flushing = flush();
    auto flushed = co_await std::move(flushing);
    fd_.reset();
    co_return flushed;
  }

 private:
  std::shared_ptr<SharedFd> fd_;
};

// Reads ahead: up to `depth` READs of one block each are in flight at the
// offsets that follow the one being handed out.
class SftpReader final : public FileReader {
 public:
  SftpReader(sftp::SftpHandle handle, std::uint64_t block, std::size_t depth)
      : handle_(std::move(handle)),
        block_(std::max<std::uint64_t>(block, 1)),
        depth_(std::max<std::size_t>(depth, 1)) {}

  Task<std::size_t> read(std::span<char> buffer) override {
    while (held_.size() == taken_ && !end_) {
      auto filling = refill();
      if (auto filled = co_await std::move(filling); !filled) co_return std::unexpected(std::move(filled.error()));
    }
    const std::size_t n = std::min(buffer.size(), held_.size() - taken_);
    std::memcpy(buffer.data(), held_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

  asio::awaitable<void> close() override {
    in_flight_.clear();
    auto closing = handle_.close();
    co_await std::move(closing);
  }

 private:
  struct InFlight {
    std::uint64_t offset;
    std::uint32_t length;
    sftp::Pending pending;
  };

  void fill() {
    const auto& session = handle_.session();
    while (in_flight_.size() < depth_) {
      const auto length = static_cast<std::uint32_t>(block_);
      in_flight_.push_back(InFlight{next_, length, session->submit_read(handle_.handle(), next_, length)});
      next_ += length;
    }
  }

  Task<void> refill() {
    if (!handle_.is_open()) co_return localized("core.invalid.path.4db45e95");
    fill();
    InFlight front = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto waiting = front.pending.wait();
    auto reply = co_await std::move(waiting);
    if (!reply) co_return sftp_error(reply.error());
    held_.clear();
    taken_ = 0;
    if (reply->type == sftp::Type::status) {
      auto status = sftp::decode_status(reply->body);
      if (status && status->code == sftp::kEof) {
        end_ = true;
        in_flight_.clear();
        co_return Result<void>();
      }
      if (!status) co_return sftp_error(sftp::Error::of(sftp::ErrorKind::malformed, "Malformed SFTP status"));
      co_return sftp_error(sftp::Error::from_status(*status));
    }
    if (reply->type != sftp::Type::data)
      co_return sftp_error(sftp::Error::of(sftp::ErrorKind::unexpected_reply, "Unexpected SFTP reply to READ"));
    auto data = sftp::decode_data(reply->body);
    if (!data) co_return sftp_error(sftp::Error::of(sftp::ErrorKind::malformed, "Malformed SFTP data"));
    if (data->empty() || data->size() > front.length)
      co_return sftp_error(
          sftp::Error::of(sftp::ErrorKind::invalid_block_length, "SFTP returned an invalid block length"));
    held_.assign(data->data(), data->size());
    if (data->size() < front.length) {
      // A short read leaves a gap before the reads already sent: they are
      // given up and reading goes on right after what arrived.
      in_flight_.clear();
      next_ = front.offset + data->size();
    }
    co_return Result<void>();
  }

  sftp::SftpHandle handle_;
  std::uint64_t block_;
  std::size_t depth_;
  std::uint64_t next_ = 0;
  std::deque<InFlight> in_flight_;
  std::string held_;
  std::size_t taken_ = 0;
  bool end_ = false;
};

// Keeps up to `depth` WRITEs in flight; flush waits for all of them. The
// bytes go out in WRITEs of the session's largest size whatever pieces they
// come in, each built in the buffer it is sent from: a copy of 256 KiB
// pieces then costs no short WRITE per piece and no copy but the one into
// the packet.
class SftpWriter final : public FileWriter {
 public:
  SftpWriter(sftp::SftpHandle handle, std::size_t depth)
      : handle_(std::move(handle)), depth_(depth), header_(sftp::write_header_size(handle_.handle())) {}

  Task<void> write(std::string_view bytes) override {
    if (!handle_.is_open()) co_return os_error(EBADF);
    const std::size_t chunk = std::max<std::size_t>(handle_.session()->max_write(), 1);
    while (!bytes.empty()) {
      if (packet_.empty()) {
        packet_ = handle_.session()->packet_buffer(header_ + chunk);
        packet_.resize(header_);
      }
      const auto piece = bytes.substr(0, chunk - std::min(chunk, packet_.size() - header_));
      packet_.append(piece);
      bytes.remove_prefix(piece.size());
      if (packet_.size() - header_ >= chunk) {
        auto sending = send();
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
      }
    }
    co_return Result<void>();
  }

  Task<void> flush() override {
    if (packet_.size() > header_) {
      auto sending = send();
      if (auto sent = co_await std::move(sending); !sent) co_return sent;
    }
    while (!in_flight_.empty()) {
      auto waiting = settle_front();
      if (auto done = co_await std::move(waiting); !done) co_return done;
    }
    co_return Result<void>();
  }

  // The CLOSE follows the last WRITE without waiting for the WRITEs'
  // replies: the server handles one handle's requests in order, so the
  // outcome is the same and a round trip shorter.
  Task<void> shutdown() override {
    auto closing = finish(std::nullopt);
    co_return co_await std::move(closing);
  }

  // As the SETSTAT after a close would set them: the permission bits, and
  // the times only both together.
  Task<bool> shutdown_setting(const FileAttrs& attributes) override {
    if (!attributes.atime != !attributes.mtime) {
      auto closing = finish(std::nullopt);
      if (auto closed = co_await std::move(closing); !closed) co_return std::unexpected(std::move(closed.error()));
      co_return false;
    }
    sftp::Attributes attrs;
    if (attributes.permissions) attrs.permissions = *attributes.permissions & 0777;
    attrs.atime = attributes.atime;
    attrs.mtime = attributes.mtime;
    auto closing = finish(std::move(attrs));
    if (auto closed = co_await std::move(closing); !closed) co_return std::unexpected(std::move(closed.error()));
    co_return true;
  }

 private:
  // The last WRITE, the attributes when given and the CLOSE go out
  // together; the WRITEs' outcome is told first, then the attributes'.
  Task<void> finish(std::optional<sftp::Attributes> attributes) {
    Result<void> outcome;
    if (packet_.size() > header_) {
      auto sending = send();
      outcome = co_await std::move(sending);
    }
    sftp::Pending setting;
    if (outcome && attributes && handle_.is_open())
      setting = handle_.session()->submit_fsetstat(handle_.handle(), *attributes);
    auto closing = handle_.close_now();
    while (outcome && !in_flight_.empty()) {
      auto waiting = settle_front();
      outcome = co_await std::move(waiting);
    }
    in_flight_.clear();
    if (outcome && setting) {
      auto waiting = setting.wait();
      auto reply = co_await std::move(waiting);
      if (!reply)
        outcome = sftp_error(reply.error());
      else if (auto ok = sftp::Session::expect_ok(*reply); !ok)
        outcome = sftp_error(ok.error());
    }
    auto waiting = sftp::SftpHandle::closed(std::move(closing));
    co_await std::move(waiting);
    co_return outcome;
  }

  Task<void> settle_front() {
    sftp::Pending front = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto waiting = front.wait();
    auto reply = co_await std::move(waiting);
    if (!reply) co_return sftp_error(reply.error());
    if (auto ok = sftp::Session::expect_ok(*reply); !ok) co_return sftp_error(ok.error());
    co_return Result<void>();
  }

  // The packet under way goes out; then, while more than `depth` are in
  // flight, the oldest is waited for.
  Task<void> send() {
    if (!handle_.is_open()) co_return os_error(EBADF);
    const auto& session = handle_.session();
    const std::size_t size = packet_.size() - header_;
    const auto id = session->next_id();
    sftp::finish_write(packet_, id, handle_.handle(), offset_);
    in_flight_.push_back(session->submit(id, std::exchange(packet_, std::string())));
    offset_ += size;
    while (in_flight_.size() > depth_) {
      auto waiting = settle_front();
      if (auto done = co_await std::move(waiting); !done) co_return done;
    }
    co_return Result<void>();
  }

  sftp::SftpHandle handle_;
  std::size_t depth_;
  std::size_t header_;
  std::uint64_t offset_ = 0;
  std::string packet_;
  std::deque<sftp::Pending> in_flight_;
};

// As many reads in flight as OpenSSH's own client keeps (2 MiB of 32 KiB
// blocks); fewer leave the loopback link idle while a block is hashed.
constexpr std::size_t kReadAhead = 64;
constexpr std::size_t kWritesInFlight = 64;

}  // namespace

Task<bool> FileWriter::shutdown_setting(const FileAttrs&) {
  auto closing = shutdown();
  if (auto closed = co_await std::move(closing); !closed) co_return std::unexpected(std::move(closed.error()));
  co_return false;
}

Task<void> FileWriter::write_buffer(std::string buffer, std::size_t offset, std::size_t size) {
  auto writing = write(std::string_view(buffer).substr(offset, size));
  co_return co_await std::move(writing);
}

Task<std::unique_ptr<FileReader>> FileAccess::open_read(std::string path,
                                                        std::optional<std::uint64_t> size_hint) const {
  if (is_local()) {
    struct Opened {
      int fd;
      detail::Filled head;
    };
    auto job = blocking::run([path = detail::expand(path)]() -> Result<Opened> {
      auto fd = detail::open_local_regular(path);
      if (!fd) return std::unexpected(std::move(fd.error()));
      Opened out{*fd, {}};
      struct stat st {};
      // One byte more than the size, to see the end in the same job.
      if (::fstat(*fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < kReadWhenOpened)
        if (auto filled = detail::fill(*fd, static_cast<std::size_t>(st.st_size) + 1)) out.head = std::move(*filled);
      return out;
    });
    auto opened = co_await std::move(job);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::make_unique<LocalReader>(opened->fd, std::move(opened->head.bytes), opened->head.end);
  }
  if (const auto& files = remote_files()) {
    auto stating = files->sftp()->lstat(path);
    auto attrs = co_await std::move(stating);
    if (!attrs) co_return sftp_error(attrs.error());
    if (!attrs->is_regular()) co_return localized("core.only.regular.files.are.supported.symbolic.66b5811e");
    auto opening = files->open_positional(std::move(path));
    auto handle = co_await std::move(opening);
    if (!handle) co_return sftp_error(handle.error());
    std::size_t depth = kReadAhead;
    // A small file needs its blocks and one more read to see the end.
    if (size_hint)
      depth = static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, *size_hint / files->block() + 2));
    co_return std::make_unique<SftpReader>(std::move(*handle), files->block(), depth);
  }
  auto downloading = android_files()->download(std::move(path), size_hint);
  auto copy = co_await std::move(downloading);
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  co_return android_reader(std::move(*copy));
}

Task<std::unique_ptr<FileWriter>> FileAccess::create_new(std::string path, std::optional<std::uint32_t> mode) const {
  if (is_local()) {
    auto job = blocking::run([path = detail::expand(path), mode = mode.value_or(0600)]() -> Result<int> {
      return detail::create_local_new(path, mode);
    });
    auto fd = co_await std::move(job);
    if (!fd) co_return std::unexpected(std::move(fd.error()));
    co_return std::make_unique<LocalWriter>(*fd);
  }
  if (const auto& files = remote_files()) {
    const auto& session = files->sftp();
    sftp::Attributes attrs;
    if (mode) attrs.permissions = *mode;
    auto opening = session->open(std::move(path), sftp::kWrite | sftp::kCreate | sftp::kExclusive, attrs);
    auto handle = co_await std::move(opening);
    if (!handle) co_return sftp_error(handle.error());
    co_return std::make_unique<SftpWriter>(sftp::SftpHandle(session, std::move(*handle)), kWritesInFlight);
  }
  if (auto valid = android::validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  std::shared_ptr<AndroidFiles> device = android_files();
  auto staging = blocking::run([device] { return device->stage(); });
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return android_writer(std::move(device), std::move(*staged), std::move(path), mode);
}

namespace detail {

Result<int> create_local_new(const std::string& path, std::uint32_t mode) {
  auto fd = platform::open_no_symlinks(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return os_error(fd.error());
  return *fd;
}

Result<int> open_local_regular(const std::string& path) {
  // Non-blocking, so that a FIFO is refused instead of waited on.
  auto fd = platform::open_no_symlinks(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return os_error(fd.error());
  return regular_only(*fd);
}

Result<Filled> fill(int fd, std::size_t size) {
  Filled out{std::string(size, '\0')};
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, out.bytes.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    // An error after some bytes is left for the next read to meet.
    if (n < 0 && filled == 0) return os_error();
    if (n <= 0) {
      out.end = n == 0;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  out.bytes.resize(filled);
  return out;
}

Task<std::size_t> read_descriptor(std::shared_ptr<const void> keep, int fd, std::span<char> buffer, bool& at_end) {
  if (at_end) co_return std::size_t{0};
  auto job = blocking::run([keep = std::move(keep), fd, size = buffer.size()] { return fill(fd, size); });
  auto got = co_await std::move(job);
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::memcpy(buffer.data(), got->bytes.data(), got->bytes.size());
  at_end = got->end;
  co_return got->bytes.size();
}

}  // namespace detail

}  // namespace tarno::core::files
