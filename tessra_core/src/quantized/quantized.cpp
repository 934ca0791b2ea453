#include "tessra_core/quantized/quantized.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/io/mmap.h"
#include "tessra_core/vec.h"

namespace tessra_core {

std::string to_string(const Mkn& mkn) {
  return "(" + std::to_string(mkn.m) + ", " + std::to_string(mkn.k) + ", " +
         std::to_string(mkn.n) + ")";
}

namespace {

// Values one pool task of a dequantization decodes.
constexpr std::size_t kDequantizeChunkValues = std::size_t{1} << 16;

template <class T>
inline constexpr bool kPlainRecord =
    std::is_same_v<T, float> || std::is_same_v<T, f16> || std::is_same_v<T, bf16>;

// a * b, or a Panic naming what overflowed: the callers' sizes come from
// tensors that exist, so an overflow is a broken invariant.
std::size_t mul_or_panic(std::size_t a, std::size_t b, const char* what) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw Panic(std::string(what) + " overflows");
  return r;
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// ---------------------------------------------------------------------------
// The storage: one run of records of T, owned or borrowed.

template <GgmlRecord T>
class QuantizedVec final : public QuantizedType {
 public:
  using G = GgmlType<T>;
  static constexpr std::size_t kBlock = G::BLOCK_SIZE;

  explicit QuantizedVec(Vec<T> owned) : owned_(std::move(owned)), elems_(owned_) {}
  QuantizedVec(std::span<const T> borrowed, std::shared_ptr<const void> owner,
               const MappedFile* file)
      : elems_(borrowed), owner_(std::move(owner)), file_(owner_ != nullptr ? file : nullptr) {}

  GgmlDType dtype() const override { return G::DTYPE; }

  Result<void> matmul_t(Mkn mkn, std::span<const float> lhs,
                        std::span<float> dst) const override {
    return k_quants_matmul<T>(mkn, lhs, elems_, dst);
  }

  Result<void> matmul_t_f16(Mkn mkn, std::span<const f16> lhs,
                            std::span<f16> dst) const override {
    return k_quants_matmul_f16<T>(mkn, lhs, elems_, dst);
  }

  Result<CpuStorage> embedding(std::span<const uint32_t> ids, std::size_t rows,
                               std::size_t hidden) const override {
    if (hidden % kBlock != 0) {
      return tl::unexpected(Error::msg("quantized embedding hidden size " +
                                       std::to_string(hidden) +
                                       " is not divisible by block size " +
                                       std::to_string(kBlock)));
    }
    const std::size_t per_row = hidden / kBlock;
    const unsigned __int128 expected =
        static_cast<unsigned __int128>(rows) * static_cast<unsigned __int128>(per_row);
    if (expected != elems_.size()) {
      return tl::unexpected(Error::msg("quantized tensor has " + std::to_string(elems_.size()) +
                                       " blocks, expected " + u128_text(expected)));
    }
    // rows x hidden fits (it is the storage's value count), so ids.size() x
    // hidden can only overflow when rows is 0, where every id is out of range.
    std::size_t total = 0;
    if (__builtin_mul_overflow(ids.size(), hidden, &total)) total = 0;
    Vec<float> out(total);
    std::fill(out.begin(), out.end(), 0.0f);
    for (std::size_t r = 0; r < ids.size(); ++r) {
      const std::size_t id = ids[r];
      if (id >= rows) {
        return tl::unexpected(Error::msg("embedding id " + std::to_string(id) +
                                         " is out of range for " + std::to_string(rows) +
                                         " rows"));
      }
      G::to_float(elems_.subspan(id * per_row, per_row),
                  std::span<float>(out).subspan(r * hidden, hidden));
    }
    return CpuStorage::from_vec(std::move(out));
  }

  Result<CpuStorage> dequantize(std::size_t elem_count) const override {
    Vec<float> out(elem_count);
    const std::size_t nb = std::min(elems_.size(), elem_count / kBlock);
    // Only the values no block covers start as zero; the blocks are decoded
    // by the pool's workers (a vocabulary-sized embedding is hundreds of
    // megabytes, decoded and first touched on a model's load).
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(nb * kBlock), out.end(), 0.0f);
    const auto decode = [&](std::size_t lo, std::size_t hi) {
      G::to_float(elems_.subspan(lo, hi - lo),
                  std::span<float>(out).subspan(lo * kBlock, (hi - lo) * kBlock));
    };
    // Small tensors (norms, biases) are not worth waking the pool for.
    const std::size_t per_chunk = std::max<std::size_t>(1, kDequantizeChunkValues / kBlock);
    if (nb * kBlock < kDequantizeChunkValues) {
      decode(0, nb);
    } else {
      const std::size_t chunks = (nb + per_chunk - 1) / per_chunk;
      barrier_pool().execute_chunked(chunks, [&](std::size_t start, std::size_t end) {
        decode(start * per_chunk, std::min(nb, end * per_chunk));
      });
    }
    return CpuStorage::from_vec(std::move(out));
  }

  std::size_t storage_size_in_bytes() const override { return elems_.size() * sizeof(T); }
  const uint8_t* as_ptr() const override {
    return reinterpret_cast<const uint8_t*>(elems_.data());
  }
  std::size_t block_size() const override { return kBlock; }
  std::size_t len() const override { return elems_.size(); }

  void from_float(std::span<const float> xs) override {
    std::span<T> ys = writable();
    const std::size_t nb = std::min(ys.size(), xs.size() / kBlock);
    G::from_float(xs.first(nb * kBlock), ys.first(nb));
  }

  Result<void> from_float_imatrix(std::span<const float> xs,
                                  std::span<const float> imatrix_weights,
                                  std::size_t n_per_row) override {
    // The types without importance weighting fail before anything changes.
    if constexpr (!(std::is_same_v<T, BlockQ2K> || std::is_same_v<T, BlockQ3K> ||
                    std::is_same_v<T, BlockQ4K> || std::is_same_v<T, BlockQ5K> ||
                    std::is_same_v<T, BlockQ6K>)) {
      return G::from_float_imatrix(xs, std::span<T>(), imatrix_weights, n_per_row);
    } else {
      std::span<T> ys = writable();
      const std::size_t nb = std::min(ys.size(), xs.size() / kBlock);
      return G::from_float_imatrix(xs.first(nb * kBlock), ys.first(nb), imatrix_weights,
                                   n_per_row);
    }
  }

  std::size_t byte_size() const override { return storage_size_in_bytes(); }

  void release_source_pages() const override {
    if (file_ == nullptr) return;
    file_->release_pages({reinterpret_cast<const uint8_t*>(elems_.data()), elems_.size_bytes()});
  }

 private:
  // The elements for writing; a borrowed run is first copied into owned
  // memory (a mapped file is read-only).
  std::span<T> writable() {
    if (owner_ != nullptr || elems_.data() != owned_.data()) {
      owned_.assign(elems_.begin(), elems_.end());
      elems_ = owned_;
      owner_.reset();
      file_ = nullptr;
    }
    return owned_;
  }

  Vec<T> owned_;
  std::span<const T> elems_;            // the elements: owned_ or borrowed memory
  std::shared_ptr<const void> owner_;   // keeps borrowed memory alive
  const MappedFile* file_ = nullptr;    // the mapping borrowed bytes lie in, kept by owner_
};

// Calls f(std::type_identity<T>{}) with the record type of `dtype`.
template <class F>
decltype(auto) with_record_type(GgmlDType dtype, F&& f) {
  switch (dtype) {
    case GgmlDType::F32: return f(std::type_identity<float>{});
    case GgmlDType::F16: return f(std::type_identity<f16>{});
    case GgmlDType::BF16: return f(std::type_identity<bf16>{});
    case GgmlDType::Q4_0: return f(std::type_identity<BlockQ4_0>{});
    case GgmlDType::Q4_1: return f(std::type_identity<BlockQ4_1>{});
    case GgmlDType::Q5_0: return f(std::type_identity<BlockQ5_0>{});
    case GgmlDType::Q5_1: return f(std::type_identity<BlockQ5_1>{});
    case GgmlDType::Q8_0: return f(std::type_identity<BlockQ8_0>{});
    case GgmlDType::Q8_1: return f(std::type_identity<BlockQ8_1>{});
    case GgmlDType::Q2K: return f(std::type_identity<BlockQ2K>{});
    case GgmlDType::Q3K: return f(std::type_identity<BlockQ3K>{});
    case GgmlDType::Q4K: return f(std::type_identity<BlockQ4K>{});
    case GgmlDType::Q5K: return f(std::type_identity<BlockQ5K>{});
    case GgmlDType::Q6K: return f(std::type_identity<BlockQ6K>{});
    case GgmlDType::Q8K: return f(std::type_identity<BlockQ8K>{});
  }
  throw Panic("GgmlDType out of range");
}

Result<void> check_data_length(GgmlDType dtype, std::span<const uint8_t> data) {
  if (data.size() % block_bytes(dtype) != 0) {
    return tl::unexpected(Error::msg("Data length must be a multiple of T's size"));
  }
  return {};
}

bool is_aligned(GgmlDType dtype, const uint8_t* p) {
  return reinterpret_cast<uintptr_t>(p) % block_alignment(dtype) == 0;
}

template <GgmlRecord T>
std::unique_ptr<QuantizedType> copy_of(std::span<const uint8_t> data) {
  Vec<T> v(data.size() / sizeof(T));
  if (!data.empty()) std::memcpy(v.data(), data.data(), v.size() * sizeof(T));
  return std::make_unique<QuantizedVec<T>>(std::move(v));
}

// ---------------------------------------------------------------------------
// The per-thread activation scratch of k_quants_matmul.

struct LhsScratch {
  std::vector<uint64_t> words;
  bool held = false;
};

LhsScratch& lhs_scratch() {
  thread_local LhsScratch scratch;
  return scratch;
}

// Exclusive use of this thread's scratch for one call, grown to at least
// `words` words; released on every exit.
class ScratchLease {
 public:
  explicit ScratchLease(std::size_t words) : s_(lhs_scratch()) {
    if (s_.held) throw Panic("the activation scratch of this thread is already in use");
    s_.held = true;
    try {
      if (s_.words.size() < words) s_.words.resize(words);
    } catch (...) {
      s_.held = false;
      throw;
    }
  }
  ~ScratchLease() { s_.held = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  void* data() { return s_.words.data(); }

 private:
  LhsScratch& s_;
};

template <GgmlRecord T>
void check_driver_args(Mkn mkn, std::size_t lhs_len, bool exact_lhs, std::size_t rhs_len,
                       std::size_t dst_len) {
  constexpr std::size_t bs = GgmlType<T>::BLOCK_SIZE;
  const std::string name(to_string(GgmlType<T>::DTYPE));
  if (mkn.k % bs != 0) {
    throw Panic(name + " matmul: k = " + std::to_string(mkn.k) +
                " is not a multiple of the block size");
  }
  const std::size_t mk = mul_or_panic(mkn.m, mkn.k, "m x k");
  const std::size_t nb = mkn.k / bs;
  if (exact_lhs ? lhs_len != mk : lhs_len < mk) {
    throw Panic(name + " matmul: lhs holds " + std::to_string(lhs_len) + " values, expected " +
                std::to_string(mk));
  }
  if (rhs_len < mul_or_panic(mkn.n, nb, "n x nb")) {
    throw Panic(name + " matmul: the weight holds " + std::to_string(rhs_len) +
                " records, fewer than n x nb");
  }
  if (dst_len < mul_or_panic(mkn.m, mkn.n, "m x n")) {
    throw Panic(name + " matmul: dst holds " + std::to_string(dst_len) +
                " values, fewer than m x n");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Building storages.

std::unique_ptr<QuantizedType> cpu_zeros(GgmlDType dtype, std::size_t elem_count) {
  return with_record_type(dtype, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<QuantizedType> {
    Vec<T> v(elem_count / GgmlType<T>::BLOCK_SIZE);
    if (!v.empty()) std::memset(static_cast<void*>(v.data()), 0, v.size() * sizeof(T));
    return std::make_unique<QuantizedVec<T>>(std::move(v));
  });
}

Result<std::unique_ptr<QuantizedType>> from_data(GgmlDType dtype, std::span<const uint8_t> data) {
  TRY(check_data_length(dtype, data));
  if (!is_aligned(dtype, data.data())) {
    return tl::unexpected(Error::msg("Data pointer must be aligned to T's alignment"));
  }
  return with_record_type(dtype, [&]<class T>(std::type_identity<T>) { return copy_of<T>(data); });
}

Result<std::unique_ptr<QuantizedType>> from_shared_data(GgmlDType dtype,
                                                        std::span<const uint8_t> data,
                                                        std::shared_ptr<const void> owner,
                                                        const MappedFile* file) {
  TRY(check_data_length(dtype, data));
  return with_record_type(
      dtype, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<QuantizedType> {
        if (!is_aligned(dtype, data.data())) return copy_of<T>(data);
        std::span<const T> elems(reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T));
        return std::make_unique<QuantizedVec<T>>(elems, std::move(owner), file);
      });
}

// ---------------------------------------------------------------------------
// Drivers.

std::size_t lhs_scratch_words() { return lhs_scratch().words.size(); }

template <GgmlRecord T>
Result<void> k_quants_matmul(Mkn mkn, std::span<const float> lhs, std::span<const T> rhs_t,
                             std::span<float> dst) {
  using G = GgmlType<T>;
  using P = typename G::DotPartner;
  const auto [m, k, n] = mkn;
  check_driver_args<T>(mkn, lhs.size(), kPlainRecord<T>, rhs_t.size(), dst.size());
  const std::size_t nb = k / G::BLOCK_SIZE;
  const std::size_t records = mul_or_panic(m, nb, "m x nb");
  const std::size_t bytes = mul_or_panic(records, sizeof(P), "the activation scratch size");
  const std::size_t words = bytes / 8 + (bytes % 8 != 0);

  ScratchLease lease(words);
  const std::span<P> conv(static_cast<P*>(lease.data()), records);
  if constexpr (std::is_same_v<T, float>) {
    std::copy(lhs.begin(), lhs.end(), conv.begin());
  } else if constexpr (kPlainRecord<T>) {
    G::from_float(lhs, conv);
  } else {
    for (std::size_t r = 0; r < m; ++r) {
      GgmlType<P>::from_float(lhs.subspan(r * k, k), conv.subspan(r * nb, nb));
    }
  }

  BarrierPool& pool = barrier_pool();
  auto weight_row = [&](std::size_t c) { return rhs_t.subspan(c * nb, nb); };
  for (std::size_t r = 0; r < m; ++r) {
    const std::span<const P> a = conv.subspan(r * nb, nb);
    float* d = dst.data() + r * n;
    pool.execute_chunked(n / 4, [&](std::size_t start, std::size_t end) {
      for (std::size_t g = start; g < end; ++g) {
        const std::size_t c = 4 * g;
        const std::array<float, 4> v =
            G::vec_dot_4(k, weight_row(c), weight_row(c + 1), weight_row(c + 2), weight_row(c + 3), a);
        d[c] = v[0];
        d[c + 1] = v[1];
        d[c + 2] = v[2];
        d[c + 3] = v[3];
      }
    });
    const std::size_t c0 = n / 4 * 4;
    const std::size_t rest = n % 4;
    if (rest >= 2) {
      const std::array<float, 2> v = G::vec_dot_2(k, weight_row(c0), weight_row(c0 + 1), a);
      d[c0] = v[0];
      d[c0 + 1] = v[1];
    }
    if (rest % 2 == 1) d[n - 1] = G::vec_dot(k, weight_row(n - 1), a);
  }
  return {};
}

template <GgmlRecord T>
Result<void> k_quants_matmul_f16(Mkn mkn, std::span<const f16> lhs, std::span<const T> rhs_t,
                                 std::span<f16> dst) {
  using G = GgmlType<T>;
  using P = typename G::DotPartner;
  const auto [m, k, n] = mkn;
  std::size_t mk;
  if (__builtin_mul_overflow(m, k, &mk) || lhs.size() != mk) {
    return tl::unexpected(Error::msg("unexpected lhs length " + std::to_string(lhs.size()) +
                                     " " + to_string(mkn)));
  }
  check_driver_args<T>(mkn, lhs.size(), true, rhs_t.size(), dst.size());
  const std::size_t nb = k / G::BLOCK_SIZE;

  std::vector<P> conv(mul_or_panic(m, nb, "m x nb"));
  for (std::size_t r = 0; r < m; ++r) {
    std::vector<float> row(k);
    for (std::size_t i = 0; i < k; ++i) row[i] = lhs[r * k + i].to_f32();
    GgmlType<P>::from_float(row, std::span<P>(conv).subspan(r * nb, nb));
  }
  const std::span<const P> all(conv);
  for (std::size_t r = 0; r < m; ++r) {
    const std::span<const P> a = all.subspan(r * nb, nb);
    for (std::size_t c = 0; c < n; ++c) {
      dst[r * n + c] = f16::from_f32(G::vec_dot(k, rhs_t.subspan(c * nb, nb), a));
    }
  }
  return {};
}

#define TESSRA_INSTANTIATE_DRIVERS(T)                                                        \
  template Result<void> k_quants_matmul<T>(Mkn, std::span<const float>, std::span<const T>,  \
                                           std::span<float>);                                \
  template Result<void> k_quants_matmul_f16<T>(Mkn, std::span<const f16>, std::span<const T>, \
                                               std::span<f16>);
TESSRA_INSTANTIATE_DRIVERS(float)
TESSRA_INSTANTIATE_DRIVERS(f16)
TESSRA_INSTANTIATE_DRIVERS(bf16)
TESSRA_INSTANTIATE_DRIVERS(BlockQ4_0)
TESSRA_INSTANTIATE_DRIVERS(BlockQ4_1)
TESSRA_INSTANTIATE_DRIVERS(BlockQ5_0)
TESSRA_INSTANTIATE_DRIVERS(BlockQ5_1)
TESSRA_INSTANTIATE_DRIVERS(BlockQ8_0)
TESSRA_INSTANTIATE_DRIVERS(BlockQ8_1)
TESSRA_INSTANTIATE_DRIVERS(BlockQ2K)
TESSRA_INSTANTIATE_DRIVERS(BlockQ3K)
TESSRA_INSTANTIATE_DRIVERS(BlockQ4K)
TESSRA_INSTANTIATE_DRIVERS(BlockQ5K)
TESSRA_INSTANTIATE_DRIVERS(BlockQ6K)
TESSRA_INSTANTIATE_DRIVERS(BlockQ8K)
#undef TESSRA_INSTANTIATE_DRIVERS

}  // namespace tessra_core
