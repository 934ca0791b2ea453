// f32 matrix products through CpuStorage::matmul, against a direct BLIS call
// and OpenBLAS on the same shapes, all with get_num_threads() threads (set
// TESSRA_POOL_NUM_THREADS to choose). Shapes: a prompt of 512 tokens and a
// single decoded token through a 1536 -> 8960 projection.
//
// OpenBLAS exports the same cblas_* names as BLIS, so it is loaded with
// dlopen (local symbols, bound to itself first) instead of being linked.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <blis-pthread/blis.h>

#include <cstddef>
#include <random>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/layout.h"
#include "tessra_core/thread_placement.h"

namespace {

using tessra_core::CpuStorage;
using tessra_core::Layout;
using tessra_core::Vec;

Vec<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Vec<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

struct Problem {
  std::size_t m, k, n;
  Vec<float> lhs, rhs;
  explicit Problem(const benchmark::State& state)
      : m(static_cast<std::size_t>(state.range(0))),
        k(static_cast<std::size_t>(state.range(1))),
        n(static_cast<std::size_t>(state.range(2))),
        lhs(random_values(m * k, 1)),
        rhs(random_values(k * n, 2)) {}
};

void report(benchmark::State& state, const Problem& p) {
  state.counters["threads"] = static_cast<double>(tessra_core::get_num_threads());
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * static_cast<double>(p.m * p.k * p.n) * static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate);
}

void BM_CpuStorageMatmul(benchmark::State& state) {
  Problem p(state);
  const CpuStorage lhs = CpuStorage::from_vec(std::move(p.lhs));
  const CpuStorage rhs = CpuStorage::from_vec(std::move(p.rhs));
  const Layout lhs_l = Layout::contiguous({p.m, p.k});
  const Layout rhs_l = Layout::contiguous({p.k, p.n});
  for (auto _ : state) {
    auto out = lhs.matmul(rhs, {1, p.m, p.n, p.k}, lhs_l, rhs_l);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->get_if<float>()->data());
  }
  report(state, p);
}

void BM_BlisDirect(benchmark::State& state) {
  Problem p(state);
  Vec<float> dst(p.m * p.n);
  float alpha = 1.0f, beta = 0.0f;
  for (auto _ : state) {
    rntm_t rntm;
    bli_rntm_init(&rntm);
    bli_rntm_set_num_threads(static_cast<dim_t>(tessra_core::get_num_threads()), &rntm);
    bli_sgemm_ex(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(p.m),
                 static_cast<dim_t>(p.n), static_cast<dim_t>(p.k), &alpha, p.lhs.data(),
                 static_cast<inc_t>(p.k), 1, p.rhs.data(), static_cast<inc_t>(p.n), 1, &beta,
                 dst.data(), static_cast<inc_t>(p.n), 1, nullptr, &rntm);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, p);
}

// cblas_sgemm and openblas_set_num_threads of the pthreads OpenBLAS.
struct OpenBlas {
  using Sgemm = void (*)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                         const float* a, int lda, const float* b, int ldb, float beta, float* c,
                         int ldc);
  using SetThreads = void (*)(int);
  Sgemm sgemm = nullptr;
  SetThreads set_threads = nullptr;

  static const OpenBlas& get() {
    static const OpenBlas lib = [] {
      OpenBlas l;
      void* h = dlopen("/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0",
                       RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
      if (!h) h = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
      if (!h) return l;
      l.sgemm = reinterpret_cast<Sgemm>(dlsym(h, "cblas_sgemm"));
      l.set_threads = reinterpret_cast<SetThreads>(dlsym(h, "openblas_set_num_threads"));
      return l;
    }();
    return lib;
  }
};

void BM_OpenBlas(benchmark::State& state) {
  const OpenBlas& ob = OpenBlas::get();
  if (!ob.sgemm || !ob.set_threads) {
    state.SkipWithError("libopenblas.so.0 (pthreads) not found");
    return;
  }
  Problem p(state);
  Vec<float> dst(p.m * p.n);
  constexpr int kRowMajor = 101, kNoTrans = 111;
  for (auto _ : state) {
    ob.set_threads(static_cast<int>(tessra_core::get_num_threads()));
    ob.sgemm(kRowMajor, kNoTrans, kNoTrans, static_cast<int>(p.m), static_cast<int>(p.n),
             static_cast<int>(p.k), 1.0f, p.lhs.data(), static_cast<int>(p.k), p.rhs.data(),
             static_cast<int>(p.n), 0.0f, dst.data(), static_cast<int>(p.n));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, p);
}

void shapes(benchmark::internal::Benchmark* b) {
  b->Args({512, 1536, 8960})->Args({1, 1536, 8960})->ArgNames({"m", "k", "n"});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CpuStorageMatmul)->Apply(shapes);
BENCHMARK(BM_BlisDirect)->Apply(shapes);
BENCHMARK(BM_OpenBlas)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
