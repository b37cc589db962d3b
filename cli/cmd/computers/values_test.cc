#include "cli/cmd/computers/values.h"

#include <gtest/gtest.h>

#include "cli/cmd/computers/command.h"

namespace kestrova::computers {
namespace {

TEST(PointSlice, Parse) {
  struct {
    std::vector<std::string> args;
    std::string text, err;
  } cases[] = {
      {{}, "[]", ""},
      {{"-point", "1,2", "--point= 3 , -4 "}, "[[1 2] [3 -4]]", ""},
      {{"-point", "1,2,3"}, "", "invalid value \"1,2,3\" for flag -point: point must be x,y"},
      {{"-point", "12"}, "", "invalid value \"12\" for flag -point: point must be x,y"},
      {{"-point", "1,a"}, "", "invalid value \"1,a\" for flag -point: strconv.ParseInt: parsing \"a\": invalid syntax"},
      {{"-point", "0x1,2"},
       "",
       "invalid value \"0x1,2\" for flag -point: strconv.ParseInt: parsing \"0x1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    io::StringWriter out;
    pointSlice points;
    flags::FlagSet fs("drag-mouse", flags::ErrorHandling::kContinue, &out);
    fs.Var(&points, "point", "point");
    Error err = fs.Parse(c.args);
    EXPECT_EQ(err.message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(points.String(), c.text);
    }
  }
}

TEST(StringSlice, KeepsCommas) {
  pressKeyCmd cmd;
  ASSERT_TRUE(cmd.Parse({"--key", "Control", "--key", "a,b", "sess"}).ok());
  EXPECT_EQ(cmd.keys.values, (std::vector<std::string>{"Control", "a,b"}));
  EXPECT_EQ(cmd.keys.String(), "Control,a,b");
  EXPECT_EQ(cmd.args(), std::vector<std::string>{"sess"});
}

TEST(Computers, FlagsMayFollowTheSessionID) {
  clickMouseCmd cmd;
  ASSERT_TRUE(cmd.Parse({"sess", "-x", "5", "--y=7", "extra", "-button", "right"}).ok());
  EXPECT_EQ(cmd.x, 5);
  EXPECT_EQ(cmd.y, 7);
  EXPECT_EQ(cmd.button, "right");
  EXPECT_EQ(cmd.args(), (std::vector<std::string>{"sess", "extra"}));
}

TEST(Computers, LeafUsage) {
  dragMouseCmd drag;
  EXPECT_EQ(drag.UsageText(),
            "DESCRIPTION\n"
            "  drag mouse along path\n"
            "\n"
            "USAGE\n"
            "  kestrova computers drag-mouse <session_id> --point <x,y> --point <x,y> [flags]\n"
            "\n"
            "FLAGS\n"
            "  -button left     mouse button\n"
            "  -delay 0         delay before drag in ms\n"
            "  -point []        point as x,y (repeatable, min 2)\n"
            "  -project string  project ID\n");
  clickMouseCmd click;
  EXPECT_EQ(click.button, "left");
  EXPECT_EQ(click.clickType, "click");
  EXPECT_EQ(click.numClicks, 1);
  pressKeyCmd press;
  EXPECT_NE(press.UsageText().find("  -key value       key to press (repeatable)\n"), std::string::npos)
      << press.UsageText();
}

}  // namespace
}  // namespace kestrova::computers
