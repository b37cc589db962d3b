#include "cli/schema/event.h"

#include <gtest/gtest.h>
#include "base/io/iotest.h"

namespace kestrova::schema {
namespace {

timefmt::Time sampleTime() {
  timefmt::Time t;
  t.unix_sec = 1770861911;
  t.nsec = 71200000;
  return t;
}

json::Value parse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return v.ok() ? *v : json::Value();
}

TEST(EventTest, Encode) {
  struct {
    Event ev;
    std::string_view want;
  } cases[] = {
      {{"ev_1", sampleTime(), "page.transition", parse(R"({"b":1,"a":"x<y"})"), std::nullopt},
       R"({"event_id":"ev_1","time":"2026-02-12T02:05:11.0712Z","type":"page.transition",)"
       R"("data":{"a":"x\u003cy","b":1}})"},
      {{"ev_2", timefmt::Time{}, "screenshot.create", nullptr, R"("blob_ABC")"},
       R"({"event_id":"ev_2","time":"0001-01-01T00:00:00Z","type":"screenshot.create",)"
       R"("data":null,"attachment":"blob_ABC"})"},
      // Numbers are held as doubles; the attachment is compacted.
      {{"", sampleTime(), "t", parse(R"({"n":1.0,"big":1e21,"small":0.0000001,"l":[2,0.5]})"),
        " { \"k\" : \"&\" } "},
       R"({"event_id":"","time":"2026-02-12T02:05:11.0712Z","type":"t",)"
       R"("data":{"big":1e+21,"l":[2,0.5],"n":1,"small":1e-07},"attachment":{"k":"\u0026"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = c.ev.JSON();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    Result<Event> back = Event::Parse(*got);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->JSON().value(), c.want);
  }
}

TEST(EventTest, Decode) {
  struct {
    std::string_view in, want;
  } cases[] = {
      // Any member order, unknown members ignored, missing time is zero.
      {R"({"data":{"z":true},"extra":[1],"type":"url.load"})",
       R"({"event_id":"","time":"0001-01-01T00:00:00Z","type":"url.load","data":{"z":true}})"},
      {R"({"type":"x","time":null,"event_id":null,"data":null,"attachment":null})",
       R"({"event_id":"","time":"0001-01-01T00:00:00Z","type":"x","data":null})"},
      // The zone offset is kept.
      {R"({"time":"2026-02-12T04:05:11.5+02:00","type":"x"})",
       R"({"event_id":"","time":"2026-02-12T04:05:11.5+02:00","type":"x","data":null})"},
      {R"({"attachment":"AAEC","type":"screenshot.create","attachment":"blob_1"})",
       R"({"event_id":"","time":"0001-01-01T00:00:00Z","type":"screenshot.create","data":null,"attachment":"blob_1"})"},
      {"null", R"({"event_id":"","time":"0001-01-01T00:00:00Z","type":"","data":null})"},
      // Escapes are decoded; text without them is taken as it stands.
      {R"({"event_id":"ev_\u00e9\"1","type":"a/b é","time":"2026-02-12T04:05:11\u005a"})",
       R"({"event_id":"ev_é\"1","time":"2026-02-12T04:05:11Z","type":"a/b é","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Event> ev = Event::Parse(c.in);
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_EQ(ev->JSON().value(), c.want);
  }
}

TEST(EventTest, AttachmentKeptByteForByte) {
  Result<Event> ev = Event::Parse(R"({"attachment": [1.50, "a"] })");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Attachment, R"([1.50, "a"])");
}

TEST(EventTest, DecodeRejects) {
  for (std::string_view in : {"", "{", "[]", "1", R"({"event_id":5})", R"({"type":["x"]})",
                              R"({"time":"yesterday"})", R"({"time":17})", R"({"data":{"a":}})"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Event::Parse(in).ok());
  }
}

TEST(EventTest, NewEvent) {
  const int64_t before = timefmt::Now().UnixNanos();
  Event ev = NewEvent("exchange.created", json::Value{{"exchange_id", "ex_1"}});
  EXPECT_EQ(ev.EventID.substr(0, 3), "ev_");
  EXPECT_EQ(ev.EventID.size(), 35u);
  EXPECT_EQ(ev.Type, "exchange.created");
  EXPECT_GE(ev.Time.UnixNanos(), before);
  EXPECT_EQ(ev.Time.offset_sec, 0);
  EXPECT_EQ(ev.Data, (json::Value{{"exchange_id", "ex_1"}}));
  EXPECT_FALSE(ev.Attachment.has_value());
  EXPECT_TRUE(NewEvent("finalize").Data.is_null());
}

using iotest::StepReader;

TEST(EventTest, JournalRoundTrip) {
  std::vector<Event> events = {
      {"ev_1", sampleTime(), "page.transition", parse(R"({"url":"https://a.example/?x=1&y=2"})"), std::nullopt},
      {"ev_2", sampleTime(), "screenshot.create", nullptr, R"("blob_2")"},
      {"ev_3", timefmt::Time{}, "finalize", nullptr, std::nullopt},
  };
  io::StringWriter journal;
  for (const Event& ev : events) ASSERT_TRUE(AppendEvent(journal, ev).ok());
  const std::string& text = journal.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"event_id":"ev_1","time":"2026-02-12T02:05:11.0712Z","type":"page.transition",)"
            R"("data":{"url":"https://a.example/?x=1\u0026y=2"}})");

  for (size_t step : {text.size(), size_t{1}}) {
    SCOPED_TRACE(step);
    StepReader r(text, step);
    JournalReader reader(r);
    for (const Event& want : events) {
      Result<Event> got = reader.Next();
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    Result<Event> end = reader.Next();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().same(ErrEOF()));
  }
}

TEST(EventTest, JournalCutShortOrBroken) {
  std::string line = R"({"event_id":"ev_1","time":"0001-01-01T00:00:00Z","type":"t","data":null})";
  struct {
    std::string journal;
    std::string_view err;
  } cases[] = {
      {line + "\n" + line.substr(0, 30), "unexpected EOF"},
      {line + "\n" + "{\"event_id\":1}\n", "cannot unmarshal number into Event.event_id"},
      {line + "\n" + "nonsense\n", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    StepReader r(c.journal, 7);
    JournalReader reader(r);
    ASSERT_TRUE(reader.Next().ok());
    Result<Event> bad = reader.Next();
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(Contains(bad.error(), c.err)) << bad.error().message();
  }
}

// A value whose extent is clear but whose inside is not JSON fails with the
// parser's own words, and so does every later call; valid JSON that is not
// a well-formed event fails as Event::Parse words it.
TEST(EventTest, JournalErrorsInsideAValue) {
  const std::string line = R"({"event_id":"ev_1","time":"0001-01-01T00:00:00Z","type":"t","data":null})";
  struct {
    std::string bad;
    bool syntax;  // the parser's error, sticky
  } cases[] = {
      {R"({"event_id":"ev_2" "type":"t"})", true},
      {R"({"event_id":"ev_2","type":"\q"})", true},
      {"{\"event_id\":\"\xff\"}", true},
      {R"({"event_id":"ev_2","data":{"a":tru}})", true},
      {R"({"event_id":"ev_2","time":"yesterday","type":"t","data":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    const std::string journal = line + "\n" + c.bad + "\n" + line + "\n";
    StepReader r(journal, 7);
    JournalReader reader(r);
    ASSERT_TRUE(reader.Next().ok());
    Result<Event> bad = reader.Next();
    ASSERT_FALSE(bad.ok());
    if (c.syntax) {
      Result<json::Value> parsed = json::Parse(c.bad);
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(bad.error().message(), parsed.error().message());
      Result<Event> later = reader.Next();
      ASSERT_FALSE(later.ok());
      EXPECT_EQ(later.error().message(), parsed.error().message());
    } else {
      Result<Event> parsed = Event::Parse(c.bad);
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(bad.error().message(), parsed.error().message());
      EXPECT_TRUE(reader.Next().ok()) << "the next line is read";
    }
  }
}

TEST(EventTest, JournalPeekFindsClosingBracket) {
  StepReader r("{\"type\":\"a\"}\n ]", 1);
  JournalReader reader(r);
  ASSERT_TRUE(reader.Next().ok());
  Result<char> c = reader.Peek();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, ']');
}

TEST(EventTest, InvalidAttachmentIsNotJournaled) {
  Event ev{"ev_1", sampleTime(), "t", nullptr, "{\"a\":"};
  io::StringWriter journal;
  EXPECT_FALSE(AppendEvent(journal, ev).ok());
  EXPECT_EQ(journal.str(), "");
}

}  // namespace
}  // namespace kestrova::schema
