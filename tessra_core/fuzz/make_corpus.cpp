// Writes the fuzzer's seed corpus: small well-formed GGUF files of every
// version covering every value type, nested arrays, odd strings, alignments
// and the tensor types. Usage: gguf_make_corpus <output-dir>
#include <cstdio>
#include <filesystem>
#include <string>

#include "gguf_writer.h"

using namespace tessra_core;
using namespace tessra_core::gguf_file;

namespace {

std::vector<uint8_t> data_for(GgmlDType t, std::size_t n_elems, uint8_t seed) {
  return pattern_bytes(n_elems / block_size(t) * block_bytes(t), seed);
}

Value every_scalar_array() {
  return Value(Value::Array{Value(Value::Array{Value(uint8_t{1}), Value(uint8_t{2})}),
                            Value(Value::Array{Value(int16_t{-3})}), Value(Value::Array{})});
}

std::vector<uint8_t> all_value_types(uint32_t version) {
  GgufWriter w(version);
  w.kv("general.architecture", Value("llama"))
      .kv("u8", Value(uint8_t{200}))
      .kv("i8", Value(int8_t{-7}))
      .kv("u16", Value(uint16_t{65535}))
      .kv("i16", Value(int16_t{-300}))
      .kv("u32", Value(uint32_t{4000000000u}))
      .kv("i32", Value(int32_t{-2}))
      .kv("u64", Value(uint64_t{1} << 40))
      .kv("i64", Value(int64_t{-5}))
      .kv("f32", Value(0.5f))
      .kv("f64", Value(1e-9))
      .kv("bool", Value(true))
      .kv("str", Value("h\xC3\xA9llo"))
      .kv("arr.str", Value(Value::Array{Value("a"), Value(""), Value("bc")}))
      .kv("arr.f32", Value(Value::Array{Value(1.0f), Value(-2.5f)}))
      .kv("arr.nested", every_scalar_array());
  w.tensor("f32", GgmlDType::F32, {3, 2}, data_for(GgmlDType::F32, 6, 1));
  w.tensor("f16", GgmlDType::F16, {4}, data_for(GgmlDType::F16, 4, 2));
  w.tensor("q4_0", GgmlDType::Q4_0, {32}, data_for(GgmlDType::Q4_0, 32, 3));
  return w.bytes();
}

std::vector<uint8_t> block_types() {
  GgufWriter w(3);
  w.kv("general.alignment", Value(uint32_t{64})).alignment(64);
  const GgmlDType types[] = {GgmlDType::BF16, GgmlDType::Q4_1, GgmlDType::Q5_0, GgmlDType::Q5_1,
                             GgmlDType::Q8_0, GgmlDType::Q8_1, GgmlDType::Q2K,  GgmlDType::Q3K,
                             GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K,  GgmlDType::Q8K};
  uint8_t seed = 10;
  for (GgmlDType t : types) {
    const uint64_t n = block_size(t);
    w.tensor(std::string(to_string(t)), t, {n}, data_for(t, n, seed++));
  }
  return w.bytes();
}

std::vector<uint8_t> shapes() {
  GgufWriter w(2);
  w.kv("general.alignment", Value(int32_t{16})).alignment(16);
  w.tensor("scalar", GgmlDType::F32, {}, data_for(GgmlDType::F32, 1, 20));
  w.tensor("four", GgmlDType::F16, {2, 1, 3, 1}, data_for(GgmlDType::F16, 6, 21));
  w.tensor("empty", GgmlDType::F32, {0, 4}, {});
  w.tensor_entry("shifted", 1, {2}, 0, 4);  // inside "scalar"'s aligned slot
  return w.bytes();
}

std::vector<uint8_t> nested_and_strings() {
  GgufBytes deep(3);
  for (int i = 0; i < 8; ++i) deep.array_header(9, 1);
  deep.array_header(8, 2).str("x").str(std::string("z\0\0", 3));
  GgufWriter w(3);
  w.kv_raw("deep", 9, deep.take());
  w.kv(std::string("nul\0inside", 10), Value("\xFF\xE2\x82 odd"));
  w.kv("general.alignment", Value(uint8_t{8})).alignment(8);
  w.tensor("t", GgmlDType::F32, {1}, data_for(GgmlDType::F32, 1, 30));
  return w.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  write_file(dir / "v1_all_types", all_value_types(1));
  write_file(dir / "v2_all_types", all_value_types(2));
  write_file(dir / "v3_all_types", all_value_types(3));
  write_file(dir / "v3_block_types_align64", block_types());
  write_file(dir / "v2_shapes_align16", shapes());
  write_file(dir / "v3_nested_strings", nested_and_strings());
  write_file(dir / "v3_header_only", GgufWriter(3).bytes());
  write_file(dir / "v1_header_only", GgufWriter(1).bytes());
  return 0;
}
