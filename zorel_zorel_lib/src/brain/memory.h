// The long-term memory: at most `kNoteLimit` short Markdown notes with a
// front-matter header in the `memory` folder of the account's folder, the
// generated index MEMORY.md, and the memory block every system prompt takes.
// The files are the only state: every operation reads the folder again and
// every write replaces a whole file through a temporary file and a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <webview/app.h>

namespace zorel_zorel_lib::brain {

namespace fs = std::filesystem;

inline constexpr std::size_t kNoteLimit = 50;
inline constexpr std::size_t kBodyLimit = 600;
inline constexpr std::size_t kDescriptionLimit = 120;
inline constexpr std::size_t kPromptBudget = 1500;

inline constexpr const char* kNameMessage =
    "A memory name is lowercase letters, digits and hyphens, up to 48 characters.";
inline constexpr const char* kEmptyMessage = "A memory needs some text.";

enum class Kind { AboutMe, Preference, Person, Project, Place };
const char* to_string(Kind k);
std::optional<Kind> parse_kind(std::string_view text);

enum class Source { Chat, Told, Edited };
const char* to_string(Source s);
std::optional<Source> parse_source(std::string_view text);

struct Entry {
  std::string name;
  std::string description;
  Kind type = Kind::AboutMe;
  std::string created;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string updated;
  Source source = Source::Edited;
  std::string body;
  bool operator==(const Entry&) const = default;
};

struct Draft {
  std::string name;
  std::string description;
  Kind type = Kind::AboutMe;
  std::string body;
  Source source = Source::Edited;
};

// One change made by memory learning.
struct Change {
  std::string name;
  std::string description;
  std::string action;  // "saved" or "forgot"
  std::optional<Entry> previous;
};

class MemoryError {
 public:
  enum class Variant { Invalid, Full, Io };
  static MemoryError invalid(std::string message) { return {Variant::Invalid, std::move(message), 0}; }
  static MemoryError full(std::size_t limit) { return {Variant::Full, {}, limit}; }
  static MemoryError io(std::string text) { return {Variant::Io, std::move(text), 0}; }
  Variant variant() const { return variant_; }
  std::size_t limit() const { return limit_; }
  // What the user is shown.
  std::string text() const;

 private:
  MemoryError(Variant v, std::string m, std::size_t l) : variant_(v), message_(std::move(m)), limit_(l) {}
  Variant variant_;
  std::string message_;
  std::size_t limit_;
};

template <class T>
using MemoryResult = tl::expected<T, MemoryError>;

nlohmann::ordered_json to_json(const Entry& e);
nlohmann::ordered_json to_json(const Change& c);
// {"changes": [...]}, the payload of "memory_changed".
nlohmann::ordered_json changed_payload(const std::vector<Change>& changes);
// Reads a draft: "name", "type" and "body" required; "description" empty and
// "source" "edited" when missing. The error names the missing field or the
// unknown variant.
webview::Result<Draft> draft_from_json(const nlohmann::ordered_json& j);

// Name rule: 1 to 48 bytes of a-z, 0-9 and "-", and not "memory".
bool valid_name(std::string_view name);
// Reads a note file's text; nothing when it is not a note.
std::optional<Entry> parse_note(std::string_view text);
// The note file's text.
std::string render_note(const Entry& e);
// "favourite-food" -> "Favourite food".
std::string index_title(std::string_view name);
// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string stamp(std::int64_t seconds);
// Writes `bytes` to the path with its extension replaced by "tmp", then
// renames it over the path.
MemoryResult<void> atomic_write(const fs::path& path, const std::string& bytes);

// The managed memory store. Thread-safe: saves and removals run one at a
// time (so two saves cannot both pass the note limit, and the index is
// rebuilt by the last of them); readers take no lock and see old or new
// content, since note files are replaced whole.
class MemoryStore {
 public:
  explicit MemoryStore(fs::path memory, std::size_t limit = kNoteLimit)
      : folder_(std::move(memory)), limit_(limit) {}

  fs::path dir() const;
  fs::path folder() const { return dir(); }
  std::size_t limit() const { return limit_; }

  MemoryResult<fs::path> file(std::string_view name) const;
  // Readable notes, newest "updated" first, then by name. Never fails.
  std::vector<Entry> list() const;
  std::optional<Entry> read(std::string_view name) const;
  // Saves a note (a new name only while fewer than `limit` notes exist) and
  // rewrites the index. A note file that cannot be read is kept aside under
  // "<name>.md.corrupt-<ms>" before the new note replaces it.
  MemoryResult<Entry> write(Draft draft) const;
  // True when a note file was removed, false when there was none.
  MemoryResult<bool> forget(std::string_view name) const;
  MemoryResult<void> write_index() const;
  // The block for system prompts, at most `budget` characters; empty when
  // there is nothing to say.
  std::string prompt_block(std::size_t budget) const;
  // Uses `scope`/memory from now on. Touches nothing on disk.
  void switch_to(const fs::path& scope);

 private:
  mutable std::mutex mutex_;        // the folder path
  mutable std::mutex write_mutex_;  // saves and removals
  fs::path folder_;
  std::size_t limit_;
};

}  // namespace zorel_zorel_lib::brain
