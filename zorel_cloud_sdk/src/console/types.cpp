#include <zorel_cloud_sdk/types.h>

#include <set>

#include <nlohmann/json.hpp>

namespace zorel_cloud_sdk {

namespace {

using json = nlohmann::json;
using Fail = tl::unexpected<std::string>;

// A repeated key fails the reply; the JSON reader would keep the last one.
tl::expected<json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  auto cb = [&](int, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && value.is_string() && !open.back().insert(value.get<std::string>()).second && !repeated)
          repeated = value.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb);
    if (repeated) return Fail("duplicate field `" + *repeated + "`");
    return j;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::string mismatch(const char* what) { return std::string("invalid type: expected ") + what; }

// Each reader returns an error text or fills the field.
std::optional<std::string> req_string(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return "missing field `" + std::string(key) + "`";
  if (!it->is_string()) return mismatch("a string") + " for `" + key + "`";
  out = it->get<std::string>();
  return std::nullopt;
}
std::optional<std::string> opt_string(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_string()) return mismatch("a string") + " for `" + key + "`";
  out = it->get<std::string>();
  return std::nullopt;
}
std::optional<std::string> nullable_string(const json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return mismatch("a string or null") + " for `" + key + "`";
  out = it->get<std::string>();
  return std::nullopt;
}
std::optional<std::string> nullable_int(const json& o, const char* key, std::optional<std::int64_t>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return std::nullopt;
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
  }
  return mismatch("an i64 or null") + " for `" + key + "`";
}

template <class T>
std::optional<std::string> read(const json& o, T& out);

#define ZOREL_READ(step) \
  if (auto e = (step)) return e

template <>
std::optional<std::string> read(const json& o, Org& out) {
  if (!o.is_object()) return mismatch("struct Org");
  ZOREL_READ(req_string(o, "id", out.id));
  ZOREL_READ(req_string(o, "name", out.name));
  ZOREL_READ(req_string(o, "kind", out.kind));
  ZOREL_READ(req_string(o, "role", out.role));
  return std::nullopt;
}

template <>
std::optional<std::string> read(const json& o, AppSummary& out) {
  if (!o.is_object()) return mismatch("struct AppSummary");
  ZOREL_READ(req_string(o, "id", out.id));
  ZOREL_READ(nullable_string(o, "name", out.name));
  ZOREL_READ(nullable_int(o, "daily_hard_limit_micros", out.daily_hard_limit_micros));
  if (auto it = o.find("linked_at"); it != o.end()) {
    std::optional<std::int64_t> v;
    if (it->is_null()) return mismatch("i64") + " for `linked_at`";
    ZOREL_READ(nullable_int(o, "linked_at", v));
    out.linked_at = *v;
  }
  if (auto it = o.find("created_by_me"); it != o.end()) {
    if (!it->is_boolean()) return mismatch("a boolean") + " for `created_by_me`";
    out.created_by_me = it->get<bool>();
  }
  return std::nullopt;
}

template <>
std::optional<std::string> read(const json& o, CreatedApp& out) {
  if (!o.is_object()) return mismatch("struct CreatedApp");
  ZOREL_READ(req_string(o, "id", out.id));
  ZOREL_READ(opt_string(o, "name", out.name));
  ZOREL_READ(opt_string(o, "status", out.status));
  ZOREL_READ(opt_string(o, "key", out.key));
  return std::nullopt;
}

template <>
std::optional<std::string> read(const json& o, AppView& out) {
  if (!o.is_object()) return mismatch("struct AppView");
  ZOREL_READ(opt_string(o, "id", out.id));
  ZOREL_READ(opt_string(o, "name", out.name));
  ZOREL_READ(req_string(o, "status", out.status));
  if (auto it = o.find("cloud_models"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return mismatch("a sequence") + " for `cloud_models`";
    std::vector<std::string> ids;
    for (const auto& m : *it) {
      if (!m.is_string()) return mismatch("a string") + " in `cloud_models`";
      ids.push_back(m.get<std::string>());
    }
    out.cloud_models = std::move(ids);
  }
  ZOREL_READ(nullable_int(o, "daily_hard_limit_micros", out.daily_hard_limit_micros));
  ZOREL_READ(nullable_string(o, "key", out.key));
  return std::nullopt;
}

#undef ZOREL_READ

template <class T>
struct Decoder {
  static tl::expected<T, std::string> run(const json& j) {
    T out;
    if (auto e = read(j, out)) return Fail(*e);
    return out;
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static tl::expected<std::vector<T>, std::string> run(const json& j) {
    if (!j.is_array()) return Fail(mismatch("a sequence"));
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& item : j) {
      T one;
      if (auto e = read(item, one)) return Fail(*e);
      out.push_back(std::move(one));
    }
    return out;
  }
};

}  // namespace

template <class T>
tl::expected<T, std::string> decode(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return Fail(j.error());
  return Decoder<T>::run(*j);
}

template tl::expected<Org, std::string> decode<Org>(std::string_view);
template tl::expected<std::vector<Org>, std::string> decode<std::vector<Org>>(std::string_view);
template tl::expected<AppSummary, std::string> decode<AppSummary>(std::string_view);
template tl::expected<std::vector<AppSummary>, std::string> decode<std::vector<AppSummary>>(std::string_view);
template tl::expected<CreatedApp, std::string> decode<CreatedApp>(std::string_view);
template tl::expected<AppView, std::string> decode<AppView>(std::string_view);

}  // namespace zorel_cloud_sdk
