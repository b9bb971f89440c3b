// The APK manifest reader. libzip finds the entry and inflates it; the
// compiled XML walk below trusts no offset or count it reads, and every
// check that fails ends the walk with the one "no package" message.
#include "tarno/core/android/apk.hpp"

#include <zip.h>

#include <memory>
#include <vector>

#include "android/apk_archive.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::android::apk {

namespace {

using protocol::Error;

constexpr std::uint16_t kXmlDocument = 0x0003;
constexpr std::uint16_t kStringPool = 0x0001;
constexpr std::uint16_t kStartElement = 0x0102;
// Stands for "none" where a string index is expected: an attribute without a namespace or without
// a raw value.
constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;
constexpr std::uint8_t kStringValue = 3;
constexpr std::uint32_t kUtf8Pool = 0x100;
constexpr std::size_t kMaxStringUnits = 255;

// Little-endian reads without a bounds check, here and in u32(): the caller must have made sure
// that the 2 or 4 bytes at `at` exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before the shift; as an int, a top byte of 0x80 or more would run into
  // the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

Error no_package() { return Error(std::string(kNoPackage)); }

// Discarding closes the archive without writing anything back.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Finds the manifest entry, inflates it into memory within kMaxManifestBytes and hands it to
// manifest_package(). The archive stays the caller's.
std::expected<std::string, Error> read_manifest_package(zip_t* archive) {
  const zip_int64_t index = zip_name_locate(archive, kManifestEntry.data(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(Error(std::string(kNoManifest)));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    return std::unexpected(Error(zip_strerror(archive)));
  // The declared size, when there is one, turns away a large entry before anything is inflated.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxManifestBytes)
    return std::unexpected(Error(std::string(kManifestTooLarge)));
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!entry) return std::unexpected(Error(zip_strerror(archive)));
  // The declared size may lie: read one byte past the limit to tell.
  std::vector<std::uint8_t> bytes(kMaxManifestBytes + 1);
  std::size_t got = 0;
  // zip_fread() may return less than asked, so it is called until the entry ends or the buffer is
  // full. A full buffer means the limit was passed by one byte.
  while (got < bytes.size()) {
    const zip_int64_t n = zip_fread(entry.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::unexpected(Error(zip_file_strerror(entry.get())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxManifestBytes) return std::unexpected(Error(std::string(kManifestTooLarge)));
  bytes.resize(got);
  return manifest_package(bytes);
}

// Appends UTF-16LE as UTF-8; false on an unpaired surrogate. The length must be even, or u16()
// would read past the end; pool_string() passes twice the unit count.
bool decode_utf16(std::span<const std::uint8_t> units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); i += 2) {
    char32_t c = u16(units, i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 4 > units.size()) return false;
      const char32_t low = u16(units, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 below
      // skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    text::utf8::append(out, c);
  }
  return true;
}

}  // namespace

// Looks up string `index` of a pool chunk: an offset table follows the header, and its entries
// count from the start of the string data. Nullopt on a bad index, an offset or length outside the
// chunk, or invalid text.
std::optional<std::string> pool_string(std::span<const std::uint8_t> pool, std::size_t header_size,
                                       std::uint32_t index) {
  if (pool.size() < 24) return std::nullopt;
  const std::uint32_t count = u32(pool, 8);
  const std::uint32_t flags = u32(pool, 16);
  const std::uint64_t strings = u32(pool, 20);
  if (index >= count) return std::nullopt;
  // Done in 64 bits so that a huge index cannot wrap around. With a header of 28 bytes, index 2
  // has its slot at 36.
  const std::uint64_t slot = static_cast<std::uint64_t>(header_size) + 4ull * index;
  // The slot must also lie before the string data, or text would be read as an offset.
  if (slot + 4 > strings || slot + 4 > pool.size()) return std::nullopt;
  std::uint64_t at = strings + u32(pool, static_cast<std::size_t>(slot));
  if (at > pool.size()) return std::nullopt;
  const auto byte = [&](std::uint64_t i) -> std::optional<std::uint8_t> {
    if (i >= pool.size()) return std::nullopt;
    return pool[static_cast<std::size_t>(i)];
  };
  std::string out;
  if ((flags & kUtf8Pool) == 0) {
    if (at + 2 > pool.size()) return std::nullopt;
    std::uint64_t length = u16(pool, static_cast<std::size_t>(at));
    at += 2;
    // The top bit marks a length of two units, high part first: 0x8000 0x0005 means 5.
    if ((length & 0x8000) != 0) {
      if (at + 2 > pool.size()) return std::nullopt;
      length = ((length & 0x7FFF) << 16) | u16(pool, static_cast<std::size_t>(at));
      at += 2;
    }
    // `length` counts 2-byte units, hence the doubling.
    if (length > kMaxStringUnits || at + 2 * length > pool.size()) return std::nullopt;
    if (!decode_utf16(pool.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(2 * length)), out))
      return std::nullopt;
    return out;
  }
  // The character count comes first; only the byte length is used.
  const auto chars = byte(at);
  if (!chars) return std::nullopt;
  // The character count takes a second byte when its top bit is set.
  at += (*chars & 0x80) != 0 ? 2 : 1;
  const auto first = byte(at);
  if (!first) return std::nullopt;
  std::uint64_t length = *first;
  at += 1;
  if ((*first & 0x80) != 0) {
    // Only 0x80 keeps the two-byte form within 255 bytes.
    if (*first != 0x80) return std::nullopt;
    const auto low = byte(at);
    if (!low) return std::nullopt;
    // 0x80 0xC8 means 200 bytes.
    length = *low;
    at += 1;
  }
  if (at + length > pool.size()) return std::nullopt;
  out.assign(reinterpret_cast<const char*>(pool.data() + at), static_cast<std::size_t>(length));
  if (!text::utf8::valid(out)) return std::nullopt;
  return out;
}

// Walks the chunks of the document, remembering the latest string pool, up to the first start
// element. That one must be "manifest" and carry a "package" attribute without a namespace, whose
// value is returned; every other outcome is the one error.
std::expected<std::string, Error> manifest_package(std::span<const std::uint8_t> xml) {
  if (xml.size() < 8) return std::unexpected(no_package());
  const std::size_t doc_header = u16(xml, 2);
  const std::size_t doc_size = u32(xml, 4);
  // Bytes after the declared document size are allowed and ignored.
  if (u16(xml, 0) != kXmlDocument || doc_header < 8 || doc_size < doc_header || doc_size > xml.size() ||
      doc_size == doc_header)
    return std::unexpected(no_package());
  std::span<const std::uint8_t> pool;
  std::size_t pool_header = 0;
  std::size_t at = doc_header;
  while (at < doc_size) {
    if (doc_size - at < 8) return std::unexpected(no_package());
    const std::uint16_t type = u16(xml, at);
    const std::size_t header = u16(xml, at + 2);
    const std::size_t size = u32(xml, at + 4);
    // A chunk covers at least its 8-byte header, so each round moves forward and the walk ends.
    // Comparing with what is left avoids a sum that could overflow.
    if (header < 8 || size < header || size > doc_size - at) return std::unexpected(no_package());
    const auto chunk = xml.subspan(at, size);
    at += size;
    if (type == kStringPool) {
      // A pool with a shorter header is passed over, not treated as an error.
      if (header >= 28) {
        pool = chunk;
        pool_header = header;
      }
      continue;
    }
    if (type != kStartElement || header != 16) continue;

    // The first start element decides.
    if (pool.empty() || size < 24) return std::unexpected(no_package());
    const auto name = pool_string(pool, pool_header, u32(chunk, 20));
    // The name index ends at byte 24, the three attribute fields read next at byte 30; hence the
    // two size checks.
    if (!name || *name != "manifest" || size < 30) return std::unexpected(no_package());
    const std::size_t attr_start = u16(chunk, 24);
    const std::size_t attr_size = u16(chunk, 26);
    const std::size_t attr_count = u16(chunk, 28);
    // attr_start counts from byte 16 of the chunk. With start 20, size 20 and 3 attributes, the
    // chunk needs 16 + 20 + 60 = 96 bytes. At least 20 bytes per attribute keeps the reads up to a
    // + 19 inside.
    if (attr_start < 20 || attr_size < 20 || 16 + attr_start + attr_count * attr_size > size || attr_count < 1)
      return std::unexpected(no_package());
    for (std::size_t i = 0; i < attr_count; ++i) {
      const std::size_t a = 16 + attr_start + i * attr_size;
      // An attribute in a namespace is another one, even if it is called "package".
      if (u32(chunk, a) != kNoIndex) continue;
      const auto attr_name = pool_string(pool, pool_header, u32(chunk, a + 4));
      if (!attr_name) return std::unexpected(no_package());
      if (*attr_name != "package") continue;
      std::uint32_t value = u32(chunk, a + 8);
      // Without a raw string the typed value is used, which must be a string; its index is at a +
      // 16.
      if (value == kNoIndex) {
        if (chunk[a + 15] != kStringValue) return std::unexpected(no_package());
        value = u32(chunk, a + 16);
      }
      auto package = pool_string(pool, pool_header, value);
      if (!package) return std::unexpected(no_package());
      return std::move(*package);
    }
    return std::unexpected(no_package());
  }
  return std::unexpected(no_package());
}

// Takes over `source` in both outcomes, so the caller must not free it.
std::expected<std::string, Error> open_source(zip_source_t* source) {
  zip_error_t error;
  zip_error_init(&error);
  Archive opened(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!opened) {
    // libzip takes the source over only when the open succeeds; after a failure it has to be freed
    // here.
    zip_source_free(source);
    return std::unexpected(Error(std::string(kNotAnArchive)));
  }
  return read_manifest_package(opened.get());
}

std::expected<std::string, Error> archive_package_name(std::span<const std::uint8_t> archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads the caller's bytes in place, which works
  // because the archive is closed before this function returns.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return std::unexpected(Error(std::string(kNotAnArchive)));
  return open_source(source);
}

}  // namespace tarno::core::android::apk
