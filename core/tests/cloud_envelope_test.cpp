// Sealed envelopes and the primitives under them, against the RFC vectors
// and against Python's cryptography package as an independent peer.
#include <gtest/gtest.h>

#include "cloud_peer.hpp"
#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/labels.hpp"
#include "tarno/text/base64.hpp"

namespace {

using namespace tarno::core::cloud;
using tarno::cloud_test::hex;
using tarno::cloud_test::unhex;

// Builds a repeatable key whose byte i is seed + 7 * i, cut to eight bits: seed 1 gives 1, 8, 15
// and so on. Two different seeds differ in every byte.
Key key_of(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.bytes[i] = std::uint8_t(seed + i * 7);
  return k;
}

// One text covers a wrong key, a wrong AAD, altered data and a ciphertext too short to hold a tag,
// so the caller cannot tell these apart.
const std::string kUnlock = "Could not unlock the Tarno vault";

// The item id label is hashed into every id and the key info enters every envelope key. Changing
// either would give existing records other ids or keys, and the Python programs below spell both
// out separately.
TEST(CloudLabels, BytesArePinned) {
  EXPECT_EQ(kItemIdLabel, "tarno-sync-object-v1");
  EXPECT_EQ(ENVELOPE_KEY_INFO, "tarno-envelope-key-v1-aes256");
  EXPECT_EQ(VAULT_ENVELOPE_AAD, "tarno-vault-envelope-v3");
  EXPECT_EQ(VAULT_UPDATE_V3, "tarno-vault-update-v3");
  EXPECT_EQ(VAULT_UPDATE_V1, "tarno-vault-update-v1");
  EXPECT_EQ(VAULT_UPDATE_SIGNING, "tarno-vault-update-signing-v1");
}

TEST(CloudCrypto, Rfc5869TestCase1) {
  const auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = unhex("000102030405060708090a0b0c");
  const auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes need more than one 32-byte SHA-256 block, so the vector also covers the chaining into
  // a second block and its cut to 10 bytes.
  std::array<std::uint8_t, 42> okm{};
  ASSERT_TRUE(crypto::hkdf_sha256(ikm, salt, info, okm));
  EXPECT_EQ(hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(CloudCrypto, Rfc8032Test1) {
  const auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::array<std::uint8_t, 32> pub{};
  ASSERT_TRUE(crypto::ed25519_public_key(std::span<const std::uint8_t, 32>(seed.data(), 32), pub));
  EXPECT_EQ(hex(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::array<std::uint8_t, 64> sig{};
  // The message of this vector is empty, hence the empty span both here and in the verify calls.
  ASSERT_TRUE(crypto::ed25519_sign(std::span<const std::uint8_t, 32>(seed.data(), 32), {}, sig));
  EXPECT_EQ(
      hex(sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519_verify(pub, {}, sig));
  // A single flipped bit, e5 to e4 in the first byte, has to be enough to fail verification.
  sig[0] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(pub, {}, sig));
}

TEST(CloudEnvelope, SealShapesAndRoundTrip) {
  const Key key = key_of(1);
  const auto aad = item_id_bytes("identities", "a");
  auto empty = Envelope::seal_with_aad(key, aad, "");
  ASSERT_TRUE(empty) << empty.error();
  // The nonce field holds 44 bytes: a 32-byte HKDF salt and a 12-byte AES-GCM nonce. Unpadded
  // base64 turns 14 full triples into 56 symbols and the 2 bytes left over into 3, giving 59.
  EXPECT_EQ(empty->nonce.size(), 59u);
  // An empty plaintext leaves just the 16-byte tag: 5 triples make 20 symbols and the last byte
  // makes 2.
  EXPECT_EQ(empty->ciphertext.size(), 22u);
  auto opened = empty->open_with_aad(key, aad);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), "");

  auto a = Envelope::seal_with_aad(key, aad, "secret text");
  auto b = Envelope::seal_with_aad(key, aad, "secret text");
  ASSERT_TRUE(a && b);
  // Each seal draws fresh random bytes, so equal plaintexts under one key and AAD still give
  // different envelopes.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->open_with_aad(key, aad)->view(), "secret text");
  EXPECT_EQ(b->open_with_aad(key, aad)->view(), "secret text");
  // Pins the key order and the absence of whitespace, not merely that the record can be read back.
  EXPECT_EQ(tarno::json::write(*a), R"({"nonce":")" + a->nonce + R"(","ciphertext":")" + a->ciphertext + "\"}");
}

TEST(CloudEnvelope, RefusalsAndTheirTexts) {
  const Key key = key_of(9);
  const auto aad = item_id_bytes("identities", "a");
  auto sealed = Envelope::seal_with_aad(key, aad, "hunter2 hunter2");
  ASSERT_TRUE(sealed);
  // Reduces a result to one string, so success and each refusal can be compared in the same way.
  // The envelope is taken by value and the sealed original stays intact.
  auto open = [&](Envelope e, const Key& k, tarno::ByteView with) {
    auto r = e.open_with_aad(k, with);
    return r ? std::string("opened") : r.error();
  };
  const auto random = *tarno::text::base64url::decode(sealed->nonce);
  // Gives well-formed base64 of the wrong length: 43 drops the last random byte and 45 appends a
  // 7. Decoding succeeds, so the length check is what refuses it.
  auto nonce_of = [&](std::size_t n) {
    tarno::Bytes b(random.begin(), random.end());
    b.resize(n, 7);
    return tarno::text::base64url::encode(b);
  };
  auto with_nonce = [&](std::string n) { return Envelope{std::move(n), sealed->ciphertext}; };
  auto with_ct = [&](std::string c) { return Envelope{sealed->nonce, std::move(c)}; };
  auto flip_last = [](std::string s) {
    // Stays canonical: the last symbol keeps its spare bits at zero.
    const auto pos = s.size() / 2;
    // Changes the middle symbol, index 29 of a 59-symbol nonce. An 'A' becomes 'B' and anything
    // else becomes 'A', so the text is certain to differ.
    s[pos] = s[pos] == 'A' ? 'B' : 'A';
    return s;
  };

  EXPECT_EQ(open(*sealed, key, aad), "opened");
  EXPECT_EQ(open(with_nonce(nonce_of(43)), key, aad), "Unsupported Tarno encrypted record format");
  EXPECT_EQ(open(with_nonce(nonce_of(45)), key, aad), "Unsupported Tarno encrypted record format");
  // Padding is refused, not skipped. The 59 valid symbols occupy offsets 0 to 58, so the '=' (code
  // 61) is reported at 59.
  EXPECT_EQ(open(with_nonce(sealed->nonce + "="), key, aad), "Invalid symbol 61, offset 59.");
  EXPECT_EQ(open(with_ct(sealed->ciphertext + "=="), key, aad).rfind("Invalid ", 0), 0u);
  std::string plus = sealed->nonce;
  // '+' and '/' belong to the standard base64 alphabet; the URL-safe one uses '-' and '_' instead.
  // The error names the character code and its offset.
  plus[3] = '+';
  EXPECT_EQ(open(with_nonce(plus), key, aad), "Invalid symbol 43, offset 3.");
  std::string slash = sealed->ciphertext;
  slash[0] = '/';
  EXPECT_EQ(open(with_ct(slash), key, aad), "Invalid symbol 47, offset 0.");
  EXPECT_EQ(open(with_nonce(flip_last(sealed->nonce)), key, aad), kUnlock);
  EXPECT_EQ(open(with_ct(flip_last(sealed->ciphertext)), key, aad), kUnlock);
  // 15 bytes cannot hold the 16-byte tag, while 16 bytes are a tag with no data behind it. Both
  // must end in the same text as a failed authentication.
  EXPECT_EQ(open(with_ct(tarno::text::base64url::encode(tarno::Bytes(15, 1))), key, aad), kUnlock);
  EXPECT_EQ(open(with_ct(tarno::text::base64url::encode(tarno::Bytes(16, 1))), key, aad), kUnlock);
  EXPECT_EQ(open(*sealed, key_of(10), aad), kUnlock);
  const auto other = item_id_bytes("identities", "b");
  // The AAD ties an envelope to its record, so moving it from identity "a" to "b" makes it
  // unreadable even under the right key.
  EXPECT_EQ(open(*sealed, key, other), kUnlock);
  EXPECT_EQ(open(*sealed, key, {}), kUnlock);

  // A plaintext that is not UTF-8 is refused after it authenticates.
  auto binary = Envelope::seal_with_aad(key, aad, std::string_view("\xff\xfe", 2));
  ASSERT_TRUE(binary);
  // Only the start is compared, which leaves the rest of the decoder's message free to change.
  EXPECT_EQ(open(*binary, key, aad).rfind("invalid utf-8", 0), 0u);
}

TEST(CloudEnvelope, EnvelopeRecordRefusesUnknownKeysAndReadsTheArrayForm) {
  auto bad = tarno::json::read_text<Envelope>(R"({"nonce":"a","ciphertext":"b","x":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown field `x`, expected `nonce` or `ciphertext`");
  // The array form is positional, nonce first, and must have both elements.
  EXPECT_EQ(tarno::json::read_text<Envelope>(R"(["a"])").error(),
            "invalid length 1, expected struct Envelope with 2 elements");
  EXPECT_EQ(tarno::json::read_text<Envelope>("3").error(), "invalid type: integer `3`, expected struct Envelope");
  EXPECT_EQ(tarno::json::read_text<Envelope>(R"(["a","b"])")->ciphertext, "b");
}

// An independent peer for the envelope format. Both modes take the key and AAD in hex; "open" then
// takes the two base64 fields and prints the plaintext in hex, while "seal" takes the plaintext in
// hex and prints the two fields separated by a space. The first 32 bytes of the nonce field salt
// the key derivation and the other 12 are the AES-GCM nonce, a split the C++ side has to share.
// b64d puts back the padding the fields lack, one '=' for 59 symbols.
constexpr std::string_view kPythonEnvelopes = R"(
import base64, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
import os

INFO = b"tarno-envelope-key-v1-aes256"

def b64d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))

def b64e(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def aes_key(key, salt):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=INFO).derive(key)

mode, key, aad = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
if mode == "open":
    r = b64d(sys.argv[4])
    plain = AESGCM(aes_key(key, r[:32])).decrypt(r[32:44], b64d(sys.argv[5]), aad)
    print(plain.hex())
else:
    r = os.urandom(44)
    ct = AESGCM(aes_key(key, r[:32])).encrypt(r[32:44], bytes.fromhex(sys.argv[4]), aad)
    print(b64e(r) + " " + b64e(ct))
)";

TEST(CloudEnvelope, PythonOpensOursAndSealsOnesWeOpen) {
  tarno::testing::TempDir dir;
  if (!tarno::cloud_test::have_python_cryptography(dir)) GTEST_SKIP() << "python3-cryptography is not installed";
  const Key key = key_of(42);
  const auto aad = item_id_bytes("database_profiles", "p-1");
  // The non-ASCII letters check that both sides treat the text as UTF-8 bytes; it crosses the
  // command line in hex.
  const std::string plain = "pa55word with ünïcode";
  auto sealed = Envelope::seal_with_aad(key, aad, plain);
  ASSERT_TRUE(sealed);
  auto opened = tarno::cloud_test::python(dir, kPythonEnvelopes,
                                          {"open", hex(key.bytes), hex(aad), sealed->nonce, sealed->ciphertext});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, hex(plain));
  // Python refuses it under the AAD of another record.
  EXPECT_FALSE(tarno::cloud_test::python(
      dir, kPythonEnvelopes,
      {"open", hex(key.bytes), hex(item_id_bytes("database_profiles", "p-2")), sealed->nonce, sealed->ciphertext}));

  auto theirs = tarno::cloud_test::python(dir, kPythonEnvelopes, {"seal", hex(key.bytes), hex(aad), hex(plain)});
  ASSERT_TRUE(theirs);
  // The space is not a base64url symbol, so the first one found ends the nonce field.
  const auto space = theirs->find(' ');
  const Envelope from_python{theirs->substr(0, space), theirs->substr(space + 1)};
  EXPECT_EQ(from_python.nonce.size(), 59u);
  auto ours = from_python.open_with_aad(key, aad);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->view(), plain);
}

TEST(CloudItemId, MatchesHashlibAndKeepsDigestBytes) {
  tarno::testing::TempDir dir;
  // The cases cover one local id under two kinds, an empty local id and non-ASCII text.
  const std::pair<std::string, std::string> cases[] = {
      {"hosts", "4f1c"}, {"groups", "4f1c"}, {"known_hosts", ""}, {"identities", "Ünï code"}};
  for (const auto& [kind, local] : cases) {
    const std::string program =
        "import hashlib,sys\n"
        "d=hashlib.sha256(b'tarno-sync-object-v1'+b'\\0'+sys.argv[1].encode()+b'\\0'+sys.argv[2].encode()).digest()\n"
        "print(d[:16].hex())\n";
    auto expected = tarno::cloud_test::python(dir, program, {kind, local});
    ASSERT_TRUE(expected);
    // All 16 bytes must equal the start of the digest, so no UUID version or variant bits may be
    // written over them. The zero bytes in the hashed text keep kind and local id apart: without
    // them "ab" with "c" would hash like "a" with "bc".
    EXPECT_EQ(hex(item_id(kind, local).bytes), *expected) << kind << "/" << local;
  }
  EXPECT_NE(item_id("hosts", "x"), item_id("groups", "x"));
  // The text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(item_id("hosts", "x").text().size(), 36u);
}

}  // namespace
