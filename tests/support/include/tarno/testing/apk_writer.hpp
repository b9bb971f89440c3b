#pragma once
// Small APKs for tests: a compiled AndroidManifest.xml written from the
// binary XML format (document, string pool, start elements with their
// attributes), zipped with libzip beside a stand-in classes.dex.
//
//   ManifestSpec spec;                       // <manifest package="com.example.app">
//   spec.utf8 = true;
//   write_apk(dir / "app.apk", manifest(spec));
//
// Every knob exists to write one malformed or unusual form on purpose.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::testing::apk {

struct Attribute {
  std::string name;
  std::string value;                  // a pool string
  std::uint32_t ns = 0xFFFFFFFF;      // 0xFFFFFFFF: no namespace
  bool raw = true;                    // the value's index as the raw value
  std::uint8_t type = 3;              // the typed value's type (3: string)
  std::optional<std::uint32_t> data;  // the typed value's data; default the value's index
};

struct Element {
  std::string name = "manifest";
  std::vector<Attribute> attributes;
  std::uint16_t header_size = 16;
  std::uint16_t attribute_start = 20;
  std::uint16_t attribute_size = 20;
};

struct ManifestSpec {
  bool utf8 = false;
  std::uint16_t pool_header_size = 28;
  // A first pool whose strings are all "decoy", written before the real one.
  bool decoy_pool = false;
  // UTF-8 pools: write the byte length of these strings in the two-byte
  // form, with this first byte (0x80 is the valid one).
  std::vector<std::string> two_byte_lengths;
  std::uint8_t two_byte_first = 0x80;
  std::uint16_t document_type = 0x0003;
  std::vector<Element> elements{Element{"manifest", {Attribute{"package", "com.example.app"}}}};
  // A chunk of an unknown type after the elements, sized so the whole
  // manifest is this many bytes (0: none).
  std::size_t pad_to = 0;
};

// The compiled manifest.
std::string manifest(const ManifestSpec& spec);
// The manifest of <manifest package="`package`">.
std::string manifest_for(const std::string& package);
// A ZIP with "AndroidManifest.xml" (unless `entry` names it otherwise) and
// "classes.dex" (a stand-in, or `dex` when given); deflated unless `store`.
// False when libzip failed.
bool write_apk(const std::filesystem::path& path, const std::string& manifest_bytes,
               const std::string& entry = "AndroidManifest.xml", bool store = false, std::string_view dex = {});

}  // namespace tarno::testing::apk
