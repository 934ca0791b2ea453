// Read-only memory mapping of a whole file: how model weights are read without
// copying them into the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "tessra_core/error.h"

namespace tessra_core {

// Owns one read-only, private mapping of a regular file, released in the
// destructor. Move-only. The bytes stay valid for the life of the object (the
// file descriptor is closed right after mapping; the mapping keeps the file
// alive). The contents must not change underneath: a file truncated by another
// process while mapped makes later reads of the lost pages fault. Reading the
// bytes from several threads at once is safe.
class MappedFile {
 public:
  // Maps the file at `path`. An empty file gives an object of size 0 and no
  // mapping. Failures are I/O errors (the system's text, "Is a directory" for
  // a directory) carrying the path.
  [[nodiscard]] static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // First byte of the mapping; nullptr when the file is empty.
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }

  // Drops this process's resident copies of the whole pages lying inside
  // `range` (which must lie inside this mapping: nothing happens otherwise),
  // for bytes that were read once and are not expected to be read again.
  // Pages shared with bytes just outside the range are kept. The contents do
  // not change: a later read faults the pages back in from the file. Returns
  // the number of bytes released.
  std::size_t release_pages(std::span<const uint8_t> range) const noexcept;

 private:
  MappedFile(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tessra_core
