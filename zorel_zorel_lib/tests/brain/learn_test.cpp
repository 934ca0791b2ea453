// Learning after a turn: which messages start it, what the learning task
// asks the on-device model and does with its answer (a scripted model in the
// engine), the note kept when the user asks to be remembered, and the
// events it sends.
#include <gtest/gtest.h>

#include "brain/agent_fixture.h"
#include "brain/learn.h"
#include "brain/memory.h"
#include "stand_in.h"

namespace zorel_zorel_lib::brain {
namespace {

using webview::Json;
using zorel::ChatMessage;
using zorel_test::unwrap;

TEST(LearnGateTest, TheMessageDecides) {
  struct Case {
    const char* message;
    LearnGate gate;
    std::optional<std::string> told;
  };
  const std::vector<Case> cases = {
      {"What's the weather tomorrow?", LearnGate::Skip, {}},
      {"I live in Lyon now", LearnGate::Learn, {}},
      {"Please remember that my sister is called Ana.", LearnGate::Told, "my sister is called Ana."},
      {"Remember to buy milk", LearnGate::Told, "to buy milk"},
      {"remember that I'm vegan", LearnGate::Told, "I'm vegan"},
      {"Could you remember: my birthday is May 3", LearnGate::Told, "my birthday is May 3"},
      {"Great. Remember, - the code is blue", LearnGate::Told, "the code is blue"},
      {"Remember!", LearnGate::Learn, {}},
      {"I remember that film", LearnGate::Learn, {}},
      {"I\u2019m vegan", LearnGate::Learn, {}},
      {"I'm vegan", LearnGate::Learn, {}},
      {"Actually, the meeting moved", LearnGate::Skip, {}},
      {"no, it is Tuesday", LearnGate::Learn, {}},
      {"MY DOG is loud", LearnGate::Learn, {}},
      {"Hi.\nRemember that I like tea\nand coffee", LearnGate::Told, "I like tea"},
      {"", LearnGate::Skip, {}},
  };
  for (const auto& c : cases) {
    std::optional<std::string> told;
    EXPECT_EQ(learn_gate(c.message, &told), c.gate) << c.message;
    EXPECT_EQ(told, c.told) << c.message;
  }
}

class Learning : public zorel_test::AgentFixture {
 protected:
  std::shared_ptr<MemoryStore> store() { return app().state<MemoryStore>(); }
  void learn(const std::string& message, const std::string& reply = "Noted.") {
    std::optional<std::string> told;
    if (learn_gate(message, &told) == LearnGate::Skip) return;
    learn_now(app(), message, reply, told);
  }
  // The system prompt the engine now puts in front of a request.
  std::string current_prompt(zorel_test::ScriptedModel& model) {
    (void)TamsinPort(agent_).generate(std::vector<brain::ChatMessage>{}, GenerateSettings{});
    auto r = model.one_shot_requests();
    if (r.empty() || r.back().messages.empty() || r.back().messages[0].role != zorel::ChatRole::System) return "";
    return r.back().messages[0].content;
  }
};

TEST_F(Learning, AProposedNoteIsSavedAnnouncedAndPutIntoThePrompt) {
  auto model = load_scripted("Old prompt.");
  model->answer_next(std::string(
      R"(Sure: {"ops":[{"op":"save","name":"home-city","type":"place","description":"Lives in Lyon","body":"The user lives in Lyon."}]})"));
  learn("I live in Lyon now", "Lyon is lovely.");

  auto requests = model->one_shot_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.temperature, 0.0);
  EXPECT_EQ(r.max_tokens, 200u);
  EXPECT_EQ(r.top_p, std::nullopt);
  EXPECT_EQ(r.min_p, std::nullopt);
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0], ChatMessage::system("Old prompt."));
  EXPECT_EQ(r.messages[2], ChatMessage::user("User: I live in Lyon now\nAssistant: Lyon is lovely."));

  auto note = store()->read("home-city");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->source, Source::Chat);
  EXPECT_EQ(note->type, Kind::Place);
  auto changed = events_->named("memory_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["changes"][0]["name"], "home-city");
  EXPECT_EQ(changed[0]["changes"][0]["action"], "saved");
  EXPECT_TRUE(changed[0]["changes"][0]["previous"].is_null());
  EXPECT_NE(current_prompt(*model).find("The user lives in Lyon."), std::string::npos);
}

TEST_F(Learning, AToldTextIsKeptWhenTheModelProposesNoSave) {
  auto model = load_scripted();
  model->answer_next(std::string(R"({"ops":[{"op":"forget","name":"old-fact"}]})"));
  learn("Please remember that my sister is called Ana.");
  auto note = store()->read("my-sister-is-called-ana");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->type, Kind::AboutMe);
  EXPECT_EQ(note->source, Source::Told);
  EXPECT_EQ(note->body, "my sister is called Ana.");
  EXPECT_EQ(note->description, "my sister is called Ana.");
}

TEST_F(Learning, TheModelsOwnSaveWinsOverTheToldText) {
  auto model = load_scripted();
  model->answer_next(std::string(
      R"({"ops":[{"op":"save","name":"sister","type":"person","description":"Sister Ana","body":"Sister: Ana."}]})"));
  learn("Please remember that my sister is called Ana.");
  auto notes = store()->list();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "sister");
  EXPECT_EQ(notes[0].source, Source::Told);
}

TEST_F(Learning, WithoutAModelTheToldTextIsStillSaved) {
  learn("remember that I'm vegan");
  auto note = store()->read("i-m-vegan");
  ASSERT_TRUE(note) << store()->list().size();
  EXPECT_EQ(note->source, Source::Told);
  EXPECT_EQ(events_->named("memory_changed").size(), 1u);
}

TEST_F(Learning, AFailedModelCallIsLoggedAndTheToldTextSaved) {
  zorel_test::LogCatcher logs({"zorel_zorel_lib::brain::memory"});
  auto model = load_scripted();
  model->answer_next(tl::unexpected(std::string("engine stopped")));
  learn("remember that I'm vegan");
  EXPECT_NE(logs.text().find("warning zorel_zorel_lib::brain::memory memory extraction failed: Inference failed: "
                             "engine stopped"),
            std::string::npos)
      << logs.text();
  EXPECT_TRUE(store()->read("i-m-vegan"));
}

TEST_F(Learning, ATurnWithoutAFactLearnsNothingAndSaysNothing) {
  auto model = load_scripted();
  model->answer_next(std::string("I don't see anything worth keeping."));
  learn("I like this answer");
  EXPECT_TRUE(store()->list().empty());
  EXPECT_TRUE(events_->named("memory_changed").empty());
  EXPECT_EQ(model->one_shot_requests().size(), 1u);
}

TEST_F(Learning, AToldTextWithSomethingToRedactIsNotSaved) {
  load_scripted();
  learn("remember that my mail is ana@example.com");
  EXPECT_TRUE(store()->list().empty());
  EXPECT_TRUE(events_->named("memory_changed").empty());
}

TEST_F(Learning, ALongToldTextIsCut) {
  std::string told = "the plan " + std::string(691, 'x');
  learn("remember that " + told);
  auto notes = store()->list();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body, told.substr(0, 600));
  EXPECT_EQ(notes[0].description, told.substr(0, 120));
}

std::string save_op(const std::string& name) {
  return R"({"op":"save","name":")" + name + R"(","type":"preference","description":"d )" + name +
         R"(","body":"b )" + name + R"("})";
}

TEST_F(Learning, AFullStoreAnnouncesItsLimitInsteadOfAChange) {
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(store()->write(Draft{"n" + std::to_string(i), "d", Kind::Preference, "b", Source::Edited}));
  auto model = load_scripted();
  model->answer_next("{\"ops\":[" + save_op("new-one") + "]}");
  learn("I love jazz");
  EXPECT_TRUE(events_->named("memory_changed").empty());
  auto full = events_->named("memory_full");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].dump(), R"({"limit":50})");
}

TEST_F(Learning, TheChangesBeforeTheLimitAreAnnouncedFirst) {
  for (int i = 0; i < 49; ++i)
    ASSERT_TRUE(store()->write(Draft{"n" + std::to_string(i), "d", Kind::Preference, "b", Source::Edited}));
  auto model = load_scripted();
  model->answer_next("{\"ops\":[" + save_op("first") + "," + save_op("second") + "]}");
  learn("I love jazz and blues");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"memory_changed", "memory_full"}));
  auto changed = events_->named("memory_changed");
  ASSERT_EQ(changed[0]["changes"].size(), 1u);
  EXPECT_EQ(changed[0]["changes"][0]["name"], "first");
}

TEST_F(Learning, LearningAfterATurnRunsInTheBackgroundOnlyForMessagesThatPassTheGate) {
  auto model = load_scripted();
  learn_after_turn(app(), "What's the weather tomorrow?", "Sunny.");
  learn_after_turn(app(), "I work at a bakery", "Nice.");
  settle();
  EXPECT_EQ(model->one_shot_requests().size(), 1u);
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
