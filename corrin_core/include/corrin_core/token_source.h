// Where the model hub's access token comes from. A plain value.
#pragma once

#include <string>
#include <variant>

namespace corrin_core::pipeline {

// Resolved by the engine's token lookup when a model is fetched.
struct TokenSource {
  struct Literal {
    std::string value;
  };
  struct EnvVar {
    std::string name;
  };
  struct FilePath {
    std::string path;
  };
  struct HubCacheToken {};
  struct NoToken {};
  using Value = std::variant<Literal, EnvVar, FilePath, HubCacheToken, NoToken>;
  Value value = HubCacheToken{};
};

}  // namespace corrin_core::pipeline
