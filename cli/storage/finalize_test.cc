#include "cli/storage/internal.h"
#include "cli/storage/testutil.h"

namespace kestrova::storage {
namespace {

using FinalizeTest = StorageTest;

std::map<std::string, std::string> tagsOf(Workspace& ws) {
  Result<std::string> tags = ws.ReadBlob(*ws.GetLink("tree/v1/tags.json"));
  EXPECT_TRUE(tags.ok());
  Result<json::Value> v = json::Parse(*tags);
  EXPECT_TRUE(v.ok());
  return *DecodeTags(*v);
}

std::string event(const std::string& type, const std::string& data) {
  return R"({"event_id":"ev_1","time":"2026-02-12T02:05:11.5Z","type":")" + type + R"(","data":)" + data + "}\n";
}

std::string transition(const std::string& url) { return event("page.transition", R"({"url":")" + url + R"("})"); }

TEST_F(FinalizeTest, TagsFromTheJournal) {
  std::string ten = transition("about:blank") + event("url.load", R"({"url":"https://a.test/"})") +
                    transition("https://www.example.com:8443/path?q#f") + event("cookie.set", "null");
  for (int i = 0; i < 5; ++i) ten += event("x", "{}");
  ten += transition("ht tp://bad");  // never parsed: the site is already known
  struct Case {
    std::string name;
    std::optional<std::string> journal;  // absent: no journal link
    std::map<std::string, std::string> want;  // besides the times
    std::string err;
  };
  std::vector<Case> cases = {
      {"no journal", std::nullopt, {}, ""},
      {"empty journal", "", {{"num_events", "0"}, {"num_page_transitions", "0"}, {"num_exchanges", "2"}}, ""},
      {"ten events, site after about:blank",
       ten,
       {{"num_events", "10"}, {"num_page_transitions", "3"}, {"num_exchanges", "2"}, {"site", "www.example.com"}},
       ""},
      {"transitions without url",
       event("page.transition", "null") + event("page.transition", "{}") + event("page.transition", R"({"url":null})") +
           event("page.transition", R"("text")") + R"({"type":"page.transition"})" "\n",
       {{"num_events", "5"}, {"num_page_transitions", "0"}, {"num_exchanges", "2"}},
       ""},
      {"ipv6 host", transition("http://[::1]:8080/") + "]trailing", {{"num_events", "1"}, {"num_page_transitions", "1"}, {"num_exchanges", "2"}, {"site", "::1"}}, ""},
      // A line cut as it was written (a full disk) is dropped; whole lines
      // without their newline still count.
      {"last line torn", event("a", "{}") + R"({"event_id":"ev_2","ty)",
       {{"num_events", "1"}, {"num_page_transitions", "0"}, {"num_exchanges", "2"}}, ""},
      {"last newline missing", event("a", "{}") + transition("https://a.test/").substr(0, transition("https://a.test/").size() - 1),
       {{"num_events", "2"}, {"num_page_transitions", "1"}, {"num_exchanges", "2"}, {"site", "a.test"}}, ""},
      {"torn line in the middle", R"({"event_id":"ev_2","ty)" "\n" + event("a", "{}"), {}, "decode journal event: "},
      {"bad url first", transition("http://[::1/"), {}, "parse page.transition url \"http://[::1/\": parse \"http://[::1/\": missing ']' in host"},
      {"not an event", "[1]\n", {}, "decode journal event: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = newWorkspace();
    ASSERT_TRUE(ws);
    if (c.journal) {
      link(*ws, "tree/v1/journal.json", *c.journal);
      link(*ws, "tree/v1/exchanges/ex_1.json", "{}");
      link(*ws, "tree/v1/exchanges/.hidden", "{}");
    }
    Error e = ws->Finalize();
    std::map<std::string, std::string> tags = tagsOf(*ws);
    EXPECT_TRUE(tags.count("finished_at"));  // written first, whatever follows
    EXPECT_TRUE(tags.count("started_at"));
    if (!c.err.empty()) {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.message().starts_with(c.err)) << e.message();
    } else {
      ASSERT_FALSE(e) << e.message();
      // Only whole lines stay in the journal that is packed.
      if (c.journal) {
        Result<std::string> kept = ws->ReadBlob(*ws->GetLink("tree/v1/journal.json"));
        ASSERT_TRUE(kept.ok());
        if (c.name == "last line torn") EXPECT_EQ(*kept, event("a", "{}"));
      }
      tags.erase("finished_at");
      tags.erase("started_at");
      EXPECT_EQ(tags, c.want);
    }
    EXPECT_FALSE(ws->Close());
  }
}

TEST_F(FinalizeTest, KeysComeOutInByteOrder) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  link(*ws, "tree/v1/journal.json", transition("https://site.test/"));
  ASSERT_FALSE(ws->Finalize());
  std::string text = *ws->ReadBlob(*ws->GetLink("tree/v1/tags.json"));
  std::vector<std::string> keys;
  for (size_t at = 0; (at = text.find("\":\"", at)) != std::string::npos; ++at) {
    size_t start = text.rfind('"', at - 1);
    keys.push_back(text.substr(start + 1, at - start - 1));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"finished_at", "num_events", "num_exchanges", "num_page_transitions",
                                            "site", "started_at"}));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_FALSE(ws->Close());
}

TEST(URLHostnameTest, Hosts) {
  struct {
    const char *url, *host, *err;
  } cases[] = {
      {"https://www.example.com/", "www.example.com", nullptr},
      {"https://user:pw@example.com:8443/x", "example.com", nullptr},
      {"http://[2001:db8::1]:80/", "2001:db8::1", nullptr},
      {"http://[::1]/", "::1", nullptr},
      {"about:blank", "", nullptr},
      {"data:text/html,hi", "", nullptr},
      {"file:///etc/hosts", "", nullptr},
      {"/relative/path", "", nullptr},
      {"//example.org/x", "example.org", nullptr},
      {"HTTP://EXAMPLE.com", "EXAMPLE.com", nullptr},
      {"http://ex%41mple.com/", "exAmple.com", nullptr},
      {"http://[::1/", nullptr, "parse \"http://[::1/\": missing ']' in host"},
      {"http://example.com:80a/", nullptr, "parse \"http://example.com:80a/\": invalid port \":80a\" after host"},
      {"http://exa mple.com/", nullptr, "parse \"http://exa mple.com/\": invalid character \" \" in host name"},
      {"http://ex%zzample/", nullptr, "parse \"http://ex%zzample/\": invalid URL escape \"%zz\""},
      {":foo", nullptr, "parse \":foo\": missing protocol scheme"},
      {"a:b/c:d", "", nullptr},
      {"1a:b", nullptr, "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://x\n/", nullptr, "parse \"http://x\\n/\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> h = URLHostname(c.url);
    if (c.err) {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message(), c.err);
    } else {
      ASSERT_TRUE(h.ok()) << h.error().message();
      EXPECT_EQ(*h, c.host);
    }
  }
}

}  // namespace
}  // namespace kestrova::storage
