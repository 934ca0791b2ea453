// BackpropOp: the optional record of the operation that produced a tensor,
// holding new handles to its input tensors. An empty record (the default)
// records nothing. Operations build a record with new1/new2/new3, which
// record only when some input tracks gradients (is a variable or carries a
// record of its own); otherwise they return the empty record and reference no
// input.
//
// A record is immutable once built and shared by copies; it keeps its inputs
// (and through them their storages and records) alive as long as it lives.
// Safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tessra_core {

class Tensor;

class BackpropOp {
 public:
  // The producing operation: its name ("narrow", "reshape", ...) and new
  // handles to its inputs in operand order.
  struct Node {
    std::string name;
    std::vector<Tensor> inputs;
  };

  // The empty record.
  BackpropOp() = default;
  static BackpropOp none() { return BackpropOp(); }

  static BackpropOp new1(const Tensor& arg, std::string name);
  static BackpropOp new2(const Tensor& arg1, const Tensor& arg2, std::string name);
  static BackpropOp new3(const Tensor& arg1, const Tensor& arg2, const Tensor& arg3,
                         std::string name);

  bool is_none() const { return node_ == nullptr; }
  bool has_op() const { return node_ != nullptr; }
  // The node, or nullptr for the empty record.
  const Node* node() const { return node_.get(); }

 private:
  explicit BackpropOp(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace tessra_core
