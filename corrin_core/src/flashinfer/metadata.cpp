#include "flashinfer/metadata.h"

#include <limits>

#include <fmt/format.h>

namespace corrin_core::flashinfer {

using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

namespace {

Error conversion_error() { return Error::int_conversion("number too large to fit in target type"); }

bool fits_i32(std::size_t v) { return v <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()); }

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

template <class T>
Result<Tensor> cpu_tensor(std::vector<T> values) {
  const std::size_t n = values.size();
  Vec<T> data(values.begin(), values.end());
  return Tensor::from_vec(std::move(data), Shape{n}, tessra_core::Device::cpu());
}

Result<std::size_t> tiles_of(std::size_t pages, std::optional<std::size_t> chunk) {
  if (!chunk) return std::size_t{1};
  return ceil_div(std::max<std::size_t>(pages, 1), std::max<std::size_t>(*chunk, 1));
}

Error zero_block_size() { return Error::msg("paged kv block size must be positive"); }

}  // namespace

Result<PagedKvTensors> make_paged_kv_tensors(std::span<const std::vector<std::size_t>> block_tables,
                                             std::span<const std::size_t> context_lens,
                                             std::size_t block_size, std::size_t padded_len) {
  if (block_size == 0) return tl::unexpected(zero_block_size());
  if (block_tables.size() != context_lens.size())
    return tl::unexpected(Error::msg(fmt::format(
        "paged kv table/context length mismatch: tables={} context_lens={}", block_tables.size(),
        context_lens.size())));
  std::vector<int32_t> offsets{0}, ids, last;
  int32_t total = 0;
  for (std::size_t i = 0; i < block_tables.size(); ++i) {
    const std::size_t L = context_lens[i];
    const std::size_t p = ceil_div(L, block_size);
    const auto& table = block_tables[i];
    if (table.size() < p)
      return tl::unexpected(Error::msg(fmt::format(
          "paged kv block table is too small: context_len={} block_size={} blocks={} table_len={}",
          L, block_size, p, table.size())));
    if (!fits_i32(p)) return tl::unexpected(conversion_error());
    if (__builtin_add_overflow(total, static_cast<int32_t>(p), &total))
      return tl::unexpected(Error::msg("paged kv nnz pages overflow"));
    offsets.push_back(total);
    for (std::size_t j = 0; j < p; ++j) {
      if (!fits_i32(table[j])) return tl::unexpected(conversion_error());
      ids.push_back(static_cast<int32_t>(table[j]));
    }
    const std::size_t last_len = p == 0 ? 0 : L - (p - 1) * block_size;
    last.push_back(static_cast<int32_t>(last_len));
  }
  if (ids.size() > padded_len)
    return tl::unexpected(Error::msg(fmt::format(
        "paged kv indices exceed padded length: nnz={} padded={}", ids.size(), padded_len)));
  ids.resize(padded_len, 0);
  auto a = cpu_tensor(std::move(offsets));
  if (!a) return tl::unexpected(a.error());
  auto b = cpu_tensor(std::move(ids));
  if (!b) return tl::unexpected(b.error());
  auto c = cpu_tensor(std::move(last));
  if (!c) return tl::unexpected(c.error());
  return PagedKvTensors{std::move(*a), std::move(*b), std::move(*c)};
}

Result<DecodeTileTensors> make_paged_kv_decode_tensors(
    std::span<const std::vector<std::size_t>> block_tables,
    std::span<const std::size_t> context_lens, std::size_t block_size,
    std::optional<std::size_t> chunk, std::size_t padded_len) {
  if (block_size == 0) return tl::unexpected(zero_block_size());
  if (block_tables.size() != context_lens.size())
    return tl::unexpected(Error::msg(fmt::format(
        "paged kv decode table/context length mismatch: tables={} context_lens={}",
        block_tables.size(), context_lens.size())));
  std::vector<int32_t> seq_ids, chunk_ids, offsets{0};
  std::size_t total = 0;
  for (std::size_t i = 0; i < block_tables.size(); ++i) {
    const std::size_t L = context_lens[i];
    const std::size_t p = ceil_div(L, block_size);
    if (block_tables[i].size() < p)
      return tl::unexpected(Error::msg(fmt::format(
          "paged kv decode block table is too small: context_len={} block_size={} blocks={} "
          "table_len={}",
          L, block_size, p, block_tables[i].size())));
    const std::size_t T = *tiles_of(p, chunk);
    if (!fits_i32(i) || !fits_i32(T)) return tl::unexpected(conversion_error());
    for (std::size_t t = 0; t < T; ++t) {
      seq_ids.push_back(static_cast<int32_t>(i));
      chunk_ids.push_back(static_cast<int32_t>(t));
    }
    total += T;
    if (!fits_i32(total)) return tl::unexpected(conversion_error());
    offsets.push_back(static_cast<int32_t>(total));
  }
  if (total > padded_len)
    return tl::unexpected(Error::msg(fmt::format(
        "paged kv decode tiles exceed padded length: tiles={} padded={}", total, padded_len)));
  seq_ids.resize(padded_len, 0);
  chunk_ids.resize(padded_len, 0);
  std::vector<uint8_t> mask(padded_len, 0);
  std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(total), uint8_t{1});
  std::size_t tokens = 0;
  if (__builtin_mul_overflow(chunk.value_or(1), block_size, &tokens))
    return tl::unexpected(Error::msg("paged kv chunk size overflow"));
  if (!fits_i32(tokens)) return tl::unexpected(conversion_error());

  auto a = cpu_tensor(std::move(seq_ids));
  if (!a) return tl::unexpected(a.error());
  auto b = cpu_tensor(std::move(chunk_ids));
  if (!b) return tl::unexpected(b.error());
  auto c = cpu_tensor(std::move(offsets));
  if (!c) return tl::unexpected(c.error());
  auto d = cpu_tensor(std::vector<int32_t>{static_cast<int32_t>(tokens)});
  if (!d) return tl::unexpected(d.error());
  auto m = cpu_tensor(std::move(mask));
  if (!m) return tl::unexpected(m.error());
  return DecodeTileTensors{std::move(*a), std::move(*b), std::move(*c), std::move(*d),
                           std::move(*m)};
}

Result<DecodeTileTensors> make_paged_kv_decode_tensors_from_lens(
    std::span<const std::size_t> context_lens, std::size_t block_size,
    std::optional<std::size_t> chunk) {
  if (block_size == 0) return tl::unexpected(zero_block_size());
  std::vector<std::vector<std::size_t>> tables;
  tables.reserve(context_lens.size());
  std::size_t total = 0;
  for (std::size_t L : context_lens) {
    const std::size_t p = ceil_div(L, block_size);
    tables.emplace_back(p, 0);
    total += *tiles_of(p, chunk);
  }
  return make_paged_kv_decode_tensors(tables, context_lens, block_size, chunk,
                                      context_lens.empty() ? 1 : total);
}

}  // namespace corrin_core::flashinfer
