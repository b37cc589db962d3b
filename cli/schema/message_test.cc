#include "cli/schema/message.h"

#include <gtest/gtest.h>

namespace kestrova::schema {
namespace {

TEST(MessageTest, DataKeptRawAndWrittenCompact) {
  struct {
    std::string_view in;
    Message want;
    std::string_view encoded;
  } cases[] = {
      {R"({"data": {"b" : 1.50, "a":"<"} ,"type":"event"})", {"event", R"({"b" : 1.50, "a":"<"})"},
       R"({"type":"event","data":{"b":1.50,"a":"\u003c"}})"},
      {R"({"type":"init_browser"})", {"init_browser", ""}, R"({"type":"init_browser","data":null})"},
      {R"({"type":"event","data":null,"other":1})", {"event", "null"},
       R"({"type":"event","data":null})"},
      {"null", {"", ""}, R"({"type":"","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Message> m = Message::Parse(c.in);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, c.want);
    EXPECT_EQ(m->JSON().value(), c.encoded);
  }
  for (std::string_view bad : {"", "[]", "{\"type\":1}", "{\"type\":\"x\"", "\"s\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Message::Parse(bad).ok());
  }
  EXPECT_FALSE((Message{"kernel", "{"}).JSON().ok());
}

TEST(MessageTest, Stream) {
  Result<Stream> none = Stream::Parse(R"({"other":1})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Manifest.has_value());
  Result<Stream> null = Stream::Parse(R"({"manifest":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->Manifest.has_value());
  Result<Stream> s = Stream::Parse(R"({"manifest":{"url":"https://a.example/","kestrova_request_id":"r1"}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s->Manifest.has_value());
  EXPECT_EQ(s->Manifest->URL, "https://a.example/");
  EXPECT_EQ(s->Manifest->KestrovaRequestID, "r1");
  EXPECT_EQ(Stream{}.JSON(), R"({"manifest":null})");
  EXPECT_FALSE(Stream::Parse(R"({"manifest":[]})").ok());
}

TEST(MessageTest, Instruction) {
  Result<Instruction> in = Instruction::Parse(R"({"args":["k", {"v":1}],"op":"SET"})");
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(in->Op, "SET");
  EXPECT_EQ(in->Args, R"(["k", {"v":1}])");
  EXPECT_EQ(in->JSON().value(), R"({"op":"SET","args":["k",{"v":1}]})");
  EXPECT_EQ((Instruction{"GET", ""}).JSON().value(), R"({"op":"GET","args":null})");
  EXPECT_FALSE(Instruction::Parse(R"({"op":["GET"]})").ok());
}

}  // namespace
}  // namespace kestrova::schema
