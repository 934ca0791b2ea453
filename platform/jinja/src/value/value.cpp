#include "jinja/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "value/text.h"

namespace jinja {

namespace {

class NativeCallable final : public Callable {
 public:
  NativeCallable(std::string name, NativeFunction fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  const std::string& name() const override { return name_; }
  Result<Value> call(detail::Renderer&, CallArgs& args) override { return fn_(args); }

 private:
  std::string name_;
  NativeFunction fn_;
};

// Nesting beyond this in printing or comparing gives up instead of
// recursing further: containers may be built deep by a template.
constexpr int kMaxNesting = 512;

bool repr_into(const Value& v, std::string& out, int depth, size_t max);

bool str_into(const Value& v, std::string& out, int depth, size_t max) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return true;
    case Value::Kind::String:
      if (out.size() + v.as_string().size() > max) return false;
      out += v.as_string();
      return true;
    default: return repr_into(v, out, depth, max);
  }
}

bool repr_into(const Value& v, std::string& out, int depth, size_t max) {
  if (out.size() > max) return false;
  if (depth > kMaxNesting) {
    out += "...";
    return true;
  }
  switch (v.kind()) {
    case Value::Kind::Undefined: out += "Undefined"; break;
    case Value::Kind::None: out += "None"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::Float: out += format_float(v.as_float()); break;
    case Value::Kind::String:
      if (out.size() + v.as_string().size() > max) return false;
      out += python_repr(v.as_string());
      break;
    case Value::Kind::List: {
      const ListData& l = v.list_data();
      out += l.tuple ? '(' : '[';
      for (size_t i = 0; i < l.items.size(); ++i) {
        if (i) out += ", ";
        if (!repr_into(l.items[i], out, depth + 1, max)) return false;
      }
      if (l.tuple && l.items.size() == 1) out += ',';
      out += l.tuple ? ')' : ']';
      break;
    }
    case Value::Kind::Dict:
    case Value::Kind::Namespace: {
      const bool ns = v.is_namespace();
      out += ns ? "<Namespace {" : "{";
      bool first = true;
      for (const auto& [k, x] : v.dict_data().entries) {
        if (!first) out += ", ";
        first = false;
        if (out.size() + k.size() > max) return false;
        out += python_repr(k);
        out += ": ";
        if (!repr_into(x, out, depth + 1, max)) return false;
      }
      out += ns ? "}>" : "}";
      break;
    }
    case Value::Kind::Callable:
      out += "<function ";
      out += v.callable_ref().name();
      out += '>';
      break;
  }
  return out.size() <= max;
}

bool equals_at(const Value& a, const Value& b, int depth, uint64_t* budget) {
  if (depth > kMaxNesting) return false;
  if (budget) {
    if (*budget == 0) return false;
    --*budget;
  }
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.as_float() == b.as_float();
    return a.as_int() == b.as_int();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None: return true;
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::List: {
      const auto& x = a.list_data();
      const auto& y = b.list_data();
      if (&x == &y) return true;
      if (x.tuple != y.tuple || x.items.size() != y.items.size()) return false;
      for (size_t i = 0; i < x.items.size(); ++i)
        if (!equals_at(x.items[i], y.items[i], depth + 1, budget)) return false;
      return true;
    }
    case Value::Kind::Dict: {
      const auto& x = a.dict_data();
      const auto& y = b.dict_data();
      if (&x == &y) return true;
      if (x.entries.size() != y.entries.size()) return false;
      for (const auto& [k, v] : x.entries) {
        const Value* w = y.find(k);
        if (!w || !equals_at(v, *w, depth + 1, budget)) return false;
      }
      return true;
    }
    default: return a.identity() == b.identity();
  }
}

}  // namespace

const Value* DictData::find(std::string_view key) const {
  for (const auto& e : entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* DictData::find(std::string_view key) {
  for (auto& e : entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

void DictData::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries.emplace_back(std::move(key), std::move(value));
}

bool DictData::erase(std::string_view key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == key) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

const Value* CallArgs::keyword(std::string_view name) const {
  for (const auto& [k, v] : keywords)
    if (k == name) return &v;
  return nullptr;
}

Value Value::undefined(std::string hint) {
  Value v;
  if (!hint.empty()) v.data_ = UndefinedData{std::make_shared<const std::string>(std::move(hint))};
  return v;
}

Value Value::list(std::vector<Value> items) {
  Value v;
  v.data_ = std::make_shared<ListData>(ListData{std::move(items), false});
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  Value v;
  v.data_ = std::make_shared<ListData>(ListData{std::move(items), true});
  return v;
}

Value Value::dict() {
  Value v;
  v.data_ = std::make_shared<DictData>();
  return v;
}

Value Value::dict(std::vector<std::pair<std::string, Value>> entries) {
  Value v = dict();
  for (auto& [k, x] : entries) v.dict_data().set(std::move(k), std::move(x));
  return v;
}

Value Value::make_namespace() {
  Value v;
  v.data_ = NamespaceData{std::make_shared<DictData>()};
  return v;
}

Value Value::function(std::string name, NativeFunction fn) {
  return callable(std::make_shared<NativeCallable>(std::move(name), std::move(fn)));
}

Value Value::callable(std::shared_ptr<Callable> c) {
  Value v;
  v.data_ = std::move(c);
  return v;
}

Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::Bool || k == Kind::Int || k == Kind::Float;
}

int64_t Value::as_int() const {
  if (is_bool()) return as_bool() ? 1 : 0;
  return std::get<int64_t>(data_);
}

double Value::as_float() const {
  if (is_float()) return std::get<double>(data_);
  return static_cast<double>(as_int());
}

DictData& Value::dict_data() const {
  if (is_namespace()) return *std::get<NamespaceData>(data_).dict;
  return *std::get<std::shared_ptr<DictData>>(data_);
}

const std::string& Value::undefined_hint() const {
  static const std::string empty;
  const auto& h = std::get<UndefinedData>(data_).hint;
  return h ? *h : empty;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Float: return as_float() != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::List: return !list_data().items.empty();
    case Kind::Dict: return !dict_data().entries.empty();
    case Kind::Namespace:
    case Kind::Callable: return true;
  }
  return false;
}

std::string Value::str() const {
  std::string out;
  str_into(*this, out, 0, SIZE_MAX);
  return out;
}

std::string Value::repr() const {
  std::string out;
  repr_into(*this, out, 0, SIZE_MAX);
  return out;
}

bool Value::append_text(std::string& out, size_t max_bytes, bool as_repr) const {
  return as_repr ? repr_into(*this, out, 0, max_bytes) : str_into(*this, out, 0, max_bytes);
}

const void* Value::identity() const {
  switch (kind()) {
    case Kind::List: return &list_data();
    case Kind::Dict:
    case Kind::Namespace: return &dict_data();
    case Kind::Callable: return &callable_ref();
    default: return nullptr;
  }
}

bool Value::same_as(const Value& other) const {
  if (kind() != other.kind()) return false;
  if (const void* id = identity()) return id == other.identity();
  return equals(*this, other);
}

bool equals(const Value& a, const Value& b) { return equals_at(a, b, 0, nullptr); }

bool equals_within(const Value& a, const Value& b, uint64_t& budget) { return equals_at(a, b, 0, &budget); }

}  // namespace jinja
