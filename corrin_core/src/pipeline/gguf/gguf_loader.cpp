#include "pipeline/gguf/gguf_loader.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "gguf/chat_template.h"
#include "gguf/content.h"
#include "gguf/gguf_tokenizer.h"
#include "kv_cache/either_cache.h"
#include "kv_cache/full_cache.h"
#include "kv_cache/hybrid_cache.h"
#include "kv_cache/kv_cache.h"
#include "models/quantized_qwen.h"
#include "paged_attention/config.h"
#include "pipeline/chat_template/eos_tokens.h"
#include "pipeline/gguf/step_adapters.h"
#include "pipeline/loaders/auto_device_map.h"
#include "pipeline/paths.h"
#include "tessra_core/io/mmap.h"
#include "utils/gguf_metadata.h"
#include "utils/log_target.h"
#include "utils/progress.h"
#include "utils/tokenizer.h"

namespace corrin_core::pipeline {

namespace {

using Variant = GGUFPipeline::Model::Variant;
using gguf::GGUFArchitecture;

constexpr std::size_t kPromptChunkSize = 1024;

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> l = utils::log_target("corrin_core::pipeline::gguf");
  return *l;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(Error::msg("Failed to read `" + path.string() + "`."));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return tl::unexpected(Error::msg("Failed to read `" + path.string() + "`."));
  return ss.str();
}

// The number of per-layer caches the model keeps.
std::size_t cache_layers(EitherCache& cache) {
  if (cache.is_normal()) return cache.normal()->caches.size();
  if (cache.is_full()) return cache.full().lock()->size();
  return cache.hybrid()->layers.size();
}

// The quantized Qwen2 model behind the pipeline's model interface.
class QwenTextModel final : public GGUFTextModel {
 public:
  explicit QwenTextModel(models::quantized_qwen::ModelWeights weights)
      : weights_(std::move(weights)) {}
  Device device() const override { return weights_.device; }
  EitherCache& cache() override { return weights_.cache; }
  std::size_t max_seq_len() const override { return weights_.max_seq_len(); }
  Result<Tensor> forward(const GGUFForwardArgs& a) override {
    std::optional<PagedForward> paged;
    if (a.paged != nullptr) paged = PagedForward{&a.paged->kv_cache, a.paged->metadata.get()};
    return weights_.forward(*a.input_ids, a.seqlen_offsets,
                            ContextLens(a.context_lens.begin(), a.context_lens.end()), paged);
  }

 private:
  models::quantized_qwen::ModelWeights weights_;
};

}  // namespace

const char* variant_name(Variant v) {
  switch (v) {
    case Variant::Llama: return "Llama";
    case Variant::Phi2: return "Phi2";
    case Variant::XLoraLlama: return "XLoraLlama";
    case Variant::XLoraPhi3: return "XLoraPhi3";
    case Variant::Phi3: return "Phi3";
    case Variant::Starcoder2: return "Starcoder2";
    case Variant::Qwen: return "Qwen";
    case Variant::Qwen3: return "Qwen3";
    case Variant::Qwen3Moe: return "Qwen3Moe";
  }
  return "?";
}

bool mixes_gpu_and_cpu(std::span<const Device> devices) {
  const auto cpu = [](const Device& d) { return d.is_cpu(); };
  return std::any_of(devices.begin(), devices.end(), cpu) &&
         !std::all_of(devices.begin(), devices.end(), cpu);
}

Result<Variant> gguf_model_variant(GGUFArchitecture arch, std::optional<AdapterKind> adapter) {
  if (adapter) {
    switch (arch) {
      case GGUFArchitecture::Llama:
      case GGUFArchitecture::Mistral3: return Variant::XLoraLlama;
      case GGUFArchitecture::Phi3: return Variant::XLoraPhi3;
      default:
        return tl::unexpected(Error::msg(fmt::format("Unsupported architecture `{}` for GGUF {}",
                                                     gguf::debug_text(arch),
                                                     pretty_name(*adapter))));
    }
  }
  switch (arch) {
    case GGUFArchitecture::Llama:
    case GGUFArchitecture::Mistral3: return Variant::Llama;
    case GGUFArchitecture::Phi2: return Variant::Phi2;
    case GGUFArchitecture::Phi3: return Variant::Phi3;
    case GGUFArchitecture::Starcoder2: return Variant::Starcoder2;
    case GGUFArchitecture::Qwen2: return Variant::Qwen;
    case GGUFArchitecture::Qwen3: return Variant::Qwen3;
    case GGUFArchitecture::Qwen3MoE: return Variant::Qwen3Moe;
    default:
      return tl::unexpected(Error::msg(
          fmt::format("Unsupported architecture `{}` for GGUF", gguf::debug_text(arch))));
  }
}

std::shared_ptr<const GGUFModelBuilders> default_gguf_model_builders() {
  static const std::shared_ptr<const GGUFModelBuilders> builders = [] {
    auto b = std::make_shared<GGUFModelBuilders>();
    (*b)[Variant::Qwen] = [](utils::ModelParams<utils::ParamsGGUF> params)
        -> Result<std::unique_ptr<GGUFTextModel>> {
      return std::unique_ptr<GGUFTextModel>(std::make_unique<QwenTextModel>(
          TRY(models::quantized_qwen::ModelWeights::try_from(std::move(params)))));
    };
    return std::shared_ptr<const GGUFModelBuilders>(std::move(b));
  }();
  return builders;
}

GGUFLoader::GGUFLoader(GGUFLoaderSettings settings)
    : GGUFLoader(std::move(settings), default_gguf_model_builders()) {}

GGUFLoader::GGUFLoader(GGUFLoaderSettings settings,
                       std::shared_ptr<const GGUFModelBuilders> builders)
    : settings_(std::move(settings)), builders_(std::move(builders)) {}

Result<SharedPipeline> GGUFLoader::load_model_from_path(
    const ModelPaths& paths, const utils::TryIntoDType& dtype, const tessra_core::Device& device,
    bool silent, DeviceMapSetting mapper, std::optional<IsqType> in_situ_quant,
    std::optional<PagedKvSettings> paged_attn_config) {
  std::optional<SilentLoadGuard> quiet;
  if (silent) quiet.emplace();
  if (in_situ_quant)
    return tl::unexpected(
        Error::msg("You are trying to in-situ quantize a GGUF model. This will not do anything."));
  log().debug("Prompt chunk size is {}.", kPromptChunkSize);

  std::vector<std::shared_ptr<const tessra_core::MappedFile>> readers;
  for (const auto& path : paths.get_weight_filenames())
    readers.push_back(
        std::make_shared<const tessra_core::MappedFile>(TRY(tessra_core::MappedFile::open(path))));
  gguf::Content content = TRY(gguf::Content::from_readers(std::move(readers)));
  if (!silent) TRY(content.print_metadata());

  const GGUFArchitecture arch = content.architecture();
  const std::size_t num_layers = TRY(
      (utils::ContentMetadata{gguf::to_string(arch), content.metadata()}.get_value<uint32_t>(
          "block_count")));

  // Automatic placement becomes an explicit map before any mapper is built.
  std::optional<std::size_t> auto_tokens;
  if (const auto* params = std::get_if<AutoDeviceMapParams>(&mapper.value)) {
    std::vector<Device> devices = TRY(get_all_similar_devices(device));
    const DType dt = TRY(dtype.try_into_dtype(devices));
    utils::GgufDeviceMapLoaderInner sizing(content, arch);
    AutoDeviceMapInputs in;
    in.loader = &sizing;
    in.config = "this is a dummy config!";
    in.num_layers = num_layers;
    in.layer_sizes_in_bytes = TRY(sizing.layer_sizes_in_bytes());
    in.non_mapped_size_in_bytes = TRY(sizing.non_mapped_size_in_bytes());
    in.total_model_size_in_bytes =
        std::accumulate(in.layer_sizes_in_bytes.begin(), in.layer_sizes_in_bytes.end(),
                        in.non_mapped_size_in_bytes);
    in.devices = std::move(devices);
    in.dtype = dt;
    in.params = *params;
    auto_tokens = params->max_seq_len() * params->max_batch_size();
    DeviceMapMetadata placed = TRY(get_device_layers(in));
    mapper.value = std::move(placed);
  }

  std::vector<Device> available;
  if (std::getenv("__CORRIN_DAEMON_INTERNAL") != nullptr) {
    // A distributed worker: its graphics device cannot exist in this build.
    const char* record = std::getenv("__CORRIN_DAEMON_INTERNAL");
    try {
      const nlohmann::json parsed = nlohmann::json::parse(record);
      (void)parsed;
    } catch (const std::exception& e) {
      return tl::unexpected(Error::msg(std::string(e.what())));
    }
    return tl::unexpected(Error::no_cuda_support());
  }
  available = TRY(get_all_similar_devices(device));

  const Topology* topology = settings_.topology ? &*settings_.topology : nullptr;
  std::unique_ptr<DeviceMapper> pipeline_mapper =
      TRY(mapper.into_mapper(num_layers, device, topology, available));
  std::unique_ptr<DeviceMapper> model_mapper =
      TRY(mapper.into_mapper(num_layers, device, topology, available));

  std::vector<std::optional<Device>> layer_devices;
  layer_devices.reserve(num_layers);
  for (std::size_t i = 0; i < num_layers; ++i)
    layer_devices.push_back(model_mapper->device_for(i, false));

  // Paged attention has no CPU kernels: any CPU layer turns it off. Only a
  // mapping that really mixes a graphics device with the CPU is worth a
  // warning; a CPU-only load would otherwise warn on every start.
  const std::vector<Device> mapped = model_mapper->get_unique_devices();
  if (std::any_of(mapped.begin(), mapped.end(), [](const Device& d) { return d.is_cpu(); })) {
    if (mixes_gpu_and_cpu(mapped))
      log().warn(
          "Device mapping contains a mix of GPU and CPU. There is no CPU support for "
          "PagedAttention, disabling PagedAttention.");
    else if (paged_attn_config)
      log().info("There is no CPU support for PagedAttention, running without it.");
    paged_attn_config.reset();
  }

  // A tokenizer file wins over the metadata's vocabulary.
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
  std::optional<std::string> bos, eos, unk;
  if (paths.get_tokenizer_filename().string().empty()) {
    gguf::ConvertedTokenizer converted = TRY(gguf::convert_gguf_to_hf_tokenizer(content));
    tokenizer = std::move(converted.tokenizer);
    bos = std::move(converted.bos);
    eos = std::move(converted.eos);
    unk = std::move(converted.unk);
  } else {
    tokenizer = std::make_shared<const tokenizers::Tokenizer>(
        TRY(utils::get_tokenizer(paths.get_tokenizer_filename())));
  }

  std::optional<std::string> gguf_template;
  if (!paths.get_template_filename() && !settings_.chat_template)
    gguf_template = TRY(gguf::get_gguf_chat_template(content));

  const bool adapted = settings_.kind.is_adapted();
  const bool is_xlora =
      settings_.kind.is_adapted_and([](AdapterKind k) { return k == AdapterKind::XLora; });
  if (adapted) {
    log().warn("Adapter models do not currently support PagedAttention, running without");
    paged_attn_config.reset();
  }

  const utils::ContentConfig shape = TRY(utils::ContentConfig::from_content(content));
  ModelConfigMetadata shape_record;
  shape_record.max_seq_len = shape.max_seq_len();
  shape_record.num_layers = shape.num_layers();
  shape_record.hidden_size = shape.hidden_size();
  shape_record.num_kv_heads = shape.num_kv_heads();
  shape_record.num_attn_heads = shape.num_attn_heads();
  shape_record.k_head_dim = shape.k_head_dim();
  shape_record.v_head_dim = shape.v_head_dim();
  const std::shared_ptr<const ModelConfigLike> model_config = shape_record.as_config();

  const DType activation_dtype = TRY(model_mapper->get_min_dtype(
      [&dtype](std::span<const Device> devs) { return dtype.try_into_dtype(devs); }));

  // The variant is known from the file alone; refuse what cannot be built
  // before any weight is read.
  const std::optional<AdapterKind> adapter = settings_.kind.adapted_kind().front();
  const Variant variant = TRY(gguf_model_variant(arch, adapter));
  const GGUFModelConstructor& construct = (*builders_)[variant];
  if (!construct)
    return tl::unexpected(Error::msg(fmt::format(
        "The GGUF model `{}` (architecture `{}`) is not available in this build.",
        variant_name(variant), gguf::to_string(arch))));
  if (adapted)
    return tl::unexpected(
        Error::msg("Loading LoRA or X-LoRA adapters over GGUF models is not available in this "
                   "build."));

  utils::Config<utils::ParamsGGUF> config{
      utils::ParamsGGUF{std::move(content), device, std::move(model_mapper),
                        paged_attn_config ? utils::AttentionImplementation::PagedAttention
                                          : utils::AttentionImplementation::Eager,
                        activation_dtype},
      nullptr};
  std::unique_ptr<GGUFTextModel> weights =
      TRY(construct(utils::ModelParams<utils::ParamsGGUF>::from_config(std::move(config))));
  if (!weights) return tl::unexpected(Error::msg("GGUF model constructor returned no model"));

  std::shared_ptr<const CacheConfig> cache_config;
  std::shared_ptr<CacheEngine> cache_engine;
  if (paged_attn_config) {
    CacheConfig cc = TRY(calculate_cache_config(
        paged_attn_config->memory, paged_attn_config->block_size, activation_dtype,
        paged_attn_config->cache_type, *model_config, device, layer_devices, silent, std::nullopt,
        auto_tokens));
    cache_engine = std::make_shared<CacheEngine>(
        TRY(CacheEngine::create(*model_config, cc, activation_dtype, device, layer_devices)));
    cache_config = std::make_shared<const CacheConfig>(std::move(cc));
  }

  std::optional<GenerationConfig> gen_conf;
  if (auto p = paths.get_gen_conf_filename())
    gen_conf = TRY(GenerationConfig::from_json_text(TRY(read_text(*p))));
  std::optional<std::string> explicit_template;
  if (const auto& p = paths.get_chat_template_explicit()) explicit_template = p->string();
  ChatTemplate chat_template = TRY(get_chat_template(paths, settings_.jinja_explicit,
                                                     explicit_template, settings_.chat_template,
                                                     gguf_template));

  const std::size_t max_seq_len = weights->max_seq_len();
  auto grammar_factory = std::make_shared<const TokenizerGrammarFactory>(tokenizer);
  const std::size_t hidden_layers = cache_layers(weights->cache());

  if (bos && !chat_template.bos_token) chat_template.bos_token = BeginEndUnkPadTok{*bos};
  if (eos && !chat_template.eos_token) chat_template.eos_token = BeginEndUnkPadTok{*eos};
  if (unk && !chat_template.unk_token) chat_template.unk_token = BeginEndUnkPadTok{*unk};

  std::optional<ModelGenerationDefaults> defaults;
  if (gen_conf) defaults = generation_defaults(*gen_conf);
  std::vector<uint32_t> eos_tokens =
      TRY(calculate_eos_tokens(chat_template, gen_conf ? &*gen_conf : nullptr, *tokenizer));

  auto metadata = std::make_shared<GeneralMetadata>();
  metadata->eos_tokens = std::move(eos_tokens);
  metadata->modalities = {{SupportedModality::Text}, {SupportedModality::Text}};
  metadata->cache_config = std::move(cache_config);
  metadata->kind = settings_.kind;
  metadata->max_seq_len = max_seq_len;
  metadata->grammar_factory = std::move(grammar_factory);
  metadata->num_hidden_layers = hidden_layers;
  metadata->cache_engine = std::move(cache_engine);
  metadata->model_metadata = model_config;
  metadata->no_kv_cache = settings_.no_kv_cache;
  metadata->no_prefix_cache = false;
  metadata->is_xlora = is_xlora;
  metadata->activation_dtype = activation_dtype;

  GGUFPipeline::Fields f;
  f.generation_defaults = std::move(defaults);
  f.model = GGUFPipeline::Model{variant, std::move(weights)};
  f.model_id = settings_.tok_model_id ? *settings_.tok_model_id : settings_.quantized_model_id;
  f.tokenizer = std::move(tokenizer);
  f.chat_template = std::make_shared<const ChatTemplate>(std::move(chat_template));
  f.metadata = std::move(metadata);
  f.device_mapper = std::move(pipeline_mapper);
  if (settings_.tgt_non_granular_index)
    f.non_granular = NonGranularScaling{Locked<std::size_t>::make(0),
                                        *settings_.tgt_non_granular_index};
  f.kv_cache_off = settings_.no_kv_cache;
  return std::make_shared<Locked<Pipeline>>(std::make_unique<GGUFPipeline>(std::move(f)));
}

}  // namespace corrin_core::pipeline
