// One regular file copied between two backends: recorded staging name,
// streamed bytes under the transfer's budget, the source's attributes, the
// checks that the source did not change and the destination did not
// appear, and the publish. Every failure removes the staging file.
#include <algorithm>

#include "tarno/kernel/awaitable_operators.hpp"

#include "backend.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/files/cleanup_journal.hpp"

namespace tarno::core::files {

namespace asio = boost::asio;
using detail::localized;
using detail::sftp_error;
using protocol::Error;
using protocol::localization::message;

namespace {

std::unexpected<Error> cancelled() { return localized("core.cancelled.cancelled.838c252b"); }

Result<void> within_budget(const CopyScope& scope, LiveInfo& info, std::size_t size) {
  if (!scope.max_copy_bytes) return {};
  const std::uint64_t bytes = info.with([](auto& i) { return i.bytes; });
  const std::uint64_t sum = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + static_cast<std::uint64_t>(size);
  if (sum > *scope.max_copy_bytes) return std::unexpected(Error("Transfer exceeds reserved byte budget"));
  return {};
}

void counted(const CopyScope& scope, LiveInfo& info, std::size_t size) {
  info.with([&](auto& i) { i.bytes += size; });
  if (scope.progressed) scope.progressed();
}

// write_copy_chunk for a block that hands its buffer to the writer.
Task<void> write_copy_buffer(const CopyScope& scope, LiveInfo& info, FileWriter& writer, sftp::Block block) {
  const std::size_t size = block.size;
  if (auto allowed = within_budget(scope, info, size); !allowed) co_return allowed;
  auto writing = writer.write_buffer(std::move(block.buffer), block.offset, size);
  if (auto written = co_await std::move(writing); !written) co_return written;
  counted(scope, info, size);
  co_return Result<void>();
}

Task<void> write_all(FileWriter& writer, std::string_view data) {
  auto writing = writer.write(data);
  co_return co_await std::move(writing);
}

// Streams a reader into the writer in chunks of at most 64 KiB, in order;
// the read of the next chunk runs while the current one is written, so
// that neither side waits for the other's round trip.
Task<void> stream_sequential(const CopyScope& scope, LiveInfo& info, FileReader& reader, FileWriter& writer,
                             std::size_t buffer) {
  using namespace tarno::kernel::awaitable_operators;
  std::string current(buffer, '\0'), next(buffer, '\0');
  auto first = reader.read(std::span<char>(current.data(), current.size()));
  auto n = co_await std::move(first);
  if (!n) co_return std::unexpected(std::move(n.error()));
  while (*n > 0) {
    auto reading = reader.read(std::span<char>(next.data(), next.size()));
    auto writing = write_copy_chunk(scope, info, writer, std::string_view(current.data(), *n));
    auto [read, written] = co_await (std::move(reading) && std::move(writing));
    if (!written) co_return written;
    if (!read) co_return std::unexpected(std::move(read.error()));
    std::swap(current, next);
    n = std::move(read);
  }
  // The reader's close is not waited for: its outcome would not be
  // looked at, and a dropped handle is closed in the background.
  co_return Result<void>();
}

// Blocks of a positional read, appended to `out` until it holds `size`
// bytes or the file is all read; true at the end of the file. A block that
// fills an empty buffer on its own is taken over in the buffer it arrived
// in, not copied.
asio::awaitable<std::expected<bool, sftp::Error>> gather_blocks(sftp::BlockReader& blocks, sftp::Block& out,
                                                                std::size_t size) {
  while (out.size < size) {
    auto reading = blocks.next_block();
    auto block = co_await std::move(reading);
    if (!block) co_return std::unexpected(std::move(block.error()));
    if (block->empty()) co_return true;
    if (out.empty() && block->size >= size) {
      out = std::move(*block);
      continue;
    }
    if (out.empty()) {
      out.buffer.clear();
      out.buffer.reserve(size + block->size);
      out.offset = 0;
    }
    // Only a buffer gathered here is appended to: it starts at 0.
    out.buffer.append(block->bytes());
    out.size = out.buffer.size();
  }
  co_return false;
}

// The blocks of a positional read: the server's own read length when it
// announced one, as OpenSSH's client reads, so that the same bytes in flight
// take an eighth of the requests (each one a reply the server builds and the
// client parses); else the view's block.
struct Positional {
  std::uint64_t block;
  std::size_t depth;
  std::size_t write;
};

Positional positional_shape(const sftp::RemoteFiles& files) {
  std::uint64_t block = files.block();
  if (auto limits = files.raw()->limits(); limits && limits->max_read_length > block)
    block = std::min<std::uint64_t>(limits->max_read_length, kPositionalLargeBlock);
  const auto depth = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kPositionalInFlight / block, kPositionalMinDepth, kPositionalDepth));
  // A block of about a write's size is written on its own.
  const std::size_t write = block * 2 > kPositionalWrite ? static_cast<std::size_t>(block) : kPositionalWrite;
  return {block, depth, write};
}

// Block reads of a large SFTP source, several in flight, written in order.
// Blocks are gathered into larger writes, each one hop to the disk or one
// batch of WRITEs; the next write's blocks are gathered while one is being
// written, so that the reads in flight are taken (and new ones sent) while
// the disk works.
Task<void> stream_positional(const CopyScope& scope, LiveInfo& info, const sftp::RemoteFiles& files,
                             const std::string& path, std::uint64_t size, FileWriter& writer) {
  using namespace tarno::kernel::awaitable_operators;
  auto opening = files.open_positional(path);
  auto handle = co_await std::move(opening);
  if (!handle) co_return sftp_error(handle.error());
  const auto read_failure = [&path](const sftp::Error& error) -> Result<void> {
    if (error.kind == sftp::ErrorKind::unexpected_eof)
      return std::unexpected(localized_transfer_error("source_changed", path,
                                                      message("core.the.source.file.changed.while.reading.4f31de26")));
    return sftp_error(error);
  };
  Result<void> outcome;
  {
    const auto shape = positional_shape(files);
    sftp::BlockReader blocks(*handle, size, shape.block, shape.depth);
    sftp::Block current, next;
    auto first = gather_blocks(blocks, current, shape.write);
    auto gathered = co_await std::move(first);
    while (gathered && !current.empty()) {
      if (*gathered) {
        auto writing = write_copy_buffer(scope, info, writer, std::move(current));
        outcome = co_await std::move(writing);
        break;
      }
      auto writing = write_copy_buffer(scope, info, writer, std::move(current));
      auto reading = gather_blocks(blocks, next, shape.write);
      auto [written, read] = co_await (std::move(writing) && std::move(reading));
      // The write comes first in the file, so its failure is the one told.
      if (!written) {
        outcome = std::move(written);
        break;
      }
      gathered = std::move(read);
      current = std::move(next);
      next = sftp::Block();
    }
    if (outcome && !gathered) outcome = read_failure(gathered.error());
  }
  auto closing = handle->close();
  co_await std::move(closing);
  co_return outcome;
}

struct Copy {
  const CopyScope& scope;
  const FileAccess& source;
  const std::string& source_path;
  const FileAccess& destination;
  const std::string& destination_path;
  const std::string& staging;
  bool overwrite;
  LiveInfo& info;
  const FileAttrs& first;
};

// A device file bound for this machine is pulled straight into the staging
// file: one pass over its bytes, where a local copy streamed again took two.
Task<void> pull_to_staging(const Copy& c) {
  auto creating = blocking::run([path = detail::expand(c.staging)] { return detail::create_local_new(path, 0600); });
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto file = std::make_shared<kernel::UniqueFd>(*created);
  auto pulling = c.source.android_files()->pull_into(c.source_path, file, detail::expand(c.staging), c.first.size);
  file.reset();
  auto pulled = co_await std::move(pulling);
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  if (auto allowed = within_budget(c.scope, c.info, *pulled); !allowed) co_return allowed;
  counted(c.scope, c.info, *pulled);
  co_return Result<void>();
}

// Open the source, create the staging file, stream and finish it. A file
// on an SFTP server comes back still open, for the caller to close (see
// staging_copy).
Task<std::unique_ptr<FileWriter>> stream_to_staging(const Copy& c) {
  std::unique_ptr<FileReader> reader;
  std::optional<std::uint64_t> positional;
  if (c.source.is_local()) {
    auto opening = c.source.open_read(c.source_path);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    reader = std::move(*opened);
    if (c.first.size)
      c.info.with([&](auto& i) {
        if (!i.progress.total_known) i.total = std::max(i.total, *c.first.size);
      });
  } else if (const auto& files = c.source.remote_files()) {
    auto stating = files->sftp()->lstat(c.source_path);
    auto attrs = co_await std::move(stating);
    if (!attrs) co_return sftp_error(attrs.error());
    if (!attrs->is_regular()) co_return localized("core.only.regular.files.are.supported.symbolic.66b5811e");
    if (attrs->size) c.info.with([&](auto& i) { i.total = std::max(i.total, *attrs->size); });
    if (attrs->size && *attrs->size >= kPositionalMinimum && c.first.size == attrs->size) {
      positional = *attrs->size;
    } else {
      auto opening = c.source.open_read(c.source_path, attrs->size);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      reader = std::move(*opened);
    }
  } else {
    // Pulled whole first, under the size the attributes gave.
    auto opening = c.source.open_read(c.source_path, c.first.size);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    reader = std::move(*opened);
  }

  // A device file takes its permission bits with the push; the attributes
  // step sets nothing there.
  const std::optional<std::uint32_t> mode = c.destination.is_android() ? c.first.permissions : std::nullopt;
  auto creating = c.destination.create_new(c.staging, mode);
  auto writer = co_await std::move(creating);
  if (!writer) co_return std::unexpected(std::move(writer.error()));

  // A device file is read from its local copy, as a local file is. A
  // source found smaller than its buffers gets buffers of the ordinary
  // size, or of its own and one byte (which shows its end): clearing two
  // large ones cost more than a small file's copy. A source that grew is
  // still read to its end, in more pieces.
  std::size_t buffer = c.source.is_local() || c.source.is_android() ? kLocalReadBuffer : kCopyBuffer;
  if (c.first.size && *c.first.size < buffer)
    buffer = static_cast<std::size_t>(std::max<std::uint64_t>(*c.first.size + 1, kCopyBuffer));
  auto streaming =
      positional ? stream_positional(c.scope, c.info, *c.source.remote_files(), c.source_path, *positional, **writer)
                 : stream_sequential(c.scope, c.info, *reader, **writer, buffer);
  if (auto streamed = co_await std::move(streaming); !streamed) co_return std::unexpected(std::move(streamed.error()));
  if (c.destination.remote_files()) co_return std::move(*writer);
  if (!c.destination.is_local()) {
    auto finishing = (*writer)->shutdown();
    if (auto finished = co_await std::move(finishing); !finished)
      co_return std::unexpected(std::move(finished.error()));
  }
  // A local file's writes have all completed; the flush to disk comes with
  // the attributes, so the file is only closed here.
  co_return std::unique_ptr<FileWriter>();
}

// Fill the staging file, apply the attributes and look at the destination
// again.
Task<void> staging_copy(const Copy& c) {
  using namespace tarno::kernel::awaitable_operators;
  std::unique_ptr<FileWriter> open;
  if (c.source.is_android() && c.destination.is_local()) {
    auto filling = pull_to_staging(c);
    if (auto filled = co_await std::move(filling); !filled) co_return filled;
  } else {
    auto filling = stream_to_staging(c);
    auto filled = co_await std::move(filling);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    open = std::move(*filled);
  }

  // The destination is looked at while the attributes are set: the two
  // name different paths, and the attributes' failure is told first. On an
  // SFTP server both go out with the file's last WRITEs and its CLOSE.
  if (open) {
    auto closing = open->shutdown_setting(c.first);
    Result<bool> set;
    Result<bool> present = false;
    if (c.overwrite) {
      set = co_await std::move(closing);
    } else {
      auto asking = c.destination.exists(c.destination_path);
      std::tie(set, present) = co_await (std::move(closing) && std::move(asking));
    }
    open.reset();
    if (!set) co_return std::unexpected(std::move(set.error()));
    if (!*set) {
      auto applying = apply_attributes(c.destination, c.staging, c.first);
      if (auto applied = co_await std::move(applying); !applied) co_return applied;
    }
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present) co_return localized("core.file.conflict.the.destination.was.created.bd35b6d6");
    co_return Result<void>();
  }
  auto applying = apply_attributes(c.destination, c.staging, c.first);
  if (c.overwrite) co_return co_await std::move(applying);
  auto asking = c.destination.exists(c.destination_path);
  auto [applied, present] = co_await (std::move(applying) && std::move(asking));
  if (!applied) co_return applied;
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (*present) co_return localized("core.file.conflict.the.destination.was.created.bd35b6d6");
  co_return Result<void>();
}

// After the data phase: the source re-check, the destination check and the
// publish. Runs to its end once started.
Task<void> check_and_publish(const Copy& c) {
  // Both looks are made at once; the source's answer is told first.
  using namespace tarno::kernel::awaitable_operators;
  auto stating = c.source.attributes(c.source_path);
  auto asking = c.destination.exists(c.destination_path);
  auto [second, present] = co_await (std::move(stating) && std::move(asking));
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (auto same = source_unchanged(c.source_path, c.first, *second); !same) co_return same;
  if (!present) co_return std::unexpected(std::move(present.error()));
  bool replace = c.overwrite;
  if (*present) {
    auto kinding = c.destination.kind(c.destination_path);
    auto kind = co_await std::move(kinding);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (!c.overwrite || kind->is_dir || kind->link_or_special)
      co_return std::unexpected(localized_transfer_error(
          "file_conflict", c.destination_path, message("core.the.destination.already.exists.or.its.2dc6e40a")));
    replace = true;
  }
  auto publishing = transfer_publish(c.destination, c.staging, c.destination_path, replace);
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(std::move(published.error()));
  if (*published) c.info.with([&](auto& i) { i.progress.cleanup_warning = **published; });
  co_return Result<void>();
}

}  // namespace

Result<void> source_unchanged(const std::string& path, const FileAttrs& first, const FileAttrs& second) {
  if (second.size != first.size || second.mtime != first.mtime)
    return std::unexpected(localized_transfer_error("source_changed", path,
                                                    message("core.the.source.file.changed.while.reading.4f31de26")));
  return {};
}

Task<void> write_copy_chunk(const CopyScope& scope, LiveInfo& info, FileWriter& writer, std::string_view data) {
  if (auto allowed = within_budget(scope, info, data.size()); !allowed) co_return allowed;
  auto writing = write_all(writer, data);
  if (auto written = co_await std::move(writing); !written) co_return written;
  counted(scope, info, data.size());
  co_return Result<void>();
}

Task<void> copy_file(CopyScope scope, FileAccess source, std::string source_path, FileAccess destination,
                     std::string destination_path, bool overwrite, kernel::CancellationToken cancel,
                     std::shared_ptr<LiveInfo> info) {
  using namespace tarno::kernel::awaitable_operators;
  // The early look at the destination and the source's first attributes go
  // out together, and the staging name is recorded meanwhile: nothing is
  // created under it before all three are done. The destination's answer
  // is told first, then the source's; a copy refused by them takes the
  // name out again.
  const std::string staging = staging_name(destination_path);
  auto stating = source.attributes(source_path);
  auto tracking = transfer_cleanup::track(scope.journal, staging, false);
  Result<FileAttrs> first = std::unexpected(Error(""));
  Result<void> tracked;
  Result<void> refused;
  if (overwrite) {
    std::tie(first, tracked) = co_await (std::move(stating) && std::move(tracking));
  } else {
    auto asking = destination.exists(destination_path);
    auto [present, attributes, recorded] = co_await (std::move(asking) && std::move(stating) && std::move(tracking));
    if (!present)
      refused = std::unexpected(std::move(present.error()));
    else if (*present)
      refused = localized("core.file.conflict.a.file.with.this.1be4c2a1");
    first = std::move(attributes);
    tracked = std::move(recorded);
  }
  if (refused && !first) refused = std::unexpected(std::move(first.error()));
  if (!refused) {
    auto forgetting = transfer_cleanup::forget(scope.journal, staging);
    co_await std::move(forgetting);
    co_return refused;
  }
  if (!tracked) co_return tracked;

  const Copy c{scope, source, source_path, destination, destination_path, staging, overwrite, *info, *first};
  Result<void> outcome;
  {
    auto racing = (cancel.cancelled() || staging_copy(c));
    auto raced = co_await std::move(racing);
    if (raced.index() == 0)
      outcome = cancelled();
    else
      outcome = std::move(std::get<1>(raced));
  }
  if (outcome && cancel.is_cancelled()) outcome = cancelled();
  if (outcome) {
    auto publishing = check_and_publish(c);
    outcome = co_await std::move(publishing);
  }
  if (!outcome) {
    auto removing = destination.remove(staging, false);
    if (auto removed = co_await std::move(removing); removed) {
      auto forgetting = transfer_cleanup::forget(scope.journal, staging);
      co_await std::move(forgetting);
    }
    co_return outcome;
  }
  auto forgetting = transfer_cleanup::forget(scope.journal, staging);
  if (auto forgot = co_await std::move(forgetting); !forgot) {
    const std::string text = forgot.error().message();
    info->with([&](auto& i) { i.progress.cleanup_warning = text; });
  }
  co_return Result<void>();
}

}  // namespace tarno::core::files
