#include "tessra_core/io/mmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "resident_pages.h"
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

TEST_F(MappedFileTest, ReleasesOnlyWholePagesInsideTheRange) {
  const std::size_t ps = page_size();
  std::vector<uint8_t> bytes(6 * ps);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  const MappedFile m = ok(MappedFile::open(write("pages", bytes)));
  const uint8_t* d = m.data();
  struct Case {
    const char* name;
    std::size_t begin, end;            // byte range, from the mapping's start
    std::size_t released;              // bytes given back
    std::vector<std::size_t> dropped;  // pages no longer present
  };
  const Case cases[] = {
      {"interior of a misaligned range", ps / 2, 4 * ps + 10, 3 * ps, {1, 2, 3}},
      {"aligned range", ps, 3 * ps, 2 * ps, {1, 2}},
      {"whole mapping", 0, 6 * ps, 6 * ps, {0, 1, 2, 3, 4, 5}},
      {"less than a page", ps + 1, 2 * ps - 1, 0, {}},
      {"straddling one boundary", ps / 2, ps + ps / 2, 0, {}},
      {"empty", 2 * ps, 2 * ps, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volatile uint8_t sink = 0;
    for (std::size_t i = 0; i < m.size(); i += ps) sink = sink + d[i];
    for (std::size_t p = 0; p < 6; ++p) ASSERT_TRUE(page_present(d + p * ps)) << p;
    EXPECT_EQ(m.release_pages({d + c.begin, c.end - c.begin}), c.released);
    for (std::size_t p = 0; p < 6; ++p) {
      const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), p) != c.dropped.end();
      EXPECT_EQ(page_present(d + p * ps), !dropped) << "page " << p;
    }
    // Released pages read back the file's bytes.
    EXPECT_EQ(std::vector<uint8_t>(m.span().begin(), m.span().end()), bytes);
  }

  // A range outside this mapping is left alone, even a heap buffer.
  std::vector<uint8_t> heap(4 * ps, 1);
  EXPECT_EQ(m.release_pages(heap), 0u);
  EXPECT_EQ(m.release_pages({d + ps, 6 * ps}), 0u);  // runs past the end
  EXPECT_EQ(heap, std::vector<uint8_t>(4 * ps, 1));
  EXPECT_EQ(MappedFile().release_pages(heap), 0u);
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
