/*
 * Checks the parsing, formatting and generation of UUIDs and the filling of buffers with random
 * bytes. One sample value ties parsing and formatting together: the accepted spellings must parse
 * to it, and it must format to the lower-case hyphenated spelling. Generated values are checked
 * for form and uniqueness, as their content cannot be predicted.
 */
#include "tarno/platform/bytes.hpp"
#include "tarno/platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarno::platform {
namespace {

constexpr Uuid kSample = {0x3f, 0x25, 0x04, 0xe0, 0x4f, 0x89, 0x41, 0xd3,
                          0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01};

TEST(ParseUuid, AcceptsTheFourForms) {
  // The forms are hyphenated, plain hex, braced and URN; the hex digits may be of either case,
  // even mixed within one text.
  const char* forms[] = {
      "3f2504e0-4f89-41d3-9a0c-0305e82c3301",   "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
      "3f2504e04f8941d39a0c0305e82c3301",       "3F2504E04f8941D39a0c0305E82C3301",
      "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", "urn:uuid:3f2504e0-4f89-41d3-9A0C-0305e82c3301",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, kSample);
  }
}

TEST(ParseUuid, RejectsEverythingElse) {
  // Many of these keep the length of an accepted form, so a length check alone would let them
  // pass. The plain form ending in a space, for example, still has 32 characters.
  const char* texts[] = {
      "",
      "3f2504e0-4f89-41d3-9a0c-0305e82c330",    // short
      "3f2504e0-4f89-41d3-9a0c-0305e82c33011",  // long
      "3f2504e0-4f8941d3-9a0c-0305e82c3301-",   // hyphen moved
      "3f2504e0x4f89-41d3-9a0c-0305e82c3301",   // wrong separator
      "3f2504e0-4f89-41d3-9a0c-0305e82c330g",   // not hex
      "+f2504e0-4f89-41d3-9a0c-0305e82c3301",   // sign
      " 3f2504e0-4f89-41d3-9a0c-0305e82c3301",  // surrounding space
      "3f2504e04f8941d39a0c0305e82c330 ",
      "{3f2504e04f8941d39a0c0305e82c3301}",     // braced simple
      "{3f2504e0-4f89-41d3-9a0c-0305e82c3301",  // unbalanced
      "(3f2504e0-4f89-41d3-9a0c-0305e82c3301)",
      "urn:uuid:3f2504e04f8941d39a0c0305e82c3301",
      "uuid:urn:3f2504e0-4f89-41d3-9a0c-0305e82c3301",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_uuid(text));
  }
  // The explicit length of 36 takes in the NUL after 35 characters; a plain C string would end
  // before it and merely test a short text again.
  EXPECT_FALSE(parse_uuid(std::string_view("3f2504e0-4f89-41d3-9a0c-0305e82c330\0", 36)));
}

TEST(FormatUuid, IsCanonicalAndRoundTrips) {
  EXPECT_EQ(format_uuid(kSample), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(format_uuid(Uuid{}), "00000000-0000-0000-0000-000000000000");
  Uuid ones;
  ones.fill(0xff);
  EXPECT_EQ(format_uuid(ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(parse_uuid(format_uuid(ones)), ones);
}

TEST(UuidV4, CarriesVersionAndVariantAndIsUnique) {
  // The mutex guards only the set. The UUIDs are made outside the lock, so the four threads can
  // generate at the same time.
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const std::string text = uuid_v4_string();
        std::lock_guard lock(mutex);
        seen.insert(text);
      }
    });
  for (auto& t : threads) t.join();
  // Four threads add 500 texts each, so any duplicate would leave the set smaller than 2000.
  EXPECT_EQ(seen.size(), 2000u);
  for (const auto& text : seen) {
    ASSERT_EQ(text.size(), 36u);
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
    // the variant bits 10xx allow only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_EQ(format_uuid(parse_uuid(text).value()), text);
  }
}

TEST(RandomBytes, FillsBuffersOfAnySize) {
  for (std::size_t size : {0u, 1u, 31u, 4096u, 1u << 20}) {
    SCOPED_TRACE(size);
    tarno::Bytes a(size), b(size);
    random_bytes(a);
    random_bytes(b);
    // Smaller buffers are only checked for not failing: two empty ones are always equal, and two
    // single bytes match once in 256 runs. From 31 bytes on, a chance match is out of the question
    // in practice.
    if (size >= 31) {
      EXPECT_NE(a, b);
      // A buffer left unfilled would keep its zeros.
      EXPECT_NE(std::count(a.begin(), a.end(), 0), static_cast<std::ptrdiff_t>(size));
    }
  }
}

}  // namespace
}  // namespace tarno::platform
