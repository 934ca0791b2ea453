#include "attention/sdpa.h"

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "attention/avx.h"
#include "attention/full.h"
#include "attention/kernel_args.h"
#include "attention/naive.h"
#include "attention/single_q.h"
#include "attention/sinks.h"

namespace corrin_core::attention {
namespace {

using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Storage;
using tessra_core::StorageReadGuard;

template <class T>
Result<std::span<const T>> cpu_slice(const Storage& st, std::size_t start, const char* what) {
  const auto ctx = [what] { return std::string("Expected CPU storage for ") + what; };
  const auto* cpu = st.get_if<tessra_core::CpuStorage>();
  if (cpu == nullptr) return tl::unexpected(Error::msg(ctx()));
  const auto* v = cpu->get_if<T>();
  if (v == nullptr)
    return tl::unexpected(Error::unexpected_dtype("unexpected dtype",
                                                  tessra_core::WithDType<T>::ELEMENT_TYPE,
                                                  cpu->dtype())
                              .context(ctx()));
  const std::size_t s = start < v->size() ? start : v->size();
  return std::span<const T>(v->data() + s, v->size() - s);
}

// The elements of a CPU storage of type T from `start` on; empty when the
// storage is of another kind or type.
template <class T>
std::span<const T> cpu_elements(const Storage& st, std::size_t start) {
  const auto* cpu = st.get_if<tessra_core::CpuStorage>();
  const auto* v = cpu != nullptr ? cpu->get_if<T>() : nullptr;
  if (v == nullptr || start >= v->size()) return {};
  return std::span<const T>(v->data() + start, v->size() - start);
}

// The sequence-major view (B, L, H, D) of a head-major (B, H, L, D) tensor
// over `data`: the transpose the general front makes, without a new tensor.
template <class T>
cpu::TensorView<T> seq_major_view(std::span<const T> data, const Tensor& t) {
  const auto& d = t.dims();
  const auto& st = t.stride();
  cpu::TensorView<T> v;
  v.data = data.data();
  v.len = data.size();
  v.dims = {d[0], d[2], d[1], d[3]};
  v.strides = {st[0], st[2], st[1], st[3]};
  return v;
}

// Elements of the stack buffers of try_decode_step.
constexpr std::size_t kStackRows = 4096;

// `stack` when n elements fit it, else `spill` grown to at least n.
tessra_core::f16* rows_buffer(tessra_core::f16 (&stack)[kStackRows],
                              std::vector<tessra_core::f16>& spill, std::size_t n) {
  if (n <= kStackRows) return stack;
  if (spill.size() < n) spill.resize(n);
  return spill.data();
}

// A decode step's attention (one query row, no mask, no sinks, no soft cap)
// over a CPU cache of element type T, the query f32 or T. It computes what the
// general front does (the query rounded to T, the kernel's T output widened
// back to f32) without its intermediate tensors: a short cache costs less to
// attend than those cost to build. Absent when the call is not of that form or
// would fail; the general front then takes it and reports its errors.
template <class T>
std::optional<Tensor> try_decode_step(const Tensor& q, const Tensor& k, const Tensor& v,
                                      const SdpaParams& params) {
  StorageReadGuard gq = q.storage();
  std::optional<StorageReadGuard> gk, gv;
  const Storage* sk = k.shares_storage_with(q) ? &gq.get() : &gk.emplace(k.storage()).get();
  const Storage* sv = v.shares_storage_with(q)   ? &gq.get()
                      : v.shares_storage_with(k) ? sk
                                                 : &gv.emplace(v.storage()).get();
  const auto kd = cpu_elements<T>(*sk, k.layout().start_offset());
  const auto vd = cpu_elements<T>(*sv, v.layout().start_offset());
  if (kd.empty() || vd.empty()) return std::nullopt;
  const std::size_t B = q.dims()[0], H = q.dims()[1], D = q.dims()[3];
  cpu::AttnKernelArgs<T> args;
  // An f32 query over an f16 cache: the query rounded to f16 and the
  // kernel's f16 rows, on the stack for one sequence of the usual sizes
  // (where the step's other work keeps the lines cached), else in the
  // thread's buffers, which keep their capacity.
  tessra_core::f16 q_buffer[kStackRows], out_buffer[kStackRows];
  thread_local std::vector<tessra_core::f16> q_spill, out_spill;
  if constexpr (std::is_same_v<T, tessra_core::f16>) {
    if (q.dtype() == DType::F32) {
      // Rounded as the general front's conversion rounds it.
      const auto qd = cpu_elements<float>(gq.get(), q.layout().start_offset());
      const cpu::TensorView<float> qv = seq_major_view<float>(qd, q);
      if (qd.empty() || (D > 1 && qv.strides[3] != 1) || !cpu::view_in_bounds(qv))
        return std::nullopt;
      T* q_rounded = rows_buffer(q_buffer, q_spill, B * H * D);
      const simd::SimdOps& ops = cpu::simd_ops();
      for (std::size_t b = 0; b < B; ++b)
        for (std::size_t h = 0; h < H; ++h)
          ops.scale_narrow_f16(q_rounded + (b * H + h) * D, qv.row(b, 0, h), 1.0f, D);
      args.q.data = q_rounded;
      args.q.len = B * H * D;
      args.q.dims = {B, 1, H, D};
      args.q.strides = {H * D, H * D, D, 1};
    }
  }
  if (args.q.data == nullptr) {
    const auto qd = cpu_elements<T>(gq.get(), q.layout().start_offset());
    if (qd.empty()) return std::nullopt;
    args.q = seq_major_view<T>(qd, q);
  }
  args.k = seq_major_view<T>(kd, k);
  args.v = seq_major_view<T>(vd, v);
  args.batch = B;
  args.heads = H;
  args.scale = params.softmax_scale;
  if (!cpu::check_kernel_args(args)) return std::nullopt;
  const tessra_core::Shape shape({B, H, 1, D});
  const auto cpu = tessra_core::Device::cpu();
  Result<Tensor> t = [&]() -> Result<Tensor> {
    if constexpr (std::is_same_v<T, tessra_core::f16>) {
      if (q.dtype() == DType::F32) {
        // The kernel's f16 rows widened back (exactly) to the query's type.
        T* narrow_out = rows_buffer(out_buffer, out_spill, B * H * D);
        cpu::single_q::run_into<T>(args, narrow_out);
        tessra_core::Vec<float> out(B * H * D);
        cpu::simd_ops().expand_f16(out.data(), narrow_out, B * H * D);
        return Tensor::from_vec_impl(std::move(out), shape, cpu, false);
      }
    }
    tessra_core::Vec<T> out(B * H * D);
    cpu::single_q::run_into<T>(args, out.data());
    return Tensor::from_vec_impl(std::move(out), shape, cpu, false);
  }();
  if (!t) return std::nullopt;
  return std::move(*t);
}

// try_decode_step for the calls it can serve: CPU operands of rank 4, one
// query row, keys and values of one type (f16 or f32) and a query of that
// type or f32, no soft cap.
std::optional<Tensor> try_decode_step(const Tensor& q, const Tensor& k, const Tensor& v,
                                      const SdpaParams& params) {
  if (params.softcap || !q.device().is_cpu() || !k.device().is_cpu() || !v.device().is_cpu())
    return std::nullopt;
  if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4 || q.dims()[2] != 1) return std::nullopt;
  if (k.dtype() != v.dtype() || q.elem_count() == 0) return std::nullopt;
  const bool q_ok = q.dtype() == k.dtype() || q.dtype() == DType::F32;
  if (!q_ok) return std::nullopt;
  if (k.dtype() == DType::F16) return try_decode_step<tessra_core::f16>(q, k, v, params);
  if (k.dtype() == DType::F32) return try_decode_step<float>(q, k, v, params);
  return std::nullopt;
}

}  // namespace

template <class T>
Result<Tensor> run_flash_attn_cpu(const Tensor& q, const Tensor& k, const Tensor& v,
                                  const std::optional<Tensor>& mask, const SdpaParams& params) {
  // Read guards in the order q, k, v, mask; a storage shared with an earlier
  // operand (one fused projection) is guarded once.
  StorageReadGuard gq = q.storage();
  std::optional<StorageReadGuard> gk, gv, gm;
  const Storage* sk = k.shares_storage_with(q) ? &gq.get() : &gk.emplace(k.storage()).get();
  const Storage* sv = v.shares_storage_with(q)   ? &gq.get()
                      : v.shares_storage_with(k) ? sk
                                                 : &gv.emplace(v.storage()).get();
  auto qd = TRY(cpu_slice<T>(gq.get(), q.layout().start_offset(), "q"));
  auto kd = TRY(cpu_slice<T>(*sk, k.layout().start_offset(), "k"));
  auto vd = TRY(cpu_slice<T>(*sv, v.layout().start_offset(), "v"));

  cpu::AttnKernelArgs<T> args;
  cpu::CpuMaskData mask_data;
  if (mask) {
    args.mask_shape = mask->dims();
    const Storage* sm = mask->shares_storage_with(q)   ? &gq.get()
                        : mask->shares_storage_with(k) ? sk
                        : mask->shares_storage_with(v) ? sv
                                                       : &gm.emplace(mask->storage()).get();
    mask_data = TRY(cpu::cpu_mask_data(*sm, mask->layout().start_offset(), mask->dtype()));
    // An empty mask still counts as given: keep a non-null pointer.
    static const float kNoValues[1] = {0.0f};
    args.mask = mask_data.values.data() != nullptr ? mask_data.values
                                                   : std::span<const float>(kNoValues, 0);
  }
  args.q = TRY(cpu::make_tensor_view<T>(qd, q));
  args.k = TRY(cpu::make_tensor_view<T>(kd, k));
  args.v = TRY(cpu::make_tensor_view<T>(vd, v));
  args.batch = args.q.dims[0];
  args.heads = args.q.dims[2];
  args.scale = params.softmax_scale;
  args.softcap = params.softcap.value_or(0.0f);
  TRY(cpu::check_kernel_args(args));
  if (args.q.dims[1] == 1) return cpu::single_q::run<T>(args);
  return cpu::full::run<T>(args);
}

template Result<Tensor> run_flash_attn_cpu<tessra_core::bf16>(const Tensor&, const Tensor&,
                                                              const Tensor&,
                                                              const std::optional<Tensor>&,
                                                              const SdpaParams&);
template Result<Tensor> run_flash_attn_cpu<tessra_core::f16>(const Tensor&, const Tensor&,
                                                             const Tensor&,
                                                             const std::optional<Tensor>&,
                                                             const SdpaParams&);
template Result<Tensor> run_flash_attn_cpu<float>(const Tensor&, const Tensor&, const Tensor&,
                                                  const std::optional<Tensor>&, const SdpaParams&);

Result<Tensor> run_flash_attn_cpu_for_dtype(const Tensor& q, const Tensor& k, const Tensor& v,
                                            const std::optional<Tensor>& mask,
                                            const SdpaParams& params) {
  const DType in_dtype = q.dtype();
  const DType t = k.dtype();
  const Tensor qt = q.dtype() == t ? q : TRY(q.to_dtype(t));
  // The kernels read a mask as a dense row-major array of its own shape; a
  // strided or broadcast view (zero strides) would be read wrongly, so it is
  // copied into that form first. Contiguous masks are borrowed as they are.
  std::optional<Tensor> dense_mask;
  if (mask) dense_mask = TRY(mask->contiguous());
  Result<Tensor> out = [&]() -> Result<Tensor> {
    switch (t) {
      case DType::BF16:
        return run_flash_attn_cpu<tessra_core::bf16>(qt, k, v, dense_mask, params);
      case DType::F16:
        return run_flash_attn_cpu<tessra_core::f16>(qt, k, v, dense_mask, params);
      case DType::F32:
        return run_flash_attn_cpu<float>(qt, k, v, dense_mask, params);
      default:
        return tl::unexpected(Error::msg("Unsupported dtype for CPU flash attn: " +
                                         std::string(tessra_core::to_string(t))));
    }
  }();
  if (!out || out->dtype() == in_dtype) return out;
  return out->to_dtype(in_dtype);
}

Result<Tensor> Sdpa::run_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                   const AttentionMask& mask, const FlashParams* flash_params,
                                   const SdpaParams& params) const {
  std::optional<Tensor> m;
  if (const Tensor* t = mask.tensor()) m = *t;
  if (params.sinks) return sinks::sinks_attn(q, k, v, *params.sinks, m, flash_params, params);
  const bool causal = flash_params != nullptr && flash_params->causal;
  if (!q.device().is_cpu()) return run_attention_noflash(q, k, v, m, params, causal);
  if (!m)
    if (auto out = try_decode_step(q, k, v, params)) return std::move(*out);
  const Tensor qs = TRY(q.transpose(1, 2));
  const Tensor ks = TRY(k.transpose(1, 2));
  const Tensor vs = TRY(v.transpose(1, 2));
  return run_flash_attn_cpu_for_dtype(qs, ks, vs, m, params);
}

Result<Tensor> Sdpa::run_attention_noflash(const Tensor& q, const Tensor& k, const Tensor& v,
                                           const std::optional<Tensor>& mask,
                                           const SdpaParams& params, bool /*causal*/) const {
  TRY(q.dims4());
  TRY(k.dims4());
  TRY(v.dims4());
  const Tensor kr = TRY(repeat_kv(k, params.n_kv_groups));
  const Tensor vr = TRY(repeat_kv(v, params.n_kv_groups));
  if (mask && mask->rank() == 2) {
    const Tensor qc = TRY(q.contiguous());
    const Tensor kc = TRY(kr.contiguous());
    const Tensor vc = TRY(vr.contiguous());
    return naive_sdpa(qc, kc, vc, mask, params);
  }
  return naive_sdpa(q, kr, vr, mask, params);
}

}  // namespace corrin_core::attention
