#include "attention/kernel_args.h"

#include <bit>
#include <cstdint>
#include <string>

namespace corrin_core::attention::cpu {
namespace {

using tessra_core::DType;
using tessra_core::Error;

template <class T>
Result<const tessra_core::Vec<T>*> typed(const tessra_core::CpuStorage& cpu, DType want,
                                         const char* context) {
  const auto* v = cpu.get_if<T>();
  if (v == nullptr)
    return tl::unexpected(Error::unexpected_dtype("unexpected dtype", want, cpu.dtype()).context(context));
  return v;
}

}  // namespace

Result<CpuMaskData> cpu_mask_data(const tessra_core::Storage& storage, std::size_t start,
                                  DType dtype) {
  const auto* cpu = storage.get_if<tessra_core::CpuStorage>();
  if (cpu == nullptr) return tl::unexpected(Error::msg("Expected CPU storage for mask"));
  CpuMaskData out;
  switch (dtype) {
    case DType::BF16: {
      const auto* v = TRY(typed<tessra_core::bf16>(*cpu, DType::BF16, "Expected bf16 CPU storage for mask"));
      if (start < v->size()) {
        out.owned.resize(v->size() - start);
        for (std::size_t i = start; i < v->size(); ++i)
          out.owned[i - start] = std::bit_cast<float>(uint32_t((*v)[i].bits) << 16);
      }
      out.values = out.owned;
      return out;
    }
    case DType::F16: {
      const auto* v = TRY(typed<tessra_core::f16>(*cpu, DType::F16, "Expected f16 CPU storage for mask"));
      if (start < v->size()) {
        out.owned.resize(v->size() - start);
        for (std::size_t i = start; i < v->size(); ++i) out.owned[i - start] = (*v)[i].to_f32();
      }
      out.values = out.owned;
      return out;
    }
    case DType::F32: {
      const auto* v = TRY(typed<float>(*cpu, DType::F32, "Expected f32 CPU storage for mask"));
      const std::size_t s = start < v->size() ? start : v->size();
      out.values = std::span<const float>(v->data() + s, v->size() - s);
      return out;
    }
    default:
      return tl::unexpected(Error::msg("Unsupported CPU attention mask dtype " +
                                       std::string(tessra_core::to_string(dtype))));
  }
}

}  // namespace corrin_core::attention::cpu
