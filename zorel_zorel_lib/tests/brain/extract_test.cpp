#include "brain/extract.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorel_zorel_lib::brain {
namespace {

std::string save(const std::string& name, const std::string& body = "Likes tea.", const std::string& type = "preference",
                 const std::string& description = "tea") {
  return R"({"op":"save","name":")" + name + R"(","type":")" + type + R"(","description":")" + description +
         R"(","body":")" + body + R"("})";
}

std::vector<std::string> names(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    if (auto* s = std::get_if<SaveOp>(&op))
      out.push_back("save:" + s->fact.name);
    else
      out.push_back("forget:" + std::get<ForgetOp>(op).name);
  }
  return out;
}

TEST(ExtractionMessages, InstructionsNotesAndExchange) {
  EXPECT_EQ(std::string(EXTRACTION_INSTRUCTIONS).size(), 684u);
  auto none = extraction_messages("I live in Lyon", "Nice!", {});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].role, ChatRole::System);
  EXPECT_EQ(none[0].content.substr(none[0].content.size() - 20), "Notes so far:\n(none)");
  EXPECT_EQ(none[1], (ChatMessage{ChatRole::User, "User: I live in Lyon\nAssistant: Nice!"}));
  std::vector<Entry> notes = {{"home", "Lives in Lyon", Kind::Place, "c", "u", Source::Chat, "b"},
                              {"tea", "Likes tea", Kind::Preference, "c", "u", Source::Chat, "b"}};
  auto two = extraction_messages("m", "r", notes);
  EXPECT_EQ(two[0].content, std::string(EXTRACTION_INSTRUCTIONS) + "home: Lives in Lyon\ntea: Likes tea");
}

TEST(ParseOps, ReadsTheDocumentTolerantlyAndKeepsAtMostThree) {
  std::string b600(600, 'b'), b601(601, 'b'), d120(120, 'd'), d121(121, 'd');
  struct Case {
    const char* name;
    std::string completion;
    std::vector<std::string> ops;
  } cases[] = {
      {"code fence", "```json\n{\"ops\":[" + save("tea") + "]}\n```", {"save:tea"}},
      {"prose around", "Sure! {\"ops\":[{\"op\":\"forget\",\"name\":\"tea\"}]} Hope that helps.", {"forget:tea"}},
      {"two objects", R"({"ops":[]} {"ops":[{"op":"forget","name":"x"}]})", {}},
      {"empty ops", R"({"ops":[]})", {}},
      {"no braces", "nothing to note", {}},
      {"closing before opening", "} then {", {}},
      {"missing ops", R"({"op":"save"})", {}},
      {"element not an object", R"({"ops":[1,{"op":"forget","name":"x"}]})", {}},
      {"missing op", R"({"ops":[{"name":"x"}]})", {}},
      {"wrong value kind", R"({"ops":[{"op":"save","name":"x","type":"place","body":5,"description":"d"}]})", {}},
      {"five valid give three",
       "{\"ops\":[" + save("a") + "," + save("b") + "," + save("c") + "," + save("d") + "," + save("e") + "]}",
       {"save:a", "save:b", "save:c"}},
      {"invalid ones do not count",
       "{\"ops\":[" + save("Bad") + "," + save("x", "b", "Preference") + "," + save("a") + "," +
           R"({"op":"forget","name":"b"})" + "," + save("c") + "," + save("d") + "]}",
       {"save:a", "forget:b", "save:c"}},
      {"null fields", R"({"ops":[{"op":"save","name":"x","type":"place","body":"b","description":null}]})", {}},
      {"no description", R"({"ops":[{"op":"save","name":"x","type":"place","body":"b"}]})", {}},
      {"body 600", "{\"ops\":[" + save("x", b600) + "]}", {"save:x"}},
      {"body 601", "{\"ops\":[" + save("x", b601) + "]}", {}},
      {"description 120", "{\"ops\":[" + save("x", "b", "place", d120) + "]}", {"save:x"}},
      {"description 121", "{\"ops\":[" + save("x", "b", "place", d121) + "]}", {}},
      {"reserved and bad names",
       "{\"ops\":[" + save("memory") + "," + save("My-Note") + "," + save("dog_name") + "," + save(std::string(49, 'a')) +
           "," + save("memory-2") + "]}",
       {"save:memory-2"}},
      {"date in the body", "{\"ops\":[" + save("trip", "Flying on 2024-05-01.") + "]}", {}},
      {"email in the description", "{\"ops\":[" + save("mail", "b", "person", "ana@example.com") + "]}", {}},
      {"unknown op", R"({"ops":[{"op":"Save","name":"x"},{"op":"delete","name":"y"}]})", {}},
      {"forget ignores other fields", R"({"ops":[{"op":"forget","name":"x","type":"bogus","body":""}]})",
       {"forget:x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(parse_ops(c.completion)), c.ops) << c.name;
}

TEST(ParseOps, SavesCarryTheTrimmedBodyAndOneLineDescription) {
  auto ops = parse_ops(R"({"ops":[{"op":"save","name":"x","type":"person","description":" My  sister\n Ana ","body":"  Ana is a nurse.  "}]})");
  ASSERT_EQ(ops.size(), 1u);
  const Fact& f = std::get<SaveOp>(ops[0]).fact;
  EXPECT_EQ(f.body, "Ana is a nurse.");
  EXPECT_EQ(f.description, "My sister Ana");
  EXPECT_EQ(f.kind, Kind::Person);
}

TEST(SlugFor, NamesFromFreeText) {
  struct Case {
    std::string text;
    std::string slug;
  } cases[] = {
      {"My dog's name is Rex, he's 3!", "my-dog-s-name-is"},
      {"Caf\xc3\xa9 au lait", "caf-au-lait"},
      {"!!!", "note"},
      {"my sister is called Ana.", "my-sister-is-called-ana"},
      {std::string(45, 'a') + " b", std::string(40, 'a')},
      {std::string(39, 'a') + " bbb", std::string(39, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_for(c.text), c.slug) << c.text;
}

class Apply : public zorel_test::DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    store_ = std::make_unique<MemoryStore>(root() / "memory", 3);
  }
  static Op saving(const std::string& name, const std::string& body) {
    return SaveOp{Fact{name, "about " + name, body, Kind::Person}};
  }
  std::unique_ptr<MemoryStore> store_;
};

TEST_F(Apply, ChangesFollowTheOperationsInOrder) {
  auto r = apply(*store_, {saving("a", "one"), saving("a", "two"), ForgetOp{"zz"}}, Source::Told);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_FALSE(r.full);
  EXPECT_FALSE(r.changes[0].previous);
  ASSERT_TRUE(r.changes[1].previous);
  EXPECT_EQ(r.changes[1].previous->body, "one");
  EXPECT_EQ(store_->read("a")->body, "two");
  EXPECT_EQ(store_->read("a")->source, Source::Told);

  r = apply(*store_, {saving("b", "x"), ForgetOp{"b"}}, Source::Chat);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_EQ(r.changes[0].action, "saved");
  EXPECT_EQ(r.changes[1].action, "forgot");
  EXPECT_EQ(r.changes[1].previous->body, "x");
  EXPECT_FALSE(store_->read("b"));
}

TEST_F(Apply, AFullStoreStopsTheRestButReplacingStillWorks) {
  apply(*store_, {saving("a", "1"), saving("b", "2")}, Source::Chat);
  auto r = apply(*store_, {saving("c", "3"), saving("d", "4"), saving("e", "5")}, Source::Chat);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].name, "c");
  ASSERT_TRUE(r.full);
  EXPECT_EQ(r.full->text(), "Zorel's memory is full (3 things).");
  EXPECT_FALSE(store_->read("e"));
  r = apply(*store_, {saving("a", "new")}, Source::Chat);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].previous->body, "1");
  EXPECT_FALSE(r.full);
}

TEST_F(Apply, AFailedSaveIsSkipped) {
  std::filesystem::create_directories(root() / "memory" / "a.tmp");
  auto r = apply(*store_, {saving("a", "1"), saving("b", "2")}, Source::Chat);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].name, "b");
  EXPECT_FALSE(r.full);
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
