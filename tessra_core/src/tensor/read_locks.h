// Shared (read) access to the storages of up to three operands at once.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>

#include "tessra_core/result.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

// Locks are taken in operand order and released in reverse order. An operand
// whose storage an earlier operand already locked here reuses that lock: one
// thread must never take a shared lock twice, since a writer queued between
// the two would wait for the first while the second waits for the writer.
class ReadLocks {
 public:
  static constexpr std::size_t kMax = 3;

  ReadLocks(std::initializer_list<const Tensor*> operands) {
    if (operands.size() > kMax) throw Panic("ReadLocks: more than three operands");
    std::size_t i = 0;
    for (const Tensor* t : operands) {
      for (std::size_t k = 0; k < i && storages_[i] == nullptr; ++k) {
        if (operands_[k]->shares_storage_with(*t)) storages_[i] = storages_[k];
      }
      if (storages_[i] == nullptr) storages_[i] = &guards_[i].emplace(t->storage()).get();
      operands_[i++] = t;
    }
  }
  ReadLocks(const ReadLocks&) = delete;
  ReadLocks& operator=(const ReadLocks&) = delete;

  // The storage of operand i, in the order given.
  const Storage& operator[](std::size_t i) const { return *storages_[i]; }

 private:
  std::array<const Tensor*, kMax> operands_{};
  std::array<const Storage*, kMax> storages_{};
  // Array elements are destroyed last first: locks go in reverse order.
  std::array<std::optional<StorageReadGuard>, kMax> guards_;
};

}  // namespace tessra_core
