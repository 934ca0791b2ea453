// The environment variables the tensor library reads, all of them, and the one
// place that reads them. None is required; a missing or malformed value never
// stops anything and is never reported, it only falls back as described.
//
// Unless noted otherwise a value that is not valid UTF-8 counts as unset
// (read_env_var). A "thread count" is an unsigned decimal integer other than 0
// with an optional leading "+" (parse_thread_count in thread_placement.h).
#pragma once

#include <optional>
#include <string>

namespace tessra_core {

// ---- Every variable read by the library ----

// Backtrace capture for library errors: on for any value but exactly "0",
// including an empty value and one that is not UTF-8 (read_env_bytes). Read
// once, on the first error that asks. (error.cpp)
inline constexpr const char* kBacktraceVar = "TESSRA_BACKTRACE";

// Thread count of the process-wide work-stealing pool, also the first choice
// of get_num_threads. Not a thread count: the next rule decides (CPU mask,
// preferred CPUs, core count; logical CPUs for the pool's default). Read at
// every call. (thread_placement.cpp, thread_pool.cpp)
inline constexpr const char* kPoolNumThreadsVar = "TESSRA_POOL_NUM_THREADS";

// The library's own thread count (barrier pool size). Not a thread count:
// get_num_threads() decides. Read at every call. (thread_placement.cpp)
inline constexpr const char* kNumThreadsVar = "TESSRA_NUM_THREADS";

// CPU list such as "0-3,8" the library's threads are pinned to. A list that
// does not parse (linux_parse_cpu_list) counts as unset. Read once per
// process. (thread_placement.cpp)
inline constexpr const char* kCpuMaskVar = "TESSRA_CPU_MASK";

// "0" or "false" (any case) switches pinning to the preferred CPUs off; any
// other UTF-8 value switches it on; unset or not UTF-8 leaves it off. Read at
// every call of linux_affinity_cpus. (thread_placement.cpp)
inline constexpr const char* kCpuAffinityVar = "TESSRA_CPU_AFFINITY";

// Spin-wait hints a waiting barrier-pool worker executes before it parks: an
// unsigned decimal 32-bit integer (optional "+", 0 accepted); anything else
// gives kDefaultSpinLimit (parse_spin_limit). Read when a pool is created
// without an explicit limit. (barrier_pool.cpp)
inline constexpr const char* kBarrierPoolSpinLimitVar = "TESSRA_BARRIER_POOL_SPIN_LIMIT";

// Block-format weights are dequantized to F32 (resp. F16) for the matrix
// product when the value is not empty and not exactly "0"; any other UTF-8
// value switches it on; unset, empty, "0" or not UTF-8 leaves it off. Read once
// per thread. (qmatmul.cpp)
inline constexpr const char* kDequantizeAllVar = "TESSRA_DEQUANTIZE_ALL";
inline constexpr const char* kDequantizeAllF16Var = "TESSRA_DEQUANTIZE_ALL_F16";

// Caps the x86 kernel level: set only when the value is exactly "1"; anything
// else counts as unset. Both are read, once per process, whichever decides.
// (repack_x86.cpp)
inline constexpr const char* kForceAvx2Var = "CORRIN_FORCE_AVX2";
inline constexpr const char* kForceAvxVnniVar = "CORRIN_FORCE_AVXVNNI";

// ---- Readers ----

// The value of an environment variable, or absent when it is unset or its value
// is not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_env_var(const char* name);

// The value's bytes as they are, UTF-8 or not; absent when unset.
[[nodiscard]] std::optional<std::string> read_env_bytes(const char* name);

}  // namespace tessra_core
