#include "pipeline/loaders/device_mapped_model_loader.h"

#include <nlohmann/json.hpp>

namespace corrin_core::pipeline {

namespace {

constexpr const char* kKey = "quantization_config";
constexpr const char* kExpected = "struct QuantizationConfigShim";

std::string type_name(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + j.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + j.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + j.dump() + "`";
    default: return j.type_name();
  }
}

std::optional<std::string> field(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.dump();
}

}  // namespace

Result<QuantizationConfigShim> parse_quantization_config_shim(std::string_view config) {
  // The reader keeps the last of two equal keys; count the record's own key
  // in the top-level object ourselves (an array form has its object a level down).
  int seen = 0;
  bool top_is_object = false;
  auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 0 && event == nlohmann::json::parse_event_t::object_start) top_is_object = true;
    if (depth == 1 && top_is_object && event == nlohmann::json::parse_event_t::key && parsed == kKey)
      ++seen;
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(config.begin(), config.end(), count_keys);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(tessra_core::Error::msg(std::string(e.what())));
  }
  if (seen > 1) return tl::unexpected(tessra_core::Error::msg(std::string("duplicate field `") + kKey + "`"));
  QuantizationConfigShim shim;
  if (j.is_object()) {
    if (auto it = j.find(kKey); it != j.end()) shim.quantization_config = field(*it);
    return shim;
  }
  if (j.is_array()) {
    if (j.size() != 1)
      return tl::unexpected(tessra_core::Error::msg("invalid length " + std::to_string(j.size()) + ", expected " +
                                       kExpected + " with 1 element"));
    shim.quantization_config = field(j[0]);
    return shim;
  }
  return tl::unexpected(tessra_core::Error::msg("invalid type: " + type_name(j) + ", expected " + kExpected));
}

Result<std::size_t> get_quant_config_pack_factor(std::string_view config, DType dtype,
                                                 const QuantizedPackFactor& pack_factor) {
  QuantizationConfigShim shim = TRY(parse_quantization_config_shim(config));
  if (!shim.quantization_config) return std::size_t{1};
  return pack_factor(*shim.quantization_config, dtype);
}

}  // namespace corrin_core::pipeline
