#include "cli/cmd/run/command.h"

#include <gtest/gtest.h>

namespace kestrova::run {
namespace {

TEST(RunCommand, Usage) {
  auto c = NewCommand("/usr/local/bin/kestrova");
  EXPECT_EQ(c->flag_set->name(), "kestrova");
  EXPECT_EQ(c->flag_set->error_handling(), flags::ErrorHandling::kContinue);
  EXPECT_EQ(c->UsageText(),
            "DESCRIPTION\n"
            "  run a browser session\n"
            "\n"
            "USAGE\n"
            "  kestrova run [flags] -- [chrome flags]\n"
            "\n"
            "FLAGS\n"
            "  -i string  path to input archive file\n"
            "  -o string  path to output archive file\n"
            "\n"
            "EXAMPLE\n"
            "  kestrova run -o ./user_signup_flow.kestrova\n"
            "  kestrova run -i ./amazon_checkout.kestrova\n"
            "  kestrova run -o ./foo.kestrova -- --remote-debugging-port=9222 https://example.com\n"
            "  KESTROVA_SCRIPT=/path/to/entrypoint.js kestrova run -i ./foo.kestrova\n");
}

TEST(RunCommand, FlagsAndChromeArgs) {
  auto c = NewCommand("kestrova");
  ASSERT_TRUE(c->Parse({"-o", "out.kestrova", "--", "--remote-debugging-port=9222", "about:blank"}).ok());
  EXPECT_EQ(c->flags.output, "out.kestrova");
  EXPECT_EQ(c->flags.input, "");
  EXPECT_EQ(c->args(), (std::vector<std::string>{"--remote-debugging-port=9222", "about:blank"}));
}

TEST(RunCommand, HasURL) {
  struct {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"https://example.com"}, true},
      {{"--flag", "http://x"}, true},
      {{"about:blank"}, true},
      {{"HTTPS://EXAMPLE.COM"}, false},
      {{"example.com"}, false},
      {{"--url=https://x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(hasURL(c.args), c.want);
  }
}

}  // namespace
}  // namespace kestrova::run
