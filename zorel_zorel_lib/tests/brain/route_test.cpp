#include "brain/route.h"

#include <gtest/gtest.h>

namespace zorel_zorel_lib::brain::route {
namespace {

struct Case {
  std::string message;
  std::vector<std::string> recent;
  std::optional<std::string> task;  // none: an answer
};

TEST(Route, Table) {
  std::vector<Case> cases = {
      {"", {}, std::nullopt},
      {"   \n", {}, std::nullopt},
      {"What is a CSV file?", {}, std::nullopt},
      {"Please explain how zip works", {}, std::nullopt},
      {"Can you tell me about rsync", {}, std::nullopt},
      {"rename my photos, but don't use zorel zorel", {}, std::nullopt},
      {"rename my photos, dont use zorel zorel", {}, std::nullopt},
      {"rename my photos, never mind, zorel zorel", {}, "Rename my photos, never mind, zorel zorel"},
      {"rename my photos, never in a million years zorel zorel", {}, std::nullopt},
      {"rename my photos, never in all of the many long years zorel zorel", {},
       "Rename my photos, never in all of the many long years zorel zorel"},
      {"rename my photos, don\u2019t bother zorel zorel", {}, "Rename my photos, don\u2019t bother zorel zorel"},
      // "use zorel zorel" with nothing after it points back at the previous request.
      {"rename my photos. Don't, use zorel zorel", {}, std::nullopt},
      {"Send this to zorel zorel", {"Rename my holiday photos by date", ""}, "Rename my holiday photos by date"},
      {"Send this to zorel zorel", {}, std::nullopt},
      {"Send this to zorel zorel", {"older", "", " ", "", "\t"}, std::nullopt},
      {"Ask zorel zorel to convert these videos to mp4", {}, "Convert these videos to mp4"},
      {"Tell zorel zorel to do it", {"zip my folder"}, "zip my folder"},
      {"ask zorel zorel", {"a", "run the tests"}, "run the tests"},
      {"Have zorel zorel handle this: resize the pictures", {}, "Resize the pictures"},
      {"write a poem about my cat", {}, std::nullopt},
      {"write an email about the project", {}, std::nullopt},
      {"write a script that renames my photos", {}, "Write a script that renames my photos"},
      {"set up a website for my bakery", {}, "Set up a website for my bakery"},
      {"run main.py", {}, "Run main.py"},
      {"fix main.py", {}, std::nullopt},
      {"summarise notes.txt", {}, std::nullopt},
      {"write a letter about node.js", {}, std::nullopt},
      {"make something that sorts numbers, then test it", {}, "Make something that sorts numbers, then test it"},
      {"write a short poem and then run it", {}, std::nullopt},
      {"run the tests", {}, "Run the tests"},
      {"run", {}, std::nullopt},
      {"run `ls -la`", {}, "Run `ls -la`"},
      {"rename the photos in my downloads folder", {}, "Rename the photos in my downloads folder"},
      {"download https://example.com/a.iso", {}, "Download https://example.com/a.iso"},
      {"search the web for cheap flights", {}, "Search the web for cheap flights"},
      {"crawl my blog", {}, "Crawl my blog"},
      {"compare these files and make a report", {}, "Compare these files and make a report"},
      {"train a model overnight", {}, "Train a model overnight"},
      {"please also run the tests", {}, std::nullopt},
      {"???", {}, std::nullopt},
      {"can you please organise my downloads folder", {}, "Organise my downloads folder"},
      {"Hi zorel, could you please rename my photos", {}, "Rename my photos"},
  };
  for (const auto& c : cases) {
    Route r = route(c.message, c.recent);
    if (c.task) {
      EXPECT_EQ(r, Route::delegate(*c.task)) << c.message;
    } else {
      EXPECT_EQ(r.kind, Route::Kind::Answer) << c.message << " -> " << r.task;
    }
  }
}

TEST(Route, LongTasksAreCutAtCharacters) {
  std::string msg = "run the tests ";
  for (int i = 0; i < 3000; ++i) msg += "\xC3\xA9";  // two bytes each
  Route r = route(msg, {});
  ASSERT_EQ(r.kind, Route::Kind::Delegate);
  std::size_t chars = 0;
  for (unsigned char c : r.task) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 2000u);
  EXPECT_EQ(r.task.size(), 14u + (2000u - 14u) * 2u);
}

TEST(Route, Helpers) {
  EXPECT_EQ(words("  'Main.py', DON'T e-mail!! ÉTÉ ..."), (std::vector<std::string>{"main.py", "don't", "e-mail", "été"}));
  EXPECT_EQ(capitalised("ßtraße"), "SStraße");
  EXPECT_EQ(capitalised(""), "");
  EXPECT_EQ(lead({"set", "up", "x"}, {"set up"}), (std::pair<bool, std::size_t>{true, 2}));
  EXPECT_EQ(lead({}, {"a"}), (std::pair<bool, std::size_t>{false, 1}));
  EXPECT_EQ(Route::delegate("t").to_json().dump(), R"({"kind":"delegate","task":"t"})");
  EXPECT_EQ(Route::answer().to_json().dump(), R"({"kind":"answer"})");
}

}  // namespace
}  // namespace zorel_zorel_lib::brain::route
