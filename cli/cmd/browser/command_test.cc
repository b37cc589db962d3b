// The browsers commands, driven through the built program.
#include "cli/cmd/config/clitest.h"

namespace kestrova::config {
namespace {

using testworld::JSONReply;
using testworld::Reply;

class BrowsersTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    store("p1", "tok1");
  }
};

// One request each: method, target, body and what is printed.
TEST_F(BrowsersTest, Requests) {
  service_->On("POST", "/api/browsers", JSONReply("{\"session_id\":\"s1\"}"));
  service_->On("GET", "/api/browsers", JSONReply("[]"));
  service_->On("GET", "/api/browsers/s1", JSONReply("{\"session_id\":\"s1\",\"status\":\"active\"}"));
  service_->On("DELETE", "/api/browsers/s1", Reply{204, {}, ""});
  service_->On("DELETE", "/api/browsers/s200", JSONReply("{}"));
  service_->On("PATCH", "/api/browsers/s1", JSONReply("{\"proxy_id\":\"\"}"));
  service_->On("GET", "/api/browsers/s1/logs", JSONReply("{\"stdout\":\"out\\nline\",\"stderr\":\"err!\"}"));
  service_->On("GET", "/api/browsers/quiet/logs", JSONReply("{\"stdout\":\"\",\"stderr\":null}"));
  struct {
    std::vector<std::string> args;
    std::string method, target, body, out, err;
  } cases[] = {
      {{"browsers", "create", "rec_1"},
       "POST", "/api/browsers",
       "{\"headless\":false,\"recording_id\":\"rec_1\",\"stealth\":false,\"timeout_seconds\":60}",
       "{\n  \"session_id\": \"s1\"\n}\n", ""},
      {{"browser", "create", "rec_1", "-headless", "--timeout=5", "-stealth=true"},
       "POST", "/api/browsers",
       "{\"headless\":true,\"recording_id\":\"rec_1\",\"stealth\":true,\"timeout_seconds\":5}",
       "{\n  \"session_id\": \"s1\"\n}\n", ""},
      {{"browsers", "list"}, "GET", "/api/browsers?status=active&limit=20", "", "[]\n", ""},
      {{"browsers", "list", "-status", "all & more", "-limit", "0x10"},
       "GET", "/api/browsers?status=all+%26+more&limit=16", "", "[]\n", ""},
      {{"browsers", "get", "s1"}, "GET", "/api/browsers/s1", "",
       "{\n  \"session_id\": \"s1\",\n  \"status\": \"active\"\n}\n", ""},
      {{"browsers", "delete", "s1"}, "DELETE", "/api/browsers/s1", "", "deleted\n", ""},
      {{"browsers", "delete", "s200"}, "DELETE", "/api/browsers/s200", "", "", "kestrova: error: api error: {}\n"},
      {{"browsers", "update", "s1"}, "PATCH", "/api/browsers/s1", "{\"proxy_id\":\"\"}",
       "{\n  \"proxy_id\": \"\"\n}\n", ""},
      {{"browsers", "update", "s1", "-proxy-id", "px<1>"}, "PATCH", "/api/browsers/s1",
       "{\"proxy_id\":\"px\\u003c1\\u003e\"}", "{\n  \"proxy_id\": \"\"\n}\n", ""},
      {{"browsers", "logs", "s1"}, "GET", "/api/browsers/s1/logs", "", "out\nline", "err!"},
      {{"browsers", "logs", "quiet"}, "GET", "/api/browsers/quiet/logs", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    service_->ClearRequests();
    Ran r = run(c.args);
    EXPECT_EQ(r.status, r.err.starts_with("kestrova: error") ? 1 : 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    testworld::SeenRequest req = onlyRequest();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok1");
    EXPECT_EQ(req.Header("Content-Type"), c.body.empty() ? "" : "application/json");
  }
}

TEST_F(BrowsersTest, CreateFromAFileUploadsItFirst) {
  const std::string path = home_->Join("flow.kestrova");
  std::ofstream(path, std::ios::binary) << "archive bytes";
  service_->On("POST", "/api/recordings", JSONReply("{\"recording_id\":\"rec_9\",\"size\":13}"));
  service_->On("POST", "/api/browsers", JSONReply("{\"session_id\":\"s9\"}"));
  Ran r = run({"browsers", "create", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"recording_id\": \"rec_9\",\n  \"size\": 13\n}\n{\n  \"session_id\": \"s9\"\n}\n");
  std::vector<testworld::SeenRequest> seen = service_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/recordings");
  EXPECT_EQ(seen[0].body, "archive bytes");
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_EQ(seen[1].body, "{\"headless\":false,\"recording_id\":\"rec_9\",\"stealth\":false,\"timeout_seconds\":60}");

  // A failed upload never creates a session.
  struct {
    Reply reply;
    std::string err;
  } failures[] = {
      {JSONReply("{\"error\":\"too big\"}", 413), "upload recording: {\"error\":\"too big\"}"},
      {JSONReply("{\"recording_id\":5}"), "decode recording response: recording_id is not a string"},
      {JSONReply("{}"), "decode recording response: no recording_id in reply"},
      {JSONReply("not json"), "decode recording response: invalid JSON"},
      {testworld::FaultReply(Reply::Fault::kReset), "upload recording: POST \"" + service_->URL() + "/api/recordings\": "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.err);
    service_->On("POST", "/api/recordings", f.reply);
    service_->ClearRequests();
    Ran bad = run({"browsers", "create", path});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("kestrova: error: " + f.err)) << bad.err;
    EXPECT_EQ(service_->Requests().size(), 1u);
  }
  // A directory names an entry, so it is read, and that fails.
  Ran dir = run({"browsers", "create", home_->path()});
  EXPECT_EQ(dir.err, "kestrova: error: read file: read " + home_->path() + ": is a directory\n");
}

TEST_F(BrowsersTest, ChecksComeBeforeTheToken) {
  std::filesystem::remove(configPath());
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"browsers", "create"}, "recording_id required"},
      {{"browsers", "get"}, "session_id required"},
      {{"browsers", "delete", ""}, "session_id required"},
      {{"browsers", "update", "-proxy-id", "x"}, "session_id required"},
      {{"browsers", "logs", "."}, "invalid session_id \".\""},
      {{"browsers", "get", "s1"}, "not logged in, run: kestrova login"},
      {{"browsers", "list"}, "not logged in, run: kestrova login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrova: error: " + c.err + "\n");
  }
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(BrowsersTest, BadLogs) {
  struct {
    Reply reply;
    std::string err;
  } cases[] = {
      {JSONReply("{\"stdout\":1}"), "decode logs: stdout is not a string"},
      {JSONReply("[\"x\"]"), "decode logs: reply is not a JSON object"},
      {JSONReply("{\"stdout\":"), "decode logs: unexpected end of JSON input"},
      {JSONReply("nope", 404), "api error: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    service_->On("GET", "/api/browsers/s1/logs", c.reply);
    Ran r = run({"browsers", "logs", "s1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrova: error: " + c.err + "\n");
  }
}

}  // namespace
}  // namespace kestrova::config
