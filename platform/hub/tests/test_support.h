// Shared helpers of the hub client tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "hub/error.h"

#include "test_files.h"

namespace hub_test {

// The value of a result, or a test failure with the error's text.
template <class T>
T unwrap(hub::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().text();
    throw std::runtime_error("unwrap of an error");
  }
  return std::move(*r);
}

using test_files::read_file;
using test_files::ScopedEnv;
using test_files::write_file;

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("hub-") + std::to_string(::getpid()) + "-" +
                       info->test_suite_name() + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace hub_test
