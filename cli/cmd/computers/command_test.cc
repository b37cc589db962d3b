// The computers commands, driven through the built program.
#include "cli/cmd/config/clitest.h"

namespace kestrova::config {
namespace {

using testworld::JSONReply;
using testworld::Reply;

class ComputersTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    store("p1", "tok1");
    for (const char* action : {"click_mouse", "move_mouse", "type", "press_key", "scroll", "drag_mouse", "location"}) {
      service_->On("POST", std::string("/api/browsers/s1/computer/") + action, Reply{200, {}, "{\"ok\":true}"});
    }
  }
};

TEST_F(ComputersTest, Requests) {
  struct {
    std::vector<std::string> args;
    std::string action, body;
  } cases[] = {
      {{"computers", "click-mouse", "s1"}, "click_mouse",
       "{\"button\":\"left\",\"click_type\":\"click\",\"num_clicks\":1,\"x\":0,\"y\":0}"},
      // Flags after the session ID, as the usage shows them.
      {{"computer", "click-mouse", "s1", "-x", "10", "--y=-20", "-button", "right", "-click-type", "down",
        "-num-clicks", "2"},
       "click_mouse", "{\"button\":\"right\",\"click_type\":\"down\",\"num_clicks\":2,\"x\":10,\"y\":-20}"},
      {{"computers", "move-mouse", "-x", "9223372036854775807", "s1", "-y", "-9223372036854775808"}, "move_mouse",
       "{\"x\":9223372036854775807,\"y\":-9223372036854775808}"},
      {{"computers", "type", "s1", "--text", "héllo <b> \"q\""}, "type",
       "{\"delay\":0,\"text\":\"héllo \\u003cb\\u003e \\\"q\\\"\"}"},
      {{"computers", "type", "s1", "--text", "x", "--delay", "50"}, "type", "{\"delay\":50,\"text\":\"x\"}"},
      {{"computers", "press-key", "s1", "--key", "Control", "--key", "c", "--key", "a,b"}, "press_key",
       "{\"duration\":0,\"keys\":[\"Control\",\"c\",\"a,b\"]}"},
      {{"computers", "scroll", "s1", "-delta-y", "-3", "-x", "1"}, "scroll",
       "{\"delta_x\":0,\"delta_y\":-3,\"x\":1,\"y\":0}"},
      {{"computers", "drag-mouse", "s1", "--point", " 1 , 2 ", "--point", "3,4", "--point=5,6", "--delay", "7"},
       "drag_mouse", "{\"button\":\"left\",\"delay\":7,\"path\":[[1,2],[3,4],[5,6]]}"},
      {{"computers", "set-location", "s1", "--url", "https://a.test/?q=1&r=2"}, "location",
       "{\"url\":\"https://a.test/?q=1\\u0026r=2\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    service_->ClearRequests();
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    testworld::SeenRequest req = onlyRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/browsers/s1/computer/" + c.action);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok1");
  }
}

TEST_F(ComputersTest, Screenshot) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + std::string(5000, '\x7f');
  service_->On("POST", "/api/browsers/s1/computer/screenshot", Reply{200, {{"Content-Type", "image/png"}}, png});
  struct {
    std::vector<std::string> flags;
    std::string body;
  } cases[] = {
      {{}, "{}"},
      {{"-width", "100"}, "{}"},  // a region needs both sizes
      {{"-width", "100", "-height", "50", "-x", "5"}, "{\"region\":{\"height\":50,\"width\":100,\"x\":5,\"y\":0}}"},
  };
  const std::string to = home_->Join("shot.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::ofstream(to) << "an older, longer file's contents that must go away entirely" << std::string(9000, '.');
    service_->ClearRequests();
    std::vector<std::string> args = {"computers", "screenshot", "s1", "--to", to};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved to " + to + "\n");
    EXPECT_EQ(onlyRequest().body, c.body);
    std::ifstream f(to, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), png);
  }
  // Failures write nothing.
  const std::string none = home_->Join("none.png");
  service_->On("POST", "/api/browsers/s1/computer/screenshot", Reply{200, {}, ""});
  Ran empty = run({"computers", "screenshot", "s1", "--to", none});
  EXPECT_EQ(empty.err, "kestrova: error: empty reply body\n");
  service_->On("POST", "/api/browsers/s1/computer/screenshot", JSONReply("{\"error\":\"gone\"}", 410));
  Ran gone = run({"computers", "screenshot", "s1", "--to", none});
  EXPECT_EQ(gone.err, "kestrova: error: api error: {\"error\":\"gone\"}\n");
  EXPECT_FALSE(std::filesystem::exists(none));
  service_->On("POST", "/api/browsers/s1/computer/screenshot", Reply{200, {}, png});
  Ran unwritable = run({"computers", "screenshot", "s1", "--to", home_->Join("no/such/dir.png")});
  EXPECT_EQ(unwritable.err,
            "kestrova: error: write file: open " + home_->Join("no/such/dir.png") + ": no such file or directory\n");
}

TEST_F(ComputersTest, GetLocation) {
  service_->On("GET", "/api/browsers/s%3F1/computer/location", JSONReply("{\"url\":\"https://a.test/\"}"));
  Ran r = run({"computers", "get-location", "s?1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"url\": \"https://a.test/\"\n}\n");
  testworld::SeenRequest req = onlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.body, "");
  service_->On("GET", "/api/browsers/s1/computer/location", Reply{200, {{"Content-Type", "text/html"}}, "<p>"});
  Ran html = run({"computers", "get-location", "s1"});
  EXPECT_EQ(html.status, 1);
  EXPECT_EQ(html.out, "");
  EXPECT_EQ(html.err,
            "kestrova: error: decode response: unexpected content type \"text/html\" (want application/json)\n");
}

// The session ID first, then the command's own check, then the token.
TEST_F(ComputersTest, Checks) {
  std::filesystem::remove(configPath());
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"computers", "click-mouse"}, "session_id required"},
      {{"computers", "screenshot"}, "session_id required"},
      {{"computers", "get-location", ".."}, "invalid session_id \"..\""},
      {{"computers", "screenshot", "s1"}, "--to required"},
      {{"computers", "type", "s1"}, "--text required"},
      {{"computers", "press-key", "s1"}, "--key required"},
      {{"computers", "drag-mouse", "s1", "--point", "1,2"}, "at least 2 --point required"},
      {{"computers", "set-location", "s1"}, "--url required"},
      {{"computers", "scroll", "s1"}, "not logged in, run: kestrova login"},
      {{"computers", "drag-mouse", "s1", "--point", "1,2", "--point", "3,4"}, "not logged in, run: kestrova login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrova: error: " + c.err + "\n");
  }
  store("p1", "tok1");
  service_->On("POST", "/api/browsers/s1/computer/scroll", Reply{500, {{"Content-Type", "text/html"}}, "<h1>500</h1>"});
  Ran r = run({"computers", "scroll", "s1"});
  EXPECT_EQ(r.err, "kestrova: error: api error: <h1>500</h1>\n");
  Ran other = run({"computers", "scroll", "s1", "-project", "p2"});
  EXPECT_EQ(other.err, "kestrova: error: no token for project p2, run: kestrova login\n");
  EXPECT_EQ(service_->Requests().size(), 1u);
}

}  // namespace
}  // namespace kestrova::config
