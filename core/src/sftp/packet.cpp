/*
 * Builds SFTP requests as byte strings, cuts the incoming stream into replies and decodes their
 * bodies. Requests grow in a PacketWriter, which leaves four bytes free at the front and fills in
 * the length in finish. Received bytes enter a Splitter through prepare and commit, and next hands
 * out replies with type, id and body. The decode functions read such a body through a
 * PacketReader, which checks each field against the bytes left and returns a Malformed value when
 * they fall short.
 */
#include "tarno/core/sftp/packet.hpp"

#include <cstring>
#include <limits>

namespace tarno::core::sftp {

namespace {

// Each bit announces one optional group in an attribute block. The groups follow the flags in
// ascending order of their bits, and writer and reader must walk them in the same order.
constexpr std::uint32_t kAttrSize = 0x00000001;
constexpr std::uint32_t kAttrUidGid = 0x00000002;
constexpr std::uint32_t kAttrPermissions = 0x00000004;
constexpr std::uint32_t kAttrAcModTime = 0x00000008;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// Most significant byte first, as SFTP requires: 0x01020304 is appended as 01 02 03 04, whatever
// the byte order of the machine.
void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

std::uint32_t get_u32(const char* p) {
  // Read as unsigned, because a plain char may be signed; a byte of 0xFF would then become -1 and
  // fill the higher bits of the result.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | std::uint32_t(u[3]);
}

}  // namespace

std::string_view describe(Malformed why) {
  switch (why) {
    case Malformed::truncated:
      return "SFTP packet is truncated";
    case Malformed::trailing:
      return "SFTP packet has trailing bytes";
    case Malformed::too_large:
      return "SFTP packet is too large";
    case Malformed::empty:
      return "SFTP packet is empty";
    case Malformed::wrong_type:
      return "SFTP packet has an unexpected type";
  }
  // Reached only by a value outside the listed ones. Each text is a literal, so the returned view
  // stays valid for the whole run.
  return "SFTP packet is malformed";
}

std::string_view status_text(std::uint32_t code) {
  switch (code) {
    case kOk:
      return "Success";
    case kEof:
      return "End of file";
    case kNoSuchFile:
      return "No such file";
    case kPermissionDenied:
      return "Permission denied";
    case kFailure:
      return "Failure";
    case kBadMessage:
      return "Bad message";
    case kNoConnection:
      return "No connection";
    case kConnectionLost:
      return "Connection lost";
    case kOpUnsupported:
      return "Operation unsupported";
  }
  // The code comes from the server and may be any number, so unlisted ones get a text too.
  return "Unknown status";
}

// ---- PacketWriter ----

PacketWriter::PacketWriter(Type type, std::uint32_t id) : PacketWriter(type) { u32(id); }

// The form without a request id serves init, where the version stands in the id's place. The other
// requests add the id right after the type through the two-argument constructor.
PacketWriter::PacketWriter(Type type) {
  bytes_.reserve(64);
  // Room for the length, which is unknown until the last field is in; finish overwrites it.
  bytes_.append(4, '\0');
  bytes_.push_back(static_cast<char>(type));
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
  bytes_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  put_u32(bytes_, v);
  return *this;
}

// The high half goes first, so both halves together form one big-endian number.
PacketWriter& PacketWriter::u64(std::uint64_t v) {
  put_u32(bytes_, static_cast<std::uint32_t>(v >> 32));
  put_u32(bytes_, static_cast<std::uint32_t>(v));
  return *this;
}

// A 32-bit length and then the raw bytes, with no terminator, so paths, handles and data may
// contain zero bytes.
PacketWriter& PacketWriter::string(std::string_view v) {
  put_u32(bytes_, static_cast<std::uint32_t>(v.size()));
  bytes_.append(v);
  return *this;
}

// Writes the flags first and then just the groups they announce. With only size and permissions
// set, the flags are 1 | 4 = 5, followed by 8 bytes of size and 4 of permissions. An empty
// Attributes is four zero bytes.
PacketWriter& PacketWriter::attributes(const Attributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // The protocol has one bit for both ids, so a uid without a gid, or the reverse, is left out
  // altogether. The two times below work the same way.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  if (!a.extended.empty()) flags |= kAttrExtended;
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  if (flags & kAttrExtended) {
    u32(static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [type, data] : a.extended) string(type).string(data);
  }
  return *this;
}

// The length does not count its own four bytes: a close with a 4-byte handle takes 4 + 1 + 4 + 4 +
// 4 = 17 bytes and states 13. The buffer is moved out, so a writer makes one packet and must not
// be used afterwards.
std::string PacketWriter::finish() {
  const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
  bytes_[0] = static_cast<char>(length >> 24);
  bytes_[1] = static_cast<char>(length >> 16);
  bytes_[2] = static_cast<char>(length >> 8);
  bytes_[3] = static_cast<char>(length);
  return std::move(bytes_);
}

std::string encode_init(std::uint32_t version) { return PacketWriter(Type::init).u32(version).finish(); }

std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs) {
  return PacketWriter(Type::open, id).string(path).u32(flags).attributes(attrs).finish();
}

std::string encode_close(std::uint32_t id, std::string_view handle) {
  return PacketWriter(Type::close, id).string(handle).finish();
}

std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  return PacketWriter(Type::read, id).string(handle).u64(offset).u32(length).finish();
}

// In order: packet length, type, request id, handle length, handle, offset and data length. A
// 4-byte handle gives 29. finish_write produces exactly this many bytes, and callers leave exactly
// this much room before their data.
std::size_t write_header_size(std::string_view handle) { return 4 + 1 + 4 + 4 + handle.size() + 8 + 4; }

// Completes a write packet whose data is already in place, so the data need not be copied into a
// second string. The packet must begin with write_header_size(handle) bytes of room, for the same
// handle, with the data behind them.
void finish_write(std::string& packet, std::uint32_t id, std::string_view handle, std::uint64_t offset) {
  const std::size_t header = write_header_size(handle);
  // The length that finish puts in covers the head alone and is replaced below, once the data
  // length has been added.
  std::string head = PacketWriter(Type::write, id).string(handle).u64(offset).finish();
  put_u32(head, static_cast<std::uint32_t>(packet.size() - header));
  // Counts head and data without the length field: a 4-byte handle and 100 bytes of data make 129
  // bytes, so 125 is stated.
  const auto length = static_cast<std::uint32_t>(packet.size() - 4);
  head[0] = static_cast<char>(length >> 24);
  head[1] = static_cast<char>(length >> 16);
  head[2] = static_cast<char>(length >> 8);
  head[3] = static_cast<char>(length);
  // The head is as long as the room it replaces, so the data behind it does not move.
  packet.replace(0, header, head);
}

std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data) {
  std::string packet;
  // Reserved for header and data together, so the append does not have to reallocate.
  packet.reserve(write_header_size(handle) + data.size());
  packet.resize(write_header_size(handle));
  packet.append(data);
  finish_write(packet, id, handle, offset);
  return packet;
}

// For requests whose only field is a path. The type is taken as given, so the caller must pick one
// with that layout; encode_handle does the same for a lone handle.
std::string encode_path(Type type, std::uint32_t id, std::string_view path) {
  return PacketWriter(type, id).string(path).finish();
}

std::string encode_handle(Type type, std::uint32_t id, std::string_view handle) {
  return PacketWriter(type, id).string(handle).finish();
}

std::string encode_setstat(std::uint32_t id, std::string_view path, const Attributes& attrs) {
  return PacketWriter(Type::setstat, id).string(path).attributes(attrs).finish();
}

std::string encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs) {
  return PacketWriter(Type::fsetstat, id).string(handle).attributes(attrs).finish();
}

std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs) {
  return PacketWriter(Type::mkdir, id).string(path).attributes(attrs).finish();
}

std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return PacketWriter(Type::rename, id).string(from).string(to).finish();
}

// The target goes on the wire before the link path, opposite to the parameter order here. OpenSSH
// servers read it this way round, although the protocol draft names the link path first.
std::string encode_symlink(std::uint32_t id, std::string_view link_path, std::string_view target) {
  return PacketWriter(Type::symlink, id).string(target).string(link_path).finish();
}

// `data` is appended as it is, without a length before it, so the caller must already have encoded
// the fields that the named request expects.
std::string encode_extended(std::uint32_t id, std::string_view request, std::string_view data) {
  auto packet = PacketWriter(Type::extended, id).string(request).finish();
  // The length covers the appended fields too.
  packet.append(data);
  // finish counted only the bytes up to the request name, so the length is written again over the
  // whole packet.
  const auto length = static_cast<std::uint32_t>(packet.size() - 4);
  packet[0] = static_cast<char>(length >> 24);
  packet[1] = static_cast<char>(length >> 16);
  packet[2] = static_cast<char>(length >> 8);
  packet[3] = static_cast<char>(length);
  return packet;
}

// Unlike the plain rename of protocol version 3, this OpenSSH extension replaces an existing
// target, as POSIX rename does.
std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return PacketWriter(Type::extended, id).string("posix-rename@openssh.com").string(from).string(to).finish();
}

// Carries no fields beyond the extension name; decode_limits reads the body of the answer.
std::string encode_limits(std::uint32_t id) {
  return PacketWriter(Type::extended, id).string("limits@openssh.com").finish();
}

// ---- PacketReader ----

Decoded<std::uint8_t> PacketReader::u8() {
  if (rest_.empty()) return std::unexpected(Malformed::truncated);
  const auto v = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

Decoded<std::uint32_t> PacketReader::u32() {
  if (rest_.size() < 4) return std::unexpected(Malformed::truncated);
  const auto v = get_u32(rest_.data());
  rest_.remove_prefix(4);
  return v;
}

// If only the high half is there, its four bytes are already consumed when the error returns.
// After a failure the reader's position has no meaning and decoding should stop.
Decoded<std::uint64_t> PacketReader::u64() {
  auto high = u32();
  if (!high) return std::unexpected(high.error());
  auto low = u32();
  if (!low) return std::unexpected(low.error());
  return (std::uint64_t(*high) << 32) | *low;
}

// The view points into the bytes the reader was given and is valid only as long as they are. Use
// string for a copy that outlives the packet.
Decoded<std::string_view> PacketReader::string_view() {
  auto length = u32();
  if (!length) return std::unexpected(length.error());
  // Compared with what is left before anything is cut, so a huge stated length ends as an error
  // and not as a shortened string.
  if (*length > rest_.size()) return std::unexpected(Malformed::truncated);
  const auto v = rest_.substr(0, *length);
  rest_.remove_prefix(*length);
  return v;
}

Decoded<std::string> PacketReader::string() {
  auto v = string_view();
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

// Reads the flags and then the groups they announce, in the writer's order. Fields without a bit
// stay unset, so a caller can tell an absent size from a size of 0. Bits other than the five known
// ones consume no bytes.
Decoded<Attributes> PacketReader::attributes() {
  Attributes a;
  auto flags = u32();
  if (!flags) return std::unexpected(flags.error());
  if (*flags & kAttrSize) {
    auto size = u64();
    if (!size) return std::unexpected(size.error());
    a.size = *size;
  }
  if (*flags & kAttrUidGid) {
    auto uid = u32();
    // If the uid failed, its error is passed on as the gid, so the one check below covers both
    // reads.
    auto gid = uid ? u32() : uid;
    if (!gid) return std::unexpected(gid.error());
    a.uid = *uid;
    a.gid = *gid;
  }
  if (*flags & kAttrPermissions) {
    auto permissions = u32();
    if (!permissions) return std::unexpected(permissions.error());
    a.permissions = *permissions;
  }
  if (*flags & kAttrAcModTime) {
    auto atime = u32();
    auto mtime = atime ? u32() : atime;
    if (!mtime) return std::unexpected(mtime.error());
    a.atime = *atime;
    a.mtime = *mtime;
  }
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::unexpected(count.error());
    // Each pair takes at least 8 bytes; a count beyond that cannot be real.
    if (*count > rest_.size() / 8) return std::unexpected(Malformed::truncated);
    // Bounded by the check above: with 20 bytes left, at most 20 / 8 = 2 pairs get through, so a
    // false count cannot force a large allocation.
    a.extended.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto type = string();
      if (!type) return std::unexpected(type.error());
      auto data = string();
      if (!data) return std::unexpected(data.error());
      a.extended.emplace_back(std::move(*type), std::move(*data));
    }
  }
  return a;
}

// Called after the last expected field, so a body longer than its layout is refused instead of
// having its rest ignored.
Decoded<void> PacketReader::end() const {
  if (!rest_.empty()) return std::unexpected(Malformed::trailing);
  return {};
}

// ---- Replies ----

Decoded<Version> decode_version(std::string_view body) {
  PacketReader r(body);
  Version v;
  auto version = r.u32();
  if (!version) return std::unexpected(version.error());
  v.version = *version;
  // Extension pairs fill the rest of the packet.
  while (r.left() > 0) {
    // Names and data come in pairs; a name with nothing after it fails as truncated when the data
    // is read.
    auto name = r.string();
    if (!name) return std::unexpected(name.error());
    auto data = r.string();
    if (!data) return std::unexpected(data.error());
    v.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return v;
}

Decoded<Status> decode_status(std::string_view body) {
  PacketReader r(body);
  Status s;
  auto code = r.u32();
  if (!code) return std::unexpected(code.error());
  s.code = *code;
  // Version 3 servers may stop after the code; the message and language
  // tag came later but every server of note sends them.
  if (r.left() == 0) return s;
  auto message = r.string();
  if (!message) return std::unexpected(message.error());
  s.message = std::move(*message);
  // A message without a language tag is accepted as well; the fields that were not sent stay as
  // Status creates them. Bytes after the language are an error.
  if (r.left() == 0) return s;
  auto language = r.string();
  if (!language) return std::unexpected(language.error());
  s.language = std::move(*language);
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return s;
}

Decoded<std::string> decode_handle(std::string_view body) {
  PacketReader r(body);
  auto handle = r.string();
  if (!handle) return std::unexpected(handle.error());
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return handle;
}

// Returns a view, so file data is not copied here. The body passed in must outlive the result.
Decoded<std::string_view> decode_data(std::string_view body) {
  PacketReader r(body);
  auto data = r.string_view();
  if (!data) return std::unexpected(data.error());
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return data;
}

Decoded<std::vector<Name>> decode_name(std::string_view body) {
  PacketReader r(body);
  auto count = r.u32();
  if (!count) return std::unexpected(count.error());
  // A name takes at least 12 bytes (two empty strings and the flags).
  if (*count > r.left() / 12) return std::unexpected(Malformed::truncated);
  std::vector<Name> names;
  // The check above keeps this in proportion to the body: 30 bytes left allow at most two names.
  names.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    Name n;
    auto filename = r.string();
    if (!filename) return std::unexpected(filename.error());
    auto longname = r.string();
    if (!longname) return std::unexpected(longname.error());
    auto attrs = r.attributes();
    if (!attrs) return std::unexpected(attrs.error());
    n.filename = std::move(*filename);
    n.longname = std::move(*longname);
    n.attrs = std::move(*attrs);
    names.push_back(std::move(n));
  }
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return names;
}

Decoded<Attributes> decode_attrs(std::string_view body) {
  PacketReader r(body);
  auto attrs = r.attributes();
  if (!attrs) return std::unexpected(attrs.error());
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return attrs;
}

Decoded<Limits> decode_limits(std::string_view body) {
  PacketReader r(body);
  Limits l;
  // The list sets the wire order of the four 64-bit numbers. The body must be exactly 32 bytes:
  // fewer is truncated, more is trailing.
  for (auto* field : {&l.max_packet_length, &l.max_read_length, &l.max_write_length, &l.max_open_handles}) {
    auto v = r.u64();
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return l;
}

// ---- Splitter ----

void Splitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // The room can be smaller than asked for, when it ends with a long packet's body or is held to
    // kHeadRoom, hence the loop.
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), room.size());
    commit(room.size());
    bytes.remove_prefix(room.size());
  }
}

// True while a long packet waits for bytes in its own buffer. Once that is full, own_ stays set
// until next hands it out, and new bytes go to the shared buffer.
bool Splitter::filling_own() const { return own_ && own_filled_ < own_->body.size(); }

// How many bytes the current packet still lacks, and at least 1. With a stated length of 100 and
// 10 bytes present, the whole is 104 and 94 are missing. It is 1 while the length field is
// incomplete or when a whole packet already waits for next.
std::size_t Splitter::missing() const {
  if (filling_own()) return own_->body.size() - own_filled_;
  const std::size_t have = end_ - start_;
  if (have < 4) return 1;
  const std::size_t whole = 4 + std::size_t(get_u32(buffer_.data() + start_));
  return whole > have ? whole - have : 1;
}

// Gives room for the next bytes, to be followed by commit with the count that arrived. The span
// can become invalid with the next prepare, which may move or resize the buffer.
std::span<char> Splitter::prepare(std::size_t size) {
  if (filling_own()) {
    // Cut at the end of the body, so bytes of the next packet do not land in it. The amount is
    // remembered for prepare_after.
    own_room_ = std::min(size, own_->body.size() - own_filled_);
    return {own_->body.data() + own_filled_, own_room_};
  }
  // After a long packet the next one may be long too. A small first read fetches little more than
  // its header, so less of its body has to be copied from the shared buffer into its own.
  if (after_own_ && start_ == end_) size = std::min(size, kHeadRoom);
  // Move the unread bytes to the front once the consumed part is larger
  // than they are, so the buffer stays bounded by the largest packet.
  if (start_ > 0 && start_ >= end_ - start_) {
    // With start_ at 600 and end_ at 1000, the 400 unread bytes move to the front, and end_
    // becomes 400.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() < end_ + size) buffer_.resize(end_ + size);
  return {buffer_.data() + end_, size};
}

// A second room for the same read, where bytes behind the long packet's body go. Call it right
// after prepare, whose own_room_ it uses. Growing the shared buffer leaves the first room valid,
// since that one lies in the body.
std::span<char> Splitter::prepare_after() {
  // Only behind a room that reaches the end of the body.
  if (!filling_own() || own_filled_ + own_room_ != own_->body.size()) return {};
  // The shared buffer was emptied when the long packet took its own.
  if (buffer_.size() < end_ + kHeadRoom) buffer_.resize(end_ + kHeadRoom);
  return {buffer_.data() + end_, kHeadRoom};
}

// The count covers both rooms, body first: with 100 bytes lacking and 130 committed, 100 complete
// the body and 30 count as shared bytes. It must not exceed the room that was handed out.
void Splitter::commit(std::size_t size) {
  if (filling_own()) {
    const std::size_t into_own = std::min(size, own_->body.size() - own_filled_);
    own_filled_ += into_own;
    size -= into_own;
    if (size == 0) return;
  }
  end_ += size;
  if (size > 0) after_own_ = false;
}

// Hands out one packet per call, so callers repeat it until it returns an empty optional, which
// means that more bytes are needed. A malformed packet is not skipped: the position stays, and the
// next call reports the same error.
Decoded<std::optional<Reply>> Splitter::next() {
  // A long packet comes before anything in the shared buffer, because those bytes arrived after
  // it. The explicit reset is needed since a moved-from optional still counts as filled.
  if (own_) {
    if (own_filled_ < own_->body.size()) return std::optional<Reply>();
    std::optional<Reply> out(std::move(own_));
    own_.reset();
    own_filled_ = 0;
    after_own_ = true;
    return out;
  }
  if (end_ - start_ < 4) return std::optional<Reply>();
  const std::uint32_t length = get_u32(buffer_.data() + start_);
  if (length == 0) return std::unexpected(Malformed::empty);
  // Checked as soon as the length is known, before the body is awaited or given a buffer.
  if (length > max_length_) return std::unexpected(Malformed::too_large);
  const std::size_t have = end_ - start_ - 4;
  if (have < 1) return std::optional<Reply>();
  const char* p = buffer_.data() + start_ + 4;
  const auto type = static_cast<Type>(static_cast<std::uint8_t>(p[0]));
  // A version reply has only the type byte before its body; the others have type and request id, 1
  // + 4 = 5 bytes. A packet too short for that is refused.
  const std::size_t skip = type == Type::version ? 1 : 5;
  if (length < skip) return std::unexpected(Malformed::truncated);
  if (have < skip) return std::optional<Reply>();
  std::optional<Reply> out(std::in_place);
  out->type = type;
  if (type != Type::version) out->id = get_u32(p + 1);
  const std::size_t body = length - skip;
  if (have < std::size_t(length)) {
    // Short packets wait in the shared buffer until they are complete; only long ones are worth a
    // buffer of their own.
    if (length < kOwnBuffer) return std::optional<Reply>();
    // The body's own buffer, left unfilled: the stream's bytes fill it.
    const std::size_t arrived = have - skip;
    // Sizes the body without zeroing it first. Bytes past `arrived` are undefined until commit has
    // counted them in, and next holds the packet back until then.
    out->body.resize_and_overwrite(body, [&](char* room, std::size_t) {
      std::memcpy(room, p + skip, arrived);
      return body;
    });
    own_ = std::move(out);
    own_filled_ = arrived;
    // The packet was incomplete, so all buffered bytes belonged to it and have now been copied;
    // the shared buffer starts empty.
    start_ = end_ = 0;
    return std::optional<Reply>();
  }
  out->body.assign(p + skip, body);
  start_ += 4 + std::size_t(length);
  // Once all is consumed, both positions return to 0, which saves prepare a move later.
  if (start_ == end_) start_ = end_ = 0;
  return out;
}

}  // namespace tarno::core::sftp
