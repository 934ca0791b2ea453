#include "pipeline/response.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corrin_core/tools.h"
#include "pipeline/sampling/image_codec.h"
#include "sequence/utf8.h"

namespace corrin_core::pipeline {

using tessra_core::Error;
using tessra_core::Result;

namespace {

// Sends `build(group)` when `complete(group)` holds, then finishes the
// sequence. The group stays held from the check to the state change; a
// receiver that is gone leaves the sequence as it was.
template <class Complete, class Build>
Result<void> complete_and_send(Sequence& seq, StopReason reason, Complete complete, Build build) {
  auto group = seq.get_mut_group();
  rt::Sender<Response> sender = seq.response_sender;
  if (complete(*group)) {
    if (!sender.send(build(*group))) return tl::unexpected(Error::msg("channel closed"));
  }
  sender.reset();
  seq.set_state(SequenceState::finished(reason));
  return {};
}

StopReason generated(StopReason::Kind kind) { return StopReason{kind}; }

Result<void> write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out)
    return tl::unexpected(
        Error::msg(fmt::format("cannot write image file {}: {}", path.string(), std::strerror(errno))));
  return {};
}

}  // namespace

Result<void> send_raw_responses(std::span<Sequence* const> input_seqs,
                                std::vector<std::vector<tessra_core::Tensor>> logits_chunks) {
  if (logits_chunks.size() != 1 || input_seqs.empty())
    return tl::unexpected(Error::msg("Raw response only supports batch size of 1."));
  Sequence& seq = *input_seqs.front();
  seq.add_raw_choice_to_group(logits_chunks.front());
  return complete_and_send(
      seq, StopReason::max_length(0),
      [](const SequenceGroup& g) { return g.raw_choices.size() == g.n_choices; },
      [](const SequenceGroup& g) {
        const auto& first = g.raw_choices.front();
        return Response(response::Raw{first.first, first.second});
      });
}

Result<void> send_image_responses(std::span<Sequence* const> input_seqs, std::vector<DecodedImage> images,
                                  std::span<const ImageOutput> outputs) {
  if (input_seqs.size() != images.size())
    return tl::unexpected(Error::msg(fmt::format("Input seqs len ({}) does not match images generated len ({})",
                                                 input_seqs.size(), images.size())));
  for (std::size_t i = 0; i < input_seqs.size(); ++i) {
    Sequence& seq = *input_seqs[i];
    const ImageOutput wish = i < outputs.size() ? outputs[i] : ImageOutput{};
    const std::vector<uint8_t> png = TRY(encode_png(images[i]));
    ImageChoice choice;
    if (wish.format == ImageResponseFormat::B64Json) {
      choice.b64_json = "data:image/png;base64," + base64_encode(png);
    } else {
      const std::filesystem::path path =
          wish.save_path ? *wish.save_path
                         : std::filesystem::path("image-generation-" + uuid_v4() + ".png");
      TRY(write_file(path, png));
      choice.url = utf8_lossy(path.native());
    }
    seq.add_image_choice_to_group(std::move(choice));
    TRY(complete_and_send(
        seq, generated(StopReason::Kind::GeneratedImage),
        [](const SequenceGroup& g) { return g.image_choices.size() == g.n_choices; },
        [&seq](const SequenceGroup& g) {
          return Response(response::ImageGeneration{ImageGenerationResponse{seq.created, g.image_choices}});
        }));
    images[i] = DecodedImage{};  // released as soon as it is answered
  }
  return {};
}

Result<void> send_speech_responses(std::span<Sequence* const> input_seqs,
                                   std::span<const std::shared_ptr<const std::vector<float>>> pcms,
                                   std::span<const std::size_t> rates, std::span<const std::size_t> channels) {
  if (input_seqs.size() != pcms.size())
    return tl::unexpected(Error::msg(fmt::format("Input seqs len ({}) does not match pcms generated len ({})",
                                                 input_seqs.size(), pcms.size())));
  const std::size_t n = std::min({input_seqs.size(), pcms.size(), rates.size(), channels.size()});
  for (std::size_t i = 0; i < n; ++i) {
    Sequence& seq = *input_seqs[i];
    seq.add_speech_pcm_to_group(pcms[i], rates[i], channels[i]);
    TRY(complete_and_send(
        seq, generated(StopReason::Kind::GeneratedSpeech), [](const SequenceGroup&) { return true; },
        [](const SequenceGroup& g) {
          const auto& entry = g.speech_pcms.back();
          return Response(response::Speech{entry.samples, entry.rate, entry.channels});
        }));
  }
  return {};
}

Result<void> send_embedding_responses(std::span<Sequence* const> input_seqs,
                                      std::vector<std::vector<float>> embeddings) {
  if (embeddings.size() != input_seqs.size())
    return tl::unexpected(Error::msg("Number of embeddings must match number of sequences.."));
  for (std::size_t i = 0; i < input_seqs.size(); ++i) {
    Sequence& seq = *input_seqs[i];
    seq.add_embedding_choice_to_group(std::move(embeddings[i]));
    TRY(complete_and_send(
        seq, StopReason::max_length(0),
        [](const SequenceGroup& g) { return g.embedding_choices.size() == g.n_choices; },
        [](const SequenceGroup& g) {
          return Response(response::Embeddings{g.embedding_choices.front(), g.total_prompt_toks, g.total_toks});
        }));
  }
  return {};
}

}  // namespace corrin_core::pipeline
