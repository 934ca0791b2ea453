#include "update/bundle.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "update/archive.h"

namespace zorel_zorel_lib::update {
namespace {

using zorel_test::gzip;
using zorel_test::tar;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string unpacked(const std::string& archive, std::size_t max = std::size_t{1} << 30) {
  auto r = unpack_app_image(bytes(archive), max);
  return r ? *r : "error: " + r.error();
}

TEST(Bundle, TheProgramIsTakenOutOfACompressedArchive) {
  const std::string program(3000, 'p');
  EXPECT_TRUE(is_gzip(bytes(gzip("x"))));
  EXPECT_FALSE(is_gzip(bytes(program)));
  EXPECT_EQ(unpacked(gzip(tar({{"README", "hi"}, {"Zorel_1.1.0_amd64.AppImage", program}}))), program);
  EXPECT_EQ(unpacked(gzip(tar({{"zorel", program}}))), program);  // the only file
}

TEST(Bundle, DamagedOrAmbiguousArchivesAreRefused) {
  const std::string good = gzip(tar({{"Zorel.AppImage", std::string(5000, 'p')}}));
  struct Case {
    const char* name;
    std::string archive;
    std::size_t max;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2), 1u << 30},
      {"not gzip inside", std::string("\x1f\x8b") + "garbage", 1u << 30},
      {"two programs", gzip(tar({{"a.AppImage", "1"}, {"b.AppImage", "2"}})), 1u << 30},
      {"no program", gzip(tar({{"a", "1"}, {"b", "2"}})), 1u << 30},
      {"only a folder", gzip(tar({{"dir/", ""}}, '5')), 1u << 30},
      {"size past the end", gzip(tar({{"Zorel.AppImage", "xyz"}}).substr(0, 512 + 1)), 1u << 30},
      {"too large unpacked", good, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(unpacked(c.archive, c.max).rfind("error: ", 0), 0u) << c.name;
}

}  // namespace
}  // namespace zorel_zorel_lib::update
