// Values: printing as Python prints them, JSON conversion and writing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "jinja/environment.h"
#include "jinja/json.h"
#include "test_util.h"
#include "value/text.h"

namespace jinja {
namespace {

TEST(FormatFloat, MatchesPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},          {0.1, "0.1"},       {1e16, "1e+16"},      {1e-5, "1e-05"},
      {0.0001, "0.0001"},    {-0.0, "-0.0"},     {123456789012345680.0, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"}, {1e15, "1000000000000000.0"},             {2.5e-7, "2.5e-07"},
      {100.0, "100.0"},      {1234.5678, "1234.5678"},                 {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "inf"},                {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_float(d), text) << text;
}

TEST(PythonRepr, ChoosesQuotesAndEscapes) {
  EXPECT_EQ(python_repr("it's"), "\"it's\"");
  EXPECT_EQ(python_repr("a\"b"), "'a\"b'");
  EXPECT_EQ(python_repr("both'\""), "'both\\'\"'");
  EXPECT_EQ(python_repr("nl\n\x01"), "'nl\\n\\x01'");
  EXPECT_EQ(python_repr("ünï"), "'ünï'");
}

TEST(Value, PrintsAndTestsLikePython) {
  EXPECT_EQ(Value().str(), "");
  EXPECT_FALSE(Value().truthy());
  EXPECT_EQ(Value::none().str(), "None");
  EXPECT_EQ(Value(true).str(), "True");
  EXPECT_EQ(Value(int64_t{-3}).str(), "-3");
  EXPECT_EQ(Value::tuple({Value(1)}).str(), "(1,)");
  EXPECT_EQ(Value::list({Value("a"), Value::none(), Value(2.0)}).str(), "['a', None, 2.0]");
  EXPECT_EQ(Value::dict({{"k", Value::list()}}).str(), "{'k': []}");
  EXPECT_EQ(Value::list({Value()}).str(), "[Undefined]");
  EXPECT_FALSE(Value::list().truthy());
  EXPECT_TRUE(Value::make_namespace().truthy());
  EXPECT_TRUE(equals(Value(1), Value(1.0)));
  EXPECT_TRUE(equals(Value(true), Value(1)));
  EXPECT_FALSE(equals(Value("1"), Value(1)));
  EXPECT_FALSE(equals(Value::list(), Value::tuple({})));
  EXPECT_TRUE(equals(Value::dict({{"a", Value(1)}, {"b", Value(2)}}), Value::dict({{"b", Value(2)}, {"a", Value(1)}})));
}

TEST(Value, BoundedTextStopsEarly) {
  const Value big = Value::list(std::vector<Value>(1000, Value("abcdef")));
  std::string out;
  EXPECT_FALSE(big.append_text(out, 100));
  EXPECT_LE(out.size(), 200u);
  out.clear();
  EXPECT_TRUE(big.append_text(out, 100000));
  EXPECT_EQ(out, big.str());
}

TEST(Value, ContainersAreSharedWithTheCaller) {
  Value seen = Value::list({Value(1)});
  Value ctx = Value::dict({{"seen", seen}});
  EXPECT_EQ(testing::unwrap(render_string("{% set _ = seen.append(2) %}{{ seen|length }}", ctx)), "2");
  EXPECT_EQ(seen.list_data().items.size(), 2u);
}

TEST(Json, RoundTripsKeepingKeyOrder) {
  const auto j = nlohmann::ordered_json::parse(
      R"({"z": 1, "a": [true, null, 2.5, "s", {"y": {}, "b": []}], "big": 18446744073709551615, "neg": -5})");
  const Value v = from_json(j);
  ASSERT_TRUE(v.is_dict());
  EXPECT_EQ(v.dict_data().entries[0].first, "z");
  EXPECT_TRUE(v.dict_data().find("big")->is_float());
  EXPECT_EQ(v.dict_data().find("neg")->as_int(), -5);
  const auto back = testing::unwrap(to_json(v));
  EXPECT_EQ(back.dump(), R"({"z":1,"a":[true,null,2.5,"s",{"y":{},"b":[]}],"big":1.8446744073709552e+19,"neg":-5})");
}

TEST(Json, RefusesValuesWithoutJsonForm) {
  for (const Value& v : {Value(), Value::make_namespace(), Value::function("f", [](CallArgs&) -> Result<Value> { return Value(); })}) {
    EXPECT_FALSE(to_json(v));
    auto r = dump_json(Value::list({v}), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail.find("not JSON serializable"), std::string::npos);
  }
}

TEST(Json, WritesEachStyle) {
  const Value v = Value::dict({{"b", Value::list({Value(1), Value(0.5)})}, {"a", Value("<a'>&é")}, {"e", Value::dict()}});
  struct Case {
    JsonStyle style;
    const char* expected;
  };
  const Case cases[] = {
      {{}, R"({"b": [1, 0.5], "a": "<a'>&é", "e": {}})"},
      {{.compact = true}, R"({"b":[1,0.5],"a":"<a'>&é","e":{}})"},
      {{.compact = true, .html_safe = true}, R"({"b":[1,0.5],"a":"\u003ca\u0027\u003e\u0026é","e":{}})"},
      {{.sort_keys = true, .ensure_ascii = true}, R"({"a": "<a'>&\u00e9", "b": [1, 0.5], "e": {}})"},
      {{.indent = 0}, "{\n\"b\": [\n1,\n0.5\n],\n\"a\": \"<a'>&é\",\n\"e\": {}\n}"},
      {{.indent = 2, .compact = true}, "{\n  \"b\": [\n    1,\n    0.5\n  ],\n  \"a\": \"<a'>&é\",\n  \"e\": {}\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::unwrap(dump_json(v, c.style)), c.expected);
  auto too_long = dump_json(v, {.max_bytes = 10});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, Error::Kind::LimitExceeded);
  EXPECT_EQ(testing::unwrap(dump_json(Value("\x01\n\"\\ \xF0\x9F\x98\x80"), {.ensure_ascii = true})),
            R"("\u0001\n\"\\ \ud83d\ude00")");
}

}  // namespace
}  // namespace jinja
