#include "cli/cmd/config/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/service.h"

namespace kestrova::config {
namespace {

TEST(Service, Escaping) {
  struct {
    std::string id, segment, query;
  } cases[] = {
      {"rec_AZaz09-._~", "rec_AZaz09-._~", "rec_AZaz09-._~"},
      {"a/b?c#d;e,f", "a%2Fb%3Fc%23d%3Be%2Cf", "a%2Fb%3Fc%23d%3Be%2Cf"},
      {"x y+z&w=v@u:t$", "x%20y+z&w=v@u:t$", "x+y%2Bz%26w%3Dv%40u%3At%24"},
      {"é%", "%C3%A9%25", "%C3%A9%25"},
      {"...", "...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Result<std::string> seg = PathSegment("id", c.id);
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(*seg, c.segment);
    EXPECT_EQ(QueryEscape(c.id), c.query);
  }
  for (std::string dots : {".", ".."}) {
    Result<std::string> seg = PathSegment("session_id", dots);
    ASSERT_FALSE(seg.ok());
    EXPECT_EQ(seg.error().message(), "invalid session_id " + Quote(dots));
  }
}

TEST(Service, RequestHeadersInOrder) {
  Result<std::unique_ptr<testworld::FakeService>> s = testworld::FakeService::Start();
  ASSERT_TRUE(s.ok());
  (*s)->On("POST", "/api/x", testworld::JSONReply("{}"));
  ::setenv("KESTROVA_API_URL", (*s)->URL().c_str(), 1);
  Result<Reply> r = Send(Call("POST", "/api/x", "tok", "{\"a\":1}", true));
  ::unsetenv("KESTROVA_API_URL");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "200 OK");
  EXPECT_EQ(r->content_type, "application/json");
  std::vector<testworld::SeenRequest> seen = (*s)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Content-Length", "Authorization", "Content-Type",
                                             "Connection"}));
  EXPECT_TRUE(seen[0].Header("User-Agent").starts_with("kestrova/"));
  EXPECT_EQ(seen[0].Header("Connection"), "close");
}

}  // namespace
}  // namespace kestrova::config
