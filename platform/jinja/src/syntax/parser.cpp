#include "syntax/parser.h"

#include <initializer_list>

namespace jinja::detail {

namespace {

const char* describe(const Token& t) {
  switch (t.type) {
    case Tok::Text: return "text";
    case Tok::VarBegin: return "'{{'";
    case Tok::VarEnd: return "'}}'";
    case Tok::BlockBegin: return "'{%'";
    case Tok::BlockEnd: return "'%}'";
    case Tok::Name: return "name";
    case Tok::String: return "string";
    case Tok::Int: return "integer";
    case Tok::Float: return "float";
    case Tok::Op: return "operator";
    case Tok::Eof: return "end of template";
  }
  return "token";
}

class Parser {
 public:
  Parser(const std::vector<Token>& t, int max_depth) : toks_(t), max_depth_(max_depth) {}

  Result<Body> run() {
    auto body = JINJA_TRY(subparse({}));
    if (cur().type != Tok::Eof) return err("unexpected '" + cur().text + "'");
    return body;
  }

 private:
  // Guards recursion depth for the lifetime of one nested parse.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& q) : p(q) { ++p.depth_; }
    ~DepthGuard() { --p.depth_; }
  };

  const Token& cur() const { return toks_[pos_]; }
  const Token& peek(size_t n = 1) const {
    return toks_[std::min(pos_ + n, toks_.size() - 1)];
  }
  void next() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }

  tl::unexpected<Error> err(std::string detail, int line = 0) const {
    Error e(Error::Kind::Syntax, std::move(detail));
    e.line = line ? line : cur().line;
    return tl::unexpected(std::move(e));
  }

  tl::unexpected<Error> unexpected_token(std::string_view expected) const {
    std::string what = cur().type == Tok::Eof ? "end of template"
                       : (cur().type == Tok::Op || cur().type == Tok::Name)
                           ? "'" + cur().text + "'"
                           : describe(cur());
    return err("expected " + std::string(expected) + ", got " + what);
  }

  Result<void> expect_op(std::string_view op) {
    if (!skip_op(op)) return unexpected_token("'" + std::string(op) + "'");
    return {};
  }
  Result<void> expect_block_end() {
    if (cur().type != Tok::BlockEnd) return unexpected_token("end of statement block");
    next();
    return {};
  }
  Result<std::string> expect_name() {
    if (cur().type != Tok::Name) return unexpected_token("a name");
    std::string n = cur().text;
    next();
    return n;
  }

  Result<void> enter() {
    if (depth_ >= max_depth_) return err("template nesting too deep");
    return {};
  }

  NodePtr node(NodeKind k, int line) { return std::make_unique<Node>(k, line); }

  // Parses statements until a block tag whose name is in `ends` (left at that
  // name) or the end of the tokens when `ends` is empty.
  Result<Body> subparse(std::initializer_list<std::string_view> ends) {
    DepthGuard g(*this);
    JINJA_TRY(enter());
    Body body;
    const int start_line = cur().line;
    while (true) {
      const Token& t = cur();
      switch (t.type) {
        case Tok::Eof:
          if (ends.size() == 0) return body;
          for (auto e : ends)
            if (e.starts_with("end"))
              return err("unexpected end of template, expected '" + std::string(e) + "'", start_line);
          return err("unexpected end of template", start_line);
        case Tok::Text: {
          auto n = node(NodeKind::Text, t.line);
          n->name = t.text;
          body.push_back(std::move(n));
          next();
          break;
        }
        case Tok::VarBegin: {
          const int line = t.line;
          next();
          auto e = JINJA_TRY(expression());
          if (cur().type != Tok::VarEnd) return unexpected_token("end of print statement");
          next();
          auto n = node(NodeKind::Output, line);
          n->children.push_back(std::move(e));
          body.push_back(std::move(n));
          break;
        }
        case Tok::BlockBegin: {
          next();
          if (cur().type != Tok::Name) return unexpected_token("a statement name");
          for (auto e : ends)
            if (cur().text == e) return body;
          auto st = JINJA_TRY(statement());
          body.push_back(std::move(st));
          break;
        }
        default: return err(std::string("unexpected ") + describe(t));
      }
    }
  }

  Result<NodePtr> statement() {
    const std::string& kw = cur().text;
    if (kw == "if") return if_statement();
    if (kw == "for") return for_statement();
    if (kw == "set") return set_statement();
    if (kw == "macro") return macro_statement();
    if (kw == "call") return call_statement();
    if (kw == "filter") return filter_statement();
    static constexpr std::string_view closers[] = {"endif", "elif", "else", "endfor", "endset",
                                                   "endmacro", "endcall", "endfilter", "endraw"};
    for (auto c : closers)
      if (kw == c) return err("unexpected '" + kw + "' without a matching opening tag");
    return err("unknown tag '" + kw + "'");
  }

  Result<NodePtr> if_statement() {
    auto n = node(NodeKind::If, cur().line);
    next();  // "if"
    while (true) {
      n->children.push_back(JINJA_TRY(tuple_expression()));
      JINJA_TRY(expect_block_end());
      n->branches.push_back(JINJA_TRY(subparse({"elif", "else", "endif"})));
      if (skip_name("elif")) continue;
      if (skip_name("else")) {
        JINJA_TRY(expect_block_end());
        n->else_body = JINJA_TRY(subparse({"endif"}));
        next();
      } else {
        next();  // "endif"
      }
      JINJA_TRY(expect_block_end());
      return n;
    }
  }

  Result<std::vector<std::string>> assign_targets() {
    std::vector<std::string> names;
    const bool paren = skip_op("(");
    while (true) {
      names.push_back(JINJA_TRY(expect_name()));
      if (!skip_op(",")) break;
      if (cur().type != Tok::Name) break;
    }
    if (paren) JINJA_TRY(expect_op(")"));
    return names;
  }

  Result<NodePtr> for_statement() {
    auto n = node(NodeKind::For, cur().line);
    next();  // "for"
    n->names = JINJA_TRY(assign_targets());
    if (!skip_name("in")) return unexpected_token("'in'");
    n->children.push_back(JINJA_TRY(tuple_expression(/*with_condexpr=*/false)));
    NodePtr filter;
    if (skip_name("if")) filter = JINJA_TRY(expression());
    n->children.push_back(std::move(filter));
    if (is_name("recursive")) return err("recursive loops are not supported");
    JINJA_TRY(expect_block_end());
    n->body = JINJA_TRY(subparse({"endfor", "else"}));
    if (skip_name("else")) {
      JINJA_TRY(expect_block_end());
      n->else_body = JINJA_TRY(subparse({"endfor"}));
    }
    next();  // "endfor"
    JINJA_TRY(expect_block_end());
    return n;
  }

  Result<NodePtr> set_statement() {
    const int line = cur().line;
    next();  // "set"
    if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "." &&
        peek(2).type == Tok::Name) {
      auto n = node(NodeKind::SetAttr, line);
      n->names.push_back(cur().text);
      n->names.push_back(peek(2).text);
      next();
      next();
      next();
      JINJA_TRY(expect_op("="));
      n->children.push_back(JINJA_TRY(tuple_expression()));
      JINJA_TRY(expect_block_end());
      return n;
    }
    auto targets = JINJA_TRY(assign_targets());
    if (skip_op("=")) {
      auto n = node(NodeKind::Set, line);
      n->names = std::move(targets);
      n->children.push_back(JINJA_TRY(tuple_expression()));
      JINJA_TRY(expect_block_end());
      return n;
    }
    if (targets.size() != 1) return unexpected_token("'='");
    auto n = node(NodeKind::BlockSet, line);
    n->names = std::move(targets);
    if (is_op("|")) {
      n->children.push_back(JINJA_TRY(filter_chain(nullptr)));
    }
    JINJA_TRY(expect_block_end());
    n->body = JINJA_TRY(subparse({"endset"}));
    next();
    JINJA_TRY(expect_block_end());
    return n;
  }

  // Parameters "(a, b=default, ...)" into names and default expressions.
  Result<void> signature(Node& n) {
    JINJA_TRY(expect_op("("));
    while (!is_op(")")) {
      if (!n.names.empty()) JINJA_TRY(expect_op(","));
      if (is_op(")")) break;
      n.names.push_back(JINJA_TRY(expect_name()));
      if (skip_op("=")) n.children.push_back(JINJA_TRY(expression()));
      else n.children.push_back(nullptr);
    }
    next();
    return {};
  }

  Result<NodePtr> macro_statement() {
    auto n = node(NodeKind::Macro, cur().line);
    next();
    n->name = JINJA_TRY(expect_name());
    JINJA_TRY(signature(*n));
    JINJA_TRY(expect_block_end());
    n->body = JINJA_TRY(subparse({"endmacro"}));
    next();
    JINJA_TRY(expect_block_end());
    return n;
  }

  Result<NodePtr> call_statement() {
    auto n = node(NodeKind::CallBlock, cur().line);
    next();
    // The caller's own parameters, if any, come first; the call expression
    // sits in children[0] and the defaults after it.
    auto holder = node(NodeKind::CallBlock, n->line);
    if (is_op("(")) JINJA_TRY(signature(*holder));
    auto call = JINJA_TRY(expression());
    if (call->kind != NodeKind::Call) return err("expected a call after 'call'", n->line);
    n->children.push_back(std::move(call));
    n->names = std::move(holder->names);
    for (auto& d : holder->children) n->children.push_back(std::move(d));
    JINJA_TRY(expect_block_end());
    n->body = JINJA_TRY(subparse({"endcall"}));
    next();
    JINJA_TRY(expect_block_end());
    return n;
  }

  Result<NodePtr> filter_statement() {
    auto n = node(NodeKind::FilterBlock, cur().line);
    next();
    n->children.push_back(JINJA_TRY(filter_chain(nullptr, /*leading_pipe=*/false)));
    JINJA_TRY(expect_block_end());
    n->body = JINJA_TRY(subparse({"endfilter"}));
    next();
    JINJA_TRY(expect_block_end());
    return n;
  }

  // ---- expressions ----

  // An expression, or a tuple of them when separated by commas ("a, b").
  Result<NodePtr> tuple_expression(bool with_condexpr = true) {
    const int line = cur().line;
    auto first = JINJA_TRY(with_condexpr ? expression() : or_expr());
    if (!is_op(",")) return first;
    auto t = node(NodeKind::TupleLit, line);
    t->children.push_back(std::move(first));
    while (skip_op(",")) {
      if (cur().type == Tok::BlockEnd || cur().type == Tok::VarEnd || is_name("if")) break;
      t->children.push_back(JINJA_TRY(with_condexpr ? expression() : or_expr()));
    }
    return t;
  }

  Result<NodePtr> expression() {
    DepthGuard g(*this);
    JINJA_TRY(enter());
    auto e = JINJA_TRY(or_expr());
    while (is_name("if")) {
      const int line = cur().line;
      next();
      auto cond = JINJA_TRY(or_expr());
      NodePtr otherwise;
      if (skip_name("else")) otherwise = JINJA_TRY(expression());
      auto c = node(NodeKind::Cond, line);
      c->children.push_back(std::move(cond));
      c->children.push_back(std::move(e));
      c->children.push_back(std::move(otherwise));
      e = std::move(c);
    }
    return e;
  }

  NodePtr binary(std::string op, NodePtr a, NodePtr b, int line) {
    auto n = node(NodeKind::Binary, line);
    n->name = std::move(op);
    n->children.push_back(std::move(a));
    n->children.push_back(std::move(b));
    return n;
  }

  Result<NodePtr> or_expr() {
    auto e = JINJA_TRY(and_expr());
    while (is_name("or")) {
      const int line = cur().line;
      next();
      e = binary("or", std::move(e), JINJA_TRY(and_expr()), line);
    }
    return e;
  }

  Result<NodePtr> and_expr() {
    auto e = JINJA_TRY(not_expr());
    while (is_name("and")) {
      const int line = cur().line;
      next();
      e = binary("and", std::move(e), JINJA_TRY(not_expr()), line);
    }
    return e;
  }

  Result<NodePtr> not_expr() {
    if (is_name("not")) {
      DepthGuard g(*this);
      JINJA_TRY(enter());
      auto n = node(NodeKind::Unary, cur().line);
      next();
      n->name = "not";
      n->children.push_back(JINJA_TRY(not_expr()));
      return n;
    }
    return compare();
  }

  Result<NodePtr> compare() {
    auto e = JINJA_TRY(math1());
    while (true) {
      const int line = cur().line;
      std::string op;
      if (cur().type == Tok::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
           cur().text == ">" || cur().text == ">=")) {
        op = cur().text;
        next();
      } else if (is_name("in")) {
        op = "in";
        next();
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        op = "not in";
        next();
        next();
      } else {
        return e;
      }
      e = binary(op, std::move(e), JINJA_TRY(math1()), line);
    }
  }

  Result<NodePtr> math1() {
    auto e = JINJA_TRY(concat());
    while (is_op("+") || is_op("-")) {
      const int line = cur().line;
      std::string op = cur().text;
      next();
      e = binary(op, std::move(e), JINJA_TRY(concat()), line);
    }
    return e;
  }

  Result<NodePtr> concat() {
    auto e = JINJA_TRY(math2());
    while (is_op("~")) {
      const int line = cur().line;
      next();
      e = binary("~", std::move(e), JINJA_TRY(math2()), line);
    }
    return e;
  }

  Result<NodePtr> math2() {
    auto e = JINJA_TRY(power());
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const int line = cur().line;
      std::string op = cur().text;
      next();
      e = binary(op, std::move(e), JINJA_TRY(power()), line);
    }
    return e;
  }

  Result<NodePtr> power() {
    auto e = JINJA_TRY(unary(true));
    while (is_op("**")) {
      const int line = cur().line;
      next();
      e = binary("**", std::move(e), JINJA_TRY(unary(true)), line);
    }
    return e;
  }

  Result<NodePtr> unary(bool with_filter) {
    DepthGuard g(*this);
    JINJA_TRY(enter());
    NodePtr e;
    if (is_op("-") || is_op("+")) {
      auto n = node(NodeKind::Unary, cur().line);
      n->name = cur().text;
      next();
      n->children.push_back(JINJA_TRY(unary(false)));
      e = std::move(n);
    } else {
      e = JINJA_TRY(primary());
      e = JINJA_TRY(postfix(std::move(e)));
    }
    if (with_filter) e = JINJA_TRY(filter_expr(std::move(e)));
    return e;
  }

  Result<NodePtr> primary() {
    const Token& t = cur();
    const int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        auto n = node(NodeKind::Literal, line);
        if (t.text == "true" || t.text == "True") n->literal = Value(true);
        else if (t.text == "false" || t.text == "False") n->literal = Value(false);
        else if (t.text == "none" || t.text == "None") n->literal = Value::none();
        else {
          n->kind = NodeKind::Name;
          n->name = t.text;
        }
        next();
        return n;
      }
      case Tok::String: {
        std::string s = t.text;
        next();
        while (cur().type == Tok::String) {  // adjacent literals join
          s += cur().text;
          next();
        }
        auto n = node(NodeKind::Literal, line);
        n->literal = Value(std::move(s));
        return n;
      }
      case Tok::Int: {
        auto n = node(NodeKind::Literal, line);
        n->literal = Value(t.int_value);
        next();
        return n;
      }
      case Tok::Float: {
        auto n = node(NodeKind::Literal, line);
        n->literal = Value(t.float_value);
        next();
        return n;
      }
      case Tok::Op:
        if (t.text == "(") {
          next();
          if (skip_op(")")) return node(NodeKind::TupleLit, line);
          auto e = JINJA_TRY(expression());
          if (is_op(",")) {
            auto tup = node(NodeKind::TupleLit, line);
            tup->children.push_back(std::move(e));
            while (skip_op(",")) {
              if (is_op(")")) break;
              tup->children.push_back(JINJA_TRY(expression()));
            }
            e = std::move(tup);
          }
          JINJA_TRY(expect_op(")"));
          return e;
        }
        if (t.text == "[") {
          next();
          auto l = node(NodeKind::ListLit, line);
          while (!is_op("]")) {
            if (!l->children.empty()) JINJA_TRY(expect_op(","));
            if (is_op("]")) break;
            l->children.push_back(JINJA_TRY(expression()));
          }
          next();
          return l;
        }
        if (t.text == "{") {
          next();
          auto d = node(NodeKind::DictLit, line);
          while (!is_op("}")) {
            if (!d->children.empty()) JINJA_TRY(expect_op(","));
            if (is_op("}")) break;
            d->children.push_back(JINJA_TRY(expression()));
            JINJA_TRY(expect_op(":"));
            d->children.push_back(JINJA_TRY(expression()));
          }
          next();
          return d;
        }
        break;
      default: break;
    }
    return unexpected_token("an expression");
  }

  Result<NodePtr> postfix(NodePtr e) {
    while (true) {
      const int line = cur().line;
      if (is_op(".")) {
        next();
        auto n = node(NodeKind::Attr, line);
        if (cur().type == Tok::Name) {
          n->name = cur().text;
        } else if (cur().type == Tok::Int) {
          n->kind = NodeKind::Item;
          n->children.push_back(std::move(e));
          auto idx = node(NodeKind::Literal, line);
          idx->literal = Value(cur().int_value);
          n->children.push_back(std::move(idx));
          next();
          e = std::move(n);
          continue;
        } else {
          return unexpected_token("an attribute name");
        }
        next();
        n->children.push_back(std::move(e));
        e = std::move(n);
      } else if (is_op("[")) {
        next();
        e = JINJA_TRY(subscript(std::move(e), line));
      } else if (is_op("(")) {
        e = JINJA_TRY(call(std::move(e)));
      } else {
        return e;
      }
    }
  }

  Result<NodePtr> subscript(NodePtr target, int line) {
    NodePtr parts[3];
    bool is_slice = false;
    if (!is_op(":")) parts[0] = JINJA_TRY(expression());
    if (skip_op(":")) {
      is_slice = true;
      if (!is_op(":") && !is_op("]")) parts[1] = JINJA_TRY(expression());
      if (skip_op(":")) {
        if (!is_op("]")) parts[2] = JINJA_TRY(expression());
      }
    }
    JINJA_TRY(expect_op("]"));
    auto n = node(is_slice ? NodeKind::Slice : NodeKind::Item, line);
    n->children.push_back(std::move(target));
    if (is_slice) {
      for (auto& p : parts) n->children.push_back(std::move(p));
    } else {
      n->children.push_back(std::move(parts[0]));
    }
    return n;
  }

  // "(" args ")" into `n`'s children (after those already there) and keywords.
  Result<void> call_args(Node& n) {
    JINJA_TRY(expect_op("("));
    bool first = true;
    while (!is_op(")")) {
      if (!first) JINJA_TRY(expect_op(","));
      first = false;
      if (is_op(")")) break;
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string key = cur().text;
        next();
        next();
        n.keywords.emplace_back(std::move(key), JINJA_TRY(expression()));
      } else {
        if (!n.keywords.empty()) return err("positional argument after keyword argument");
        n.children.push_back(JINJA_TRY(expression()));
      }
    }
    next();
    return {};
  }

  Result<NodePtr> call(NodePtr callee) {
    auto n = node(NodeKind::Call, cur().line);
    n->children.push_back(std::move(callee));
    JINJA_TRY(call_args(*n));
    return n;
  }

  Result<NodePtr> filter_expr(NodePtr e) {
    while (true) {
      if (is_op("|")) {
        e = JINJA_TRY(filter_chain(std::move(e)));
      } else if (is_name("is")) {
        e = JINJA_TRY(test(std::move(e)));
      } else if (is_op("(")) {
        e = JINJA_TRY(call(std::move(e)));
      } else {
        return e;
      }
    }
  }

  // One or more "| name(args)" applied to `input` (null for a filter block).
  Result<NodePtr> filter_chain(NodePtr input, bool leading_pipe = true) {
    bool first = true;
    while (first || is_op("|")) {
      if (!first || leading_pipe) JINJA_TRY(expect_op("|"));
      first = false;
      auto n = node(NodeKind::Filter, cur().line);
      n->name = JINJA_TRY(expect_name());
      n->children.push_back(std::move(input));
      if (is_op("(")) JINJA_TRY(call_args(*n));
      input = std::move(n);
    }
    return input;
  }

  Result<NodePtr> test(NodePtr input) {
    auto n = node(NodeKind::Test, cur().line);
    next();  // "is"
    n->negated = skip_name("not");
    if (cur().type != Tok::Name && !(cur().type == Tok::Op && (cur().text == "==" || cur().text == "!=" ||
                                                               cur().text == "<" || cur().text == ">" ||
                                                               cur().text == "<=" || cur().text == ">="))) {
      return unexpected_token("a test name");
    }
    n->name = cur().text;
    next();
    n->children.push_back(std::move(input));
    if (is_op("(")) {
      JINJA_TRY(call_args(*n));
    } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Int ||
                cur().type == Tok::Float || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and") && !is_name("if") &&
               !is_name("is") && !is_name("in") && !is_name("not")) {
      auto arg = JINJA_TRY(primary());
      n->children.push_back(JINJA_TRY(postfix(std::move(arg))));
    }
    return n;
  }

  const std::vector<Token>& toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
};

}  // namespace

Result<Body> parse(const std::vector<Token>& tokens, int max_depth) {
  return Parser(tokens, max_depth).run();
}

}  // namespace jinja::detail
