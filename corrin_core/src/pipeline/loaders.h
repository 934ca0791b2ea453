// Shared vocabulary of model loading: what kind of model a loader produces,
// where the hub token comes from, and the set of local files a model is built
// from. Plain values, read-only after construction; no locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corrin_core/token_source.h"
#include "pipeline/adapter_paths.h"

namespace corrin_core {
// One entry of an embedding model's module list (modules.json); owned by the
// embedding pipelines.
struct EmbeddingModule;
}  // namespace corrin_core

namespace corrin_core::pipeline {

enum class QuantizedFileKind : uint8_t { Ggml = 0, Gguf = 1 };
enum class AdapterKind : uint8_t { Lora = 0, XLora = 1 };

// "LoRA" or "X-LoRA", as the loaders' messages name adapters.
std::string pretty_name(AdapterKind kind);

// What a loader produces. Copies are deep: an AnyMoe copy owns its own target.
class ModelKind {
 public:
  struct Plain {};
  struct Quantized {
    QuantizedFileKind quant;
  };
  struct Adapter {
    AdapterKind adapter;
  };
  struct QuantizedAdapter {
    QuantizedFileKind quant;
    AdapterKind adapter;
  };
  struct AnyMoe {
    std::shared_ptr<const ModelKind> target;  // never null
  };
  using Value = std::variant<Plain, Quantized, Adapter, QuantizedAdapter, AnyMoe>;

  ModelKind() : value_(Plain{}) {}
  ModelKind(Plain v) : value_(v) {}
  ModelKind(Quantized v) : value_(v) {}
  ModelKind(Adapter v) : value_(v) {}
  ModelKind(QuantizedAdapter v) : value_(v) {}
  static ModelKind any_moe(ModelKind target) {
    ModelKind k;
    k.value_ = AnyMoe{std::make_shared<const ModelKind>(std::move(target))};
    return k;
  }

  const Value& value() const { return value_; }
  // Variant index: 0 Plain .. 4 AnyMoe.
  std::size_t tag() const { return value_.index(); }

  // Exactly one element: the adapter of the innermost kind (AnyMoe followed to
  // its target), absent for Plain and Quantized.
  std::vector<std::optional<AdapterKind>> adapted_kind() const;
  bool is_adapted() const;
  bool is_adapted_and(const std::function<bool(AdapterKind)>& pred) const;

 private:
  Value value_;
};

// The resolved local files of a model, behind one interface so loaders can
// hold text and embedding models alike. Accessors are pure.
class ModelPaths {
 public:
  virtual ~ModelPaths() = default;
  virtual const std::vector<std::filesystem::path>& get_weight_filenames() const = 0;
  virtual const std::filesystem::path& get_config_filename() const = 0;
  virtual const std::filesystem::path& get_tokenizer_filename() const = 0;
  virtual const std::optional<std::filesystem::path>& get_template_filename() const = 0;
  virtual std::optional<std::filesystem::path> get_gen_conf_filename() const = 0;
  virtual const std::optional<std::filesystem::path>& get_preprocessor_config() const = 0;
  virtual const std::optional<std::filesystem::path>& get_processor_config() const = 0;
  virtual const std::optional<std::filesystem::path>& get_chat_template_explicit() const = 0;
  virtual const AdapterPaths& get_adapter_paths() const = 0;
  virtual const std::vector<std::shared_ptr<const EmbeddingModule>>* get_modules() const {
    return nullptr;
  }
  // Field names and values in declaration order.
  virtual std::string debug_text() const = 0;
};

struct LocalModelPaths final : ModelPaths {
  std::filesystem::path tokenizer_filename;
  std::filesystem::path config_filename;
  std::optional<std::filesystem::path> template_filename;
  std::vector<std::filesystem::path> filenames;
  AdapterPaths adapter_paths;
  std::optional<std::filesystem::path> gen_conf;
  std::optional<std::filesystem::path> preprocessor_config;
  std::optional<std::filesystem::path> processor_config;
  std::optional<std::filesystem::path> chat_template_json_filename;

  const std::vector<std::filesystem::path>& get_weight_filenames() const override { return filenames; }
  const std::filesystem::path& get_config_filename() const override { return config_filename; }
  const std::filesystem::path& get_tokenizer_filename() const override { return tokenizer_filename; }
  const std::optional<std::filesystem::path>& get_template_filename() const override {
    return template_filename;
  }
  std::optional<std::filesystem::path> get_gen_conf_filename() const override { return gen_conf; }
  const std::optional<std::filesystem::path>& get_preprocessor_config() const override {
    return preprocessor_config;
  }
  const std::optional<std::filesystem::path>& get_processor_config() const override {
    return processor_config;
  }
  const std::optional<std::filesystem::path>& get_chat_template_explicit() const override {
    return chat_template_json_filename;
  }
  const AdapterPaths& get_adapter_paths() const override { return adapter_paths; }
  std::string debug_text() const override;
};

struct EmbeddingModelPaths final : ModelPaths {
  std::filesystem::path tokenizer_filename;
  std::filesystem::path config_filename;
  std::vector<std::shared_ptr<const EmbeddingModule>> modules;
  std::vector<std::filesystem::path> filenames;
  AdapterPaths adapter_paths;

  const std::vector<std::filesystem::path>& get_weight_filenames() const override { return filenames; }
  const std::filesystem::path& get_config_filename() const override { return config_filename; }
  const std::filesystem::path& get_tokenizer_filename() const override { return tokenizer_filename; }
  const std::optional<std::filesystem::path>& get_template_filename() const override;
  std::optional<std::filesystem::path> get_gen_conf_filename() const override { return std::nullopt; }
  const std::optional<std::filesystem::path>& get_preprocessor_config() const override;
  const std::optional<std::filesystem::path>& get_processor_config() const override;
  const std::optional<std::filesystem::path>& get_chat_template_explicit() const override;
  const AdapterPaths& get_adapter_paths() const override { return adapter_paths; }
  const std::vector<std::shared_ptr<const EmbeddingModule>>* get_modules() const override {
    return &modules;
  }
  std::string debug_text() const override;
};

}  // namespace corrin_core::pipeline
