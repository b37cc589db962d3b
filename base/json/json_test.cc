#include "base/json/json.h"
#include "base/json/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include "base/io/iotest.h"
#include "base/json/fast.h"

namespace kestrova::json {
namespace {

TEST(JsonTest, Quote) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
      // Each byte that does not start a well-formed sequence becomes U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                    // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                    // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},    // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Long plain runs go across a word at a time: a byte that needs escaping
// (or a look) is caught at every place in a run, each edge of the 0x20 and
// 0x80 ranges included.
TEST(JsonTest, QuoteRunsStopAtEveryByteThatMatters) {
  const std::string special[] = {"\"", "\\", "<", ">", "&", "\n", "\x1f", std::string(1, '\0'), " ", "!",
                                 "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xc3"};
  for (const std::string& c : special) {
    const std::string inner = Quote(c).substr(1, Quote(c).size() - 2);
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(testing::Message() << Quote(c) << " at " << at);
      const std::string before(at, 'a'), after(19 - at, 'b');
      EXPECT_EQ(Quote(before + c + after), "\"" + before + inner + after + "\"");
    }
  }
}

// The strings JSON.stringify writes for values this writer wrote: equal
// where only the escapes differ, and never where the values differ.
TEST(JsonTest, SameAsStringified) {
  struct {
    std::string value;        // written by this writer
    std::string stringified;  // as JSON.stringify spells a value
    bool same;
  } cases[] = {
      {"plain text", "\"plain text\"", true},
      {"<b>&amp;</b>", "\"<b>&amp;</b>\"", true},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "\"line\xE2\x80\xA8para\xE2\x80\xA9\"", true},
      {"\b\f\n\r\t\x01\x1f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\"", true},
      {"quote \" backslash \\ u003c", "\"quote \\\" backslash \\\\ u003c\"", true},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", true},
      // A backslash followed by the text of an escape is no escape.
      {"\\u003c", "\"\\\\u003c\"", true},
      {"\\u003c", "\"<\"", false},
      {"<", "\"\\u003c\"", false},  // the same value, spelled otherwise: decides nothing
      {"<", "\">\"", false},
      {"ab", "\"abc\"", false},
      {"abc", "\"ab\"", false},
      {"abc", "\"abc\"x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stringified);
    Writer w;
    w.BeginObject().Key("k<").String(c.value).EndObject();
    EXPECT_EQ(SameAsStringified(w.str(), "{\"k<\":" + c.stringified + "}"), c.same) << w.str();
  }
}

TEST(JsonTest, EncodeNumbersAsDoubles) {
  struct {
    Value in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-42, "-42"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {1.2345e20, "123450000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-07"},
      {1.2345e-7, "1.2345e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {int64_t{123456789012345678}, "123456789012345680"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709552000"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854776000"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

TEST(JsonTest, EncodeParsedValues) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {R"( { "z" : [ 1 , 2.50 , true , false , null ] , "\u00e9" : {} , "Z" : [] } )",
       "{\"Z\":[],\"z\":[1,2.5,true,false,null],\"\xC3\xA9\":{}}"},
      {R"("\u2028\u0041")", R"("\u2028A")"},
      {"1E3", "1000"},
      {"12345678901234567890", "12345678901234567000"},
      {"-12345678901234567890123", "-1.2345678901234568e+22"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(Encode(*v), c.want);
  }
}

TEST(JsonTest, ParseRejects) {
  struct {
    std::string in;
    std::string_view err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,]", "invalid JSON"},
      {"1 2", "invalid JSON"},
      {"nul", "invalid JSON"},
      {"\"\x01\"", "invalid JSON"},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    Result<Value> v = Parse(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(Contains(v.error(), c.err)) << v.error().message();
    EXPECT_FALSE(Valid(c.in));
  }
}

// The direct parser must build exactly what the library builds (value and
// number kind) and never take what the library refuses.
TEST(JsonTest, ParseAgreesWithTheLibrary) {
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = "[" + deep + "]";
  const std::string_view cases[] = {
      // Taken by the direct parser.
      R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})", " \t\n[ 1 , -2 , 3.5 , -0 , 0.0 ]\r\n",
      R"("esc \" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \ud83d\ude00 \u0000")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", R"({"k":1,"k":2})", "18446744073709551615",
      "-9223372036854775808", "18446744073709551616", "-9223372036854775809", "1e2", "1E-2",
      "2.5e+3", "0.1", "123456789.123456789", "{}", "[]", R"({"":""})", "\"\x7f\"", deep,
      // Refused by both.
      "", " ", "01", "-", "1.", ".5", "1e", "+1", "[1,]", R"({"a":1,})", R"({"a"})", "[1 2]",
      "tru", "nul", "[", "{", R"("open)", "\"tab\there\"", R"("\x")", R"("\u12")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\x80\"", "1 2", "{} x", too_deep,
      // Left to the library, which refuses them.
      "1e400", "-1e400", "[1e999]", std::string_view("1" "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"),
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text.size() > 80 ? std::string(text.substr(0, 80)) : std::string(text));
    bool library_ok = Value::accept(text.begin(), text.end()) &&
                      text.size() != too_deep.size();
    Result<Value> got = Parse(text);
    EXPECT_EQ(got.ok(), library_ok);
    EXPECT_EQ(Valid(text), library_ok);
    Value fast;
    if (internal::FastParse(text, fast)) {
      ASSERT_TRUE(library_ok);
      Value want = Value::parse(text.begin(), text.end());
      EXPECT_EQ(fast, want);
      EXPECT_EQ(fast.dump(), want.dump());  // same number kinds print the same
    }
    if (got.ok()) EXPECT_EQ(*got, Value::parse(text.begin(), text.end()));
  }
  Value v;
  EXPECT_TRUE(internal::FastParse(R"({"exchange_id":"ex_1","n":[1,2]})", v));
  EXPECT_TRUE(v["n"][0].is_number_unsigned());
  EXPECT_TRUE(internal::FastParse("-3", v));
  EXPECT_TRUE(v.is_number_integer() && !v.is_number_unsigned());
}

// Plain string text is passed over a word at a time: a byte that ends the
// run (quote, escape, control, non-ASCII) is seen at every offset.
TEST(JsonTest, StringRunsStopAtEveryByteThatMatters) {
  const std::string_view marks[] = {"\"", "\\n", "\x01", "\x1f", "\t", "\x7f", " ", "~",
                                    "\xc3\xa9", "\xe2\x82\xac", "\x80", "\xff", "\\u0041"};
  for (std::string_view mark : marks) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text = "\"" + std::string(at, 'a') + std::string(mark) + std::string(19 - at, 'b') + "\"";
      SCOPED_TRACE(text);
      const bool library_ok = Value::accept(text.begin(), text.end());
      Result<Value> got = Parse(text);
      ASSERT_EQ(got.ok(), library_ok);
      EXPECT_EQ(Valid(text), library_ok);
      if (got.ok()) EXPECT_EQ(*got, Value::parse(text.begin(), text.end()));
    }
  }
}

TEST(JsonTest, DeepestAllowedNestingEncodes) {
  std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(Encode(*v), text);
}

TEST(JsonTest, Writer) {
  Writer w;
  timefmt::Time t;
  t.unix_sec = 1770861911;
  t.nsec = 71200000;
  w.BeginObject()
      .Key("s").String("a<b")
      .Key("n").Int(-3)
      .Key("u").Uint(18446744073709551615u)
      .Key("d").Double(2.5)
      .Key("t").Bool(true)
      .Key("z").Null()
      .Key("b").Bytes(std::string_view("\x00\xff", 2))
      .Key("time").Time(t)
      .Key("zero").Time(timefmt::Time{})
      .Key("list").BeginArray().Int(1).BeginObject().EndObject().BeginArray().EndArray().String("x").EndArray()
      .Key("v").Value(Value::parse(R"({"b":[1.0],"a":null})"))
      .Key("raw").Raw(" { \"k\" : [ 1 , \"<\\\" >\" ] } ")
      .Key("empty").Raw("")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"s":"a\u003cb","n":-3,"u":18446744073709551615,"d":2.5,"t":true,"z":null,)"
            R"("b":"AP8=","time":"2026-02-12T02:05:11.0712Z","zero":"0001-01-01T00:00:00Z",)"
            R"("list":[1,{},[],"x"],"v":{"a":null,"b":[1]},"raw":{"k":[1,"\u003c\" \u003e"]},)"
            R"("empty":null})");
  EXPECT_TRUE(w.error().ok());
}

TEST(JsonTest, WriterRawKeepsEscapesAndRefusesInvalid) {
  Writer ok;
  ok.BeginArray().Raw("\"\\u003c\\n\xE2\x80\xA8 \"").EndArray();
  EXPECT_EQ(ok.str(), R"(["\u003c\n\u2028 "])");
  EXPECT_TRUE(ok.error().ok());

  Writer bad;
  bad.BeginArray().Raw("{\"a\":").Raw("1").EndArray();
  EXPECT_EQ(bad.str(), "[null,1]");
  EXPECT_FALSE(bad.error().ok());
}

TEST(JsonTest, Members) {
  std::string text = " { \"a\" : 1.50 , \"b\\\"c\":{\"x\":[\"}\",2]},\"\\u003c\":\"s\\\"\" ,\"a\":null,\"e\":[]}";
  Result<std::vector<Member>> m = Members(text);
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Member& e : *m) got.emplace_back(e.key, std::string(e.raw));
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1.50"}, {"b\"c", "{\"x\":[\"}\",2]}"}, {"<", "\"s\\\"\""}, {"a", "null"}, {"e", "[]"}};
  EXPECT_EQ(got, want);

  Result<std::vector<Member>> empty = Members("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  for (std::string_view bad : {"", "[]", "null", "{\"a\":}", "{\"a\":1} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Members(bad).ok());
  }
}

TEST(JsonTest, Indent) {
  struct {
    std::string_view in, want, err;
  } cases[] = {
      {"{}", "{}", ""},
      {" [ ] \n", "[]", ""},
      {"{\"b\":1,\"a\":[true,null,{}],\"c\":{\"d\":\"x, y: {z}\"}}",
       "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    {}\n  ],\n  \"c\": {\n    \"d\": \"x, y: {z}\"\n  }\n}", ""},
      // Tokens as written: a big number, escapes, a quote inside a string.
      {"[1.50E+10, 12345678901234567890, \"\\u003c\\\"]\"]",
       "[\n  1.50E+10,\n  12345678901234567890,\n  \"\\u003c\\\"]\"\n]", ""},
      {"\"just a string\"", "\"just a string\"", ""},
      {"", "", "unexpected end of JSON input"},
      {"<html>", "", "invalid JSON"},
      {"{\"a\":1} x", "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = Indent(c.in, "  ");
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Contains(got.error(), c.err)) << got.error().message();
    }
  }
}

TEST(JsonTest, Base64) {
  struct {
    std::string_view plain, encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string_view("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    Result<std::string> back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.plain);
  }
  Result<std::string> wrapped = Base64Decode("Zm9v\r\nYg==\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, "foob");
  for (std::string_view bad : {"Zm9", "Zg", "Zg=", "Zg===", "Z===", "Zm9v!", "Zg==Zg==", "=", "Zm=v"}) {
    SCOPED_TRACE(bad);
    Result<std::string> r = Base64Decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Contains(r.error(), "illegal base64 data at input byte"));
  }
}

// Long inputs go through whole groups of four at once and the rest one
// character at a time: every length round-trips, and an error is placed
// where it is whichever way the character was reached.
TEST(JsonTest, Base64LongInputs) {
  std::string plain;
  for (int len = 0; len <= 200; ++len) {
    SCOPED_TRACE(len);
    Result<std::string> back = Base64Decode(Base64Encode(plain));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
    plain += static_cast<char>(len * 37 + 11);
  }
  Result<std::string> broken = Base64Decode("Zm9vZm9v\nZm9vYmFy\r\nYg==");
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(*broken, "foofoofoobarb");
  struct {
    std::string_view text;
    size_t at;
  } bad[] = {{"Zm9vZm9vZm9v!", 12}, {"Zm9vZm9vZ!9v", 9}, {"Zm9vZm9vZg==Zm9v", 12}, {"Zm9v Zm9v", 4}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = Base64Decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

using iotest::StepReader;

// The raw values a decoder yields, then the text of the error that ended it.
struct Decoded {
  std::vector<std::string> values;
  std::string err;
  bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& d, std::ostream* os) {
  for (const auto& v : d.values) *os << v << " | ";
  *os << "err=" << d.err;
}

Decoded decodeInSteps(std::string_view wire, size_t step, bool raw) {
  StepReader r{std::string(wire), step};
  Decoder dec(r);
  Decoded out;
  for (;;) {
    if (raw) {
      Result<std::string> v = dec.NextRaw();
      if (!v.ok()) {
        out.err = v.error().message();
        break;
      }
      out.values.push_back(*v);
    } else {
      Result<Value> v = dec.Next();
      if (!v.ok()) {
        out.err = v.error().message();
        break;
      }
      out.values.push_back(Encode(*v));
    }
  }
  return out;
}

TEST(JsonTest, DecoderStreams) {
  struct {
    std::string wire;
    Decoded raw;
    Decoded values;
  } cases[] = {
      {"", {{}, "EOF"}, {{}, "EOF"}},
      {" \n\t\r ", {{}, "EOF"}, {{}, "EOF"}},
      {"{\"b\": 1, \"a\" :[ ]}\n[2]\"s\"3 true null{}",
       {{"{\"b\": 1, \"a\" :[ ]}", "[2]", "\"s\"", "3", "true", "null", "{}"}, "EOF"},
       {{"{\"a\":[],\"b\":1}", "[2]", "\"s\"", "3", "true", "null", "{}"}, "EOF"}},
      {"{\"a\":\"}]\\\"{\"}\n", {{"{\"a\":\"}]\\\"{\"}"}, "EOF"}, {{"{\"a\":\"}]\\\"{\"}"}, "EOF"}},
      {"\"a\\\\\"\"b\"", {{"\"a\\\\\"", "\"b\""}, "EOF"}, {{"\"a\\\\\"", "\"b\""}, "EOF"}},
      {"-12.5e3", {{"-12.5e3"}, "EOF"}, {{"-12500"}, "EOF"}},
      {"1,2", {{"1"}, "invalid character ',' looking for beginning of value"},
       {{"1"}, "invalid character ',' looking for beginning of value"}},
      // Cut short by the end of the data.
      {"{\"a\":1}\n{\"a\":", {{"{\"a\":1}"}, "unexpected EOF"}, {{"{\"a\":1}"}, "unexpected EOF"}},
      {"[1,[2]", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      {"\"abc", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      {"\"abc\\", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      {"tru", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      {"fals", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      {"-", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      {"1.", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      {"1e", {{}, "unexpected EOF"}, {{}, "unexpected EOF"}},
      // Bad syntax.
      {"]", {{}, "invalid character ']' looking for beginning of value"},
       {{}, "invalid character ']' looking for beginning of value"}},
      {"x", {{}, "invalid character 'x' looking for beginning of value"},
       {{}, "invalid character 'x' looking for beginning of value"}},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.wire.size() + 1, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(testing::Message() << c.wire << " step " << step);
      EXPECT_EQ(decodeInSteps(c.wire, step, true), c.raw);
      EXPECT_EQ(decodeInSteps(c.wire, step, false), c.values);
    }
  }
}

TEST(JsonTest, DecoderSyntaxErrorsInsideValues) {
  for (std::string_view wire : {"{\"a\":}", "[1,]", "{\"a\" 1}", "nulll", "[1}", "01", "\"\x01\""}) {
    for (bool raw : {true, false}) {
      SCOPED_TRACE(testing::Message() << wire << " raw " << raw);
      Decoded d = decodeInSteps(wire, 1, raw);
      EXPECT_TRUE(d.values.empty());
      EXPECT_NE(d.err, "EOF");
      EXPECT_NE(d.err, "unexpected EOF");
    }
  }
}

TEST(JsonTest, DecoderErrorsAreSticky) {
  StepReader r{"]{}", 64};
  Decoder dec(r);
  Result<std::string> first = dec.NextRaw();
  ASSERT_FALSE(first.ok());
  Result<Value> again = dec.Next();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().same(first.error()));
  EXPECT_FALSE(dec.Peek().ok());

  StepReader cut{"[1", 64};
  Decoder cut_dec(cut);
  Result<Value> v = cut_dec.Next();
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(Is(v.error(), ErrUnexpectedEOF()));
  EXPECT_TRUE(Is(cut_dec.Next().error(), ErrUnexpectedEOF()));
}

TEST(JsonTest, DecoderRefusesTooDeepNesting) {
  std::string wire(kMaxDepth + 1, '[');
  Decoded d = decodeInSteps(wire, 4096, true);
  EXPECT_EQ(d.err, "exceeded max depth");
}

TEST(JsonTest, DecoderPeek) {
  StepReader r{"  \n ]  {} ", 1};
  Decoder dec(r);
  Result<char> c = dec.Peek();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, ']');

  StepReader r2{"{}  \n", 1};
  Decoder dec2(r2);
  ASSERT_TRUE(dec2.NextRaw().ok());
  Result<char> end = dec2.Peek();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().same(ErrEOF()));
}

// Gives `data` once, then fails the test if read again.
class OneShotReader final : public io::Reader {
 public:
  explicit OneShotReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (done_) {
      ADD_FAILURE() << "read past the end of the value";
      return Error::New("read past the end of the value");
    }
    done_ = true;
    std::copy_n(data_.data(), data_.size(), buf.data());
    return data_.size();
  }

 private:
  std::string data_;
  bool done_ = false;
};

TEST(JsonTest, DecoderDoesNotReadPastClosedValue) {
  // A peer that sends one message and waits for the reply must get it.
  for (std::string_view wire : {"{\"type\":\"event\"}", "[1]", "\"s\""}) {
    SCOPED_TRACE(wire);
    OneShotReader r{std::string(wire)};
    Decoder dec(r);
    Result<std::string> v = dec.NextRaw();
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, wire);
  }
}

TEST(JsonTest, DecoderPassesReaderErrorsOn) {
  class Failing final : public io::Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      if (sent_) return Error::New("connection reset");
      sent_ = true;
      buf[0] = '[';
      return size_t{1};
    }
    bool sent_ = false;
  } r;
  Decoder dec(r);
  Result<Value> v = dec.Next();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "connection reset");
}

TEST(JsonTest, DecoderGivesUpOnReaderThatReturnsNothing) {
  class Empty final : public io::Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  } r;
  Decoder dec(r);
  EXPECT_FALSE(dec.Next().ok());
}

TEST(JsonTest, DecoderLargeValueInSmallPieces) {
  std::string big = "[\"" + std::string(1 << 20, 'x') + "\"]";
  StepReader r{big + "\n" + big, 7};
  Decoder dec(r);
  for (int i = 0; i < 2; ++i) {
    Result<std::string> v = dec.NextRaw();
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->size(), big.size());
  }
  EXPECT_TRUE(dec.NextRaw().error().same(ErrEOF()));
}

}  // namespace
}  // namespace kestrova::json

namespace kestrova::json {
namespace {

// Keys come as views: of the text when spelled plainly, else unescaped;
// a key that is not a valid string fails the scanner.
TEST(ScannerTest, KeysAsViews) {
  struct {
    std::string text;
    std::vector<std::string> keys;  // then each value is a 1
    bool ok;
  } cases[] = {
      {R"({"url":1, "a b" : 1})", {"url", "a b"}, true},
      {R"({"\u0075rl":1,"q\"uote":1,"back\\slash":1})", {"url", "q\"uote", "back\\slash"}, true},
      {"{\"m\xc3\xa9thod\":1,\"\":1}", {"m\xc3\xa9thod", ""}, true},
      {"{\"a\x01\":1}", {}, false},
      {"{\"a\xff\":1}", {}, false},
      {R"({"\q":1})", {}, false},
      {R"({"a" 1})", {}, false},
      {R"({"a)", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Scanner s(c.text);
    ASSERT_TRUE(s.BeginObject());
    std::vector<std::string> keys;
    std::string_view key;
    int64_t one = 0;
    while (s.NextKey(key)) {
      keys.emplace_back(key);
      // A plain ASCII key spelled as it reads is not copied.
      const bool ascii = std::all_of(key.begin(), key.end(), [](char ch) { return ch > 0; });
      if (ascii && c.text.find("\"" + keys.back() + "\"") != std::string::npos)
        EXPECT_TRUE(key.data() > c.text.data() && key.data() < c.text.data() + c.text.size());
      ASSERT_TRUE(s.Int(one));
      EXPECT_EQ(one, 1);
    }
    EXPECT_EQ(s.ok() && s.Finish(), c.ok);
    if (c.ok) EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace
}  // namespace kestrova::json
