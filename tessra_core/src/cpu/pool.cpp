// Image kernels of the CPU storage over (batch, channels, height, width)
// views: two-dimensional average pooling and nearest-neighbour resizing (Storage
// forwards to them in storage.cpp). Both read the input through its strides (any
// layout) and write a new contiguous storage, on the calling thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"

namespace tessra_core {

namespace {

struct Dims4 {
  std::size_t b, c, h, w;
  std::size_t sb, sc, sh, sw;
};

// The four sizes and strides of a rank-4 layout inside its buffer. The tensor
// layer checks the rank; anything else is a broken caller.
Dims4 dims4_of(std::string_view kernel, const Layout& l, std::size_t buffer_len) {
  if (l.rank() != 4 || l.stride().size() != 4 || !layout_in_bounds(l, buffer_len)) {
    throw Panic(std::string(kernel) + ": expected a rank-4 view inside its buffer, got " +
                to_string(l));
  }
  const auto& d = l.dims();
  const auto& s = l.stride();
  return {d[0], d[1], d[2], d[3], s[0], s[1], s[2], s[3]};
}

template <class T>
constexpr T zero_of() {
  if constexpr (std::is_arithmetic_v<T>) {
    return T(0);
  } else {
    return T::from_bits(0);
  }
}

// One element of the window sum, in the element type (half types round after
// every addition; integers wrap).
template <class T>
inline T accumulate(T acc, T v) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(acc) + static_cast<U>(v)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return acc + v;
  } else {
    return T::from_f32(acc.to_f32() + v.to_f32());
  }
}

// The window sum scaled to a mean. Float types multiply by 1 / count,
// computed in double and rounded to the element type. For the integer types
// that factor would round to 0 for every window of two or more elements, so
// they divide the sum by the count instead (truncating).
template <class T>
inline T mean_of(T sum, std::size_t count) {
  if constexpr (std::is_integral_v<T>) {
    using W = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    return static_cast<T>(static_cast<W>(sum) / static_cast<W>(count));
  } else {
    const double scale = 1.0 / static_cast<double>(count);
    if constexpr (std::is_same_v<T, float>) {
      return sum * static_cast<float>(scale);
    } else if constexpr (std::is_same_v<T, double>) {
      return sum * scale;
    } else {
      return T::from_f32(sum.to_f32() * T::from_f64(scale).to_f32());
    }
  }
}

template <class T>
Result<Vec<T>> avg_pool2d_(std::span<const T> src, const Layout& l,
                           std::pair<std::size_t, std::size_t> kernel,
                           std::pair<std::size_t, std::size_t> stride) {
  constexpr std::string_view kName = "avg_pool2d";
  const Dims4 d = dims4_of(kName, l, src.size());
  const auto [kh, kw] = kernel;
  const auto [sh, sw] = stride;
  if (sh == 0 || sw == 0 || kh == 0 || kw == 0 || kh > d.h || kw > d.w) {
    throw Panic("avg_pool2d: kernel (" + std::to_string(kh) + ", " + std::to_string(kw) +
                ") with stride (" + std::to_string(sh) + ", " + std::to_string(sw) +
                ") does not fit " + to_string(l.shape()));
  }
  const std::size_t oh = (d.h - kh) / sh + 1;
  const std::size_t ow = (d.w - kw) / sw + 1;
  const std::size_t n = TRY(checked_elem_count(Shape{d.b, d.c, oh, ow}, sizeof(T), kName));
  Vec<T> out(n);
  const T* in = src.data() + l.start_offset();
  T* o = out.data();
  for (std::size_t b = 0; b < d.b; ++b) {
    for (std::size_t c = 0; c < d.c; ++c) {
      const T* plane = in + b * d.sb + c * d.sc;
      for (std::size_t i = 0; i < oh; ++i) {
        for (std::size_t j = 0; j < ow; ++j) {
          T acc = zero_of<T>();
          for (std::size_t y = 0; y < kh; ++y) {
            const T* row = plane + (i * sh + y) * d.sh + j * sw * d.sw;
            for (std::size_t x = 0; x < kw; ++x) acc = accumulate(acc, row[x * d.sw]);
          }
          *o++ = mean_of(acc, kh * kw);
        }
      }
    }
  }
  return out;
}

// The source coordinate of output coordinate r: trunc(r * (in / out)) in
// double, never past the last source coordinate.
inline std::size_t nearest(std::size_t r, double scale, std::size_t in) {
  const auto s = static_cast<std::size_t>(static_cast<double>(r) * scale);
  return std::min(in - 1, s);
}

template <class T>
Result<Vec<T>> upsample_nearest2d_(std::span<const T> src, const Layout& l, std::size_t th,
                                   std::size_t tw) {
  constexpr std::string_view kName = "upsample_nearest2d";
  const Dims4 d = dims4_of(kName, l, src.size());
  const std::size_t n = TRY(checked_elem_count(Shape{d.b, d.c, th, tw}, sizeof(T), kName));
  Vec<T> out(n);
  if (n == 0) return out;
  // An empty image has nothing to copy into a non-empty output.
  if (d.h == 0 || d.w == 0) {
    return tl::unexpected(Error::msg("upsample_nearest2d: cannot resize the empty image " +
                                     to_string(l.shape()) + " to " + std::to_string(th) + "x" +
                                     std::to_string(tw)));
  }
  const double scale_h = static_cast<double>(d.h) / static_cast<double>(th);
  const double scale_w = static_cast<double>(d.w) / static_cast<double>(tw);
  std::vector<std::size_t> cols(tw);
  for (std::size_t c = 0; c < tw; ++c) cols[c] = nearest(c, scale_w, d.w) * d.sw;
  const T* in = src.data() + l.start_offset();
  T* o = out.data();
  for (std::size_t b = 0; b < d.b; ++b) {
    for (std::size_t c = 0; c < d.c; ++c) {
      const T* plane = in + b * d.sb + c * d.sc;
      for (std::size_t r = 0; r < th; ++r) {
        const T* row = plane + nearest(r, scale_h, d.h) * d.sh;
        for (std::size_t k = 0; k < tw; ++k) *o++ = row[cols[k]];
      }
    }
  }
  return out;
}

struct AvgPool2D : Map1<AvgPool2D> {
  std::pair<std::size_t, std::size_t> kernel, stride;
  AvgPool2D(std::pair<std::size_t, std::size_t> k, std::pair<std::size_t, std::size_t> s)
      : kernel(k), stride(s) {}
  template <class T>
  Result<Vec<T>> f(std::span<const T> src, const Layout& l) const {
    return avg_pool2d_<T>(src, l, kernel, stride);
  }
};

struct UpsampleNearest2D : Map1<UpsampleNearest2D> {
  std::size_t h, w;
  UpsampleNearest2D(std::size_t th, std::size_t tw) : h(th), w(tw) {}
  template <class T>
  Result<Vec<T>> f(std::span<const T> src, const Layout& l) const {
    return upsample_nearest2d_<T>(src, l, h, w);
  }
};

}  // namespace

Result<CpuStorage> CpuStorage::avg_pool2d(const Layout& l,
                                          std::pair<std::size_t, std::size_t> kernel,
                                          std::pair<std::size_t, std::size_t> stride) const {
  return AvgPool2D(kernel, stride).map(*this, l);
}

Result<CpuStorage> CpuStorage::upsample_nearest2d(const Layout& l, std::size_t out_h,
                                                  std::size_t out_w) const {
  return UpsampleNearest2D(out_h, out_w).map(*this, l);
}

}  // namespace tessra_core
