// Small helpers shared by the CPU backend tests.
#pragma once

#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/error.h"
#include "unwrap.h"

namespace tessra_core {

// Errors carry a backtrace layer when TESSRA_BACKTRACE is on; look through it.
template <class R>
const Error& err(const R& r) {
  const Error* cur = &r.error();
  while (const auto* w = cur->get_if<Error::WithBacktrace>()) cur = &w->inner;
  return *cur;
}

template <class T>
CpuStorage storage_of(const std::vector<T>& v) {
  return CpuStorage::from_slice<T>(std::span<const T>(v));
}

template <class T>
std::vector<T> values_of(const CpuStorage& s) {
  const auto sp = ok(cpu_storage_as_slice<T>(s));
  return std::vector<T>(sp.begin(), sp.end());
}

}  // namespace tessra_core
