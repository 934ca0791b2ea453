// How the CPU attention kernels read an additive mask: the broadcasting
// offset rule, and the per-call classes of mask rows that let the prefill
// kernels skip keys a row can never see.
//
// A mask is a dense row-major array of its own shape from its start offset
// (its strides are never consulted); 0 keeps a key, negative infinity removes
// it. Any rank is accepted; extents of 1 broadcast and an index past an axis
// reads that axis's last entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace corrin_core::attention::cpu {

// Offset of the mask value for (batch b, head h, query row, key col) of an
// attention over B batch entries and H heads; none when an extent the rule
// reads is 0.
std::optional<std::size_t> mask_offset(std::span<const std::size_t> shape, std::size_t B,
                                       std::size_t H, std::size_t b, std::size_t h,
                                       std::size_t row, std::size_t col);
// The decode form: query row 0.
inline std::optional<std::size_t> mask_offset(std::span<const std::size_t> shape, std::size_t B,
                                              std::size_t H, std::size_t b, std::size_t h,
                                              std::size_t col) {
  return mask_offset(shape, B, H, b, h, 0, col);
}

// The class of one mask row of Lkv values.
struct MaskRowClass {
  enum class Kind : uint8_t { General, Span };
  Kind kind = Kind::General;
  // Span: exactly -inf on [0, start), +-0 on [start, end), -inf on [end, Lkv).
  // A row of -inf only is Span(Lkv, Lkv).
  uint64_t start = 0;
  uint64_t end = 0;

  static MaskRowClass general() { return {}; }
  static MaskRowClass span(uint64_t s, uint64_t e) { return {Kind::Span, s, e}; }
  bool is_span() const { return kind == Kind::Span; }
  friend bool operator==(const MaskRowClass&, const MaskRowClass&) = default;
};

// Classifies `row`, probing at `diag` (the key where the row is expected to
// hold its last zero). Exact whatever diag is, as long as diag < row.size().
MaskRowClass classify_mask_row(std::span<const float> row, uint64_t diag);

// One once-filled class cell per mask row (the product of all mask dims but
// the last; 1 below rank 2). Shared by every work item of one attention call;
// cells never change once filled. Thread-safe.
class MaskClassCache {
 public:
  explicit MaskClassCache(std::size_t rows);
  std::size_t size() const { return rows_; }
  // The class of cell i, computed from (row, diag) by the first caller.
  // i must be below size().
  MaskRowClass classify(std::size_t i, std::span<const float> row, uint64_t diag);

 private:
  struct Cell {
    std::once_flag once;
    MaskRowClass cls;
  };
  std::size_t rows_;
  std::unique_ptr<Cell[]> cells_;
};

}  // namespace corrin_core::attention::cpu
