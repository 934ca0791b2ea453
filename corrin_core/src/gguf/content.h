// One GGUF model held in one or more shard files, seen as a single content:
// the headers of every file, one merged metadata map, the declared
// architecture, and every tensor found by name in whichever file holds it.
//
// The files are memory-mapped by the caller; a Content keeps them mapped as
// long as it (or any tensor read from it) lives. Reading tensors does not move
// any shared position, so a built Content may be read from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gguf/gguf.h"
#include "tessra_core/device.h"
#include "tessra_core/io/gguf_file.h"

namespace tessra_core {
class MappedFile;
class QTensor;
}  // namespace tessra_core

namespace corrin_core::gguf {

namespace gguf_file = tessra_core::gguf_file;
using Metadata = std::unordered_map<std::string, gguf_file::Value>;

class Content {
 public:
  // The mapped files of one model in the caller's order (nothing is sorted or
  // renumbered). Fails naming the zero-based index of the first file whose
  // header cannot be read, when the files disagree on "split.count" or their
  // number does not match it, or when no valid architecture is declared.
  [[nodiscard]] static Result<Content> from_readers(
      std::vector<std::shared_ptr<const tessra_core::MappedFile>> readers);

  // The architecture of the last file that declares one.
  GGUFArchitecture architecture() const { return architecture_; }
  // Every file's metadata merged, a later file's entry replacing an earlier
  // one's.
  const Metadata& metadata() const { return metadata_; }
  // One parsed header per file, in reader order.
  const std::vector<gguf_file::Content>& headers() const { return headers_; }

  // Whether any file's tensor directory holds `name`.
  bool has_tensor(std::string_view name) const;
  // The entry of the first file (in reader order) that holds `name`, or
  // "Cannot find tensor info for {name}".
  [[nodiscard]] Result<gguf_file::TensorInfo> tensor_info(std::string_view name) const;
  // The named tensor in its stored format on `device`. Its size is checked
  // against the file before anything is read; the tensor reads its blocks in
  // place from the mapping.
  [[nodiscard]] Result<tessra_core::QTensor> tensor(std::string_view name,
                                                    tessra_core::Device device) const;

  // Logs the merged metadata (tokenizer keys left out) at debug level; with
  // the debug switch on, also writes every tensor's name, shape and type to
  // "corrin_gguf_tensors.txt" in the working directory. Fails only when that
  // file cannot be written.
  [[nodiscard]] Result<void> print_metadata() const;

 private:
  std::vector<gguf_file::Content> headers_;
  std::vector<std::shared_ptr<const tessra_core::MappedFile>> readers_;
  GGUFArchitecture architecture_ = GGUFArchitecture::Llama;
  Metadata metadata_;
};

// The text form of a metadata value: integers in decimal, floats as the
// shortest text that reads back to the same value without an exponent
// ("1" for 1.0), "true"/"false", strings as they are, arrays as their
// elements' texts joined by ", " without brackets.
std::string parse_gguf_value(const gguf_file::Value& value);

// "F32, F16, BF16, Q4_0, ..., Q8K": the element types a tensor may have.
std::string get_supported_gguf_dtypes();

}  // namespace corrin_core::gguf
