// The SFTP view of a connection: its opening and sharing, the bounded
// listing, block reads and the closing of handles.
#include "tarno/core/sftp/remote_files.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::sftp {

namespace asio = boost::asio;
using sftp::Error;
using sftp::ErrorKind;

namespace {

Error invalid_block_length() {
  return Error::of(ErrorKind::invalid_block_length, "SFTP returned an invalid block length");
}

// Appends the data of one READ reply that asked for `asked` bytes.
std::expected<void, Error> take_data(const sftp::Reply& reply, std::uint64_t asked, std::string& out) {
  if (reply.type == sftp::Type::data) {
    auto data = sftp::decode_data(reply.body);
    if (!data) return std::unexpected(Error::of(ErrorKind::malformed, std::string(sftp::describe(data.error()))));
    // Empty data would let complete_block() loop without getting nearer to its length, and more
    // than was asked would push `out` past the end of the block. With 100 bytes asked, 1 to 100
    // are accepted.
    if (data->empty() || data->size() > asked) return std::unexpected(invalid_block_length());
    out.append(*data);
    return {};
  }
  if (reply.type == sftp::Type::status) {
    auto status = sftp::decode_status(reply.body);
    if (!status) return std::unexpected(Error::of(ErrorKind::malformed, std::string(sftp::describe(status.error()))));
    if (status->code == sftp::kEof)
      return std::unexpected(Error::of(ErrorKind::unexpected_eof, "unexpected end of file"));
    return std::unexpected(Error::from_status(*status));
  }
  return std::unexpected(
      Error::of(ErrorKind::unexpected_reply, "Unexpected SFTP reply of type " + std::to_string(int(reply.type))));
}

// The length field of a READ has 32 bits, so a larger request is cut to 4294967295 bytes. The
// reply is then shorter than the block, and complete_block() asks for the rest.
std::uint32_t request_length(std::uint64_t missing) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(missing, std::numeric_limits<std::uint32_t>::max()));
}

// READ until `out` holds `length` bytes of the block at `offset`.
asio::awaitable<std::expected<void, Error>> complete_block(sftp::Session& session, const std::string& handle,
                                                           std::uint64_t offset, std::uint64_t length,
                                                           std::string& out) {
  // `out` may already hold the start of the block, as it does when next_block() calls this after a
  // short reply. With `offset` 65536, `length` 32768 and 20000 bytes present, the next READ asks
  // for 12768 bytes at 85536. Requests go one by one, because the next offset depends on what the
  // last reply brought.
  while (out.size() < length) {
    const std::uint64_t missing = length - out.size();
    const std::uint32_t asked = request_length(missing);
    // `pending` has to live in a variable across the await: wait() works on that object, and
    // destroying it makes the session forget the request.
    auto pending = session.submit_read(handle, offset + out.size(), asked);
    auto waiting = pending.wait();
    auto reply = co_await std::move(waiting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto taken = take_data(*reply, asked, out); !taken) co_return std::unexpected(std::move(taken.error()));
  }
  co_return std::expected<void, Error>();
}

asio::awaitable<void> close_quietly(std::shared_ptr<sftp::Session> session, std::string handle) {
  auto closing = kernel::with_timeout(kCloseLimit, session->close(std::move(handle)));
  co_await std::move(closing);
}

// The passes of READDIR requests of one listing.
asio::awaitable<std::expected<std::vector<protocol::FileEntry>, Error>> read_listing(
    std::shared_ptr<sftp::Session> session, std::string handle, std::string directory, std::size_t depth) {
  std::vector<protocol::FileEntry> entries;
  std::uint64_t name_bytes = 0;
  bool end = false;
  std::vector<sftp::Pending> pass;
  // Each pass sends `depth` requests at once and then takes their replies in the order sent, which
  // saves round trips on long listings. A pass needs at least one request, since only a reply can
  // set `end`.
  while (!end) {
    pass.clear();
    for (std::size_t i = 0; i < depth; ++i) pass.push_back(session->submit_readdir(handle));
    for (auto& pending : pass) {
      auto waiting = pending.wait();
      auto reply = co_await std::move(waiting);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      if (reply->type == sftp::Type::status) {
        auto status = sftp::decode_status(reply->body);
        if (!status)
          co_return std::unexpected(Error::of(ErrorKind::malformed, std::string(sftp::describe(status.error()))));
        if (status->code == sftp::kEof) {
          // The rest of the pass is still read, as those requests are already out. With a depth of
          // 4 and a directory that fits in two batches, the replies are names, names, EOF, EOF.
          end = true;
          continue;
        }
        if (status->code == sftp::kOk)
          co_return std::unexpected(Error::of(ErrorKind::unexpected_reply, "Unexpected SFTP status to READDIR"));
        co_return std::unexpected(Error::from_status(*status));
      }
      auto names = sftp::Session::expect_names(*reply);
      if (!names) co_return std::unexpected(std::move(names.error()));
      // A server that kept sending empty batches would keep the passes going without an end, so
      // the first one ends the listing with an error.
      if (names->empty())
        co_return std::unexpected(Error::localized_message("core.sftp.returned.an.empty.directory.batch.448e4b95"));
      for (const auto& name : *names) {
        if (name.filename == "." || name.filename == "..") continue;
        const std::uint64_t length = name.filename.size();
        // The sum sticks at the largest 64-bit value instead of wrapping round, because a wrapped
        // sum would be small and pass the check below.
        name_bytes = name_bytes > std::numeric_limits<std::uint64_t>::max() - length
                         ? std::numeric_limits<std::uint64_t>::max()
                         : name_bytes + length;
        // Tested before the entry is added, so exactly kListingMaxEntries entries still pass and
        // one more fails the whole listing. The caller gets no shortened list that could be taken
        // for a full one.
        if (name_bytes > kListingMaxNameBytes || entries.size() >= kListingMaxEntries)
          co_return std::unexpected(Error::localized_message("core.the.directory.exceeds.10.000.items.5a000402"));
        if (name.filename.find('/') != std::string::npos || name.filename.find('\0') != std::string::npos)
          co_return std::unexpected(Error::localized_message("core.sftp.returned.an.invalid.file.name.1fe898db"));
        entries.push_back(file_entry(directory, name));
      }
    }
  }
  co_return entries;
}

bool has_limits(const sftp::Version& version) {
  return std::any_of(version.extensions.begin(), version.extensions.end(),
                     [](const auto& e) { return e.first == "limits@openssh.com"; });
}

}  // namespace

// ---- SftpHandle ----

SftpHandle::SftpHandle(std::shared_ptr<sftp::Session> session, std::string handle)
    : handle_(std::move(handle)), session_(std::move(session)) {}

// Moving from an optional leaves it engaged with a moved-from string, so the source is reset
// explicitly. It then counts as closed, and its destructor sends no CLOSE.
SftpHandle::SftpHandle(SftpHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)), session_(std::move(other.session_)) {}

SftpHandle& SftpHandle::operator=(SftpHandle&& other) noexcept {
  if (this != &other) {
    // `old` takes over the handle held so far, and its destructor closes that handle in the
    // background at the end of the block. On self-assignment this would close the handle that is
    // to be kept.
    SftpHandle old(std::move(*this));
    handle_ = std::exchange(other.handle_, std::nullopt);
    session_ = std::move(other.session_);
  }
  return *this;
}

SftpHandle::~SftpHandle() {
  if (!handle_ || !session_) return;
  // The task holds the session, so the CLOSE goes out even when this was
  // its last user.
  auto session = session_;
  auto handle = std::move(*handle_);
  handle_.reset();
  if (session->is_closed()) return;
  auto executor = session->executor();
  // The executor was fetched beforehand because `session` is moved from within these arguments.
  // The task is detached, as a destructor cannot wait for the server's answer.
  asio::co_spawn(executor, close_quietly(std::move(session), std::move(handle)), asio::detached);
}

const std::string& SftpHandle::handle() const {
  static const std::string none;
  return handle_ ? *handle_ : none;
}

asio::awaitable<void> SftpHandle::close() {
  if (!handle_ || !session_) co_return;
  auto session = session_;
  // The handle is given up before the first wait, so a second close() or the destructor finds
  // nothing and sends no second CLOSE.
  auto handle = std::move(*handle_);
  handle_.reset();
  auto closing = close_quietly(std::move(session), std::move(handle));
  co_await std::move(closing);
}

// The CLOSE is queued during the call itself; the result goes to closed() when the caller wants to
// wait for the answer. Dropping it does not take the CLOSE back, since the packet stays in the
// session's queue. An empty Pending means there was nothing to close.
sftp::Pending SftpHandle::close_now() {
  if (!handle_ || !session_) return {};
  auto handle = std::move(*handle_);
  handle_.reset();
  return session_->submit_close(handle);
}

asio::awaitable<void> SftpHandle::closed(sftp::Pending closing) {
  if (!closing) co_return;
  auto waiting = kernel::with_timeout(kCloseLimit, closing.wait());
  co_await std::move(waiting);
}

asio::awaitable<std::expected<std::string, Error>> SftpHandle::read_block(std::uint64_t offset,
                                                                          std::uint64_t length) const {
  if (!handle_ || !session_) co_return std::unexpected(Error::of(ErrorKind::closed, "The SFTP handle is closed"));
  auto session = session_;
  const std::string handle = *handle_;
  std::string out;
  out.reserve(length);
  auto completing = complete_block(*session, handle, offset, length, out);
  if (auto done = co_await std::move(completing); !done) co_return std::unexpected(std::move(done.error()));
  co_return out;
}

// ---- BlockReader ----

struct BlockReader::InFlight {
  std::uint64_t offset;
  std::uint64_t length;
  sftp::Pending pending;
};

// A block size or depth of 0 is raised to 1. A depth of 0 would leave the queue empty and look
// like the end of the file at once, and blocks of 0 bytes would not advance `sent_`.
BlockReader::BlockReader(const SftpHandle& handle, std::uint64_t size, std::uint64_t block, std::size_t depth)
    : handle_(handle),
      size_(size),
      block_(std::max<std::uint64_t>(block, 1)),
      depth_(std::max<std::size_t>(depth, 1)) {}

BlockReader::~BlockReader() = default;

// Tops the queue up to `depth_` reads and moves `sent_` past what was asked for. With a size of
// 100000, blocks of 32768 and a depth of 2, the first call asks at 0 and 32768; later calls add
// 65536 and then 98304, the last with 1696 bytes.
void BlockReader::fill() {
  const auto& session = handle_.session();
  if (!session || !handle_.is_open()) return;
  while (in_flight_.size() < depth_ && sent_ < size_) {
    const std::uint64_t length = std::min(block_, size_ - sent_);
    in_flight_.push_back(
        InFlight{sent_, length, session->submit_read(handle_.handle(), sent_, request_length(length))});
    sent_ += length;
  }
}

asio::awaitable<std::expected<std::string, Error>> BlockReader::next() {
  auto reading = next_block();
  auto block = co_await std::move(reading);
  if (!block) co_return std::unexpected(std::move(block.error()));
  std::string out = std::move(block->buffer);
  // A whole block still has the reply's length field in front of its data, so the front is cut off
  // here; next_block() spares its callers this shift of bytes.
  if (block->offset != 0) out.erase(0, block->offset);
  out.resize(block->size);
  co_return out;
}

asio::awaitable<std::expected<Block, Error>> BlockReader::next_block() {
  if (!handle_.is_open()) co_return std::unexpected(Error::of(ErrorKind::closed, "The SFTP handle is closed"));
  fill();
  if (in_flight_.empty()) co_return Block();
  // The oldest read has the lowest offset, so blocks come out in file order even if the server
  // answers in another. Taking it off the queue also makes the room that the second fill() uses.
  InFlight front = std::move(in_flight_.front());
  in_flight_.pop_front();
  auto waiting = front.pending.wait();
  auto reply = co_await std::move(waiting);
  // The next read goes out as soon as this one is in, before the block is
  // looked at, so the server always has `depth` reads to answer.
  fill();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->type == sftp::Type::data) {
    // A whole block stays in the reply's own buffer, after its length
    // field: no second buffer per block.
    auto data = sftp::decode_data(reply->body);
    if (data && data->size() == front.length && !data->empty()) {
      // `data` is a view into the body, so its position is worked out before the body is moved. An
      // offset stays right after the move, where a pointer might not: a short string's bytes are
      // copied to a new place.
      const auto at = static_cast<std::size_t>(data->data() - reply->body.data());
      const std::size_t length = data->size();
      co_return Block{std::move(reply->body), at, length};
    }
  }
  std::string out;
  out.reserve(front.length);
  if (auto taken = take_data(*reply, request_length(front.length), out); !taken)
    co_return std::unexpected(std::move(taken.error()));
  if (out.size() < front.length) {
    auto session = handle_.session();
    auto completing = complete_block(*session, handle_.handle(), front.offset, front.length, out);
    if (auto done = co_await std::move(completing); !done) co_return std::unexpected(std::move(done.error()));
  }
  const std::size_t length = out.size();
  co_return Block{std::move(out), 0, length};
}

// ---- RemoteFiles ----

Capabilities capabilities(const sftp::Version& version, const std::optional<sftp::Limits>& limits) {
  Capabilities c;
  if (has_limits(version)) {
    c.depth = 4;
    // The server's limit can only shrink the block, and 0 means that it named none. If the default
    // were 262144, a limit of 65536 would give 65536 and one of 1048576 would change nothing.
    if (limits && limits->max_read_length != 0 && limits->max_read_length < c.block) c.block = limits->max_read_length;
  }
  // The value must be "1" as well: with any other, commit() refuses to replace a file, as if the
  // extension were absent.
  c.posix_rename = std::any_of(version.extensions.begin(), version.extensions.end(),
                               [](const auto& e) { return e.first == "posix-rename@openssh.com" && e.second == "1"; });
  return c;
}

// commit() works on `sftp_`, listings and positional reads on `raw_`. The two sessions have
// separate queues, so a rename does not wait behind a long run of reads.
RemoteFiles::RemoteFiles(std::shared_ptr<sftp::Session> sftp, std::shared_ptr<sftp::Session> raw,
                         Capabilities capabilities)
    : sftp_(std::move(sftp)),
      raw_(std::move(raw)),
      depth_(capabilities.depth),
      block_(capabilities.block),
      posix_rename_(capabilities.posix_rename) {}

// Trailing slashes are removed before joining, so "/home/" and "a" give "/home/a", while "/"
// shrinks to nothing and gives "/a".
protocol::FileEntry file_entry(std::string_view directory, const sftp::Name& name) {
  protocol::FileEntry e;
  e.name = name.filename;
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  e.path.reserve(directory.size() + 1 + name.filename.size());
  e.path.append(directory).append("/").append(name.filename);
  // The file-type field decides: a socket or a block device shares bits
  // with a directory but is none.
  e.is_dir = name.attrs.is_dir();
  e.is_symlink = name.attrs.is_symlink();
  e.size = name.attrs.size.value_or(0);
  if (name.attrs.mtime) e.modified = *name.attrs.mtime;
  e.permissions = name.attrs.permissions;
  return e;
}

asio::awaitable<std::expected<std::vector<protocol::FileEntry>, Error>> RemoteFiles::list_bounded(
    std::string directory) const {
  auto session = raw_;
  // `directory` is copied, since the entries' paths are built from it later. The result is nested:
  // the outer error means that the time ran out, the inner one comes from the session.
  auto opening = kernel::with_timeout(kOpenDirectoryLimit, session->opendir(directory));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(Error::of(ErrorKind::deadline, "deadline has elapsed"));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  SftpHandle handle(session, std::move(**opened));
  // On a failure the handle goes with this frame and closes itself in the
  // background; the caller does not wait for that.
  auto reading = kernel::with_timeout(
      kListingLimit, read_listing(session, handle.handle(), std::move(directory), static_cast<std::size_t>(depth_)));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(Error::localized_message("core.sftp.directory.listing.timed.out.0ff047c2"));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  auto closing = handle.close();
  co_await std::move(closing);
  co_return std::move(**read);
}

asio::awaitable<std::expected<void, Error>> RemoteFiles::commit(std::string staged, std::string final_path) const {
  auto asking = sftp_->exists(final_path);
  auto exists = co_await std::move(asking);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  // Plain SFTP rename is meant for a free name and may fail on an existing one, so it serves only
  // when no target was found; replacing goes through the POSIX extension below.
  if (!*exists) {
    auto renaming = sftp_->rename(std::move(staged), std::move(final_path));
    co_return co_await std::move(renaming);
  }
  // Deleting the target first would leave a moment in which neither version is in place, so
  // without the extension the staged file stays where it is and the caller gets the error.
  if (!posix_rename_)
    co_return std::unexpected(Error::localized_message("core.the.server.does.not.support.atomic.a2479f93"));
  auto replacing = sftp_->posix_rename(std::move(staged), std::move(final_path));
  auto replaced = co_await std::move(replacing);
  if (replaced) co_return replaced;
  if (replaced.error().kind == ErrorKind::status) {
    Error e = Error::of(ErrorKind::localized, "");
    e.localized =
        protocol::localization::message("core.atomic.replacement.failed.ae1e808a", {replaced.error().message});
    e.message = e.localized->display();
    co_return std::unexpected(std::move(e));
  }
  // A reply that cannot be understood does not tell whether the replacement took place. Other
  // failures, such as a timeout or a closed session, are passed on unchanged.
  if (replaced.error().kind == ErrorKind::unexpected_reply || replaced.error().kind == ErrorKind::malformed)
    co_return std::unexpected(Error::localized_message("core.the.server.returned.an.invalid.atomic.a579e171"));
  co_return replaced;
}

asio::awaitable<std::expected<SftpHandle, Error>> RemoteFiles::open_positional(std::string path) const {
  auto session = raw_;
  auto opening = session->open(std::move(path), sftp::kRead);
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return SftpHandle(session, std::move(*handle));
}

// ---- Opening ----

namespace {

asio::awaitable<std::expected<std::shared_ptr<sftp::Session>, protocol::Error>> open_session(
    std::shared_ptr<ssh::SshConnection> connection, sftp::Options options) {
  auto opening = connection->channel();
  auto channel = co_await std::move(opening);
  if (!channel) co_return std::unexpected(protocol::Error(channel.error().message));
  auto requesting = channel->request_subsystem("sftp");
  auto accepted = co_await std::move(requesting);
  if (!accepted) co_return std::unexpected(protocol::Error(accepted.error().message));
  if (!*accepted) co_return std::unexpected(protocol::Error("The SSH server refused the SFTP subsystem"));
  // The channel moves into the session's stream here. If the start fails, the session that owned
  // it is destroyed, and that closes the channel.
  auto starting = sftp::Session::start(sftp::channel_stream(std::move(*channel)), options);
  auto session = co_await std::move(starting);
  if (!session) co_return std::unexpected(session.error().to_error());
  co_return std::move(*session);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RemoteFiles>, protocol::Error>> open_remote_files(
    std::shared_ptr<ssh::SshConnection> connection, sftp::Options options) {
  auto first = open_session(connection, options);
  auto sftp = co_await std::move(first);
  if (!sftp) co_return std::unexpected(std::move(sftp.error()));
  auto second = open_session(connection, options);
  auto raw = co_await std::move(second);
  if (!raw) co_return std::unexpected(std::move(raw.error()));

  std::optional<sftp::Limits> limits;
  if (has_limits((*raw)->version())) {
    // A failed probe leaves the defaults; the server then simply sets no
    // limits we know of.
    auto probing = (*raw)->probe_limits();
    if (auto probed = co_await std::move(probing)) limits = *probed;
    if (has_limits((*sftp)->version())) {
      // Called for its effect: each session keeps its own limits, and the probe stores them there
      // for later requests to be checked against.
      auto probing_sftp = (*sftp)->probe_limits();
      co_await std::move(probing_sftp);
    }
  }
  const auto caps = capabilities((*raw)->version(), limits);
  co_return std::make_shared<RemoteFiles>(std::move(*sftp), std::move(*raw), caps);
}

asio::awaitable<std::expected<std::shared_ptr<RemoteFiles>, protocol::Error>> files(
    std::shared_ptr<ssh::SshConnection> connection) {
  // The cell is written once, under its lock; reading it without the lock
  // lets callers that find it filled go on at once.
  if (auto present = std::atomic_load(&connection->files)) co_return std::static_pointer_cast<RemoteFiles>(present);
  auto publish = [&connection] {
    const auto& shared = connection->shared();
    if (shared && shared->events) shared->events->publish_resource(events::ResourceKind::connections);
  };
  // Callers that arrive together queue here, so one of them opens the sessions and the others find
  // its result in the second look at the cell.
  auto locking = connection->files_lock.lock();
  auto guard = co_await std::move(locking);
  if (auto present = std::atomic_load(&connection->files)) {
    publish();
    co_return std::static_pointer_cast<RemoteFiles>(present);
  }
  auto limited = connection->operation(open_remote_files(connection));
  auto opened = co_await std::move(limited);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Kept as a pointer to void; the casts above turn it back and are right only as long as nothing
  // but a RemoteFiles is stored here.
  std::atomic_store(&connection->files, std::static_pointer_cast<void>(*opened));
  // Unlocked before publishing, so that whoever reacts by calling files() does not find the lock
  // held.
  guard.unlock();
  publish();
  co_return std::move(*opened);
}

}  // namespace tarno::core::sftp
