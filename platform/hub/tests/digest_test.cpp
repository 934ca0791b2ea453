#include "hub/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DigestTest, KnownValues) {
  EXPECT_EQ(hub::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hub::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  hub::Digest sha1(hub::Digest::Algorithm::Sha1);
  sha1.update(std::string_view("abc"));
  EXPECT_EQ(sha1.hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(DigestTest, BackgroundDigestMatchesAcrossBufferBoundaries) {
  // Over two of the worker's buffers, fed in uneven pieces.
  std::string data(9u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  hub::BackgroundDigest bg{hub::Digest(hub::Digest::Algorithm::Sha256)};
  size_t at = 0, step = 1;
  while (at < data.size()) {
    size_t n = std::min(step, data.size() - at);
    bg.update(std::span<const char>(data.data() + at, n));
    at += n;
    step = step * 3 + 7;
    if (step > (3u << 20)) step = 5;
  }
  EXPECT_EQ(bg.hex(), hub::sha256_hex(data));
  EXPECT_EQ(bg.hex(), hub::sha256_hex(data));  // asking twice gives the same answer
}

}  // namespace
