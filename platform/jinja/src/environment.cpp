#include "jinja/environment.h"

#include "render/renderer.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace jinja {

const char* kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Syntax: return "syntax error";
    case Error::Kind::UndefinedValue: return "undefined value";
    case Error::Kind::InvalidOperation: return "invalid operation";
    case Error::Kind::UnknownFilter: return "unknown filter";
    case Error::Kind::UnknownTest: return "unknown test";
    case Error::Kind::BadArguments: return "bad arguments";
    case Error::Kind::TemplateNotFound: return "template not found";
    case Error::Kind::LimitExceeded: return "limit exceeded";
  }
  return "error";
}

std::string Error::message() const {
  std::string out = kind_name(kind);
  if (!detail.empty()) out += ": " + detail;
  if (!template_name.empty() || line > 0) {
    out += " (in ";
    out += template_name.empty() ? "template" : template_name;
    if (line > 0) out += ":" + std::to_string(line);
    out += ")";
  }
  return out;
}

Environment::Environment(Options options) : data_(std::make_unique<detail::EnvironmentData>()) {
  data_->options = options;
}

Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

const Options& Environment::options() const { return data_->options; }

Result<void> Environment::add_template(std::string name, std::string_view source) {
  const Options& o = data_->options;
  auto tokens = detail::tokenize(source, {o.trim_blocks, o.lstrip_blocks, o.keep_trailing_newline});
  auto body = tokens ? detail::parse(*tokens, o.max_depth) : tl::unexpected(tokens.error());
  if (!body) {
    Error e = std::move(body.error());
    e.template_name = name;
    return tl::unexpected(std::move(e));
  }
  auto tpl = std::make_shared<detail::ParsedTemplate>();
  tpl->name = name;
  tpl->body = std::move(*body);
  data_->templates[std::move(name)] = std::move(tpl);
  return {};
}

void Environment::add_global(std::string name, Value value) { data_->globals[std::move(name)] = std::move(value); }

void Environment::add_function(std::string name, NativeFunction fn) {
  Value f = Value::function(name, std::move(fn));
  data_->globals[std::move(name)] = std::move(f);
}

void Environment::add_filter(std::string name, FilterFunction fn) { data_->filters[std::move(name)] = std::move(fn); }

Result<std::string> Environment::render(std::string_view name, const Value& context) const {
  auto it = data_->templates.find(name);
  if (it == data_->templates.end())
    return tl::unexpected(Error(Error::Kind::TemplateNotFound, "no template named '" + std::string(name) + "'"));
  detail::Renderer renderer(*data_);
  return renderer.render(it->second, context);
}

Result<std::string> render_string(std::string_view source, const Value& context, const Options& options) {
  Environment env(options);
  JINJA_TRY(env.add_template("template", source));
  return env.render("template", context);
}

}  // namespace jinja
