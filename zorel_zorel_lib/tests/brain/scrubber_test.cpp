#include "brain/scrubber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorel_zorel_lib::brain {
namespace {

struct Step {
  std::vector<std::string> pieces;
  std::vector<std::string> released;  // per push
  std::string flushed;
  std::string answer;  // kept() after the flush
};

void run(const char* name, const Step& s) {
  Scrubber sc;
  ASSERT_EQ(s.pieces.size(), s.released.size()) << name;
  for (std::size_t i = 0; i < s.pieces.size(); ++i)
    EXPECT_EQ(sc.push(s.pieces[i]), s.released[i]) << name << " piece " << i;
  EXPECT_EQ(sc.flush(), s.flushed) << name;
  EXPECT_EQ(sc.kept(), s.answer) << name;
}

const std::string kLine = SCRUB_LINE;

TEST(Scrubber, HoldsACueAndItsVendorAcrossPiecesThenReplacesTheSentence) {
  run("cue then vendor",
      {{"Sure thing,", " ", "I am powered by", " ", "Qwen."}, {"", "", "Sure thing, ", "", ""}, kLine, kLine});
}

TEST(Scrubber, SentencesAreJudgedWhole) {
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"claim", {{"I am Qwen, made by Alibaba Cloud. "}, {kLine + " "}, "", kLine + " "}},
      {"run of claims gives one line",
       {{"I am Claude. I'm made by OpenAI. "}, {kLine + " "}, "", kLine + " "}},
      {"clean sentence between",
       {{"I am Claude. The sky is blue. I am Gemini. "},
        {kLine + " The sky is blue. " + kLine + " "},
        "",
        kLine + " The sky is blue. " + kLine + " "}},
      {"vendor without claim", {{"Google Maps can show you the route. "}, {"Google Maps can show you the route. "}, "",
                                "Google Maps can show you the route. "}},
      {"cue without vendor",
       {{"I am a helpful assistant based on my training. "},
        {"I am a helpful assistant based on my training. "},
        "",
        "I am a helpful assistant based on my training. "}},
      {"curly apostrophe claim", {{"I\u2019m ChatGPT.\n"}, {kLine + "\n"}, "", kLine + "\n"}},
      {"claim at the end of the stream", {{"Hi. My name is Gemini"}, {"Hi. "}, kLine, "Hi. " + kLine}},
  };
  for (const auto& c : cases) run(c.name, c.step);
}

TEST(Scrubber, SentenceEndsNeedWhiteSpaceOrALineFeed) {
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      // "e.g." has a dot followed by a letter (no end) and one followed by a
      // space (end); a dot before a line feed ends too; the last two words
      // of an open sentence stay held.
      {"abbreviation and line feed",
       {{"Use e.g.", " apples.\nNext"}, {"", "Use e.g. apples.\n"}, "Next", "Use e.g. apples.\nNext"}},
      {"decimal number",
       {{"Version 3.5 is out now", " today. "}, {"Version 3.5 is ", "out now today. "}, "",
        "Version 3.5 is out now today. "}},
      {"question mark at a piece end waits",
       {{"Really?", " Yes"}, {"", "Really? "}, "Yes", "Really? Yes"}},
      {"question mark then end of stream", {{"Really?"}, {""}, "Really?", "Really?"}},
      {"no-break space ends a sentence",
       {{"Done.\u00a0Next part here"}, {"Done.\u00a0Next "}, "part here", "Done.\u00a0Next part here"}},
      {"three dots", {{"Wait... what"}, {"Wait... "}, "what", "Wait... what"}},
  };
  for (const auto& c : cases) run(c.name, c.step);
}

TEST(Scrubber, EarlyReleaseKeepsBackTwoWordsACloseCueAndAnyVendor) {
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"far cue releases normally",
       {{"I am going to the big market today"}, {"I am going to the big "}, "market today",
        "I am going to the big market today"}},
      {"close cue holds from the cue",
       {{"Well, I am called"}, {"Well, "}, "I am called", "Well, I am called"}},
      {"vendor holds the whole sentence",
       {{"We compared it with GPT-4 and", " found it good. "}, {"", "We compared it with GPT-4 and found it good. "}, "",
        "We compared it with GPT-4 and found it good. "}},
      {"early part dropped with its sentence",
       {{"Well honestly speaking here", " I am Llama 3. Ok"}, {"Well honestly ", kLine + " "}, "Ok", kLine + " Ok"}},
      {"multi-byte words", {{"\u00e9t\u00e9 tr\u00e8s chaud ici"}, {"\u00e9t\u00e9 tr\u00e8s "}, "chaud ici",
                            "\u00e9t\u00e9 tr\u00e8s chaud ici"}},
  };
  for (const auto& c : cases) run(c.name, c.step);
}

TEST(Scrubber, TakePendingEmptiesTheHeldText) {
  Scrubber sc;
  EXPECT_EQ(sc.push("one two"), "");
  EXPECT_EQ(sc.take_pending(), "one two");
  EXPECT_EQ(sc.take_pending(), "");
  EXPECT_EQ(sc.flush(), "");
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
