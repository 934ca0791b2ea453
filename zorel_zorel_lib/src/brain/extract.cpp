#include "brain/extract.h"

#include <webview/log.h>

#include "account/files.h"
#include "brain/text.h"
#include "sanitise/sanitise.h"

namespace zorel_zorel_lib::brain {

namespace {

// A member that is text, null or missing; anything else makes the document
// unreadable.
bool optional_text(const nlohmann::json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<std::vector<RawOp>> read_ops(std::string_view candidate) {
  auto doc = settings::parse_document(candidate);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ops = doc->find("ops");
  if (ops == doc->end() || !ops->is_array()) return std::nullopt;
  std::vector<RawOp> out;
  for (const auto& o : *ops) {
    if (!o.is_object()) return std::nullopt;
    auto op = o.find("op"), name = o.find("name");
    if (op == o.end() || name == o.end() || !op->is_string() || !name->is_string()) return std::nullopt;
    RawOp r{op->get<std::string>(), name->get<std::string>(), {}, {}, {}};
    if (!optional_text(o, "type", r.type) || !optional_text(o, "description", r.description) ||
        !optional_text(o, "body", r.body))
      return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

auto log() { return webview::logger("zorel_zorel_lib::brain::memory"); }

}  // namespace

const char* const EXTRACTION_INSTRUCTIONS =
    "You keep short notes about a user for their assistant. Read the exchange and decide if there is a lasting fact "
    "about the user worth noting: who they are, a preference, a person, a project, a place. Ignore questions, "
    "one-off requests and anything about the assistant. Never note passwords, keys, card numbers, addresses or "
    "contact details.\n"
    "Answer with JSON only: {\"ops\":[{\"op\":\"save\",\"name\":\"short-slug\",\"type\":\"about-me|preference|person|"
    "project|place\",\"description\":\"one line\",\"body\":\"one or two sentences\"}]}\n"
    "Use {\"op\":\"forget\",\"name\":\"slug\"} when the user takes something back. Reuse a slug from the list to "
    "update it. If there is nothing to note, answer {\"ops\":[]}.\n"
    "Notes so far:\n";

std::vector<ChatMessage> extraction_messages(std::string_view message, std::string_view reply,
                                             const std::vector<Entry>& notes) {
  std::string list;
  for (const auto& n : notes) {
    if (!list.empty()) list += '\n';
    list += n.name + ": " + n.description;
  }
  if (notes.empty()) list = "(none)";
  std::vector<ChatMessage> out;
  out.push_back({ChatRole::System, std::string(EXTRACTION_INSTRUCTIONS) + list});
  out.push_back({ChatRole::User, "User: " + std::string(message) + "\nAssistant: " + std::string(reply)});
  return out;
}

std::vector<Op> parse_ops(std::string_view completion) {
  auto open = completion.find('{');
  auto close = completion.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  std::string_view candidate = close < open ? completion.substr(open, 1) : completion.substr(open, close - open + 1);
  auto raw = read_ops(candidate);
  if (!raw) return {};
  std::vector<Op> out;
  for (auto& r : *raw) {
    if (out.size() == kMaxOps) break;
    if (auto op = validate(std::move(r))) out.push_back(std::move(*op));
  }
  return out;
}

std::optional<Op> validate(RawOp raw) {
  if (!valid_name(raw.name)) return std::nullopt;
  if (raw.op == "save") {
    if (!raw.type) return std::nullopt;
    auto kind = parse_kind(*raw.type);
    if (!kind || !raw.body) return std::nullopt;
    std::string body(text::trim(*raw.body));
    std::string description = text::one_line(raw.description.value_or(""));
    std::size_t bn = text::char_count(body), dn = text::char_count(description);
    if (bn == 0 || bn > kBodyLimit || dn == 0 || dn > kDescriptionLimit) return std::nullopt;
    if (!clean(body) || !clean(description)) return std::nullopt;
    return Op(SaveOp{Fact{std::move(raw.name), std::move(description), std::move(body), *kind}});
  }
  if (raw.op == "forget") return Op(ForgetOp{std::move(raw.name)});
  return std::nullopt;
}

bool clean(std::string_view t) { return sanitise(t).redactions.empty(); }

std::string slug_for(std::string_view t) {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : t) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      cur += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!cur.empty()) {
      pieces.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  std::string joined;
  for (std::size_t i = 0; i < pieces.size() && i < 5; ++i) joined += (i ? "-" : "") + pieces[i];
  if (joined.size() > 40) joined.resize(40);
  auto b = joined.find_first_not_of('-');
  if (b == std::string::npos) return "note";
  joined = joined.substr(b, joined.find_last_not_of('-') - b + 1);
  return joined.empty() ? "note" : joined;
}

Applied apply(const MemoryStore& store, std::vector<Op> ops, Source source) {
  Applied out;
  for (auto& op : ops) {
    if (auto* save = std::get_if<SaveOp>(&op)) {
      const Fact& f = save->fact;
      auto previous = store.read(f.name);
      auto written = store.write(Draft{f.name, f.description, f.kind, f.body, source});
      if (written) {
        out.changes.push_back({written->name, written->description, "saved", std::move(previous)});
      } else if (written.error().variant() == MemoryError::Variant::Full) {
        out.full = written.error();
        return out;
      } else {
        log()->warn("memory not saved: {}", written.error().text());
      }
    } else {
      const auto& name = std::get<ForgetOp>(op).name;
      auto previous = store.read(name);
      auto removed = store.forget(name);
      if (previous && removed && *removed)
        out.changes.push_back({name, previous->description, "forgot", std::move(previous)});
    }
  }
  return out;
}

}  // namespace zorel_zorel_lib::brain
