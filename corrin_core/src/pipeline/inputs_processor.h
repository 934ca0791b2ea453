// What crosses the pipeline interface on every step: the inputs processor
// that turns scheduled sequences into one model family's inputs record, the
// type-erased box that carries that record to the pipeline's forward pass,
// and the forward result with its per-row split.
//
// Everything here runs on the engine thread of one model; nothing locks.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "corrin_core/media.h"
#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {
class Sequence;
class Tokenizer;
class DeviceMapper;
struct PagedAttentionMeta;
}  // namespace corrin_core

namespace corrin_core::pipeline {

using tessra_core::Device;
using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Tensor;

// The scheduled sequences of one step, in scheduling order. The step holds
// them exclusively for its duration.
using SeqRefs = std::span<Sequence* const>;

// A model-specific configuration handed to an inputs processor; only the
// multimodal pipelines have one.
using InputProcessorConfig = std::shared_ptr<const std::any>;

enum class InputsProcessorType : uint8_t { Text = 0, Vision = 1, Embedding = 2 };

// An owned value of any type. The pipeline that receives it takes out the
// record its own processor made; any other type is refused.
class BoxedInputs {
 public:
  BoxedInputs() = default;
  template <class T>
  static BoxedInputs make(T value) {
    BoxedInputs b;
    b.holder_ = std::make_unique<Holder<T>>(std::move(value));
    return b;
  }

  bool has_value() const { return holder_ != nullptr; }
  template <class T>
  bool holds() const {
    return dynamic_cast<const Holder<T>*>(holder_.get()) != nullptr;
  }
  // The value when it is a T (the box is emptied), else "Downcast failed.".
  template <class T>
  [[nodiscard]] Result<T> take() {
    auto* h = dynamic_cast<Holder<T>*>(holder_.get());
    if (h == nullptr) return tl::unexpected(Error::msg("Downcast failed."));
    T value = std::move(h->value);
    holder_.reset();
    return value;
  }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };
  std::unique_ptr<Base> holder_;
};

struct InputProcessorOutput {
  BoxedInputs inputs;
  // Per row of the inputs: the index of its sequence in the step's list.
  std::vector<std::size_t> seq_indices;
};

// The arguments of InputsProcessor::process_inputs, in the interface's order.
struct ProcessInputsArgs {
  std::shared_ptr<Tokenizer> tokenizer;  // not used by the text processor
  SeqRefs input_seqs;
  bool is_prompt = false;
  bool is_xlora = false;
  Device device = Device::cpu();
  bool no_kv_cache = false;
  // (n, extra offset): keep the last n positions, positions shifted by the offset.
  std::optional<std::pair<std::size_t, std::size_t>> last_n_context_len;
  bool return_raw_logits = false;
  std::optional<std::size_t> sliding_window;
  InputProcessorConfig other_config;
  // The step's paged-attention settings, lent for the call; null without paged attention.
  PagedAttentionMeta* paged_attn_metadata = nullptr;
  const DeviceMapper* mapper = nullptr;
};

// Turns the scheduled sequences into the inputs record of one model family.
// Implementations are stateless or internally synchronised; the step calls
// them on the engine thread.
class InputsProcessor {
 public:
  virtual ~InputsProcessor() = default;
  // Lets a processor expand its sequences' prompts (media placeholders) to
  // their final length before a paged prompt is cut into chunks.
  [[nodiscard]] virtual Result<void> prepare_for_paged_prompt_planning(
      std::shared_ptr<Tokenizer> tokenizer, SeqRefs seqs, InputProcessorConfig other_config) = 0;
  [[nodiscard]] virtual Result<InputProcessorOutput> process_inputs(ProcessInputsArgs args) = 0;
  virtual InputsProcessorType get_type() const = 0;
};

// Adds a model's media placeholders to a prompt; by default the prompt is
// returned unchanged.
class MultimodalPromptPrefixer {
 public:
  virtual ~MultimodalPromptPrefixer() = default;
  virtual std::string prefix_image(std::vector<std::size_t> image_indices, std::string prompt) const {
    (void)image_indices;
    return prompt;
  }
  virtual std::string prefix_audio(std::vector<std::size_t> audio_indices, std::string prompt) const {
    (void)audio_indices;
    return prompt;
  }
  virtual std::string prefix_video(std::vector<std::size_t> video_indices, std::string prompt) const {
    (void)video_indices;
    return prompt;
  }
};

// What one forward_inputs call produced for all rows of its inputs.
class ForwardInputsResult {
 public:
  struct RawLogits {
    Tensor logits;
  };
  struct Embeddings {
    Tensor embeddings;
  };
  struct CausalGeneration {
    Tensor logits;
  };
  struct Image {
    std::vector<DecodedImage> images;
  };
  struct Speech {
    std::vector<std::shared_ptr<const std::vector<float>>> pcms;
    std::vector<std::size_t> rates;
    std::vector<std::size_t> channels;
  };
  struct BlockGeneration {
    std::vector<std::vector<uint32_t>> tokens;
    std::chrono::nanoseconds denoise_time{0};
  };
  using Value = std::variant<RawLogits, Embeddings, CausalGeneration, Image, Speech, BlockGeneration>;

  ForwardInputsResult(Value v) : value_(std::move(v)) {}

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  std::size_t kind() const { return value_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The result for row b alone, in the same variant. Tensor variants: row b
  // with the row axis removed (a view). List variants: a one-element list.
  [[nodiscard]] Result<ForwardInputsResult> index_bs(std::size_t b) const;
  // The tensor variants moved to the device; the others copied.
  [[nodiscard]] Result<ForwardInputsResult> to_device(Device device) const;

 private:
  Value value_;
};

}  // namespace corrin_core::pipeline
