// Whether this process has a page mapped in memory right now, read from
// /proc/self/pagemap. mincore() cannot tell: for a file mapping it reports the
// page cache, which keeps a page this process has given back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace tessra_core {

inline bool page_present(const void* addr) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t entry = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr) / page * sizeof(entry));
  const ssize_t got = ::pread(fd, &entry, sizeof(entry), at);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof(entry)) && (entry >> 63) != 0;
}

inline std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace tessra_core
