#include "shell/request.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kestrova::shell {
namespace {

browserside::Url url(std::string_view s) { return *browserside::ParseUrl(s); }

std::vector<std::string> names(const std::vector<Header>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.name);
  return out;
}

TEST(RequestTest, HeadersFollowChromeOrder) {
  RequestSpec nav;
  nav.url = url("https://a.test/");
  nav.user_activated = true;
  EXPECT_EQ(names(RequestHeaders(nav, "c=1")),
            (std::vector<std::string>{"Host", "Connection", "sec-ch-ua", "sec-ch-ua-mobile",
                                      "sec-ch-ua-platform", "Upgrade-Insecure-Requests", "User-Agent",
                                      "Accept", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-User",
                                      "Sec-Fetch-Dest", "Accept-Encoding", "Accept-Language", "Cookie"}));

  RequestSpec img;
  img.url = url("https://a.test/i.png");
  img.dest = Destination::kImage;
  img.initiator = url("https://a.test/page?x");
  img.top = img.initiator;
  std::vector<Header> h = RequestHeaders(img, "");
  EXPECT_EQ(names(h), (std::vector<std::string>{"Host", "Connection", "sec-ch-ua", "sec-ch-ua-mobile",
                                                "sec-ch-ua-platform", "User-Agent", "Accept",
                                                "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest",
                                                "Referer", "Accept-Encoding", "Accept-Language"}));
  EXPECT_EQ(h[7].value, "same-origin");
  EXPECT_EQ(h[8].value, "no-cors");
  EXPECT_EQ(h[9].value, "image");
  EXPECT_EQ(h[10].value, "https://a.test/page?x");

  RequestSpec post;
  post.method = "POST";
  post.url = url("https://a.test/submit");
  post.initiator = url("https://a.test/form");
  post.body = "a=1";
  post.content_type = "application/x-www-form-urlencoded";
  h = RequestHeaders(post, "");
  EXPECT_EQ(h[2], (Header{"Content-Length", "3"}));
  EXPECT_EQ(h[3], (Header{"Cache-Control", "max-age=0"}));
  EXPECT_EQ(h[7], (Header{"Origin", "https://a.test"}));
  EXPECT_EQ(h[8], (Header{"Content-Type", "application/x-www-form-urlencoded"}));
}

TEST(RequestTest, FetchSiteAndReferrer) {
  struct {
    std::string initiator, target, site, referrer;
  } cases[] = {
      {"", "https://a.test/", "none", ""},
      {"https://a.test/p?q", "https://a.test/x", "same-origin", "https://a.test/p?q"},
      {"https://a.test:1/p", "https://a.test:2/x", "same-site", "https://a.test:1/"},
      {"https://a.test/p", "https://b.test/x", "cross-site", "https://a.test/"},
      {"https://a.test/p", "http://a.test/x", "cross-site", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initiator + " -> " + c.target);
    RequestSpec r;
    r.url = url(c.target);
    r.dest = Destination::kScript;
    if (!c.initiator.empty()) r.initiator = url(c.initiator);
    EXPECT_EQ(FetchSite(r), c.site);
    EXPECT_EQ(Referrer(r), c.referrer);
  }
}

TEST(RequestTest, ManifestCarriesEveryField) {
  RequestSpec r;
  r.url = url("https://cdn.test/s.js");
  r.dest = Destination::kScript;
  r.initiator = url("https://a.test/page");
  r.top = r.initiator;
  Result<json::Value> m = json::Parse(ManifestJSON(r, "req_1"));
  ASSERT_TRUE(m.ok());
  for (const char* key :
       {"url", "method", "network_isolation_key", "network_anonymization_key",
        "is_subframe_document_resource", "is_main_frame_navigation", "extra_headers", "load_flags",
        "priority_incremental", "privacy_mode", "secure_dns_policy", "reporting_upload_depth",
        "possibly_top_frame_origin", "frame_origin", "initiator", "idempotency", "fps_cache_filter",
        "browser_run_id", "kestrova_request_id", "cache_key"}) {
    EXPECT_TRUE(m->contains(key)) << key;
  }
  EXPECT_EQ((*m)["kestrova_request_id"], "req_1");
  EXPECT_EQ((*m)["is_main_frame_navigation"], false);
  EXPECT_EQ((*m)["initiator"], "https://a.test");
  EXPECT_EQ((*m)["network_anonymization_key"]["top_frame_site"], "https://a.test");
  EXPECT_EQ((*m)["cache_key"], "1/0/_dk_https://a.test https://a.test https://cdn.test/s.js");

  RequestSpec top;
  top.url = url("https://a.test/");
  m = json::Parse(ManifestJSON(top, "req_2"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["is_main_frame_navigation"], true);
  EXPECT_TRUE((*m)["initiator"].is_null());
  EXPECT_TRUE((*m)["frame_origin"].is_null());
}

}  // namespace
}  // namespace kestrova::shell
