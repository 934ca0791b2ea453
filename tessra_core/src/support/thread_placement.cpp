#include "tessra_core/thread_placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "support/env.h"
#include "support/utf8.h"

namespace tessra_core {
namespace {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Strips Unicode white space from both ends. Bytes that do not decode are kept.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const Utf8Step step = decode_utf8_step(s, 0);
    if (!step.ok() || !is_unicode_space(step.code_point)) break;
    s.remove_prefix(step.length);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Step step = decode_utf8_step(s, start);
    if (!step.ok() || start + step.length != s.size() || !is_unicode_space(step.code_point)) break;
    s.remove_suffix(step.length);
  }
  return s;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- sysfs helpers ----

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > 4096) {  // sysfs attributes are tiny; anything larger is not one
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// Lists the names of a directory's entries; absent when it cannot be opened.
std::optional<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// "cpuN" with N an unsigned decimal integer gives N.
std::optional<size_t> cpu_dir_index(std::string_view name) {
  if (!name.starts_with("cpu")) return std::nullopt;
  auto n = parse_unsigned_decimal(name.substr(3));
  if (!n) return std::nullopt;
  return static_cast<size_t>(*n);
}

std::optional<CpuListView> view_of(const std::optional<CpuList>& list) {
  if (!list) return std::nullopt;
  return CpuListView(*list);
}

// The platform's physical core count; asked once, as it does not change while
// the process runs and the thread counts are asked for at every matrix product.
size_t platform_core_count() {
  static const size_t count = [] {
    if (auto cores = linux_physical_core_count()) return *cores;
    return logical_cpu_count();
  }();
  return count;
}

}  // namespace

// ---- Environment ----

size_t logical_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<size_t> parse_thread_count(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto n = parse_unsigned_decimal(*value);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<size_t>(*n);
}

// ---- Thread counts ----

size_t num_threads_from(std::optional<std::string_view> pool_threads_var, std::optional<CpuListView> mask,
                        std::optional<CpuListView> preferred, size_t physical_cores) {
  size_t n;
  if (auto v = parse_thread_count(pool_threads_var)) {
    n = *v;
  } else if (mask) {
    n = mask->size();
  } else if (preferred) {
    n = preferred->size();
  } else {
    n = physical_cores;
  }
  return std::max<size_t>(n, 1);
}

size_t get_num_threads() {
  auto var = read_env_var(kPoolNumThreadsVar);
  auto mask = linux_env_cpu_mask();
  auto preferred = linux_preferred_cpus();
  // The platform is asked only when neither list decides.
  size_t cores = (mask || preferred) ? 0 : platform_core_count();
  return num_threads_from(var, mask, preferred, cores);
}

size_t tessra_num_threads() {
  if (auto n = parse_thread_count(read_env_var(kNumThreadsVar))) return *n;
  return get_num_threads();
}

// ---- CPU lists ----

std::optional<CpuList> linux_parse_cpu_list(std::string_view text) {
  CpuList cpus;
  auto read_index = [](std::string_view s) { return parse_unsigned_decimal(trim(s)); };
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    std::string_view piece = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) {
      const size_t dash = piece.find('-');
      if (dash == std::string_view::npos) {
        auto v = read_index(piece);
        if (!v) return std::nullopt;
        if (cpus.size() + 1 > kMaxCpuListLen) return std::nullopt;
        cpus.push_back(static_cast<size_t>(*v));
      } else {
        auto lo = read_index(piece.substr(0, dash));
        auto hi = read_index(piece.substr(dash + 1));
        if (!lo || !hi || *hi < *lo) return std::nullopt;
        if (*hi - *lo >= kMaxCpuListLen - cpus.size()) return std::nullopt;
        for (uint64_t i = *lo;; ++i) {
          cpus.push_back(static_cast<size_t>(i));
          if (i == *hi) break;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (cpus.empty()) return std::nullopt;
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::optional<CpuListView> linux_env_cpu_mask() {
  static const std::optional<CpuList> CPUS = []() -> std::optional<CpuList> {
    auto v = read_env_var(kCpuMaskVar);
    if (!v) return std::nullopt;
    return linux_parse_cpu_list(*v);
  }();
  return view_of(CPUS);
}

std::optional<CpuList> preferred_cpus_from_capacities(std::span<const Cpu> cpus) {
  if (cpus.size() < 2) return std::nullopt;
  auto [min_it, max_it] =
      std::minmax_element(cpus.begin(), cpus.end(), [](const Cpu& a, const Cpu& b) { return a.capacity < b.capacity; });
  // Integer arithmetic exactly as the rule is stated; 128 bits so that no
  // capacity value can overflow it.
  const auto max = static_cast<unsigned __int128>(max_it->capacity);
  const auto min = static_cast<unsigned __int128>(min_it->capacity);
  if (max == 0 || min * 10 >= max * 9) return std::nullopt;
  CpuList preferred;
  for (const Cpu& c : cpus) {
    if (static_cast<unsigned __int128>(c.capacity) * 10 >= max * 9) preferred.push_back(c.id);
  }
  if (preferred.size() == cpus.size()) return std::nullopt;
  std::sort(preferred.begin(), preferred.end());
  preferred.erase(std::unique(preferred.begin(), preferred.end()), preferred.end());
  return preferred;
}

std::optional<CpuList> linux_detect_preferred_cpus(std::string_view root) {
  const std::string base(root);
  auto names = list_dir(base);
  if (!names) return std::nullopt;
  std::vector<Cpu> cpus;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return std::nullopt;
    auto id = cpu_dir_index(name);
    if (!id) continue;
    auto text = read_small_file(base + "/" + name + "/cpu_capacity");
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto capacity = parse_unsigned_decimal(trim(*text));
    if (!capacity) return std::nullopt;
    cpus.push_back(Cpu{*id, static_cast<size_t>(*capacity)});
  }
  return preferred_cpus_from_capacities(cpus);
}

std::optional<CpuListView> linux_preferred_cpus() {
  static const std::optional<CpuList> CPUS = linux_detect_preferred_cpus();
  return view_of(CPUS);
}

std::optional<CpuListView> affinity_cpus_from(std::optional<CpuListView> mask,
                                              std::optional<std::string_view> affinity_var,
                                              std::optional<CpuListView> preferred) {
  if (mask) return mask;
  if (!affinity_var) return std::nullopt;
  if (*affinity_var == "0" || equals_ignore_ascii_case(*affinity_var, "false")) return std::nullopt;
  return preferred;
}

std::optional<CpuListView> linux_affinity_cpus() {
  auto mask = linux_env_cpu_mask();
  if (mask) return mask;
  auto var = read_env_var(kCpuAffinityVar);
  if (!var) return std::nullopt;
  return affinity_cpus_from(std::nullopt, *var, linux_preferred_cpus());
}

std::optional<size_t> linux_physical_core_count(std::string_view root) {
  const std::string base(root);
  auto names = list_dir(base);
  if (!names) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  for (const std::string& name : *names) {
    if (!cpu_dir_index(name)) continue;
    auto package = read_small_file(base + "/" + name + "/topology/physical_package_id");
    auto core = read_small_file(base + "/" + name + "/topology/core_id");
    if (!package || !core) continue;  // offline CPUs have no topology
    cores.emplace(std::string(trim(*package)), std::string(trim(*core)));
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

// ---- Pinning ----

void set_thread_affinity_to(CpuListView cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t cpu : cpus) {
    if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  }
  // A refusal (empty or unavailable set) leaves the thread's affinity as it was.
  (void)::sched_setaffinity(0, sizeof set, &set);
}

void set_thread_affinity() {
  if (auto cpus = linux_affinity_cpus()) set_thread_affinity_to(*cpus);
}

}  // namespace tessra_core
