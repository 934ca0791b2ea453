// The hub step of the GGUF loader: every file the model needs, from a local
// folder, the hub cache or the hub, collected into one resolved-paths record.
#include <algorithm>
#include <utility>

#include "pipeline/gguf/loader_builder.h"
#include "pipeline/hf.h"
#include "utils/log_target.h"
#include "utils/progress.h"

namespace corrin_core::pipeline {

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> l = utils::log_target("corrin_core::pipeline::gguf");
  return *l;
}

bool listed(const std::vector<std::string>& files, std::string_view name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

// "[\"a\", \"b\"]", as the file list is logged.
std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + paths[i].string() + "\"";
  }
  return out + "]";
}

}  // namespace

Result<SharedPipeline> GGUFLoader::load_model_from_hf(
    std::optional<std::string> revision, TokenSource token_source,
    const utils::TryIntoDType& dtype, const tessra_core::Device& device, bool silent,
    DeviceMapSetting mapper, std::optional<IsqType> in_situ_quant,
    std::optional<PagedKvSettings> paged_attn_config) {
  std::optional<SilentLoadGuard> quiet;
  if (silent) quiet.emplace();

  hf::HubClient api = TRY(hf::build_api_with_cache(token_source, !silent, std::nullopt));
  const std::string rev = revision.value_or("main");
  const std::string model_id =
      settings_.tok_model_id ? *settings_.tok_model_id : settings_.quantized_model_id;
  const hf::HubRepo repo = api.repo(hub::RepoRef{model_id, hub::RepoType::Model, rev});
  const std::vector<std::string> files = TRY(hf::list_repo_files(repo, model_id, false, rev));

  auto fetch = [&](std::string_view name) { return hf::get_file(repo, model_id, name, rev); };

  LocalModelPaths paths;
  if (settings_.chat_template) {
    const std::string& t = *settings_.chat_template;
    if (!t.ends_with(".json") && !t.ends_with(".jinja"))
      return tl::unexpected(
          tessra_core::Error::msg("Specified chat template file must end with .json or .jinja"));
    log().debug("Using chat template file at `{}`", t);
    paths.template_filename = std::filesystem::path(t);
  } else if (!settings_.tok_model_id) {
    // No template file without a tokenizer repository.
  } else if (listed(files, "chat_template.jinja")) {
    log().trace("Loading `chat_template.jinja` at `{}`", model_id);
    // The template resolution looks for the tokenizer configuration beside
    // the template, so it is fetched into the same folder first.
    if (listed(files, "tokenizer_config.json")) TRY(fetch("tokenizer_config.json"));
    paths.template_filename = TRY(fetch("chat_template.jinja"));
  } else if (listed(files, "tokenizer_config.json")) {
    log().trace("Loading `tokenizer_config.json` at `{}` because no chat template file was specified.",
                model_id);
    paths.template_filename = TRY(fetch("tokenizer_config.json"));
  } else {
    log().debug("No chat template or `tokenizer_config.json` found at `{}`", model_id);
  }

  // The GGUF files come from the quantized model's repository at the same
  // revision.
  const hf::HubRepo qrepo =
      api.repo(hub::RepoRef{settings_.quantized_model_id, hub::RepoType::Model, rev});
  for (const std::string& name : settings_.quantized_filenames)
    paths.filenames.push_back(TRY(hf::get_file(qrepo, settings_.quantized_model_id, name, rev)));
  log().debug("GGUF file(s) {}", quoted_list(paths.filenames));

  const std::pair<const char*, std::optional<std::filesystem::path>*> side_files[] = {
      {"generation_config.json", &paths.gen_conf},
      {"preprocessor_config.json", &paths.preprocessor_config},
      {"processor_config.json", &paths.processor_config},
  };
  for (const auto& [name, slot] : side_files) {
    if (!listed(files, name)) continue;
    log().trace("Loading `{}` at `{}`", name, model_id);
    *slot = TRY(fetch(name));
  }

  if (settings_.tok_model_id && listed(files, "tokenizer.json")) {
    log().trace("Loading `tokenizer.json` at `{}`", model_id);
    paths.tokenizer_filename = TRY(fetch("tokenizer.json"));
  }

  if (listed(files, "chat_template.json")) {
    log().trace("Loading `chat_template.json` at `{}`", model_id);
    paths.chat_template_json_filename = TRY(fetch("chat_template.json"));
  }

  return load_model_from_path(paths, dtype, device, silent, std::move(mapper), in_situ_quant,
                              std::move(paged_attn_config));
}

}  // namespace corrin_core::pipeline
