#include "tessra_core/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "support/env.h"
#include "support/number_text.h"
#include "support/utf8.h"


namespace tessra_core {
namespace {

// TESSRA_BACKTRACE: backtrace capture for library errors, on when set to
// anything but "0". Read once, on the first error that asks.
bool backtrace_capture_enabled() {
  static const bool enabled = [] {
    const std::optional<std::string> v = read_env_bytes(kBacktraceVar);
    return v && *v != "0";
  }();
  return enabled;
}

constexpr std::size_t kMaxFrames = 128;

template <class P>
const P& payload(const std::shared_ptr<const detail::ErrorNode>& node) {
  return static_cast<const detail::ErrorNodeOf<P>&>(*node).value;
}

std::string str(DType d) { return std::string(to_string(d)); }

std::string dims_text(const std::vector<std::size_t>& dims) { return to_string(Shape(dims)); }

std::string render_frame(void* addr, const char* symbol) {
  // backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; show the
  // demangled function name when there is one.
  std::string text = symbol ? symbol : "";
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
      std::string out = demangled;
      std::free(demangled);
      return out + " at " + text.substr(0, open);
    }
    std::free(demangled);
    // A plain C name such as main.
    return mangled + " at " + text.substr(0, open);
  }
  if (text.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", addr);
    return buf;
  }
  return text;
}

template <class F>
std::string foreign_message(const F& f) {
  return f.message;
}

}  // namespace

namespace detail {

std::string display_float(double v) { return float_shortest_text(v); }

std::string display_float(float v) { return float_shortest_text(v); }

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const Utf8Step step = decode_utf8_step(s, i);
    const std::size_t len = step.ok() ? step.length : 0;
    if (len == 0) {
      out += "\\x";
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace detail

std::string_view to_string(ErrorKind kind) {
  static constexpr std::array<std::string_view, kErrorKindCount> kNames = {
      "UnexpectedDType",
      "BinaryDTypeMismatch",
      "UnsupportedDTypeForOp",
      "DimensionOutOfRange",
      "DuplicateDimension",
      "UnexpectedRank",
      "UnexpectedShape",
      "BufferShapeMismatch",
      "BinaryShapeMismatch",
      "CatShapeMismatch",
      "UnevenChunks",
      "SingleDimensionOnly",
      "EmptyTensor",
      "BinaryDeviceMismatch",
      "NarrowInvalidArguments",
      "Conv1dInvalidArguments",
      "InvalidIndex",
      "CannotBroadcast",
      "CannotSetVariable",
      "MatMulUnexpectedStriding",
      "ContiguousOnly",
      "NeedsAtLeastOneTensor",
      "NeedsAtLeastTwoTensors",
      "BackwardNotSupported",
      "NoCudaSupport",
      "NoMetalSupport",
      "TensorNotFound",
      "External",
      "MetalBackend",
      "IntConversion",
      "NpyFormat",
      "ZipArchive",
      "ParseInt",
      "InvalidUtf8",
      "Io",
      "SafeTensorsFormat",
      "UnsupportedSafeTensorsDType",
      "WrappedDisplay",
      "WithWrappedMessage",
      "WithContext",
      "WithPath",
      "WithBacktrace",
      "Message",
      "UnwrapNone",
  };
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string to_string(const Backtrace& bt) {
  if (bt.frames.empty()) return "<no frames>";
  char** symbols = backtrace_symbols(bt.frames.data(), static_cast<int>(bt.frames.size()));
  std::string out;
  for (std::size_t i = 0; i < bt.frames.size(); ++i) {
    if (i) out += '\n';
    std::string index = std::to_string(i);
    if (index.size() < 4) out.append(4 - index.size(), ' ');
    out += index;
    out += ": ";
    out += render_frame(bt.frames[i], symbols ? symbols[i] : nullptr);
  }
  std::free(symbols);
  return out;
}

std::string Error::message() const {
  if (!node_) return std::string();
  switch (node_->kind) {
    case Kind::UnexpectedDType: {
      const auto& p = payload<UnexpectedDType>(node_);
      return p.msg + ", expected: " + str(p.expected) + ", got: " + str(p.got);
    }
    case Kind::BinaryDTypeMismatch: {
      const auto& p = payload<BinaryDTypeMismatch>(node_);
      return "dtype mismatch in " + p.op + ", lhs: " + str(p.lhs) + ", rhs: " + str(p.rhs);
    }
    case Kind::UnsupportedDTypeForOp: {
      const auto& p = payload<UnsupportedDTypeForOp>(node_);
      return "unsupported dtype " + str(p.dtype) + " for op " + p.op;
    }
    case Kind::DimensionOutOfRange: {
      const auto& p = payload<DimensionOutOfRange>(node_);
      return p.op + ": dimension index " + std::to_string(p.dim) + " out of range for shape " +
             to_string(p.shape);
    }
    case Kind::DuplicateDimension: {
      const auto& p = payload<DuplicateDimension>(node_);
      return p.op + ": duplicate dim index " + dims_text(p.dims) + " for shape " +
             to_string(p.shape);
    }
    case Kind::UnexpectedRank: {
      const auto& p = payload<UnexpectedRank>(node_);
      return "unexpected rank, expected: " + std::to_string(p.expected) +
             ", got: " + std::to_string(p.got) + " (" + to_string(p.shape) + ")";
    }
    case Kind::UnexpectedShape: {
      const auto& p = payload<UnexpectedShape>(node_);
      return p.msg + ", expected: " + to_string(p.expected) + ", got: " + to_string(p.got);
    }
    case Kind::BufferShapeMismatch: {
      const auto& p = payload<BufferShapeMismatch>(node_);
      return "Shape mismatch, got buffer of size " + std::to_string(p.buffer_size) +
             " which is compatible with shape " + to_string(p.shape);
    }
    case Kind::BinaryShapeMismatch: {
      const auto& p = payload<BinaryShapeMismatch>(node_);
      return "shape mismatch in " + p.op + ", lhs: " + to_string(p.lhs) +
             ", rhs: " + to_string(p.rhs);
    }
    case Kind::CatShapeMismatch: {
      const auto& p = payload<CatShapeMismatch>(node_);
      return "shape mismatch in cat for dim " + std::to_string(p.dim) +
             ", shape for arg 1: " + to_string(p.first_shape) + " shape for arg " +
             std::to_string(p.n) + ": " + to_string(p.nth_shape);
    }
    case Kind::UnevenChunks: {
      const auto& p = payload<UnevenChunks>(node_);
      return "Cannot divide tensor of shape " + to_string(p.shape) + " equally along dim " +
             std::to_string(p.dim) + " into " + std::to_string(p.n_parts);
    }
    case Kind::SingleDimensionOnly:
      return payload<SingleDimensionOnly>(node_).op +
             " can only be performed on a single dimension";
    case Kind::EmptyTensor:
      return "empty tensor for " + payload<EmptyTensor>(node_).op;
    case Kind::BinaryDeviceMismatch: {
      const auto& p = payload<BinaryDeviceMismatch>(node_);
      return "device mismatch in " + p.op + ", lhs: " + to_string(p.lhs) +
             ", rhs: " + to_string(p.rhs);
    }
    case Kind::NarrowInvalidArguments: {
      const auto& p = payload<NarrowInvalidArguments>(node_);
      return "narrow invalid args " + p.msg + ": " + to_string(p.shape) +
             ", dim: " + std::to_string(p.dim) + ", start: " + std::to_string(p.start) +
             ", len:" + std::to_string(p.len);
    }
    case Kind::Conv1dInvalidArguments: {
      const auto& p = payload<Conv1dInvalidArguments>(node_);
      return "conv1d invalid args " + p.msg + ": inp: " + to_string(p.inp_shape) +
             ", k: " + to_string(p.k_shape) + ", pad: " + std::to_string(p.padding) +
             ", stride: " + std::to_string(p.stride);
    }
    case Kind::InvalidIndex: {
      const auto& p = payload<InvalidIndex>(node_);
      return p.op + " invalid index " + std::to_string(p.index) + " with dim size " +
             std::to_string(p.size);
    }
    case Kind::CannotBroadcast: {
      const auto& p = payload<CannotBroadcast>(node_);
      return "cannot broadcast " + to_string(p.src_shape) + " to " + to_string(p.dst_shape);
    }
    case Kind::CannotSetVariable:
      return "cannot set variable " + payload<CannotSetVariable>(node_).msg;
    case Kind::MatMulUnexpectedStriding:
      return detail::matmul_unexpected_striding_text(*node_);
    case Kind::ContiguousOnly:
      return payload<ContiguousOnly>(node_).op + " only supports contiguous tensors";
    case Kind::NeedsAtLeastOneTensor:
      return payload<NeedsAtLeastOneTensor>(node_).op + " expects at least one tensor";
    case Kind::NeedsAtLeastTwoTensors:
      return payload<NeedsAtLeastTwoTensors>(node_).op + " expects at least two tensors";
    case Kind::BackwardNotSupported:
      return "backward is not supported for " + payload<BackwardNotSupported>(node_).op;
    case Kind::NoCudaSupport:
      return "the tessra crate has not been built with cuda support";
    case Kind::NoMetalSupport:
      return "the tessra crate has not been built with metal support";
    case Kind::TensorNotFound:
      return "cannot find tensor " + payload<TensorNotFound>(node_).name;
    case Kind::External:
      return foreign_message(payload<External>(node_));
    case Kind::MetalBackend:
      return "Metal error " + payload<MetalBackend>(node_).error.message;
    case Kind::IntConversion:
      return foreign_message(payload<IntConversion>(node_));
    case Kind::NpyFormat:
      return "npy/npz error " + payload<NpyFormat>(node_).text;
    case Kind::ZipArchive:
      return foreign_message(payload<ZipArchive>(node_));
    case Kind::ParseInt:
      return foreign_message(payload<ParseInt>(node_));
    case Kind::InvalidUtf8:
      return foreign_message(payload<InvalidUtf8>(node_));
    case Kind::Io:
      return foreign_message(payload<Io>(node_));
    case Kind::SafeTensorsFormat:
      return foreign_message(payload<SafeTensorsFormat>(node_));
    case Kind::UnsupportedSafeTensorsDType:
      return "unsupported safetensor dtype " + payload<UnsupportedSafeTensorsDType>(node_).dtype;
    case Kind::WrappedDisplay:
      return payload<WrappedDisplay>(node_).text;
    case Kind::WithWrappedMessage: {
      const auto& p = payload<WithWrappedMessage>(node_);
      return p.wrapped + "\n" + detail::debug_quoted(p.context);
    }
    case Kind::WithContext: {
      const auto& p = payload<WithContext>(node_);
      return (p.context ? p.context->text() : std::string()) + "\n" + p.inner.message();
    }
    case Kind::WithPath: {
      const auto& p = payload<WithPath>(node_);
      return "path: " + detail::debug_quoted(p.path) + " " + p.inner.message();
    }
    case Kind::WithBacktrace: {
      const auto& p = payload<WithBacktrace>(node_);
      return p.inner.message() + "\n" + to_string(p.backtrace);
    }
    case Kind::Message:
      return payload<Message>(node_).text;
    case Kind::UnwrapNone:
      return "unwrap none";
  }
  return std::string();
}

std::optional<std::string> Error::source() const {
  if (!node_) return std::nullopt;
  switch (node_->kind) {
    case Kind::External: return payload<External>(node_).cause;
    case Kind::MetalBackend: return payload<MetalBackend>(node_).error.message;
    case Kind::ZipArchive: return payload<ZipArchive>(node_).cause;
    case Kind::Io: return payload<Io>(node_).cause;
    case Kind::SafeTensorsFormat: return payload<SafeTensorsFormat>(node_).cause;
    default: return std::nullopt;
  }
}

std::string to_string(const Error& e) { return e.message(); }

Error Error::bt(Error e) {
  if (!backtrace_capture_enabled()) return e;
  std::array<void*, kMaxFrames> frames;
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  if (n <= 1) return e;  // capture unsupported here
  // Frame 0 is this function; the trace starts at the failure site.
  return Error(WithBacktrace{std::move(e),
                             Backtrace{std::vector<void*>(frames.data() + 1, frames.data() + n)}});
}

Error Error::with_path(std::string_view path) const {
  return Error(WithPath{*this, std::string(path)});
}

// ---- named constructors ----

Error Error::unexpected_dtype(std::string msg, DType expected, DType got) {
  return bt(Error(UnexpectedDType{std::move(msg), expected, got}));
}
Error Error::binary_dtype_mismatch(DType lhs, DType rhs, std::string op) {
  return bt(Error(BinaryDTypeMismatch{lhs, rhs, std::move(op)}));
}
Error Error::unsupported_dtype_for_op(DType dtype, std::string op) {
  return bt(Error(UnsupportedDTypeForOp{dtype, std::move(op)}));
}
Error Error::dimension_out_of_range(Shape shape, int32_t dim, std::string op) {
  return bt(Error(DimensionOutOfRange{std::move(shape), dim, std::move(op)}));
}
Error Error::duplicate_dimension(Shape shape, std::vector<std::size_t> dims, std::string op) {
  return bt(Error(DuplicateDimension{std::move(shape), std::move(dims), std::move(op)}));
}
Error Error::unexpected_rank(std::size_t expected, std::size_t got, Shape shape) {
  return bt(Error(UnexpectedRank{expected, got, std::move(shape)}));
}
Error Error::unexpected_shape(std::string msg, Shape expected, Shape got) {
  return bt(Error(UnexpectedShape{std::move(msg), std::move(expected), std::move(got)}));
}
Error Error::buffer_shape_mismatch(std::size_t buffer_size, Shape shape) {
  return bt(Error(BufferShapeMismatch{buffer_size, std::move(shape)}));
}
Error Error::binary_shape_mismatch(Shape lhs, Shape rhs, std::string op) {
  return bt(Error(BinaryShapeMismatch{std::move(lhs), std::move(rhs), std::move(op)}));
}
Error Error::cat_shape_mismatch(std::size_t dim, Shape first_shape, std::size_t n,
                                Shape nth_shape) {
  return bt(Error(CatShapeMismatch{dim, std::move(first_shape), n, std::move(nth_shape)}));
}
Error Error::uneven_chunks(Shape shape, std::size_t dim, std::size_t n_parts) {
  return bt(Error(UnevenChunks{std::move(shape), dim, n_parts}));
}
Error Error::single_dimension_only(std::vector<std::size_t> dims, std::string op) {
  return bt(Error(SingleDimensionOnly{std::move(dims), std::move(op)}));
}
Error Error::empty_tensor(std::string op) { return bt(Error(EmptyTensor{std::move(op)})); }
Error Error::binary_device_mismatch(DeviceLocation lhs, DeviceLocation rhs, std::string op) {
  return bt(Error(BinaryDeviceMismatch{lhs, rhs, std::move(op)}));
}
Error Error::narrow_invalid_arguments(Shape shape, std::size_t dim, std::size_t start,
                                      std::size_t len, std::string msg) {
  return bt(Error(NarrowInvalidArguments{std::move(shape), dim, start, len, std::move(msg)}));
}
Error Error::conv1d_invalid_arguments(Shape inp_shape, Shape k_shape, std::size_t padding,
                                      std::size_t stride, std::string msg) {
  return bt(Error(Conv1dInvalidArguments{std::move(inp_shape), std::move(k_shape), padding,
                                         stride, std::move(msg)}));
}
Error Error::invalid_index(std::string op, std::size_t index, std::size_t size) {
  return bt(Error(InvalidIndex{std::move(op), index, size}));
}
Error Error::cannot_broadcast(Shape src_shape, Shape dst_shape) {
  return bt(Error(CannotBroadcast{std::move(src_shape), std::move(dst_shape)}));
}
Error Error::cannot_set_variable(std::string msg) {
  return bt(Error(CannotSetVariable{std::move(msg)}));
}
Error Error::contiguous_only(std::string op) { return bt(Error(ContiguousOnly{std::move(op)})); }
Error Error::needs_at_least_one_tensor(std::string op) {
  return bt(Error(NeedsAtLeastOneTensor{std::move(op)}));
}
Error Error::needs_at_least_two_tensors(std::string op) {
  return bt(Error(NeedsAtLeastTwoTensors{std::move(op)}));
}
Error Error::backward_not_supported(std::string op) {
  return bt(Error(BackwardNotSupported{std::move(op)}));
}
Error Error::no_cuda_support() { return Error(NoCudaSupport{}); }
Error Error::no_metal_support() { return Error(NoMetalSupport{}); }
Error Error::not_built_for(DeviceKind kind) {
  return kind == DeviceKind::Cuda ? no_cuda_support() : no_metal_support();
}
Error Error::tensor_not_found(std::string name) {
  return bt(Error(TensorNotFound{std::move(name)}));
}

Error Error::external(std::string message, std::optional<std::string> cause) {
  return Error(External{std::move(message), std::move(cause)});
}
Error Error::metal_backend(MetalError error) { return Error(MetalBackend{std::move(error)}); }
Error Error::int_conversion(std::string message, std::optional<std::string> cause) {
  return Error(IntConversion{std::move(message), std::move(cause)});
}
Error Error::npy_format(std::string text) { return Error(NpyFormat{std::move(text)}); }
Error Error::zip_archive(std::string message, std::optional<std::string> cause) {
  return Error(ZipArchive{std::move(message), std::move(cause)});
}
Error Error::parse_int(std::string message, std::optional<std::string> cause) {
  return Error(ParseInt{std::move(message), std::move(cause)});
}
Error Error::invalid_utf8(std::vector<uint8_t> bytes, std::string message) {
  return Error(InvalidUtf8{std::move(bytes), std::move(message), std::nullopt});
}
Error Error::io(std::error_code code) { return Error(Io{code.message(), std::nullopt}); }
Error Error::io_errno(int errno_value) {
  return io(std::error_code(errno_value, std::generic_category()));
}
Error Error::io(std::string message, std::optional<std::string> cause) {
  return Error(Io{std::move(message), std::move(cause)});
}
Error Error::safetensors_format(std::string message, std::optional<std::string> cause) {
  return Error(SafeTensorsFormat{std::move(message), std::move(cause)});
}
Error Error::unsupported_safetensors_dtype(std::string dtype) {
  return Error(UnsupportedSafeTensorsDType{std::move(dtype)});
}
Error Error::with_wrapped_message(std::string wrapped, std::string context) {
  return Error(WithWrappedMessage{std::move(wrapped), std::move(context)});
}
Error Error::unwrap_none() { return Error(UnwrapNone{}); }

std::string debug_text(const MetalError& e) { return "Message(" + detail::debug_quoted(e.message) + ")"; }

}  // namespace tessra_core
