#include "cli/bridge/entrypoint_script.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/js/loop.h"
#include "base/json/json.h"
#include "base/sync/sync.h"
#include "cli/bridge/script_host.h"
#include "cli/kernel/kernel.h"

namespace kestrova::bridge {
namespace {

using namespace std::chrono_literals;

class NoFS : public kernel::FS {
 public:
  std::string GETBLOB(std::string_view) override { return "null"; }
  std::string GETLINK(std::string_view) override { return "null"; }
};

struct Recorded {
  std::string id, method, url;
};

std::string ExchangesJSON(const std::vector<Recorded>& exs) {
  json::Writer w;
  w.BeginArray();
  for (const auto& e : exs) {
    w.BeginObject().Key("exchange_id").String(e.id).Key("manifest").BeginObject();
    w.Key("method").String(e.method).Key("url").String(e.url).EndObject().EndObject();
  }
  w.EndArray();
  return w.Take();
}

// The default script with entries added to kestrova.config, as a user
// would write them.
std::string WithConfig(std::string_view normalize, std::string_view statics) {
  std::string s(DefaultEntrypoint);
  auto insert = [&](std::string_view marker, std::string_view text) {
    size_t at = s.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    if (at != std::string::npos) s.insert(at + marker.size(), std::string(text) + "\n");
  };
  insert("    normalize: {\n", normalize);
  insert("    static: [\n", statics);
  return s;
}

// The replay backend: a kernel holding the exchanges and the script running
// on its loop. Request() does what the Player does for one browser stream.
struct Backend {
  NoFS fs;
  std::unique_ptr<kernel::VM> vm = kernel::New(fs);
  kernel::Context bridge = kernel::NewContext("bridge", *vm);
  std::unique_ptr<Runner> runner = NewKernelRunner(kernel::NewContext("backend", *vm));
  std::shared_ptr<sync::Queue<std::string>> lines =
      std::make_shared<sync::Queue<std::string>>(100000);
  std::unique_ptr<js::EventLoop> loop;
  std::unique_ptr<ScriptHost> host;
  std::atomic<int> streams{0};

  Backend(const std::vector<Recorded>& exs, std::string script = std::string(DefaultEntrypoint)) {
    EXPECT_TRUE(bridge.SET("exchanges", ExchangesJSON(exs)).ok());
    auto l = js::EventLoop::Start();
    EXPECT_TRUE(l.ok());
    loop = std::move(*l);
    HostOptions opts;
    opts.write = [q = lines](std::string_view line) { q->TryPush(std::string(line)); };
    host = std::make_unique<ScriptHost>(loop->poster(), *runner, opts);
    Error err = SetUpScript(*loop, *host, std::move(script));
    EXPECT_FALSE(err) << err.message();
    // Ready once it listens on "http:backend".
    WaitForLine("[backend] SUBSCRIBE: http:backend: ");
  }
  ~Backend() {
    loop->Stop();
    loop->Done().Wait();
    host.reset();
  }

  // The first console line that starts with `prefix`, skipping others.
  std::string WaitForLine(std::string_view prefix) {
    for (;;) {
      std::optional<std::string> l = lines->PopFor(10s);
      if (!l) return "<timeout>";
      if (l->rfind(prefix, 0) == 0) return *l;
    }
  }

  // The raw reply on the stream's topic, or "<timeout>".
  std::string Request(std::string_view method, std::string_view url,
                      std::chrono::milliseconds wait = 10s) {
    std::string topic = "http:stream_" + std::to_string(++streams);
    json::Writer w;
    w.BeginObject().Key("manifest").BeginObject().Key("method").String(method).Key("url").String(url);
    w.EndObject().Key("topic").String(topic).EndObject();
    std::string msg = w.Take();
    auto replies = std::make_shared<sync::Queue<std::string>>(4);
    auto initialized = std::make_shared<std::atomic<bool>>(false);
    sync::Signal final;
    std::vector<std::thread> publishers;
    std::mutex mu;
    Result<std::string> sub =
        bridge.SUBSCRIBE(final, topic, [&, replies, initialized](std::string_view m) {
          if (m == "null" && !initialized->exchange(true)) {
            std::lock_guard lk(mu);
            publishers.emplace_back([this, msg, replies] {
              Result<std::string> n = bridge.PUBLISH("http:backend", msg);
              if (!n.ok() || *n == "0") replies->TryPush("<published to zero subscribers>");
            });
            return;
          }
          replies->TryPush(std::string(m));
        });
    EXPECT_TRUE(sub.ok());
    std::string reply = replies->PopFor(wait).value_or("<timeout>");
    final.Fire();
    std::lock_guard lk(mu);
    for (auto& t : publishers) t.join();
    return reply;
  }

  // The exchange_id of the answer, "null" for no match.
  std::string Answer(std::string_view method, std::string_view url) {
    std::string reply = Request(method, url);
    if (reply == "null" || reply[0] == '<') return reply;
    Result<json::Value> v = json::Parse(reply);
    if (!v.ok() || !v->is_object()) return "<bad reply " + reply + ">";
    std::string id = v->value("exchange_id", "");
    if (v->value("consumed", false)) id += " consumed";
    return id;
  }
};

TEST(Entrypoint, AnswersInRecordingOrderOncePerExchange) {
  Backend b({{"ex_1", "GET", "https://a.test/x?q=1"},
             {"ex_2", "POST", "https://a.test/x?q=1"},
             {"ex_3", "GET", "https://a.test/x?q=1"},
             {"ex_4", "GET", "https://a.test/y"}});
  EXPECT_EQ(b.Answer("GET", "https://a.test/x?q=1"), "ex_1 consumed");
  EXPECT_EQ(b.Answer("GET", "https://a.test/x?q=1"), "ex_3 consumed");
  EXPECT_EQ(b.Answer("GET", "https://a.test/x?q=1"), "null");
  EXPECT_EQ(b.Answer("POST", "https://a.test/x?q=1"), "ex_2 consumed");
  EXPECT_EQ(b.Answer("GET", "https://a.test/y"), "ex_4 consumed");
  EXPECT_EQ(b.Answer("GET", "https://a.test/z"), "null");
}

TEST(Entrypoint, StaticExchangesAreNeverUsedUp) {
  Backend b({{"ex_1", "GET", "https://cdn.test/font.woff"}, {"ex_2", "GET", "https://a.test/"}},
            WithConfig("", "'https://cdn.test/*',"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Answer("GET", "https://cdn.test/font.woff"), "ex_1");
  EXPECT_EQ(b.Answer("GET", "https://a.test/"), "ex_2 consumed");
  EXPECT_EQ(b.Answer("GET", "https://a.test/"), "null");
}

TEST(Entrypoint, OptionsMatchesByURLOnly) {
  Backend b({{"ex_1", "GET", "https://a.test/api"},
             {"ex_2", "OPTIONS", "https://a.test/api"},
             {"ex_3", "POST", "https://a.test/api"}});
  EXPECT_EQ(b.Answer("OPTIONS", "https://a.test/api"), "ex_1 consumed");
  EXPECT_EQ(b.Answer("POST", "https://a.test/api"), "ex_3 consumed");
  EXPECT_EQ(b.Answer("OPTIONS", "https://a.test/api"), "ex_2 consumed");
  EXPECT_EQ(b.Answer("OPTIONS", "https://a.test/api"), "null");
  EXPECT_EQ(b.Answer("GET", "https://a.test/api"), "null");
}

TEST(Entrypoint, URLTextComparison) {
  Backend b({{"ex_1", "GET", "https://a.test/p?a=1&b=2#top"},
             {"ex_2", "GET", "https://a.test/q?x=a%20b&e="},
             {"ex_3", "GET", "https://a.test/r?b=2&a=1"}});
  EXPECT_EQ(b.Answer("GET", "https://a.test/p?a=1&b=2#other"), "ex_1 consumed");
  // One spelling of the query: %20 and a space-free encoding, "e=" and "e".
  EXPECT_EQ(b.Answer("GET", "https://a.test/q?x=a b&e"), "ex_2 consumed");
  // Parameter order matters.
  EXPECT_EQ(b.Answer("GET", "https://a.test/r?a=1&b=2"), "null");
}

TEST(Entrypoint, SpellingsOfOneURLMeet) {
  // Canonical text is taken as it is, any other spelling is parsed: both
  // sides must end up with the same key whichever way they went.
  struct Case {
    const char* recorded;
    const char* requested;
  } cases[] = {
      {"https://a.test/d?a=1&a=2", "https://a.test/d?a=2"},
      {"https://a.test/e?", "https://a.test/e"},
      {"https://a.test", "https://a.test/"},
      {"https://a.test/f?x=%41", "https://a.test/f?x=A"},
      {"https://a.test/g?k=v", "https://a.test/g?k=v#frag"},
      {"http://u@a.test:8080/h?n=(1)", "http://u@a.test:8080/h?n=%281%29"},
  };
  std::vector<Recorded> exs;
  for (size_t i = 0; i < std::size(cases); ++i)
    exs.push_back({"ex_" + std::to_string(i), "GET", cases[i].recorded});
  Backend b(exs);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(b.Answer("GET", cases[i].requested), "ex_" + std::to_string(i) + " consumed")
        << cases[i].recorded << " vs " << cases[i].requested;
}

TEST(Entrypoint, NormalizeAppliesToBothSides) {
  Backend b({{"ex_1", "GET", "https://www.a.test/s?q=cats&ts=111&utm_source=x"},
             {"ex_2", "GET", "https://b.test/s?ts=1"}},
            WithConfig("'*://*.a.test/s': (url) => { url.params.strip('ts', 'utm_*'); },", ""));
  EXPECT_EQ(b.Answer("GET", "https://www.a.test/s?ts=999&q=cats"), "ex_1 consumed");
  // Not covered by the pattern: compared as written.
  EXPECT_EQ(b.Answer("GET", "https://b.test/s?ts=2"), "null");
  EXPECT_EQ(b.Answer("GET", "https://b.test/s?ts=1"), "ex_2 consumed");
}

TEST(Entrypoint, BadURLsAnswerNothing) {
  Backend b({{"ex_1", "GET", "no-scheme"}, {"ex_2", "GET", "https://a.test/"}});
  // A request URL without a scheme: logged, nothing published.
  EXPECT_EQ(b.Request("GET", "relative/path", 200ms), "<timeout>");
  EXPECT_EQ(b.WaitForLine("[backend] failed to handle http:backend message="),
            "[backend] failed to handle http:backend message={\"manifest\":{\"method\":\"GET\","
            "\"url\":\"relative/path\"},\"topic\":\"http:stream_1\"}: Error: invalid URL: missing "
            "scheme: relative/path\n");
  // A recorded URL without one fails the requests that reach it, as a walk
  // through the list would; it is never used up, so the same holds later.
  EXPECT_EQ(b.Request("GET", "https://a.test/", 200ms), "<timeout>");
  EXPECT_EQ(b.WaitForLine("[backend] failed to handle"),
            "[backend] failed to handle http:backend message={\"manifest\":{\"method\":\"GET\","
            "\"url\":\"https://a.test/\"},\"topic\":\"http:stream_2\"}: Error: invalid URL: missing "
            "scheme: no-scheme\n");
  // A method that never reaches it is answered.
  EXPECT_EQ(b.Answer("POST", "https://a.test/"), "null");
}

TEST(Entrypoint, ConcurrentRequestsAreAllAnswered) {
  constexpr int kRequests = 100;
  std::vector<Recorded> exs;
  for (int i = 0; i < kRequests; ++i)
    exs.push_back({"ex_" + std::to_string(i), "GET", "https://a.test/r/" + std::to_string(i)});
  Backend b(exs);
  std::vector<std::string> got(kRequests);
  std::vector<std::thread> ts;
  for (int i = 0; i < kRequests; ++i)
    ts.emplace_back([&, i] { got[i] = b.Answer("GET", "https://a.test/r/" + std::to_string(i)); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(got[i], "ex_" + std::to_string(i) + " consumed");
}

// URL helpers, run in the script's own engine.
struct Helpers : ::testing::Test {
  Backend b{{}};
  std::string Eval(const std::string& expr) {
    b.loop->Post([expr](JSContext* cx) {
      (void)js::RunScript(
          cx, "try { console.log('T ' + (" + expr + ")) } catch (e) { console.log('T error: ' + e) }",
          "");
    });
    std::string line = b.WaitForLine("[backend] T ");
    return line.substr(12, line.size() - 13);
  }
};

TEST_F(Helpers, Strip) {
  struct {
    std::string query, patterns, want;
  } cases[] = {
      {"?q=1&a=2&b=3", "'!q'", "?q=1"},
      {"?q=1&a=2", "'*', '!q'", ""},
      {"?utm_source=x&utm_medium=y&id=3", "'utm_*'", "?id=3"},
      {"?a1=1&ab=2&a=3", "'a?'", "?a=3"},
      {"?x=1&y=2&z=3", "'!x', '!y', 'y'", "?x=1"},
      {"?a=&b", "", "?a&b"},
      {"?", "", ""},
      {"?&a", "", "?&a"},
      {"?%zz=1&n=%E2%82%AC", "", "?%25zz=1&n=%E2%82%AC"},
      {"?a=1&a=2&b=3", "", "?a=2&b=3"},
      {"?a+b=c+d", "", "?a%2Bb=c%2Bd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " strip(" + c.patterns + ")");
    EXPECT_EQ(Eval("new kestrova.URLParams('" + c.query + "').strip(" + c.patterns + ").toString()"),
              c.want);
  }
}

TEST_F(Helpers, URLParts) {
  struct {
    std::string raw, want;
  } cases[] = {
      {"https://a.test/p/q?x=1#frag", "https: a.test /p/q ?x=1"},
      {"https://user@a.test:8443", "https: user@a.test:8443 / "},
      {"http://a.test?x=/y", "http: a.test / ?x=%2Fy"},
      {"file:///tmp/x", "file:  /tmp/x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(Eval("(u => [u.scheme, u.host, u.pathname, u.params].join(' '))(new kestrova.URL('" +
                   c.raw + "'))"),
              c.want);
  }
  EXPECT_EQ(Eval("(() => { try { new kestrova.URL('a.test/x') } catch (e) { return e.message } })()"),
            "invalid URL: missing scheme: a.test/x");
}

TEST_F(Helpers, MatchPatterns) {
  struct {
    std::string url, pattern;
    bool want;
  } cases[] = {
      {"https://example.com/", "*://*.example.com/*", true},
      {"https://www.example.com/a", "*://*.example.com/*", true},
      {"https://notexample.com/", "*://*.example.com/*", false},
      {"ftp://example.com/", "*://example.com/*", false},
      {"ftp://example.com/", "ftp://example.com/*", true},
      {"https://a.test/img/x.png?size=1", "https://a.test/img/*.png", true},
      {"https://a.test/img/x.png", "https://a.test/img/*.jpg", false},
      {"https://a.test/api/v1?x=1", "https://a.test/api/v1", true},
      {"https://a.test/api/v1/more", "https://a.test/api/v1", false},
      {"https://a.test/", "https://a.test", true},
      {"https://any.test/x", "https://*/x", true},
      {"file:///x", "<all_urls>", true},
      {"ws://a.test/", "<all_urls>", false},
      {"https://a.test/", "a.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.pattern);
    EXPECT_EQ(Eval("new kestrova.URL('" + c.url + "').match('" + c.pattern + "')"),
              c.want ? "true" : "false");
  }
}

TEST_F(Helpers, MatchesPatternAndAny) {
  struct {
    std::string pattern;
    bool want;
  } cases[] = {
      {"'a.test/p'", true},
      {"/P\\?q=1$/i", true},
      {"{__type: 'glob', pattern: 'https://a.test/*?q=?'}", true},
      {"{__type: 'glob', pattern: 'https://a.test/p'}", true},
      {"{__type: 'glob', pattern: 'https://a?test/x*'}", false},
      {"{__type: 'exact', pattern: 'https://a.test/p?q=1'}", true},
      {"{__type: 'exact', pattern: 'https://a.test/p'}", false},
      {"{__type: 'other', pattern: 'a'}", false},
      {"null", false},
      {"42", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Eval("kestrova.matchesPattern('https://a.test/p?q=1', " + c.pattern + ")"),
              c.want ? "true" : "false");
  }
  EXPECT_EQ(Eval("kestrova.matchesAny('https://a.test/', ['x', 'a.test'])"), "true");
  EXPECT_EQ(Eval("kestrova.matchesAny('https://a.test/', 'a.test')"), "false");
}

}  // namespace
}  // namespace kestrova::bridge
