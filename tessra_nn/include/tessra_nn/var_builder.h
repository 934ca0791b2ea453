// The weight builder: layer constructors ask it for tensors by their last name
// segment and expected shape; it forms the full dotted name from its prefix
// and hands the request to a backend that holds or reads the tensors.
//
// A builder is a cheap immutable value: its prefix segments (owned), its
// delivery element type, and a shared record (backend, record element type,
// device) common to every builder derived from the same root. Deriving a child
// copies only the segments; the backend is never copied. Builders may be
// copied and dropped on any thread; the backends here only read and may be
// called from several threads at once.
//
// VarBuilderArgs is generic over a Backend (resolved at build time). A boxed
// SimpleBackend (dynamic dispatch, hint type Init) is one; VarBuilder is the
// builder over it. Two simple backends come with it: a map from full names to
// tensors and a memory-mapped set of safetensors files.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/io/safetensors.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"
#include "tessra_nn/init.h"

namespace tessra_nn {

using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Shape;
using tessra_core::Tensor;

// A tensor source resolved at build time: a hint type with a default value and
// the three operations of SimpleBackend with that hint type.
template <class B>
concept Backend = std::default_initializable<typename B::Hints> &&
                  requires(const B& b, const Shape& s, std::string_view name,
                           const typename B::Hints& h, DType dtype, Device device) {
                    { b.get(s, name, h, dtype, device) } -> std::same_as<Result<Tensor>>;
                    { b.get_unchecked(name, dtype, device) } -> std::same_as<Result<Tensor>>;
                    { b.contains_tensor(name) } -> std::same_as<bool>;
                  };

// A tensor source with dynamic dispatch. Implementations must be safe to call
// from several threads at once.
class SimpleBackend {
 public:
  virtual ~SimpleBackend() = default;
  // The tensor known under name, which must have exactly `shape`, delivered
  // in `dtype` on `device`.
  [[nodiscard]] virtual Result<Tensor> get(const Shape& shape, std::string_view name,
                                           const Init& hint, DType dtype,
                                           Device device) const = 0;
  // The same without the shape check.
  [[nodiscard]] virtual Result<Tensor> get_unchecked(std::string_view name, DType dtype,
                                                     Device device) const = 0;
  virtual bool contains_tensor(std::string_view name) const = 0;
};

// A boxed SimpleBackend as a Backend with hint type Init; every operation
// forwards unchanged.
class BoxedSimpleBackend {
 public:
  using Hints = Init;

  explicit BoxedSimpleBackend(std::unique_ptr<SimpleBackend> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] Result<Tensor> get(const Shape& shape, std::string_view name, const Init& hint,
                                   DType dtype, Device device) const {
    return inner_->get(shape, name, hint, dtype, device);
  }
  [[nodiscard]] Result<Tensor> get_unchecked(std::string_view name, DType dtype,
                                             Device device) const {
    return inner_->get_unchecked(name, dtype, device);
  }
  bool contains_tensor(std::string_view name) const { return inner_->contains_tensor(name); }

 private:
  std::unique_ptr<SimpleBackend> inner_;
};

// The record shared by every builder derived from one root.
template <Backend B>
struct TensorData {
  std::shared_ptr<const B> backend;
  DType dtype;
  Device device;
};

template <Backend B>
class VarBuilderArgs {
 public:
  using Hints = typename B::Hints;

  // A root builder: empty prefix, a new shared record over the backend.
  static VarBuilderArgs new_with_args(B backend, DType dtype, Device device) {
    return VarBuilderArgs(
        {}, std::make_shared<const TensorData<B>>(TensorData<B>{
                std::make_shared<const B>(std::move(backend)), dtype, device}),
        dtype);
  }
  // The same for a boxed simple backend.
  static VarBuilderArgs from_backend(std::unique_ptr<SimpleBackend> backend, DType dtype,
                                     Device device)
    requires std::same_as<B, BoxedSimpleBackend>
  {
    return new_with_args(BoxedSimpleBackend(std::move(backend)), dtype, device);
  }
  // Opens the files as one memory-mapped set; the set's error (with the
  // failing file's path) is returned unchanged and no builder is made.
  [[nodiscard]] static Result<VarBuilderArgs> from_mmaped_safetensors(
      std::span<const std::filesystem::path> paths, DType dtype, Device device)
    requires std::same_as<B, BoxedSimpleBackend>;

  // The element type in which get delivers tensors.
  DType dtype;

  Device device() const { return shared_->device; }

  // This prefix plus one segment; integers in decimal, negative ones with
  // their minus sign.
  [[nodiscard]] VarBuilderArgs push_prefix(std::string_view segment) const {
    std::vector<std::string> segments = segments_;
    segments.emplace_back(segment);
    return VarBuilderArgs(std::move(segments), shared_, dtype);
  }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  [[nodiscard]] VarBuilderArgs push_prefix(I segment) const {
    return push_prefix(std::string_view(std::to_string(segment)));
  }
  // A prefix of exactly one segment, dots and all.
  [[nodiscard]] VarBuilderArgs set_prefix(std::string_view prefix) const {
    return VarBuilderArgs({std::string(prefix)}, shared_, dtype);
  }
  // A new shared record with the same backend and record element type.
  [[nodiscard]] VarBuilderArgs set_device(Device device) const {
    return VarBuilderArgs(segments_,
                          std::make_shared<const TensorData<B>>(
                              TensorData<B>{shared_->backend, shared_->dtype, device}),
                          dtype);
  }
  // A new shared record with the record element type replaced, and this
  // builder's own element type replaced.
  [[nodiscard]] VarBuilderArgs set_dtype(DType new_dtype) const {
    return VarBuilderArgs(segments_,
                          std::make_shared<const TensorData<B>>(
                              TensorData<B>{shared_->backend, new_dtype, shared_->device}),
                          new_dtype);
  }

  // The full dotted name: the prefix segments and the name joined with ".".
  std::string path(std::string_view name) const {
    if (segments_.empty()) return std::string(name);
    std::string out;
    for (const std::string& s : segments_) {
      out += s;
      out += '.';
    }
    out += name;
    return out;
  }

  // The tensor `name` of `shape` in this builder's element type, with the
  // default hint.
  [[nodiscard]] Result<Tensor> get(const Shape& shape, std::string_view name) const {
    return shared_->backend->get(shape, path(name), Hints{}, dtype, shared_->device);
  }
  [[nodiscard]] Result<Tensor> get_with_hints_dtype(const Shape& shape, std::string_view name,
                                                    const Hints& hints, DType dt) const {
    return shared_->backend->get(shape, path(name), hints, dt, shared_->device);
  }
  [[nodiscard]] Result<Tensor> get_unchecked_dtype(std::string_view name, DType dt) const {
    return shared_->backend->get_unchecked(path(name), dt, shared_->device);
  }
  bool contains_tensor(std::string_view name) const {
    return shared_->backend->contains_tensor(path(name));
  }

 private:
  VarBuilderArgs(std::vector<std::string> segments,
                 std::shared_ptr<const TensorData<B>> shared, DType dt)
      : dtype(dt), segments_(std::move(segments)), shared_(std::move(shared)) {}

  std::vector<std::string> segments_;
  std::shared_ptr<const TensorData<B>> shared_;
};

// The builder over a boxed simple backend.
using VarBuilder = VarBuilderArgs<BoxedSimpleBackend>;

// Tensors held in memory under their full names. get checks the shape first
// (UnexpectedShape "shape mismatch for {name}", expected = requested, got =
// stored), then moves to the device and converts; a missing name gives
// TensorNotFound. The hint is ignored.
class TensorMapBackend final : public SimpleBackend {
 public:
  explicit TensorMapBackend(std::unordered_map<std::string, Tensor> tensors)
      : tensors_(std::move(tensors)) {}

  [[nodiscard]] Result<Tensor> get(const Shape& shape, std::string_view name, const Init& hint,
                                   DType dtype, Device device) const override;
  [[nodiscard]] Result<Tensor> get_unchecked(std::string_view name, DType dtype,
                                             Device device) const override;
  bool contains_tensor(std::string_view name) const override;

 private:
  std::unordered_map<std::string, Tensor> tensors_;
};

// A memory-mapped set of safetensors files. get loads and converts first and
// checks the shape afterwards; load errors pass through unchanged. The hint is
// ignored; contains_tensor loads nothing.
class MmapedSafetensorsBackend final : public SimpleBackend {
 public:
  explicit MmapedSafetensorsBackend(tessra_core::MmapedSafetensors st) : st_(std::move(st)) {}

  [[nodiscard]] Result<Tensor> get(const Shape& shape, std::string_view name, const Init& hint,
                                   DType dtype, Device device) const override;
  [[nodiscard]] Result<Tensor> get_unchecked(std::string_view name, DType dtype,
                                             Device device) const override;
  bool contains_tensor(std::string_view name) const override;

 private:
  tessra_core::MmapedSafetensors st_;
};

template <Backend B>
Result<VarBuilderArgs<B>> VarBuilderArgs<B>::from_mmaped_safetensors(
    std::span<const std::filesystem::path> paths, DType dtype, Device device)
  requires std::same_as<B, BoxedSimpleBackend>
{
  tessra_core::MmapedSafetensors st = TRY(tessra_core::MmapedSafetensors::multi(paths));
  return from_backend(std::make_unique<MmapedSafetensorsBackend>(std::move(st)), dtype, device);
}

extern template class VarBuilderArgs<BoxedSimpleBackend>;

}  // namespace tessra_nn
