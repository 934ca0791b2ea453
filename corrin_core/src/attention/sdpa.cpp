#include "attention/sdpa.h"

#include <string>
#include <vector>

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
  const std::string ctx = std::string("Expected CPU storage for ") + what;
  const auto* cpu = st.get_if<tessra_core::CpuStorage>();
  if (cpu == nullptr) return tl::unexpected(Error::msg(ctx));
  const auto* v = cpu->get_if<T>();
  if (v == nullptr)
    return tl::unexpected(Error::unexpected_dtype("unexpected dtype",
                                                  tessra_core::WithDType<T>::ELEMENT_TYPE,
                                                  cpu->dtype())
                              .context(ctx));
  const std::size_t s = start < v->size() ? start : v->size();
  return std::span<const T>(v->data() + s, v->size() - s);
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
