#include "corrin_sdk/gguf.h"

#include "corrin.h"
#include "device_map/device_map.h"
#include "model_builder_trait.h"
#include "pipeline/gguf/loader_builder.h"
#include "pipeline/loaders/auto_device_map_params.h"
#include "utils/normal.h"

namespace corrin_sdk {

using namespace corrin_core;

ModelLoaderConfig GgufModelBuilder::loader_config() const {
  ModelLoaderConfig c;
  c.model_selected.quantized_model_id = model_id;
  std::string joined;
  for (std::size_t i = 0; i < files.size(); ++i) joined += (i ? ";" : "") + files[i];
  c.model_selected.quantized_filename = joined;
  c.model_selected.tok_model_id = tok_model_id;
  c.model_selected.topology = topology_path;
  c.token_source = token_source;
  c.hf_revision = hf_revision;
  c.device = Device::cpu();
  c.chat_template = chat_template;
  c.jinja_explicit = jinja_explicit;
  c.silent = !with_logging;
  return c;
}

corrin_core::Result<Model> GgufModelBuilder::build() && {
  ModelLoaderConfig reload = loader_config();
  std::unique_ptr<pipeline::GGUFLoader> loader =
      pipeline::GGUFLoaderBuilder(chat_template, tok_model_id, model_id, files,
                                  topology ? std::optional<Topology>(*topology) : std::nullopt,
                                  no_kv_cache, jinja_explicit)
          .build();
  const Device device = TRY(resolve_device(force_cpu, std::nullopt));
  DeviceMapSetting mapping =
      device_mapping ? *device_mapping
                     : DeviceMapSetting{AutoDeviceMapParams{AutoDeviceMapParams::Text{4096, 1}}};
  SharedPipeline pipe = TRY(loader->load_model_from_hf(hf_revision, token_source,
                                                       utils::ModelDType(), device, !with_logging,
                                                       std::move(mapping), std::nullopt,
                                                       std::nullopt));
  loader.reset();
  SchedulerConfig sched = TRY(default_scheduler_config(max_num_seqs));
  AddModelConfig add;
  add.engine_config = build_engine_config(throughput_logging, search_embedding_model,
                                          search_callback, tool_callbacks_with_tools, no_kv_cache,
                                          prefix_cache_n);
  add.loader_config = std::move(reload);
  return build_model_from_pipeline(std::move(pipe), std::move(sched), std::move(add));
}

}  // namespace corrin_sdk
