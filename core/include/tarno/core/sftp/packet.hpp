#pragma once
// The SFTP version 3 wire format: request encoders, a bounded reader of
// peer bytes, reply decoders and the splitter that cuts a byte stream into
// packets.
//
// A packet is a uint32 big-endian length, then that many bytes: a type byte,
// a uint32 request id (INIT and VERSION have none) and the type's fields.
// Strings are a uint32 length and that many bytes. Everything read from the
// server is checked against the bytes that are there: a field that runs past
// the end of its packet, a count that cannot fit, or bytes left over after
// the last field make the packet malformed; nothing is trusted to size an
// allocation beyond what has arrived.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarno::core::sftp {

inline constexpr std::uint32_t kVersion = 3;

// Packet types.
enum class Type : std::uint8_t {
  init = 1,
  version = 2,
  open = 3,
  close = 4,
  read = 5,
  write = 6,
  lstat = 7,
  fstat = 8,
  setstat = 9,
  fsetstat = 10,
  opendir = 11,
  readdir = 12,
  remove = 13,
  mkdir = 14,
  rmdir = 15,
  realpath = 16,
  stat = 17,
  rename = 18,
  readlink = 19,
  symlink = 20,
  status = 101,
  handle = 102,
  data = 103,
  name = 104,
  attrs = 105,
  extended = 200,
  extended_reply = 201,
};

// STATUS codes.
enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// OPEN flags.
enum OpenFlags : std::uint32_t {
  kRead = 0x01,
  kWrite = 0x02,
  kAppend = 0x04,
  kCreate = 0x08,
  kTruncate = 0x10,
  kExclusive = 0x20,
};

// File-type field of the permission bits.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDirectory = 0040000;
inline constexpr std::uint32_t kTypeSymlink = 0120000;
inline constexpr std::uint32_t kTypeRegular = 0100000;

struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;  // uid and gid travel together
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;  // atime and mtime travel together
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;

  bool is_dir() const { return permissions && (*permissions & kTypeMask) == kTypeDirectory; }
  bool is_symlink() const { return permissions && (*permissions & kTypeMask) == kTypeSymlink; }
  bool is_regular() const { return permissions && (*permissions & kTypeMask) == kTypeRegular; }
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

struct Status {
  std::uint32_t code = kOk;
  std::string message;
  std::string language;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Name {
  std::string filename;
  std::string longname;
  Attributes attrs;
  friend bool operator==(const Name&, const Name&) = default;
};

// The reply of "limits@openssh.com"; 0 means the server sets no limit.
struct Limits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Version {
  std::uint32_t version = 0;
  // (name, data) pairs in the order the server listed them.
  std::vector<std::pair<std::string, std::string>> extensions;
  friend bool operator==(const Version&, const Version&) = default;
};

// Why bytes from the server were refused.
enum class Malformed {
  truncated,   // a field runs past the end of the packet
  trailing,    // bytes left after the last field
  too_large,   // a packet longer than the limit
  empty,       // a packet of length 0 (no type byte)
  wrong_type,  // not the type the decoder reads
};
std::string_view describe(Malformed why);

template <class T>
using Decoded = std::expected<T, Malformed>;

// ---- Encoding ----

// Builds one packet; finish() fills in the length.
class PacketWriter {
 public:
  // A request with an id.
  PacketWriter(Type type, std::uint32_t id);
  // INIT, which has none.
  explicit PacketWriter(Type type);

  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view v);
  PacketWriter& attributes(const Attributes& a);
  std::string finish();  // the writer is spent afterwards

 private:
  std::string bytes_;
};

std::string encode_init(std::uint32_t version = kVersion);
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs);
std::string encode_close(std::uint32_t id, std::string_view handle);
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data);
// A WRITE built in place: `packet` holds write_header_size(handle) bytes of
// room and then the data; finish_write fills the room with the header.
std::size_t write_header_size(std::string_view handle);
void finish_write(std::string& packet, std::uint32_t id, std::string_view handle, std::uint64_t offset);
// LSTAT, STAT, OPENDIR, REMOVE, RMDIR, REALPATH, READLINK: one path.
std::string encode_path(Type type, std::uint32_t id, std::string_view path);
// FSTAT, READDIR: one handle.
std::string encode_handle(Type type, std::uint32_t id, std::string_view handle);
std::string encode_setstat(std::uint32_t id, std::string_view path, const Attributes& attrs);
std::string encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs);
std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs);
std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
// OpenSSH's server takes the two paths of SYMLINK in the reverse of the
// draft's order: the target first, then the link. Every server this client
// meets is OpenSSH's, so that order is sent.
std::string encode_symlink(std::uint32_t id, std::string_view link_path, std::string_view target);
// EXTENDED: the request name, then `data` as it is (already encoded fields).
std::string encode_extended(std::uint32_t id, std::string_view request, std::string_view data = {});
std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string encode_limits(std::uint32_t id);

// ---- Decoding ----

// One packet as the splitter hands it over: its type, its request id (0
// for VERSION, which has none) and the fields after the id.
struct Reply {
  Type type = Type::status;
  std::uint32_t id = 0;
  std::string body;
};

// Reads fields from the body of one packet, never past its end.
class PacketReader {
 public:
  explicit PacketReader(std::string_view bytes) : rest_(bytes) {}
  Decoded<std::uint8_t> u8();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<std::string> string();
  Decoded<std::string_view> string_view();
  Decoded<Attributes> attributes();
  std::size_t left() const { return rest_.size(); }
  // Malformed::trailing unless every byte was read.
  Decoded<void> end() const;

 private:
  std::string_view rest_;
};

Decoded<Version> decode_version(std::string_view body);
Decoded<Status> decode_status(std::string_view body);
Decoded<std::string> decode_handle(std::string_view body);
// DATA: the bytes; reads them without copying.
Decoded<std::string_view> decode_data(std::string_view body);
Decoded<std::vector<Name>> decode_name(std::string_view body);
Decoded<Attributes> decode_attrs(std::string_view body);
Decoded<Limits> decode_limits(std::string_view body);

// Cuts the server's byte stream into packets. Feed it what arrived; take
// packets while there are whole ones. A packet longer than `max_length`
// (the length field, excluding itself) or one of length 0 is refused at its
// header, before its body is waited for, and the stream cannot go on after.
//
// A long packet (a DATA reply of a block read) is read into its own body
// once its header is in: the rest of it arrives where the reply hands it
// out, so its bytes are not copied out of a shared buffer. The read after
// such a packet is kept short, so that little of the next long one lands
// in the shared buffer before its header is seen.
class Splitter {
 public:
  // A packet at least this long gets a buffer of its own. Above a 64 KiB
  // read's reply: for those, the second channel read per packet that the
  // short read after it takes costs more than the copy it saves.
  static constexpr std::size_t kOwnBuffer = 128 * 1024;
  // The room offered right after such a packet.
  static constexpr std::size_t kHeadRoom = 16 * 1024;

  explicit Splitter(std::size_t max_length) : max_length_(max_length) {}
  void feed(std::string_view bytes);
  // A room to read into, of at most `size` bytes (less while a long packet
  // is missing fewer, or right after one), and then how much of it was
  // filled; saves one copy of every byte.
  std::span<char> prepare(std::size_t size);
  // When prepare() gave the rest of a long packet's body, a room for what
  // follows it (as much as right after such a packet), to be filled in the
  // same read once prepare()'s room is full; empty otherwise. commit() then
  // counts both rooms, prepare()'s first.
  std::span<char> prepare_after();
  void commit(std::size_t size);

  // The next whole packet; nullopt when it has not all arrived yet.
  Decoded<std::optional<Reply>> next();
  // Once next() gave nullopt: how many more bytes the packet being read
  // lacks at least, before anything can be taken (1 while its length is
  // not in yet).
  std::size_t missing() const;
  std::size_t buffered() const { return end_ - start_ + own_filled_; }

 private:
  // A long packet is being read and still lacks bytes; once whole, what
  // follows it goes to the shared buffer until it is taken.
  bool filling_own() const;
  std::size_t max_length_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread bytes begin
  std::size_t end_ = 0;    // where they end; prepare() grows past it
  // The long packet being read into its own body, and how much of that
  // body has arrived.
  std::optional<Reply> own_;
  std::size_t own_filled_ = 0;
  std::size_t own_room_ = 0;  // what the last prepare() offered of that body
  bool after_own_ = false;
};

// The text for a status code without a message of the server's own.
std::string_view status_text(std::uint32_t code);

}  // namespace tarno::core::sftp
