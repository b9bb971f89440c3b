// The text home: UTF-8 steps, strict Base64, shell words and "~" paths.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tarno/text/base64.hpp"
#include "tarno/text/paths.hpp"
#include "tarno/text/shell.hpp"
#include "tarno/text/utf8.hpp"

namespace {

namespace utf8 = tarno::text::utf8;
namespace base64 = tarno::text::base64;

// An ill-formed run is replaced by its longest prefix that could still begin a character. F0 9F 98
// lacks only its last byte, so the three bytes give one U+FFFD. In ED A0 80 the second byte
// already rules out any character, so each of the three bytes gets its own.
TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
  struct Case {
    const char* what;
    std::string in;
    std::string lossy;
    bool valid;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: written in
  // one piece, "\x80b" would be a single escape.
  const Case cases[] = {
      {"ascii", "abc", "abc", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       true},
      {"overlong lead and its continuation",
       "a\xE0\x80"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       false},
      {"truncated four-byte sequence", "\xF0\x9F\x98", "\xEF\xBF\xBD", false},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"stray continuation", "x\x80", "x\xEF\xBF\xBD", false},
      // Longer than a word: the ASCII runs are skipped eight bytes at a time.
      {"a character across a word's end", "abcdefg\xC3\xA9hijklmnop", "abcdefg\xC3\xA9hijklmnop", true},
      {"a stray byte after whole words", "abcdefgh12345678\xFFxyz", "abcdefgh12345678\xEF\xBF\xBDxyz", false},
      {"a truncated sequence at the end of a long run", "abcdefgh\xE2\x82", "abcdefgh\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.what;
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.what;
  }
}

// Where each edge of well-formedness sits: the shortest forms, the
// surrogates, the last scalar, a NUL, and ends cut short after runs long
// enough for the word-wide paths.
TEST(Utf8, ValidUpToTheFirstIllFormedSequence) {
  // 37 is four eight-byte words and five bytes more, so a four-byte character placed after the pad
  // covers offsets 37 to 40 and crosses a word's end.
  const std::string pad(37, 'x');
  // The number is the offset where the first ill-formed sequence begins, not where the problem
  // shows: the pad followed by E2 82 gives 37, though both bytes are good as far as they go. The
  // case with a NUL passes its length, since construction from a plain literal would stop there.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {std::string("a\0b", 3), 3},
      {"\xC2\x80\xDF\xBF", 4},
      {"a\xC0\x80", 1},
      {"a\xC1\xBF", 1},
      {"\xE0\xA0\x80", 3},
      {"ab\xE0\x9F\xBF", 2},
      {"\xED\x9F\xBF\xEE\x80\x80", 6},
      {"\xED\xA0\x80", 0},
      {"\xC3\xA9\xED\xBF\xBF", 2},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 8},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xF4\x90\x80\x80", 0},
      {"\xF5\x80\x80\x80", 0},
      {"\xF8\x88\x80\x80\x80", 0},
      {"abc\xFF", 3},
      {"\xE2\x82\xAC\x80", 3},
      {pad + "\xE2\x82", pad.size()},
      {pad + "\xF0\x9F\x98\x80" + pad, 2 * pad.size() + 4},
      {pad + "\xC3\xA9" + pad + "\xFE", 2 * pad.size() + 2},
  };
  for (const auto& [in, up_to] : cases) {
    // PrintToString escapes the input, which may hold a NUL or bytes that are not text.
    EXPECT_EQ(utf8::valid_up_to(in), up_to) << testing::PrintToString(in);
    EXPECT_EQ(utf8::valid(in), up_to == in.size()) << testing::PrintToString(in);
  }
}

TEST(Utf8, StepsAndScalars) {
  // Seven bytes: a whole euro sign at 0, a four-byte sequence missing its last byte at 3, and an
  // "a" at 6.
  const std::string text =
      "\xE2\x82\xAC\xF0\x9F\x98"
      "a";
  const utf8::Step euro = utf8::decode(text, 0);
  EXPECT_EQ(euro.code, U'\u20AC');
  EXPECT_EQ(euro.length, 3u);
  // decode reports the cut sequence as one invalid step of three bytes, so a caller adding the
  // length lands on the "a".
  const utf8::Step cut = utf8::decode(text, 3);
  EXPECT_EQ(cut.code, utf8::kInvalid);
  EXPECT_EQ(cut.length, 3u);

  // A walk by scalars takes one byte of an ill-formed sequence at a time.
  std::vector<char32_t> scalars;
  // The loop has no increment of its own: next_scalar takes i by reference and moves it on. The
  // cut sequence therefore yields three U+FFFD here, where decode gives a single step.
  for (std::size_t i = 0; i < text.size();) scalars.push_back(utf8::next_scalar(text, i));
  EXPECT_EQ(scalars, (std::vector<char32_t>{U'\u20AC', 0xFFFD, 0xFFFD, 0xFFFD, U'a'}));

  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8::append(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // DEL and the range ending at 0x9F count as controls; 0xA0, the no-break space, is the first
  // value past them.
  EXPECT_TRUE(utf8::is_control(0x7F));
  EXPECT_TRUE(utf8::is_control(0x9F));
  EXPECT_FALSE(utf8::is_control(0xA0));
}

TEST(Base64, OnlyTheCanonicalTextDecodes) {
  struct Case {
    const char* text;
    // nullopt means the text must be refused. An empty string is a success with no bytes, as for
    // the empty text.
    std::optional<std::string> bytes;
  };
  // "Zg==" and "Zh==" differ only in the four bits left over after the first byte. In "g" (32)
  // they are zero, in "h" (33) they are 0001, so only the first is canonical.
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"AP8=", std::string("\x00\xFF", 2)},
      {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-v", std::nullopt},
      // Groups before the last are decoded in a loop of their own.
      {"Zm9vYmFyYmF6", std::string("foobarbaz")},
      {"Zm9vYmFyYg==", std::string("foobarb")},
      {"Zm9vY\nFyYmF6", std::nullopt},
      {"Zm9vYmFy=mF6", std::nullopt},
      {"\xFFm9vYmFyYmF6", std::nullopt},
      {"Zm9vYmF_YmF6", std::nullopt},
      {"Zm9vZh==", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = base64::decode(c.text);
    // decode_in_place overwrites its argument, so it gets a copy and c.text stays whole for the
    // messages and the encode check.
    std::string in_place = c.text;
    const bool decoded_in_place = base64::decode_in_place(in_place);
    if (!c.bytes) {
      EXPECT_FALSE(decoded.has_value()) << c.text;
      EXPECT_FALSE(decoded_in_place) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    EXPECT_TRUE(decoded_in_place) << c.text;
    EXPECT_EQ(in_place, *c.bytes) << c.text;
    // Encoding must return the very same text, which ties each accepted text to its bytes in both
    // directions.
    EXPECT_EQ(base64::encode(*c.bytes), c.text);
  }
}

// Groups decoded apart take no padding at all, and the pieces of a text
// decoded in place one after the other give the bytes of the whole.
TEST(Base64, GroupsAndPiecesDecodeApart) {
  const struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},    {"Zm9v", std::string("foo")}, {"Zm9vYmFy", std::string("foobar")},
      {"Zg==", std::nullopt}, {"Zm8=", std::nullopt},       {"Zm9vZg==", std::nullopt},
      {"Zm9", std::nullopt},  {"Zm=v", std::nullopt},       {"Zm9vYmF-", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    const bool decoded = base64::decode_groups(text, text.data());
    EXPECT_EQ(decoded, c.bytes.has_value()) << c.text;
    if (decoded && c.bytes) {
      // decode_groups returns only success and leaves the string's length alone. "Zm9vYmFy"
      // becomes six bytes with two old characters behind them, so just the prefix is compared.
      EXPECT_EQ(text.substr(0, c.bytes->size()), *c.bytes) << c.text;
    }
  }

  std::string text = base64::encode(std::string("head and tail"));  // "aGVhZCBhbmQgdGFpbA=="
  // The head must go first. Its eight characters become bytes 0 to 5, while the tail's output
  // starts at 6 and overwrites characters 6 and 7, which the head still needs to read.
  ASSERT_TRUE(base64::decode_groups(std::string_view(text).substr(0, 8), text.data()));
  // The tail's twelve characters start at 8 and are written from 6, so output stays behind input.
  // The result is a count of bytes, here 7, making 13 with the head.
  const auto tail = base64::decode_to(std::string_view(text).substr(8), text.data() + 6);
  ASSERT_TRUE(tail);
  EXPECT_EQ(text.substr(0, 6 + *tail), "head and tail");
  // The part after the first eight characters has a valid length but opens with "=", and padding
  // may stand only at the very end.
  std::string refused = "aGVhZCBh=mQgdGFpbA==";
  EXPECT_FALSE(base64::decode_to(std::string_view(refused).substr(8), refused.data() + 6));
  // Nineteen characters do not make whole groups of four.
  EXPECT_FALSE(base64::decode_to("aGVhZCBhbmQgdGFpbA=", text.data()));
}

// Every byte value at every place of a group, and every length of tail.
TEST(Base64, EveryByteAndLengthRoundTrips) {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b ^ (round * 0x55));
  // 766, 767 and 768 bytes leave one, two and no bytes after the last full group of three, giving
  // two, one and no padding characters.
  for (std::size_t size : {bytes.size() - 2, bytes.size() - 1, bytes.size()}) {
    const std::string original = bytes.substr(0, size);
    std::string text = base64::encode(original);
    const auto decoded = base64::decode(text);
    ASSERT_TRUE(decoded.has_value()) << size;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), original) << size;
    ASSERT_TRUE(base64::decode_in_place(text)) << size;
    EXPECT_EQ(text, original) << size;
  }
}

// OpenSSL's encoder is the reference: every tail length, at sizes around
// the places where the grouped loop hands over to the tail.
TEST(Base64, EncodesAsOpenSsl) {
  std::string bytes(70000, '\0');
  // A fixed formula fills the buffer with varied bytes, so a failure repeats on every run.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 47, 48, 49, 65535, 65536, 65537, 70000}) {
    const std::string original = bytes.substr(0, size);
    // Four characters for each started group of three, plus one for the NUL that EVP_EncodeBlock
    // writes: size 4 needs 8 + 1. Its return value leaves the NUL out, so the resize below drops
    // it.
    std::string reference(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                  reinterpret_cast<const unsigned char*>(original.data()), static_cast<int>(size));
    reference.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(base64::encode(original), reference) << size;
    std::string url = reference;
    // The URL form is derived from the same reference by swapping two characters and dropping the
    // padding.
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(tarno::text::base64url::encode(original), url) << size;
  }
}

TEST(Base64Url, UnpaddedAndStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // "_-8" uses both characters of the URL alphabet, and their standard counterparts "+" and "/"
  // are refused. A lone "Z" carries six bits, too few for a byte; "Zm9" leaves two spare bits that
  // are not zero.
  const Case cases[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"_-8", std::string("\xFF\xEF", 2)},
      {"Zg==", std::nullopt},
      {"Zh", std::nullopt},
      {"Zm9", std::nullopt},
      {"Z", std::nullopt},
      {"Zm9vZ", std::nullopt},
      {"Zm+v", std::nullopt},
      {"Zm/v", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = tarno::text::base64url::decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(decoded.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    EXPECT_EQ(tarno::text::base64url::encode(*c.bytes), c.text);
  }
}

TEST(QuotePosix, QuotesForTheShell) {
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again.
  EXPECT_EQ(tarno::text::quote_posix("it's"), "'it'\\''s'");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(tarno::text::quote_posix(""), "''");
  EXPECT_EQ(tarno::text::quote_posix("a b*$(x)"), "'a b*$(x)'");
  EXPECT_EQ(tarno::text::quote_posix("''"), "''\\'''\\'''");
}

// HOME changes between the calls, so expand_path has to read it each time and not keep an earlier
// value.
TEST(ExpandPath, Tilde) {
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(tarno::text::expand_path("~"), "/home/ann");
  EXPECT_EQ(tarno::text::expand_path("~/src/x"), "/home/ann/src/x");
  // What follows "~/" is itself absolute here and replaces the home directory instead of being
  // joined to it.
  EXPECT_EQ(tarno::text::expand_path("~//abs"), "/abs");
  // Only "~" alone or before a slash, at the very start, is expanded; a user's name after it
  // leaves the path as it was.
  EXPECT_EQ(tarno::text::expand_path("~ann/x"), "~ann/x");
  EXPECT_EQ(tarno::text::expand_path("a/~/x"), "a/~/x");
  EXPECT_EQ(tarno::text::expand_path("/etc"), "/etc");
  ::unsetenv("HOME");
  EXPECT_EQ(tarno::text::expand_path("~"), "");
  // With no HOME the rest stays relative, and does not turn into "/x".
  EXPECT_EQ(tarno::text::expand_path("~/x"), "x");
}

}  // namespace
