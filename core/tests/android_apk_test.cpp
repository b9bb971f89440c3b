// The APK manifest reader on APKs written here from the binary XML format:
// the chunk rules, both string pool encodings, the attribute forms, the
// 2 MiB bound and the archive and file failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tarno/core/android/apk.hpp"
#include "tarno/testing/apk_writer.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::testing {
namespace {

namespace apk = core::android::apk;
using testing::apk::Attribute;
using testing::apk::Element;
using testing::apk::ManifestSpec;

// Passes the document as bytes and turns the error into its message, so that cases can compare
// failures with the reader's constants.
std::expected<std::string, std::string> walk(const std::string& xml) {
  auto got = apk::manifest_package(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
  if (!got) return std::unexpected(got.error().message());
  return *got;
}

// The smallest manifest that reads successfully: one element with one plain package attribute. The
// cases below damage or extend it.
ManifestSpec with_package(std::string package, bool utf8 = false) {
  ManifestSpec spec;
  spec.utf8 = utf8;
  spec.elements = {Element{"manifest", {Attribute{"package", std::move(package)}}}};
  return spec;
}

struct WalkCase {
  const char* name;
  ManifestSpec spec;
  std::optional<std::string> package;  // none: the walk fails
};

// Each case is a spec for the writer and the package expected back. The specs are copied into the
// list, so a block can go on changing its own `s` or attribute for the next case.
TEST(ApkManifest, ChunkAndAttributeRules) {
  std::vector<WalkCase> cases;
  cases.push_back({"UTF-16 pool", with_package("com.example.app"), "com.example.app"});
  cases.push_back({"UTF-8 pool", with_package("com.example.app", true), "com.example.app"});
  {
    ManifestSpec s = with_package("com.example.two", true);
    // The name has 15 characters and would fit a one-byte length. In the two-byte form the low
    // seven bits of the first byte are the high part of the length, so 0x80 still gives 15, while
    // 0x81 gives 256 + 15 = 271, which does not match the string.
    s.two_byte_lengths = {"com.example.two"};
    cases.push_back({"UTF-8 two-byte length 0x80", s, "com.example.two"});
    s.two_byte_first = 0x81;
    cases.push_back({"UTF-8 two-byte length 0x81", s, std::nullopt});
  }
  {
    ManifestSpec s;
    // The first start element decides. The manifest element behind it has a good package attribute
    // and is still not consulted.
    s.elements = {Element{"application", {Attribute{"package", "com.x"}}},
                  Element{"manifest", {Attribute{"package", "com.x"}}}};
    cases.push_back({"first element is not manifest", s, std::nullopt});
  }
  {
    ManifestSpec s;
    s.elements = {Element{"manifest", {Attribute{"package", "com.x", 0x10}}}};
    cases.push_back({"namespaced package attribute", s, std::nullopt});
    // A package attribute with a namespace does not end the search: the reader goes on to the
    // plain one after it.
    s.elements = {Element{"manifest", {Attribute{"package", "com.ns", 0x10}, Attribute{"package", "com.plain"}}}};
    cases.push_back({"namespaced one skipped, plain one read", s, "com.plain"});
  }
  {
    ManifestSpec s;
    Attribute typed{"package", "com.typed"};
    // Without a raw string the reader falls back on the typed value, which must then be of the
    // string type. Type 16 is not, so the same attribute gives no package.
    typed.raw = false;
    s.elements = {Element{"manifest", {typed}}};
    cases.push_back({"typed string value", s, "com.typed"});
    typed.type = 16;
    s.elements = {Element{"manifest", {typed}}};
    cases.push_back({"typed non-string value", s, std::nullopt});
  }
  {
    ManifestSpec s = with_package("com.later");
    // With two pools in the document, the string indexes are resolved against the later one.
    s.decoy_pool = true;
    cases.push_back({"the later of two pools", s, "com.later"});
    s = with_package("com.small");
    // The pool header has 28 bytes, which is a minimum and not an exact size: 27 makes the reader
    // pass over the pool, leaving no strings to resolve names with, and 32 is accepted.
    s.pool_header_size = 27;
    cases.push_back({"a pool header of 27 is ignored", s, std::nullopt});
    s.pool_header_size = 32;
    cases.push_back({"a pool header of 32 is used", s, "com.small"});
  }
  {
    ManifestSpec s;
    Element skipped{"application", {Attribute{"package", "com.no"}}};
    // Unlike the application element in the earlier case, this one does not count as the first
    // element, because its header is too short. The manifest after it is therefore read.
    skipped.header_size = 20;
    s.elements = {skipped, Element{"manifest", {Attribute{"package", "com.after"}}}};
    cases.push_back({"a start element with a 20-byte header is skipped", s, "com.after"});
  }
  {
    ManifestSpec s = with_package("com.x");
    s.document_type = 0x0002;
    cases.push_back({"document type 0x0002", s, std::nullopt});
    s = with_package("com.x");
    s.elements = {Element{"manifest", {}}};
    cases.push_back({"no attributes", s, std::nullopt});
    s.elements = {Element{"manifest", {Attribute{"versionCode", "1"}}}};
    cases.push_back({"no package attribute", s, std::nullopt});
    Element narrow{"manifest", {Attribute{"package", "com.x"}}};
    // One byte less than the 20 that an attribute record takes: namespace, name and raw value at 4
    // bytes each, and a typed value of 8.
    narrow.attribute_size = 19;
    s.elements = {narrow};
    cases.push_back({"attribute size 19", s, std::nullopt});
  }
  // 255 units is the longest package accepted. One more fails and is not cut to fit.
  cases.push_back({"255 UTF-16 units", with_package(std::string(255, 'a')), std::string(255, 'a')});
  cases.push_back({"256 UTF-16 units", with_package(std::string(256, 'a')), std::nullopt});
  // The last character lies outside the basic plane, so the UTF-16 pool holds it as a surrogate
  // pair, which must come back as one four-byte UTF-8 sequence.
  cases.push_back({"non-ASCII UTF-16", with_package("com.\xC3\xA9t\xF0\x9F\x98\x80"), "com.\xC3\xA9t\xF0\x9F\x98\x80"});

  for (const auto& c : cases) {
    const auto got = walk(testing::apk::manifest(c.spec));
    if (c.package) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.package) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      // Whatever rule a spec breaks, the caller sees the same error text.
      EXPECT_EQ(got.error(), apk::kNoPackage) << c.name;
    }
  }
}

// Byte-level damage the writer cannot express: short data, a chunk that
// overruns the document, a pool string beyond its chunk, a lone surrogate.
TEST(ApkManifest, DamagedBytes) {
  // Shown to be readable first, so that each failure below comes from the damage done to its copy.
  const std::string good = testing::apk::manifest(with_package("com.example.app"));
  ASSERT_TRUE(walk(good));
  // One byte short of the eight-byte chunk header.
  EXPECT_FALSE(walk(good.substr(0, 7)));
  std::string overrun = good;
  overrun[4] = static_cast<char>(overrun[4] + 1);  // document longer than the data
  EXPECT_FALSE(walk(overrun));
  std::string header_only = good.substr(0, 8);
  // Bytes 4 to 7 hold the document's size in little-endian order. Set to 8 it agrees with the
  // data, so the failure comes from there being no chunks inside.
  header_only[4] = 8, header_only[5] = header_only[6] = header_only[7] = 0;
  EXPECT_FALSE(walk(header_only));
  std::string child = good;
  child[8 + 4] = static_cast<char>(0xFF);  // the pool's size beyond the document
  EXPECT_FALSE(walk(child));

  // The package string of a UTF-16 pool: its first unit made a lone low surrogate.
  std::string surrogate = good;
  // The length is given because the literal contains zero bytes, at the first of which the string
  // would otherwise end.
  const std::string needle("c\0o\0m\0", 6);
  const auto at = surrogate.rfind(needle);
  ASSERT_NE(at, std::string::npos);
  // The unit is stored low byte first, so 00 DC is 0xDC00.
  surrogate[at] = 0x00, surrogate[at + 1] = static_cast<char>(0xDC);
  EXPECT_FALSE(walk(surrogate));
}

TEST(ApkManifest, PoolStringBounds) {
  const std::string xml = testing::apk::manifest(with_package("com.a", true));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
  // The pool is the first chunk after the eight-byte document header, and its size field starts at
  // byte 12. The low two bytes are enough for a document this small.
  const auto pool = bytes.subspan(8, bytes[12] | (bytes[13] << 8));
  ASSERT_TRUE(apk::pool_string(pool, 28, 0));
  // Index 99 lies beyond the few strings of this pool, and the next check passes a slice too short
  // to hold the 28-byte header.
  EXPECT_FALSE(apk::pool_string(pool, 28, 99));
  EXPECT_FALSE(apk::pool_string(pool.subspan(0, 23), 28, 0));
  // A table slot past the strings' start.
  EXPECT_FALSE(apk::pool_string(pool, 28 + 4 * 8, 0));
}

class ApkFile : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const { return dir.path() / name; }
  // The error text; empty when the read succeeded.
  std::string error(const std::filesystem::path& path) const {
    auto got = apk::package_name(path.string());
    return got ? std::string() : got.error().message();
  }
  std::expected<std::string, std::string> read(const std::filesystem::path& path) const {
    auto got = apk::package_name(path.string());
    if (!got) return std::unexpected(got.error().message());
    return *got;
  }
  TempDir dir;
};

TEST_F(ApkFile, ArchivesAndTheTwoMebibyteBound) {
  ASSERT_TRUE(testing::apk::write_apk(file("a.apk"), testing::apk::manifest_for("com.example.app")));
  EXPECT_EQ(read(file("a.apk")).value_or("?"), "com.example.app");
  ASSERT_TRUE(testing::apk::write_apk(file("stored.apk"), testing::apk::manifest_for("com.stored"),
                                      "AndroidManifest.xml", true));
  EXPECT_EQ(read(file("stored.apk")).value_or("?"), "com.stored");

  ManifestSpec big = with_package("com.big");
  // Padding brings the document to exactly the limit, which the size check confirms. The limit
  // itself is accepted and one byte more is refused, with an error of its own.
  big.pad_to = apk::kMaxManifestBytes;
  const std::string at_limit = testing::apk::manifest(big);
  ASSERT_EQ(at_limit.size(), apk::kMaxManifestBytes);
  ASSERT_TRUE(testing::apk::write_apk(file("limit.apk"), at_limit));
  EXPECT_EQ(read(file("limit.apk")).value_or("?"), "com.big");
  big.pad_to = apk::kMaxManifestBytes + 1;
  ASSERT_TRUE(testing::apk::write_apk(file("over.apk"), testing::apk::manifest(big)));
  EXPECT_EQ(error(file("over.apk")), apk::kManifestTooLarge);

  // The content is the good manifest from above, so the failure is due to the entry's name alone:
  // names are matched with their case.
  ASSERT_TRUE(testing::apk::write_apk(file("nomanifest.apk"), at_limit, "androidmanifest.xml"));
  EXPECT_EQ(error(file("nomanifest.apk")), apk::kNoManifest);
  std::ofstream(file("text.apk")) << "not a zip archive";
  EXPECT_EQ(error(file("text.apk")), apk::kNotAnArchive);
  // Here the archive opens and the entry is found, but its 64 bytes are not binary XML, which
  // gives the same error as a manifest without a package.
  ASSERT_TRUE(testing::apk::write_apk(file("bad.apk"), std::string(64, 'x')));
  EXPECT_EQ(error(file("bad.apk")), apk::kNoPackage);

  // The same archive bytes read from memory.
  std::ifstream in(file("a.apk"), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto held = apk::archive_package_name(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(held.value_or("?"), "com.example.app");
}

// The link points to an APK that reads well, so its failure shows that links are not followed. All
// three must fail as files, with a text other than the one for a file that is not an archive.
TEST_F(ApkFile, LinksDirectoriesAndMissingFilesAreFileErrors) {
  ASSERT_TRUE(testing::apk::write_apk(file("a.apk"), testing::apk::manifest_for("com.example.app")));
  std::filesystem::create_symlink(file("a.apk"), file("link.apk"));
  std::filesystem::create_directory(file("dir.apk"));
  for (const char* name : {"link.apk", "dir.apk", "missing.apk"}) {
    const auto got = read(file(name));
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error(), apk::kNotAnArchive) << name;
    EXPECT_FALSE(got.error().empty()) << name;
  }
}

}  // namespace
}  // namespace tarno::testing
