// The debug text of a tensor: short and bounded, used in logs, error context
// and the debug text of records that hold tensors.
//
//   Tensor[2.5; f32]               rank 0: the value
//   Tensor[1, 2, 3; u32]           rank 1 with at most 9 elements: the values
//   Tensor[; f32]                  an empty vector
//   Tensor[dims 10; f32]           rank 1 with 10 or more elements
//   Tensor[dims 2, 3; f16]         rank 2 and above: the sizes only
//   Tensor[[4, 8]; dtype=f4, unsupported dummy type]   storage-only types
//
// Values print in plain decimal: integers as they are; F32 and F64 with the
// fewest significant digits that read back to the same value, never in
// exponent form and without a trailing ".0" (1, 0.5, 0.0000001, -0, inf,
// -inf, NaN); BF16, F16 and F8E4M3 as their value widened to F32. At most 9
// values are read; larger tensors touch no data. A failed read leaves the
// values out. The CPU, the only device that holds tensors, adds no text.
#pragma once

#include <string>

namespace tessra_core {

class Tensor;

// Takes the storage's shared lock while values are read.
std::string to_string(const Tensor& tensor);

}  // namespace tessra_core
