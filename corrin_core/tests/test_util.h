// Shared helpers of the engine package's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corrin_core/tokenizer.h"
#include "tessra_core/device.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"

namespace corrin_core::testing {

// The value of a result, or a test failure carrying the error's text.
template <class T>
T unwrap(tessra_core::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The error text of a result that must have failed.
template <class T>
std::string error_text(const tessra_core::Result<T>& r) {
  if (r) {
    ADD_FAILURE() << "expected an error";
    return {};
  }
  return r.error().message();
}

inline tessra_core::Tensor row(const std::vector<float>& v) {
  return unwrap(tessra_core::Tensor::from_vec(tessra_core::Vec<float>(v.begin(), v.end()),
                                              tessra_core::Shape{v.size()},
                                              tessra_core::Device::cpu()));
}

// A tokenizer over a fixed list of pieces: encoding takes the longest piece
// at each position, decoding concatenates. Pieces named "<fail>" fail to
// decode, to exercise error paths.
class PieceTokenizer : public Tokenizer {
 public:
  explicit PieceTokenizer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  Result<std::vector<uint32_t>> encode(std::string_view text, bool) const override {
    std::vector<uint32_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t best_len = 0;
      uint32_t best = 0;
      for (uint32_t i = 0; i < pieces_.size(); ++i) {
        const auto& p = pieces_[i];
        if (p.size() > best_len && text.substr(pos, p.size()) == p) {
          best_len = p.size();
          best = i;
        }
      }
      if (best_len == 0)
        return tl::unexpected(Error::msg("no piece for \"" + std::string(text.substr(pos)) + "\""));
      out.push_back(best);
      pos += best_len;
    }
    return out;
  }

  Result<std::string> decode(std::span<const uint32_t> ids, bool) const override {
    std::string out;
    for (uint32_t id : ids) {
      if (id >= pieces_.size()) return tl::unexpected(Error::msg("token id out of range"));
      if (pieces_[id] == "<fail>") return tl::unexpected(Error::msg("cannot decode token"));
      out += pieces_[id];
    }
    return out;
  }

 private:
  std::vector<std::string> pieces_;
};

}  // namespace corrin_core::testing
