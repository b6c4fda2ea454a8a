/*
 * Checks bcrypt hashing: output shape and salt freshness, exact results for fixed settings against
 * published vectors, and a 72-byte password limit counted in bytes rather than characters.
 * libxcrypt's crypt_rn acts as an independent verifier, since hashing a password with a stored
 * hash as its setting must give that hash back.
 */
#include "cmd/velkit/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velkit {
namespace {

// The 64 characters of bcrypt's base64. Every character after the "$2a$10$" prefix must come from
// this set.
const std::string kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// libxcrypt's own check: hashing with a stored hash as the setting must give it back.
std::string CryptWith(const std::string& password, const std::string& setting) {
  // crypt_data is large, so it goes on the heap. A null result, which crypt_rn gives on failure,
  // becomes "", which never equals a hash.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  return out != nullptr ? out : "";
}

TEST(BcryptHash, WritesVersion2aCost10In60Characters) {
  auto hash = BcryptHash("correct horse", 10);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  // 60 characters: the 7-character prefix, 22 of salt and 31 of hash.
  ASSERT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_EQ(hash->find_first_not_of(kBcryptAlphabet, 7), std::string::npos) << *hash;
  // A standard verifier accepts it: the same password and the hash as setting
  // give the hash again; another password does not.
  EXPECT_EQ(CryptWith("correct horse", *hash), *hash);
  // A password differing in its last byte must not verify.
  EXPECT_NE(CryptWith("correct horsf", *hash), *hash);
}

TEST(BcryptHash, DrawsAFreshSaltEveryTime) {
  auto first = BcryptHash("same", 4);
  auto second = BcryptHash("same", 4);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Characters 7 to 28 are the salt, so two calls differ there and therefore in the whole hash.
  EXPECT_NE(first->substr(7, 22), second->substr(7, 22));
  EXPECT_NE(*first, *second);
}

struct Vector {
  std::string password;
  std::string setting;
  std::string hash;
};
void PrintTo(const Vector& c, std::ostream* os) { *os << ::testing::PrintToString(c.hash); }

class PublishedVectors : public ::testing::TestWithParam<Vector> {};

// With the salt fixed by the setting, the hash is deterministic and must match the published value
// exactly.
TEST_P(PublishedVectors, MatchThePublishedAlgorithm) {
  auto hash = BcryptHashWithSetting(GetParam().password, GetParam().setting);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(*hash, GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, PublishedVectors,
    ::testing::Values(
        Vector{"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
        Vector{"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
        Vector{"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
        // Bytes of 0x80 and above: the published algorithm, not a compatibility variant.
        Vector{"\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.",
               "$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"}));

TEST(BcryptHash, CountsTheLimitInBytes) {
  const std::string exactly72(72, 'x');
  // Exactly 72 bytes is accepted and verifies with libxcrypt.
  auto accepted = BcryptHash(exactly72, 4);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(CryptWith(exactly72, *accepted), *accepted);

  struct Refused {
    std::string password;
    const char* why;
  };
  const Refused refused[] = {
      {std::string(73, 'x'), "73 ASCII bytes"},
      // 25 characters, 75 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "\xe2\x82\xac";
         return s;
       }(),
       "multi-byte characters"},
  };
  for (const Refused& r : refused) {
    auto hash = BcryptHash(r.password, 10);
    ASSERT_FALSE(hash.has_value()) << r.why;
    EXPECT_EQ(hash.error().message(), "bcrypt: password length exceeds 72 bytes") << r.why;
  }
  // 36 two-byte characters are exactly 72 bytes.
  std::string two_byte;
  // 36 two-byte characters make 72 bytes, the largest length accepted.
  for (int i = 0; i < 36; ++i) two_byte += "\xc3\xa9";
  EXPECT_TRUE(BcryptHash(two_byte, 4).has_value());
}

// The empty password is hashed and verifies, not refused.
TEST(BcryptHash, HashesTheEmptyPassword) {
  auto hash = BcryptHash("", 4);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(CryptWith("", *hash), *hash);
}

}  // namespace
}  // namespace velkit
