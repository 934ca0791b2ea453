#include "pipeline/response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sampling/fakes.h"

namespace corrin_core::pipeline {
namespace {

using namespace corrin_core::testing;

// Requests of one kind, each with its own channel and group; image tests run
// in a scratch working directory.
struct Requests {
  Requests() {
    dir = std::filesystem::temp_directory_path() / ("corrin-response-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~Requests() {
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
  }

  // A request of `n` choices; its sequences are added with `add`.
  std::size_t request(std::size_t n = 1) {
    auto ch = rt::channel<Response>(8);
    senders.push_back(ch.first);
    receivers.push_back(std::move(ch.second));
    groups.emplace_back(SequenceGroup(n, false, false));
    return groups.size() - 1;
  }
  Sequence& add(std::size_t req, std::vector<uint32_t> prompt = {0, 1, 2}) {
    seqs.push_back(make_seq(senders[req], groups[req], SeqOptions{}.with_prompt(std::move(prompt))));
    return *seqs.back();
  }
  std::vector<Sequence*> batch() {
    std::vector<Sequence*> out;
    for (auto& s : seqs) out.push_back(s.get());
    return out;
  }

  std::filesystem::path dir, old_cwd;
  std::vector<rt::Sender<Response>> senders;
  std::vector<rt::Receiver<Response>> receivers;
  std::deque<SharedGroup> groups;
  std::vector<std::unique_ptr<Sequence>> seqs;
};

bool is_finished_with(const Sequence& seq, StopReason reason) {
  return seq.getstate() == SequenceState::finished(reason);
}

DecodedImage image(uint8_t shade) { return {2, 2, 3, std::vector<uint8_t>(12, shade)}; }

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> base64_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

const std::vector<uint8_t> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_png(const std::vector<uint8_t>& b) {
  return b.size() > 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin());
}

TEST(RawResponse, OneSequenceGetsItsChunksAndTokens) {
  Requests r;
  Sequence& seq = r.add(r.request(), {4, 5, 6});
  const std::vector<Tensor> chunks = {row({1, 2}), row({3, 4})};
  unwrap(send_raw_responses(r.batch(), {chunks}));
  auto msgs = drain(r.receivers[0]);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& raw = payload<response::Raw>(msgs[0]);
  ASSERT_EQ(raw.logits_chunks.size(), 2u);
  EXPECT_EQ(unwrap(raw.logits_chunks[1].to_vec1<float>()), (std::vector<float>{3, 4}));
  EXPECT_EQ(raw.tokens, (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_TRUE(is_finished_with(seq, StopReason::max_length(0)));
  EXPECT_EQ(to_string(seq.getstate().reason), "length");
}

TEST(RawResponse, OnlyOneSequenceAtATime) {
  Requests r;
  r.add(r.request());
  r.add(r.request());
  EXPECT_EQ(error_text(send_raw_responses(r.batch(), {{row({1})}, {row({2})}})),
            "Raw response only supports batch size of 1.");
  for (auto& s : r.seqs) EXPECT_EQ(s->getstate().kind, SequenceState::Kind::Completion);
  EXPECT_TRUE(r.groups[0].lock()->raw_choices.empty());
}

TEST(ImageResponse, DataUrlCarriesThePngInline) {
  Requests r;
  Sequence& seq = r.add(r.request());
  const ImageOutput out{ImageResponseFormat::B64Json, std::nullopt};
  unwrap(send_image_responses(r.batch(), {image(9)}, {&out, 1}));
  auto msgs = drain(r.receivers[0]);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& resp = payload<response::ImageGeneration>(msgs[0]).response;
  EXPECT_EQ(resp.created, 1700000000u);
  ASSERT_EQ(resp.data.size(), 1u);
  ASSERT_TRUE(resp.data[0].b64_json);
  EXPECT_FALSE(resp.data[0].url);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(resp.data[0].b64_json->rfind(prefix, 0), 0u);
  EXPECT_TRUE(is_png(base64_decode(resp.data[0].b64_json->substr(prefix.size()))));
  EXPECT_TRUE(std::filesystem::is_empty(r.dir));
  EXPECT_TRUE(is_finished_with(seq, StopReason{StopReason::Kind::GeneratedImage}));
  EXPECT_EQ(to_string(seq.getstate().reason), "generated_image");
}

TEST(ImageResponse, FilesWithFreshNamesAndOneAnswerForTheGroup) {
  Requests r;
  const std::size_t req = r.request(2);
  Sequence& a = r.add(req);
  Sequence& b = r.add(req);
  // The first image is answered with the second; both end as generated images.
  unwrap(send_image_responses(std::vector<Sequence*>{&a}, {image(1)}, {}));
  EXPECT_TRUE(drain(r.receivers[0]).empty());
  unwrap(send_image_responses(std::vector<Sequence*>{&b}, {image(2)}, {}));
  auto msgs = drain(r.receivers[0]);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& data = payload<response::ImageGeneration>(msgs[0]).response.data;
  ASSERT_EQ(data.size(), 2u);
  for (const auto& choice : data) {
    ASSERT_TRUE(choice.url);
    EXPECT_FALSE(choice.b64_json);
    EXPECT_EQ(choice.url->rfind("image-generation-", 0), 0u);
    EXPECT_EQ(choice.url->size(), std::string("image-generation-.png").size() + 36);
    EXPECT_TRUE(is_png(read_file(r.dir / *choice.url)));
  }
  EXPECT_NE(*data[0].url, *data[1].url);
  EXPECT_TRUE(is_finished_with(a, StopReason{StopReason::Kind::GeneratedImage}));
  EXPECT_TRUE(is_finished_with(b, StopReason{StopReason::Kind::GeneratedImage}));
}

TEST(ImageResponse, SavePathGetsPngWhateverItsExtension) {
  Requests r;
  r.add(r.request());
  const ImageOutput out{ImageResponseFormat::Url, r.dir / "picture.jpg"};
  unwrap(send_image_responses(r.batch(), {image(3)}, {&out, 1}));
  auto msgs = drain(r.receivers[0]);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(payload<response::ImageGeneration>(msgs[0]).response.data.at(0).url, (r.dir / "picture.jpg").string());
  EXPECT_TRUE(is_png(read_file(r.dir / "picture.jpg")));
}

TEST(ImageResponse, UnwritableFileFailsThatSequence) {
  Requests r;
  Sequence& a = r.add(r.request());
  Sequence& b = r.add(r.request());
  const std::vector<ImageOutput> outs = {{std::nullopt, r.dir / "ok.png"}, {std::nullopt, r.dir / "missing" / "x.png"}};
  EXPECT_FALSE(send_image_responses(r.batch(), {image(1), image(2)}, outs));
  EXPECT_TRUE(is_finished_with(a, StopReason{StopReason::Kind::GeneratedImage}));
  EXPECT_EQ(b.getstate().kind, SequenceState::Kind::Completion);
  EXPECT_TRUE(r.groups[1].lock()->image_choices.empty());
}

TEST(Responses, CountMismatchesRecordNothing) {
  Requests r;
  for (int i = 0; i < 3; ++i) r.add(r.request());
  EXPECT_EQ(error_text(send_image_responses(r.batch(), {image(1), image(2)}, {})),
            "Input seqs len (3) does not match images generated len (2)");
  const std::vector<Sequence*> two = {r.seqs[0].get(), r.seqs[1].get()};
  const std::vector<std::shared_ptr<const std::vector<float>>> one_pcm = {std::make_shared<const std::vector<float>>()};
  const std::vector<std::size_t> rates = {16000}, channels = {1};
  EXPECT_EQ(error_text(send_speech_responses(two, one_pcm, rates, channels)),
            "Input seqs len (2) does not match pcms generated len (1)");
  EXPECT_EQ(error_text(send_embedding_responses(two, {{1.0f}})),
            "Number of embeddings must match number of sequences..");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.seqs[i]->getstate().kind, SequenceState::Kind::Completion);
    auto g = r.groups[i].lock();
    EXPECT_TRUE(g->image_choices.empty());
    EXPECT_TRUE(g->speech_pcms.empty());
    EXPECT_TRUE(g->embedding_choices.empty());
  }
}

TEST(SpeechResponse, SamplesAreSharedNotCopied) {
  Requests r;
  Sequence& seq = r.add(r.request());
  const auto pcm = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f, -0.5f});
  const std::vector<std::shared_ptr<const std::vector<float>>> pcms = {pcm};
  const std::vector<std::size_t> rates = {24000}, channels = {2};
  unwrap(send_speech_responses(r.batch(), pcms, rates, channels));
  auto msgs = drain(r.receivers[0]);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& speech = payload<response::Speech>(msgs[0]);
  EXPECT_EQ(speech.pcm.get(), pcm.get());
  EXPECT_EQ(speech.rate, 24000u);
  EXPECT_EQ(speech.channels, 2u);
  EXPECT_TRUE(is_finished_with(seq, StopReason{StopReason::Kind::GeneratedSpeech}));
}

TEST(EmbeddingResponse, CarriesTheVectorAndTokenCounts) {
  Requests r;
  Sequence& a = r.add(r.request(), {1, 2, 3, 4});
  Sequence& b = r.add(r.request(), {5, 6});
  unwrap(send_embedding_responses(r.batch(), {{0.25f, 0.5f}, {1.0f}}));
  auto first = drain(r.receivers[0]);
  ASSERT_EQ(first.size(), 1u);
  const auto& e = payload<response::Embeddings>(first[0]);
  EXPECT_EQ(e.embeddings, (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(e.prompt_tokens, 4u);
  EXPECT_EQ(e.total_tokens, 4u);
  auto second = drain(r.receivers[1]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(payload<response::Embeddings>(second[0]).prompt_tokens, 2u);
  EXPECT_TRUE(is_finished_with(a, StopReason::max_length(0)));
  EXPECT_TRUE(is_finished_with(b, StopReason::max_length(0)));
}

TEST(Responses, ClosedChannelFailsAndLeavesTheSequence) {
  Requests r;
  Sequence& seq = r.add(r.request());
  r.receivers[0] = rt::Receiver<Response>();
  EXPECT_EQ(error_text(send_embedding_responses(r.batch(), {{1.0f}})), "channel closed");
  EXPECT_EQ(seq.getstate().kind, SequenceState::Kind::Completion);
  EXPECT_EQ(r.groups[0].lock()->embedding_choices.size(), 1u);  // the choice stays recorded
  EXPECT_EQ(error_text(send_raw_responses(r.batch(), {{row({1})}})), "channel closed");
  EXPECT_EQ(seq.getstate().kind, SequenceState::Kind::Completion);
}

}  // namespace
}  // namespace corrin_core::pipeline
