#include "render/renderer.h"

#include <cmath>
#include <limits>

#include "value/text.h"

namespace jinja::detail {

namespace {

// A macro or the body of a call block, callable like a function. It refers to
// its defining scope weakly: a macro stored in that scope must not keep the
// scope alive (which would be a reference cycle).
class MacroCallable final : public Callable {
 public:
  MacroCallable(std::shared_ptr<const ParsedTemplate> tpl, const Node& def, std::weak_ptr<Frame> scope,
                std::string name, size_t first_default, Value caller)
      : tpl_(std::move(tpl)), def_(def), scope_(std::move(scope)), name_(std::move(name)),
        first_default_(first_default), caller_(std::move(caller)) {}

  const std::string& name() const override { return name_; }
  const Value* bound_value() const override { return caller_.is_undefined() ? nullptr : &caller_; }

  Result<Value> call(Renderer& r, CallArgs& args) override {
    const auto& params = def_.names;
    if (args.positional.size() > params.size())
      return tl::unexpected(Error(Error::Kind::BadArguments,
                                  "macro '" + name_ + "' takes not more than " + std::to_string(params.size()) +
                                      " argument(s)"));
    auto parent = scope_.lock();
    if (!parent) parent = r.root();
    auto frame = std::make_shared<Frame>();
    frame->parent = parent;
    std::vector<bool> bound(params.size(), false);
    for (size_t i = 0; i < args.positional.size(); ++i) {
      frame->set(params[i], args.positional[i]);
      bound[i] = true;
    }
    for (auto& [k, v] : args.keywords) {
      size_t idx = params.size();
      for (size_t i = 0; i < params.size(); ++i)
        if (params[i] == k) idx = i;
      if (idx == params.size()) {
        if (k == "caller") {
          frame->set("caller", v);
          continue;
        }
        return tl::unexpected(Error(Error::Kind::BadArguments,
                                    "macro '" + name_ + "' takes no keyword argument '" + k + "'"));
      }
      if (bound[idx])
        return tl::unexpected(Error(Error::Kind::BadArguments,
                                    "macro '" + name_ + "' got multiple values for argument '" + k + "'"));
      frame->set(k, v);
      bound[idx] = true;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      if (bound[i]) continue;
      const Node* def = def_.children[first_default_ + i].get();
      if (def) {
        frame->set(params[i], JINJA_TRY(r.eval_default(*def, frame)));
      } else {
        frame->set(params[i], Value::undefined("'" + params[i] + "' is undefined"));
      }
    }
    if (!caller_.is_undefined()) frame->set("caller", caller_);
    return Value(JINJA_TRY(r.render_body(def_.body, frame)));
  }

 private:
  std::shared_ptr<const ParsedTemplate> tpl_;  // keeps `def_` alive
  const Node& def_;
  std::weak_ptr<Frame> scope_;
  std::string name_;
  size_t first_default_;
  Value caller_;
};

class BoundMethod final : public Callable {
 public:
  BoundMethod(Value self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  const Value* bound_value() const override { return &self_; }
  Result<Value> call(Renderer& r, CallArgs& args) override { return call_method(r, self_, name_, args); }

 private:
  Value self_;
  std::string name_;
};

class GlobalBuiltin final : public Callable {
 public:
  explicit GlobalBuiltin(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  Result<Value> call(Renderer& r, CallArgs& args) override {
    bool found = false;
    return call_global_builtin(r, name_, args, found);
  }

 private:
  std::string name_;
};

// `loop.cycle(...)`: picks by the iteration index it shares with the loop.
class LoopCycle final : public Callable {
 public:
  explicit LoopCycle(std::shared_ptr<int64_t> index) : index_(std::move(index)) {}
  const std::string& name() const override {
    static const std::string n = "cycle";
    return n;
  }
  Result<Value> call(Renderer&, CallArgs& args) override {
    if (args.positional.empty())
      return tl::unexpected(Error(Error::Kind::BadArguments, "no items for cycling given"));
    return args.positional[static_cast<size_t>(*index_) % args.positional.size()];
  }

 private:
  std::shared_ptr<int64_t> index_;
};

bool reaches(const Value& from, const void* target, int depth) {
  if (depth > 1000) return true;  // too deep to tell: refuse rather than risk a cycle
  switch (from.kind()) {
    case Value::Kind::List:
      if (&from.list_data() == target) return true;
      for (const auto& x : from.list_data().items)
        if (x.identity() && reaches(x, target, depth + 1)) return true;
      return false;
    case Value::Kind::Dict:
    case Value::Kind::Namespace:
      if (&from.dict_data() == target) return true;
      for (const auto& [k, x] : from.dict_data().entries)
        if (x.identity() && reaches(x, target, depth + 1)) return true;
      return false;
    case Value::Kind::Callable: {
      if (&from.callable_ref() == target) return true;
      const Value* held = from.callable_ref().bound_value();
      return held && reaches(*held, target, depth + 1);
    }
    default: return false;
  }
}

Result<int64_t> checked(bool overflow, int64_t v) {
  if (overflow) return tl::unexpected(Error(Error::Kind::InvalidOperation, "integer overflow"));
  return v;
}

Result<int64_t> int_pow(int64_t base, int64_t exp) {
  int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return checked(true, 0);
    }
    exp >>= 1;
    if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return checked(true, 0);
  }
  return result;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t py_mod(int64_t a, int64_t b) {
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

Error unsupported(std::string_view op, const Value& a, const Value& b) {
  return type_error("unsupported operand type(s) for " + std::string(op) + ": '" + type_name(a) + "' and '" +
                    type_name(b) + "'");
}

}  // namespace

struct Renderer::DepthGuard {
  Renderer& r;
  explicit DepthGuard(Renderer& x) : r(x) { ++r.depth_; }
  ~DepthGuard() { --r.depth_; }
};

const Value* Frame::find(std::string_view name) const {
  for (const Frame* f = this; f; f = f->parent.get())
    for (const auto& [k, v] : f->vars)
      if (k == name) return &v;
  return nullptr;
}

void Frame::set(std::string name, Value v) {
  for (auto& [k, x] : vars) {
    if (k == name) {
      x = std::move(v);
      return;
    }
  }
  vars.emplace_back(std::move(name), std::move(v));
}

Result<void> Renderer::check_text(size_t bytes) const {
  if (bytes > opt_.max_output_bytes)
    return tl::unexpected(Error(Error::Kind::LimitExceeded,
                                "text of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                                    std::to_string(opt_.max_output_bytes)));
  return {};
}

Result<void> Renderer::check_items(size_t count) const {
  if (count > opt_.max_items)
    return tl::unexpected(Error(Error::Kind::LimitExceeded,
                                "container of " + std::to_string(count) + " elements exceeds the limit of " +
                                    std::to_string(opt_.max_items)));
  return {};
}

Result<void> Renderer::step() {
  if (++steps_ > opt_.max_steps)
    return tl::unexpected(Error(Error::Kind::LimitExceeded,
                                "render exceeded " + std::to_string(opt_.max_steps) + " steps"));
  return {};
}

Result<void> Renderer::charge(uint64_t units) {
  steps_ += units;
  return step();
}

Result<std::vector<Value>> Renderer::items(const Value& v) {
  auto all = JINJA_TRY(iterate(v));
  JINJA_TRY(charge(all.size()));
  return all;
}

Result<std::string> Renderer::text(const Value& v, bool as_repr) {
  if (v.is_string() && !as_repr) return v.as_string();
  std::string out;
  if (!v.append_text(out, opt_.max_output_bytes, as_repr)) return tl::unexpected(check_text(SIZE_MAX).error());
  JINJA_TRY(charge(out.size() / 64));
  return out;
}

Result<bool> Renderer::eq(const Value& a, const Value& b) {
  if (!a.identity() || !b.identity()) return equals(a, b);  // scalars: constant work
  uint64_t budget = opt_.max_steps > steps_ ? opt_.max_steps - steps_ : 0;
  const uint64_t start = budget;
  const bool same = equals_within(a, b, budget);
  if (budget == 0)
    return tl::unexpected(Error(Error::Kind::LimitExceeded, "comparison exceeded the step limit"));
  JINJA_TRY(charge(start - budget));
  return same;
}

Result<int> Renderer::compare(const Value& a, const Value& b) {
  uint64_t budget = opt_.max_steps > steps_ ? opt_.max_steps - steps_ : 0;
  const uint64_t start = budget;
  const int c = JINJA_TRY(compare_values(a, b, &budget));
  JINJA_TRY(charge(start - budget));
  return c;
}

Result<void> Renderer::check_insert(const Value& outer, const Value& inner) const {
  const void* target = outer.identity();
  if (target && inner.identity() && reaches(inner, target, 0))
    return tl::unexpected(Error(Error::Kind::InvalidOperation, "a container cannot contain itself"));
  return {};
}

Result<std::string> Renderer::render(const std::shared_ptr<const ParsedTemplate>& tpl, const Value& context) {
  tpl_ = tpl;
  root_ = std::make_shared<Frame>();
  if (context.is_dict() || context.is_namespace()) {
    for (const auto& [k, v] : context.dict_data().entries) root_->set(k, v);
  } else if (!context.is_undefined() && !context.is_none()) {
    return tl::unexpected(Error(Error::Kind::InvalidOperation, "the render context must be a map"));
  }
  std::string out;
  auto r = exec(tpl->body, root_, out);
  // Values of the context may still refer to frames through macros; drop
  // the scope now so nothing outlives the render by accident.
  root_->vars.clear();
  if (!r) {
    Error e = std::move(r.error());
    if (e.template_name.empty()) e.template_name = tpl->name;
    return tl::unexpected(std::move(e));
  }
  return out;
}

Result<std::string> Renderer::render_body(const Body& body, std::shared_ptr<Frame> frame) {
  DepthGuard g(*this);
  if (depth_ > opt_.max_depth)
    return tl::unexpected(Error(Error::Kind::LimitExceeded, "maximum recursion depth exceeded"));
  std::string out;
  JINJA_TRY(exec(body, frame, out));
  return out;
}

Result<Value> Renderer::eval_default(const Node& n, const std::shared_ptr<Frame>& f) { return eval(n, f); }

Result<void> Renderer::append_output(std::string& out, std::string_view text) {
  JINJA_TRY(check_text(out.size() + text.size()));
  out += text;
  if (text.size() >= 64) return charge(text.size() / 64);
  return {};
}

Result<void> Renderer::exec(const Body& body, const std::shared_ptr<Frame>& f, std::string& out) {
  for (const auto& n : body) {
    auto r = exec_one(*n, f, out);
    if (!r) {
      if (r.error().line == 0) r.error().line = n->line;
      return r;
    }
  }
  return {};
}

Value Renderer::make_macro(const Node& n, const std::shared_ptr<Frame>& f, std::string name, size_t first_default) {
  return Value::callable(std::make_shared<MacroCallable>(tpl_, n, f, std::move(name), first_default, Value()));
}

Result<void> Renderer::exec_one(const Node& n, const std::shared_ptr<Frame>& f, std::string& out) {
  JINJA_TRY(step());
  DepthGuard g(*this);
  if (depth_ > opt_.max_depth)
    return tl::unexpected(Error(Error::Kind::LimitExceeded, "maximum recursion depth exceeded"));
  switch (n.kind) {
    case NodeKind::Text: return append_output(out, n.name);
    case NodeKind::Output: {
      const Value v = JINJA_TRY(eval(*n.children[0], f));
      if (v.is_string()) return append_output(out, v.as_string());
      return append_output(out, JINJA_TRY(text(v)));
    }
    case NodeKind::If: {
      for (size_t i = 0; i < n.children.size(); ++i) {
        const Value c = JINJA_TRY(eval(*n.children[i], f));
        if (c.truthy()) return exec(n.branches[i], f, out);
      }
      return exec(n.else_body, f, out);
    }
    case NodeKind::For: return exec_for(n, f, out);
    case NodeKind::Set: {
      Value v = JINJA_TRY(eval(*n.children[0], f));
      if (n.names.size() == 1) {
        f->set(n.names[0], std::move(v));
        return {};
      }
      auto items = JINJA_TRY(this->items(v));
      if (items.size() != n.names.size())
        return tl::unexpected(Error(Error::Kind::InvalidOperation,
                                    items.size() < n.names.size() ? "not enough values to unpack"
                                                                  : "too many values to unpack"));
      for (size_t i = 0; i < items.size(); ++i) f->set(n.names[i], items[i]);
      return {};
    }
    case NodeKind::SetAttr: {
      const Value* target = f->find(n.names[0]);
      if (!target || !target->is_namespace())
        return tl::unexpected(Error(Error::Kind::InvalidOperation, "cannot assign attribute on non-namespace object"));
      Value v = JINJA_TRY(eval(*n.children[0], f));
      JINJA_TRY(check_insert(*target, v));
      JINJA_TRY(charge(target->dict_data().entries.size() / 4));  // the key lookup
      target->dict_data().set(n.names[1], std::move(v));
      return {};
    }
    case NodeKind::BlockSet: {
      std::string text;
      auto frame = f;
      JINJA_TRY(exec(n.body, frame, text));
      Value v(std::move(text));
      if (!n.children.empty()) v = JINJA_TRY(eval_filter(*n.children[0], f, &v));
      f->set(n.names[0], std::move(v));
      return {};
    }
    case NodeKind::Macro: f->set(n.name, make_macro(n, f, n.name, 0)); return {};
    case NodeKind::CallBlock: {
      const Node& call_node = *n.children[0];
      Value callee = JINJA_TRY(eval(*call_node.children[0], f));
      CallArgs args = JINJA_TRY(eval_args(call_node, 1, f));
      Value caller = Value::callable(std::make_shared<MacroCallable>(tpl_, n, f, "caller", 1, Value()));
      args.keywords.emplace_back("caller", std::move(caller));
      Value r = JINJA_TRY(call(callee, args));
      return append_output(out, JINJA_TRY(text(r)));
    }
    case NodeKind::FilterBlock: {
      std::string body;
      JINJA_TRY(exec(n.body, f, body));
      Value input(std::move(body));
      Value r = JINJA_TRY(eval_filter(*n.children[0], f, &input));
      return append_output(out, JINJA_TRY(text(r)));
    }
    default: {
      // An expression node where a statement was expected cannot come from the parser.
      return tl::unexpected(Error(Error::Kind::InvalidOperation, "unexpected node"));
    }
  }
}

Result<void> Renderer::exec_for(const Node& n, const std::shared_ptr<Frame>& f, std::string& out) {
  const Value seq = JINJA_TRY(eval(*n.children[0], f));
  std::vector<Value> all = JINJA_TRY(iterate(seq));  // each element is counted as a step below
  const Node* filter = n.children[1].get();
  auto bind = [&](const std::shared_ptr<Frame>& frame, const Value& item) -> Result<void> {
    if (n.names.size() == 1) {
      frame->set(n.names[0], item);
      return {};
    }
    auto parts = JINJA_TRY(items(item));
    if (parts.size() != n.names.size())
      return tl::unexpected(Error(Error::Kind::InvalidOperation,
                                  parts.size() < n.names.size() ? "not enough values to unpack"
                                                                : "too many values to unpack"));
    for (size_t i = 0; i < parts.size(); ++i) frame->set(n.names[i], parts[i]);
    return {};
  };
  std::vector<Value> items;
  if (filter) {
    for (const auto& item : all) {
      JINJA_TRY(step());
      auto frame = std::make_shared<Frame>();
      frame->parent = f;
      JINJA_TRY(bind(frame, item));
      if (JINJA_TRY(eval(*filter, frame)).truthy()) items.push_back(item);
    }
  } else {
    items = std::move(all);
  }
  if (items.empty()) return exec(n.else_body, f, out);
  const auto len = static_cast<int64_t>(items.size());
  auto index = std::make_shared<int64_t>(0);
  const Value cycle = Value::callable(std::make_shared<LoopCycle>(index));
  for (int64_t i = 0; i < len; ++i) {
    JINJA_TRY(step());
    *index = i;
    auto frame = std::make_shared<Frame>();
    frame->parent = f;
    const auto idx = static_cast<size_t>(i);
    Value loop = Value::dict({
        {"index", Value(i + 1)},
        {"index0", Value(i)},
        {"revindex", Value(len - i)},
        {"revindex0", Value(len - i - 1)},
        {"first", Value(i == 0)},
        {"last", Value(i == len - 1)},
        {"length", Value(len)},
        {"depth", Value(1)},
        {"depth0", Value(0)},
        {"previtem", i > 0 ? items[idx - 1] : Value::undefined("there is no previous item")},
        {"nextitem", i + 1 < len ? items[idx + 1] : Value::undefined("there is no next item")},
        {"cycle", cycle},
    });
    frame->set("loop", std::move(loop));
    JINJA_TRY(bind(frame, items[idx]));
    JINJA_TRY(exec(n.body, frame, out));
  }
  return {};
}

Result<CallArgs> Renderer::eval_args(const Node& n, size_t first, const std::shared_ptr<Frame>& f) {
  CallArgs args;
  for (size_t i = first; i < n.children.size(); ++i) args.positional.push_back(JINJA_TRY(eval(*n.children[i], f)));
  for (const auto& [k, e] : n.keywords) args.keywords.emplace_back(k, JINJA_TRY(eval(*e, f)));
  return args;
}

Result<Value> Renderer::call(const Value& callee, CallArgs& args) {
  if (callee.is_undefined()) return tl::unexpected(undefined_error(callee));
  if (!callee.is_callable())
    return tl::unexpected(type_error(std::string("'") + type_name(callee) + "' object is not callable"));
  DepthGuard g(*this);
  if (depth_ > opt_.max_depth)
    return tl::unexpected(Error(Error::Kind::LimitExceeded, "maximum recursion depth exceeded"));
  // Keep the callable alive for the call even if the call rebinds its name.
  const Value keep = callee;
  return keep.callable_ref().call(*this, args);
}

Result<Value> Renderer::apply_filter(std::string_view name, const Value& input, CallArgs& args) {
  JINJA_TRY(step());
  if (auto it = env_.filters.find(name); it != env_.filters.end()) return it->second(input, args);
  if (BuiltinFilter fn = find_filter(name)) return fn(*this, input, args);
  return tl::unexpected(Error(Error::Kind::UnknownFilter, "no filter named '" + std::string(name) + "'"));
}

Result<bool> Renderer::apply_test(std::string_view name, const Value& input, CallArgs& args) {
  JINJA_TRY(step());
  if (BuiltinTest fn = find_test(name)) return fn(*this, input, args);
  return tl::unexpected(Error(Error::Kind::UnknownTest, "no test named '" + std::string(name) + "'"));
}

Result<Value> Renderer::eval_filter(const Node& n, const std::shared_ptr<Frame>& f, const Value* chain_input) {
  Value input;
  const Node* src = n.children[0].get();
  if (!src) {
    input = chain_input ? *chain_input : Value();
  } else if (src->kind == NodeKind::Filter && chain_input) {
    input = JINJA_TRY(eval_filter(*src, f, chain_input));
  } else {
    input = JINJA_TRY(eval(*src, f));
  }
  CallArgs args = JINJA_TRY(eval_args(n, 1, f));
  return apply_filter(n.name, input, args);
}

Result<Value> Renderer::eval(const Node& n, const std::shared_ptr<Frame>& f) {
  JINJA_TRY(step());
  DepthGuard g(*this);
  if (depth_ > opt_.max_depth)
    return tl::unexpected(Error(Error::Kind::LimitExceeded, "maximum recursion depth exceeded"));
  auto r = eval_inner(n, f);
  if (!r && r.error().line == 0) r.error().line = n.line;
  return r;
}

Result<Value> Renderer::eval_inner(const Node& n, const std::shared_ptr<Frame>& f) {
  switch (n.kind) {
    case NodeKind::Literal: return n.literal;
    case NodeKind::Name: {
      if (const Value* v = f->find(n.name)) return *v;
      if (auto it = env_.globals.find(n.name); it != env_.globals.end()) return it->second;
      if (is_global_builtin(n.name)) return Value::callable(std::make_shared<GlobalBuiltin>(n.name));
      return Value::undefined("'" + n.name + "' is undefined");
    }
    case NodeKind::ListLit:
    case NodeKind::TupleLit: {
      std::vector<Value> items;
      items.reserve(n.children.size());
      for (const auto& c : n.children) items.push_back(JINJA_TRY(eval(*c, f)));
      return n.kind == NodeKind::ListLit ? Value::list(std::move(items)) : Value::tuple(std::move(items));
    }
    case NodeKind::DictLit: {
      Value d = Value::dict();
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        Value k = JINJA_TRY(eval(*n.children[i], f));
        if (!k.is_string()) return tl::unexpected(type_error("map keys must be strings"));
        d.dict_data().set(k.as_string(), JINJA_TRY(eval(*n.children[i + 1], f)));
      }
      return d;
    }
    case NodeKind::Attr: {
      const Value obj = JINJA_TRY(eval(*n.children[0], f));
      if (has_method(obj, n.name)) return Value::callable(std::make_shared<BoundMethod>(obj, n.name));
      return get_attr(obj, n.name);
    }
    case NodeKind::Item: {
      const Value obj = JINJA_TRY(eval(*n.children[0], f));
      const Value key = JINJA_TRY(eval(*n.children[1], f));
      auto v = JINJA_TRY(get_item(obj, key));
      if (v.is_undefined() && key.is_string() && has_method(obj, key.as_string()))
        return Value::callable(std::make_shared<BoundMethod>(obj, key.as_string()));
      return v;
    }
    case NodeKind::Slice: {
      const Value obj = JINJA_TRY(eval(*n.children[0], f));
      CallArgs args;
      for (size_t i = 1; i <= 3; ++i)
        args.positional.push_back(n.children[i] ? JINJA_TRY(eval(*n.children[i], f)) : Value::none());
      return call_method(*this, obj, "__slice__", args);
    }
    case NodeKind::Call: {
      const Value callee = JINJA_TRY(eval(*n.children[0], f));
      CallArgs args = JINJA_TRY(eval_args(n, 1, f));
      return call(callee, args);
    }
    case NodeKind::Filter: return eval_filter(n, f, nullptr);
    case NodeKind::Test: {
      const Value input = JINJA_TRY(eval(*n.children[0], f));
      CallArgs args = JINJA_TRY(eval_args(n, 1, f));
      const bool r = JINJA_TRY(apply_test(n.name, input, args));
      return Value(n.negated ? !r : r);
    }
    case NodeKind::Unary: {
      const Value v = JINJA_TRY(eval(*n.children[0], f));
      if (n.name == "not") return Value(!v.truthy());
      if (v.is_undefined()) return tl::unexpected(undefined_error(v));
      if (v.is_float()) return Value(n.name == "-" ? -v.as_float() : v.as_float());
      if (v.is_number()) {
        if (n.name == "+") return Value(v.as_int());
        if (v.as_int() == std::numeric_limits<int64_t>::min()) return checked(true, 0).map([](int64_t) { return Value(); });
        return Value(-v.as_int());
      }
      return tl::unexpected(type_error("bad operand type for unary " + n.name + ": '" + type_name(v) + "'"));
    }
    case NodeKind::Binary: return eval_binary(n, f);
    case NodeKind::Cond: {
      const Value c = JINJA_TRY(eval(*n.children[0], f));
      if (c.truthy()) return eval(*n.children[1], f);
      if (n.children[2]) return eval(*n.children[2], f);
      return Value::undefined("the inline if-expression evaluated to false and no else section was defined");
    }
    default: return tl::unexpected(Error(Error::Kind::InvalidOperation, "unexpected node"));
  }
}

Result<Value> Renderer::eval_binary(const Node& n, const std::shared_ptr<Frame>& f) {
  const std::string& op = n.name;
  Value a = JINJA_TRY(eval(*n.children[0], f));
  if (op == "and") return a.truthy() ? eval(*n.children[1], f) : Result<Value>(a);
  if (op == "or") return a.truthy() ? Result<Value>(a) : eval(*n.children[1], f);
  const Value b = JINJA_TRY(eval(*n.children[1], f));
  if (op == "==") return Value(JINJA_TRY(eq(a, b)));
  if (op == "!=") return Value(!JINJA_TRY(eq(a, b)));
  if (op == "in") return Value(JINJA_TRY(contains(*this, b, a)));
  if (op == "not in") return Value(!JINJA_TRY(contains(*this, b, a)));
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    if (a.is_undefined()) return tl::unexpected(undefined_error(a));
    if (b.is_undefined()) return tl::unexpected(undefined_error(b));
    const int c = JINJA_TRY(compare(a, b));
    if (op == "<") return Value(c < 0);
    if (op == "<=") return Value(c <= 0);
    if (op == ">") return Value(c > 0);
    return Value(c >= 0);
  }
  if (op == "~") {
    std::string s = JINJA_TRY(text(a));
    const std::string t = JINJA_TRY(text(b));
    JINJA_TRY(check_text(s.size() + t.size()));
    JINJA_TRY(charge((s.size() + t.size()) / 64));
    return Value(s + t);
  }
  if (a.is_undefined()) return tl::unexpected(undefined_error(a));
  if (b.is_undefined()) return tl::unexpected(undefined_error(b));
  if (op == "+") {
    if (a.is_string() && b.is_string()) {
      JINJA_TRY(check_text(a.as_string().size() + b.as_string().size()));
      JINJA_TRY(charge((a.as_string().size() + b.as_string().size()) / 64));
      return Value(a.as_string() + b.as_string());
    }
    if (a.is_list() && b.is_list() && a.list_data().tuple == b.list_data().tuple) {
      const auto& x = a.list_data().items;
      const auto& y = b.list_data().items;
      JINJA_TRY(check_items(x.size() + y.size()));
      JINJA_TRY(charge(x.size() + y.size()));
      std::vector<Value> items(x);
      items.insert(items.end(), y.begin(), y.end());
      return a.list_data().tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
  }
  if (op == "*") {
    const Value* seq = (a.is_string() || a.is_list()) ? &a : (b.is_string() || b.is_list()) ? &b : nullptr;
    const Value* count = seq == &a ? &b : &a;
    if (seq && count->is_number() && !count->is_float()) {
      const int64_t times = std::max<int64_t>(0, count->as_int());
      if (seq->is_string()) {
        const size_t unit = seq->as_string().size();
        if (unit && static_cast<uint64_t>(times) > opt_.max_output_bytes / unit + 1)
          return tl::unexpected(check_text(std::numeric_limits<size_t>::max()).error());
        JINJA_TRY(check_text(unit * static_cast<size_t>(times)));
        JINJA_TRY(charge(unit * static_cast<size_t>(times) / 64));
        std::string s;
        for (int64_t i = 0; i < times; ++i) s += seq->as_string();
        return Value(std::move(s));
      }
      const auto& src = seq->list_data().items;
      if (!src.empty() && static_cast<uint64_t>(times) > opt_.max_items / src.size() + 1)
        return tl::unexpected(check_items(std::numeric_limits<size_t>::max()).error());
      JINJA_TRY(check_items(src.size() * static_cast<size_t>(times)));
      JINJA_TRY(charge(src.size() * static_cast<size_t>(times)));
      std::vector<Value> items;
      for (int64_t i = 0; i < times; ++i) items.insert(items.end(), src.begin(), src.end());
      return seq->list_data().tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
  }
  if (!a.is_number() || !b.is_number()) return tl::unexpected(unsupported(op, a, b));
  const bool use_float = a.is_float() || b.is_float() || op == "/";
  if (op == "**" && !use_float && b.as_int() < 0) {
    return Value(std::pow(a.as_float(), b.as_float()));
  }
  if (use_float) {
    const double x = a.as_float(), y = b.as_float();
    if (op == "+") return Value(x + y);
    if (op == "-") return Value(x - y);
    if (op == "*") return Value(x * y);
    if (op == "**") return Value(std::pow(x, y));
    if (y == 0.0) return tl::unexpected(Error(Error::Kind::InvalidOperation, "division by zero"));
    if (op == "/") return Value(x / y);
    if (op == "//") return Value(std::floor(x / y));
    if (op == "%") {
      double m = std::fmod(x, y);
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      return Value(m);
    }
  } else {
    const int64_t x = a.as_int(), y = b.as_int();
    int64_t r = 0;
    bool overflow = false;
    if (op == "+") overflow = __builtin_add_overflow(x, y, &r);
    else if (op == "-") overflow = __builtin_sub_overflow(x, y, &r);
    else if (op == "*") overflow = __builtin_mul_overflow(x, y, &r);
    if (op == "+" || op == "-" || op == "*") return Value(JINJA_TRY(checked(overflow, r)));
    if (op == "**") return Value(JINJA_TRY(int_pow(x, y)));
    if (y == 0) return tl::unexpected(Error(Error::Kind::InvalidOperation, "integer division or modulo by zero"));
    if (y == -1 && op == "%") return Value(int64_t{0});
    if (x == std::numeric_limits<int64_t>::min() && y == -1) return checked(true, 0).map([](int64_t) { return Value(); });
    if (op == "//") return Value(floor_div(x, y));
    if (op == "%") return Value(py_mod(x, y));
  }
  return tl::unexpected(unsupported(op, a, b));
}

}  // namespace jinja::detail
