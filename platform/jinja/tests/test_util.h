#pragma once
// Shared helpers of the template engine's tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "jinja/environment.h"

namespace jinja::testing {

// The value of a result, or a failed test carrying the error's text (and a
// default value so that the test can go on to report further differences).
template <class T>
T unwrap(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    return T{};
  }
  return std::move(*r);
}

inline void unwrap(Result<void> r) {
  if (!r) ADD_FAILURE() << "unexpected error: " << r.error().message();
}

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("ZOREL_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(".");
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace jinja::testing
