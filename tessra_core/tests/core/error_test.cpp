#include "tessra_core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tessra_core/layout.h"
#include "tessra_core/matmul_unexpected_striding.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

using Sizes = std::vector<std::size_t>;

// Named constructors add a backtrace layer when TESSRA_BACKTRACE is on in the
// environment running the tests; look through it.
const Error& strip_backtraces(const Error& e) {
  const Error* cur = &e;
  while (const auto* w = cur->get_if<Error::WithBacktrace>()) cur = &w->inner;
  return *cur;
}

MatMulUnexpectedStriding striding_record() {
  return MatMulUnexpectedStriding{Layout::contiguous({2, 3, 4, 5}),
                                  Layout::contiguous_with_offset({5, 6}, 2),
                                  {6, 4, 6, 5},
                                  "non-contiguous lhs"};
}

const char* const kStridingText =
    "MatMulUnexpectedStriding { lhs_l: Layout { shape: [2, 3, 4, 5], stride: [60, 20, 5, 1], "
    "start_offset: 0 }, rhs_l: Layout { shape: [5, 6], stride: [6, 1], start_offset: 2 }, "
    "bmnk: (6, 4, 6, 5), msg: \"non-contiguous lhs\" }";

struct MessageCase {
  Error error;
  ErrorKind kind;
  std::string message;
};

// One case per kind, built from the record directly (no backtrace).
std::vector<MessageCase> every_kind() {
  using E = Error;
  return {
      {E(E::UnexpectedDType{"unexpected dtype", DType::F32, DType::BF16}), ErrorKind::UnexpectedDType,
       "unexpected dtype, expected: F32, got: BF16"},
      {E(E::BinaryDTypeMismatch{DType::BF16, DType::F32, "mat_mul"}),
       ErrorKind::BinaryDTypeMismatch, "dtype mismatch in mat_mul, lhs: BF16, rhs: F32"},
      {E(E::UnsupportedDTypeForOp{DType::I64, "matmul"}), ErrorKind::UnsupportedDTypeForOp,
       "unsupported dtype I64 for op matmul"},
      {E(E::DimensionOutOfRange{Shape({2, 3, 4}), 3, "dim"}), ErrorKind::DimensionOutOfRange,
       "dim: dimension index 3 out of range for shape [2, 3, 4]"},
      {E(E::DimensionOutOfRange{Shape(), -1, "squeeze"}), ErrorKind::DimensionOutOfRange,
       "squeeze: dimension index -1 out of range for shape []"},
      {E(E::DuplicateDimension{Shape({2, 3, 4}), {1, 1}, "sum"}), ErrorKind::DuplicateDimension,
       "sum: duplicate dim index [1, 1] for shape [2, 3, 4]"},
      {E(E::UnexpectedRank{2, 3, Shape({1, 2, 3})}), ErrorKind::UnexpectedRank,
       "unexpected rank, expected: 2, got: 3 ([1, 2, 3])"},
      {E(E::UnexpectedShape{"shape mismatch for weight", Shape({2}), Shape({3, 1})}),
       ErrorKind::UnexpectedShape, "shape mismatch for weight, expected: [2], got: [3, 1]"},
      {E(E::BufferShapeMismatch{5, Shape({2, 3})}), ErrorKind::BufferShapeMismatch,
       "Shape mismatch, got buffer of size 5 which is compatible with shape [2, 3]"},
      {E(E::BinaryShapeMismatch{Shape({2, 3}), Shape({3, 2}), "add"}),
       ErrorKind::BinaryShapeMismatch, "shape mismatch in add, lhs: [2, 3], rhs: [3, 2]"},
      {E(E::CatShapeMismatch{1, Shape({2, 3}), 2, Shape({2, 4})}), ErrorKind::CatShapeMismatch,
       "shape mismatch in cat for dim 1, shape for arg 1: [2, 3] shape for arg 2: [2, 4]"},
      {E(E::UnevenChunks{Shape({5, 2}), 0, 2}), ErrorKind::UnevenChunks,
       "Cannot divide tensor of shape [5, 2] equally along dim 0 into 2"},
      {E(E::SingleDimensionOnly{{0, 1}, "argmax"}), ErrorKind::SingleDimensionOnly,
       "argmax can only be performed on a single dimension"},
      {E(E::EmptyTensor{"max"}), ErrorKind::EmptyTensor, "empty tensor for max"},
      {E(E::BinaryDeviceMismatch{DeviceLocation::cpu(), DeviceLocation::cuda(3), "add"}),
       ErrorKind::BinaryDeviceMismatch, "device mismatch in add, lhs: Cpu, rhs: Cuda { gpu_id: 3 }"},
      {E(E::NarrowInvalidArguments{Shape({3, 4}), 0, 2, 2, "start + len > dim_len"}),
       ErrorKind::NarrowInvalidArguments,
       "narrow invalid args start + len > dim_len: [3, 4], dim: 0, start: 2, len:2"},
      {E(E::Conv1dInvalidArguments{Shape({1, 2, 3}), Shape({4, 2, 5}), 1, 2, "kernel too large"}),
       ErrorKind::Conv1dInvalidArguments,
       "conv1d invalid args kernel too large: inp: [1, 2, 3], k: [4, 2, 5], pad: 1, stride: 2"},
      {E(E::InvalidIndex{"index_select", 7, 5}), ErrorKind::InvalidIndex,
       "index_select invalid index 7 with dim size 5"},
      {E(E::CannotBroadcast{Shape({2}), Shape({3})}), ErrorKind::CannotBroadcast,
       "cannot broadcast [2] to [3]"},
      {E(E::CannotSetVariable{"on a constant"}), ErrorKind::CannotSetVariable,
       "cannot set variable on a constant"},
      {E(striding_record()), ErrorKind::MatMulUnexpectedStriding, kStridingText},
      {E(E::ContiguousOnly{"copy2d"}), ErrorKind::ContiguousOnly,
       "copy2d only supports contiguous tensors"},
      {E(E::NeedsAtLeastOneTensor{"cat"}), ErrorKind::NeedsAtLeastOneTensor,
       "cat expects at least one tensor"},
      {E(E::NeedsAtLeastTwoTensors{"stack"}), ErrorKind::NeedsAtLeastTwoTensors,
       "stack expects at least two tensors"},
      {E(E::BackwardNotSupported{"argmax"}), ErrorKind::BackwardNotSupported,
       "backward is not supported for argmax"},
      {E(E::NoCudaSupport{}), ErrorKind::NoCudaSupport,
       "the tessra crate has not been built with cuda support"},
      {E(E::NoMetalSupport{}), ErrorKind::NoMetalSupport,
       "the tessra crate has not been built with metal support"},
      {E(E::TensorNotFound{"lm_head.weight"}), ErrorKind::TensorNotFound,
       "cannot find tensor lm_head.weight"},
      {E(E::External{"boom", "root cause"}), ErrorKind::External, "boom"},
      {E(E::MetalBackend{MetalError{"no device"}}), ErrorKind::MetalBackend,
       "Metal error no device"},
      {E(E::IntConversion{"out of range integral type conversion attempted", std::nullopt}),
       ErrorKind::IntConversion, "out of range integral type conversion attempted"},
      {E(E::NpyFormat{"bad header"}), ErrorKind::NpyFormat, "npy/npz error bad header"},
      {E(E::ZipArchive{"invalid Zip archive", std::nullopt}), ErrorKind::ZipArchive,
       "invalid Zip archive"},
      {E(E::ParseInt{"invalid digit found in string", std::nullopt}), ErrorKind::ParseInt,
       "invalid digit found in string"},
      {E(E::InvalidUtf8{{0xFF}, "invalid utf-8 sequence of 1 bytes from index 0", std::nullopt}),
       ErrorKind::InvalidUtf8, "invalid utf-8 sequence of 1 bytes from index 0"},
      {E(E::Io{"No such file or directory", std::nullopt}), ErrorKind::Io,
       "No such file or directory"},
      {E(E::SafeTensorsFormat{"header too large", std::nullopt}), ErrorKind::SafeTensorsFormat,
       "header too large"},
      {E(E::UnsupportedSafeTensorsDType{"BOOL"}), ErrorKind::UnsupportedSafeTensorsDType,
       "unsupported safetensor dtype BOOL"},
      {E(E::WrappedDisplay{"low > high (or equal if exclusive) in uniform distribution"}),
       ErrorKind::WrappedDisplay, "low > high (or equal if exclusive) in uniform distribution"},
      {E(E::WithWrappedMessage{"\"oops\"", "loading \"cfg\""}), ErrorKind::WithWrappedMessage,
       "\"oops\"\n\"loading \\\"cfg\\\"\""},
      {E(E::Message{"inner"}).context("outer"), ErrorKind::WithContext, "outer\ninner"},
      {E(E::Message{"M"}).with_path("/tmp/a.bin"), ErrorKind::WithPath,
       "path: \"/tmp/a.bin\" M"},
      {E(E::WithBacktrace{E(E::Message{"m"}), Backtrace{}}), ErrorKind::WithBacktrace,
       "m\n<no frames>"},
      {E(E::Message{"plain text"}), ErrorKind::Message, "plain text"},
      {E(E::UnwrapNone{}), ErrorKind::UnwrapNone, "unwrap none"},
  };
}

TEST(Error, EveryKindRendersItsTemplate) {
  std::set<ErrorKind> seen;
  for (const auto& c : every_kind()) {
    EXPECT_EQ(c.error.kind(), c.kind) << to_string(c.kind);
    EXPECT_EQ(c.error.message(), c.message) << to_string(c.kind);
    EXPECT_EQ(to_string(c.error), c.message) << "debug text is the message";
    seen.insert(c.kind);
  }
  EXPECT_EQ(seen.size(), kErrorKindCount);
}

TEST(Error, KindNames) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kErrorKindCount; ++i) names.insert(to_string(static_cast<ErrorKind>(i)));
  EXPECT_EQ(names.size(), kErrorKindCount);
  EXPECT_EQ(to_string(ErrorKind::DimensionOutOfRange), "DimensionOutOfRange");
  EXPECT_EQ(to_string(ErrorKind::UnwrapNone), "UnwrapNone");
}

TEST(Error, NamedConstructorsCarryTheirFields) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error::unexpected_dtype("unexpected dtype", DType::F32, DType::U8),
       ErrorKind::UnexpectedDType, "unexpected dtype, expected: F32, got: U8"},
      {Error::binary_dtype_mismatch(DType::F4, DType::F4, "mat_mul"),
       ErrorKind::BinaryDTypeMismatch, "dtype mismatch in mat_mul, lhs: F4, rhs: F4"},
      {Error::unsupported_dtype_for_op(DType::F8E8M0, "affine"), ErrorKind::UnsupportedDTypeForOp,
       "unsupported dtype F8E8M0 for op affine"},
      {Error::dimension_out_of_range({2, 3, 4}, 3, "dim"), ErrorKind::DimensionOutOfRange,
       "dim: dimension index 3 out of range for shape [2, 3, 4]"},
      {Error::duplicate_dimension({2, 3}, {0, 0}, "permute"), ErrorKind::DuplicateDimension,
       "permute: duplicate dim index [0, 0] for shape [2, 3]"},
      {Error::unexpected_rank(1, 0, Shape()), ErrorKind::UnexpectedRank,
       "unexpected rank, expected: 1, got: 0 ([])"},
      {Error::unexpected_shape("bad", {1}, {2}), ErrorKind::UnexpectedShape,
       "bad, expected: [1], got: [2]"},
      {Error::buffer_shape_mismatch(7, {2, 3}), ErrorKind::BufferShapeMismatch,
       "Shape mismatch, got buffer of size 7 which is compatible with shape [2, 3]"},
      {Error::binary_shape_mismatch({2}, {3}, "sub"), ErrorKind::BinaryShapeMismatch,
       "shape mismatch in sub, lhs: [2], rhs: [3]"},
      {Error::cat_shape_mismatch(0, {1}, 3, {2}), ErrorKind::CatShapeMismatch,
       "shape mismatch in cat for dim 0, shape for arg 1: [1] shape for arg 3: [2]"},
      {Error::uneven_chunks({7}, 0, 3), ErrorKind::UnevenChunks,
       "Cannot divide tensor of shape [7] equally along dim 0 into 3"},
      {Error::single_dimension_only({0, 2}, "cumsum"), ErrorKind::SingleDimensionOnly,
       "cumsum can only be performed on a single dimension"},
      {Error::empty_tensor("min"), ErrorKind::EmptyTensor, "empty tensor for min"},
      {Error::binary_device_mismatch(DeviceLocation::metal(0), DeviceLocation::cuda(0), "mul"),
       ErrorKind::BinaryDeviceMismatch,
       "device mismatch in mul, lhs: Metal { gpu_id: 0 }, rhs: Cuda { gpu_id: 0 }"},
      {Error::narrow_invalid_arguments({4}, 0, 3, 2, "start + len > dim_len"),
       ErrorKind::NarrowInvalidArguments,
       "narrow invalid args start + len > dim_len: [4], dim: 0, start: 3, len:2"},
      {Error::conv1d_invalid_arguments({1, 1, 4}, {1, 1, 9}, 0, 1, "kernel larger than input"),
       ErrorKind::Conv1dInvalidArguments,
       "conv1d invalid args kernel larger than input: inp: [1, 1, 4], k: [1, 1, 9], pad: 0, "
       "stride: 1"},
      {Error::invalid_index("gather", 9, 3), ErrorKind::InvalidIndex,
       "gather invalid index 9 with dim size 3"},
      {Error::cannot_broadcast({2, 3}, {3}), ErrorKind::CannotBroadcast,
       "cannot broadcast [2, 3] to [3]"},
      {Error::cannot_set_variable("x"), ErrorKind::CannotSetVariable, "cannot set variable x"},
      {Error::matmul_unexpected_striding(striding_record()), ErrorKind::MatMulUnexpectedStriding,
       kStridingText},
      {Error::contiguous_only("x"), ErrorKind::ContiguousOnly, "x only supports contiguous tensors"},
      {Error::needs_at_least_one_tensor("cat"), ErrorKind::NeedsAtLeastOneTensor,
       "cat expects at least one tensor"},
      {Error::needs_at_least_two_tensors("stack"), ErrorKind::NeedsAtLeastTwoTensors,
       "stack expects at least two tensors"},
      {Error::backward_not_supported("sort"), ErrorKind::BackwardNotSupported,
       "backward is not supported for sort"},
      {Error::tensor_not_found("a.b"), ErrorKind::TensorNotFound, "cannot find tensor a.b"},
      {Error::msg("free text"), ErrorKind::Message, "free text"},
  };
  for (const auto& c : cases) {
    const Error& e = strip_backtraces(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  const Error dim = Error::dimension_out_of_range({2, 3, 4}, -2, "squeeze");
  const auto* p = strip_backtraces(dim).get_if<Error::DimensionOutOfRange>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->shape, Shape({2, 3, 4}));
  EXPECT_EQ(p->dim, -2);
  EXPECT_EQ(p->op, "squeeze");
  EXPECT_EQ(strip_backtraces(dim).get_if<Error::Message>(), nullptr);

  const Error striding = Error::matmul_unexpected_striding(striding_record());
  const auto* rec = strip_backtraces(striding).get_if<MatMulUnexpectedStriding>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->rhs_l.start_offset(), 2u);
  EXPECT_EQ(rec->msg, "non-contiguous lhs");
}

TEST(Error, GpuSupportErrorsNeverCarryABacktrace) {
  EXPECT_EQ(Error::no_cuda_support().kind(), ErrorKind::NoCudaSupport);
  EXPECT_EQ(Error::no_metal_support().kind(), ErrorKind::NoMetalSupport);
}

TEST(Error, ForeignConversions) {
  const Error enoent = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(enoent.kind(), ErrorKind::Io);
  EXPECT_EQ(enoent.message(), std::generic_category().message(ENOENT));
  EXPECT_EQ(Error::io_errno(ENOENT).message(), enoent.message());
  EXPECT_EQ(Error::io("disk on fire").message(), "disk on fire");
  EXPECT_EQ(Error::parse_int("invalid digit found in string").kind(), ErrorKind::ParseInt);
  EXPECT_EQ(Error::int_conversion("too big").kind(), ErrorKind::IntConversion);
  EXPECT_EQ(Error::zip_archive("bad zip").kind(), ErrorKind::ZipArchive);
  EXPECT_EQ(Error::safetensors_format("bad json").kind(), ErrorKind::SafeTensorsFormat);
  EXPECT_EQ(Error::npy_format("x").message(), "npy/npz error x");
  EXPECT_EQ(Error::unsupported_safetensors_dtype("I8").message(), "unsupported safetensor dtype I8");
  EXPECT_EQ(Error::metal_backend(MetalError{"gone"}).message(), "Metal error gone");
  EXPECT_EQ(Error::external("ext").message(), "ext");
  EXPECT_EQ(Error::unwrap_none().message(), "unwrap none");
  const Error utf8 = Error::invalid_utf8({0xC3, 0x28}, "invalid utf-8 sequence");
  ASSERT_NE(utf8.get_if<Error::InvalidUtf8>(), nullptr);
  EXPECT_EQ(utf8.get_if<Error::InvalidUtf8>()->bytes, (std::vector<uint8_t>{0xC3, 0x28}));
  EXPECT_EQ(Error::wrapped_display(3.5).message(), "3.5");
  EXPECT_EQ(Error::wrapped_display(std::string("range")).kind(), ErrorKind::WrappedDisplay);
  // Conversions add no backtrace, whatever the setting.
  EXPECT_EQ(Error::io("x").kind(), ErrorKind::Io);
  EXPECT_EQ(Error::external("x").kind(), ErrorKind::External);
}

TEST(Error, Source) {
  struct Case {
    Error error;
    std::optional<std::string> source;
  };
  const std::vector<Case> cases = {
      {Error::external("outer", "inner cause"), "inner cause"},
      {Error::external("outer"), std::nullopt},
      {Error::metal_backend(MetalError{"metal broke"}), "metal broke"},
      {Error::zip_archive("zip", "crc"), "crc"},
      {Error::io("io", "device gone"), "device gone"},
      {Error::safetensors_format("st", "json"), "json"},
      {Error::parse_int("p", "ignored"), std::nullopt},
      {Error::int_conversion("c", "ignored"), std::nullopt},
      {Error(Error::Message{"m"}), std::nullopt},
      {Error(Error::Message{"m"}).context("c"), std::nullopt},
      {Error::external("x", "y").context("c"), std::nullopt},
      {Error::io("io", "cause").with_path("/p"), std::nullopt},
      {Error(Error::UnwrapNone{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.source(), c.source) << c.error.message();
}

TEST(Error, WrappersNest) {
  const Error inner(Error::DimensionOutOfRange{Shape({2}), 5, "narrow"});
  const Error ctx = inner.context("loading layer 3");
  EXPECT_EQ(ctx.message(),
            "loading layer 3\nnarrow: dimension index 5 out of range for shape [2]");
  const auto* wc = ctx.get_if<Error::WithContext>();
  ASSERT_NE(wc, nullptr);
  EXPECT_EQ(wc->inner.kind(), ErrorKind::DimensionOutOfRange);
  EXPECT_EQ(wc->context->text(), "loading layer 3");

  const Error path = ctx.with_path("/tmp/a.bin");
  EXPECT_EQ(path.message(), "path: \"/tmp/a.bin\" loading layer 3\nnarrow: dimension index 5 out "
                            "of range for shape [2]");
  EXPECT_EQ(path.get_if<Error::WithPath>()->path, "/tmp/a.bin");

  // Context values other than text are kept and rendered on demand.
  EXPECT_EQ(inner.context(Shape({4, 4})).message().substr(0, 7), "[4, 4]\n");
  EXPECT_EQ(inner.context(42).message().substr(0, 3), "42\n");
  EXPECT_EQ(inner.context(inner).message(),
            "narrow: dimension index 5 out of range for shape [2]\n"
            "narrow: dimension index 5 out of range for shape [2]");
  // A char buffer is copied, not referenced.
  char buf[8] = "abc";
  const Error copied = inner.context(buf);
  buf[0] = 'X';
  EXPECT_EQ(copied.message().substr(0, 4), "abc\n");
}

TEST(Error, PathDebugForm) {
  const Error base(Error::Message{"M"});
  struct Case {
    std::string path;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"/tmp/a.bin", "path: \"/tmp/a.bin\" M"},
      {"/tmp/a \"q\".bin", "path: \"/tmp/a \\\"q\\\".bin\" M"},
      {"C:\\w", "path: \"C:\\\\w\" M"},
      {"a\nb\tc", "path: \"a\\nb\\tc\" M"},
      {std::string("a\x01", 2), "path: \"a\\u{1}\" M"},
      {"caf\xC3\xA9", "path: \"caf\xC3\xA9\" M"},
      {"bad\xFF", "path: \"bad\\xFF\" M"},
      {"", "path: \"\" M"},
  };
  for (const auto& c : cases) EXPECT_EQ(base.with_path(c.path).message(), c.rendered);
}

TEST(Error, MsgFormatsDisplayableValues) {
  EXPECT_EQ(strip_backtraces(Error::msg(42)).message(), "42");
  EXPECT_EQ(strip_backtraces(Error::msg(-7)).message(), "-7");
  EXPECT_EQ(strip_backtraces(Error::msg(1.5)).message(), "1.5");
  EXPECT_EQ(strip_backtraces(Error::msg(0.1f)).message(), "0.1");
  EXPECT_EQ(strip_backtraces(Error::msg(true)).message(), "true");
  EXPECT_EQ(strip_backtraces(Error::msg(Shape({2, 3}))).message(), "[2, 3]");
  EXPECT_EQ(strip_backtraces(Error::msg(DType::BF16)).message(), "BF16");
  EXPECT_EQ(strip_backtraces(Error::msg(std::string_view("sv"))).message(), "sv");
  EXPECT_EQ(strip_backtraces(Error::msg(Error::io("disk"))).message(), "disk");
  EXPECT_EQ(strip_backtraces(Error::msg("x")).kind(), ErrorKind::Message);
}

Result<int> failing_parse() { return tl::unexpected(Error(Error::Message{"bad number"})); }

TEST(Error, ContextOnResultsAndOptionals) {
  // Success passes through unchanged.
  EXPECT_EQ(ok(context(Result<int>(5), "never shown")), 5);
  EXPECT_TRUE(context(Result<void>(), "x"));
  EXPECT_EQ(ok(context(std::optional<std::string>("v"), "x")), "v");

  // A library error: its message, then the context in debug form.
  auto r = context(failing_parse(), "reading \"n\"");
  ASSERT_FALSE(r);
  const Error& wrapped = strip_backtraces(r.error());
  ASSERT_EQ(wrapped.kind(), ErrorKind::WithWrappedMessage);
  EXPECT_EQ(wrapped.message(), "bad number\n\"reading \\\"n\\\"\"");

  // A foreign error type: its debug text.
  tl::expected<int, std::string> foreign = tl::unexpected(std::string("oops"));
  EXPECT_EQ(strip_backtraces(context(foreign, 7).error()).message(), "\"oops\"\n\"7\"");
  tl::expected<void, std::error_code> code =
      tl::unexpected(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(strip_backtraces(context(code, "open").error()).message(),
            std::generic_category().message(EACCES) + "\n\"open\"");
  tl::expected<int, MetalError> metal = tl::unexpected(MetalError{"m"});
  EXPECT_EQ(strip_backtraces(context(metal, "c").error()).message(), "Message(\"m\")\n\"c\"");

  // An empty optional: a Message holding the context text.
  auto none = context(std::optional<int>(), "missing key");
  ASSERT_FALSE(none);
  const Error& m = strip_backtraces(none.error());
  EXPECT_EQ(m.kind(), ErrorKind::Message);
  EXPECT_EQ(m.message(), "missing key");
  EXPECT_EQ(strip_backtraces(context(std::optional<int>(), Shape({1})).error()).message(), "[1]");
}

Result<int> broadcast_count(const Shape& lhs) {
  const Shape s = TRY(lhs.broadcast_shape_binary_op(Shape({2, 3}), "add"));
  const auto [a, b] = TRY(s.dims2());
  return static_cast<int>(a * b);
}

TEST(Error, TryPropagatesTheFirstError) {
  EXPECT_EQ(ok(broadcast_count(Shape({1, 3}))), 6);
  const auto mismatch = broadcast_count(Shape({4}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(strip_backtraces(mismatch.error()).message(),
            "shape mismatch in add, lhs: [4], rhs: [2, 3]");
  const auto rank = broadcast_count(Shape({1, 1, 3}));
  ASSERT_FALSE(rank);
  EXPECT_EQ(strip_backtraces(rank.error()).kind(), ErrorKind::UnexpectedRank);
}

TEST(Error, CopiesShareOnePayload) {
  const Error a = Error(Error::Message{"shared"});
  const Error b = a;
  EXPECT_EQ(a.get_if<Error::Message>(), b.get_if<Error::Message>());
  Error c = b;
  Error d = std::move(c);
  EXPECT_EQ(d.message(), "shared");
}

// ---- backtrace capture, switched by TESSRA_BACKTRACE read once per process:
// each mode is checked in a fresh process. ----

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

[[noreturn]] void finish(const std::vector<std::string>& failures) {
  for (const auto& f : failures) std::fprintf(stderr, "check failed: %s\n", f.c_str());
  std::fflush(stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

#define CHECK_IN_CHILD(cond) \
  if (!(cond)) failures.push_back(#cond)

void run_capture_on_checks() {
  std::vector<std::string> failures;
  const Error m = Error::bt(Error(Error::Message{"m"}));
  CHECK_IN_CHILD(m.kind() == ErrorKind::WithBacktrace);
  const auto* w = m.get_if<Error::WithBacktrace>();
  CHECK_IN_CHILD(w != nullptr && w->inner.kind() == ErrorKind::Message);
  CHECK_IN_CHILD(w != nullptr && !w->backtrace.frames.empty());
  CHECK_IN_CHILD(m.message().rfind("m\n", 0) == 0);
  CHECK_IN_CHILD(m.message().size() > 3);
  // An error that already carries a backtrace is wrapped again.
  const Error twice = Error::bt(m);
  CHECK_IN_CHILD(twice.get_if<Error::WithBacktrace>() != nullptr &&
                 twice.get_if<Error::WithBacktrace>()->inner.kind() == ErrorKind::WithBacktrace);
  // msg goes through bt once.
  const Error msg = Error::msg("x");
  CHECK_IN_CHILD(msg.kind() == ErrorKind::WithBacktrace &&
                 msg.get_if<Error::WithBacktrace>()->inner.kind() == ErrorKind::Message);
  // An empty optional under context: WithBacktrace(WithBacktrace(Message)).
  const auto none = context(std::optional<int>(), "missing");
  const auto* outer = none.error().get_if<Error::WithBacktrace>();
  CHECK_IN_CHILD(outer != nullptr);
  if (outer) {
    const auto* mid = outer->inner.get_if<Error::WithBacktrace>();
    CHECK_IN_CHILD(mid != nullptr && mid->inner.kind() == ErrorKind::Message);
  }
  // A failed result under context: WithBacktrace(WithWrappedMessage).
  const auto failed = context(Result<int>(tl::unexpected(Error::io("x"))), "c");
  CHECK_IN_CHILD(failed.error().get_if<Error::WithBacktrace>() != nullptr &&
                 failed.error().get_if<Error::WithBacktrace>()->inner.kind() ==
                     ErrorKind::WithWrappedMessage);
  // Structured constructors capture; GPU support, conversions and wrappers do not.
  CHECK_IN_CHILD(Error::dimension_out_of_range({1}, 2, "dim").kind() == ErrorKind::WithBacktrace);
  CHECK_IN_CHILD(Shape({1, 2}).dims3().error().kind() == ErrorKind::WithBacktrace);
  CHECK_IN_CHILD(Error::no_cuda_support().kind() == ErrorKind::NoCudaSupport);
  CHECK_IN_CHILD(Error::no_metal_support().kind() == ErrorKind::NoMetalSupport);
  CHECK_IN_CHILD(Error::io("x").kind() == ErrorKind::Io);
  const Error plain(Error::Message{"p"});
  CHECK_IN_CHILD(plain.context("c").kind() == ErrorKind::WithContext);
  CHECK_IN_CHILD(plain.with_path("/x").kind() == ErrorKind::WithPath);
  finish(failures);
}

void run_capture_off_checks() {
  std::vector<std::string> failures;
  const Error m = Error::bt(Error(Error::Message{"m"}));
  CHECK_IN_CHILD(m.kind() == ErrorKind::Message);
  CHECK_IN_CHILD(m.message() == "m");
  CHECK_IN_CHILD(Error::msg("x").kind() == ErrorKind::Message);
  CHECK_IN_CHILD(context(std::optional<int>(), "missing").error().kind() == ErrorKind::Message);
  CHECK_IN_CHILD(Error::dimension_out_of_range({1}, 2, "dim").kind() ==
                 ErrorKind::DimensionOutOfRange);
  CHECK_IN_CHILD(Error::dimension_out_of_range({1}, 2, "dim").message() ==
                 "dim: dimension index 2 out of range for shape [1]");
  finish(failures);
}

TEST(ErrorBacktraceDeathTest, CaptureOnWrapsInWithBacktrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env("TESSRA_BACKTRACE", "1");
  EXPECT_EXIT(run_capture_on_checks(), ::testing::ExitedWithCode(0), "");
}

TEST(ErrorBacktraceDeathTest, CaptureOffLeavesErrorsUnchanged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env("TESSRA_BACKTRACE", "0");
  EXPECT_EXIT(run_capture_off_checks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessra_core
