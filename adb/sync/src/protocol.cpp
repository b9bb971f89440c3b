/*
 * Asks an Android device about its files over an ADB Sync session: the metadata of one path, or
 * the entries of a directory. An entry point checks the path, opens a session, picks the older or
 * newer wire format by the device's features, runs the matching inner exchange and gives its
 * outcome to SyncSession::finish. The inner coroutines write one request and then branch on the
 * reply id, reading each record in wire order. Both formats end up as the same RemoteFile, though
 * only the newer one fills in its details. All of them share the session's read position, so a
 * record must be consumed in full before the next id is read.
 */
#include "keldaron/sync/protocol.hpp"

#include "race.hpp"

#include <limits>

namespace keldaron::sync::protocol {

namespace asio = boost::asio;
using model::RemoteFile;
using session::id;
using session::Id;

// Zero counts as no time given, so a file stamped exactly at the epoch has none either. Values
// above the signed 64-bit maximum are refused before the cast, which would otherwise turn them
// negative.
std::optional<model::SystemTime> system_time(std::uint64_t seconds) {
  if (seconds == 0 || seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return model::SystemTime(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Trailing slashes go first, so "/sdcard/DCIM/" gives "DCIM" rather than an empty name. A path of
// slashes alone, or an empty one, gives "/", and one with no slash is returned whole.
std::string remote_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Puts exactly one slash between the parts: "/sdcard//" and "a" give "/sdcard/a". For the root,
// `out` stays empty, so the result is "/a" and not "//a".
std::string join_remote_path(std::string_view directory, std::string_view name) {
  // Appended, not "text" + std::string: GCC 12's optimizer misreads that
  // as an overlapping copy.
  std::string out;
  if (directory != "/") {
    while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    out = directory;
  }
  out += '/';
  out += name;
  return out;
}

// An unexpected id can hold arbitrary bytes, so it is converted lossily to be printable in an
// error.
std::string id_text(Id id) { return session::lossy_utf8(id); }

// Does not look at `error`; read_v2_fields has already turned a nonzero one into a failure. Each
// of the three times may come out empty on its own, by the rule in system_time.
RemoteFile V2Fields::into_remote_file(std::string name, std::string path) const {
  RemoteFile f;
  f.name = std::move(name);
  f.path = std::move(path);
  f.kind = model::kind_of_mode(mode);
  f.mode = mode;
  f.size = size;
  f.modified = system_time(modified);
  f.details = model::RemoteFileDetails{.accessed = system_time(accessed),
                                       .changed = system_time(changed),
                                       .device = device,
                                       .inode = inode,
                                       .links = links,
                                       .uid = uid,
                                       .gid = gid};
  return f;
}

// The order of the reads is the wire layout and must not change: five 32-bit and six 64-bit
// fields, 20 + 48 = 68 bytes. `operation` ends up in the error as a view, so it has to outlive
// that error; callers pass string literals.
asio::awaitable<std::expected<V2Fields, SyncError>> read_v2_fields(SyncSession& s, std::string_view operation) {
  V2Fields f;
  {
    SYNC_TRY(v, s.read_u32("Sync v2 error code"));
    f.error = *v;
  }
  {
    SYNC_TRY(v, s.read_u64("Sync v2 device id"));
    f.device = *v;
  }
  {
    SYNC_TRY(v, s.read_u64("Sync v2 inode"));
    f.inode = *v;
  }
  {
    SYNC_TRY(v, s.read_u32("Sync v2 mode"));
    f.mode = *v;
  }
  {
    SYNC_TRY(v, s.read_u32("Sync v2 link count"));
    f.links = *v;
  }
  {
    SYNC_TRY(v, s.read_u32("Sync v2 uid"));
    f.uid = *v;
  }
  {
    SYNC_TRY(v, s.read_u32("Sync v2 gid"));
    f.gid = *v;
  }
  {
    SYNC_TRY(v, s.read_u64("Sync v2 size"));
    f.size = *v;
  }
  {
    SYNC_TRY(v, s.read_u64("Sync v2 access time"));
    f.accessed = *v;
  }
  {
    SYNC_TRY(v, s.read_u64("Sync v2 modification time"));
    f.modified = *v;
  }
  {
    SYNC_TRY(v, s.read_u64("Sync v2 change time"));
    f.changed = *v;
  }
  // Checked after the last field, so that a record reporting an error has still been read to its
  // end.
  if (f.error != 0) co_return std::unexpected(protocol_error(SyncProtocolError::RemoteCode{operation, f.error}));
  co_return f;
}

namespace {

// "FAIL" has been read: the operation fails with the device's error, or
// with what went wrong reading it.
template <class T>
asio::awaitable<std::expected<T, SyncError>> fail_reply(SyncSession& s) {
  auto remote = co_await s.read_remote_error();
  // Both arms are failures: the value of `remote` is the error the device sent, and its error() is
  // what broke while reading that. T just fits the result to the caller.
  co_return std::unexpected(remote ? std::move(*remote) : std::move(remote.error()));
}

// `expected` is stored as a view and needs static text, while the received id is copied into a
// string.
SyncError unexpected_response(std::string_view expected, Id got) {
  return protocol_error(SyncProtocolError::UnexpectedResponse{expected, id_text(got)});
}

// Reads a length and then that many bytes, as both directory formats end an entry this way.
asio::awaitable<std::expected<std::string, SyncError>> read_entry_name(SyncSession& s, std::string_view length_label,
                                                                       std::string_view name_label) {
  SYNC_TRY(length, s.read_u32(length_label));
  // The length comes from the device, so it is bounded before any bytes are requested for it. A
  // name of exactly kMaxEntryName bytes still passes.
  if (*length > kMaxEntryName)
    co_return std::unexpected(
        protocol_error(SyncProtocolError::FieldTooLarge{"directory entry name", kMaxEntryName, *length}));
  SYNC_TRY(name, s.read_bytes(name_label, *length));
  if (auto bad = session::utf8_error(name->span()))
    co_return std::unexpected(protocol_error(SyncProtocolError::InvalidFileName{*bad}));
  co_return std::string(name->text());
}

}  // namespace

asio::awaitable<std::expected<RemoteFile, SyncError>> stat_v1_inner(SyncSession& s, std::string_view path) {
  SYNC_TRY(sent, s.write_length_prefixed(id("STAT"), session::as_bytes(path)));
  SYNC_TRY(reply, s.read_id());
  if (*reply == id("STAT")) {
    SYNC_TRY(mode, s.read_u32("STAT mode"));
    SYNC_TRY(size, s.read_u32("STAT size"));
    SYNC_TRY(time, s.read_u32("STAT modification time"));
    // This reply has no error field, so a failure shows as three zeros. All three must be zero: an
    // empty file with no time still has its type bits in the mode, such as 0x81A4, and is
    // accepted.
    if (*mode == 0 && *size == 0 && *time == 0)
      co_return std::unexpected(
          protocol_error(SyncProtocolError::Remote{"STAT returned an all-zero failure response"}));
    RemoteFile f;
    f.name = remote_name(path);
    f.path = std::string(path);
    f.kind = model::kind_of_mode(*mode);
    f.mode = *mode;
    f.size = *size;
    f.modified = system_time(*time);
    co_return f;
  }
  if (*reply == id("FAIL")) co_return co_await fail_reply<RemoteFile>(s);
  co_return std::unexpected(unexpected_response("STAT or FAIL", *reply));
}

asio::awaitable<std::expected<RemoteFile, SyncError>> stat_v2_inner(SyncSession& s, std::string_view path, bool lstat) {
  const std::string_view operation = lstat ? "LST2" : "STA2";
  SYNC_TRY(sent, s.write_length_prefixed(lstat ? id("LST2") : id("STA2"), session::as_bytes(path)));
  SYNC_TRY(reply, s.read_id());
  // Either id is accepted whichever was sent, since both introduce the same record.
  if (*reply == id("STA2") || *reply == id("LST2")) {
    SYNC_TRY(fields, read_v2_fields(s, operation));
    co_return fields->into_remote_file(remote_name(path), std::string(path));
  }
  if (*reply == id("FAIL")) co_return co_await fail_reply<RemoteFile>(s);
  co_return std::unexpected(unexpected_response("STA2, LST2, or FAIL", *reply));
}

// Owns `path` in its frame, so the views given to the inner coroutines stay valid across
// suspensions. `client` is held by reference and must outlive the awaited operation. The older
// format has no separate link request, so `lstat` has no effect there.
asio::awaitable<std::expected<RemoteFile, SyncError>> stat_negotiated(const client::AdbClient& client, std::string path,
                                                                      bool lstat) {
  // A bad path is refused before a stream is opened for it.
  if (auto valid = session::validate_remote_path(path); !valid) co_return std::unexpected(SyncError(valid.error()));
  auto opened = co_await SyncSession::open(client);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Not a conditional expression: GCC 12 mishandles co_await inside one.
  std::expected<RemoteFile, SyncError> outcome = std::unexpected(SyncError::canceled());
  if (client.supports_feature("stat_v2"))
    outcome = co_await stat_v2_inner(*opened, path, lstat);
  else
    outcome = co_await stat_v1_inner(*opened, path);
  co_return co_await SyncSession::finish(std::move(*opened), std::move(outcome));
}

// Not a coroutine itself: it moves the path into stat_negotiated and returns that awaitable, so no
// second frame is needed.
asio::awaitable<std::expected<RemoteFile, SyncError>> lstat(const client::AdbClient& client, std::string path) {
  return stat_negotiated(client, std::move(path), true);
}

// Expects the "DENT" id to have been read already and leaves the stream at the next id.
asio::awaitable<std::expected<RemoteFile, SyncError>> read_directory_entry(SyncSession& s, std::string_view directory) {
  SYNC_TRY(mode, s.read_u32("DENT mode"));
  SYNC_TRY(size, s.read_u32("DENT size"));
  SYNC_TRY(time, s.read_u32("DENT modification time"));
  SYNC_TRY(name, read_entry_name(s, "DENT name length", "directory entry name"));
  RemoteFile f;
  // The full path is built before the name is moved out on the next line.
  f.path = join_remote_path(directory, *name);
  f.name = std::move(*name);
  f.kind = model::kind_of_mode(*mode);
  f.mode = *mode;
  f.size = *size;
  f.modified = system_time(*time);
  co_return f;
}

// Collects entries until "DONE". Any failure on the way discards what was gathered, so a caller
// gets a full listing or an error, not a part.
asio::awaitable<std::expected<std::vector<RemoteFile>, SyncError>> list_v1_inner(SyncSession& s,
                                                                                 std::string_view directory) {
  SYNC_TRY(sent, s.write_length_prefixed(id("LIST"), session::as_bytes(directory)));
  std::vector<RemoteFile> entries;
  for (;;) {
    SYNC_TRY(reply, s.read_id());
    if (*reply == id("DENT")) {
      // Checked before the entry is read: the entry that would exceed the limit fails, while a
      // directory of exactly kMaxDirectoryEntries followed by "DONE" succeeds.
      if (entries.size() >= kMaxDirectoryEntries)
        co_return std::unexpected(protocol_error(SyncProtocolError::TooManyDirectoryEntries{kMaxDirectoryEntries}));
      SYNC_TRY(entry, read_directory_entry(s, directory));
      entries.push_back(std::move(*entry));
    } else if (*reply == id("DONE")) {
      // "DONE" carries the same fixed part as an entry: mode, size, time and name length, 4 × 4 =
      // 16 bytes. They are skipped so that none are left over for the next read.
      SYNC_TRY(rest, s.skip("LIST completion record", 16));
      co_return entries;
    } else if (*reply == id("FAIL")) {
      co_return co_await fail_reply<std::vector<RemoteFile>>(s);
    } else {
      co_return std::unexpected(unexpected_response("DENT, DONE, or FAIL", *reply));
    }
  }
}

asio::awaitable<std::expected<std::vector<RemoteFile>, SyncError>> list_v2_inner(SyncSession& s,
                                                                                 std::string_view directory) {
  SYNC_TRY(sent, s.write_length_prefixed(id("LIS2"), session::as_bytes(directory)));
  std::vector<RemoteFile> entries;
  for (;;) {
    SYNC_TRY(reply, s.read_id());
    if (*reply == id("DNT2")) {
      if (entries.size() >= kMaxDirectoryEntries)
        co_return std::unexpected(protocol_error(SyncProtocolError::TooManyDirectoryEntries{kMaxDirectoryEntries}));
      SYNC_TRY(fields, read_v2_fields(s, "LIS2"));
      SYNC_TRY(name, read_entry_name(s, "DNT2 name length", "DNT2 name"));
      // Made in its own statement because the call below moves the name away, and the order in
      // which arguments are evaluated is not fixed.
      auto path = join_remote_path(directory, *name);
      entries.push_back(fields->into_remote_file(std::move(*name), std::move(path)));
    } else if (*reply == id("DONE")) {
      // The fixed part is larger here: the 68 bytes of read_v2_fields plus a 4-byte name length
      // make 72.
      SYNC_TRY(rest, s.skip("LIS2 completion record", 72));
      co_return entries;
    } else if (*reply == id("FAIL")) {
      co_return co_await fail_reply<std::vector<RemoteFile>>(s);
    } else {
      co_return std::unexpected(unexpected_response("DNT2, DONE, or FAIL", *reply));
    }
  }
}

asio::awaitable<std::expected<std::vector<RemoteFile>, SyncError>> list_directory(const client::AdbClient& client,
                                                                                  std::string path) {
  if (auto valid = session::validate_remote_path(path); !valid) co_return std::unexpected(SyncError(valid.error()));
  auto opened = co_await SyncSession::open(client);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Just a starting value, since both branches below assign the outcome; the canceled error is not
  // reported from here.
  std::expected<std::vector<RemoteFile>, SyncError> outcome = std::unexpected(SyncError::canceled());
  if (client.supports_feature("ls_v2"))
    outcome = co_await list_v2_inner(*opened, path);
  else
    outcome = co_await list_v1_inner(*opened, path);
  co_return co_await SyncSession::finish(std::move(*opened), std::move(outcome));
}

}  // namespace keldaron::sync::protocol
