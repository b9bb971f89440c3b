// The bytes of agent files: the one PUT of an upload ticket (kept as a
// staged artifact, or published on an SSH host through a hidden staging
// name), the one GET of a download or shared ticket, and the scratch file
// and checked remote directory both go through.
//
// Nothing is trusted before it is whole: an upload is written to a local
// file while its length and SHA-256 are computed and goes further only
// when both match what the agent declared; a download is copied whole and
// compared with the remote file's attributes again before its first byte
// goes out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/sftp/session.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::mcp_files {

namespace asio = boost::asio;
namespace af = agent_files;
using namespace tarno::kernel::awaitable_operators;
using protocol::Error;
using protocol::RpcError;

namespace {

RpcError stream_error() { return RpcError("stream_error", "The file stream ended unexpectedly."); }
RpcError size_limit() { return RpcError("size_limit", "The file exceeds the authorized size."); }

Error errno_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Writes the first `size` bytes of `bytes` and hands the buffer back, for
// the next chunk: no buffer to allocate and no copy per chunk.
asio::awaitable<std::expected<std::string, Error>> write_at(int fd, std::string bytes, std::size_t size,
                                                            std::uint64_t at) {
  auto job = blocking::run([fd, bytes = std::move(bytes), size, at]() mutable -> std::expected<std::string, Error> {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, bytes.data() + done, size - done, static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error("Cannot write the agent file"));
      }
      done += static_cast<std::size_t>(n);
    }
    return std::move(bytes);
  });
  auto done = co_await std::move(job);
  co_return done;
}

// One batch of an upload is written and hashed by two jobs on the blocking
// pool at once, both reading the one buffer they share.
using Batch = std::shared_ptr<std::string>;

asio::awaitable<std::expected<void, Error>> write_batch(int fd, Batch bytes, std::size_t size, std::uint64_t at) {
  auto job = blocking::run([fd, bytes = std::move(bytes), size, at]() -> std::expected<void, Error> {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, bytes->data() + done, size - done, static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error("Cannot write the agent file"));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  });
  auto done = co_await std::move(job);
  co_return done;
}

// The caller awaits each batch's hash before the next one's, so the digest
// sees the batches in order.
asio::awaitable<std::expected<void, Error>> hash_batch(std::shared_ptr<af::Sha256> digest, Batch bytes,
                                                       std::size_t size) {
  auto job = blocking::run([digest = std::move(digest), bytes = std::move(bytes), size] {
    digest->update(std::string_view(*bytes).substr(0, size));
  });
  auto done = co_await std::move(job);
  co_return done;
}

// Reads up to `most` bytes at `at` into `buffer` (at least that large), in
// reads of `piece` bytes; the count read, short only at the end.
asio::awaitable<std::expected<std::size_t, Error>> read_at(int fd, std::shared_ptr<std::string> buffer,
                                                           std::size_t most, std::uint64_t at, std::size_t piece) {
  auto job = blocking::run([fd, buffer = std::move(buffer), most, at, piece]() -> std::expected<std::size_t, Error> {
    std::size_t done = 0;
    while (done < most) {
      const ssize_t n = ::pread(fd, buffer->data() + done, std::min(piece, most - done), static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error("Cannot read the agent file"));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  auto read = co_await std::move(job);
  co_return read;
}

// Waits, once for the whole body, for the ticket's cancellation and then
// ends the body's read, so that a client that stops sending is not waited
// for. `done` is a child of the ticket's token that the copy cancels as it
// ends, which ends this wait too.
asio::awaitable<void> abort_on_cancel(kernel::CancellationToken cancel, kernel::CancellationToken done,
                                      BodyReader& body) {
  auto waiting = done.cancelled_quietly();
  (void)co_await std::move(waiting);
  if (cancel.is_cancelled()) body.abort();
}

// Cancels `done` however the copy ends.
struct EndsWait {
  kernel::CancellationToken done;
  ~EndsWait() { done.cancel(); }
};

struct Copied {
  std::uint64_t count = 0;
  std::string sha256;
};

// How far the body has been written into the scratch file, for the copy to
// the host that follows it while the body still arrives.
struct ScratchFeed {
  std::mutex mutex;
  std::uint64_t written = 0;
  bool ended = false;  // the body is all in, or its copy failed
  bool whole = false;  // it ended with all of the body
  kernel::Notify changed;

  void advance(std::uint64_t to) {
    {
      std::lock_guard lock(mutex);
      written = to;
    }
    changed.notify_all();
  }
  void end(bool all_in) {
    {
      std::lock_guard lock(mutex);
      ended = true;
      whole = all_in;
    }
    changed.notify_all();
  }
};

// How much of the body one write to the file carries: sixteen chunks, so
// that a hop to the blocking pool is paid per MiB rather than per chunk.
constexpr std::size_t kBodyBatch = 16 * af::kCopyBuffer;

struct Filled {
  std::size_t size = 0;
  bool ended = false;  // the body's end was read
};

// Fills `buffer` from the body, counting into `count` as it comes; the
// read that takes `count` over `limit` ends it with size_limit, cancelling
// the ticket with permission_denied.
asio::awaitable<std::expected<Filled, RpcError>> fill_batch(BodyReader& body, std::string& buffer, std::uint64_t& count,
                                                            std::uint64_t limit,
                                                            const kernel::CancellationToken& cancel) {
  Filled out;
  while (out.size < buffer.size()) {
    // Checked before every read: a cancellation that came while no read
    // was waiting has nothing to end.
    if (cancel.is_cancelled()) co_return std::unexpected(denied());
    auto reading = body.read(std::span<char>(buffer.data() + out.size, buffer.size() - out.size));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(cancel.is_cancelled() ? denied() : stream_error());
    if (*read == 0) {
      out.ended = true;
      break;
    }
    count += *read;
    if (count > limit) co_return std::unexpected(size_limit());
    out.size += *read;
  }
  co_return out;
}

// The body into `fd` from offset 0, hashed as it is written; nothing of the
// batch that crosses `limit` is written. Each batch is written and hashed,
// off the async workers, while the next one is read.
asio::awaitable<std::expected<Copied, RpcError>> copy_batches(BodyReader& body, int fd, std::uint64_t limit,
                                                              kernel::CancellationToken cancel,
                                                              kernel::CancellationToken done, ScratchFeed* feed) {
  using namespace tarno::kernel::awaitable_operators;
  const EndsWait ends{std::move(done)};
  auto current = std::make_shared<std::string>(kBodyBatch, '\0');
  auto next = std::make_shared<std::string>(kBodyBatch, '\0');
  auto digest = std::make_shared<af::Sha256>();
  Copied out;
  std::uint64_t written_to = 0;
  auto first_op = fill_batch(body, *current, out.count, limit, cancel);
  auto filled = co_await std::move(first_op);
  for (;;) {
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    const Filled batch = *filled;
    if (batch.size == 0) break;
    std::expected<void, Error> written, hashed;
    if (batch.ended) {
      auto both_op = (write_batch(fd, current, batch.size, written_to) && hash_batch(digest, current, batch.size));
      std::tie(written, hashed) = co_await std::move(both_op);
      filled = Filled{0, true};
    } else {
      auto all_op = (write_batch(fd, current, batch.size, written_to) && hash_batch(digest, current, batch.size) &&
                     fill_batch(body, *next, out.count, limit, cancel));
      auto [wrote, hash, more] = co_await std::move(all_op);
      written = std::move(wrote);
      hashed = std::move(hash);
      filled = std::move(more);
    }
    if (!written) co_return std::unexpected(failure(written.error()));
    if (!hashed) co_return std::unexpected(failure(hashed.error()));
    written_to += batch.size;
    if (feed) feed->advance(written_to);
    std::swap(current, next);
  }
  out.sha256 = digest->hex();
  co_return out;
}

// The copy beside the one wait for the ticket's cancellation. Cancelling
// the ticket ends it with permission_denied.
asio::awaitable<std::expected<Copied, RpcError>> copy_body(BodyReader& body, int fd, std::uint64_t limit,
                                                           kernel::CancellationToken cancel,
                                                           ScratchFeed* feed = nullptr) {
  using namespace tarno::kernel::awaitable_operators;
  const kernel::CancellationToken done = cancel.child();
  auto both_op = (copy_batches(body, fd, limit, cancel, done, feed) && abort_on_cancel(cancel, done, body));
  auto copied = co_await std::move(both_op);
  co_return copied;
}

bool matches(const Copied& copied, const FileRequest& request) {
  return request.size && copied.count == *request.size && request.sha256 && copied.sha256 == *request.sha256;
}

asio::awaitable<Result> receive_staged(std::shared_ptr<Core> core, const Active& active, BodyReader& body) {
  const auto& ticket = active.ticket();
  auto permit = core->agent_files->artifacts->try_acquire();
  if (!permit) co_return std::unexpected(RpcError("busy", "The staged artifact limit was reached."));
  const auto dir = core->data_dir() / af::kArtifactDirectory;
  const std::string suffix = ticket->request.target_id == "apk" ? ".apk" : ".conf";
  auto creating = blocking::run([dir, suffix] { return af::create_staged(dir, "agent-artifact-", suffix); });
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(failure(created.error()));
  // From here the file goes with the artifact whenever this returns early.
  auto artifact = std::make_shared<af::AgentArtifact>(std::move(*permit), created->first, created->second);

  auto copying = copy_body(body, artifact->fd, *ticket->request.size, ticket->cancel);
  auto copied = co_await std::move(copying);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  if (!matches(*copied, ticket->request))
    co_return std::unexpected(RpcError("integrity_error", "The staged file did not match its length and digest."));

  auto storing = blocking::database([core, ticket, artifact]() -> std::expected<void, RpcError> {
    std::lock_guard gate(core->grants_lock);
    if (auto checked = check_agent_file(*core, *ticket); !checked) return checked;
    std::lock_guard lock(ticket->mutex);
    if (ticket->state != af::State::running) return std::unexpected(denied());
    ticket->artifact = artifact;
    ticket->state = af::State::completed;
    return {};
  });
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(failure(stored.error()));
  expire_agent_artifact(*core, ticket);
  json::Value out = json::Value::object();
  out["id"] = ticket->id;
  out["artifact_id"] = ticket->id;
  out["state"] = "completed";
  out["size"] = copied->count;
  out["sha256"] = copied->sha256;
  co_return out;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// What the copy to the host set up, kept for the publication and for the
// journal's finish whatever became of the copy.
struct Staging {
  std::optional<files::FileAccess> access;
  std::string canonical;
  std::string destination;
  std::string staging;
  std::shared_ptr<transfer_cleanup::Journal> journal;
};

asio::awaitable<std::expected<Copied, RpcError>> receive_scratch(BodyReader& body, int fd, std::uint64_t limit,
                                                                 kernel::CancellationToken cancel,
                                                                 std::shared_ptr<ScratchFeed> feed) {
  auto copying = copy_body(body, fd, limit, std::move(cancel), feed.get());
  auto copied = co_await std::move(copying);
  feed->end(copied.has_value());
  co_return copied;
}

// From the destination's directory to the staging name on the host holding
// every byte of the scratch file: it follows the body into the scratch file
// as it arrives, so that the upload to the host overlaps the upload from the
// agent. Nothing is published here; the staging name is recorded in the
// journal while it exists.
asio::awaitable<std::expected<void, RpcError>> stage_remote(std::shared_ptr<Core> core, const Active& active,
                                                            int scratch, std::shared_ptr<ScratchFeed> feed,
                                                            Staging& out) {
  const auto& ticket = active.ticket();
  const FileRequest& request = ticket->request;
  auto resolving = agent_remote_directory(*core, *ticket->target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto [access, canonical] = std::move(*resolved);
  if (!access.remote_files()) co_return std::unexpected(denied());
  auto split = af::split_remote_file(request.name);
  if (!split) co_return std::unexpected(denied());
  out.access = access;
  out.canonical = canonical;
  out.destination = af::path_in(canonical, split->second);
  out.staging = af::path_in(canonical, std::string(af::kUploadPrefix) + platform::uuid_v4_string());

  auto journaling = blocking::run([dir = core->data_dir(), id = ticket->id, host = ticket->target->host_id] {
    return transfer_cleanup::Journal::create(dir, id, host);
  });
  auto journal = co_await std::move(journaling);
  if (!journal) co_return std::unexpected(failure(journal.error()));
  out.journal = *journal;

  auto existing_op = access.exists(out.destination);
  auto existing = co_await std::move(existing_op);
  if (!existing) co_return std::unexpected(remote_error());
  if (*existing) {
    auto kind_op = access.kind(out.destination);
    auto kind = co_await std::move(kind_op);
    if (!kind) co_return std::unexpected(remote_error());
    if (!request.overwrite || kind->is_dir || kind->link_or_special)
      co_return std::unexpected(RpcError("file_conflict", "The destination already exists."));
  }

  auto tracking = transfer_cleanup::track(out.journal, out.staging, false);
  if (auto tracked = co_await std::move(tracking); !tracked) co_return std::unexpected(failure(tracked.error()));
  auto creating = access.create_new(out.staging, 0600);
  auto writer = co_await std::move(creating);
  if (!writer) co_return std::unexpected(remote_error());

  // The scratch file in 8 KiB reads, a pool hop per MiB, each once that
  // much has arrived (or the rest at the body's end).
  constexpr std::size_t kHop = kBodyBatch;
  auto buffer = std::make_shared<std::string>(kHop, '\0');
  std::uint64_t sent = 0;
  for (;;) {
    std::uint64_t ready = 0;
    for (;;) {
      auto listener = feed->changed.listen();
      bool ended = false, whole = false;
      {
        std::lock_guard lock(feed->mutex);
        ready = feed->written;
        ended = feed->ended;
        whole = feed->whole;
      }
      if (ended && !whole) co_return std::unexpected(stream_error());
      if (ended || ready - sent >= kHop) break;
      auto waiting = listener.wait();
      co_await std::move(waiting);
    }
    if (ticket->cancel.is_cancelled()) co_return std::unexpected(denied());
    if (ready == sent) break;
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(kHop, ready - sent));
    auto reading = read_at(scratch, buffer, most, sent, af::kRemoteCopyBuffer);
    auto count = co_await std::move(reading);
    if (!count || *count == 0) co_return std::unexpected(remote_error());
    sent += *count;
    auto writing = (*writer)->write(std::string_view(buffer->data(), *count));
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(remote_error());
  }
  if (ticket->cancel.is_cancelled()) co_return std::unexpected(denied());
  auto closing = (*writer)->shutdown();
  if (auto closed = co_await std::move(closing); !closed || sent != *request.size)
    co_return std::unexpected(remote_error());
  co_return std::expected<void, RpcError>();
}

// From the re-check of the directory to the publication of a staging name
// that holds the checked bytes.
asio::awaitable<Result> publish(std::shared_ptr<Core> core, const Active& active, const Staging& staged,
                                Copied copied) {
  const auto& ticket = active.ticket();
  const FileRequest& request = ticket->request;
  const files::FileAccess& access = *staged.access;
  // A directory swapped for another during the copy publishes nothing.
  auto again_op = access.canonicalize(ticket->target->directory);
  auto again = co_await std::move(again_op);
  if (!again) co_return std::unexpected(remote_error());
  if (*again != staged.canonical) co_return std::unexpected(denied());

  const std::string key = af::publication_key(ticket->owner, request);
  const std::string fingerprint = af::publication_fingerprint(*ticket->target, request);
  auto entering = blocking::database([core, ticket, key, fingerprint]() -> std::expected<void, RpcError> {
    std::lock_guard gate(core->grants_lock);
    if (auto checked = check_agent_file(*core, *ticket); !checked) return checked;
    std::lock_guard lock(ticket->mutex);
    if (ticket->state != af::State::running || ticket->cancel.is_cancelled()) return std::unexpected(denied());
    const RpcError taken("request_conflict", "The publication already has a receipt or the receipt limit was reached.");
    auto stored = core->store().get_text(af::kPublications, key);
    if (!stored) return std::unexpected(failure(stored.error()));
    if (*stored) return std::unexpected(taken);
    const std::string text = af::write_publication({ticket->id, fingerprint, false});
    auto inserted =
        core->store().insert_receipt_text(af::kPublications, key, text, af::kMaxPublications, "$.completed");
    if (!inserted) return std::unexpected(failure(inserted.error()));
    if (!*inserted) return std::unexpected(taken);
    ticket->state = af::State::publishing;
    return {};
  });
  auto entered = co_await std::move(entering);
  if (!entered) co_return std::unexpected(failure(entered.error()));

  auto publishing = files::transfer_publish(access, staged.staging, staged.destination, request.overwrite);
  if (auto published = co_await std::move(publishing); !published) co_return std::unexpected(remote_error());
  auto forgetting = transfer_cleanup::forget(staged.journal, staged.staging);
  (void)co_await std::move(forgetting);
  auto confirming = blocking::database([core, key, text = af::write_publication({ticket->id, fingerprint, true})] {
    return core->store().put_text(af::kPublications, key, text);
  });
  (void)co_await std::move(confirming);
  active.complete();
  json::Value out = json::Value::object();
  out["id"] = ticket->id;
  out["state"] = "completed";
  out["size"] = copied.count;
  out["sha256"] = copied.sha256;
  co_return out;
}

// The answer of an upload whose two copies have ended: the body's failures
// first, then its length and digest, the re-check, the copy to the host,
// and only then the publication.
asio::awaitable<Result> settle_remote(std::shared_ptr<Core> core, const Active& active,
                                      std::expected<Copied, RpcError> copied, std::expected<void, RpcError> stage,
                                      const Staging& staged) {
  const auto& ticket = active.ticket();
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  if (!matches(*copied, ticket->request))
    co_return std::unexpected(RpcError("integrity_error", "The uploaded file did not match its length and digest."));
  auto checking = blocking::database([core, ticket] { return check_agent_file(*core, *ticket); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  if (!stage) co_return std::unexpected(std::move(stage.error()));
  auto publishing = publish(core, active, staged, std::move(*copied));
  co_return co_await std::move(publishing);
}

asio::awaitable<Result> receive_remote(std::shared_ptr<Core> core, const Active& active, BodyReader& body) {
  const auto& ticket = active.ticket();
  auto making = agent_temp(*core);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto scratch = std::make_shared<Fd>(*made);
  auto feed = std::make_shared<ScratchFeed>();
  Staging staged;
  auto both_op = (receive_scratch(body, scratch->fd, *ticket->request.size, ticket->cancel, feed) &&
                  stage_remote(core, active, scratch->fd, feed, staged));
  auto [copied, stage] = co_await std::move(both_op);
  auto settling = settle_remote(core, active, std::move(copied), std::move(stage), staged);
  auto answer = co_await std::move(settling);
  if (staged.journal) {
    auto finishing = staged.journal->finish(*staged.access);
    (void)co_await std::move(finishing);
  }
  co_return answer;
}

}  // namespace

// ---- Scratch and remote directories ----

asio::awaitable<std::expected<int, RpcError>> agent_temp(Core& core) {
  auto making = blocking::run([dir = core.data_dir()] { return af::open_scratch(dir); });
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(failure(made.error()));
  co_return *made;
}

asio::awaitable<std::expected<std::pair<files::FileAccess, std::string>, RpcError>> agent_remote_directory(
    Core& core, RemoteFileTarget target) {
  auto shared = core.shared_from_this();
  auto route_of = [shared, host = target.host_id] { return agent_file_route(*shared, host); };
  auto first_op = blocking::database(route_of);
  auto first = co_await std::move(first_op);
  if (!first) co_return std::unexpected(failure(first.error()));
  if (*first != target.route) co_return std::unexpected(denied());
  auto opening = file_access::access(core, target.host_id);
  auto access = co_await std::move(opening);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto second_op = blocking::database(route_of);
  auto second = co_await std::move(second_op);
  if (!second) co_return std::unexpected(failure(second.error()));
  if (!access->remote_files() || *second != target.route) co_return std::unexpected(denied());
  auto canonical_op = access->canonicalize(target.directory);
  auto canonical = co_await std::move(canonical_op);
  if (!canonical || !af::directory(*canonical)) co_return std::unexpected(remote_error());
  auto kind_op = access->kind(*canonical);
  auto kind = co_await std::move(kind_op);
  if (!kind || !kind->is_dir) co_return std::unexpected(remote_error());
  co_return std::pair{std::move(*access), std::move(*canonical)};
}

asio::awaitable<std::expected<std::string, RpcError>> agent_log_path(Core& core, files::FileAccess access,
                                                                     std::string host_id, std::string path,
                                                                     protocol::Grant grant) {
  const RpcError refused("not_found", "The log session is unavailable.");
  const auto split = af::split_remote_file(path);
  bool allowed = access.remote_files() && permissions::has_capability(grant, "sftp.read") && host_id != "local" &&
                 permissions::allows_host(grant, host_id) && split;
  if (allowed) {
    auto shared = core.shared_from_this();
    auto finding =
        blocking::database([shared, host_id] { return shared->store().get<protocol::HostProfile>("hosts", host_id); });
    auto found = co_await std::move(finding);
    allowed = found && found->has_value();
  }
  if (!allowed) co_return std::unexpected(refused);
  auto canonical_op = access.canonicalize(path);
  auto canonical = co_await std::move(canonical_op);
  if (!canonical) co_return std::unexpected(failure(canonical.error()));
  if (*canonical != path) co_return std::unexpected(refused);
  co_return path;
}

// ---- Upload ----

asio::awaitable<Result> receive_agent_file(std::shared_ptr<Core> core, std::string id, std::string token,
                                           BodyReader& body) {
  auto activating = activate_agent_file(core, std::move(id), std::move(token), false);
  auto active = co_await std::move(activating);
  if (!active) co_return std::unexpected(std::move(active.error()));
  auto receiving = active->ticket()->target ? receive_remote(core, *active, body) : receive_staged(core, *active, body);
  auto received = co_await std::move(receiving);
  co_return received;
}

// ---- Download ----

AgentFileDownload::AgentFileDownload(int fd, Active active, std::uint64_t remaining)
    : fd_(fd), active_(std::move(active)), remaining_(remaining) {}

AgentFileDownload::~AgentFileDownload() { ::close(fd_); }

asio::awaitable<std::expected<std::size_t, Error>> AgentFileDownload::read(std::span<char> buffer) {
  if (remaining_ == 0) {
    active_.complete();
    co_return 0;
  }
  const auto& ticket = active_.ticket();
  if (ticket->cancel.is_cancelled() || af::Clock::now() >= ticket->expires_at)
    co_return std::unexpected(Error("File transfer authorization expired"));
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  // The file position moves with each read; one reader per file.
  auto reading = blocking::run([fd = fd_, want]() -> std::expected<std::string, Error> {
    std::string out(want, '\0');
    ssize_t n;
    do {
      n = ::read(fd, out.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno_error("Cannot read the agent file"));
    out.resize(static_cast<std::size_t>(n));
    return out;
  });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) co_return std::unexpected(Error("The agent file ended early"));
  std::memcpy(buffer.data(), bytes->data(), bytes->size());
  remaining_ -= std::min<std::uint64_t>(remaining_, bytes->size());
  if (remaining_ == 0) active_.complete();
  co_return bytes->size();
}

namespace {

// Regular file with a known size within 1 GiB, its link not followed.
struct Seen {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mtime;
};

asio::awaitable<std::expected<Seen, RpcError>> look(const files::FileAccess& access, const std::string& path) {
  auto stat_op = access.remote_files()->sftp()->lstat(path);
  auto stat = co_await std::move(stat_op);
  if (!stat) co_return std::unexpected(remote_error());
  if (!stat->is_regular() || !stat->size || *stat->size > af::kRemoteLimit) co_return std::unexpected(unavailable());
  co_return Seen{*stat->size, stat->mtime};
}

}  // namespace

asio::awaitable<std::expected<PreparedDownload, RpcError>> send_agent_file(std::shared_ptr<Core> core, std::string id,
                                                                           std::string token) {
  auto activating = activate_agent_file(core, std::move(id), std::move(token), true);
  auto active = co_await std::move(activating);
  if (!active) co_return std::unexpected(std::move(active.error()));
  auto ticket = active->ticket();

  if (ticket->shared) {
    std::shared_ptr<af::AgentArtifact> artifact;
    {
      std::lock_guard lock(ticket->mutex);
      artifact = std::move(ticket->artifact);
    }
    if (!artifact) co_return std::unexpected(unavailable());
    // A handle of its own; dropping the artifact then removes the name
    // from agent-artifacts while the bytes stay readable.
    auto opening = blocking::run([artifact]() -> std::expected<int, Error> {
      const int fd = ::open(artifact->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_error("Cannot open the shared file"));
      return fd;
    });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(failure(opened.error()));
    const int reopened = *opened;
    artifact.reset();
    const std::uint64_t size = *ticket->request.size;
    if (size == 0) active->complete();
    co_return PreparedDownload{std::make_unique<AgentFileDownload>(reopened, std::move(*active), size), size,
                               *ticket->request.sha256};
  }
  if (!ticket->target) co_return std::unexpected(denied());

  auto resolving = agent_remote_directory(*core, *ticket->target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto [access, canonical] = std::move(*resolved);
  if (!access.remote_files()) co_return std::unexpected(denied());
  auto split = af::split_remote_file(ticket->request.name);
  if (!split) co_return std::unexpected(denied());
  const std::string path = af::path_in(canonical, split->second);

  auto first_op = look(access, path);
  auto first = co_await std::move(first_op);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto same_op = access.canonicalize(path);
  auto same = co_await std::move(same_op);
  if (!same || *same != path) co_return std::unexpected(unavailable());
  auto opening = access.open_read(path, first->size);
  auto reader = co_await std::move(opening);
  if (!reader) co_return std::unexpected(remote_error());
  auto making = agent_temp(*core);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  Fd local(*made);

  std::string buffer(af::kCopyBuffer, '\0');
  af::Sha256 digest;
  std::uint64_t count = 0;
  for (;;) {
    if (ticket->cancel.is_cancelled()) co_return std::unexpected(denied());
    auto reading = (*reader)->read(std::span<char>(buffer.data(), buffer.size()));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(stream_error());
    if (*read == 0) break;
    const std::uint64_t at = count;
    count += *read;
    if (count > first->size) co_return std::unexpected(size_limit());
    digest.update(std::string_view(buffer.data(), *read));
    auto writing = write_at(local.fd, std::move(buffer), *read, at);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(failure(written.error()));
    buffer = std::move(*written);
  }
  auto closing = (*reader)->close();
  co_await std::move(closing);
  if (ticket->cancel.is_cancelled()) co_return std::unexpected(denied());

  auto second_op = access.remote_files()->sftp()->lstat(path);
  auto second = co_await std::move(second_op);
  if (!second) co_return std::unexpected(remote_error());
  if (count != first->size || !second->size || *second->size != first->size || second->mtime != first->mtime)
    co_return std::unexpected(RpcError("source_changed", "The remote file changed while reading."));

  auto checking = blocking::database([core, ticket] { return check_agent_file(*core, *ticket); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  if (::lseek(local.fd, 0, SEEK_SET) != 0) co_return std::unexpected(failure(errno_error("Cannot rewind")));
  if (count == 0) active->complete();
  co_return PreparedDownload{std::make_unique<AgentFileDownload>(local.release(), std::move(*active), count), count,
                             digest.hex()};
}

}  // namespace tarno::core::service::mcp_files
