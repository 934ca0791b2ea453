#include "tessra_core/cpu_storage.h"

namespace tessra_core {

CpuStorage CpuStorage::from_packed_bytes(DType dtype, Vec<uint8_t> bytes) {
  switch (dtype) {
    case DType::F6E2M3: return CpuStorage(Variant(std::in_place_index<10>, std::move(bytes)));
    case DType::F6E3M2: return CpuStorage(Variant(std::in_place_index<11>, std::move(bytes)));
    case DType::F4: return CpuStorage(Variant(std::in_place_index<12>, std::move(bytes)));
    case DType::F8E8M0: return CpuStorage(Variant(std::in_place_index<13>, std::move(bytes)));
    default: throw Panic("from_packed_bytes needs a storage-only element type");
  }
}

std::size_t CpuStorage::len() const {
  return std::visit([](const auto& v) { return v.size(); }, v_);
}

std::span<const uint8_t> CpuStorage::bytes() const {
  return std::visit(
      [](const auto& v) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()),
                                        v.size() * sizeof(v[0]));
      },
      v_);
}

}  // namespace tessra_core
