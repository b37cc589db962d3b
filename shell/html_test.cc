#include "shell/html.h"

#include <gtest/gtest.h>

namespace kestrova::shell {
namespace {

using D = Destination;

TEST(HtmlTest, FindsWhatAPageLoads) {
  struct {
    std::string_view html;
    std::vector<Subresource> want;
  } cases[] = {
      {R"(<link rel="stylesheet" href="/a.css"><script src='/b.js'></script><img src=c.png>)",
       {{"/a.css", D::kStyle}, {"/b.js", D::kScript}, {"c.png", D::kImage}}},
      {R"(<IMG SRC="/x.png" ALT=x><IFRAME src="/f.html"></IFRAME>)",
       {{"/x.png", D::kImage}, {"/f.html", D::kIframe}}},
      {R"(<link rel="Shortcut Icon" href="/fav.ico"><link rel=preconnect href="https://x"><link rel=stylesheet href=/s.css>)",
       {{"/fav.ico", D::kImage}, {"/s.css", D::kStyle}}},
      // Comments and the insides of scripts and styles hold no tags.
      {R"(<!-- <img src="/no1.png"> --><script>if (a<b) document.write('<img src="/no2.png">')</script>)"
       R"(<style>p{background:url(x)}</style><img src="/yes.png">)",
       {{"/yes.png", D::kImage}}},
      // Inline scripts load nothing; empty sources are skipped.
      {R"(<script>var x = 1;</script><img src=""><img>)", {}},
      {R"(<img src="/a?x=1&amp;y=2">)", {{"/a?x=1&y=2", D::kImage}}},
      {R"(<img alt="a > b" src="/gt.png">)", {{"/gt.png", D::kImage}}},
      {"<img src=\"/cut", {{"/cut", D::kImage}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(FindSubresources(c.html), c.want);
  }
}

TEST(HtmlTest, DescribesTheDocumentToItsScripts) {
  struct {
    std::string_view html;
    DocumentInfo want;
  } cases[] = {
      {R"(<!doctype html><html lang="de"><head><title>
          Tom &amp;  Jerry </title><TITLE>second</TITLE>
          <link rel="stylesheet" href="/a.css"><link rel=stylesheet><link rel=icon href=/i.ico>
          <style>a{}</style><script src=/x.js></script><script>var s = "<img src=/no.png>";</script>
        </head><body><img src=/a.png><img><a href="/next">n</a><a name=anchor></a>
          <map><area href="/m" alt=m></map><form><input></form><FORM></FORM></body></html>)",
       {"Tom & Jerry", "de", 2, 2, 2, 2, 2}},
      // Commented-out elements are not in the document; a page may have none.
      {"<!-- <title>x</title><form> --><p>text", {}},
      {"<title>cut", {"cut", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(ScanDocument(c.html), c.want);
  }
}

}  // namespace
}  // namespace kestrova::shell
