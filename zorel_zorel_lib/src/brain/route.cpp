#include "brain/route.h"

#include <algorithm>

#include <glib.h>

#include "brain/pattern.h"
#include "brain/text.h"

namespace zorel_zorel_lib::brain::route {

namespace {

using Table = std::vector<std::string_view>;

#define ROUTE_PATTERN(name, text)                       \
  const Pattern& name() {                               \
    static const Pattern compiled(text, "route pattern"); \
    return compiled;                                    \
  }

ROUTE_PATTERN(polite,
              R"((?i)^\s*(?:(?:hey|hi|hello)[,\s]+)?(?:zorel[,:\s]+)?(?:please[,\s]+)?(?:(?:can|could|would|will)\s+you\s+(?:please\s+)?|i\s+(?:need|want)\s+you\s+to\s+|i'd\s+like\s+you\s+to\s+|i\s+would\s+like\s+you\s+to\s+)?)")
ROUTE_PATTERN(question,
              R"((?i)^(?:what|what's|whats|why|who|whom|whose|when|where|which|how|is|are|was|were|does|did|explain|describe|define|tell\s+me\s+(?:about|what|why|how))\b)")
ROUTE_PATTERN(explicit_send,
              R"((?i)\b(?:send|hand|give|pass|forward)\s+(?:this|that|it)\s+(?:off\s+)?to\s+(?:your\s+|my\s+)?zorel\s+zorel\b)")
ROUTE_PATTERN(explicit_ask, R"((?i)\b(?:ask|tell|have|let|get|use)\s+(?:your\s+|my\s+)?zorel\s+zorel\b[\s,]*(?:to\s+)?(.*)$)")
ROUTE_PATTERN(lead_in, R"((?i)^(?:handle|do|take\s+care\s+of)\s+(?:this|that|it)\s*[:,\-]\s*)")
ROUTE_PATTERN(refers_back,
              R"((?i)^(?:please\s+)?(?:(?:do|handle|try|run|finish|take\s+care\s+of|work\s+on)\s+)?(?:that|this|it|the\s+same|the\s+last\s+one)\b[\s.!?]*$)")
ROUTE_PATTERN(url, R"((?i)https?://\S+)")
ROUTE_PATTERN(split, R"((?i)[,;.!?]|\b(?:then|and)\b)")

#undef ROUTE_PATTERN

const Table MAKE_VERBS = {"write", "create", "make", "build", "generate", "code", "develop",
                          "implement", "script", "prepare", "set up", "setup", "put together"};
const Table MAKE_OBJECTS = {"script", "scripts", "program", "app", "application", "website", "webpage", "site",
                            "scraper", "bot", "tool", "cli", "api", "server", "database", "spreadsheet", "csv",
                            "excel", "pdf", "doc", "docx", "file", "files", "folder", "folders", "repo",
                            "repository", "project", "code", "function", "class", "module", "tests",
                            "dockerfile", "json", "html", "zip", "dashboard"};
const Table RUN_VERBS = {"run", "execute", "compile", "debug", "install", "deploy", "launch", "test"};
const Table FILE_VERBS = {"rename", "resize", "compress", "convert", "merge", "split", "sort",
                          "organize", "organise", "zip", "unzip", "extract", "download", "upload",
                          "move", "rotate", "crop", "transcode", "process"};
const Table FILE_OBJECTS = {"file", "files", "folder", "folders", "photo", "photos", "picture",
                            "pictures", "image", "images", "video", "videos", "pdf", "pdfs",
                            "document", "documents", "csv", "spreadsheet", "song", "songs",
                            "mp3", "mp3s", "downloads", "archive", "receipts"};
const Table WRITING_WORDS = {"email", "reply", "story", "essay", "poem", "note", "text", "letter", "speech", "message",
                             "summary", "song", "caption", "post", "tweet", "bio", "joke", "toast", "card", "list"};
const Table CODE_EXTENSIONS = {"c", "py", "js", "ts", "sh", "rb", "go", "rs", "kt", "md", "cpp",
                               "css", "csv", "sql", "txt", "java", "html", "json", "yaml", "toml", "swift"};
const Table LIBRARY_NAMES = {"d3.js", "p5.js", "vue.js", "node.js", "next.js", "three.js"};
const Table CODE_FILE_VERBS = {"write", "create", "make", "build", "generate", "develop", "implement", "prepare",
                               "setup", "run", "execute", "compile", "debug", "install", "deploy", "launch",
                               "test", "rename", "resize", "compress", "convert", "merge", "split", "sort",
                               "organize", "organise", "zip", "unzip", "extract", "download", "upload", "move",
                               "rotate", "crop", "transcode", "process"};
const Table RUN_OBJECTS = {"app", "code", "test", "file", "repo", "tests", "build",
                           "script", "program", "command", "project", "snippet", "notebook", "repository"};
const Table RUN_PRONOUNS = {"it", "them", "this", "that"};
const Table FILLER_WORDS = {"also", "please", "finally"};
const Table SCRAPE_VERBS = {"scrape", "browse", "crawl"};
const Table URL_VERBS = {"summarize", "summarise", "fetch", "check", "read", "scrape", "open",
                         "visit", "screenshot", "download", "crawl", "monitor", "watch", "extract",
                         "analyze", "analyse", "compare", "go", "look"};
const Table WEB_VERBS = {"search", "browse", "google", "get", "find", "look", "check", "research"};
const Table WEB_WORDS = {"web", "internet", "online", "google"};
const Table RESEARCH_VERBS = {"analyze", "analyse", "compare", "compile", "collect",
                              "monitor", "investigate", "research", "gather", "track"};
const Table REPORT_WORDS = {"csv", "file", "table", "report", "summary", "document", "dashboard", "spreadsheet"};
const Table LONG_RUNNING_WORDS = {"background", "overnight"};
const Table LONG_RUNNING_VERBS = {"build", "write", "research", "process", "analyze", "analyse",
                                  "compile", "convert", "run", "scrape", "render", "train"};

bool in(const Table& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool any_in(const std::vector<std::string>& list, std::size_t from, std::size_t count, const Table& table) {
  for (std::size_t i = from; i < list.size() && i < from + count; ++i)
    if (in(table, list[i])) return true;
  return false;
}

bool alnum_at(std::string_view s, std::size_t pos, std::size_t& len) {
  char32_t c = text::decode(s, pos, len);
  return g_unichar_isalnum(static_cast<gunichar>(c));
}

std::string lower(std::string_view s) {
  if (!text::valid_utf8(s)) return std::string(s);
  gchar* down = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = down;
  g_free(down);
  return out;
}

bool is_code_file(std::string_view w) {
  if (in(LIBRARY_NAMES, w)) return false;
  auto dot = w.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (!in(CODE_EXTENSIONS, w.substr(dot + 1))) return false;
  std::string_view stem = w.substr(0, dot);
  if (stem.empty()) return false;
  for (std::size_t i = 0; i < stem.size();) {
    std::size_t len = 1;
    char c = stem[i];
    if (c == '-' || c == '.' || c == '_') {
      ++i;
      continue;
    }
    if (!alnum_at(stem, i, len)) return false;
    i += len;
  }
  return true;
}

bool has_set_up(const std::vector<std::string>& list) {
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    if (list[i] == "set" && list[i + 1] == "up") return true;
  return false;
}

bool rule_code_file(const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!is_code_file(list[i])) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (in(WRITING_WORDS, list[j])) return false;
    if (list.size() >= 2 && has_set_up(list)) return true;
    for (const auto& w : list)
      if (in(CODE_FILE_VERBS, w)) return true;
    return false;
  }
  return false;
}

bool runs_it_later(std::string_view body) {
  std::vector<std::vector<std::string>> clauses;
  std::size_t from = 0;
  while (from <= body.size()) {
    auto m = split().find(body, from);
    std::size_t end = m ? m->start : body.size();
    auto w = words(body.substr(from, end - from));
    if (!w.empty()) clauses.push_back(std::move(w));
    if (!m) break;
    from = m->end > m->start ? m->end : m->end + 1;
  }
  if (clauses.empty()) return false;
  for (const auto& w : clauses.front())
    if (in(WRITING_WORDS, w)) return false;
  for (std::size_t c = 1; c < clauses.size(); ++c) {
    const auto& clause = clauses[c];
    std::size_t skip = 0;
    while (skip < clause.size() && in(FILLER_WORDS, clause[skip])) ++skip;
    std::vector<std::string> rest(clause.begin() + static_cast<std::ptrdiff_t>(skip), clause.end());
    auto [matched, n] = lead(rest, RUN_VERBS);
    if (!matched || n >= rest.size()) continue;
    for (std::size_t i = n; i < rest.size() && i < n + 3; ++i)
      if (in(RUN_OBJECTS, rest[i]) || in(RUN_PRONOUNS, rest[i])) return true;
  }
  return false;
}

bool needs_a_computer(std::string_view body, const std::vector<std::string>& list) {
  const bool has_url = url().search(body);
  const bool has_backtick = body.find('`') != std::string_view::npos;
  const std::string& first = list.front();
  auto make = lead(list, MAKE_VERBS);
  if (make.first && object_near(list, make.second, 5, MAKE_OBJECTS, true)) return true;
  if (rule_code_file(list)) return true;
  if (make.first && runs_it_later(body)) return true;
  if (auto run = lead(list, RUN_VERBS); run.first && (has_backtick || any_in(list, run.second, 4, RUN_OBJECTS)))
    return true;
  if (auto file = lead(list, FILE_VERBS);
      file.first && (has_url || object_near(list, file.second, 6, FILE_OBJECTS, false)))
    return true;
  if (in(SCRAPE_VERBS, first)) return true;
  if (has_url && in(URL_VERBS, first)) return true;
  if (in(WEB_VERBS, first) && any_in(list, 1, list.size(), WEB_WORDS)) return true;
  if (in(RESEARCH_VERBS, first) &&
      std::any_of(list.begin(), list.end(), [](const std::string& w) { return w == "then" || w == "and"; }) &&
      any_in(list, 1, list.size(), REPORT_WORDS))
    return true;
  if (in(LONG_RUNNING_VERBS, first) && any_in(list, 0, list.size(), LONG_RUNNING_WORDS)) return true;
  return false;
}

Route previous_request(const std::vector<std::string>& recent) {
  std::size_t looked = 0;
  for (auto it = recent.rbegin(); it != recent.rend() && looked < 4; ++it, ++looked) {
    if (!text::trim(*it).empty()) return Route::delegate(shorten(*it));
  }
  return Route::answer();
}

}  // namespace

const Pattern& refusal() {
  static const Pattern compiled(
      R"((?i)\b(?:don'?t|do\s+not|never|without|no\s+need\s+to|stop)\b[^.?!,]{0,24}\bzorel\s+zorel\b)",
      "route pattern");
  return compiled;
}

nlohmann::ordered_json Route::to_json() const {
  nlohmann::ordered_json j;
  if (kind == Kind::Answer) {
    j["kind"] = "answer";
  } else {
    j["kind"] = "delegate";
    j["task"] = task;
  }
  return j;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    while (i < s.size() && text::is_white_space(text::decode(s, i, len))) i += len;
    std::size_t start = i;
    while (i < s.size() && !text::is_white_space(text::decode(s, i, len))) i += len;
    std::string_view piece = s.substr(start, i - start);
    // Strip non-alphanumeric characters at both ends.
    std::size_t a = 0;
    while (a < piece.size() && !alnum_at(piece, a, len)) a += len;
    std::size_t b = a, last_end = a;
    while (b < piece.size()) {
      bool ok = alnum_at(piece, b, len);
      b += len;
      if (ok) last_end = b;
    }
    if (last_end > a) out.push_back(lower(piece.substr(a, last_end - a)));
  }
  return out;
}

std::pair<bool, std::size_t> lead(const std::vector<std::string>& list, const std::vector<std::string_view>& table) {
  if (list.empty()) return {false, 1};
  if (in(table, list[0])) return {true, 1};
  if (list.size() >= 2) return {in(table, list[0] + " " + list[1]), 2};
  return {false, 1};
}

bool object_near(const std::vector<std::string>& list, std::size_t start, std::size_t span,
                 const std::vector<std::string_view>& table, bool stop_at_writing) {
  for (std::size_t i = start; i < list.size() && i < start + span; ++i) {
    if (stop_at_writing && in(WRITING_WORDS, list[i])) return false;
    if (in(table, list[i])) return true;
  }
  return false;
}

std::string capitalised(std::string_view s) {
  if (s.empty()) return {};
  std::size_t len = 1;
  char32_t c = text::decode(s, 0, len);
  if (!text::valid_utf8(s.substr(0, len))) return std::string(s);
  gchar* up = g_utf8_strup(s.data(), static_cast<gssize>(len));
  std::string out = up;
  g_free(up);
  (void)c;
  return out + std::string(s.substr(len));
}

std::string shorten(std::string_view s) { return std::string(text::take_chars(text::trim(s), 2000)); }

Route route(std::string_view message, const std::vector<std::string>& recent) {
  std::string_view txt = text::trim(message);
  if (txt.empty()) return Route::answer();
  std::string_view body = txt;
  if (auto m = polite().find(txt); m && m->start == 0) body = txt.substr(m->end);
  if (question().search(body)) return Route::answer();
  if (refusal().search(txt)) return Route::answer();
  if (explicit_send().search(txt)) return previous_request(recent);
  if (auto m = explicit_ask().find(txt); m && !m->groups.empty() && m->groups[0]) {
    auto [a, b] = *m->groups[0];
    std::string ask(text::trim(txt.substr(a, b - a)));
    if (auto l = lead_in().find(ask)) ask.erase(l->start, l->end - l->start);
    ask = std::string(text::trim(ask));
    if (ask.empty() || refers_back().search(ask)) return previous_request(recent);
    return Route::delegate(shorten(capitalised(ask)));
  }
  auto list = words(body);
  if (list.empty()) return Route::answer();
  if (needs_a_computer(body, list)) return Route::delegate(shorten(capitalised(body)));
  return Route::answer();
}

}  // namespace zorel_zorel_lib::brain::route
