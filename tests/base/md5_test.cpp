// The one-call MD5 against the published vectors, and against OpenSSL's over every length around
// the block and padding edges.
#include "base/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace qz::base {
namespace {

std::string hex(const Md5Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

TEST(Md5Test, PublishedVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hex(Md5(text)), want) << '"' << text << '"';
}

TEST(Md5Test, AgreesWithOpenSslOnEveryLengthAroundTheBlocks) {
  std::mt19937 rng(7);
  std::string text;
  for (size_t n = 0; n <= 300; ++n) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_TRUE(EVP_Digest(text.data(), text.size(), want, &len, EVP_md5(), nullptr));
    ASSERT_EQ(len, 16u);
    const Md5Digest got = Md5(text);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want)) << "length " << n;
    text += char(rng());
  }
}

}  // namespace
}  // namespace qz::base
