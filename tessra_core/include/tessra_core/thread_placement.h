// How many threads the tensor library's CPU work uses and which CPUs those
// threads are pinned to.
//
// Environment variables (none is required; a missing or malformed value falls
// back silently, nothing is ever reported):
//   TESSRA_POOL_NUM_THREADS  thread count of the work-stealing pool (see
//                            thread_pool.h); read by get_num_threads at every call.
//   TESSRA_NUM_THREADS       the library's own thread count (barrier pool size);
//                            read by tessra_num_threads at every call.
//   TESSRA_CPU_MASK          CPU list such as "0-3,8"; read once per process.
//   TESSRA_CPU_AFFINITY      "0" or "false" (any case) switches pinning to the
//                            preferred CPUs off; any other value switches it on;
//                            read at every call of linux_affinity_cpus.
// A thread count is accepted when it is an unsigned decimal integer other than 0
// (see parse_unsigned_decimal). A variable whose value is not valid UTF-8 counts
// as unset.
//
// By default no thread is pinned: pinning happens only when TESSRA_CPU_MASK holds
// a valid list, or when TESSRA_CPU_AFFINITY asks for it on a machine whose CPUs
// report unequal capacities. A pinned thread always gets the whole set.
//
// Every function here may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessra_core {

// Ascending CPU indices without duplicates, never empty; "no list" is an absent
// optional, never an empty list.
using CpuList = std::vector<size_t>;
// A read-only view of a CPU list kept by one of the process-wide caches.
using CpuListView = std::span<const size_t>;

// One CPU found while detecting preferred CPUs: its index N (directory cpuN) and
// the integer in its "cpu_capacity" file.
struct Cpu {
  size_t id = 0;
  size_t capacity = 0;
};

// Where the kernel lists the CPUs; detection functions take it as a parameter so
// tests can point them at a fake tree.
inline constexpr std::string_view kSysCpuRoot = "/sys/devices/system/cpu";

// Thread count of the process-wide work-stealing pool, at least 1:
// TESSRA_POOL_NUM_THREADS when it holds a count other than 0, else the size of
// the CPU mask, else the number of preferred CPUs, else the machine's physical
// core count (the logical CPUs this process may use where that is unknown).
[[nodiscard]] size_t get_num_threads();

// The library's own thread count, at least 1: TESSRA_NUM_THREADS when it holds a
// count other than 0, else get_num_threads(). The barrier pool runs one worker
// fewer than this beside the dispatching thread.
[[nodiscard]] size_t tessra_num_threads();

// Parses a CPU list: comma-separated pieces, each an index "N" or an inclusive
// range "A-B" (split at the first "-"), white space around numbers ignored,
// empty pieces skipped. The result is sorted with duplicates dropped. Any bad
// piece, a range running backwards, a list of more than kMaxCpuListLen indices
// or a list with nothing in it gives no list at all.
[[nodiscard]] std::optional<CpuList> linux_parse_cpu_list(std::string_view text);
// Upper bound on the indices one CPU list may collect, so that a text such as
// "0-99999999999" is refused instead of exhausting memory.
inline constexpr size_t kMaxCpuListLen = size_t{1} << 16;

// The list parsed from TESSRA_CPU_MASK on first use (an invalid mask counts as
// unset). Cached for the whole process: later changes of the variable are not seen.
[[nodiscard]] std::optional<CpuListView> linux_env_cpu_mask();

// Reads "<root>/cpuN/cpu_capacity" for every cpuN under root, afresh at each
// call, and returns the CPUs whose capacity is at least 90 % of the strongest
// one's. No list when the directory cannot be listed, an entry name is not
// UTF-8, a capacity file is missing or not a number, fewer than two CPUs are
// found, or the CPUs are all alike (see preferred_cpus_from_capacities).
[[nodiscard]] std::optional<CpuList> linux_detect_preferred_cpus(std::string_view root = kSysCpuRoot);

// The 90 % rule on already gathered capacities: with max the largest and min the
// smallest capacity, no list for fewer than two CPUs, max = 0 or
// min*10 >= max*9; otherwise the ids with capacity*10 >= max*9, ascending, unless
// that is every CPU.
[[nodiscard]] std::optional<CpuList> preferred_cpus_from_capacities(std::span<const Cpu> cpus);

// linux_detect_preferred_cpus() on the real tree, computed once per process.
[[nodiscard]] std::optional<CpuListView> linux_preferred_cpus();

// The set the library's threads are pinned to: the CPU mask if there is one;
// else, when TESSRA_CPU_AFFINITY is set to anything but "0"/"false", the
// preferred CPUs; else none. Views into the process-wide caches.
[[nodiscard]] std::optional<CpuListView> linux_affinity_cpus();

// Pins the calling thread to linux_affinity_cpus(); does nothing when there is
// no set. A refused platform call is ignored. Also the start routine other pools
// run on each of their threads.
void set_thread_affinity();

// Pins the calling thread to exactly the given CPUs (indices of 1024 or more are
// left out, as the platform's fixed CPU set cannot hold them). A refused call,
// such as an empty or unavailable set, is ignored and the thread runs on as before.
void set_thread_affinity_to(CpuListView cpus);

// ---- Pure forms of the rules above, taking their inputs as arguments. ----

// An unsigned decimal integer: an optional leading "+", then one or more digits
// 0-9 and nothing else (no spaces, no "-"), whose value fits 64 bits.
[[nodiscard]] std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// A thread-count variable's value: the number when it is an unsigned decimal
// integer other than 0, otherwise absent (also for an unset variable).
[[nodiscard]] std::optional<size_t> parse_thread_count(std::optional<std::string_view> value);

// The get_num_threads rule with its inputs given: the pool variable's value, the
// CPU mask, the preferred CPUs and the platform's physical core count.
[[nodiscard]] size_t num_threads_from(std::optional<std::string_view> pool_threads_var,
                                      std::optional<CpuListView> mask,
                                      std::optional<CpuListView> preferred,
                                      size_t physical_cores);

// The linux_affinity_cpus rule with its inputs given.
[[nodiscard]] std::optional<CpuListView> affinity_cpus_from(std::optional<CpuListView> mask,
                                                            std::optional<std::string_view> affinity_var,
                                                            std::optional<CpuListView> preferred);

// Distinct (package, core) pairs among "<root>/cpuN/topology"; absent when no
// CPU reports its topology. Computed afresh at each call.
[[nodiscard]] std::optional<size_t> linux_physical_core_count(std::string_view root = kSysCpuRoot);

// Logical CPUs this process may run on (its affinity mask), or the machine's
// logical CPU count where that cannot be read; 0 when the platform cannot tell.
[[nodiscard]] size_t logical_cpu_count();

}  // namespace tessra_core
