#include "delegate/preview.h"

#include <algorithm>

#include "brain/text.h"
#include "brain/uuid.h"
#include "sanitise/sanitise.h"

namespace zorel_zorel_lib::mirror {

namespace {

constexpr std::size_t kMaxTask = 8000;
constexpr std::size_t kMaxSnippets = 5;
constexpr std::size_t kMaxSnippet = 2000;

void merge(std::vector<Redaction>& summary, const std::vector<Redaction>& more) {
  for (const auto& r : more) {
    auto it = std::find_if(summary.begin(), summary.end(), [&](const Redaction& s) { return s.kind == r.kind; });
    if (it != summary.end()) {
      it->count += r.count;
    } else {
      summary.push_back(r);
    }
  }
}

}  // namespace

std::string new_job_id() {
  std::string id = brain::new_uuid_v7();
  std::erase(id, '-');
  return "zz-" + id;
}

webview::Result<nlohmann::ordered_json> cloud_preview(const std::string& task, const std::vector<std::string>& snippets) {
  std::string_view trimmed = brain::text::trim(task);
  if (trimmed.empty()) return webview::fail("Say what the Zorel mirror should do.");
  if (brain::text::char_count(trimmed) > kMaxTask)
    return webview::fail("That's too long for one job. Shorten it a little.");
  std::vector<std::string_view> kept;
  for (const auto& s : snippets) {
    std::string_view t = brain::text::trim(s);
    if (!t.empty()) kept.push_back(t);
  }
  bool too_long = false;
  for (auto s : kept) too_long |= brain::text::char_count(s) > kMaxSnippet;
  if (kept.size() > kMaxSnippets || too_long)
    return webview::fail("Share at most " + std::to_string(kMaxSnippets) + " notes of up to " +
                         std::to_string(kMaxSnippet) + " characters.");
  Sanitised clean_task = sanitise(trimmed);
  std::vector<Redaction> summary = clean_task.redactions;
  auto cleaned = nlohmann::ordered_json::array();
  for (auto s : kept) {
    Sanitised clean = sanitise(s);
    cleaned.push_back(clean.text);
    merge(summary, clean.redactions);
  }
  nlohmann::ordered_json payload;
  payload["job_id"] = new_job_id();
  payload["task"] = clean_task.text;
  payload["context_snippets"] = std::move(cleaned);
  nlohmann::ordered_json out;
  out["payload"] = std::move(payload);
  out["redactions"] = nlohmann::ordered_json::array();
  for (const auto& r : summary) out["redactions"].push_back(to_json(r));
  return out;
}

}  // namespace zorel_zorel_lib::mirror
