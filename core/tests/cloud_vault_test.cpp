// The vault key wrapped under a password (Argon2id), the remembered key
// text and the signed update message, against the argon2 tool and Python's
// cryptography package.
#include <gtest/gtest.h>

#include "cloud_peer.hpp"
#include "tarno/core/cloud/labels.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/text/base64.hpp"

namespace {

using namespace tarno::core::cloud;
using tarno::cloud_test::hex;

// Wraps a fixed vault key under a password, opens it again, and checks the text forms and signed
// messages built around it. Sealing fills in the format it is given, and opening needs the same
// password, generation and format, so the tests change one of these at a time. The update tests
// build a message from the envelope, then sign it with a key derived from the vault key. Two tests
// compare results with outside programs and skip when those are not installed.
const std::string kPassword = "correct horse battery";
const Uuid kGeneration = *Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc964ff");
const Uuid kEpoch = *Uuid::parse("1b4e28ba-2fa1-4d2d-883f-0016d3cca427");

// Gives a repeatable key: byte i is the seed xor i * 13, cut to eight bits. Seed 3 starts 3, 14,
// 25, and the cast matters from i = 20 on, where the product passes 255.
Key key_of(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.bytes[i] = std::uint8_t(seed ^ (i * 13));
  return k;
}

TEST(CloudVault, AadIsLabelZeroGenerationAndFormatBytes) {
  VaultFormat format;
  format.salt.fill(0x5a);
  const auto aad = vault_aad(kGeneration, format);
  // 23 label bytes, one zero byte, 16 generation bytes and 33 format bytes make 73, which is where
  // the offsets 23, 24 and 40 below come from.
  EXPECT_EQ(aad.size(), 73u);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 23), VAULT_ENVELOPE_AAD);
  EXPECT_EQ(aad[23], 0);
  EXPECT_EQ(hex(std::span(aad).subspan(24, 16)), "6f9619ff8b864d01b42d00c04fc964ff");
  const auto bytes = format.authenticated_bytes();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), aad.begin() + 40));
}

TEST(CloudVault, PasswordLengthsAreCountedInBytes) {
  VaultFormat format;
  struct Case {
    std::string password;
    bool taken;
  };
  // The lengths sit on both sides of each limit. The last password has six characters but twelve
  // bytes, so a count of characters would refuse it.
  const Case cases[] = {
      {std::string(11, 'p'), false},
      {std::string(1025, 'p'), false},
      {std::string(12, 'p'), true},
      {std::string(1024, 'p'), true},
      {"éééééé", true},  // six two-byte characters
  };
  for (const auto& c : cases) {
    auto key = derive_wrapping_key(c.password, format);
    EXPECT_EQ(key.has_value(), c.taken) << c.password.size();
    if (!c.taken) {
      EXPECT_EQ(key.error(), "Use a vault password of 12 to 1024 bytes");
    }
  }
  // The password here has an accepted length, so the refusal can only come from the settings.
  VaultFormat unsupported;
  unsupported.iterations = 7;
  EXPECT_EQ(derive_wrapping_key(kPassword, unsupported).error(), "Unsupported Tarno vault format or KDF settings");
}

TEST(CloudVault, WrapTwiceOpenBothAndRefuseWhatWasChanged) {
  const Key key = key_of(3);
  // Both formats start out equal. Sealing writes into the one it is given, so afterwards the salts
  // differ and the caller's format matches the one in the envelope.
  VaultFormat first, second;
  auto a = seal_vault(kPassword, kGeneration, key, first);
  auto b = seal_vault(kPassword, kGeneration, key, second);
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
  EXPECT_NE(first.salt, second.salt);
  EXPECT_EQ(a->format, first);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->nonce.size(), 59u);
  // The 43-character key text and its tag.
  EXPECT_EQ(tarno::text::base64url::decode(a->ciphertext)->size(), 43u + 16u);
  for (const auto* envelope : {&*a, &*b}) {
    auto opened = open_vault(*envelope, kPassword, kGeneration);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, key);
  }

  // A wrong password, another generation and a changed format all give this one text, so a caller
  // cannot tell from it which input was wrong.
  const std::string unlock = "Could not unlock the Tarno vault";
  EXPECT_EQ(open_vault(*a, "wrong password!", kGeneration).error(), unlock);
  EXPECT_EQ(open_vault(*a, kPassword, kEpoch).error(), unlock);
  VaultEnvelope salted = *a;
  // One flipped salt bit derives a different wrapping key, so the ciphertext no longer
  // authenticates.
  salted.format->salt[0] ^= 1;
  EXPECT_EQ(open_vault(salted, kPassword, kGeneration).error(), unlock);
  VaultEnvelope more_memory = *a;
  // One more than the default of 65,536 KiB. It ends in the unlock error, not in the settings
  // error that an unsupported version gets below.
  more_memory.format->memory_kib = 65'537;
  EXPECT_EQ(open_vault(more_memory, kPassword, kGeneration).error(), unlock);
  VaultEnvelope none = *a;
  // The password is also too short here, yet the error names the format: a missing format is
  // refused before the password length matters.
  none.format.reset();
  EXPECT_EQ(open_vault(none, "short", kGeneration).error(), "Unsupported Tarno vault format");
  VaultEnvelope old_version = *a;
  old_version.format->version = 2;
  EXPECT_EQ(open_vault(old_version, kPassword, kGeneration).error(), "Unsupported Tarno vault format or KDF settings");
}

TEST(CloudVault, KeyTextsOfOtherLengthsOrWithPaddingAreRefused) {
  const Key key = key_of(8);
  const std::string text = encode_vault_key(key);
  // 32 bytes are 256 bits, which take 43 base64url characters without padding.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(*decode_vault_key(text), key);
  // 31 and 33 bytes are valid base64url but one byte off the key size, so the length check refuses
  // them, not the decoder.
  EXPECT_EQ(decode_vault_key(tarno::text::base64url::encode(tarno::Bytes(31, 1))).error(), "Invalid local vault key");
  EXPECT_EQ(decode_vault_key(tarno::text::base64url::encode(tarno::Bytes(33, 1))).error(), "Invalid local vault key");
  // 61 is the character code of the equals sign, and offset 43 is the place just after the key
  // text. Padding is refused by the decoder itself, with its own message.
  EXPECT_EQ(decode_vault_key(text + "=").error(), "Invalid symbol 61, offset 43.");
}

TEST(CloudVault, TheArgon2ToolDerivesTheSameWrappingKey) {
  tarno::testing::TempDir dir;
  if (!tarno::cloud_test::run(dir, "command -v argon2")) GTEST_SKIP() << "the argon2 tool is not installed";
  VaultFormat format;
  // The tool takes the salt as a command-line argument, so it has to be printable, and it must be
  // exactly 16 characters to fill the salt array.
  const std::string salt = "printable-salt16";
  std::copy(salt.begin(), salt.end(), format.salt.begin());
  auto ours = derive_wrapping_key(kPassword, format);
  ASSERT_TRUE(ours);
  // The tool reads -m as a power of two, so 16 means 65,536 KiB. With three passes, one lane, 32
  // output bytes and raw hex output, these must equal the default format's settings.
  auto theirs = tarno::cloud_test::run(dir, "argon2 " + salt + " -id -m 16 -t 3 -p 1 -l 32 -r", kPassword);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(hex(ours->bytes), *theirs);
}

std::size_t line_feeds(std::string_view s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(CloudVault, AuthorizationMessageWithAndWithoutFormat) {
  tarno::protocol::sync::UpdateVault update{kGeneration, kEpoch, 41, {"NONCE", "CIPHER", std::nullopt}, "PUB", ""};
  const std::string v1 = authorization_message(update);
  // Seven fields joined by six line feeds, with none at the end. The public key is one of the
  // fields, the signature is not.
  EXPECT_EQ(line_feeds(v1), 6u);
  EXPECT_EQ(
      v1, std::string(VAULT_UPDATE_V1) + "\n" + kGeneration.text() + "\n" + kEpoch.text() + "\n41\nPUB\nNONCE\nCIPHER");

  update.envelope.format = VaultFormat{};
  const std::string v3 = authorization_message(update);
  EXPECT_EQ(v3.rfind(VAULT_UPDATE_V3, 0), 0u);
  const auto bytes = update.envelope.format->authenticated_bytes();
  // The last 34 characters are one line feed and the 33 raw format bytes.
  EXPECT_EQ(v3.substr(v3.size() - 34), "\n" + std::string(bytes.begin(), bytes.end()));
  // A zero salt adds no line feed of its own.
  EXPECT_EQ(line_feeds(v3), 7u);
}

// Arguments are the vault key in hex, public key, signature and message in hex. The signing seed
// is a hash of a label, a zero byte and the vault key, so neither password nor envelope affects
// it. The script restores the base64 padding first, and prints ok only when the derived public key
// matches and the signature verifies; otherwise it raises.
constexpr std::string_view kPythonVerify = R"(
import base64, hashlib, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives import serialization

def b64d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))

key, pub, sig, message = bytes.fromhex(sys.argv[1]), b64d(sys.argv[2]), b64d(sys.argv[3]), bytes.fromhex(sys.argv[4])
seed = hashlib.sha256(b"tarno-vault-update-signing-v1" + b"\0" + key).digest()
derived = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
assert derived == pub, "public key"
Ed25519PublicKey.from_public_bytes(pub).verify(sig, message)
print("ok")
)";

TEST(CloudVault, SignedUpdatesVerifyInPython) {
  tarno::testing::TempDir dir;
  if (!tarno::cloud_test::have_python_cryptography(dir)) GTEST_SKIP() << "python3-cryptography is not installed";
  const Key key = key_of(77);
  VaultFormat format;
  auto envelope = seal_vault(kPassword, kGeneration, key, format);
  ASSERT_TRUE(envelope);
  tarno::protocol::sync::UpdateVault update{kGeneration, kEpoch, 6, *envelope, "", ""};
  ASSERT_TRUE(sign_update(update, key));
  // 43 and 86 characters are the unpadded base64url lengths of a 32-byte public key and a 64-byte
  // signature.
  EXPECT_EQ(update.public_key.size(), 43u);
  EXPECT_EQ(update.signature.size(), 86u);
  // Built after signing, because signing fills in the public key and the message contains it.
  const std::string message = authorization_message(update);
  auto verified = tarno::cloud_test::python(dir, kPythonVerify,
                                            {hex(key.bytes), update.public_key, update.signature, hex(message)});
  EXPECT_EQ(verified, std::optional<std::string>("ok"));

  // Another password (same vault key) keeps the signing key.
  VaultFormat again;
  auto rewrapped = seal_vault("another long password", kGeneration, key, again);
  ASSERT_TRUE(rewrapped);
  tarno::protocol::sync::UpdateVault second{kGeneration, kEpoch, 7, *rewrapped, "", ""};
  ASSERT_TRUE(sign_update(second, key));
  EXPECT_EQ(second.public_key, update.public_key);
  // A changed message no longer verifies.
  EXPECT_FALSE(tarno::cloud_test::python(dir, kPythonVerify,
                                         {hex(key.bytes), update.public_key, update.signature, hex(message + "x")}));
}

}  // namespace
