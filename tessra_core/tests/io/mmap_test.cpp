#include "tessra_core/io/mmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ScratchDirTest {
 protected:
  MappedFileTest() : ScratchDirTest("mmap") {}
};

TEST_F(MappedFileTest, MapsTheWholeFile) {
  std::vector<uint8_t> bytes(10000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  auto m = ok(MappedFile::open(write("data", bytes)));
  ASSERT_EQ(m.size(), bytes.size());
  EXPECT_EQ(m.span().data(), m.data());
  EXPECT_EQ(std::vector<uint8_t>(m.span().begin(), m.span().end()), bytes);
}

TEST_F(MappedFileTest, EmptyFileHasNoBytes) {
  auto m = ok(MappedFile::open(write("empty", {})));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_TRUE(m.span().empty());
}

TEST_F(MappedFileTest, FailuresAreIoErrorsWithThePath) {
  const fs::path missing = dir_ / "missing.gguf";
  auto r = MappedFile::open(missing);
  ASSERT_FALSE(r);
  const auto* with_path = r.error().get_if<Error::WithPath>();
  ASSERT_NE(with_path, nullptr);
  EXPECT_EQ(with_path->path, missing.string());
  EXPECT_EQ(with_path->inner.kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), "path: \"" + missing.string() + "\" No such file or directory");

  auto d = MappedFile::open(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "path: \"" + dir_.string() + "\" Is a directory");
}

TEST_F(MappedFileTest, MovesTransferTheMapping) {
  MappedFile a = ok(MappedFile::open(write("a", {1, 2, 3})));
  const uint8_t* p = a.data();
  MappedFile moved(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(moved.data(), p);
  EXPECT_EQ(moved.size(), 3u);

  MappedFile b = ok(MappedFile::open(write("b", {4, 5})));
  moved = std::move(b);  // releases the first mapping
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.span()[1], 5);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

TEST_F(MappedFileTest, MappingOutlivesTheFileName) {
  const fs::path p = write("gone", {9, 8, 7});
  MappedFile m = ok(MappedFile::open(p));
  fs::remove(p);
  EXPECT_EQ(m.span()[2], 7);
}

}  // namespace
}  // namespace tessra_core
