#include "chromium/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova::chromium {
namespace {

using testing::Contains;
using testing::ElementsAre;

TEST(FlagsTest, SplitsSwitchesFromStartURLs) {
  Args a = ParseArgs({"--no-sandbox", "--disable-features=HappyEyeballsV3", "--user-data-dir=/tmp/p",
                      "--window-size=800,600", "--", "https://a.test/", "about:blank",
                      "--disable-features=Foo,HappyEyeballsV3"});
  EXPECT_EQ(a.user_data_dir, "/tmp/p");
  EXPECT_THAT(a.switches, ElementsAre("--no-sandbox", "--window-size=800,600"));
  EXPECT_THAT(a.urls, ElementsAre("https://a.test/", "about:blank"));
  EXPECT_THAT(a.disabled_features, ElementsAre("HappyEyeballsV3", "Foo"));
}

TEST(FlagsTest, OurSwitchesComeLastAndFeatureListsMerge) {
  Args a = ParseArgs({"--proxy-server=http://elsewhere:1", "--disable-features=HappyEyeballsV3",
                      "--user-data-dir=/tmp/p", "https://a.test/"});
  std::vector<std::string> out = ChromiumArgs(a, "127.0.0.1:5", "HASH=");
  // Chromium takes the last value of a switch: the user's proxy loses.
  auto user = std::find(out.begin(), out.end(), "--proxy-server=http://elsewhere:1");
  auto ours = std::find(out.begin(), out.end(), "--proxy-server=http://127.0.0.1:5");
  ASSERT_NE(user, out.end());
  ASSERT_NE(ours, out.end());
  EXPECT_LT(user, ours);
  EXPECT_THAT(out, Contains("--remote-debugging-pipe"));
  EXPECT_THAT(out, Contains("--proxy-bypass-list=<-loopback>"));
  EXPECT_THAT(out, Contains("--ignore-certificate-errors-spki-list=HASH="));
  EXPECT_THAT(out, Contains("--user-data-dir=/tmp/p"));
  int lists = 0;
  for (const std::string& s : out) {
    if (s.rfind("--disable-features=", 0) == 0) {
      ++lists;
      EXPECT_EQ(s.rfind("--disable-features=HappyEyeballsV3,", 0), 0u) << s;
      EXPECT_NE(s.find(",HttpsUpgrades"), std::string::npos) << s;
    }
  }
  EXPECT_EQ(lists, 1);
  // The start URL is opened by the session, once set up; Chromium starts empty.
  EXPECT_EQ(out.back(), "about:blank");
  EXPECT_THAT(out, testing::Not(Contains("https://a.test/")));
}

TEST(FlagsTest, WithoutAProxyTheBrowserTalksDirectly) {
  std::vector<std::string> out = ChromiumArgs(ParseArgs({"--user-data-dir=/tmp/p"}), "", "HASH=");
  for (const std::string& s : out) {
    EXPECT_EQ(s.find("--proxy"), std::string::npos) << s;
    EXPECT_NE(s, "--remote-debugging-pipe");
    EXPECT_NE(s, "about:blank");
  }
}

}  // namespace
}  // namespace kestrova::chromium
