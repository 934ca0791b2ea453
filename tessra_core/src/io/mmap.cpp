#include "tessra_core/io/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessra_core {
namespace {

// Closes the descriptor on every path out of open().
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto fail = [&](int err) { return tl::unexpected(Error::io_errno(err).with_path(path)); };

  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(errno);

  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // A pipe or device has no fixed length to map.
  if (!S_ISREG(st.st_mode)) return fail(ENODEV);

  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return MappedFile();  // mmap refuses a zero length

  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (p == MAP_FAILED) return fail(errno);
  return MappedFile(static_cast<const uint8_t*>(p), size);
}

std::size_t MappedFile::release_pages(std::span<const uint8_t> range) const noexcept {
  if (data_ == nullptr || range.empty()) return 0;
  const auto base = reinterpret_cast<uintptr_t>(data_);
  const auto lo = reinterpret_cast<uintptr_t>(range.data());
  if (lo < base || lo - base > size_ || size_ - (lo - base) < range.size()) return 0;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return 0;
  const auto page = static_cast<uintptr_t>(page_size);
  const uintptr_t first = (lo + page - 1) / page * page;
  const uintptr_t last = (lo + range.size()) / page * page;
  if (first >= last) return 0;
  // The mapping is private and read-only, so no page of it was ever copied on
  // write: dropping one loses nothing, and the next read fills it again from
  // the page cache or the file. MADV_PAGEOUT would also evict the page cache,
  // which is not this process's memory and may serve a later read.
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return 0;
  return last - first;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tessra_core
