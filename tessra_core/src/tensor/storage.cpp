#include "tessra_core/storage.h"

#include <string>

#include "tessra_core/placeholder_backend.h"
#include "cpu/op.h"

namespace tessra_core {

namespace {

DeviceLocation location_of(const Storage& s) { return location(s.device()); }

// Both storages CPU: f(cpu, cpu...). A GPU placeholder arm gives its
// not-built error; storages of different devices the device mismatch.
Result<void> same_devices(const Storage& a, const Storage& b, std::string_view op) {
  return a.same_device(b, op);
}

tl::unexpected<Error> not_built(const Storage& s) {
  return tl::unexpected(Error::not_built_for(s.arm()));
}

}  // namespace

DType Storage::dtype() const {
  return std::visit([](const auto& s) { return s.dtype(); }, v_);
}

Device Storage::device() const {
  return std::visit([](const auto& s) { return s.device(); }, v_);
}

Result<void> Storage::same_device(const Storage& rhs, std::string_view op) const {
  const DeviceLocation lhs_loc = location_of(*this);
  const DeviceLocation rhs_loc = location_of(rhs);
  if (lhs_loc != rhs_loc) {
    return tl::unexpected(Error::binary_device_mismatch(lhs_loc, rhs_loc, std::string(op)));
  }
  return {};
}

Result<void> Storage::same_dtype(const Storage& rhs, std::string_view op) const {
  const DType lhs_t = dtype();
  const DType rhs_t = rhs.dtype();
  if (lhs_t != rhs_t) {
    return tl::unexpected(Error::binary_dtype_mismatch(lhs_t, rhs_t, std::string(op)));
  }
  return {};
}

Result<Storage> Storage::matmul(const Storage& rhs, std::array<std::size_t, 4> bmnk,
                                const Layout& lhs_l, const Layout& rhs_l) const {
  TRY(same_device(rhs, "matmul"));
  TRY(same_dtype(rhs, "matmul"));
  if (const CpuStorage* l = get_if<CpuStorage>()) {
    if (const CpuStorage* r = rhs.get_if<CpuStorage>()) {
      return Storage(TRY(l->matmul(*r, bmnk, lhs_l, rhs_l)));
    }
  }
  if (const CudaStorage* l = get_if<CudaStorage>()) {
    if (const CudaStorage* r = rhs.get_if<CudaStorage>()) {
      return Storage(TRY(l->matmul(*r, bmnk, lhs_l, rhs_l)));
    }
  }
  if (const MetalStorage* l = get_if<MetalStorage>()) {
    if (const MetalStorage* r = rhs.get_if<MetalStorage>()) {
      return Storage(TRY(l->matmul(*r, bmnk, lhs_l, rhs_l)));
    }
  }
  throw Panic("matmul: storages of different devices passed the device check");
}

Result<Storage> Storage::reduce_op(ReductionKind op, const Layout& layout,
                                   std::span<const std::size_t> dims) const {
  return std::visit(
      [&](const auto& s) -> Result<Storage> { return Storage(TRY(s.reduce_op(op, layout, dims))); },
      v_);
}

// ---- Element-type conversion and scalar-parameter maps ----
// The placeholder storages have no such kernels: their arms fail with the
// not-built error of their kind.

namespace {

template <class F>
Result<Storage> cpu_only(const Storage::Variant& v, F&& on_cpu) {
  if (const auto* s = std::get_if<CpuStorage>(&v)) return Storage(TRY(on_cpu(*s)));
  return tl::unexpected(Error::not_built_for(static_cast<DeviceKind>(v.index())));
}

}  // namespace

Result<Storage> Storage::affine(const Layout& layout, double mul, double add) const {
  return cpu_only(v_, [&](const CpuStorage& s) { return s.affine(layout, mul, add); });
}

Result<Storage> Storage::elu(const Layout& layout, double alpha) const {
  return cpu_only(v_, [&](const CpuStorage& s) { return s.elu(layout, alpha); });
}

Result<Storage> Storage::powf(const Layout& layout, double e) const {
  return cpu_only(v_, [&](const CpuStorage& s) { return s.powf(layout, e); });
}

Result<Storage> Storage::to_dtype(const Layout& layout, DType dtype) const {
  return cpu_only(v_, [&](const CpuStorage& s) { return s.to_dtype(layout, dtype); });
}

Result<void> Storage::const_set(const Scalar& s, const Layout& layout) {
  return std::visit([&](auto& st) -> Result<void> { return st.const_set(s, layout); }, v_);
}

Result<void> Storage::copy_strided_src(Storage& dst, std::size_t dst_offset,
                                       const Layout& src_l) const {
  if (CpuStorage* d = dst.get_if<CpuStorage>()) {
    if (const CpuStorage* s = get_if<CpuStorage>()) return s->copy_strided_src(*d, dst_offset, src_l);
  }
  if (CudaStorage* d = dst.get_if<CudaStorage>()) {
    if (const CudaStorage* s = get_if<CudaStorage>()) {
      return s->copy_strided_src(*d, dst_offset, src_l);
    }
  }
  if (MetalStorage* d = dst.get_if<MetalStorage>()) {
    if (const MetalStorage* s = get_if<MetalStorage>()) {
      return s->copy_strided_src(*d, dst_offset, src_l);
    }
  }
  return tl::unexpected(
      Error::binary_device_mismatch(location_of(*this), location_of(dst), "copy"));
}

Result<void> Storage::copy2d(Storage& dst, std::size_t d1, std::size_t d2,
                             std::size_t src_stride1, std::size_t dst_stride1,
                             std::size_t src_offset, std::size_t dst_offset) const {
  if (CpuStorage* d = dst.get_if<CpuStorage>()) {
    if (const CpuStorage* s = get_if<CpuStorage>()) {
      return s->copy2d(*d, d1, d2, src_stride1, dst_stride1, src_offset, dst_offset);
    }
  }
  if (CudaStorage* d = dst.get_if<CudaStorage>()) {
    if (const CudaStorage* s = get_if<CudaStorage>()) {
      return s->copy2d(*d, d1, d2, src_stride1, dst_stride1, src_offset, dst_offset);
    }
  }
  if (MetalStorage* d = dst.get_if<MetalStorage>()) {
    if (const MetalStorage* s = get_if<MetalStorage>()) {
      return s->copy2d(*d, d1, d2, src_stride1, dst_stride1, src_offset, dst_offset);
    }
  }
  return tl::unexpected(
      Error::binary_device_mismatch(location_of(*this), location_of(dst), "copy2d"));
}

Result<Storage> Storage::try_clone(const Layout& layout) const {
  if (const CpuStorage* s = get_if<CpuStorage>()) return Storage(s->try_clone());
  if (const CudaStorage* s = get_if<CudaStorage>()) return Storage(TRY(s->try_clone(layout)));
  return Storage(TRY(std::get<MetalStorage>(v_).try_clone(layout)));
}

Result<std::pair<Storage, Shape>> Storage::apply_op1(const Layout& l, const CustomOp1& op) const {
  if (const CpuStorage* s = get_if<CpuStorage>()) {
    auto [storage, shape] = TRY(op.cpu_fwd(*s, l));
    return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
  }
  if (const CudaStorage* s = get_if<CudaStorage>()) {
    auto [storage, shape] = TRY(op.cuda_fwd(*s, l));
    return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
  }
  auto [storage, shape] = TRY(op.metal_fwd(std::get<MetalStorage>(v_), l));
  return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
}

Result<std::pair<Storage, Shape>> Storage::apply_op2(const Layout& l1, const Storage& t2,
                                                     const Layout& l2,
                                                     const CustomOp2& op) const {
  const std::string name = op.name();
  TRY(same_device(t2, name));
  if (const CpuStorage* s1 = get_if<CpuStorage>()) {
    if (const CpuStorage* s2 = t2.get_if<CpuStorage>()) {
      auto [storage, shape] = TRY(op.cpu_fwd(*s1, l1, *s2, l2));
      return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
    }
  }
  if (const CudaStorage* s1 = get_if<CudaStorage>()) {
    if (const CudaStorage* s2 = t2.get_if<CudaStorage>()) {
      auto [storage, shape] = TRY(op.cuda_fwd(*s1, l1, *s2, l2));
      return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
    }
  }
  if (const MetalStorage* s1 = get_if<MetalStorage>()) {
    if (const MetalStorage* s2 = t2.get_if<MetalStorage>()) {
      auto [storage, shape] = TRY(op.metal_fwd(*s1, l1, *s2, l2));
      return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
    }
  }
  throw Panic("apply_op2: storages of different devices passed the device check");
}

Result<std::pair<Storage, Shape>> Storage::apply_op3(const Layout& l1, const Storage& t2,
                                                     const Layout& l2, const Storage& t3,
                                                     const Layout& l3,
                                                     const CustomOp3& op) const {
  const std::string name = op.name();
  TRY(same_device(t2, name));
  TRY(same_device(t3, name));
  if (const CpuStorage* s1 = get_if<CpuStorage>()) {
    const CpuStorage* s2 = t2.get_if<CpuStorage>();
    const CpuStorage* s3 = t3.get_if<CpuStorage>();
    if (s2 && s3) {
      auto [storage, shape] = TRY(op.cpu_fwd(*s1, l1, *s2, l2, *s3, l3));
      return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
    }
  }
  if (const CudaStorage* s1 = get_if<CudaStorage>()) {
    const CudaStorage* s2 = t2.get_if<CudaStorage>();
    const CudaStorage* s3 = t3.get_if<CudaStorage>();
    if (s2 && s3) {
      auto [storage, shape] = TRY(op.cuda_fwd(*s1, l1, *s2, l2, *s3, l3));
      return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
    }
  }
  if (const MetalStorage* s1 = get_if<MetalStorage>()) {
    const MetalStorage* s2 = t2.get_if<MetalStorage>();
    const MetalStorage* s3 = t3.get_if<MetalStorage>();
    if (s2 && s3) {
      auto [storage, shape] = TRY(op.metal_fwd(*s1, l1, *s2, l2, *s3, l3));
      return std::pair<Storage, Shape>(Storage(std::move(storage)), std::move(shape));
    }
  }
  throw Panic("apply_op3: storages of different devices passed the device check");
}

Result<Storage> Storage::cmp(CompareOp op, const Storage& rhs, const Layout& lhs_l,
                             const Layout& rhs_l) const {
  TRY(same_device(rhs, "cmp"));
  TRY(same_dtype(rhs, "cmp"));
  if (const CpuStorage* l = get_if<CpuStorage>()) {
    if (const CpuStorage* r = rhs.get_if<CpuStorage>()) {
      return Storage(TRY(l->cmp(op, *r, lhs_l, rhs_l)));
    }
  }
  // The placeholder arms have no comparison kernels.
  return tl::unexpected(Error::not_built_for(arm()));
}

Result<Storage> Storage::where_cond(const Layout& layout, const Storage& on_true,
                                    const Layout& on_true_l, const Storage& on_false,
                                    const Layout& on_false_l) const {
  TRY(same_device(on_true, "where"));
  TRY(same_device(on_false, "where"));
  TRY(on_true.same_dtype(on_false, "where"));
  if (const CpuStorage* p = get_if<CpuStorage>()) {
    const CpuStorage* t = on_true.get_if<CpuStorage>();
    const CpuStorage* f = on_false.get_if<CpuStorage>();
    if (t && f) return Storage(TRY(p->where_cond(layout, *t, on_true_l, *f, on_false_l)));
  }
  return tl::unexpected(Error::not_built_for(arm()));
}

std::size_t ParamsConv2D::out_h() const {
  return (i_h + 2 * padding - dilation * (k_h - 1) - 1) / stride + 1;
}

std::size_t ParamsConv2D::out_w() const {
  return (i_w + 2 * padding - dilation * (k_w - 1) - 1) / stride + 1;
}

std::vector<std::size_t> ParamsConv2D::out_dims() const { return {b_size, c_out, out_h(), out_w()}; }

// ---- Indexing (kernels in cpu/index.cpp) ----

Result<Storage> Storage::index_select(const Storage& ids, const Layout& l, const Layout& ids_l,
                                      std::size_t dim) const {
  TRY(same_devices(*this, ids, "index-select"));
  const CpuStorage* s = get_if<CpuStorage>();
  if (s == nullptr) return not_built(*this);
  return Storage(TRY(s->index_select(*ids.get_if<CpuStorage>(), l, ids_l, dim)));
}

Result<Storage> Storage::gather(const Layout& l, const Storage& ids, const Layout& ids_l,
                                std::size_t dim) const {
  TRY(same_devices(*this, ids, "gather"));
  const CpuStorage* s = get_if<CpuStorage>();
  if (s == nullptr) return not_built(*this);
  return Storage(TRY(s->gather(l, *ids.get_if<CpuStorage>(), ids_l, dim)));
}

Result<void> Storage::scatter_set(const Layout& l, const Storage& ids, const Layout& ids_l,
                                  const Storage& src, const Layout& src_l, std::size_t dim) {
  TRY(same_devices(*this, ids, "scatter"));
  TRY(same_devices(*this, src, "scatter"));
  CpuStorage* s = get_if<CpuStorage>();
  if (s == nullptr) return not_built(*this);
  return s->scatter_set(l, *ids.get_if<CpuStorage>(), ids_l, *src.get_if<CpuStorage>(), src_l,
                        dim);
}

Result<void> Storage::scatter_add(const Layout& l, const Storage& ids, const Layout& ids_l,
                                  const Storage& src, const Layout& src_l, std::size_t dim) {
  TRY(same_devices(*this, ids, "scatter-add"));
  TRY(same_devices(*this, src, "scatter-add"));
  CpuStorage* s = get_if<CpuStorage>();
  if (s == nullptr) return not_built(*this);
  return s->scatter_add_set(l, *ids.get_if<CpuStorage>(), ids_l, *src.get_if<CpuStorage>(),
                            src_l, dim);
}

Result<Storage> Storage::index_add(const Layout& l, const Storage& ids, const Layout& ids_l,
                                   const Storage& src, const Layout& src_l,
                                   std::size_t dim) const {
  TRY(same_devices(*this, ids, "index-add"));
  TRY(same_devices(*this, src, "index-add"));
  const CpuStorage* s = get_if<CpuStorage>();
  if (s == nullptr) return not_built(*this);
  return Storage(
      TRY(s->index_add(l, *ids.get_if<CpuStorage>(), ids_l, *src.get_if<CpuStorage>(), src_l, dim)));
}

// ---- Pooling (kernels in cpu/pool.cpp) ----

Result<Storage> Storage::avg_pool2d(const Layout& l, std::pair<std::size_t, std::size_t> kernel,
                                    std::pair<std::size_t, std::size_t> stride) const {
  const CpuStorage* s = get_if<CpuStorage>();
  if (s == nullptr) return not_built(*this);
  return Storage(TRY(s->avg_pool2d(l, kernel, stride)));
}

Result<Storage> Storage::upsample_nearest2d(const Layout& l, std::size_t out_h,
                                            std::size_t out_w) const {
  const CpuStorage* s = get_if<CpuStorage>();
  if (s == nullptr) return not_built(*this);
  return Storage(TRY(s->upsample_nearest2d(l, out_h, out_w)));
}

}  // namespace tessra_core
