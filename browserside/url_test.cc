#include "browserside/url.h"

#include <gtest/gtest.h>

namespace kestrova::browserside {
namespace {

TEST(UrlTest, ParsesAbsoluteURLs) {
  struct {
    std::string_view in, out, origin, host_port, err;
  } cases[] = {
      {"https://Example.COM/a/b?x=1#frag", "https://example.com/a/b?x=1", "https://example.com",
       "example.com", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080", "127.0.0.1:8080", ""},
      {"https://localhost:443/x", "https://localhost/x", "https://localhost", "localhost", ""},
      {"http://[::1]:81/?q", "http://[::1]:81/?q", "http://[::1]:81", "[::1]:81", ""},
      {"https://u:p@h/a/../b/./c", "https://h/b/c", "https://h", "h", ""},
      {"ftp://h/", "", "", "", "unsupported scheme"},
      {"/relative", "", "", "", "missing scheme"},
      {"http://h:x/", "", "", "", "invalid port"},
      {"http:///p", "", "", "", "missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Url> u = ParseUrl(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_NE(u.error().message().find(c.err), std::string::npos) << u.error().message();
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->String(), c.out);
    EXPECT_EQ(u->Origin(), c.origin);
    EXPECT_EQ(u->HostPort(), c.host_port);
  }
}

TEST(UrlTest, ResolvesReferencesAgainstAPage) {
  Result<Url> base = ParseUrl("https://site.test:8443/dir/page.html?old=1");
  ASSERT_TRUE(base.ok());
  struct {
    std::string_view ref, out;
  } cases[] = {
      {"style.css", "https://site.test:8443/dir/style.css"},
      {"../up.js", "https://site.test:8443/up.js"},
      {"/abs.png", "https://site.test:8443/abs.png"},
      {"?new=2", "https://site.test:8443/dir/page.html?new=2"},
      {"//cdn.test/lib.js", "https://cdn.test/lib.js"},
      {"http://other.test/x", "http://other.test/x"},
      {"  images/a.svg#frag ", "https://site.test:8443/dir/images/a.svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<Url> u = ResolveUrl(*base, c.ref);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->String(), c.out);
  }
  for (std::string_view ref : {"", "#top", "data:image/png;base64,AAAA", "javascript:void(0)",
                               "mailto:a@b.test"}) {
    SCOPED_TRACE(ref);
    EXPECT_FALSE(ResolveUrl(*base, ref).ok());
  }
}

TEST(UrlTest, SitesIgnorePortsButNotHosts) {
  Url a = *ParseUrl("https://localhost:1/"), b = *ParseUrl("https://localhost:2/"),
      c = *ParseUrl("https://127.0.0.1:1/");
  EXPECT_NE(a.Origin(), b.Origin());
  EXPECT_EQ(a.Site(), b.Site());
  EXPECT_NE(a.Site(), c.Site());
}

TEST(UrlTest, SitesFollowThePublicSuffixList) {
  struct {
    std::string_view url, site;
  } cases[] = {
      {"https://www.example.com/", "https://example.com"},
      {"https://a.b.example.co.uk:8443/", "https://example.co.uk"},
      {"https://co.uk/", "https://co.uk"},               // a suffix alone is its own site
      {"wss://chat.example.com/", "https://example.com"},  // as Chrome counts ws
      {"http://localhost:1/", "http://localhost"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]"},
      {"https://a.b.kawasaki.jp/", "https://a.b.kawasaki.jp"},        // "*.kawasaki.jp"
      {"https://www.city.kawasaki.jp/", "https://city.kawasaki.jp"},  // "!city.kawasaki.jp"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Url> u = ParseUrl(c.url);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Site(), c.site);
  }
}

}  // namespace
}  // namespace kestrova::browserside
