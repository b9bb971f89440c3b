/*
 * Builds small APKs for tests: a manifest in Android's binary XML, and a zip archive around it
 * made with libzip. manifest() encodes the elements first, collecting their strings in an index as
 * it goes, then writes the string pool ahead of them and fills in the sizes that were unknown
 * until then. Header sizes, attribute offsets and the document type are written as the spec gives
 * them, so tests can make unusual layouts as well as plain ones. write_apk() stores the manifest
 * bytes under a chosen entry name beside a classes.dex.
 */
#include "tarno/testing/apk_writer.hpp"

#include <zip.h>

#include <algorithm>
#include <map>

namespace tarno::testing::apk {

namespace {

void u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Overwrites four bytes that must exist already; it fills in size fields written as 0 before the
// length was known.
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// UTF-8 to UTF-16 code units (the tests' texts are valid UTF-8).
std::vector<std::uint16_t> utf16(const std::string& s) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 6) {
      // For the bytes C3 A9, C3 >> 5 is 6, so cp starts as 3, and the loop below makes it (3 << 6)
      // | 0x29 = 0xE9.
      cp = c & 0x1F, n = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // A surrogate pair: U+1F600 becomes 0xF600 here, whose upper bits give D83D and lower ten
      // bits DE00.
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

// Lays out header, offset table and string data, with offsets counted from the start of the data.
// An index into `strings` is the index that elements refer to, so the order must be kept.
std::string pool(const std::vector<std::string>& strings, const ManifestSpec& spec) {
  std::string data;
  std::vector<std::uint32_t> offsets;
  for (const auto& s : strings) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    if (spec.utf8) {
      // A UTF-8 entry has two lengths, in UTF-16 units and then in bytes: "é" gives 1 and 2.
      const auto units = utf16(s).size();
      data += static_cast<char>(units);
      const bool two =
          std::find(spec.two_byte_lengths.begin(), spec.two_byte_lengths.end(), s) != spec.two_byte_lengths.end();
      // Strings the spec lists get their byte length in two bytes, the first being whatever the
      // spec sets.
      if (two) {
        data += static_cast<char>(spec.two_byte_first);
        data += static_cast<char>(s.size());
      } else {
        data += static_cast<char>(s.size());
      }
      data += s;
      data += '\0';
    } else {
      const auto units = utf16(s);
      u16(data, static_cast<std::uint16_t>(units.size()));
      for (auto u : units) u16(data, u);
      u16(data, 0);
    }
  }
  while (data.size() % 4) data += '\0';
  const std::size_t header = spec.pool_header_size;
  std::string out;
  u16(out, 0x0001);
  u16(out, static_cast<std::uint16_t>(header));
  u32(out, 0);  // size, below
  u32(out, static_cast<std::uint32_t>(strings.size()));
  u32(out, 0);  // styles
  u32(out, spec.utf8 ? 0x100 : 0);
  // Where the string data starts: a header of 28 with 3 strings gives 28 + 12 = 40. The fields
  // themselves take 28 bytes; a larger header is filled with zeros below.
  u32(out, static_cast<std::uint32_t>(header + 4 * strings.size()));
  u32(out, 0);  // styles start
  while (out.size() < header) out += '\0';
  for (auto o : offsets) u32(out, o);
  out += data;
  put32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace

std::string manifest(const ManifestSpec& spec) {
  std::vector<std::string> strings;
  std::map<std::string, std::uint32_t> index;
  // The first use of a string fixes its index and repeats share it: the names "a", "b", "a" give
  // 0, 1, 0.
  const auto intern = [&](const std::string& s) {
    auto [it, fresh] = index.emplace(s, static_cast<std::uint32_t>(strings.size()));
    if (fresh) strings.push_back(s);
    return it->second;
  };
  std::string body;
  for (const auto& e : spec.elements) {
    std::string chunk;
    u16(chunk, 0x0102);
    u16(chunk, e.header_size);
    u32(chunk, 0);           // size, below
    u32(chunk, 1);           // line
    u32(chunk, 0xFFFFFFFF);  // comment
    while (chunk.size() < e.header_size) chunk += '\0';
    // The element fields sit at offset 16 of the chunk whatever its header.
    chunk.resize(16);
    u32(chunk, 0xFFFFFFFF);
    u32(chunk, intern(e.name));
    u16(chunk, e.attribute_start);
    u16(chunk, e.attribute_size);
    u16(chunk, static_cast<std::uint16_t>(e.attributes.size()));
    u16(chunk, 0), u16(chunk, 0), u16(chunk, 0);
    // `attribute_start` counts from offset 16. The fields above take 20 bytes, so 20 leaves no gap
    // and a larger value adds zeros.
    chunk.resize(16 + e.attribute_start, '\0');
    for (const auto& a : e.attributes) {
      const std::size_t start = chunk.size();
      u32(chunk, a.ns);
      u32(chunk, intern(a.name));
      // Interned even when neither the raw field nor the data refers to it, so the text is in the
      // pool either way.
      const std::uint32_t value = intern(a.value);
      u32(chunk, a.raw ? value : 0xFFFFFFFF);
      u16(chunk, 8);
      chunk += '\0';
      chunk += static_cast<char>(a.type);
      u32(chunk, a.data.value_or(value));
      // An attribute is 20 bytes as written; a larger `attribute_size` pads it with zeros and a
      // smaller one cuts it.
      chunk.resize(start + e.attribute_size, '\0');
    }
    put32(chunk, 4, static_cast<std::uint32_t>(chunk.size()));
    body += chunk;
  }
  std::string pools;
  if (spec.decoy_pool) {
    // As many strings as the real pool, so that an index taken from the wrong pool still resolves,
    // but to "decoy".
    std::vector<std::string> decoys(strings.size(), "decoy");
    pools += pool(decoys, spec);
  }
  // The pool can be built only now, since encoding the elements was still adding strings to it.
  pools += pool(strings, spec);
  std::string out;
  u16(out, spec.document_type);
  u16(out, 8);
  u32(out, 0);
  out += pools;
  out += body;
  // The filler chunk has an 8-byte header and must be longer than that. With 60 bytes so far and
  // `pad_to` 100 it is 40 bytes long; when 8 or fewer are lacking, nothing is added.
  if (spec.pad_to > out.size() + 8) {
    const std::size_t n = spec.pad_to - out.size();
    std::string pad;
    u16(pad, 0x0180);
    u16(pad, 8);
    u32(pad, static_cast<std::uint32_t>(n));
    pad.resize(n, '\0');
    out += pad;
  }
  put32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

std::string manifest_for(const std::string& package) {
  ManifestSpec spec;
  spec.elements = {Element{"manifest", {Attribute{"versionCode", "1", 0x7F000000}, Attribute{"package", package}}}};
  return manifest(spec);
}

bool write_apk(const std::filesystem::path& path, const std::string& manifest_bytes, const std::string& entry,
               bool store, std::string_view dex_bytes) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  static const std::string stand_in = "dex\n035\0stand-in classes";
  const std::string_view dex = dex_bytes.empty() ? std::string_view(stand_in) : dex_bytes;
  const auto add = [&](const std::string& name, std::string_view bytes) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!source) return false;
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // The archive takes over the source only when the add succeeds; after a failure it is still
    // ours to free.
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                    0) == 0;
  };
  // The buffers must live until zip_close writes the archive.
  const bool ok = add(entry, manifest_bytes) && add("classes.dex", dex);
  if (!ok) {
    zip_discard(archive);
    return false;
  }
  // libzip writes the file here, so an unwritable path can show up only at this point.
  return zip_close(archive) == 0;
}

}  // namespace tarno::testing::apk
