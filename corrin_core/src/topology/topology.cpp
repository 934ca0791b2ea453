#include "topology/topology.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>
#include <variant>

namespace corrin_core {

using tessra_core::Error;

// ---- WeightNamePattern ----

struct WeightNamePattern::Compiled {
  std::string pattern;
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Result<WeightNamePattern> WeightNamePattern::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return tl::unexpected(Error::msg("regex parse error at offset " + std::to_string(offset) +
                                     ": " + reinterpret_cast<const char*>(buf)));
  }
  auto c = std::make_shared<Compiled>();
  c->pattern = std::string(pattern);
  c->code = code;
  return WeightNamePattern(std::move(c));
}

bool WeightNamePattern::search(std::string_view name) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (md == nullptr) return false;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0,
                       0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

const std::string& WeightNamePattern::pattern() const { return compiled_->pattern; }

namespace {

constexpr std::string_view kDeviceRegex = R"(^(cpu|cuda\[(\d+)\]|metal\[(\d+)\])$)";

// Unsigned decimal with an optional single leading '+'.
Result<uint64_t> parse_index(std::string_view s) {
  if (s.empty()) return tl::unexpected(Error::msg("cannot parse integer from empty string"));
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  if (digits.empty()) return tl::unexpected(Error::msg("invalid digit found in string"));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(Error::msg("invalid digit found in string"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return tl::unexpected(Error::msg("number too large to fit in target type"));
  return v;
}

struct RawEntry {
  std::string key;
  std::optional<std::string> isq;
  std::optional<std::string> device;
};

// One optional text setting; null counts as absent.
Result<std::optional<std::string>> read_text(const YAML::Node& n, const std::string& key) {
  if (!n || n.IsNull()) return std::optional<std::string>();
  if (!n.IsScalar())
    return tl::unexpected(Error::msg("invalid type for `" + key + "`: expected a string"));
  return std::optional<std::string>(n.Scalar());
}

Result<std::vector<RawEntry>> read_yaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return tl::unexpected(Error::msg(std::string(e.what())));
  }
  std::vector<RawEntry> entries;
  if (!root || root.IsNull()) return entries;
  if (!root.IsMap())
    return tl::unexpected(Error::msg("invalid type: the topology must be a mapping"));
  std::unordered_set<std::string> seen;
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar() && !kv.first.IsNull())
        return tl::unexpected(Error::msg("invalid type: a topology key must be a string"));
      RawEntry e;
      e.key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
      if (!seen.insert(e.key).second)
        return tl::unexpected(Error::msg("duplicate entry with key \"" + e.key + "\""));
      const YAML::Node& v = kv.second;
      if (v && !v.IsNull()) {
        if (!v.IsMap())
          return tl::unexpected(
              Error::msg("invalid type for `" + e.key + "`: expected a mapping of layer settings"));
        std::unordered_set<std::string> inner;
        for (const auto& s : v) {
          std::string k = s.first.IsScalar() ? s.first.Scalar() : std::string();
          if (!inner.insert(k).second)
            return tl::unexpected(Error::msg("duplicate entry with key \"" + k + "\""));
          if (k == "isq") e.isq = TRY(read_text(s.second, k));
          else if (k == "device") e.device = TRY(read_text(s.second, k));
        }
      }
      entries.push_back(std::move(e));
    }
  } catch (const YAML::Exception& e) {
    return tl::unexpected(Error::msg(std::string(e.what())));
  }
  return entries;
}

Result<Device> parse_device(const std::string& spec) {
  // Anchored shapes: cpu | cuda[DIGITS] | metal[DIGITS].
  auto ordinal_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    std::string_view s = spec;
    if (s.size() < prefix.size() + 3 || s.substr(0, prefix.size()) != prefix) return std::nullopt;
    if (s[prefix.size()] != '[' || s.back() != ']') return std::nullopt;
    std::string_view digits = s.substr(prefix.size() + 1, s.size() - prefix.size() - 2);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return digits;
  };
  if (spec == "cpu") return Device::cpu();
  auto cuda = ordinal_of("cuda");
  auto metal = cuda ? std::nullopt : ordinal_of("metal");
  if (!cuda && !metal)
    return tl::unexpected(Error::msg(
        "Device specifier must match regex " + std::string(kDeviceRegex) +
        ". Examples: `cpu`, `cuda[ORD]`, `metal[ORD]`"));
  TRY(parse_index(cuda ? *cuda : *metal));
  // No graphics-processor backend is built into this program.
  return tl::unexpected(cuda ? Error::no_cuda_support() : Error::no_metal_support());
}

struct CustomRange {
  uint64_t start, end;
  std::size_t order;
};

}  // namespace

Result<Topology> Topology::from_str(std::string_view text) {
  std::vector<RawEntry> raw = TRY(read_yaml(text));
  Topology topo;
  std::vector<std::pair<CustomRange, LayerTopology>> ranges;
  for (std::size_t pos = 0; pos < raw.size(); ++pos) {
    const RawEntry& e = raw[pos];
    LayerTopology lt;
    if (e.isq) {
      auto parsed = parse_isq_value(*e.isq, std::nullopt);
      if (auto* msg = std::get_if<std::string>(&parsed)) return tl::unexpected(Error::msg(*msg));
      lt.isq = std::get<IsqType>(parsed);
    }
    if (e.device) lt.device = TRY(parse_device(*e.device));
    const std::string& key = e.key;
    if (key.empty()) return tl::unexpected(Error::msg("cannot parse integer from empty string"));
    if (key.size() > 1 && key.front() == '/' && key.back() == '/') {
      std::string_view inner = std::string_view(key).substr(1, key.size() - 2);
      auto re = WeightNamePattern::compile(inner);
      if (!re)
        return tl::unexpected(Error::msg("Invalid topology regex `" + std::string(inner) +
                                         "`: " + re.error().message()));
      topo.patterns.emplace_back(std::move(*re), lt);
      continue;
    }
    uint64_t start, end;
    if (auto dash = key.find('-'); dash != std::string::npos) {
      start = TRY(parse_index(std::string_view(key).substr(0, dash)));
      end = TRY(parse_index(std::string_view(key).substr(dash + 1)));
    } else {
      start = TRY(parse_index(key));
      end = start == std::numeric_limits<uint64_t>::max() ? start : start + 1;
    }
    if (end <= start)
      return tl::unexpected(Error::msg("Topology range end must be > start, got " +
                                       std::to_string(end) + " <= " + std::to_string(start)));
    if (end > kMaxTopologyLayers)
      return tl::unexpected(Error::msg("Topology layer index " + std::to_string(end - 1) +
                                       " is too large: at most " +
                                       std::to_string(kMaxTopologyLayers) + " layers"));
    ranges.push_back({CustomRange{start, end, pos}, lt});
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.first.end != b.first.end ? a.first.end < b.first.end : a.first.order < b.first.order;
  });
  if (!ranges.empty()) topo.layers.resize(ranges.back().first.end);
  for (const auto& [r, lt] : ranges)
    for (uint64_t i = r.start; i < r.end; ++i) topo.layers[i] = lt;
  return topo;
}

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}
}  // namespace

Result<std::optional<Topology>> Topology::from_option_path(const std::optional<std::string>& path) {
  if (!path) return std::optional<Topology>();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return tl::unexpected(Error::msg("No such file or directory (os error 2)").with_path(*path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return tl::unexpected(Error::msg("cannot read the topology file").with_path(*path));
  std::string text = buf.str();
  if (!valid_utf8(text))
    return tl::unexpected(Error::msg("stream did not contain valid UTF-8").with_path(*path));
  Topology t = TRY(from_str(text));
  return std::optional<Topology>(std::move(t));
}

std::vector<ImmediateIsqOverride> Topology::immediate_overrides() const {
  std::vector<ImmediateIsqOverride> out;
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    const LayerTopology& lt = it->second;
    if (!lt.isq && !lt.device) continue;
    out.push_back({it->first, std::nullopt, lt.device, lt.isq});
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& item = layers[i];
    if (!item || (!item->isq && !item->device)) continue;
    out.push_back({std::nullopt, std::pair{i, i + 1}, item->device, item->isq});
  }
  return out;
}

}  // namespace corrin_core
