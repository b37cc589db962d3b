#include "chromium/requests.h"

#include <gtest/gtest.h>

#include "base/sync/sync.h"

namespace kestrova::chromium {
namespace {

using namespace std::chrono_literals;

json::Value willBeSent(const std::string& id, const std::string& url, const std::string& type,
                       const std::string& frame, const std::string& method = "GET") {
  return {{"requestId", id},
          {"loaderId", type == "Document" ? id : "L"},
          {"frameId", frame},
          {"type", type},
          {"documentURL", type == "Document" ? url : "https://top.example/page"},
          {"initiator", {{"type", type == "Document" && frame == "MAIN" ? "other" : "parser"}}},
          {"request", {{"url", url}, {"method", method}, {"headers", {{"X-Page", "1"}}}}}};
}

// A page with a cross-site frame, as DevTools reports it.
void page(Requests& r) {
  r.OnEvent("Target.attachedToTarget",
            {{"sessionId", "S"}, {"targetInfo", {{"targetId", "MAIN"}, {"type", "page"}, {"url", "about:blank"}}}},
            "");
  r.OnEvent("Network.requestWillBeSent", willBeSent("MAIN", "https://top.example/page", "Document", "MAIN"), "S");
  r.OnEvent("Page.frameNavigated", {{"frame", {{"id", "MAIN"}, {"url", "https://top.example/page"}}}}, "S");
  r.OnEvent("Page.frameAttached", {{"frameId", "SUB"}, {"parentFrameId", "MAIN"}}, "S");
}

TEST(RequestsTest, ManifestsDescribeFramesAndInitiators) {
  Requests r;
  page(r);
  r.OnEvent("Network.requestWillBeSent", willBeSent("SUB", "https://cdn.other.test/frame", "Document", "SUB"), "S");
  r.OnEvent("Network.requestWillBeSent", willBeSent("9.1", "https://www.top.example/a.css", "Stylesheet", "MAIN"), "S");

  struct {
    std::string url;
    bool main_nav, sub_nav;
    std::string top_site, frame_site, frame_origin, initiator, cache_key;
  } cases[] = {
      {"https://top.example/page", true, false, "https://top.example", "https://top.example", "null", "null",
       "1/0/_dk_https://top.example https://top.example https://top.example/page"},
      {"https://cdn.other.test/frame", false, true, "https://top.example", "https://other.test",
       "\"https://top.example\"", "\"https://top.example\"",
       "1/0/_dk_https://top.example https://other.test https://cdn.other.test/frame"},
      // www. is the same site as the page (public suffix list), another origin.
      {"https://www.top.example/a.css", false, false, "https://top.example", "https://top.example",
       "\"https://top.example\"", "\"https://top.example\"",
       "1/0/_dk_https://top.example https://top.example https://www.top.example/a.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<Announced> a = r.Claim("GET", c.url, 0ms);
    ASSERT_TRUE(a);
    Result<json::Value> m = json::Parse(ManifestJSON(*a, "GET", c.url));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)["is_main_frame_navigation"], c.main_nav);
    EXPECT_EQ((*m)["is_subframe_document_resource"], c.sub_nav);
    EXPECT_EQ((*m)["network_isolation_key"]["top_frame_site"], c.top_site);
    EXPECT_EQ((*m)["network_isolation_key"]["frame_site"], c.frame_site);
    EXPECT_EQ((*m)["network_anonymization_key"]["is_cross_site"], c.top_site != c.frame_site);
    EXPECT_EQ((*m)["frame_origin"].dump(), c.frame_origin);
    EXPECT_EQ((*m)["initiator"].dump(), c.initiator);
    EXPECT_EQ((*m)["cache_key"], c.cache_key);
    EXPECT_EQ((*m)["extra_headers"], json::Value({{"X-Page", "1"}}));
    EXPECT_EQ((*m)["kestrova_request_id"], a->kestrova_id);
    EXPECT_EQ((*m)["url"], c.url);
  }
}

TEST(RequestsTest, RedirectHopsShareTheirStem) {
  Requests r;
  page(r);
  json::Value hop = willBeSent("MAIN", "https://top.example/next", "Document", "MAIN");
  hop["redirectResponse"] = {{"status", 302}};
  r.OnEvent("Network.requestWillBeSent", hop, "S");
  // The first hop never came (a cache answered it): only the second is waited for.
  std::optional<Announced> a = r.Claim("GET", "https://top.example/page", 0ms);
  EXPECT_FALSE(a);
  a = r.Claim("GET", "https://top.example/next", 0ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kestrova_id, "MAIN/1");
  EXPECT_EQ(r.Navigation("MAIN")->kestrova_id, "MAIN/1");
  std::optional<Finished> f = r.Finish("MAIN");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->last.url, "https://top.example/next");
  EXPECT_FALSE(r.Finish("MAIN"));  // once
}

TEST(RequestsTest, ClaimsMatchMethodAndURLInOrder) {
  Requests r;
  page(r);
  r.OnEvent("Network.requestWillBeSent", willBeSent("1", "https://top.example/x", "Fetch", "MAIN", "POST"), "S");
  r.OnEvent("Network.requestWillBeSent", willBeSent("2", "https://top.example/x", "Fetch", "MAIN"), "S");
  r.OnEvent("Network.requestWillBeSent", willBeSent("3", "https://top.example/x", "Fetch", "MAIN"), "S");
  r.OnEvent("Network.requestWillBeSent", willBeSent("4", "https://top.example/cached", "Image", "MAIN"), "S");
  r.OnEvent("Network.requestServedFromCache", {{"requestId", "4"}}, "S");

  EXPECT_EQ(r.Claim("GET", "https://top.example/x", 0ms)->devtools_id, "2");
  EXPECT_EQ(r.Claim("POST", "https://top.example/x", 0ms)->devtools_id, "1");
  EXPECT_EQ(r.Claim("GET", "https://top.example/x", 0ms)->devtools_id, "3");
  EXPECT_FALSE(r.Claim("GET", "https://top.example/x", 0ms));
  EXPECT_FALSE(r.Claim("GET", "https://top.example/cached", 0ms));  // the cache answered it
  EXPECT_TRUE(r.Finish("4")->from_cache);
}

TEST(RequestsTest, AClaimWaitsForItsAnnouncement) {
  Requests r;
  page(r);
  std::optional<Announced> got;
  sync::Task claim;
  ASSERT_FALSE(claim.Start([&] { got = r.Claim("GET", "https://top.example/late", 60s); }));
  r.OnEvent("Network.requestWillBeSent", willBeSent("7", "https://top.example/late", "Script", "MAIN"), "S");
  claim.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->devtools_id, "7");

  // Close ends every wait.
  sync::Task never;
  ASSERT_FALSE(never.Start([&] { got = r.Claim("GET", "https://top.example/never", 60s); }));
  r.Close();
  never.join();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace kestrova::chromium
