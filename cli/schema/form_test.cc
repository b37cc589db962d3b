#include "cli/schema/form.h"

#include <gtest/gtest.h>

#include "cli/schema/exchange.h"

namespace kestrova::schema {
namespace {

// An exchange that sets every member, with text that needs each escape the
// writer makes, non-ASCII text, extreme integers and empty lists and maps.
Exchange fullExchange() {
  Manifest m;
  m.URL = "https://a.example/p?q=1&r=<2>\u2028\u2029\xC3\xA9\xF0\x9F\x98\x80";
  m.Method = "GET";
  m.NetworkIsolationKey = NetworkIsolationKey{"https://a.example", {}, "n", "p"};
  m.NetworkAnonymizationKey = NetworkAnonymizationKey{"https://a.example", true, {}, "x"};
  m.ExtraHeaders = std::map<std::string, std::string>{{"B", "\"1\"\\"}, {"a", "\t\r\n\b\x01\x7f"}};
  m.LoadFlags = std::map<std::string, bool>{{"bypass_cache", true}, {"x", false}};
  m.ReportingUploadDepth = -9223372036854775807 - 1;
  m.FrameOrigin = "";
  TLS t;
  t.Version = 65535;
  t.CipherSuite = 0;
  t.PeerCertificates = std::vector<std::string>{std::string("\x30\x82\xff\x00", 4), "", "A", "AB"};
  t.VerifiedChains = std::vector<std::vector<std::string>>{{"\x30", "\x31\x32"}, {}};
  t.SignedCertificateTimestamps = std::vector<std::string>{};
  t.OCSPResponse = std::string("\0\1", 2);
  Exchange e = NewExchange(m, "192.0.2.1:50000", "[2001:db8::1]:443", t);
  e.ExchangeID = "ex_1";
  Request r;
  r.Method = "POST";
  r.ProtoMajor = -2147483647 - 1;
  r.ProtoMinor = 2147483647;
  r.HeaderOrder = std::vector<std::string>{};
  r.Header = Header{{"Accept", {}}, {"Cookie", {"a=1", "b=\xC3\xA9"}}, {"\xC3\xA9", {""}}};
  r.ContentLength = 9223372036854775807;
  r.Form = Values{{"q", {"1", ""}}};
  r.PostForm = Values{};
  e.Request = r;
  Response s;
  s.StatusCode = 204;
  s.Truncated = true;
  s.Header = Header{{"Set-Cookie", {"a=1", "b=2"}}};
  s.Trailer = Header{};
  s.Body.Bytes = std::string("\x00\x01\xfe", 3);
  e.Response = s;
  return e;
}

// `text` with the first `from` replaced by `to`; the test fails when there
// is none.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What the check must hold to: whatever it calls written form decodes, and
// Write gives back exactly that text.
void expectSound(const std::string& text, bool written) {
  SCOPED_TRACE(text);
  EXPECT_EQ(IsWrittenForm(text), written);
  if (!IsWrittenForm(text)) return;
  Result<Exchange> e = NewExchangeFromJSON(text);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->JSON(), text);
}

TEST(WrittenFormTest, WhatWriteGivesIsWrittenForm) {
  Exchange full = fullExchange();
  Exchange plain = NewExchange(Manifest{}, "127.0.0.1:1", "127.0.0.1:2", std::nullopt);
  Exchange untruncated = full;
  untruncated.Response->Truncated = false;
  untruncated.Response->Body = Body{"blob_1", {}};
  Exchange bare;
  for (const Exchange* e : {&full, &bare, &plain, &untruncated}) expectSound(e->JSON(), true);
}

// Every other spelling of the same record, and text that does not decode:
// none is taken, and whatever is taken gives back its own bytes.
TEST(WrittenFormTest, OtherSpellingsAreLeftToTheDecoder) {
  const std::string w = fullExchange().JSON();
  struct {
    const char* what;
    std::string text;
    bool written;
  } cases[] = {
      {"as written", w, true},
      {"newline", w + "\n", false},
      {"white space", edit(w, "{\"exchange_id\"", "{ \"exchange_id\""), false},
      {"nothing", "", false},
      {"cut short", w.substr(0, w.size() - 1), false},
      {"trailing value", w + "{}", false},
      {"not an object", "[]", false},
      {"null exchange", "null", false},
      // Members: order, unknown and repeated ones, defaults spelled out or left out.
      {"members reordered", edit(w, "{\"local_addr\":\"192.0.2.1:50000\",\"remote_addr\":\"[2001:db8::1]:443\"}",
                                 "{\"remote_addr\":\"[2001:db8::1]:443\",\"local_addr\":\"192.0.2.1:50000\"}"), false},
      {"member left out", edit(w, "\"method\":\"GET\",", ""), false},
      {"unknown member", edit(w, "{\"exchange_id\"", "{\"x\":1,\"exchange_id\""), false},
      {"unknown member last", edit(w, "\"ech_accepted\":false}", "\"ech_accepted\":false,\"x\":null}"), false},
      {"repeated member", edit(w, "\"method\":\"GET\",", "\"method\":\"GET\",\"method\":\"GET\","), false},
      {"truncated false", edit(w, "\"truncated\":true", "\"truncated\":false"), false},
      {"truncated absent", edit(w, ",\"truncated\":true", ""), true},
      {"truncated as 1", edit(w, "\"truncated\":true", "\"truncated\":1"), false},
      {"null body", edit(w, "\"body\":{\"blob_id\":null,\"bytes\":\"AAH+\"}", "\"body\":null"), false},
      {"null string", edit(w, "\"method\":\"GET\"", "\"method\":null"), false},
      {"null bool", edit(w, "\"is_cross_site\":true", "\"is_cross_site\":null"), false},
      {"null record", edit(w, "\"tcp\":{\"local_addr\":\"192.0.2.1:50000\",\"remote_addr\":\"[2001:db8::1]:443\"}",
                           "\"tcp\":null"), true},
      {"empty record", edit(w, "\"tcp\":{\"local_addr\":\"192.0.2.1:50000\",\"remote_addr\":\"[2001:db8::1]:443\"}",
                            "\"tcp\":{}"), false},
      {"null optional string", edit(w, "\"frame_origin\":\"\"", "\"frame_origin\":null"), true},
      // Maps and lists.
      {"keys out of order", edit(w, "{\"B\":\"\\\"1\\\"\\\\\",\"a\"", "{\"a\":\"\",\"B\""), false},
      {"repeated map key",
       edit(w, "\"Set-Cookie\":[\"a=1\",\"b=2\"]", "\"Set-Cookie\":[],\"Set-Cookie\":[\"a=1\",\"b=2\"]"), false},
      {"escaped map key", edit(w, "\"Cookie\":[", "\"Cooki\\u0065\":["), false},
      {"null header values", edit(w, "\"Accept\":[]", "\"Accept\":null"), false},
      {"null list item", edit(w, "[\"a=1\",\"b=2\"]", "[null,\"b=2\"]"), false},
      {"null map value", edit(w, "\"bypass_cache\":true", "\"bypass_cache\":null"), false},
      {"null chain", edit(w, "[\"MA==\",\"MTI=\"],[]", "[\"MA==\",\"MTI=\"],null"), false},
      {"empty header map", edit(w, "\"trailer\":{}", "\"trailer\":{ }"), false},
      {"null map", edit(w, "\"trailer\":{}", "\"trailer\":null"), true},
      {"null list", edit(w, "\"header_order\":[]", "\"header_order\":null"), true},
      {"string list of numbers", edit(w, "\"header_order\":[]", "\"header_order\":[1]"), false},
      // Strings.
      {"escaped slash", edit(w, "https://a.example/p", "https:\\/\\/a.example/p"), false},
      {"raw <", edit(w, "\\u003c2\\u003e", "<2\\u003e"), false},
      {"upper-case hex", edit(w, "\\u003c", "\\u003C"), false},
      {"needless \\u", edit(w, "r=", "\\u0072="), false},
      {"\\b", edit(w, "\\u0008", "\\b"), false},
      {"\\f for a control", edit(w, "\\u0001", "\\f"), false},
      {"escaped \\n", edit(w, "\\t\\r\\n", "\\t\\r\\u000a"), false},
      {"raw U+2028", edit(w, "\\u2028", "\xE2\x80\xA8"), false},
      {"escaped e-acute", edit(w, "\xC3\xA9", "\\u00e9"), false},
      {"raw control", edit(w, "\\u0001", "\x01"), false},
      {"escaped DEL", edit(w, "\x7f", "\\u007f"), false},
      {"invalid UTF-8", edit(w, "\xC3\xA9", "\xFF\xA9"), false},
      {"overlong UTF-8", edit(w, "\xC3\xA9", "\xC0\xA9"), false},
      {"surrogate in UTF-8", edit(w, "\xC3\xA9", "\xED\xA0\x80"), false},
      {"cut UTF-8", edit(w, "\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\""), false},
      {"escaped surrogate pair", edit(w, "\xF0\x9F\x98\x80", "\\ud83d\\ude00"), false},
      {"lone surrogate", edit(w, "\xF0\x9F\x98\x80", "\\ud83d"), false},
      {"unknown escape", edit(w, "r=", "\\q="), false},
      {"number for string", edit(w, "\"method\":\"GET\"", "\"method\":7"), false},
      // Numbers.
      {"fraction", edit(w, "\"status_code\":204", "\"status_code\":204.0"), false},
      {"exponent", edit(w, "\"status_code\":204", "\"status_code\":2.04e2"), false},
      {"leading zero", edit(w, "\"status_code\":204", "\"status_code\":0204"), false},
      {"plus", edit(w, "\"status_code\":204", "\"status_code\":+204"), false},
      {"minus zero", edit(w, "\"cipher_suite\":0", "\"cipher_suite\":-0"), false},
      {"zero", edit(w, "\"status_code\":204", "\"status_code\":0"), true},
      {"string for number", edit(w, "\"status_code\":204", "\"status_code\":\"204\""), false},
      {"int past its range", edit(w, "\"proto_minor\":2147483647", "\"proto_minor\":2147483648"), false},
      {"int below its range", edit(w, "\"proto_major\":-2147483648", "\"proto_major\":-2147483649"), false},
      {"int64 past its range", edit(w, "9223372036854775807", "9223372036854775808"), false},
      {"int64 below its range", edit(w, "-9223372036854775808", "-9223372036854775809"), false},
      {"uint16 past its range", edit(w, "\"version\":65535", "\"version\":65536"), false},
      {"negative uint16", edit(w, "\"cipher_suite\":0", "\"cipher_suite\":-1"), false},
      {"bool as number", edit(w, "\"ech_accepted\":false", "\"ech_accepted\":0"), false},
      // Base64.
      {"Base64 unpadded", edit(w, "\"AAE=\"", "\"AAE\""), false},
      {"Base64 bits left over", edit(w, "\"AAE=\"", "\"AAF=\""), false},
      {"Base64 bits left over, two pads", edit(w, "\"MA==\"", "\"MB==\""), false},
      {"Base64 URL alphabet", edit(w, "\"AAH+\"", "\"AAH-\""), false},
      {"Base64 line break", edit(w, "\"AAH+\"", "\"AA\\nH+\""), false},
      {"Base64 escaped letter", edit(w, "\"AAH+\"", "\"\\u0041AH+\""), false},
      {"Base64 three pads", edit(w, "\"MA==\"", "\"M===\""), false},
      {"Base64 pad inside", edit(w, "\"AAH+\"", "\"A=H+\""), false},
      {"Base64 empty", edit(w, "\"AAE=\"", "\"\""), true},
      {"Base64 not a string", edit(w, "\"AAE=\"", "1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectSound(c.text, c.written);
  }
}

// Long strings and Base64 are checked many bytes at a time: a byte out of
// place is caught wherever it stands in them.
TEST(WrittenFormTest, EveryByteOfLongTextIsChecked) {
  Exchange e;
  e.ExchangeID = std::string(70, 'a');
  e.TLS.emplace().OCSPResponse = std::string(60, '\xfb');
  const std::string w = e.JSON();
  const size_t id_at = w.find(e.ExchangeID), b64_at = w.find("+/");
  ASSERT_NE(b64_at, std::string::npos);
  expectSound(w, true);
  for (size_t i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    for (const char* bad : {"<", ">", "&", "\"", "\x01", "\x1f", "\xc3", "\xff"}) {
      std::string t = w;
      t.replace(id_at + i, 1, bad);
      expectSound(t, false);
    }
    std::string t = w;
    t[id_at + i] = '\x7f';
    expectSound(t, true);
  }
  for (size_t i = 0; i < 80; ++i) {
    SCOPED_TRACE(i);
    for (char bad : {'-', '_', '.', '\x80', '@', '[', '`', '{', ':'}) {
      std::string t = w;
      t[b64_at + i] = bad;
      expectSound(t, false);
    }
  }
}

}  // namespace
}  // namespace kestrova::schema
