#include "gguf/content.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "tessra_core/io/mmap.h"
#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/quantized/qtensor.h"
#include "utils/log_target.h"

namespace corrin_core::gguf {
namespace {

constexpr const char* kLogTarget = "corrin_core::gguf::content";
constexpr const char* kTensorListFile = "corrin_gguf_tensors.txt";

Error header_error(std::size_t index, const Error& cause) {
  std::string text = cause.message();
  if (text.find("unknown dtype for tensor") != std::string::npos) {
    return Error::msg("Critical failure loading model part " + std::to_string(index) +
                      "\nVerify you are using a supported quantization type\nSupported types: " +
                      get_supported_gguf_dtypes() + "\nTessra error: " + text);
  }
  return Error::msg("Critical failure loading model part " + std::to_string(index) +
                    "!\nCheck whether your current quantization format is supported: " + text);
}

template <class F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation with no precision is the shortest text that reads back to
  // the same value; a double needs at most ~330 characters that way.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string get_supported_gguf_dtypes() {
  std::string out;
  for (std::size_t i = 0; i < tessra_core::kGgmlDTypeCount; ++i) {
    if (i != 0) out += ", ";
    out += tessra_core::to_string(static_cast<tessra_core::GgmlDType>(i));
  }
  return out;
}

std::string parse_gguf_value(const gguf_file::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return float_text(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, gguf_file::Value::Array>) {
          std::string out;
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ", ";
            out += parse_gguf_value(v[i]);
          }
          return out;
        } else {
          return std::to_string(v);  // every integer width, signed or not
        }
      },
      value.storage());
}

Result<Content> Content::from_readers(
    std::vector<std::shared_ptr<const tessra_core::MappedFile>> readers) {
  Content c;
  c.headers_.reserve(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (readers[i] == nullptr) return tl::unexpected(header_error(i, Error::msg("no file")));
    auto header = gguf_file::Content::read(readers[i]->span());
    if (!header) return tl::unexpected(header_error(i, header.error()));
    c.headers_.push_back(std::move(*header));
  }

  // Shards that carry "split.count" must agree with each other and with the
  // number of files; shards without it are not counted.
  std::vector<uint64_t> split_counts;
  for (const auto& h : c.headers_) {
    auto it = h.metadata.find("split.count");
    if (it == h.metadata.end()) continue;
    uint64_t n = TRY(it->second.to_u64());
    if (std::find(split_counts.begin(), split_counts.end(), n) == split_counts.end())
      split_counts.push_back(n);
  }
  if (split_counts.size() > 1) {
    std::string list = "[";
    for (std::size_t i = 0; i < split_counts.size(); ++i) {
      if (i != 0) list += ", ";
      list += std::to_string(split_counts[i]);
    }
    list += "]";
    return tl::unexpected(Error::msg("GGUF files have differing `split.count` values: " + list +
                                     ". Perhaps the GGUF files do not match?"));
  }
  if (split_counts.size() == 1) {
    if (split_counts[0] != readers.size()) {
      return tl::unexpected(
          Error::msg("Number of GGUF files does not match the number of splits, expected " +
                     std::to_string(split_counts[0]) + " files."));
    }
    utils::log_target(kLogTarget)->info("GGUF file has been split into {} shards",
                                        split_counts[0]);
  }

  // The last file that declares an architecture decides; a bad declaration
  // in any file fails.
  bool have_arch = false;
  for (const auto& h : c.headers_) {
    auto it = h.metadata.find("general.architecture");
    if (it == h.metadata.end()) continue;
    auto name = it->second.to_string();
    if (!name)
      return tl::unexpected(Error::msg("Model metadata should have declared an architecture"));
    c.architecture_ = TRY(from_value(*name));
    have_arch = true;
  }
  if (!have_arch)
    return tl::unexpected(Error::msg("GGUF files must specify `general.architecture`"));

  for (const auto& h : c.headers_)
    for (const auto& [key, value] : h.metadata) c.metadata_.insert_or_assign(key, value);

  c.readers_ = std::move(readers);
  return c;
}

bool Content::has_tensor(std::string_view name) const {
  std::string key(name);
  for (const auto& h : headers_)
    if (h.tensor_infos.contains(key)) return true;
  return false;
}

Result<gguf_file::TensorInfo> Content::tensor_info(std::string_view name) const {
  std::string key(name);
  for (const auto& h : headers_) {
    auto it = h.tensor_infos.find(key);
    if (it != h.tensor_infos.end()) return it->second;
  }
  return tl::unexpected(Error::msg("Cannot find tensor info for " + key));
}

Result<tessra_core::QTensor> Content::tensor(std::string_view name,
                                             tessra_core::Device device) const {
  std::string key(name);
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    auto it = headers_[i].tensor_infos.find(key);
    if (it == headers_[i].tensor_infos.end()) continue;
    // Divisibility and the bounds of the bytes are checked before the
    // tensor is made, so a damaged offset never leads to a large read.
    return it->second.read(readers_[i], headers_[i].data_offset, device);
  }
  return tl::unexpected(Error::msg("Cannot find tensor info for " + key));
}

Result<void> Content::print_metadata() const {
  const bool debug = debug_enabled();
  std::vector<std::string> keys;
  std::vector<std::string> tensor_lines;
  for (const auto& h : headers_) {
    for (const auto& [key, _] : h.metadata) keys.push_back(key);
    if (debug) {
      for (const auto& [name, info] : h.tensor_infos) {
        tensor_lines.push_back("name = `" + name + "`, shape = " +
                               tessra_core::to_string(info.shape) +
                               ", dtype = " + std::string(tessra_core::to_string(info.dtype)));
      }
    }
  }

  auto log = utils::log_target(kLogTarget);
  log->debug("Model config:");
  std::sort(keys.begin(), keys.end());
  // Keys in sorted order, each once; the last file's value is the one shown.
  std::vector<std::pair<std::string, std::string>> shown;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& key : keys) {
    if (key.find("tokenizer") != std::string::npos) continue;
    for (const auto& h : headers_) {
      auto it = h.metadata.find(key);
      if (it == h.metadata.end()) continue;
      std::string text = parse_gguf_value(it->second);
      auto [pos, fresh] = position.try_emplace(key, shown.size());
      if (fresh)
        shown.emplace_back(key, std::move(text));
      else
        shown[pos->second].second = std::move(text);
    }
  }
  for (const auto& [key, text] : shown) log->debug("{}: {}", key, text);

  if (debug) {
    nlohmann::json list = tensor_lines;
    std::string body = list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::ofstream out(kTensorListFile, std::ios::binary | std::ios::trunc);
    if (out) out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (out) out.close();
    if (!out) {
      std::error_code ec(errno, std::generic_category());
      return tl::unexpected(
          Error(Error::Io{"failed to write " + std::string(kTensorListFile) + ": " + ec.message(),
                          std::nullopt}));
    }
    log->info(
        "Debug is enabled, wrote the names and information about each tensor to "
        "`corrin_gguf_tensors.txt`.");
  }
  return {};
}

}  // namespace corrin_core::gguf
