#include "post_processors/post_processor.h"

#include <utility>

namespace tokenizers {

namespace {

class ByteLevel final : public PostProcessor {
 public:
  void process(std::vector<uint32_t>&) const override {}
  std::string name() const override { return "ByteLevel"; }
};

class Template final : public PostProcessor {
 public:
  explicit Template(std::vector<post_processors::TemplateItem> single) : single_(std::move(single)) {}
  void process(std::vector<uint32_t>& ids) const override {
    std::vector<uint32_t> out;
    out.reserve(ids.size() + single_.size());
    for (const auto& item : single_) {
      if (item.is_sequence)
        out.insert(out.end(), ids.begin(), ids.end());
      else
        out.insert(out.end(), item.special_ids.begin(), item.special_ids.end());
    }
    ids = std::move(out);
  }
  std::string name() const override { return "TemplateProcessing"; }

 private:
  std::vector<post_processors::TemplateItem> single_;
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<PostProcessorPtr> steps) : steps_(std::move(steps)) {}
  void process(std::vector<uint32_t>& ids) const override {
    for (const auto& s : steps_) s->process(ids);
  }
  std::string name() const override { return "Sequence"; }

 private:
  std::vector<PostProcessorPtr> steps_;
};

}  // namespace

namespace post_processors {
PostProcessorPtr byte_level() { return std::make_shared<ByteLevel>(); }
PostProcessorPtr template_processing(std::vector<TemplateItem> single) { return std::make_shared<Template>(std::move(single)); }
PostProcessorPtr sequence(std::vector<PostProcessorPtr> steps) { return std::make_shared<Sequence>(std::move(steps)); }
}  // namespace post_processors

}  // namespace tokenizers
