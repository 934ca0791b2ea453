// Tokenizer speed on a vocabulary the size of Qwen2's (151,936 ids): making
// the tokenizer from GGUF-style arrays, encoding 1 MB of mixed English, code
// and CJK text on one thread, decoding it, and streaming it back id by id.
//
// The vocabulary is synthetic but shaped like a trained one: frequent words
// (with and without a leading space), identifiers, CJK characters and pairs
// are built up by merges, each word one byte at a time from its left end, so
// that a word takes as many merge steps as it has bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tokenizers/gguf_vocab.h"
#include "tokenizers/tokenizer.h"

using namespace tokenizers;

namespace {

constexpr std::size_t kVocab = 151'936;
constexpr std::size_t kSpecials = 22;

std::string byte_char(int b) {
  const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
  uint32_t cp = static_cast<uint32_t>(b);
  if (!printable) {
    uint32_t rank = 0;
    for (int k = 0; k < b; ++k)
      if (!((k >= 0x21 && k <= 0x7E) || (k >= 0xA1 && k <= 0xAC) || k >= 0xAE)) ++rank;
    cp = 0x100 + rank;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

void append_cp(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Words of a made-up language: syllables, with Zipf-like frequencies.
struct Words {
  std::vector<std::string> list;
  explicit Words(std::mt19937& rng) {
    static const char* onsets[] = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "th", "st", "pr", "w", "ch", "sh", "qu", ""};
    static const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io", "y", "ai"};
    static const char* codas[] = {"", "", "n", "r", "s", "t", "nd", "ng", "ck", "ll", "ght", "st"};
    for (int i = 0; i < 60'000; ++i) {
      std::string w;
      const int syl = 1 + static_cast<int>(rng() % 4);
      for (int s = 0; s < syl; ++s) {
        w += onsets[rng() % std::size(onsets)];
        w += vowels[rng() % std::size(vowels)];
        w += codas[rng() % std::size(codas)];
      }
      if (rng() % 10 == 0) w[0] = static_cast<char>(w[0] - 32);
      list.push_back(std::move(w));
    }
  }
  const std::string& pick(std::mt19937& rng) const {
    // Zipf-like: small indices much more often.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return list[static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(list.size() - 1))];
  }
};

std::string cjk(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) append_cp(s, 0x4E00 + static_cast<uint32_t>(std::pow(std::uniform_real_distribution<double>(0, 1)(rng), 2.0) * 3000));
  return s;
}

std::string mixed_text(std::size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  const Words words(rng);
  static const char* code[] = {"    for (int i = 0; i < n; ++i) {\n", "        total += values[i] * 2;\n", "    }\n",
                               "    return std::move(result);\n", "def parse(self, text):\n", "    if not text:\n",
                               "        return None\n", "x = {\"key\": [1, 2, 3], 'name': \"value\"}\n"};
  std::string s;
  while (s.size() < bytes) {
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 6) {  // a sentence
      const int n = 5 + static_cast<int>(rng() % 15);
      for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += words.pick(rng);
        if (rng() % 12 == 0) s += ',';
        if (rng() % 25 == 0) s += " " + std::to_string(rng() % 100000);
      }
      s += rng() % 5 == 0 ? ".\n\n" : ". ";
    } else if (kind < 8) {
      for (int i = 0; i < 4; ++i) s += code[rng() % std::size(code)];
    } else {
      s += cjk(rng, 10 + static_cast<int>(rng() % 40));
      s += "\xE3\x80\x82";  // 。
      if (rng() % 3 == 0) s += "\n";
    }
  }
  s.resize(bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// A vocabulary of kVocab tokens: bytes, merged words, then specials.
GgufVocab make_vocab() {
  std::mt19937 rng(42);
  const Words words(rng);
  GgufVocab v;
  v.model = "gpt2";
  v.pre = "qwen2";
  for (int b = 0; b < 256; ++b) v.tokens.push_back(byte_char(b));
  std::unordered_set<std::string> have(v.tokens.begin(), v.tokens.end());
  std::vector<std::string> merges;
  const std::size_t want = kVocab - kSpecials - 256;
  auto add_word = [&](const std::string& raw) {
    std::string prefix = byte_char(static_cast<uint8_t>(raw[0]));
    for (std::size_t k = 1; k < raw.size() && merges.size() < want; ++k) {
      const std::string next = byte_char(static_cast<uint8_t>(raw[k]));
      const std::string joined = prefix + next;
      if (have.insert(joined).second) {
        v.tokens.push_back(joined);
        merges.push_back(prefix + " " + next);
      }
      prefix = joined;
    }
  };
  for (std::size_t i = 0; merges.size() < want; ++i) {
    const int kind = static_cast<int>(i % 8);
    if (kind < 5) {
      const std::string& w = words.list[(i / 8 * 5 + static_cast<std::size_t>(kind)) % words.list.size()];
      add_word(kind % 2 ? " " + w : w);
    } else if (kind == 5) {
      add_word(cjk(rng, 1 + static_cast<int>(rng() % 2)));
    } else if (kind == 6) {
      add_word(std::string(1 + rng() % 8, ' '));
      add_word(std::to_string(rng() % 1000));
    } else {
      static const char* pieces[] = {"_", "::", "()", "{\n", ");\n", "    ", "\n\n", "\"", "', '", "->", "==", "+="};
      add_word(std::string(pieces[rng() % std::size(pieces)]) + words.pick(rng));
    }
  }
  v.merges = std::move(merges);
  v.token_types = std::vector<int32_t>(v.tokens.size(), kTokenNormal);
  for (std::size_t i = 0; i < kSpecials; ++i) {
    v.tokens.push_back(i == 0 ? "<|endoftext|>" : "<|special_" + std::to_string(i) + "|>");
    v.token_types->push_back(3);
  }
  v.eos_token_id = static_cast<uint32_t>(kVocab - kSpecials);
  return v;
}

const GgufVocab& vocab() {
  static const GgufVocab v = make_vocab();
  return v;
}

const Tokenizer& tokenizer() {
  static const Tokenizer t = std::move(from_gguf_vocab(vocab())->tokenizer);
  return t;
}

const std::string& text_1mb() {
  static const std::string t = mixed_text(1 << 20, 7);
  return t;
}

void BM_LoadFromArrays(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    GgufVocab copy = vocab();  // what the caller moves in after reading the file
    state.ResumeTiming();
    auto r = from_gguf_vocab(std::move(copy));
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = tl::unexpected(Error{});  // free outside the timing
    state.ResumeTiming();
  }
  state.counters["tokens"] = static_cast<double>(vocab().tokens.size());
  state.counters["merges"] = static_cast<double>(vocab().merges->size());
}
BENCHMARK(BM_LoadFromArrays)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Encode1MB(benchmark::State& state) {
  const Tokenizer& tok = tokenizer();
  const std::string& text = text_1mb();
  std::size_t n = 0;
  for (auto _ : state) {
    auto ids = tok.encode(text, false);
    if (!ids) state.SkipWithError(ids.error().message().c_str());
    n = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ids"] = static_cast<double>(n);
}
BENCHMARK(BM_Encode1MB)->Unit(benchmark::kMillisecond);

void BM_Decode1MB(benchmark::State& state) {
  const Tokenizer& tok = tokenizer();
  const auto ids = *tok.encode(text_1mb(), false);
  for (auto _ : state) {
    auto text = tok.decode(ids, false);
    if (!text || *text != text_1mb()) state.SkipWithError("decode does not give the text back");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_1mb().size()));
}
BENCHMARK(BM_Decode1MB)->Unit(benchmark::kMillisecond);

void BM_StreamDecode(benchmark::State& state) {
  const Tokenizer& tok = tokenizer();
  const std::string text = text_1mb().substr(0, 64 << 10);
  const auto ids = *tok.encode(text, false);
  for (auto _ : state) {
    StreamDecoder stream(tok, true);
    std::size_t n = 0;
    for (uint32_t id : ids) n += stream.step(id)->size();
    n += stream.flush().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_StreamDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
