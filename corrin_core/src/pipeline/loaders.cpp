#include "pipeline/loaders.h"

#include <sstream>

namespace corrin_core::pipeline {

std::string pretty_name(AdapterKind kind) {
  return kind == AdapterKind::Lora ? "LoRA" : "X-LoRA";
}

std::vector<std::optional<AdapterKind>> ModelKind::adapted_kind() const {
  const ModelKind* k = this;
  while (const auto* moe = std::get_if<AnyMoe>(&k->value_)) k = moe->target.get();
  if (const auto* a = std::get_if<Adapter>(&k->value_)) return {a->adapter};
  if (const auto* qa = std::get_if<QuantizedAdapter>(&k->value_)) return {qa->adapter};
  return {std::nullopt};
}

bool ModelKind::is_adapted() const {
  for (const auto& a : adapted_kind())
    if (a) return true;
  return false;
}

bool ModelKind::is_adapted_and(const std::function<bool(AdapterKind)>& pred) const {
  for (const auto& a : adapted_kind())
    if (a && pred(*a)) return true;
  return false;
}

namespace {

const std::optional<std::filesystem::path> kAbsent;

std::string debug(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }
std::string debug(const std::optional<std::filesystem::path>& p) {
  return p ? "Some(" + debug(*p) + ")" : "None";
}
std::string debug(const std::vector<std::filesystem::path>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) s += (i ? ", " : "") + debug(ps[i]);
  return s + "]";
}
std::string debug(const AdapterPaths& a) {
  switch (a.value.index()) {
    case 0: return "XLora { .. }";
    case 1: return "Lora([" + std::to_string(std::get<1>(a.value).adapters.size()) + " adapters])";
    default: return "None";
  }
}

}  // namespace

std::string LocalModelPaths::debug_text() const {
  std::ostringstream s;
  s << "LocalModelPaths { tokenizer_filename: " << debug(tokenizer_filename)
    << ", config_filename: " << debug(config_filename)
    << ", template_filename: " << debug(template_filename) << ", filenames: " << debug(filenames)
    << ", adapter_paths: " << debug(adapter_paths) << ", gen_conf: " << debug(gen_conf)
    << ", preprocessor_config: " << debug(preprocessor_config)
    << ", processor_config: " << debug(processor_config)
    << ", chat_template_json_filename: " << debug(chat_template_json_filename) << " }";
  return s.str();
}

const std::optional<std::filesystem::path>& EmbeddingModelPaths::get_template_filename() const {
  return kAbsent;
}
const std::optional<std::filesystem::path>& EmbeddingModelPaths::get_preprocessor_config() const {
  return kAbsent;
}
const std::optional<std::filesystem::path>& EmbeddingModelPaths::get_processor_config() const {
  return kAbsent;
}
const std::optional<std::filesystem::path>& EmbeddingModelPaths::get_chat_template_explicit() const {
  return kAbsent;
}

std::string EmbeddingModelPaths::debug_text() const {
  std::ostringstream s;
  s << "EmbeddingModelPaths { tokenizer_filename: " << debug(tokenizer_filename)
    << ", config_filename: " << debug(config_filename) << ", modules: [" << modules.size()
    << " modules], filenames: " << debug(filenames)
    << ", adapter_paths: " << debug(adapter_paths) << " }";
  return s.str();
}

}  // namespace corrin_core::pipeline
