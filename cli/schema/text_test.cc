#include "cli/schema/text.h"

#include <gtest/gtest.h>

#include "cli/schema/event.h"
#include "cli/schema/exchange.h"

namespace kestrova::schema {
namespace {

// What the generic path makes of `text`: the value Parse gives, read by
// Fields.
Result<Exchange> generic(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  return Exchange::FromValue(*v);
}

// The direct reader either gives up or gives exactly what the generic path
// gives; and NewExchangeFromJSON, which tries it first, still ends as the
// generic path does (the same record, or the same error).
void expectSameAsGeneric(std::string_view text, bool taken) {
  std::optional<Exchange> direct = internal::ReadExchangeText(text);
  EXPECT_EQ(direct.has_value(), taken);
  Result<Exchange> want = generic(text);
  if (direct) {
    ASSERT_TRUE(want.ok()) << want.error().message();
    EXPECT_EQ(*direct, *want);
    EXPECT_EQ(direct->JSON(), want->JSON());
  }
  if (!json::Valid(text)) return;  // the streaming decoder words those
  Result<Exchange> got = NewExchangeFromJSON(text);
  ASSERT_EQ(got.ok(), want.ok());
  if (got.ok()) EXPECT_EQ(*got, *want);
  else EXPECT_EQ(got.error().message(), "decode json: " + want.error().message());
}

Exchange fullExchange() {
  Manifest m;
  m.URL = "https://a.example/p?q=1&r=<2>\u2028";
  m.Method = "POST";
  m.NetworkIsolationKey = NetworkIsolationKey{"https://a.example", "https://b.example", "n", "p"};
  m.NetworkAnonymizationKey = NetworkAnonymizationKey{"https://a.example", true, {}, "x"};
  m.ExtraHeaders = std::map<std::string, std::string>{{"b", "2"}, {"A", "\"1\""}};
  m.LoadFlags = std::map<std::string, bool>{{"bypass_cache", true}, {"x", false}};
  m.ReportingUploadDepth = -3;
  m.FrameOrigin = "";
  m.KestrovaRequestID = "req1";
  m.CacheKey = "1/0/_dk_https://a.example https://a.example https://a.example/p";
  TLS t;
  t.Version = 772;
  t.CipherSuite = 65535;
  t.NegotiatedProtocol = "h2";
  t.PeerCertificates = std::vector<std::string>{std::string("\x30\x82\xff\x00", 4), ""};
  t.VerifiedChains = std::vector<std::vector<std::string>>{{"\x30", "\x31"}, {}};
  t.SignedCertificateTimestamps = std::vector<std::string>{"sct"};
  t.OCSPResponse = std::string("\0\1", 2);
  t.TLSUnique = "";
  Exchange e = NewExchange(m, "192.0.2.1:50000", "[2001:db8::1]:443", t);
  Request r;
  r.BlobID = "blob_R";
  r.Method = "POST";
  r.Proto = "HTTP/1.1";
  r.ProtoMajor = 1;
  r.ProtoMinor = 1;
  r.HeaderOrder = std::vector<std::string>{"Cookie", "Accept"};
  r.Header = Header{{"Cookie", {"a=1", "b=\u00e9"}}, {"Accept", {}}};
  r.ContentLength = 9223372036854775807;
  r.TransferEncoding = std::vector<std::string>{"chunked"};
  r.Form = Values{{"q", {"1", ""}}};
  r.PostForm = Values{};
  e.Request = r;
  Response s;
  s.Proto = "HTTP/2.0";
  s.StatusCode = 204;
  s.Truncated = true;
  s.Header = Header{{"Set-Cookie", {"a=1", "b=2"}}};
  s.Trailer = Header{};
  s.Body.Bytes = std::string("\x00\x01\xfe", 3);
  e.Response = s;
  return e;
}

TEST(ExchangeTextTest, RecordsAsWrittenAreReadStraight) {
  Exchange full = fullExchange();
  Exchange bare;
  Exchange plain = NewExchange(Manifest{}, "127.0.0.1:1", "127.0.0.1:2", std::nullopt);
  for (const Exchange* e : {&full, &bare, &plain}) {
    const std::string text = e->JSON() + "\n";
    SCOPED_TRACE(text);
    expectSameAsGeneric(text, true);
    std::optional<Exchange> got = internal::ReadExchangeText(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *e);
  }
}

// Hostile and unusual texts: each is taken exactly as the generic path takes
// it, or left to that path (which gives its own result or error).
TEST(ExchangeTextTest, UnusualTextIsTakenAsTheGenericPathTakesItOrLeftToIt) {
  const std::string deep = std::string(998, '[') + std::string(998, ']');
  const std::string too_deep = std::string(1000, '[') + std::string(1000, ']');
  struct {
    std::string text;
    bool taken;
  } cases[] = {
      // Member order, unknown members, null records, escapes in keys.
      {R"( {"response":{"body":{"bytes":"AAE="},"status_code":404,"x":{}},"exchange_id":"ex_2"} )", true},
      {R"({"response":{"status_code":200,"truncated":true}})", true},
      {R"({"response":{"truncated":"yes"}})", false},
      {R"({"future":[1,{"a":[true,null,-1.5e3]}],"exchange_id":"e","\u0065xchange_id2":1})", true},
      {R"({"\u0065xchange_id":"e\ud83d\ude00\n\u0000"})", true},
      {R"({"manifest":null,"tcp":null,"tls":null,"request":null,"response":{"body":null}})", true},
      {R"({"request":{"header":{"A":null,"B":[null,"x"]},"form":{}}})", true},
      {R"({"manifest":{"extra_headers":{"a":null},"load_flags":{"b":null}}})", true},
      {R"({"tls":{"verified_chains":[null,[],["AA=="]],"peer_certificates":[null]}})", true},
      {R"({"request":{"proto_major":-0,"content_length":-9223372036854775808}})", true},
      {R"({"x":)" + deep + "}", true},
      // Nesting past the limit: refused by the generic path too.
      {R"({"x":)" + too_deep + "}", false},
      // Repeated keys: the generic value keeps only the last.
      {R"({"exchange_id":"a","exchange_id":"b"})", false},
      {R"({"exchange_id":"a","exchange_id":null})", false},
      {R"({"manifest":{"url":"a"},"manifest":{"method":"b"}})", false},
      {R"({"manifest":{"extra_headers":{"a":"1","a":null}}})", false},
      {R"({"request":{"header":{"A":["1"],"A":["2"]}}})", false},
      {R"({"x":1,"x":2,"exchange_id":"a"})", true},
      // Wrong types, each left to the generic path's error.
      {R"({"exchange_id":1})", false},
      {R"({"manifest":[]})", false},
      {R"({"manifest":"x"})", false},
      {R"({"manifest":{"is_main_frame_navigation":"true"}})", false},
      {R"({"manifest":{"extra_headers":{"a":1}}})", false},
      {R"({"manifest":{"load_flags":{"a":0}}})", false},
      {R"({"request":{"header":{"A":"x"}}})", false},
      {R"({"request":{"header_order":["a",1]}})", false},
      {R"({"request":{"header_order":{}}})", false},
      {R"({"tls":{"verified_chains":["AA=="]}})", false},
      {R"({"response":{"body":[]}})", false},
      {"null", false},
      {"[]", false},
      {"\"ex\"", false},
      // Numbers: only plain integers that fit are read here.
      {R"({"response":{"status_code":200.0}})", false},
      {R"({"response":{"status_code":2e2}})", false},
      {R"({"response":{"status_code":2147483648}})", false},
      {R"({"response":{"status_code":-2147483649}})", false},
      {R"({"tls":{"version":65536}})", false},
      {R"({"tls":{"version":-1}})", false},
      {R"({"request":{"content_length":9223372036854775808}})", false},
      {R"({"request":{"content_length":18446744073709551616}})", false},
      {R"({"request":{"content_length":1e400}})", false},
      {R"({"request":{"content_length":01}})", false},
      {R"({"x":1e400,"exchange_id":"a"})", false},
      // Bad strings and bad Base64.
      {R"({"exchange_id":"\x"})", false},
      {R"({"exchange_id":"\ud800"})", false},
      {R"({"exchange_id":"\udc00\ud800"})", false},
      {"{\"exchange_id\":\"\xff\"}", false},
      {"{\"exchange_id\":\"a\tb\"}", false},
      {R"({"response":{"body":{"bytes":"%%%"}}})", false},
      {R"({"tls":{"peer_certificates":["A"]}})", false},
      // Not one whole value.
      {"", false},
      {"{", false},
      {R"({"exchange_id":"a"} {"next":1})", false},
      {R"({"exchange_id":"a",})", false},
      {R"({"exchange_id" "a"})", false},
      {"\xef\xbb\xbf{}", false},
      {R"({"exchange_id":nul})", false},
      {R"({"x":[1,]})", false},
      {R"({"x":[,1]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 200 ? c.text.substr(0, 200) : c.text);
    expectSameAsGeneric(c.text, c.taken);
  }
}

// Every text one edit away from a written record: whatever the direct
// reader takes is what the generic path takes.
TEST(ExchangeTextTest, EditedRecordsNeverDisagree) {
  const std::string text = fullExchange().JSON();
  const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'n', ' ', '\x80'};
  for (size_t i = 0; i < text.size(); ++i) {
    std::string cut = text;
    cut.erase(i, 1);
    std::optional<Exchange> direct = internal::ReadExchangeText(cut);
    if (direct) {
      SCOPED_TRACE(cut);
      Result<Exchange> want = generic(cut);
      ASSERT_TRUE(want.ok());
      ASSERT_EQ(*direct, *want);
    }
    for (char b : kBytes) {
      std::string edited = text;
      edited[i] = b;
      direct = internal::ReadExchangeText(edited);
      if (!direct) continue;
      SCOPED_TRACE(edited);
      Result<Exchange> want = generic(edited);
      ASSERT_TRUE(want.ok());
      ASSERT_EQ(*direct, *want);
    }
  }
}

// The one-pass event reader either gives up or gives what the general path
// gives, member for member.
void expectSameEvent(std::string_view text, bool taken) {
  std::optional<Event> direct = internal::ReadEventText(text);
  EXPECT_EQ(direct.has_value(), taken);
  if (!direct) return;
  Result<Event> want = internal::ParseEventMembers(text);
  ASSERT_TRUE(want.ok()) << want.error().message();
  EXPECT_EQ(*direct, *want);
}

TEST(EventTextTest, EventsAreReadInOnePassAsTheGeneralPathReadsThem) {
  struct {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"event_id":"ev_1","time":"2026-01-02T03:04:05.123456789Z","type":"url.load",)"
       R"("data":{"url":"https://a.test/\u003c","n":[1,-2,3.5e1],"b":null},"attachment":{"x": [1.50]}})",
       true},
      {R"( {"data":null,"extra":[1,{"a":{}}],"type":"x"} )", true},
      {R"({"type":"x","time":null,"event_id":null,"data":null,"attachment":null})", true},
      {R"({"time":"2026-02-12T04:05:11.5+02:00","time":null})", true},
      {R"({"type":"a","type":null,"event_id":"b","event_id":"c"})", true},
      {R"({"attachment":"AAEC","attachment":"blob_1","data":1,"data":{"k":"v"}})", true},
      {R"({"event_id":"ev_\u00e9\"1","type":"a/b \u00e9","time":"2026-02-12T04:05:11\u005a"})", true},
      {R"({"attachment": [1.50, "a"] })", true},
      // Left to the general path, which gives its own value or error.
      {"null", false},
      {"", false},
      {"[]", false},
      {R"({"event_id":5})", false},
      {R"({"type":["x"]})", false},
      {R"({"time":"yesterday"})", false},
      {R"({"time":17})", false},
      {R"({"data":{"a":}})", false},
      {R"({"data":1e400})", false},
      {R"({"event_id":"a"} {})", false},
      {R"({"event_id":"\ud800"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectSameEvent(c.text, c.taken);
  }
  const std::string line = cases[0].text;
  for (size_t i = 0; i < line.size(); ++i) {
    for (char b : {'"', '\\', '}', ',', ':', 'n', '1', '\x80'}) {
      std::string edited = line;
      edited[i] = b;
      std::optional<Event> direct = internal::ReadEventText(edited);
      if (!direct) continue;
      SCOPED_TRACE(edited);
      Result<Event> want = internal::ParseEventMembers(edited);
      ASSERT_TRUE(want.ok());
      ASSERT_EQ(*direct, *want);
    }
  }
}

}  // namespace
}  // namespace kestrova::schema
