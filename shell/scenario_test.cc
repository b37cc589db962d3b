#include "shell/scenario.h"

#include <gtest/gtest.h>

namespace kestrova::shell {
namespace {

TEST(ScenarioTest, ParsesEveryStep) {
  Result<std::vector<Step>> s = ParseScenario(R"([
    {"visit": "https://a.test/"},
    {"post": "/submit", "body": "a=1"},
    {"post": "/j", "body": "{}", "content_type": "application/json"},
    {"wait_ms": 20}, {"screenshot": true},
    {"kernel": {"op": "GET", "args": {"key": "k"}}},
    {"event": {"type": "custom", "data": {"x": 1}}},
    {"finalize": true}, {"exit": 3}])");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->size(), 9u);
  EXPECT_EQ((*s)[0].url, "https://a.test/");
  EXPECT_EQ((*s)[1].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ((*s)[2].content_type, "application/json");
  EXPECT_EQ((*s)[3].number, 20);
  EXPECT_EQ((*s)[5].payload["op"], "GET");
  EXPECT_EQ((*s)[6].kind, Step::Kind::kEvent);
  EXPECT_EQ((*s)[8].number, 3);
}

TEST(ScenarioTest, NamesTheBadStep) {
  struct {
    std::string text, err;
  } cases[] = {
      {"{}", "scenario: not a list of steps"},
      {"[{\"visit\": 1}]", "scenario: step 0: visit must be a string"},
      {"[{\"wait_ms\": 1}, {\"fly\": true}]", "scenario: step 1: unknown step"},
      {"[{\"event\": []}]", "scenario: step 0: event must be an object"},
      {"[1]", "scenario: step 0: not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<Step>> s = ParseScenario(c.text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.err);
  }
  EXPECT_FALSE(ParseScenario("[").ok());
}

}  // namespace
}  // namespace kestrova::shell
