// The tensor library's single error type and its Result.
//
// An Error is one of 44 kinds, each with its own fields and a fixed message.
// It is a kind tag plus a shared pointer to an immutable payload, so it is cheap
// to move and copy and safe to hand to any thread. Read a kind's fields with
// get_if<Error::Kind-record>(), the text with message() (the debug text is the
// same string).
//
// Failure sites use the named constructors (Error::dimension_out_of_range,
// ...). Those of the structured kinds UnexpectedDType .. TensorNotFound pass
// the new error through Error::bt, except no_cuda_support / no_metal_support;
// the foreign-error conversions, with_path and context add no backtrace.
// Building an Error from a record directly (Error(Error::Message{"x"})) never
// captures one.
//
// Backtrace capture is off unless the environment variable TESSRA_BACKTRACE is
// set to anything but "0"; it is read once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/result.h"
#include "tessra_core/shape.h"

namespace tessra_core {

// The record of a refused matrix-product striding (matmul_unexpected_striding.h).
struct MatMulUnexpectedStriding;

enum class ErrorKind : uint8_t {
  UnexpectedDType,
  BinaryDTypeMismatch,
  UnsupportedDTypeForOp,
  DimensionOutOfRange,
  DuplicateDimension,
  UnexpectedRank,
  UnexpectedShape,
  BufferShapeMismatch,
  BinaryShapeMismatch,
  CatShapeMismatch,
  UnevenChunks,
  SingleDimensionOnly,
  EmptyTensor,
  BinaryDeviceMismatch,
  NarrowInvalidArguments,
  Conv1dInvalidArguments,
  InvalidIndex,
  CannotBroadcast,
  CannotSetVariable,
  MatMulUnexpectedStriding,
  ContiguousOnly,
  NeedsAtLeastOneTensor,
  NeedsAtLeastTwoTensors,
  BackwardNotSupported,
  NoCudaSupport,
  NoMetalSupport,
  TensorNotFound,
  External,
  MetalBackend,
  IntConversion,
  NpyFormat,
  ZipArchive,
  ParseInt,
  InvalidUtf8,
  Io,
  SafeTensorsFormat,
  UnsupportedSafeTensorsDType,
  WrappedDisplay,
  WithWrappedMessage,
  WithContext,
  WithPath,
  WithBacktrace,
  Message,
  UnwrapNone,
};

inline constexpr std::size_t kErrorKindCount = 44;

// Name of the kind ("DimensionOutOfRange", ...).
std::string_view to_string(ErrorKind kind);

// A value that renders its display text on demand. WithContext keeps its
// context this way, unformatted until the error is rendered. Implementations
// must be safe to call from any thread.
class DisplayValue {
 public:
  virtual ~DisplayValue() = default;
  virtual std::string text() const = 0;
};

// Return addresses of a captured stack, innermost first.
struct Backtrace {
  std::vector<void*> frames;
};
// One line per frame: index, then the symbol (demangled when possible).
std::string to_string(const Backtrace& bt);

namespace detail {

struct ErrorNode {
  ErrorKind kind;
};

template <class P>
struct ErrorNodeOf final : ErrorNode {
  explicit ErrorNodeOf(P&& p) : ErrorNode{P::kKind}, value(std::move(p)) {}
  P value;
};

// The message of a MatMulUnexpectedStriding node; defined with that record
// (it holds layouts, which sit above this header).
std::string matmul_unexpected_striding_text(const ErrorNode& node);

template <class P>
concept ErrorPayload = requires {
  requires std::is_same_v<std::remove_cv_t<decltype(P::kKind)>, ErrorKind>;
};

// The errors of the file, archive and number facilities: their own message and,
// when they report one, the message of their cause.
template <ErrorKind K>
struct ForeignError {
  static constexpr ErrorKind kKind = K;
  std::string message;
  std::optional<std::string> cause;
};

}  // namespace detail

class [[nodiscard]] Error {
 public:
  using Kind = ErrorKind;

  // One record per kind, in kind order; fields as the messages list them.
  struct UnexpectedDType;         // "{msg}, expected: {expected}, got: {got}"
  struct BinaryDTypeMismatch;     // "dtype mismatch in {op}, lhs: {lhs}, rhs: {rhs}"
  struct UnsupportedDTypeForOp;   // "unsupported dtype {dtype} for op {op}"
  struct DimensionOutOfRange;     // "{op}: dimension index {dim} out of range for shape {shape}"
  struct DuplicateDimension;      // "{op}: duplicate dim index {dims} for shape {shape}"
  struct UnexpectedRank;          // "unexpected rank, expected: {expected}, got: {got} ({shape})"
  struct UnexpectedShape;         // "{msg}, expected: {expected}, got: {got}"
  struct BufferShapeMismatch;
  struct BinaryShapeMismatch;
  struct CatShapeMismatch;
  struct UnevenChunks;
  struct SingleDimensionOnly;
  struct EmptyTensor;
  struct BinaryDeviceMismatch;
  struct NarrowInvalidArguments;
  struct Conv1dInvalidArguments;
  struct InvalidIndex;
  struct CannotBroadcast;
  struct CannotSetVariable;
  // MatMulUnexpectedStriding: the namespace-level record of that name.
  struct ContiguousOnly;
  struct NeedsAtLeastOneTensor;
  struct NeedsAtLeastTwoTensors;
  struct BackwardNotSupported;
  struct NoCudaSupport;
  struct NoMetalSupport;
  struct TensorNotFound;
  using External = detail::ForeignError<ErrorKind::External>;
  struct MetalBackend;
  using IntConversion = detail::ForeignError<ErrorKind::IntConversion>;
  struct NpyFormat;
  using ZipArchive = detail::ForeignError<ErrorKind::ZipArchive>;
  using ParseInt = detail::ForeignError<ErrorKind::ParseInt>;
  struct InvalidUtf8;
  using Io = detail::ForeignError<ErrorKind::Io>;
  using SafeTensorsFormat = detail::ForeignError<ErrorKind::SafeTensorsFormat>;
  struct UnsupportedSafeTensorsDType;
  struct WrappedDisplay;
  struct WithWrappedMessage;
  struct WithContext;
  struct WithPath;
  struct WithBacktrace;
  struct Message;
  struct UnwrapNone;

  // Wraps a record as it is, without a backtrace.
  template <detail::ErrorPayload P>
  explicit Error(P payload)
      : node_(std::make_shared<detail::ErrorNodeOf<P>>(std::move(payload))) {}

  // A moved-from Error reads as an empty Message.
  Kind kind() const { return node_ ? node_->kind : Kind::Message; }

  // The record when this error is of P's kind, else nullptr. The pointer lives
  // as long as any copy of this error.
  template <detail::ErrorPayload P>
  const P* get_if() const {
    if (!node_ || node_->kind != P::kKind) return nullptr;
    return &static_cast<const detail::ErrorNodeOf<P>&>(*node_).value;
  }

  // The display text; wrappers render their inner error by the same rules.
  std::string message() const;

  // The cause: External's, ZipArchive's, Io's and SafeTensorsFormat's cause
  // text when they report one; MetalBackend's metal error text; none otherwise.
  std::optional<std::string> source() const;

  // Captures a backtrace of the calling thread when capture is on and returns
  // WithBacktrace{e, capture}; otherwise returns e unchanged.
  static Error bt(Error e);

  // A Message holding the value's display text, passed through bt.
  template <class T>
  static Error msg(const T& value);

  // WithContext{*this, ctx}; ctx is kept unformatted (a text is copied).
  template <class C>
  Error context(C&& ctx) const;

  // WithPath{*this, path}, rendered "path: \"<path>\" <message>".
  Error with_path(std::string_view path) const;
  template <class P>
    requires requires(const P& p) { std::string_view(p.native()); } &&
             (!std::is_convertible_v<const P&, std::string_view>)
  Error with_path(const P& path) const {  // std::filesystem::path
    return with_path(std::string_view(path.native()));
  }

  // Named constructors of the structured kinds; each goes through bt except
  // no_cuda_support and no_metal_support.
  static Error unexpected_dtype(std::string msg, DType expected, DType got);
  static Error binary_dtype_mismatch(DType lhs, DType rhs, std::string op);
  static Error unsupported_dtype_for_op(DType dtype, std::string op);
  static Error dimension_out_of_range(Shape shape, int32_t dim, std::string op);
  static Error duplicate_dimension(Shape shape, std::vector<std::size_t> dims, std::string op);
  static Error unexpected_rank(std::size_t expected, std::size_t got, Shape shape);
  static Error unexpected_shape(std::string msg, Shape expected, Shape got);
  static Error buffer_shape_mismatch(std::size_t buffer_size, Shape shape);
  static Error binary_shape_mismatch(Shape lhs, Shape rhs, std::string op);
  static Error cat_shape_mismatch(std::size_t dim, Shape first_shape, std::size_t n,
                                  Shape nth_shape);
  static Error uneven_chunks(Shape shape, std::size_t dim, std::size_t n_parts);
  static Error single_dimension_only(std::vector<std::size_t> dims, std::string op);
  static Error empty_tensor(std::string op);
  static Error binary_device_mismatch(DeviceLocation lhs, DeviceLocation rhs, std::string op);
  static Error narrow_invalid_arguments(Shape shape, std::size_t dim, std::size_t start,
                                        std::size_t len, std::string msg);
  static Error conv1d_invalid_arguments(Shape inp_shape, Shape k_shape, std::size_t padding,
                                        std::size_t stride, std::string msg);
  static Error invalid_index(std::string op, std::size_t index, std::size_t size);
  static Error cannot_broadcast(Shape src_shape, Shape dst_shape);
  static Error cannot_set_variable(std::string msg);
  static Error matmul_unexpected_striding(MatMulUnexpectedStriding record);
  static Error contiguous_only(std::string op);
  static Error needs_at_least_one_tensor(std::string op);
  static Error needs_at_least_two_tensors(std::string op);
  static Error backward_not_supported(std::string op);
  static Error no_cuda_support();
  static Error no_metal_support();
  // The one "not built for this device" error: NoCudaSupport or NoMetalSupport.
  static Error not_built_for(DeviceKind kind);
  static Error tensor_not_found(std::string name);

  // Conversions of foreign failures and the other text kinds; no backtrace.
  static Error external(std::string message, std::optional<std::string> cause = std::nullopt);
  static Error metal_backend(MetalError error);
  static Error int_conversion(std::string message, std::optional<std::string> cause = std::nullopt);
  static Error npy_format(std::string text);
  static Error zip_archive(std::string message, std::optional<std::string> cause = std::nullopt);
  static Error parse_int(std::string message, std::optional<std::string> cause = std::nullopt);
  static Error invalid_utf8(std::vector<uint8_t> bytes, std::string message);
  static Error io(std::error_code code);  // message: code.message()
  static Error io_errno(int errno_value);  // a system error number
  static Error io(std::string message, std::optional<std::string> cause = std::nullopt);
  static Error safetensors_format(std::string message,
                                  std::optional<std::string> cause = std::nullopt);
  // dtype: the debug text of the file format's element-type code ("BOOL").
  static Error unsupported_safetensors_dtype(std::string dtype);
  template <class T>
  static Error wrapped_display(const T& value);
  // wrapped: the foreign error's debug text; context: a display text.
  static Error with_wrapped_message(std::string wrapped, std::string context);
  static Error unwrap_none();

 private:
  std::shared_ptr<const detail::ErrorNode> node_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Debug and display text of an error: its message.
std::string to_string(const Error& e);

struct Error::UnexpectedDType {
  static constexpr Kind kKind = Kind::UnexpectedDType;
  std::string msg;
  DType expected;
  DType got;
};
struct Error::BinaryDTypeMismatch {
  static constexpr Kind kKind = Kind::BinaryDTypeMismatch;
  DType lhs;
  DType rhs;
  std::string op;
};
struct Error::UnsupportedDTypeForOp {
  static constexpr Kind kKind = Kind::UnsupportedDTypeForOp;
  DType dtype;
  std::string op;
};
struct Error::DimensionOutOfRange {
  static constexpr Kind kKind = Kind::DimensionOutOfRange;
  Shape shape;
  int32_t dim;
  std::string op;
};
struct Error::DuplicateDimension {
  static constexpr Kind kKind = Kind::DuplicateDimension;
  Shape shape;
  std::vector<std::size_t> dims;
  std::string op;
};
struct Error::UnexpectedRank {
  static constexpr Kind kKind = Kind::UnexpectedRank;
  std::size_t expected;
  std::size_t got;
  Shape shape;
};
struct Error::UnexpectedShape {
  static constexpr Kind kKind = Kind::UnexpectedShape;
  std::string msg;
  Shape expected;
  Shape got;
};
// "Shape mismatch, got buffer of size {buffer_size} which is compatible with shape {shape}"
struct Error::BufferShapeMismatch {
  static constexpr Kind kKind = Kind::BufferShapeMismatch;
  std::size_t buffer_size;
  Shape shape;
};
// "shape mismatch in {op}, lhs: {lhs}, rhs: {rhs}"
struct Error::BinaryShapeMismatch {
  static constexpr Kind kKind = Kind::BinaryShapeMismatch;
  Shape lhs;
  Shape rhs;
  std::string op;
};
// "shape mismatch in cat for dim {dim}, shape for arg 1: {first_shape} shape for arg {n}: {nth_shape}"
struct Error::CatShapeMismatch {
  static constexpr Kind kKind = Kind::CatShapeMismatch;
  std::size_t dim;
  Shape first_shape;
  std::size_t n;
  Shape nth_shape;
};
// "Cannot divide tensor of shape {shape} equally along dim {dim} into {n_parts}"
struct Error::UnevenChunks {
  static constexpr Kind kKind = Kind::UnevenChunks;
  Shape shape;
  std::size_t dim;
  std::size_t n_parts;
};
// "{op} can only be performed on a single dimension" (dims is not shown)
struct Error::SingleDimensionOnly {
  static constexpr Kind kKind = Kind::SingleDimensionOnly;
  std::vector<std::size_t> dims;
  std::string op;
};
// "empty tensor for {op}"
struct Error::EmptyTensor {
  static constexpr Kind kKind = Kind::EmptyTensor;
  std::string op;
};
// "device mismatch in {op}, lhs: {lhs}, rhs: {rhs}"
struct Error::BinaryDeviceMismatch {
  static constexpr Kind kKind = Kind::BinaryDeviceMismatch;
  DeviceLocation lhs;
  DeviceLocation rhs;
  std::string op;
};
// "narrow invalid args {msg}: {shape}, dim: {dim}, start: {start}, len:{len}"
struct Error::NarrowInvalidArguments {
  static constexpr Kind kKind = Kind::NarrowInvalidArguments;
  Shape shape;
  std::size_t dim;
  std::size_t start;
  std::size_t len;
  std::string msg;
};
// "conv1d invalid args {msg}: inp: {inp_shape}, k: {k_shape}, pad: {padding}, stride: {stride}"
struct Error::Conv1dInvalidArguments {
  static constexpr Kind kKind = Kind::Conv1dInvalidArguments;
  Shape inp_shape;
  Shape k_shape;
  std::size_t padding;
  std::size_t stride;
  std::string msg;
};
// "{op} invalid index {index} with dim size {size}"
struct Error::InvalidIndex {
  static constexpr Kind kKind = Kind::InvalidIndex;
  std::string op;
  std::size_t index;
  std::size_t size;
};
// "cannot broadcast {src_shape} to {dst_shape}"
struct Error::CannotBroadcast {
  static constexpr Kind kKind = Kind::CannotBroadcast;
  Shape src_shape;
  Shape dst_shape;
};
// "cannot set variable {msg}"
struct Error::CannotSetVariable {
  static constexpr Kind kKind = Kind::CannotSetVariable;
  std::string msg;
};
// "{op} only supports contiguous tensors"
struct Error::ContiguousOnly {
  static constexpr Kind kKind = Kind::ContiguousOnly;
  std::string op;
};
// "{op} expects at least one tensor"
struct Error::NeedsAtLeastOneTensor {
  static constexpr Kind kKind = Kind::NeedsAtLeastOneTensor;
  std::string op;
};
// "{op} expects at least two tensors"
struct Error::NeedsAtLeastTwoTensors {
  static constexpr Kind kKind = Kind::NeedsAtLeastTwoTensors;
  std::string op;
};
// "backward is not supported for {op}"
struct Error::BackwardNotSupported {
  static constexpr Kind kKind = Kind::BackwardNotSupported;
  std::string op;
};
struct Error::NoCudaSupport {
  static constexpr Kind kKind = Kind::NoCudaSupport;
};
struct Error::NoMetalSupport {
  static constexpr Kind kKind = Kind::NoMetalSupport;
};
// "cannot find tensor {name}"
struct Error::TensorNotFound {
  static constexpr Kind kKind = Kind::TensorNotFound;
  std::string name;
};
// "Metal error {error.message}"
struct Error::MetalBackend {
  static constexpr Kind kKind = Kind::MetalBackend;
  MetalError error;
};
// "npy/npz error {text}"
struct Error::NpyFormat {
  static constexpr Kind kKind = Kind::NpyFormat;
  std::string text;
};
// Bytes that are not UTF-8, with the decoder's message.
struct Error::InvalidUtf8 {
  static constexpr Kind kKind = Kind::InvalidUtf8;
  std::vector<uint8_t> bytes;
  std::string message;
  std::optional<std::string> cause;
};
// "unsupported safetensor dtype {dtype}"
struct Error::UnsupportedSafeTensorsDType {
  static constexpr Kind kKind = Kind::UnsupportedSafeTensorsDType;
  std::string dtype;
};
// A displayable value's text.
struct Error::WrappedDisplay {
  static constexpr Kind kKind = Kind::WrappedDisplay;
  std::string text;
};
// "{wrapped}\n{context in debug form}"
struct Error::WithWrappedMessage {
  static constexpr Kind kKind = Kind::WithWrappedMessage;
  std::string wrapped;
  std::string context;
};
// "{context}\n{inner}"
struct Error::WithContext {
  static constexpr Kind kKind = Kind::WithContext;
  Error inner;
  std::shared_ptr<const DisplayValue> context;
};
// "path: {path in debug form} {inner}"
struct Error::WithPath {
  static constexpr Kind kKind = Kind::WithPath;
  Error inner;
  std::string path;
};
// "{inner}\n{backtrace}"
struct Error::WithBacktrace {
  static constexpr Kind kKind = Kind::WithBacktrace;
  Error inner;
  Backtrace backtrace;
};
// The text itself.
struct Error::Message {
  static constexpr Kind kKind = Kind::Message;
  std::string text;
};
// "unwrap none"
struct Error::UnwrapNone {
  static constexpr Kind kKind = Kind::UnwrapNone;
};

// The Metal placeholder's error (device.h) in debug form: Message("...") with
// the library's debug quoting.
std::string debug_text(const MetalError& e);

namespace detail {

std::string display_float(double v);
std::string display_float(float v);
// Double quotes around s; quotes, backslashes and control characters escaped,
// bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view s);

// The display text of a value: texts as they are, numbers in decimal, an Error
// by its message, anything else through an ADL-found to_string.
template <class T>
std::string display_text(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.message();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return display_float(v);
  } else {
    return std::string(to_string(v));
  }
}

// The debug text of a foreign error value: an Error's message, a text in
// debug form, an error_code's message, else debug_text() or the display text.
template <class E>
std::string debug_text_of(const E& e) {
  if constexpr (std::is_same_v<E, Error>) {
    return e.message();
  } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return debug_quoted(std::string_view(e));
  } else if constexpr (std::is_same_v<E, std::error_code>) {
    return e.message();
  } else if constexpr (requires { debug_text(e); }) {
    return std::string(debug_text(e));
  } else {
    return display_text(e);
  }
}

template <class T>
class DisplayValueOf final : public DisplayValue {
 public:
  explicit DisplayValueOf(T v) : value_(std::move(v)) {}
  std::string text() const override { return display_text(value_); }

 private:
  T value_;
};

template <class C>
std::shared_ptr<const DisplayValue> make_display_value(C&& ctx) {
  using T = std::remove_cvref_t<C>;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::make_shared<DisplayValueOf<std::string>>(std::string(std::string_view(ctx)));
  } else {
    return std::make_shared<DisplayValueOf<T>>(std::forward<C>(ctx));
  }
}

}  // namespace detail

template <class T>
Error Error::msg(const T& value) {
  return bt(Error(Message{detail::display_text(value)}));
}

template <class T>
Error Error::wrapped_display(const T& value) {
  return Error(WrappedDisplay{detail::display_text(value)});
}

template <class C>
Error Error::context(C&& ctx) const {
  return Error(WithContext{*this, detail::make_display_value(std::forward<C>(ctx))});
}

// Context on a result: a success passes through; a failure becomes
// WithWrappedMessage{debug text of the error, display text of ctx}, through bt.
template <class T, class E, class C>
[[nodiscard]] Result<T> context(tl::expected<T, E> result, const C& ctx) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return tl::unexpected(Error::bt(Error::with_wrapped_message(
      detail::debug_text_of(result.error()), detail::display_text(ctx))));
}

// Context on an optional: a present value passes through; an empty one becomes
// Error::msg(ctx) passed once more through bt.
template <class T, class C>
[[nodiscard]] Result<T> context(std::optional<T> value, const C& ctx) {
  if (value) return std::move(*value);
  return tl::unexpected(Error::bt(Error::msg(ctx)));
}

}  // namespace tessra_core
