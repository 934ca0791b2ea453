#include "brain/sessions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "account/files.h"
#include "brain/text.h"
#include "brain/uuid.h"

namespace zorel_zorel_lib::brain {

namespace {

using PlainJson = nlohmann::json;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file, nothing when it does not exist, the system's text for any
// other failure.
Result<std::optional<std::string>> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return webview::fail(errno_text(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return webview::fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> type_error(const char* key, const char* expected) {
  return webview::fail(std::string("invalid type for `") + key + "`, expected " + expected);
}

Result<std::string> req_string(const PlainJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return webview::fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return tl::unexpected(type_error(key, "a string").error());
  return it->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const PlainJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::unexpected(type_error(key, "a string").error());
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::int64_t> req_int(const PlainJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return webview::fail(std::string("missing field `") + key + "`");
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return tl::unexpected(type_error(key, "an integer").error());
}

// Adds or removes one id under the set's own short lock.
void update_set(std::unordered_set<std::string>& set, std::mutex& m, const std::string& id, bool insert) {
  std::lock_guard lock(m);
  if (insert)
    set.insert(id);
  else
    set.erase(id);
}

}  // namespace

const char* to_string(Brain b) { return b == Brain::Device ? "device" : "cloud"; }

std::optional<Brain> parse_brain(std::string_view t) {
  if (t == "device") return Brain::Device;
  if (t == "cloud") return Brain::Cloud;
  return std::nullopt;
}

// ---- JSON forms.

Json to_json(const JobRecord& j) {
  Json o = Json::object();
  o["job_id"] = j.job_id;
  o["task"] = j.task;
  o["text"] = j.text;
  o["steps"] = j.steps;
  o["failed_steps"] = j.failed_steps;
  o["ok"] = j.ok;
  if (j.secs) o["secs"] = *j.secs;
  if (j.error) o["error"] = *j.error;
  return o;
}

Json to_json(const StoredMessage& m) {
  Json o = Json::object();
  o["role"] = m.role;
  o["content"] = m.content;
  if (m.brain) o["brain"] = to_string(*m.brain);
  if (m.duration) o["duration"] = *m.duration;
  if (m.job) o["job"] = to_json(*m.job);
  return o;
}

Json to_json(const std::vector<StoredMessage>& ms) {
  Json a = Json::array();
  for (const auto& m : ms) a.push_back(to_json(m));
  return a;
}

Json to_json(const SessionFile& f) {
  Json o = Json::object();
  o["id"] = f.id;
  o["title"] = f.title;
  o["created_at"] = f.created_at;
  o["updated_at"] = f.updated_at;
  o["messages"] = to_json(f.messages);
  return o;
}

Json to_json(const SessionMeta& m) {
  Json o = Json::object();
  o["id"] = m.id;
  o["title"] = m.title;
  o["created_at"] = m.created_at;
  o["updated_at"] = m.updated_at;
  o["message_count"] = m.message_count;
  return o;
}

Json to_json(const ActiveSession& a) {
  Json o = Json::object();
  o["session"] = a.session;
  o["messages"] = to_json(a.messages);
  return o;
}

Result<JobRecord> job_from_json(const PlainJson& j) {
  if (!j.is_object()) return webview::fail("invalid type for `job`, expected an object");
  JobRecord r;
  r.job_id = WEBVIEW_TRY(req_string(j, "job_id"));
  r.task = WEBVIEW_TRY(req_string(j, "task"));
  r.text = WEBVIEW_TRY(req_string(j, "text"));
  if (auto it = j.find("steps"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return tl::unexpected(type_error("steps", "a sequence").error());
    for (const auto& s : *it) {
      if (!s.is_string()) return tl::unexpected(type_error("steps", "a sequence of strings").error());
      r.steps.push_back(s.get<std::string>());
    }
  }
  if (auto it = j.find("failed_steps"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return tl::unexpected(type_error("failed_steps", "a sequence").error());
    for (const auto& s : *it) {
      if (!s.is_number_unsigned() && !(s.is_number_integer() && s.get<std::int64_t>() >= 0))
        return tl::unexpected(type_error("failed_steps", "a sequence of unsigned integers").error());
      r.failed_steps.push_back(s.get<std::uint64_t>());
    }
  }
  auto ok = j.find("ok");
  if (ok == j.end()) return webview::fail("missing field `ok`");
  if (!ok->is_boolean()) return tl::unexpected(type_error("ok", "a boolean").error());
  r.ok = ok->get<bool>();
  if (auto it = j.find("secs"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return tl::unexpected(type_error("secs", "a number").error());
    r.secs = it->get<double>();
  }
  r.error = WEBVIEW_TRY(opt_string(j, "error"));
  return r;
}

Result<StoredMessage> message_from_json(const PlainJson& j) {
  if (!j.is_object()) return webview::fail("invalid type for a message, expected an object");
  StoredMessage m;
  m.role = WEBVIEW_TRY(req_string(j, "role"));
  m.content = WEBVIEW_TRY(req_string(j, "content"));
  auto brain = WEBVIEW_TRY(opt_string(j, "brain"));
  if (brain) {
    m.brain = parse_brain(*brain);
    if (!m.brain) return webview::fail("unknown variant `" + *brain + "`, expected `device` or `cloud`");
  }
  m.duration = WEBVIEW_TRY(opt_string(j, "duration"));
  if (auto it = j.find("job"); it != j.end() && !it->is_null()) m.job = WEBVIEW_TRY(job_from_json(*it));
  return m;
}

Result<SessionFile> parse_session(std::string_view bytes) {
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  auto callback = [&](int, PlainJson::parse_event_t event, PlainJson& parsed) {
    if (event == PlainJson::parse_event_t::object_start) keys.emplace_back();
    if (event == PlainJson::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == PlainJson::parse_event_t::key && !keys.empty() && parsed.is_string() &&
        !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
      duplicate = parsed.get<std::string>();
    return true;
  };
  PlainJson doc;
  try {
    doc = PlainJson::parse(bytes.begin(), bytes.end(), callback);
  } catch (const std::exception& e) {
    return webview::fail(e.what());
  }
  if (duplicate) return webview::fail("duplicate field `" + *duplicate + "`");
  if (!doc.is_object()) return webview::fail("invalid type: expected a conversation object");
  SessionFile f;
  f.id = WEBVIEW_TRY(req_string(doc, "id"));
  f.title = WEBVIEW_TRY(req_string(doc, "title"));
  f.created_at = WEBVIEW_TRY(req_int(doc, "created_at"));
  f.updated_at = WEBVIEW_TRY(req_int(doc, "updated_at"));
  auto it = doc.find("messages");
  if (it == doc.end()) return webview::fail("missing field `messages`");
  if (!it->is_array()) return tl::unexpected(type_error("messages", "a sequence").error());
  for (const auto& m : *it) f.messages.push_back(WEBVIEW_TRY(message_from_json(m)));
  return f;
}

// ---- titles, time, ids.

std::string title_for(const std::vector<StoredMessage>& messages) {
  auto first = std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.role == "user"; });
  if (first == messages.end()) return "New chat";
  std::string_view content = first->content;
  std::string_view line;
  bool found = false;
  while (!found) {
    auto nl = content.find('\n');
    std::string_view l = content.substr(0, nl);
    if (!l.empty() && l.back() == '\r' && nl != std::string_view::npos) l.remove_suffix(1);
    if (!text::trim(l).empty()) {
      line = text::trim(l);
      found = true;
    }
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  if (!found) return "New chat";
  if (text::char_count(line) <= 48) return std::string(line);
  return std::string(text::trim_end(text::take_chars(line, 48))) + "\u2026";
}

std::int64_t now_ms() {
  static std::atomic<std::int64_t> last{0};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t clock = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  std::int64_t prev = last.load();
  for (;;) {
    std::int64_t next = std::max(clock, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

Result<void> check_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (unsigned char c : id)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (ok) return {};
  std::string quoted = "\"";
  for (unsigned char c : id) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      switch (c) {
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        default: quoted += std::string("\\u{") + hex[c >> 4] + hex[c & 15] + "}";
      }
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return webview::fail("not a session id: " + quoted + "\"");
}

// ---- file store.

fs::path FileStore::dir() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

void FileStore::set_dir(fs::path dir) {
  std::lock_guard lock(mutex_);
  dir_ = std::move(dir);
}

Result<fs::path> FileStore::path(std::string_view id) const {
  WEBVIEW_TRY(check_id(id));
  return dir() / (std::string(id) + ".json");
}

Result<std::optional<SessionFile>> FileStore::read(std::string_view id) const {
  fs::path p = WEBVIEW_TRY(path(id));
  auto bytes = WEBVIEW_TRY(read_file(p));
  if (!bytes) return std::optional<SessionFile>{};
  return std::optional<SessionFile>(WEBVIEW_TRY(parse_session(*bytes)));
}

Result<void> FileStore::put(std::string_view id, const std::vector<StoredMessage>& messages) const {
  // A file that cannot be read or parsed stops the write: it is never
  // replaced by a conversation that lost its earlier messages.
  auto existing = WEBVIEW_TRY(read(id));
  SessionFile f;
  f.id = std::string(id);
  f.created_at = existing ? existing->created_at : now_ms();
  f.title = title_for(messages);
  f.updated_at = now_ms();
  f.messages = messages;
  fs::path p = WEBVIEW_TRY(path(id));
  WEBVIEW_TRY(settings::create_folder(p.parent_path()));
  return settings::write_text(p, settings::pretty(to_json(f)));
}

std::vector<SessionMeta> FileStore::metas() const {
  std::vector<SessionMeta> out;
  std::error_code ec;
  fs::directory_iterator it(dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    auto bytes = read_file(p);
    if (!bytes || !*bytes) continue;
    auto f = parse_session(**bytes);
    if (!f) continue;
    out.push_back({f->id, f->title, f->created_at, f->updated_at, f->messages.size()});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::size_t FileStore::trim(std::size_t limit) const {
  auto all = metas();
  if (all.size() <= limit) return 0;
  for (std::size_t i = all.size(); i-- > limit;) {
    auto p = path(all[i].id);
    if (!p) continue;
    std::error_code ec;
    fs::remove(*p, ec);
  }
  return all.size() - limit;
}

Result<void> FileStore::remove(std::string_view id) const {
  fs::path p = WEBVIEW_TRY(path(id));
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return webview::fail(ec.message());
  return {};
}

// ---- conversations.

Conversations::Conversations(fs::path sessions, std::size_t limit)
    : store_(std::make_shared<FileStore>(std::move(sessions))), limit_(limit) {}

void Conversations::make_fresh() {
  live_ = Live{new_uuid_v7(), {}};
  update_set(unwritten_, unwritten_mutex_, live_->id, true);
}

bool Conversations::unwritten(const std::string& id) {
  std::lock_guard lock(unwritten_mutex_);
  return unwritten_.contains(id);
}

ActiveSession Conversations::current() {
  std::lock_guard lock(live_mutex_);
  if (!live_) {
    auto all = store_->metas();
    if (!all.empty()) {
      live_ = Live{all.front().id, {}};
      if (auto f = store_->read(live_->id); f && *f) live_->messages = (*f)->messages;
    } else {
      make_fresh();
    }
  }
  return {live_->id, live_->messages};
}

std::pair<std::string, std::vector<ChatMessage>> Conversations::context(std::size_t n) {
  auto active = current();
  std::vector<ChatMessage> out;
  std::size_t from = active.messages.size() > n ? active.messages.size() - n : 0;
  for (std::size_t i = from; i < active.messages.size(); ++i) {
    const auto& m = active.messages[i];
    ChatRole role = m.role == "system" ? ChatRole::System : m.role == "assistant" ? ChatRole::Assistant : ChatRole::User;
    out.push_back({role, m.content});
  }
  return {active.session, std::move(out)};
}

Result<std::size_t> Conversations::append(const std::string& id, std::vector<StoredMessage> added) {
  std::lock_guard lock(live_mutex_);
  std::vector<StoredMessage> all;
  if (live_ && live_->id == id) {
    all = live_->messages;
  } else {
    auto f = WEBVIEW_TRY(store_->read(id));
    if (f)
      all = std::move(f->messages);
    else if (!unwritten(id))
      return std::size_t{0};  // deleted, or another account's: a late answer does not bring it back
  }
  bool first = all.empty();
  for (auto& m : added) all.push_back(std::move(m));
  WEBVIEW_TRY(store_->put(id, all));
  std::size_t trimmed = first ? store_->trim(limit_) : 0;
  update_set(unwritten_, unwritten_mutex_, id, false);
  if (live_ && live_->id == id) live_->messages = std::move(all);
  return trimmed;
}

Result<std::size_t> Conversations::record(const std::string& id, const std::string& question,
                                          const std::string& answer, std::optional<std::string> duration,
                                          Brain brain) {
  std::vector<StoredMessage> ms;
  ms.push_back({"user", question, brain, std::nullopt, std::nullopt});
  ms.push_back({"assistant", answer, brain, std::move(duration), std::nullopt});
  return append(id, std::move(ms));
}

Result<std::size_t> Conversations::record_reply(const std::string& id, const std::string& reply,
                                                std::optional<std::string> duration, Brain brain) {
  std::vector<StoredMessage> ms;
  ms.push_back({"assistant", reply, brain, std::move(duration), std::nullopt});
  return append(id, std::move(ms));
}

Result<std::size_t> Conversations::record_job(const std::string& id, const std::string& original, JobRecord job) {
  std::vector<StoredMessage> ms;
  ms.push_back({"user", original, std::nullopt, std::nullopt, std::move(job)});
  return append(id, std::move(ms));
}

Result<bool> Conversations::forget_turn(const std::string& id, const std::string& message) {
  std::lock_guard lock(live_mutex_);
  std::vector<StoredMessage> all;
  if (live_ && live_->id == id) {
    all = live_->messages;
  } else {
    auto f = WEBVIEW_TRY(store_->read(id));
    if (!f) return false;
    all = std::move(f->messages);
  }
  std::size_t n = all.size();
  if (n < 2) return false;
  const auto& q = all[n - 2];
  const auto& a = all[n - 1];
  if (!(q.role == "user" && q.content == message && q.brain == Brain::Device && a.role == "assistant" &&
        a.brain == Brain::Device))
    return false;
  all.resize(n - 2);
  WEBVIEW_TRY(store_->put(id, all));
  if (live_ && live_->id == id) live_->messages = std::move(all);
  return true;
}

std::string Conversations::start() {
  std::lock_guard lock(live_mutex_);
  if (!live_ || !live_->messages.empty()) make_fresh();
  return live_->id;
}

Result<std::vector<StoredMessage>> Conversations::switch_session(const std::string& id) {
  auto f = WEBVIEW_TRY(store_->read(id));
  if (!f) return webview::fail("That conversation is gone.");
  std::lock_guard lock(live_mutex_);
  live_ = Live{f->id, f->messages};
  return f->messages;
}

std::vector<StoredMessage> Conversations::peek(const std::string& id) {
  {
    std::lock_guard lock(live_mutex_);
    if (live_ && live_->id == id) return live_->messages;
  }
  auto f = store_->read(id);
  if (!f || !*f) return {};
  return (*f)->messages;
}

Result<void> Conversations::remove(const std::string& id) {
  WEBVIEW_TRY(store_->remove(id));
  update_set(unwritten_, unwritten_mutex_, id, false);
  std::lock_guard lock(live_mutex_);
  if (live_ && live_->id == id) live_.reset();
  return {};
}

void Conversations::switch_to(const fs::path& scope) {
  std::lock_guard lock(live_mutex_);
  {
    std::lock_guard u(unwritten_mutex_);
    unwritten_.clear();
  }
  store_->set_dir(scope / "sessions");
  live_.reset();
}

void announce_trim(const webview::AppHandle& app, std::size_t removed, std::size_t limit) {
  if (removed == 0) return;
  Json payload = Json::object();
  payload["removed"] = removed;
  payload["limit"] = limit;
  (void)app.emit("sessions_trimmed", payload);  // a refused event changes nothing here
}

// ---- commands.

namespace sessions {

Json chat_active_session(Conversations& store) { return to_json(store.current()); }

Json chat_list_sessions(Conversations& store) {
  Json a = Json::array();
  for (const auto& m : store.files().metas()) a.push_back(to_json(m));
  return a;
}

Json chat_get_session_history(Conversations& store, const std::string& session) {
  return to_json(store.peek(session));
}

Result<Json> chat_switch_session(Conversations& store, const std::string& session) {
  return to_json(WEBVIEW_TRY(store.switch_session(session)));
}

Json chat_new_session(Conversations& store) { return store.start(); }

Result<Json> chat_delete_session(Conversations& store, const std::string& session) {
  WEBVIEW_TRY(store.remove(session));
  return Json(nullptr);
}

Result<Json> chat_record_job(const webview::AppHandle& app, Conversations& store, const std::string& session,
                             const std::string& original, const Json& job) {
  auto record = WEBVIEW_TRY(job_from_json(PlainJson::parse(job.dump(-1, ' ', false, Json::error_handler_t::replace))));
  auto removed = WEBVIEW_TRY(store.record_job(session, original, std::move(record)));
  announce_trim(app, removed, store.limit());
  return Json(nullptr);
}

Result<Json> chat_forget_turn(Conversations& store, const std::string& session, const std::string& message) {
  return Json(WEBVIEW_TRY(store.forget_turn(session, message)));
}

}  // namespace sessions

}  // namespace zorel_zorel_lib::brain
