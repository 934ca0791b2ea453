// The building blocks of a tokenizer, made one by one: normalizers, steps
// that cut text into pieces before the model, the models, post-processors
// and decoders. Every block is immutable once made and may be shared by
// several tokenizers and used from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tokenizers/error.h"

namespace tokenizers {

class Normalizer;
class PreTokenizer;
class Model;
class PostProcessor;
class Decoder;

using NormalizerPtr = std::shared_ptr<const Normalizer>;
using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;
using ModelPtr = std::shared_ptr<const Model>;
using PostProcessorPtr = std::shared_ptr<const PostProcessor>;
using DecoderPtr = std::shared_ptr<const Decoder>;

// What a split step does with the text its pattern matches.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// When a metaspace step puts its replacement character in front of a piece:
// always, only in front of the very start of the input, or never.
enum class PrependScheme { Always, First, Never };

namespace normalizers {
NormalizerPtr nfc();
NormalizerPtr nfd();
NormalizerPtr nfkc();
NormalizerPtr nfkd();
NormalizerPtr lowercase();
NormalizerPtr strip(bool left, bool right);
// Puts `text` in front of every non-empty input.
NormalizerPtr prepend(std::string text);
// Replaces every occurrence of `pattern` (a literal text, or a regular
// expression when `is_regex`) by `content`. Fails when the expression does
// not compile or the literal is empty.
Result<NormalizerPtr> replace(std::string pattern, std::string content, bool is_regex = false);
NormalizerPtr sequence(std::vector<NormalizerPtr> steps);
}  // namespace normalizers

namespace pre_tokenizers {
// GPT-2's expression, which the byte-level step applies when `use_regex`.
// The byte-level parts take no trim_offsets flag: this library gives ids,
// not offsets, and that flag only moves offsets.
inline constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Writes every byte of a piece as one character of the byte-level alphabet,
// after an optional space in front and an optional split by GPT-2's expression.
PreTokenizerPtr byte_level(bool add_prefix_space, bool use_regex);
// Splits by `pattern` (a literal text, or a PCRE2 expression in Unicode
// mode when `is_regex`). Fails when the expression does not compile.
Result<PreTokenizerPtr> split(const std::string& pattern, SplitBehavior behavior, bool invert,
                              bool is_regex = true);
// Isolates digits: each on its own, or runs of them.
PreTokenizerPtr digits(bool individual_digits);
// Keeps runs of word characters and runs of other non-space characters.
PreTokenizerPtr whitespace();
// Splits on white space, which is dropped.
PreTokenizerPtr whitespace_split();
// Replaces spaces by `replacement`, prepends it per `scheme`, and with
// `split` cuts the text in front of every replacement character.
PreTokenizerPtr metaspace(std::string replacement, PrependScheme scheme, bool split);
PreTokenizerPtr sequence(std::vector<PreTokenizerPtr> steps);
}  // namespace pre_tokenizers

namespace models {
struct BpeOptions {
  // Token text and id; ids need not be dense. A text given twice keeps the
  // later id.
  std::vector<std::pair<std::string, uint32_t>> vocab;
  // Or, when `vocab` is empty, the token texts with id = position (a text
  // given twice keeps the later position). Taken over without copying.
  std::vector<std::string> tokens;
  // Merge pairs in priority order (earlier merges first). Both halves and
  // their concatenation must be in the vocabulary.
  std::vector<std::pair<std::string, std::string>> merges;
  // Merges as "left right" lines split at the first space (the form GGUF
  // files and most tokenizer files store), ranked after `merges`.
  std::vector<std::string> merge_lines;
  std::optional<std::string> unk_token;
  bool fuse_unk = false;
  // Characters missing from the vocabulary become their <0xXX> byte tokens.
  bool byte_fallback = false;
  // A piece that is itself a token is taken whole, without merging.
  bool ignore_merges = false;
};
Result<ModelPtr> bpe(BpeOptions options);

// A unigram model: token texts with log-probability scores (id = position).
// Fails when `unk_id` is outside the vocabulary.
Result<ModelPtr> unigram(std::vector<std::pair<std::string, double>> vocab,
                         std::optional<uint32_t> unk_id, bool byte_fallback);
}  // namespace models

namespace post_processors {
// Leaves ids alone (the byte-level processor only moves offsets).
PostProcessorPtr byte_level();
// An item of a template: a special token's ids or the input sequence.
struct TemplateItem {
  bool is_sequence = false;
  std::vector<uint32_t> special_ids;
};
// Ids laid out as `single` says, for an encoding with special tokens.
PostProcessorPtr template_processing(std::vector<TemplateItem> single);
PostProcessorPtr sequence(std::vector<PostProcessorPtr> steps);
}  // namespace post_processors

namespace decoders {
// Turns byte-level characters back into bytes.
DecoderPtr byte_level();
// Turns <0xXX> tokens back into their bytes.
DecoderPtr byte_fallback();
// Joins all tokens into one.
DecoderPtr fuse();
// Removes up to `start` leading and `stop` trailing `content` characters of
// every token.
DecoderPtr strip(std::string content, std::size_t start, std::size_t stop);
Result<DecoderPtr> replace(std::string pattern, std::string content, bool is_regex = false);
DecoderPtr metaspace(std::string replacement, PrependScheme scheme, bool split);
DecoderPtr sequence(std::vector<DecoderPtr> steps);
}  // namespace decoders

}  // namespace tokenizers
