#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "cli/kernel/kernel.h"

namespace kestrova::kernel {
namespace {

using namespace std::chrono_literals;

class OneBlobFS : public FS {
 public:
  std::string GETBLOB(std::string_view id) override {
    return id == "blob_1" ? R"("aGk=")" : "null";
  }
  std::string GETLINK(std::string_view path) override {
    return path == "tree/v1/a" ? R"("blob_1")" : "null";
  }
};

struct RunJSON : ::testing::Test {
  OneBlobFS fs;
  std::unique_ptr<VM> vm = New(fs);
  Context ctx = NewContext("backend", *vm);

  std::string Run(std::string_view ins, Callback extra = nullptr) {
    Result<Reply> r = ctx.RunJSON(ins, std::move(extra));
    return r.ok() ? "reply:" + std::string(r->view()) : "error:" + r.error().message();
  }
};

TEST_F(RunJSON, Replies) {
  struct {
    std::string_view ins, want;
  } cases[] = {
      {R"({"op":"GET","args":{"key":"k"}})", "reply:null"},
      {R"({"op":"SET","args":{"key":"k","value":{"a": 1, "b":"x"}}})", "reply:null"},
      {R"({"op":"GET","args":{"key":"k"}})", R"(reply:{"a": 1, "b":"x"})"},
      // Without "value" the stored value is zero bytes long.
      {R"({"op":"SET","args":{"key":"e"}})", "reply:null"},
      {R"({"op":"GET","args":{"key":"e"}})", "reply:"},
      {R"({"op":"SET","args":{"key":"n","value":null}})", "reply:null"},
      {R"({"op":"GET","args":{"key":"n"}})", "reply:null"},
      // Unknown keys are ignored, a key written twice keeps its last value.
      {R"({"op":"SET","extra":1,"args":{"key":"d","value":1,"value":[2, 3],"x":{}}})", "reply:null"},
      {R"({"op":"GET","args":{"key":"d"}})", "reply:[2, 3]"},
      {R"( {"args" : { "key" : "k\u0021" } , "op" : "GET" } )", "reply:null"},
      {R"({"op":"SET","args":{"key":"k!","value":"\"q\""}})", "reply:null"},
      {R"({"args":{"key":"k\u0021"},"op":"GET"})", R"(reply:"\"q\"")"},
      {R"({"op":"GET","args":null})", "reply:null"},
      {R"({"op":"PUBLISH","args":{"topic":"t","data":{}}})", "reply:0"},
      {R"({"op":"GETBLOB","args":{"id":"blob_1"}})", R"(reply:"aGk=")"},
      {R"({"op":"GETBLOB","args":{"id":"blob_2"}})", "reply:null"},
      {R"({"op":"GETLINK","args":{"path":"tree/v1/a"}})", R"(reply:"blob_1")"},
      {R"({"op":"GETLINK","args":{}})", "reply:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ins);
    EXPECT_EQ(Run(c.ins), c.want);
  }
}

TEST_F(RunJSON, Errors) {
  struct {
    std::string_view ins, want;
  } cases[] = {
      {R"({"op":"get","args":{"key":"k"}})", R"(error:unknown op: "get")"},
      {R"({"args":{}})", R"(error:unknown op: "")"},
      {"null", R"(error:unknown op: "")"},
      {R"({"op":"SUBSCRIBE","args":{"topic":"t"}})", "error:SUBSCRIBE: missing callback"},
      {R"({"op":"GET"})", "error:GET: decode args: unexpected end of JSON input"},
      {R"({"op":"GET","args":[1]})", "error:GET: decode args: cannot unmarshal array into GET args"},
      {R"({"op":"GET","args":{"key":1}})",
       "error:GET: decode args: cannot unmarshal number into GET args field key of type string"},
      {R"({"op":5})",
       "error:decode instruction: cannot unmarshal number into Instruction.op of type string"},
      {R"("GET")", "error:decode instruction: cannot unmarshal string into Instruction"},
      {"", "error:decode instruction: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ins);
    EXPECT_EQ(Run(c.ins), c.want);
  }
  for (std::string_view bad : {"not json", "{", R"({"op":"GET","args":{}} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(bad).rfind("error:decode instruction: ", 0), 0u) << Run(bad);
  }
}

TEST_F(RunJSON, SubscribeDeliversThroughTheCallback) {
  auto q = std::make_shared<sync::Queue<std::string>>(16);
  std::string reply = Run(R"({"op":"SUBSCRIBE","args":{"topic":"t"}})",
                          [q](std::string_view m) { q->TryPush(std::string(m)); });
  EXPECT_EQ(reply.substr(0, 11), "reply:\"sub_");
  EXPECT_EQ(q->PopFor(5s).value_or("<timeout>"), "null");
  EXPECT_EQ(Run(R"({"op":"PUBLISH","args":{"topic":"t","data":{"a" : [1, 2]}}})"), "reply:1");
  EXPECT_EQ(q->PopFor(5s).value_or("<timeout>"), R"({"a" : [1, 2]})");
}

}  // namespace
}  // namespace kestrova::kernel
