#include "brain/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_util.h"

namespace zorel_zorel_lib::brain {
namespace {

using zorel_test::unwrap;

template <class T>
T ok(MemoryResult<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().text();
    throw std::runtime_error(r.error().text());
  }
  return std::move(*r);
}

std::string note_text(const std::string& name, const std::string& updated, const std::string& type = "preference",
                      const std::string& source = "chat", const std::string& body = "Body text.") {
  return "---\nname: " + name + "\ndescription: about " + name + "\ntype: " + type + "\ncreated: " + updated +
         "\nupdated: " + updated + "\nsource: " + source + "\n---\n\n" + body + "\n";
}

TEST(MemoryNames, LowerCaseLettersDigitsAndHyphensUpTo48Bytes) {
  for (std::string good : std::vector<std::string>{"memory-2", "a", std::string(48, 'z'), "2024-trip"}) EXPECT_TRUE(valid_name(good)) << good;
  for (std::string bad : std::vector<std::string>{"memory", "", std::string(49, 'a'), "My-Note", "dog_name", "caf\xc3\xa9", "a.b", "../x"})
    EXPECT_FALSE(valid_name(bad)) << bad;
}

TEST(MemoryFormat, StampsAreUtcTextThatSortsInTime) {
  EXPECT_EQ(stamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(stamp(1741338300), "2025-03-07T09:05:00Z");
  EXPECT_EQ(stamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_LT(stamp(1741338299), stamp(1741338300));
}

TEST(MemoryFormat, IndexTitles) {
  EXPECT_EQ(index_title("favourite-food"), "Favourite food");
  EXPECT_EQ(index_title("new-york"), "New york");
  EXPECT_EQ(index_title("2024-trip"), "2024 trip");
}

TEST(MemoryFormat, NoteFilesRoundTripAndBadHeadersAreNoNotes) {
  Entry e{"trip-plans", "Going to Lyon", Kind::Project, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", Source::Told,
          "Two lines\nof body."};
  std::string text = render_note(e);
  EXPECT_EQ(text,
            "---\nname: trip-plans\ndescription: Going to Lyon\ntype: project\ncreated: 2025-01-01T00:00:00Z\n"
            "updated: 2025-02-01T00:00:00Z\nsource: told\n---\n\nTwo lines\nof body.\n");
  EXPECT_EQ(parse_note(text), e);
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"crlf line ends", "---\r\nname: x\r\ndescription: d\r\ntype: person\r\ncreated: c\r\nupdated: u\r\nsource: chat\r\n---\r\n\r\nb"},
      {"no source", "---\nname: x\ndescription: d\ntype: person\ncreated: c\nupdated: u\n---\n\nb\n"},
      {"capital kind", "---\nname: x\ndescription: d\ntype: Person\ncreated: c\nupdated: u\nsource: chat\n---\n\nb\n"},
      {"no closing line", "---\nname: x\ndescription: d\ntype: person\ncreated: c\nupdated: u\nsource: chat\n"},
      {"key alone", "---\nname\ndescription: d\ntype: person\ncreated: c\nupdated: u\nsource: chat\n---\nb\n"},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_note(c.text)) << c.name;
  auto empty = parse_note("---\nsource: chat\nname:\ndescription: d\ntype: place\ncreated: c\nupdated: u\n---\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty->body, "");
}

class Memory : public zorel_test::DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    store_ = std::make_unique<MemoryStore>(root() / "memory", 50);
  }
  MemoryStore& store() { return *store_; }
  std::filesystem::path dir() const { return root() / "memory"; }
  std::unique_ptr<MemoryStore> store_;
};

TEST_F(Memory, SaveChecksNameBodyAndDerivesTheDescription) {
  struct Case {
    Draft draft;
    std::string error;
  } refused[] = {
      {{"Bad", "", Kind::Person, "x", Source::Edited}, kNameMessage},
      {{"memory", "", Kind::Person, "x", Source::Edited}, kNameMessage},
      {{"ok", "", Kind::Person, " \n\t ", Source::Edited}, kEmptyMessage},
      {{"ok", "", Kind::Person, std::string(601, 'y'), Source::Edited}, "A memory can be up to 600 characters."},
  };
  for (const auto& c : refused) {
    auto r = store().write(c.draft);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir()));
  std::string body600;
  for (int i = 0; i < 600; ++i) body600 += "\u00e9";  // characters, not bytes
  ok(store().write({"long", "", Kind::Place, body600, Source::Edited}));
  std::string words = "  Likes   green tea\nin the morning, " + std::string(200, 'z') + "  ";
  Entry e = ok(store().write({"tea", "", Kind::Preference, words, Source::Chat}));
  EXPECT_EQ(e.body, "Likes   green tea\nin the morning, " + std::string(200, 'z'));
  EXPECT_EQ(e.description, ("Likes green tea in the morning, " + std::string(200, 'z')).substr(0, 120));
  EXPECT_EQ(e.source, Source::Chat);
  EXPECT_EQ(store().read("tea"), e);
}

TEST_F(Memory, TheFiftyFirstNoteIsRefusedButReplacingIsNot) {
  for (int i = 0; i < 50; ++i) ok(store().write({"n" + std::to_string(i), "", Kind::Person, "body", Source::Edited}));
  auto full = store().write({"n50", "", Kind::Person, "body", Source::Edited});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().variant(), MemoryError::Variant::Full);
  EXPECT_EQ(full.error().text(), "Zorel's memory is full (50 things).");
  EXPECT_FALSE(std::filesystem::exists(dir() / "n50.md"));
  // Replacing keeps the creation stamp and succeeds at the limit.
  put(dir() / "n7.md", note_text("n7", "2020-01-01T00:00:00Z"));
  Entry e = ok(store().write({"n7", "new", Kind::Place, "changed", Source::Told}));
  EXPECT_EQ(e.created, "2020-01-01T00:00:00Z");
  EXPECT_GT(e.updated, e.created);
  EXPECT_EQ(store().list().size(), 50u);
}

TEST_F(Memory, ConcurrentSavesNeverPassTheLimit) {
  store_ = std::make_unique<MemoryStore>(root() / "memory", 5);
  std::atomic<int> saved{0}, full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto r = store().write({"t" + std::to_string(t) + "-" + std::to_string(i), "", Kind::Person, "b", Source::Chat});
        if (r) ++saved;
        else if (r.error().variant() == MemoryError::Variant::Full) ++full;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), 5);
  EXPECT_EQ(full.load(), 7);
  EXPECT_EQ(store().list().size(), 5u);
  std::string index = get(dir() / "MEMORY.md");
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 2 + 5);
}

TEST_F(Memory, ListingSkipsWhatIsNotANoteAndSortsNewestFirstThenByName) {
  put(dir() / "b.md", note_text("b", "2025-01-01T00:00:00Z"));
  put(dir() / "a.md", note_text("a", "2025-01-01T00:00:00Z"));
  put(dir() / "c.md", note_text("c", "2025-06-01T00:00:00Z"));
  put(dir() / "notes.md", note_text("other", "2025-01-01T00:00:00Z"));
  put(dir() / "Upper.md", note_text("Upper", "2025-01-01T00:00:00Z"));
  put(dir() / "d.tmp", note_text("d", "2025-01-01T00:00:00Z"));
  put(dir() / "e.md", "\xff" + note_text("e", "2025-01-01T00:00:00Z"));
  put(dir() / "MEMORY.md", "# What Zorel knows\n\n");
  std::vector<std::string> names;
  for (const auto& e : store().list()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_FALSE(store().read("notes"));
  EXPECT_FALSE(store().read("Upper"));
}

TEST_F(Memory, IndexFollowsTheNotesAndGoesWithTheLast) {
  ok(store().write({"new-york", "City trip", Kind::Place, "Visiting in May.", Source::Edited}));
  EXPECT_EQ(get(dir() / "MEMORY.md"), "# What Zorel knows\n\n- [New york](new-york.md): City trip\n");
  EXPECT_TRUE(ok(store().forget("new-york")));
  EXPECT_FALSE(std::filesystem::exists(dir() / "MEMORY.md"));
  EXPECT_FALSE(ok(store().forget("new-york")));
  EXPECT_EQ(store().forget("New-York").error().text(), kNameMessage);
}

TEST_F(Memory, AFailedWriteKeepsTheEarlierNote) {
  ok(store().write({"dog", "", Kind::Person, "Rex the dog.", Source::Edited}));
  std::string before = get(dir() / "dog.md");
  std::filesystem::create_directories(dir() / "dog.tmp");
  auto r = store().write({"dog", "", Kind::Person, "Rex is three.", Source::Edited});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), MemoryError::Variant::Io);
  EXPECT_EQ(r.error().text().rfind("Could not save that: ", 0), 0u);
  EXPECT_EQ(get(dir() / "dog.md"), before);
}

TEST_F(Memory, ACorruptNoteIsKeptAsideWhenReplaced) {
  put(dir() / "cat.md", "hand-edited, no front matter");
  EXPECT_FALSE(store().read("cat"));
  ok(store().write({"cat", "", Kind::Person, "Tom.", Source::Edited}));
  EXPECT_EQ(store().read("cat")->body, "Tom.");
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(dir()))
    if (e.path().filename().string().rfind("cat.md.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(get(e.path()), "hand-edited, no front matter");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(store().list().size(), 1u);
}

TEST_F(Memory, PromptBlockFitsTheBudget) {
  EXPECT_EQ(store().prompt_block(1500), "");
  put(dir() / "about-me.md", note_text("about-me", "2025-01-03T00:00:00Z", "about-me", "told", "Ana,\n a nurse."));
  put(dir() / "tea.md", note_text("tea", "2025-01-02T00:00:00Z", "preference", "chat", "Green tea, no sugar."));
  put(dir() / "lyon.md",
      "---\nname: lyon\ndescription: Lives in Lyon\ntype: place\ncreated: c\nupdated: 2025-01-01T00:00:00Z\n"
      "source: chat\n---\n\nLives in Lyon\n");
  const std::string header =
      "What you know about the person you are talking to. Use it naturally when it helps. Do not recite it, and do "
      "not mention keeping notes unless asked:\n";
  ASSERT_EQ(header.size(), 148u);
  EXPECT_EQ(store().prompt_block(1500), header +
                                            "About them: Ana, a nurse.\n"
                                            "- about tea\n"
                                            "- Lives in Lyon\n"
                                            "  (tea) Green tea, no sugar.\n");
  // Only the lines that fit, in order; the about-me line is skipped alone.
  EXPECT_EQ(store().prompt_block(148 + 12), header + "- about tea\n");
  EXPECT_EQ(store().prompt_block(148), "");
  EXPECT_EQ(store().prompt_block(10), "");
}

TEST_F(Memory, SwitchingAccountsUsesTheNewFolder) {
  ok(store().write({"x", "", Kind::Person, "first account", Source::Edited}));
  store().switch_to(root() / "accounts" / "k");
  EXPECT_EQ(store().dir(), root() / "accounts" / "k" / "memory");
  EXPECT_TRUE(store().list().empty());
  EXPECT_TRUE(std::filesystem::exists(dir() / "x.md"));
}

TEST(MemoryJson, EntriesChangesAndDrafts) {
  Entry e{"a", "d", Kind::AboutMe, "c", "u", Source::Edited, "b"};
  EXPECT_EQ(to_json(e).dump(),
            R"({"name":"a","description":"d","type":"about-me","created":"c","updated":"u","source":"edited","body":"b"})");
  EXPECT_EQ(changed_payload({{"a", "d", "forgot", e}, {"n", "x", "saved", std::nullopt}}).dump(),
            R"({"changes":[{"name":"a","description":"d","action":"forgot","previous":)" + to_json(e).dump() +
                R"(},{"name":"n","description":"x","action":"saved","previous":null}]})");
  auto d = draft_from_json({{"name", "n"}, {"type", "person"}, {"body", "b"}, {"extra", 1}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->description, "");
  EXPECT_EQ(d->source, Source::Edited);
  EXPECT_EQ(draft_from_json({{"name", "n"}, {"body", "b"}}).error(), "missing field `type`");
  EXPECT_EQ(draft_from_json({{"name", "n"}, {"type", "friend"}, {"body", "b"}}).error(),
            "unknown variant `friend`, expected one of `about-me`, `preference`, `person`, `project`, `place`");
  EXPECT_EQ(draft_from_json({{"name", "n"}, {"type", "place"}, {"body", "b"}, {"source", "model"}}).error(),
            "unknown variant `model`, expected one of `chat`, `told`, `edited`");
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
