#include "pipeline/paths.h"

#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pipeline/loaders.h"
#include "utils/env_text.h"
#include "utils/json_record.h"
#include "utils/log_target.h"

namespace fs = std::filesystem;

namespace corrin_core::pipeline {

using tessra_core::Error;
template <class T>
using Result = tessra_core::Result<T>;

namespace {

std::shared_ptr<spdlog::logger> log() { return utils::log_target("corrin_core::pipeline::paths"); }

// The whole file as text, or the reason it cannot be read.
tl::expected<std::string, std::string> read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return tl::unexpected(utils::os_error_text(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return tl::unexpected(utils::os_error_text(EIO));
  return ss.str();
}

Result<std::string> read_template(const fs::path& p) {
  auto t = read_text(p);
  if (!t) return tl::unexpected(Error::external("Loading chat template failed.", t.error()));
  return std::move(*t);
}

Error json_error(const utils::JsonError& e) { return Error::msg(e.text()); }

// {"chat_template": text} records: the repository's chat_template.json, the
// user's template file (with optional special tokens), and the processor
// configuration (whose template is optional; its other keys are skipped).
struct TemplateRecord {
  std::optional<std::string> chat_template;
  std::optional<std::string> bos_token, eos_token, unk_token;
};

Result<TemplateRecord> read_template_record(std::string_view text, std::string_view name,
                                            std::span<const std::string_view> fields,
                                            bool template_required) {
  auto doc = utils::parse_json(text);
  if (!doc) return tl::unexpected(json_error(doc.error()));
  auto f = utils::record_fields(*doc, name, fields, true);
  if (!f) return tl::unexpected(json_error(f.error()));
  const auto& s = *f;
  if (template_required && !s[0]) return tl::unexpected(json_error(utils::missing_field(*doc, "chat_template")));
  TemplateRecord r;
  std::optional<std::string>* slots[] = {&r.chat_template, &r.bos_token, &r.eos_token, &r.unk_token};
  for (size_t k = 0; k < s.size(); ++k) {
    if (template_required && k == 0) {
      auto t = utils::read_string(*s[0]);
      if (!t) return tl::unexpected(json_error(t.error()));
      r.chat_template = std::move(*t);
      continue;
    }
    auto v = utils::read_optional<std::string>(s[k], utils::read_string);
    if (!v) return tl::unexpected(json_error(v.error()));
    *slots[k] = std::move(*v);
  }
  return r;
}

constexpr std::array<std::string_view, 1> kAutomaticFields = {"chat_template"};
constexpr std::array<std::string_view, 4> kSpecifiedFields = {"chat_template", "bos_token",
                                                              "eos_token", "unk_token"};

// bos/eos/unk from the special added tokens of a tokenizer.json, for a .jinja
// template that has no tokenizer configuration beside it.
void fill_tokens_from_tokenizer_json(ChatTemplate& rec, const fs::path& tokenizer_file,
                                     const fs::path& template_file) {
  std::optional<fs::path> found;
  for (const fs::path& dir : {tokenizer_file.parent_path(), template_file.parent_path()}) {
    std::error_code ec;
    if (fs::exists(dir / "tokenizer.json", ec)) {
      found = dir / "tokenizer.json";
      break;
    }
  }
  if (!found) return;
  auto text = read_text(*found);
  if (!text) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto added = j.find("added_tokens");
  if (added == j.end() || !added->is_array()) return;
  for (const auto& t : *added) {
    if (!t.is_object()) continue;
    auto content = t.find("content");
    auto special = t.find("special");
    if (content == t.end() || !content->is_string() || special == t.end() ||
        *special != nlohmann::json(true))
      continue;
    const auto& c = content->get_ref<const std::string&>();
    if (c.size() != 5) continue;
    if (c == "<bos>") rec.bos_token = BeginEndUnkPadTok{c};
    if (c == "<eos>") rec.eos_token = BeginEndUnkPadTok{c};
    if (c == "<unk>") rec.unk_token = BeginEndUnkPadTok{c};
  }
}

}  // namespace

Result<ChatTemplate> get_chat_template(const ModelPaths& paths,
                                       const std::optional<std::string>& jinja_explicit,
                                       const std::optional<std::string>& repo_template_file,
                                       const std::optional<std::string>& user_template_file,
                                       std::optional<std::string> literal_template) {
  // 1. The template text.
  const std::optional<fs::path>& template_file = paths.get_template_filename();
  std::optional<std::string> template_text;
  bool jinja_file = false;
  if (template_file) {
    if (!template_file->has_extension())
      return tl::unexpected(Error::msg("Template filename must be a file"));
    const std::string ext = template_file->extension().string().substr(1);
    if (ext != "json" && ext != "jinja")
      return tl::unexpected(Error::msg(
          "Template filename " + tessra_core::detail::debug_quoted(template_file->string()) +
          " must end with `.json` or `.jinja`."));
    jinja_file = ext == "jinja";
    template_text = TRY(read_template(*template_file));
  } else if (user_template_file && user_template_file->ends_with(".json")) {
    template_text = TRY(read_template(*user_template_file));
  } else if (!literal_template) {
    log()->debug(
        "No chat template file found. Chat template may be set via `chat_template.json` or "
        "processor config.");
  }

  // 2. The base record.
  ChatTemplate rec;
  if (literal_template) {
    log()->debug("Using literal chat template.");
    rec.chat_template = ChatTemplateValue{std::move(*literal_template)};
  } else if (!template_text) {
    // nothing to start from
  } else if (!template_file || !jinja_file) {
    rec = TRY(ChatTemplate::from_json_text(*template_text));
  } else {
    log()->debug("Using chat template from .jinja file.");
    bool have_config = false;
    if (auto beside = read_text(template_file->parent_path() / "tokenizer_config.json")) {
      if (auto parsed = ChatTemplate::from_json_text(*beside)) {
        rec = std::move(*parsed);
        have_config = true;
      }
    }
    if (!have_config)
      fill_tokens_from_tokenizer_json(rec, paths.get_tokenizer_filename(), *template_file);
    rec.chat_template = ChatTemplateValue{*template_text};
  }

  // 3. The repository's own template file, only when nothing gave one yet.
  if (!rec.chat_template && repo_template_file) {
    std::string text = TRY(read_template(*repo_template_file));
    if (repo_template_file->ends_with(".jinja")) {
      rec.chat_template = ChatTemplateValue{std::move(text)};
    } else {
      auto automatic = TRY(read_template_record(text, "struct AutomaticTemplate", kAutomaticFields, true));
      rec.chat_template = ChatTemplateValue{std::move(*automatic.chat_template)};
    }
  }

  // 4. An explicit .jinja file wins over all of the above.
  if (jinja_explicit) {
    if (!jinja_explicit->ends_with(".jinja"))
      return tl::unexpected(Error::msg("jinja_explicit must end with .jinja!"));
    rec.chat_template = ChatTemplateValue{TRY(read_template(*jinja_explicit))};
  }

  // 5. A multimodal model's processor configuration wins over everything.
  if (const auto& processor = paths.get_processor_config()) {
    auto text = read_text(*processor);
    if (!text) return tl::unexpected(Error::msg(text.error()));
    auto config = TRY(read_template_record(*text, "struct ProcessorConfig", kAutomaticFields, false));
    if (config.chat_template) rec.chat_template = ChatTemplateValue{std::move(*config.chat_template)};
  }

  // 6. The result, or the user's template merged into the configuration.
  if (rec.chat_template) return rec;
  if (!template_text) {
    log()->warn(
        "No chat template source found. No chat template will be used. Only prompts will be "
        "accepted, not messages.");
    return rec;
  }
  log()->info(
      "`tokenizer_config.json` does not contain a chat template, attempting to use specified "
      "JINJA chat template.");
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(*template_text, nullptr, false);
  if (object.is_discarded() || !object.is_object())
    return tl::unexpected(Error::msg("the tokenizer configuration is not a JSON object"));
  if (user_template_file) {
    log()->info("Loading specified loading chat template file at `{}`.", *user_template_file);
    auto text = read_text(*user_template_file);
    if (!text) return tl::unexpected(Error::msg(text.error()));
    auto specified = TRY(read_template_record(*text, "struct SpecifiedTemplate", kSpecifiedFields, true));
    object["chat_template"] = *specified.chat_template;
    if (specified.bos_token) object["bos_token"] = *specified.bos_token;
    if (specified.eos_token) object["eos_token"] = *specified.eos_token;
    if (specified.unk_token) object["unk_token"] = *specified.unk_token;
  } else {
    log()->warn(
        "No specified chat template. No chat template will be used. Only prompts will be "
        "accepted, not messages.");
    object["chat_template"] = nullptr;
  }
  std::string merged;
  try {
    merged = object.dump(2);
  } catch (const nlohmann::json::exception&) {
    return tl::unexpected(Error::msg("Serialization of modified chat template failed."));
  }
  return ChatTemplate::from_json_text(merged);
}

}  // namespace corrin_core::pipeline
