#include "keldaron/auth/credential.hpp"

#include "tarno/testing/adb_server.hpp"
#include "tarno/text/base64.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

namespace keldaron::auth {
namespace {

// One key for the suite: generation takes a while.
const RsaAdbCredential& shared_key() {
  static auto key = RsaAdbCredential::generate("abc");
  return *key;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AdbKeyComment, Rule) {
  const std::pair<std::string, bool> table[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"host name \xc3\xa9", true},
      {"bad \xff utf8", false},
  };
  for (auto& [comment, ok] : table) EXPECT_EQ(validate_comment(comment), ok) << comment;
  std::string three;
  for (int i = 0; i < 43; ++i) three += "\xe2\x82\xac";
  EXPECT_EQ(three.size(), 129u);
  EXPECT_FALSE(validate_comment(three));
  auto refused = RsaAdbCredential::generate("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid ADB public-key comment");
}

TEST(RsaAdbCredential, SignsTheRawTokenAsASha1Digest) {
  const auto& key = shared_key();
  for (std::size_t n : {19, 21}) {
    auto r = key.sign_token(std::vector<std::uint8_t>(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid ADB authentication token length: expected 20, got " + std::to_string(n));
  }
  std::vector<std::uint8_t> token(20);
  for (int i = 0; i < 20; ++i) token[i] = std::uint8_t(i * 13);
  auto signature = key.sign_token(token);
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 256u);

  auto pem = key.to_pkcs8_pem();
  ASSERT_TRUE(pem);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  EXPECT_EQ(EVP_PKEY_verify(ctx, signature->data(), signature->size(), token.data(), token.size()), 1);
  token[0] ^= 1;
  EXPECT_NE(EVP_PKEY_verify(ctx, signature->data(), signature->size(), token.data(), token.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

TEST(RsaAdbCredential, PublicKeyPayloadIsTheKeyBlockInBase64) {
  auto payload = shared_key().public_key_payload();
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 705u);
  const std::string text(payload->begin(), payload->end());
  EXPECT_EQ(text[699], '=');
  EXPECT_NE(text[698], '=');
  EXPECT_EQ(text.substr(700), std::string(" abc") + '\0');
  auto block = tarno::text::base64::decode(text.substr(0, 700));
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 524u);
  const auto* b = block->data();
  EXPECT_EQ(le32(b), 64u);
  EXPECT_EQ(le32(b + 520), 65537u);
  EXPECT_EQ(std::uint32_t(le32(b + 4) * le32(b + 8)), 0xFFFFFFFFu);
}

TEST(RsaAdbCredential, Pkcs8PemRoundTrip) {
  auto pem = shared_key().to_pkcs8_pem();
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(pem->view().find('\r'), std::string_view::npos);
  auto again = RsaAdbCredential::from_pkcs8_pem(pem->view(), "other");
  ASSERT_TRUE(again);
  auto mine = again->public_key_payload();
  auto original = shared_key().public_key_payload();
  EXPECT_EQ(std::string(mine->begin(), mine->begin() + 700), std::string(original->begin(), original->begin() + 700));
  EXPECT_EQ(std::string(mine->begin() + 700, mine->end()), std::string(" other") + '\0');
  auto bad_comment = RsaAdbCredential::from_pkcs8_pem(pem->view(), "a\nb");
  ASSERT_FALSE(bad_comment);
  EXPECT_EQ(bad_comment.error().message(), "invalid ADB public-key comment");
}

TEST(RsaAdbCredential, RefusesOtherKeysAndTexts) {
  EVP_PKEY* big = EVP_RSA_gen(3072);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, big, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(len));
  // The same key in the older PKCS#1 form is not PKCS#8.
  BIO* legacy = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(legacy, big, nullptr, nullptr, 0, nullptr, nullptr);
  const long legacy_len = BIO_get_mem_data(legacy, &data);
  const std::string pkcs1(data, static_cast<std::size_t>(legacy_len));
  BIO_free(bio);
  BIO_free(legacy);
  EVP_PKEY_free(big);

  auto refused = RsaAdbCredential::from_pkcs8_pem(pem, "abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported RSA key size: expected 2048 bits, got 3072");

  for (const std::string& text : {std::string("not a key at all"), pkcs1}) {
    auto r = RsaAdbCredential::from_pkcs8_pem(text, "abc");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("PKCS#8 private-key operation failed: ")) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string_view("PKCS#8 private-key operation failed: ").size());
    EXPECT_TRUE(r.error().source());
  }
}

TEST(RsaAdbCredential, ReproducesTheAdbServersOwnPublicKey) {
  auto server = tarno::testing::AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  const std::string pem = read_file((*server)->key_path());
  const std::string pub = read_file((*server)->public_key_path());
  ASSERT_GE(pub.size(), 700u);
  auto key = RsaAdbCredential::from_pkcs8_pem(pem, "tarno");
  ASSERT_TRUE(key) << key.error().message();
  auto payload = key->public_key_payload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(payload->begin(), payload->begin() + 700), pub.substr(0, 700));
  EXPECT_EQ(pub[700], ' ');
}

}  // namespace
}  // namespace keldaron::auth
