// Answers of steps that do not sample: raw logits, generated images, speech
// and embeddings. Each records the result as a choice in the sequence's
// group, sends the request's response once the group is complete (waiting
// for room on the requester's bounded channel) and finishes the sequence.
//
// Run on the engine's thread inside a pipeline step; the group is held across
// the send, so no other holder sees it between recording and delivery.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corrin_core/media.h"
#include "corrin_core/request.h"
#include "sequence/sequence.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::pipeline {

// How an image request wants its image: written to a PNG file (the choice's
// `url` holds the path) or inline (the choice's `b64_json` holds a
// "data:image/png;base64," URL). `save_path` names the file; without one it is
// "image-generation-<uuid>.png" in the working directory.
struct ImageOutput {
  std::optional<ImageResponseFormat> format;  // none: a file
  std::optional<std::filesystem::path> save_path;
};

// The one sequence's prompt-chunk logits, in chunk order (one list per
// sequence; exactly one list is accepted). Finishes it with length 0.
[[nodiscard]] tessra_core::Result<void> send_raw_responses(
    std::span<Sequence* const> input_seqs, std::vector<std::vector<tessra_core::Tensor>> logits_chunks);

// One image per sequence; `outputs` holds each sequence's wishes (missing
// entries mean a file with a generated name). Finishes each with
// "generated_image"; a group of several images answers once, with all of them.
[[nodiscard]] tessra_core::Result<void> send_image_responses(std::span<Sequence* const> input_seqs,
                                                             std::vector<DecodedImage> images,
                                                             std::span<const ImageOutput> outputs);

// One shared sample list, rate and channel count per sequence; the samples
// reach the requester without a copy. Finishes each with "generated_speech".
[[nodiscard]] tessra_core::Result<void> send_speech_responses(
    std::span<Sequence* const> input_seqs, std::span<const std::shared_ptr<const std::vector<float>>> pcms,
    std::span<const std::size_t> rates, std::span<const std::size_t> channels);

// One vector per sequence. Finishes each with length 0.
[[nodiscard]] tessra_core::Result<void> send_embedding_responses(std::span<Sequence* const> input_seqs,
                                                                 std::vector<std::vector<float>> embeddings);

}  // namespace corrin_core::pipeline
