#pragma once
// One render of one template: evaluates the node tree against a context,
// counting steps and depth and bounding every text and container it builds.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/error.h"
#include "jinja/options.h"
#include "jinja/value.h"
#include "syntax/ast.h"

namespace jinja::detail {

struct ParsedTemplate {
  std::string name;
  Body body;
};

struct EnvironmentData {
  Options options;
  std::map<std::string, std::shared_ptr<const ParsedTemplate>, std::less<>> templates;
  std::map<std::string, Value, std::less<>> globals;
  std::map<std::string, FilterFunction, std::less<>> filters;
};

// Variables of one scope; lookups walk outward through the parents.
struct Frame {
  std::vector<std::pair<std::string, Value>> vars;
  std::shared_ptr<Frame> parent;

  const Value* find(std::string_view name) const;
  void set(std::string name, Value v);
};

class Renderer {
 public:
  explicit Renderer(const EnvironmentData& env) : env_(env), opt_(env.options) {}

  Result<std::string> render(const std::shared_ptr<const ParsedTemplate>& tpl, const Value& context);

  const Options& options() const { return opt_; }

  // Budget checks used by filters and methods.
  Result<void> check_text(size_t bytes) const;
  Result<void> check_items(size_t count) const;
  Result<void> step();
  uint64_t remaining_steps() const { return opt_.max_steps > steps_ ? opt_.max_steps - steps_ : 0; }
  // Counts work proportional to a size (elements visited, bytes copied / 64).
  Result<void> charge(uint64_t units);
  // The elements a loop or filter visits, charged by their number.
  Result<std::vector<Value>> items(const Value& v);
  // str() (or repr()) of a value, bounded by the output limit and charged.
  Result<std::string> text(const Value& v, bool as_repr = false);
  // Equality and ordering with their work charged to the step budget.
  Result<bool> eq(const Value& a, const Value& b);
  Result<int> compare(const Value& a, const Value& b);
  // Fails when putting `inner` into `outer` would make a container hold itself.
  Result<void> check_insert(const Value& outer, const Value& inner) const;

  Result<Value> call(const Value& callee, CallArgs& args);
  Result<Value> apply_filter(std::string_view name, const Value& input, CallArgs& args);
  Result<bool> apply_test(std::string_view name, const Value& input, CallArgs& args);

  // Used by macros: renders `body` in a new scope whose parent is `parent`.
  Result<std::string> render_body(const Body& body, std::shared_ptr<Frame> frame);
  // Used by macros: evaluates a parameter default in the macro's scope.
  Result<Value> eval_default(const Node& n, const std::shared_ptr<Frame>& f);
  std::shared_ptr<Frame> root() const { return root_; }
  const std::shared_ptr<const ParsedTemplate>& current_template() const { return tpl_; }

  struct DepthGuard;

 private:
  Result<Value> eval(const Node& n, const std::shared_ptr<Frame>& f);
  Result<Value> eval_inner(const Node& n, const std::shared_ptr<Frame>& f);
  Result<void> exec(const Body& body, const std::shared_ptr<Frame>& f, std::string& out);
  Result<void> exec_one(const Node& n, const std::shared_ptr<Frame>& f, std::string& out);
  Result<void> exec_for(const Node& n, const std::shared_ptr<Frame>& f, std::string& out);
  Result<Value> eval_binary(const Node& n, const std::shared_ptr<Frame>& f);
  Result<Value> eval_filter(const Node& n, const std::shared_ptr<Frame>& f, const Value* chain_input);
  Result<CallArgs> eval_args(const Node& n, size_t first, const std::shared_ptr<Frame>& f);
  Result<void> append_output(std::string& out, std::string_view text);
  Value make_macro(const Node& n, const std::shared_ptr<Frame>& f, std::string name, size_t first_default);

  const EnvironmentData& env_;
  const Options& opt_;
  std::shared_ptr<const ParsedTemplate> tpl_;
  std::shared_ptr<Frame> root_;
  uint64_t steps_ = 0;
  int depth_ = 0;
};

// Argument binding for built-in filters, tests, functions and methods:
// positional values first, then keywords by parameter name.
class Params {
 public:
  static Result<Params> bind(const CallArgs& args, std::string_view fn,
                             std::initializer_list<std::string_view> names, size_t required = 0);
  bool has(size_t i) const { return i < values_.size() && values_[i] != nullptr; }
  const Value& get(size_t i) const;

 private:
  std::vector<const Value*> values_;
};

// Python's type name of a value, for error messages ("str", "int", "NoneType", ...).
const char* type_name(const Value& v);
Error type_error(std::string detail);
Error undefined_error(const Value& v);

// Ordering for `<` and the sort filters: fails for kinds Python cannot order.
Result<int> compare_values(const Value& a, const Value& b, uint64_t* budget = nullptr);
Result<bool> contains(Renderer& r, const Value& container, const Value& item);
// The elements a `for` loop visits: list items, map keys or characters.
Result<std::vector<Value>> iterate(const Value& v);
// Attribute and item access with Jinja's lookup rules; missing gives undefined.
Result<Value> get_attr(const Value& obj, std::string_view name);
Result<Value> get_item(const Value& obj, const Value& key);

// Built-ins.
bool has_method(const Value& self, std::string_view name);
Result<Value> call_method(Renderer& r, const Value& self, std::string_view name, CallArgs& args);
using BuiltinFilter = Result<Value> (*)(Renderer&, const Value&, CallArgs&);
using BuiltinTest = Result<bool> (*)(Renderer&, const Value&, CallArgs&);
BuiltinFilter find_filter(std::string_view name);
BuiltinTest find_test(std::string_view name);
// Global functions every template sees: range, namespace, dict.
Result<Value> call_global_builtin(Renderer& r, std::string_view name, CallArgs& args, bool& found);
bool is_global_builtin(std::string_view name);

}  // namespace jinja::detail
