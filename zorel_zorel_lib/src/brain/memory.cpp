#include "brain/memory.h"

#include <algorithm>
#include <chrono>

#include "account/files.h"
#include "brain/sessions.h"
#include "brain/text.h"

namespace zorel_zorel_lib::brain {

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kIndexHeading = "# What Zorel knows";
constexpr const char* kPromptHeader =
    "What you know about the person you are talking to. Use it naturally when it helps. Do not recite it, and do "
    "not mention keeping notes unless asked:\n";

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::optional<std::string> field(const std::vector<std::string_view>& lines, std::string_view key) {
  for (auto l : lines) {
    if (l.size() > key.size() && l.substr(0, key.size()) == key && l[key.size()] == ':')
      return std::string(text::trim(l.substr(key.size() + 1)));
  }
  return std::nullopt;
}

webview::Result<std::string> json_string(const OJson& j, const char* key, bool required, std::string fallback) {
  auto it = j.find(key);
  if (it == j.end() || (!required && it->is_null())) {
    if (required) return webview::fail(std::string("missing field `") + key + "`");
    return fallback;
  }
  if (!it->is_string()) return webview::fail(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

std::string body_size_message() {
  return "A memory can be up to " + std::to_string(kBodyLimit) + " characters.";
}

}  // namespace

const char* to_string(Kind k) {
  switch (k) {
    case Kind::AboutMe: return "about-me";
    case Kind::Preference: return "preference";
    case Kind::Person: return "person";
    case Kind::Project: return "project";
    default: return "place";
  }
}

std::optional<Kind> parse_kind(std::string_view t) {
  for (Kind k : {Kind::AboutMe, Kind::Preference, Kind::Person, Kind::Project, Kind::Place})
    if (t == to_string(k)) return k;
  return std::nullopt;
}

const char* to_string(Source s) {
  switch (s) {
    case Source::Chat: return "chat";
    case Source::Told: return "told";
    default: return "edited";
  }
}

std::optional<Source> parse_source(std::string_view t) {
  for (Source s : {Source::Chat, Source::Told, Source::Edited})
    if (t == to_string(s)) return s;
  return std::nullopt;
}

std::string MemoryError::text() const {
  switch (variant_) {
    case Variant::Invalid: return message_;
    case Variant::Full: return "Zorel's memory is full (" + std::to_string(limit_) + " things).";
    default: return "Could not save that: " + message_;
  }
}

OJson to_json(const Entry& e) {
  OJson j = OJson::object();
  j["name"] = e.name;
  j["description"] = e.description;
  j["type"] = to_string(e.type);
  j["created"] = e.created;
  j["updated"] = e.updated;
  j["source"] = to_string(e.source);
  j["body"] = e.body;
  return j;
}

OJson to_json(const Change& c) {
  OJson j = OJson::object();
  j["name"] = c.name;
  j["description"] = c.description;
  j["action"] = c.action;
  j["previous"] = c.previous ? to_json(*c.previous) : OJson(nullptr);
  return j;
}

OJson changed_payload(const std::vector<Change>& changes) {
  OJson list = OJson::array();
  for (const auto& c : changes) list.push_back(to_json(c));
  OJson j = OJson::object();
  j["changes"] = std::move(list);
  return j;
}

webview::Result<Draft> draft_from_json(const OJson& j) {
  if (!j.is_object()) return webview::fail("invalid type: expected struct Draft");
  Draft d;
  d.name = WEBVIEW_TRY(json_string(j, "name", true, ""));
  d.description = WEBVIEW_TRY(json_string(j, "description", false, ""));
  auto type = WEBVIEW_TRY(json_string(j, "type", true, ""));
  auto kind = parse_kind(type);
  if (!kind)
    return webview::fail("unknown variant `" + type +
                         "`, expected one of `about-me`, `preference`, `person`, `project`, `place`");
  d.type = *kind;
  d.body = WEBVIEW_TRY(json_string(j, "body", true, ""));
  auto source = WEBVIEW_TRY(json_string(j, "source", false, "edited"));
  auto s = parse_source(source);
  if (!s) return webview::fail("unknown variant `" + source + "`, expected one of `chat`, `told`, `edited`");
  d.source = *s;
  return d;
}

bool valid_name(std::string_view name) {
  if (name == "memory" || name.empty() || name.size() > 48) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::optional<Entry> parse_note(std::string_view t) {
  if (t.substr(0, 4) != "---\n") return std::nullopt;
  std::string_view rest = t.substr(4);
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view front = rest.substr(0, close);
  std::string_view body = text::trim(rest.substr(close + 4));
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = front.find('\n');
    std::string_view l = front.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    front.remove_prefix(nl + 1);
  }
  auto name = field(lines, "name"), description = field(lines, "description"), type = field(lines, "type"),
       created = field(lines, "created"), updated = field(lines, "updated"), source = field(lines, "source");
  if (!name || !description || !type || !created || !updated || !source) return std::nullopt;
  auto kind = parse_kind(*type);
  auto src = parse_source(*source);
  if (!kind || !src) return std::nullopt;
  return Entry{*name, *description, *kind, *created, *updated, *src, std::string(body)};
}

std::string render_note(const Entry& e) {
  std::string s = "---\n";
  s += "name: " + e.name + "\n";
  s += "description: " + e.description + "\n";
  s += std::string("type: ") + to_string(e.type) + "\n";
  s += "created: " + e.created + "\n";
  s += "updated: " + e.updated + "\n";
  s += std::string("source: ") + to_string(e.source) + "\n";
  s += "---\n\n";
  s += e.body + "\n";
  return s;
}

std::string index_title(std::string_view name) {
  std::string t(name);
  std::replace(t.begin(), t.end(), '-', ' ');
  if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

std::string stamp(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  if (rem < 0) rem += 86400, --days;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  return buf;
}

MemoryResult<void> atomic_write(const fs::path& path, const std::string& bytes) {
  auto r = settings::write_text(path, bytes);
  if (!r) return tl::unexpected(MemoryError::io(r.error()));
  return {};
}

fs::path MemoryStore::dir() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

void MemoryStore::switch_to(const fs::path& scope) {
  std::lock_guard lock(mutex_);
  folder_ = scope / "memory";
}

MemoryResult<fs::path> MemoryStore::file(std::string_view name) const {
  if (!valid_name(name)) return tl::unexpected(MemoryError::invalid(kNameMessage));
  return dir() / (std::string(name) + ".md");
}

std::vector<Entry> MemoryStore::list() const {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".md") continue;
    std::string stem = p.stem().string();
    if (!valid_name(stem)) continue;
    auto bytes = settings::read_text(p);
    if (!bytes || !text::valid_utf8(*bytes)) continue;
    auto e = parse_note(*bytes);
    if (!e || e->name != stem) continue;
    out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.name < b.name;
  });
  return out;
}

std::optional<Entry> MemoryStore::read(std::string_view name) const {
  auto p = file(name);
  if (!p) return std::nullopt;
  auto bytes = settings::read_text(*p);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  auto e = parse_note(*bytes);
  if (!e || e->name != name) return std::nullopt;
  return e;
}

MemoryResult<Entry> MemoryStore::write(Draft draft) const {
  auto path = file(draft.name);
  if (!path) return tl::unexpected(path.error());
  std::string body(text::trim(draft.body));
  if (body.empty()) return tl::unexpected(MemoryError::invalid(kEmptyMessage));
  if (text::char_count(body) > kBodyLimit) return tl::unexpected(MemoryError::invalid(body_size_message()));
  std::string description = text::one_line(draft.description);
  if (description.empty()) description = text::one_line(body);
  description = std::string(text::take_chars(description, kDescriptionLimit));
  std::lock_guard serial(write_mutex_);
  auto existing = read(draft.name);
  if (!existing && list().size() >= limit_) return tl::unexpected(MemoryError::full(limit_));
  std::string now = stamp(now_seconds());
  Entry e{draft.name, description, draft.type, existing ? existing->created : now, now, draft.source, body};
  if (auto r = settings::create_folder(path->parent_path()); !r) return tl::unexpected(MemoryError::io(r.error()));
  if (!existing) {
    // A file under this name that is not a readable note is the user's data
    // too: it is moved aside, never overwritten.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*path, ec))) {
      fs::path aside = *path;
      aside += ".corrupt-" + std::to_string(now_ms());
      fs::rename(*path, aside, ec);
      if (ec) return tl::unexpected(MemoryError::io(ec.message()));
    }
  }
  if (auto r = atomic_write(*path, render_note(e)); !r) return tl::unexpected(r.error());
  if (auto r = write_index(); !r) return tl::unexpected(r.error());
  return e;
}

MemoryResult<bool> MemoryStore::forget(std::string_view name) const {
  auto path = file(name);
  if (!path) return tl::unexpected(path.error());
  std::lock_guard serial(write_mutex_);
  std::error_code ec;
  auto st = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(st)) return false;
  fs::remove(*path, ec);
  if (ec) return tl::unexpected(MemoryError::io(ec.message()));
  if (auto r = write_index(); !r) return tl::unexpected(r.error());
  return true;
}

MemoryResult<void> MemoryStore::write_index() const {
  auto notes = list();
  fs::path index = dir() / "MEMORY.md";
  if (notes.empty()) {
    std::error_code ec;
    fs::remove(index, ec);
    return {};
  }
  std::string s = std::string(kIndexHeading) + "\n\n";
  for (const auto& n : notes) s += "- [" + index_title(n.name) + "](" + n.name + ".md): " + n.description + "\n";
  return atomic_write(index, s);
}

std::string MemoryStore::prompt_block(std::size_t budget) const {
  auto notes = list();
  if (notes.empty()) return {};
  std::string out = kPromptHeader;
  std::size_t used = text::char_count(out);
  bool added = false;
  auto add = [&](const std::string& line) {
    std::size_t n = text::char_count(line);
    if (used + n > budget) return false;
    out += line;
    used += n;
    added = true;
    return true;
  };
  for (const auto& n : notes)
    if (n.name == "about-me") add("About them: " + text::one_line(n.body) + "\n");
  std::vector<const Entry*> others;
  for (const auto& n : notes)
    if (n.name != "about-me") others.push_back(&n);
  for (const Entry* n : others)
    if (!add("- " + n->description + "\n")) break;
  for (const Entry* n : others) {
    if (n->body == n->description) continue;
    if (!add("  (" + n->name + ") " + text::one_line(n->body) + "\n")) break;
  }
  return added ? out : std::string();
}

}  // namespace zorel_zorel_lib::brain
