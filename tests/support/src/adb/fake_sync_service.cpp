/*
 * Plays the device end of ADB's file sync protocol on top of a local directory. A service thread
 * reads a request, records it in the configuration's log, calls the test's hook and answers with
 * file data, file status, a listing or a failure. feed() queues incoming chunks from other
 * threads, and read() recuts them to the sizes the protocol needs. Replies gather in an output
 * buffer that belongs to the service thread until flush() hands it to the send callback and
 * remembers whether the other end is gone. The queue and the log are guarded by separate mutexes,
 * one in the service and one in the configuration.
 */
#include "tarno/testing/fake_sync_service.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <dirent.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

namespace tarno::testing {

std::vector<std::string> FakeSyncConfig::log() const {
  std::lock_guard lk(mutex);
  return log_;
}

void FakeSyncConfig::record(std::string entry) {
  std::lock_guard lk(mutex);
  // Entries past the cap are dropped, because a push records each DATA message and a large one
  // would otherwise grow the log without bound.
  if (log_.size() < 20000) log_.push_back(std::move(entry));
}

void FakeSyncConfig::clear_log() {
  std::lock_guard lk(mutex);
  log_.clear();
}

namespace {

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  // The lowest byte goes first whatever the machine's own order: 0x0102 becomes the bytes 02 01 00
  // 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string le64(std::uint64_t v) {
  return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t u32(const std::string& b, std::size_t at = 0) {
  std::uint32_t v = 0;
  // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended over the
  // others. The caller must make sure that four bytes follow `at`.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

constexpr std::uint32_t kBrotli = 1, kLz4 = 2, kZstd = 4;

// One compressor of the device side, streaming, default settings of each
// library (LZ4 with 4 MB blocks and a content checksum, unlike the host).
class Compressor {
 public:
  explicit Compressor(std::uint32_t flag) : flag_(flag) {
    if (flag_ == kBrotli) {
      brotli_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      BrotliEncoderSetParameter(brotli_, BROTLI_PARAM_QUALITY, 4);
    } else if (flag_ == kLz4) {
      LZ4F_createCompressionContext(&lz4_, LZ4F_VERSION);
      prefs_.frameInfo.blockSizeID = LZ4F_max4MB;
      prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    } else if (flag_ == kZstd) {
      zstd_ = ZSTD_createCCtx();
    }
  }
  ~Compressor() {
    if (brotli_) BrotliEncoderDestroyInstance(brotli_);
    if (lz4_) LZ4F_freeCompressionContext(lz4_);
    if (zstd_) ZSTD_freeCCtx(zstd_);
  }
  // Returns the output that is ready after this input, which may be empty while the library still
  // gathers data. The final call, and no earlier one, must set `last`, since that writes the end
  // of the stream; its input may be empty.
  std::string feed(std::string_view in, bool last) {
    std::string out;
    if (flag_ == kBrotli) {
      std::size_t avail_in = in.size();
      auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      const auto op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
      for (;;) {
        std::uint8_t buf[65536];
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        BrotliEncoderCompressStream(brotli_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), next_out - buf);
        // One 64 KB buffer may not hold all the output. The last call loops until the encoder
        // reports the stream finished, the others until the input is used up and no output is
        // waiting.
        if (last ? BrotliEncoderIsFinished(brotli_) : avail_in == 0 && !BrotliEncoderHasMoreOutput(brotli_)) break;
      }
    } else if (flag_ == kLz4) {
      // The frame header goes out with the first call even when it has no input, so an empty file
      // still becomes a valid frame. The string is sized for the largest header, then cut to the
      // length really written.
      if (!begun_) {
        out.resize(LZ4F_HEADER_SIZE_MAX);
        out.resize(LZ4F_compressBegin(lz4_, out.data(), out.size(), &prefs_));
        begun_ = true;
      }
      if (!in.empty()) {
        // The bound of a 4 MB block for every feed: a buffer kept, not one
        // zeroed afresh each time, which cost more than the compression.
        lz4_out_.resize(LZ4F_compressBound(in.size(), &prefs_));
        const auto n = LZ4F_compressUpdate(lz4_, lz4_out_.data(), lz4_out_.size(), in.data(), in.size(), nullptr);
        if (!LZ4F_isError(n)) out.append(lz4_out_.data(), n);
      }
      if (last) {
        // The bound for zero input bytes covers what the library still holds back plus the end
        // mark and checksum.
        std::string end(LZ4F_compressBound(0, &prefs_), '\0');
        end.resize(LZ4F_compressEnd(lz4_, end.data(), end.size(), nullptr));
        out += end;
      }
    } else {
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      for (;;) {
        std::string buf(ZSTD_CStreamOutSize(), '\0');
        ZSTD_outBuffer output{buf.data(), buf.size(), 0};
        const auto left = ZSTD_compressStream2(zstd_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        out.append(buf.data(), output.pos);
        if (ZSTD_isError(left)) break;
        // Used-up input is enough for a middle call. At the end `left` must also be 0, which says
        // that the frame has been written out completely.
        if (input.pos == input.size && (!last || left == 0)) break;
      }
    }
    return out;
  }

 private:
  std::uint32_t flag_;
  BrotliEncoderState* brotli_ = nullptr;
  LZ4F_cctx* lz4_ = nullptr;
  LZ4F_preferences_t prefs_{};
  std::string lz4_out_;
  bool begun_ = false;
  ZSTD_CCtx* zstd_ = nullptr;
};

// The device side's decompressor of a push; false on corrupt input.
class Decompressor {
 public:
  explicit Decompressor(std::uint32_t flag) : flag_(flag) {
    if (flag_ == kBrotli) brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (flag_ == kLz4) LZ4F_createDecompressionContext(&lz4_, LZ4F_VERSION);
    if (flag_ == kZstd) zstd_ = ZSTD_createDStream();
  }
  ~Decompressor() {
    if (brotli_) BrotliDecoderDestroyInstance(brotli_);
    if (lz4_) LZ4F_freeDecompressionContext(lz4_);
    if (zstd_) ZSTD_freeDStream(zstd_);
  }
  // Appends the plain bytes to `out` without clearing it. True means that the input was valid so
  // far, not that the stream is complete; a stream cut short shows only in done(), which
  // send_reply checks at the end.
  bool feed(std::string_view in, std::string& out) {
    std::string buf(65536, '\0');
    if (flag_ == kBrotli) {
      std::size_t avail_in = in.size();
      auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      for (;;) {
        std::size_t avail_out = buf.size();
        auto next_out = reinterpret_cast<std::uint8_t*>(buf.data());
        const auto r = BrotliDecoderDecompressStream(brotli_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf.data(), buf.size() - avail_out);
        if (r == BROTLI_DECODER_RESULT_ERROR) return false;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
          done_ = true;
          return true;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
      }
    }
    if (flag_ == kLz4) {
      std::size_t at = 0;
      for (;;) {
        std::size_t out_size = buf.size(), in_size = in.size() - at;
        // Both sizes work in two directions: they go in as the room and the input on offer, and
        // come back as the bytes produced and consumed.
        const auto hint = LZ4F_decompress(lz4_, buf.data(), &out_size, in.data() + at, &in_size, nullptr);
        if (LZ4F_isError(hint)) return false;
        out.append(buf.data(), out_size);
        at += in_size;
        if (hint == 0) done_ = true;
        // A full output buffer may hide more output inside the library, so the loop goes on until
        // the input is used up and the buffer was not filled. The zstd loop below follows the same
        // rule.
        if (at == in.size() && out_size < buf.size()) return true;
      }
    }
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{buf.data(), buf.size(), 0};
      const auto left = ZSTD_decompressStream(zstd_, &output, &input);
      if (ZSTD_isError(left)) return false;
      out.append(buf.data(), output.pos);
      if (left == 0) done_ = true;
      if (input.pos == input.size && output.pos < output.size) return true;
    }
  }
  bool done() const { return done_; }

 private:
  std::uint32_t flag_;
  BrotliDecoderState* brotli_ = nullptr;
  LZ4F_dctx* lz4_ = nullptr;
  ZSTD_DStream* zstd_ = nullptr;
  bool done_ = false;
};

std::string v2_record(std::uint32_t error, const struct stat* st) {
  // Keeps the record at 68 bytes with or without a status: 4 for the error and 64 for the fields,
  // which are zero on failure. A reader can then take a fixed size before it looks at the error.
  if (!st) return le32(error) + std::string(64, '\0');
  return le32(error) + le64(st->st_dev) + le64(st->st_ino) + le32(st->st_mode) + le32(st->st_nlink) + le32(st->st_uid) +
         le32(st->st_gid) + le64(st->st_size) + le64(st->st_atim.tv_sec) + le64(st->st_mtim.tv_sec) +
         le64(st->st_ctim.tv_sec);
}

}  // namespace

// The request loop of one stream.
struct SyncServe {
  FakeSyncService& s;
  FakeSyncConfig& c;

  std::filesystem::path local(const std::string& device_path) const {
    if (c.absolute_paths) {
      const std::string root = c.root.string();
      // The root is compared with a slash after it, so that for a root "/tmp/a" the path "/tmp/ab"
      // does not count as inside. Paths outside are sent to a name within the root.
      if (device_path == root || device_path.starts_with(root + "/")) return device_path;
      return c.root / ".outside-the-device";
    }
    // Leading slashes must go, because joining a path with an absolute one would discard the root.
    // "/sdcard/a" becomes "sdcard/a" under the root.
    auto rel = std::string_view(device_path);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return c.root / std::string(rel);
  }
  bool has(const char* feature) const { return s.features_.contains(feature); }
  void hook(const std::string& request, const std::string& path) {
    std::function<void(const std::string&, const std::string&)> f;
    {
      std::lock_guard lk(c.mutex);
      // Copied under the lock but called outside it, so the hook may read the log or take its time
      // without blocking or deadlocking others.
      f = c.on_request;
    }
    if (f) f(request, path);
  }
  void fail(std::string_view message) {
    s.emit("FAIL");
    s.emit(le32(static_cast<std::uint32_t>(message.size())));
    s.emit(message);
  }

  void run() {
    for (;;) {
      // Each request starts with a four-character id and a length. A missing header means that the
      // stream was closed or the other end is gone, which ends the loop without a reply.
      auto header = s.read(8);
      if (!header) return;
      const std::string id = header->substr(0, 4);
      const auto length = u32(*header, 4);
      if (id == "QUIT") {
        c.record("QUIT");
        s.flush();
        return;
      }
      // Checked before the body is read, so a wild length ends the stream instead of making it
      // wait for up to 4 GB.
      if (length > 1024 * 1024) return;
      auto body = s.read(length);
      if (!body) return;
      if (id == "STAT" || id == "STA2" || id == "LST2") {
        c.record(id + " " + *body);
        hook(id, *body);
        stat_reply(id, *body);
      } else if (id == "LIST" || id == "LIS2") {
        c.record(id + " " + *body);
        hook(id, *body);
        list_reply(id == "LIS2", *body);
      } else if (id == "RECV" || id == "RCV2") {
        std::uint32_t flags = 0;
        if (id == "RCV2") {
          // The path of this request is followed by a second fixed part, whose first four bytes
          // are skipped and whose flags start at offset 4. For SND2 below, the mode comes at 4 and
          // the flags at 8.
          auto more = s.read(8);
          if (!more) return;
          flags = u32(*more, 4);
        }
        c.record(id == "RCV2" ? id + " " + *body + " " + std::to_string(flags) : id + " " + *body);
        hook(id, *body);
        if (!recv_reply(id == "RCV2", *body, flags)) return;
      } else if (id == "SEND" || id == "SND2") {
        std::string path = *body;
        std::uint32_t mode = 0, flags = 0;
        if (id == "SND2") {
          auto more = s.read(12);
          if (!more) return;
          mode = u32(*more, 4);
          flags = u32(*more, 8);
          c.record(id + " " + path + " " + std::to_string(mode) + " " + std::to_string(flags));
        } else {
          c.record(id + " " + path);
          // The older request has the mode in decimal behind the path. The last comma is the
          // divider, since a path may hold commas itself: "/a,b,33188" gives the path "/a,b" and
          // mode 33188.
          const auto comma = path.rfind(',');
          if (comma != std::string::npos) {
            mode = static_cast<std::uint32_t>(std::stoul(path.substr(comma + 1)));
            path.resize(comma);
          }
        }
        hook(id, path);
        if (!send_reply(id == "SND2", path, mode, flags)) return;
      } else {
        fail("unknown sync request");
        s.flush();
        return;
      }
      // The reply is sent before the next request is awaited. A reply that reported a failure
      // still gets here, so the stream stays usable after it.
      if (!s.flush()) return;
    }
  }

  void stat_reply(const std::string& id, const std::string& path) {
    struct stat st {};
    if (id == "STAT") {
      if (::lstat(local(path).c_str(), &st) != 0) {
        // This form has no error field, so a missing file is told by zeros for mode, size and
        // time. On success the size is cut to 32 bits: a file of 4294967301 bytes is reported as
        // 5.
        s.emit("STAT" + std::string(12, '\0'));
        return;
      }
      s.emit("STAT" + le32(st.st_mode) + le32(static_cast<std::uint32_t>(st.st_size)) +
             le32(static_cast<std::uint32_t>(st.st_mtim.tv_sec)));
      return;
    }
    if (!has("stat_v2")) return fail("stat_v2 is not supported");
    // STA2 follows a symbolic link to its target, while LST2 describes the link itself.
    const int r = id == "STA2" ? ::stat(local(path).c_str(), &st) : ::lstat(local(path).c_str(), &st);
    s.emit(id + (r == 0 ? v2_record(0, &st) : v2_record(static_cast<std::uint32_t>(errno), nullptr)));
  }

  void list_reply(bool v2, const std::string& path) {
    if (v2 && !has("ls_v2")) return fail("ls_v2 is not supported");
    const auto entry = [&](const std::string& name, const struct stat& st) {
      if (v2) {
        s.emit("DNT2" + v2_record(0, &st) + le32(static_cast<std::uint32_t>(name.size())) + name);
      } else {
        s.emit("DENT" + le32(st.st_mode) + le32(static_cast<std::uint32_t>(st.st_size)) +
               le32(static_cast<std::uint32_t>(st.st_mtim.tv_sec)) + le32(static_cast<std::uint32_t>(name.size())) +
               name);
      }
    };
    std::optional<std::uint64_t> synthetic;
    {
      std::lock_guard lk(c.mutex);
      // The key must match the requested path exactly. The count is copied under the lock, so a
      // long listing does not hold up other users of the configuration.
      if (auto it = c.synthetic_directories.find(path); it != c.synthetic_directories.end()) synthetic = it->second;
    }
    if (synthetic) {
      struct stat dir {};
      dir.st_mode = S_IFDIR | 0755;
      entry(".", dir);
      entry("..", dir);
      struct stat file {};
      file.st_mode = S_IFREG | 0644;
      file.st_mtim.tv_sec = 1700000000;
      char name[32];
      for (std::uint64_t i = 0; i < *synthetic; ++i) {
        // Names are padded to seven digits and the size equals the index, so entry 12 is
        // "f0000012" with 12 bytes.
        std::snprintf(name, sizeof name, "f%07llu", static_cast<unsigned long long>(i));
        file.st_size = static_cast<off_t>(i);
        entry(name, file);
        // Flushing at 256 KB keeps a huge listing from piling up in memory. If that fails nobody
        // is left to read the closing message, so it is not added.
        if (s.out_.size() >= 256 * 1024 && !s.flush()) return;
      }
    } else {
      DIR* d = ::opendir(local(path).c_str());
      if (!d) return fail(std::strerror(errno));
      while (auto* e = ::readdir(d)) {
        struct stat st {};
        // An entry can vanish between the directory read and this call, and is then left out of
        // the listing. Links are described themselves, not followed.
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entry(e->d_name, st);
      }
      ::closedir(d);
    }
    // The closing message is as long as an entry without its name, so the host can read both
    // alike. The zeros stand for a 68-byte record and a 4-byte name length, 72 in all, or for four
    // 4-byte fields, 16.
    s.emit("DONE" + std::string(v2 ? 72 : 16, '\0'));
  }

  // The DATA payloads of `bytes` as the cut asks.
  void emit_data(std::string_view bytes, std::size_t& cycle) {
    static constexpr std::size_t kOdd[] = {1, 3, 7, 4093, 65536, 12345, 2};
    const auto cut = c.cut.load();
    while (!bytes.empty()) {
      std::size_t n = std::min<std::size_t>(bytes.size(), 65536);
      // `cycle` belongs to the caller and carries on over several calls. A first piece of 10 bytes
      // is cut into 1, 3 and 6, the last being all that remains of the 7 asked for, and the next
      // piece starts with up to 4093.
      if (cut == FakeSyncConfig::Cut::odd) n = std::min(bytes.size(), kOdd[cycle++ % 7]);
      if (cut == FakeSyncConfig::Cut::single_bytes) n = 1;
      // In this mode an empty DATA message goes ahead of each one with content, so the host has to
      // accept a length of 0 without taking it for the end.
      if (cut == FakeSyncConfig::Cut::with_empty) s.emit("DATA" + le32(0));
      s.emit("DATA" + le32(static_cast<std::uint32_t>(n)));
      s.emit(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (s.out_.size() >= 256 * 1024 && !s.flush()) return;
    }
  }

  // Returns false when it finds the other end gone. A refusal or a file error counts as answered
  // and returns true, so the request loop goes on.
  bool recv_reply(bool v2, const std::string& path, std::uint32_t flags) {
    if (v2 && !has("sendrecv_v2")) {
      fail("sendrecv_v2 is not supported");
      return true;
    }
    if ((flags == kBrotli && !has("sendrecv_v2_brotli")) || (flags == kLz4 && !has("sendrecv_v2_lz4")) ||
        (flags == kZstd && !has("sendrecv_v2_zstd")) ||
        (flags != 0 && flags != kBrotli && flags != kLz4 && flags != kZstd)) {
      fail("unsupported compression flags");
      return true;
    }
    const int fd = ::open(local(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fail(std::string("open failed: ") + std::strerror(errno));
      return true;
    }
    std::optional<Compressor> compressor;
    if (flags != 0) compressor.emplace(flags);
    std::function<void(std::uint64_t)> on_data;
    {
      std::lock_guard lk(c.mutex);
      on_data = c.on_data;
    }
    std::string buffer(65536, '\0');
    std::uint64_t sent = 0;
    std::size_t cycle = 0;
    for (;;) {
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // Opening a directory for reading works on Linux and the read then fails, so that case is
      // reported here. The failure may also follow DATA messages already emitted.
      if (n < 0) {
        ::close(fd);
        fail(std::string("read failed: ") + std::strerror(errno));
        return true;
      }
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      if (compressor) {
        // At the end of the file the compressor gets one more, empty piece, which draws out the
        // end of its stream. That is why the check for n == 0 stands after this and not before it.
        emit_data(compressor->feed(piece, n == 0), cycle);
      } else {
        emit_data(piece, cycle);
      }
      if (s.gone_) {
        ::close(fd);
        return false;
      }
      if (n == 0) break;
      sent += static_cast<std::uint64_t>(n);
      if (on_data) {
        // The data is handed over before the callback hears of it. The count it gets is of bytes
        // read from the file, not of compressed bytes sent.
        if (!s.flush()) break;
        on_data(sent);
      }
    }
    ::close(fd);
    s.emit("DONE" + le32(0));
    return true;
  }

  // Writes the push to a temporary file beside the target and renames it on DONE, so the target
  // never shows a half-written file. After an error it keeps reading up to DONE before it answers,
  // because the host goes on streaming and the rest would otherwise be taken for new requests.
  // Returns false only when the stream ends in the middle.
  bool send_reply(bool v2, const std::string& path, std::uint32_t mode, std::uint32_t flags) {
    std::optional<Decompressor> decompressor;
    bool refused = v2 && !has("sendrecv_v2");
    if (flags != 0) decompressor.emplace(flags);
    const auto target = local(path);
    // As adbd does, the parent directories are made.
    std::error_code ignored;
    // A refused push creates neither directories nor a file, but its messages are still read to
    // the end.
    if (!refused) std::filesystem::create_directories(target.parent_path(), ignored);
    const auto temporary = target.parent_path() / ("." + target.filename().string() + ".fake-sync");
    const int fd = refused ? -1 : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string error = refused ? "sendrecv_v2 is not supported" : fd < 0 ? std::string(std::strerror(errno)) : "";
    std::string plain;
    for (;;) {
      auto header = s.read(8);
      if (!header) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return false;
      }
      const std::string id = header->substr(0, 4);
      // The number has two meanings: the payload's length for DATA, and the modification time in
      // seconds for DONE.
      const auto value = u32(*header, 4);
      if (id == "DATA") {
        c.record("DATA " + std::to_string(value));
        if (value > 65536) error = "DATA too large";
        auto data = s.read(value);
        if (!data) {
          if (fd >= 0) ::close(fd);
          ::unlink(temporary.c_str());
          return false;
        }
        // The payload has been read and is dropped, which keeps the stream at a message boundary
        // and the first error in place.
        if (!error.empty()) continue;
        plain.clear();
        if (decompressor) {
          if (!decompressor->feed(*data, plain)) error = "corrupt compressed data";
        } else {
          plain = std::move(*data);
        }
        if (fd >= 0 && !plain.empty() && ::write(fd, plain.data(), plain.size()) != static_cast<ssize_t>(plain.size()))
          error = std::strerror(errno);
      } else if (id == "DONE") {
        c.record("DONE " + std::to_string(value));
        // Input that ends early is not corrupt to the decompressor, so a missing end of stream has
        // to be caught here.
        if (error.empty() && decompressor && !decompressor->done()) error = "compressed stream was cut short";
        if (fd >= 0) ::close(fd);
        // Mode and times are set before the rename, so the target appears with both in place. The
        // mask drops the file type bits: 0100644 becomes 0644.
        if (error.empty()) {
          ::fchmodat(AT_FDCWD, temporary.c_str(), mode & 07777, 0);
          struct timespec times[2] = {{static_cast<time_t>(value), 0}, {static_cast<time_t>(value), 0}};
          ::utimensat(AT_FDCWD, temporary.c_str(), times, 0);
          // Both names are in one directory, so the rename stays within a file system and replaces
          // an older target in one step.
          if (::rename(temporary.c_str(), target.c_str()) != 0) error = std::strerror(errno);
        }
        if (!error.empty()) {
          ::unlink(temporary.c_str());
          fail(error);
        } else {
          s.emit("OKAY" + le32(0));
        }
        return true;
      } else {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        fail("unexpected sync message during SEND");
        return true;
      }
    }
  }
};

// The thread starts during construction, so thread_ has to be initialised after the members that
// run() uses.
FakeSyncService::FakeSyncService(std::shared_ptr<FakeSyncConfig> config, std::set<std::string> features,
                                 std::function<bool(std::string)> send, std::function<void()> finished)
    : config_(std::move(config)),
      features_(std::move(features)),
      send_(std::move(send)),
      finished_(std::move(finished)),
      thread_([this] { run(); }) {}

FakeSyncService::~FakeSyncService() {
  // Closing wakes a read() that waits for input; without it the join could wait forever. The
  // service must not be destroyed from its own callbacks, since the thread would then join itself.
  close();
  if (thread_.joinable()) thread_.join();
}

void FakeSyncService::feed(std::string data) {
  std::lock_guard lk(mutex_);
  input_.push_back(std::move(data));
  cv_.notify_all();
}

void FakeSyncService::close() {
  std::lock_guard lk(mutex_);
  // Chunks queued before this are still served; read() gives up only once the queue is empty.
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> FakeSyncService::read(std::size_t n) {
  // Pending replies go out before the wait, because the host may be waiting for them before it
  // sends more.
  if (!out_.empty() && !flush()) return std::nullopt;
  std::string out;
  out.reserve(n);
  std::unique_lock lk(mutex_);
  while (out.size() < n) {
    cv_.wait(lk, [&] { return closed_ || !input_.empty(); });
    if (input_.empty()) return std::nullopt;
    auto& front = input_.front();
    // Chunk borders need not match message borders. With chunks of 5 and 7 bytes, read(8) takes 5
    // from the first and 3 from the second, and input_offset_ stays at 3 for the next call.
    const auto take = std::min(n - out.size(), front.size() - input_offset_);
    out.append(front, input_offset_, take);
    input_offset_ += take;
    if (input_offset_ == front.size()) {
      input_.pop_front();
      input_offset_ = 0;
    }
  }
  return out;
}

void FakeSyncService::emit(std::string_view bytes) { out_.append(bytes); }

bool FakeSyncService::flush() {
  // A failed send is final: later flushes fail at once and the callback is not called again.
  if (gone_) return false;
  if (out_.empty()) return true;
  gone_ = !send_(std::move(out_));
  // A moved-from string has an unspecified value, so it is cleared before emit() appends to it
  // again.
  out_.clear();
  return !gone_;
}

void FakeSyncService::run() {
  SyncServe serve{*this, *config_};
  serve.run();
  // Sends what a loop that ended early left in the buffer. ended_ is set last, so whoever sees it
  // knows that the finishing callback has returned.
  flush();
  if (finished_) finished_();
  ended_ = true;
}

}  // namespace tarno::testing
