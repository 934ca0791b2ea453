#include "pipeline/sampling/image_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace corrin_core::pipeline {
namespace {

using testing::unwrap;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(bytes(in)), out) << in;
}

uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  uint32_t crc;
};

std::vector<Chunk> chunks_of(const std::vector<uint8_t>& png) {
  std::vector<Chunk> out;
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const uint32_t len = be32(png, pos);
    Chunk c{std::string(png.begin() + pos + 4, png.begin() + pos + 8),
            std::vector<uint8_t>(png.begin() + pos + 8, png.begin() + pos + 8 + len), be32(png, pos + 8 + len)};
    out.push_back(std::move(c));
    pos += 12 + len;
  }
  EXPECT_EQ(pos, png.size());
  return out;
}

TEST(Png, LayoutAndPixelsOfAnRgbImage) {
  DecodedImage img{3, 2, 3, {}};
  for (uint8_t i = 0; i < 18; ++i) img.pixels.push_back(static_cast<uint8_t>(i * 13));
  const auto png = unwrap(encode_png(img));
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  const auto chunks = chunks_of(png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{0, 0, 0, 3, 0, 0, 0, 2, 8, 2, 0, 0, 0}));
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_EQ(chunks[2].crc, 0xAE426082u);  // the fixed CRC of an empty IEND

  // IDAT: zlib header, one stored block of the filtered rows, Adler-32.
  const auto& z = chunks[1].data;
  std::vector<uint8_t> rows;
  for (int y = 0; y < 2; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), img.pixels.begin() + y * 9, img.pixels.begin() + y * 9 + 9);
  }
  ASSERT_EQ(z.size(), 2 + 5 + rows.size() + 4);
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
  EXPECT_EQ(z[2], 1);  // final stored block
  EXPECT_EQ(z[3] | z[4] << 8, static_cast<int>(rows.size()));
  EXPECT_EQ((z[5] | z[6] << 8) ^ 0xFFFF, static_cast<int>(rows.size()));
  EXPECT_EQ(std::vector<uint8_t>(z.begin() + 7, z.end() - 4), rows);
  uint32_t a = 1, b = 0;
  for (uint8_t v : rows) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(be32(z, z.size() - 4), b << 16 | a);
}

TEST(Png, LargeImagesSpanSeveralStoredBlocks) {
  DecodedImage img{300, 300, 1, std::vector<uint8_t>(90000, 7)};
  const auto chunks = chunks_of(unwrap(encode_png(img)));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].data[9], 0);  // grey
  const auto& z = chunks[1].data;
  EXPECT_EQ(z[2], 0);  // the first block is not the last
  EXPECT_EQ(z[3] | z[4] << 8, 65535);
}

TEST(Png, RefusesInconsistentImages) {
  EXPECT_FALSE(encode_png(DecodedImage{2, 2, 3, std::vector<uint8_t>(11)}));
  EXPECT_FALSE(encode_png(DecodedImage{2, 2, 5, std::vector<uint8_t>(20)}));
  EXPECT_FALSE(encode_png(DecodedImage{0, 2, 3, {}}));
}

}  // namespace
}  // namespace corrin_core::pipeline
