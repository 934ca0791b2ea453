#pragma once
// The parsed form of a template: one node type for expressions and
// statements, told apart by `kind`. Children are owned by their parent.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/value.h"

namespace jinja::detail {

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

enum class NodeKind {
  // expressions
  Literal,   // literal
  Name,      // name
  ListLit,   // children
  TupleLit,  // children
  DictLit,   // children: key, value, key, value...
  Attr,      // children[0] . name
  Item,      // children[0] [ children[1] ]
  Slice,     // children[0] [ children[1] : children[2] : children[3] ] (null parts allowed)
  Call,      // children[0] ( children[1..], keywords )
  Filter,    // name; children[0] input (null inside a filter block), args children[1..], keywords
  Test,      // name; children[0] input, args children[1..]; negated
  Unary,     // name = "-", "+", "not"; children[0]
  Binary,    // name = operator; children[0], children[1]
  Cond,      // children: condition, then, else (else may be null)
  // statements
  Text,        // name = text
  Output,      // children[0]
  If,          // children = conditions; branches = bodies; else_body
  For,         // names = targets; children[0] iterable, children[1] filter (may be null); body, else_body
  Set,         // names = targets; children[0] value
  SetAttr,     // names = {variable, attribute}; children[0] value
  BlockSet,    // names[0]; body; children[0] optional filter chain (input null)
  Macro,       // name; names = parameters; children = defaults (null where none); body
  CallBlock,   // children[0] = call expression; names = caller params; children[1..] defaults; body
  FilterBlock  // children[0] = filter chain with null input; body
};

struct Node {
  NodeKind kind;
  int line = 0;
  std::string name;
  Value literal;
  std::vector<NodePtr> children;
  std::vector<std::pair<std::string, NodePtr>> keywords;
  std::vector<std::string> names;
  std::vector<Body> branches;
  Body body;
  Body else_body;
  bool negated = false;

  Node(NodeKind k, int l) : kind(k), line(l) {}
};

}  // namespace jinja::detail
