#include "shell/cookies.h"

#include <gtest/gtest.h>

#include "testing/process.h"

namespace kestrova::shell {
namespace {

browserside::Url url(std::string_view s) { return *browserside::ParseUrl(s); }

TEST(CookiesTest, ParsesSetCookie) {
  struct {
    std::string from, header;
    std::optional<Cookie> want;
  } cases[] = {
      {"https://a.test/dir/page", "id=1", Cookie{"id", "1", "a.test", "/dir", true}},
      {"https://a.test/", "id=1; Path=/p; Secure; HttpOnly; SameSite=Lax",
       Cookie{"id", "1", "a.test", "/p", true, true, true, "lax"}},
      {"https://www.a.test/", "id=1; Domain=.a.test", Cookie{"id", "1", "a.test", "/", false}},
      {"https://a.test/", "id=1; Domain=b.test", std::nullopt},
      {"http://a.test/", "id=1; Secure", std::nullopt},
      {"https://a.test/", "novalue", std::nullopt},
      {"https://a.test/", "=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ParseSetCookie(url(c.from), c.header), c.want);
  }
  std::optional<Cookie> gone = ParseSetCookie(url("https://a.test/"), "id=; Max-Age=0");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->expired);
}

TEST(CookiesTest, SendsMatchingCookiesLongestPathFirst) {
  CookieJar jar;
  auto put = [&](std::string_view from, std::string_view h) { jar.Put(*ParseSetCookie(url(from), h)); };
  put("https://a.test/", "root=1; Path=/");
  put("https://a.test/", "deep=2; Path=/x/y");
  put("https://a.test/", "sec=3; Secure");
  put("https://www.a.test/", "wide=4; Domain=a.test");
  put("https://a.test/", "lax=5; SameSite=Lax");
  put("https://a.test/", "none=6; SameSite=None; Secure");
  put("https://a.test/", "root=7; Path=/");  // replaces root=1
  struct {
    std::string to;
    bool same_site;
    std::string want;
  } cases[] = {
      {"https://a.test/x/y/z", true, "deep=2; sec=3; wide=4; lax=5; none=6; root=7"},
      {"http://a.test/", true, "wide=4; lax=5; root=7"},
      {"https://sub.a.test/", true, "wide=4"},
      {"https://a.test/", false, "none=6"},
      {"https://b.test/", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(jar.HeaderFor(url(c.to), c.same_site), c.want);
  }
  jar.Put(*ParseSetCookie(url("https://a.test/"), "root=; Max-Age=0"));
  EXPECT_EQ(jar.HeaderFor(url("https://a.test/"), true).find("root"), std::string::npos);
}

TEST(CookiesTest, SurvivesSaveAndLoad) {
  auto dir = testworld::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  CookieJar a, b;
  a.Put(*ParseSetCookie(url("https://a.test/"), "x=1; HttpOnly; SameSite=Strict"));
  a.Put(*ParseSetCookie(url("https://w.a.test/"), "y=2; Domain=a.test; Path=/p"));
  ASSERT_TRUE(a.Save(dir->Join("jar.json")).ok());
  EXPECT_TRUE(b.Load(dir->Join("missing.json")).ok());
  EXPECT_TRUE(b.All().empty());
  ASSERT_TRUE(b.Load(dir->Join("jar.json")).ok());
  EXPECT_EQ(b.All(), a.All());
}

}  // namespace
}  // namespace kestrova::shell
