#pragma once
// The template engine's values: a small variant of the kinds Jinja templates
// see (undefined, none, booleans, integers, floats, strings, lists, insertion-
// ordered maps, namespaces and callables). Lists, maps and namespaces are
// shared by reference, as in Python: copying a Value copies the handle, so a
// template's `append` or `update` is seen through every handle.
//
// Values are not thread-safe; a value shared between threads must not be
// changed by a template while another render reads it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "jinja/error.h"

namespace jinja {

class Value;
class Callable;

struct ListData {
  std::vector<Value> items;
  bool tuple = false;  // printed with parentheses; otherwise the same
};

// Insertion-ordered map with text keys. Lookups are linear: chat-template
// maps have a handful of keys.
struct DictData {
  std::vector<std::pair<std::string, Value>> entries;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  void set(std::string key, Value value);  // replaces in place or appends
  bool erase(std::string_view key);
};

// The arguments of one call: positional values, then keyword values in the
// order written.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;

  const Value* keyword(std::string_view name) const;
};

// A function given to templates by the embedding program.
using NativeFunction = std::function<Result<Value>(CallArgs& args)>;

class Value {
 public:
  enum class Kind : uint8_t {
    Undefined, None, Bool, Int, Float, String, List, Dict, Namespace, Callable
  };

  Value() = default;  // undefined
  Value(std::nullptr_t) : data_(std::nullptr_t{}) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(int64_t{i}) {}
  Value(int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}

  static Value none() { return Value(nullptr); }
  // An undefined value remembering what was looked up, for error messages.
  static Value undefined(std::string hint = {});
  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items);
  static Value dict();
  static Value dict(std::vector<std::pair<std::string, Value>> entries);
  static Value make_namespace();
  static Value function(std::string name, NativeFunction fn);
  static Value callable(std::shared_ptr<Callable> c);

  Kind kind() const;
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const;  // bool, int or float, as Python counts them
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_namespace() const { return kind() == Kind::Namespace; }
  bool is_callable() const { return kind() == Kind::Callable; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const;  // Int or Bool
  double as_float() const;  // Int, Bool or Float
  const std::string& as_string() const { return std::get<std::string>(data_); }
  ListData& list_data() const { return *std::get<std::shared_ptr<ListData>>(data_); }
  // Dict or Namespace.
  DictData& dict_data() const;
  Callable& callable_ref() const { return *std::get<std::shared_ptr<Callable>>(data_); }
  const std::string& undefined_hint() const;

  // Python truthiness: empty texts and containers, zero, none and undefined are false.
  bool truthy() const;
  // Python's str() of the value: what `{{ value }}` prints.
  std::string str() const;
  // Python's repr(): quotes texts; used inside printed containers.
  std::string repr() const;
  // Appends str() (or repr()) to `out`; stops and returns false as soon as
  // `out` would grow beyond `max_bytes`. Containers that share elements can
  // print far larger than they are, so untrusted values go through this.
  bool append_text(std::string& out, size_t max_bytes, bool as_repr = false) const;
  // Same object: one shared container, or equal scalars of one kind.
  bool same_as(const Value& other) const;
  // The address of the shared container (list, map, namespace), else null.
  const void* identity() const;

 private:
  struct UndefinedData {
    std::shared_ptr<const std::string> hint;
  };
  struct NamespaceData {
    std::shared_ptr<DictData> dict;
  };
  std::variant<UndefinedData, std::nullptr_t, bool, int64_t, double, std::string,
               std::shared_ptr<ListData>, std::shared_ptr<DictData>, NamespaceData,
               std::shared_ptr<Callable>>
      data_;
};

// Python equality: numbers compare by value across int, float and bool; lists,
// tuples and maps element-wise; undefined equals only undefined.
bool equals(const Value& a, const Value& b);
// The same comparison, visiting at most `budget` element pairs (the budget is
// decreased by the pairs visited). When it runs out the result is false and
// `budget` is 0.
bool equals_within(const Value& a, const Value& b, uint64_t& budget);

namespace detail {
class Renderer;
}

// Something a template can call: native functions, macros, bound methods.
class Callable {
 public:
  virtual ~Callable() = default;
  virtual const std::string& name() const = 0;
  virtual Result<Value> call(detail::Renderer& renderer, CallArgs& args) = 0;
  // A value the callable keeps alive (a bound method's object), if any.
  virtual const Value* bound_value() const { return nullptr; }
};

}  // namespace jinja
