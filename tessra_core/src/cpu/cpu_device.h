// CpuDevice: the CPU's device. It makes new CpuStorage of a shape and element
// type, zero-filled, unwritten, or filled with uniform or normal random values.
//
// There is one CPU device: the record is empty and any two compare the same.
// Every result holds exactly the shape's element count of elements, for the
// caller to view through the contiguous layout of the shape. Storage-only
// element types are refused everywhere; random fill also refuses the integers.
//
// Random values come from a generator private to the calling thread, created
// at its first random fill and seeded from the operating system's entropy
// source; the program can neither seed it nor read its state, so random
// storage differs from run to run. All draws of one call come from that
// generator in element order. Everything runs on the calling thread.
#pragma once

#include <cstdint>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/shape.h"

namespace tessra_core {

class CpuDevice {
 public:
  DeviceLocation location() const { return DeviceLocation::cpu(); }
  bool same_device(const CpuDevice&) const { return true; }

  // Every element 0 (+0.0 for the floats). Storage-only types:
  // UnsupportedDTypeForOp {dtype, "zeros"}.
  [[nodiscard]] Result<CpuStorage> zeros_impl(const Shape& shape, DType dtype) const;

  // Contents unspecified until written. Storage-only types:
  // UnsupportedDTypeForOp {dtype, "alloc_uninit"}.
  [[nodiscard]] Result<CpuStorage> alloc_uninit(const Shape& shape, DType dtype) const;

  // CPU storage needs no transfer: the storage itself.
  [[nodiscard]] Result<CpuStorage> storage_from_cpu_storage_owned(CpuStorage s) const {
    return s;
  }

  // Uniform values in [lo, up) for BF16, F16, F32, F64, F8E4M3 (any other
  // type: UnsupportedDTypeForOp {dtype, "rand_uniform"}). The bounds are first
  // brought to the sampling type: f32 for F32 and for the 16/8-bit types (which
  // round the bounds to the element type first and round each draw back to it,
  // so a value may equal up), f64 for F64. Then, as WrappedDisplay errors:
  // unless low < high, "low > high (or equal if exclusive) in uniform
  // distribution"; when high - low is not finite, "Non-finite range in uniform
  // distribution".
  [[nodiscard]] Result<CpuStorage> rand_uniform(const Shape& shape, DType dtype, double lo,
                                                double up) const;

  // mean + std * z per element, z standard normal, in the element type's
  // arithmetic (F32 in f32, F64 in f64, the 16/8-bit types each step in f32
  // rounded back). Types as rand_uniform ("rand_normal"). A std that is not
  // finite in the element type (for F8E4M3: magnitude code 0x7E or 0x7F) is the
  // WrappedDisplay error "variation parameter is non-finite in (log)normal
  // distribution"; a negative or zero std is accepted.
  [[nodiscard]] Result<CpuStorage> rand_normal(const Shape& shape, DType dtype, double mean,
                                               double std) const;

  // The CPU generator cannot be seeded or read: Message errors "cannot seed the
  // CPU rng with set_seed" and "cannot get the CPU rng seed with get_current_seed".
  [[nodiscard]] Result<void> set_seed(uint64_t seed) const;
  [[nodiscard]] Result<uint64_t> get_current_seed() const;
};

}  // namespace tessra_core
