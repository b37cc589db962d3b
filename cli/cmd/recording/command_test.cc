// The recordings commands, driven through the built program.
#include "cli/cmd/config/clitest.h"

#include <fstream>

namespace kestrova::config {
namespace {

using testworld::FaultReply;
using testworld::JSONReply;
using testworld::Reply;

class RecordingsTest : public CommandTest {};

TEST_F(RecordingsTest, ListPrintsTheReplyIndented) {
  store("p1", "tok1");
  service_->On("GET", "/api/recordings", JSONReply("[{\"z\":1,\"a\":{\"n\":[]}}]"));
  for (std::string word : {"recordings", "recording"}) {
    SCOPED_TRACE(word);
    service_->ClearRequests();
    Ran r = run({word, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[\n  {\n    \"z\": 1,\n    \"a\": {\n      \"n\": []\n    }\n  }\n]\n");
    testworld::SeenRequest req = onlyRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/recordings");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok1");
    EXPECT_FALSE(req.HasHeader("Content-Type"));
    EXPECT_EQ(req.body, "");
  }
}

TEST_F(RecordingsTest, UploadSendsTheFileAsIs) {
  store("p1", "tok1");
  const std::string path = home_->Join("a.kestrova");
  const std::string bytes = std::string("PK\x03\x04\0\x01\xff", 7) + std::string(100000, 'r');
  std::ofstream(path, std::ios::binary) << bytes;
  service_->On("POST", "/api/recordings", JSONReply("{\"recording_id\":\"rec_1\"}"));
  Ran r = run({"recording", "upload", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"recording_id\": \"rec_1\"\n}\n");
  testworld::SeenRequest req = onlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, bytes);
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(bytes.size()));
}

TEST_F(RecordingsTest, ArgumentsAndTokens) {
  service_->On("DELETE", "/api/recordings/rec_1", Reply{204, {}, ""});
  service_->On("DELETE", "/api/recordings/a%2Fb%20c", Reply{204, {}, ""});
  service_->On("DELETE", "/api/recordings/rec_200", JSONReply("{\"deleted\":true}"));
  const std::string missing = home_->Join("missing.kestrova");
  struct {
    std::vector<std::string> args;
    bool logged_in;
    std::string out, err, target;
  } cases[] = {
      {{"recordings", "upload", missing}, false, "", "not logged in, run: kestrova login", ""},
      {{"recordings", "upload", missing}, true, "", "read file: open " + missing + ": no such file or directory", ""},
      {{"recordings", "upload"}, false, "", "path required", ""},
      {{"recordings", "delete"}, true, "", "recording_id required", ""},
      {{"recordings", "delete", ""}, true, "", "recording_id required", ""},
      {{"recordings", "delete", ".."}, true, "", "invalid recording_id \"..\"", ""},
      {{"recordings", "delete", "rec_1"}, true, "deleted\n", "", "/api/recordings/rec_1"},
      {{"recordings", "delete", "a/b c", "ignored"}, true, "deleted\n", "", "/api/recordings/a%2Fb%20c"},
      {{"recordings", "delete", "rec_200"}, true, "", "api error: {\"deleted\":true}", "/api/recordings/rec_200"},
      {{"recordings", "list", "-project", "p9"}, true, "", "no token for project p9, run: kestrova login", ""},
      // Flags after the ID count, as the usage shows them.
      {{"recordings", "delete", "rec_1", "-project", "p2"}, true, "deleted\n", "", "/api/recordings/rec_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(configPath());
    if (c.logged_in) {
      store("p1", "tok1");
      store("p2", "tok2");
    }
    service_->ClearRequests();
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "kestrova: error: " + c.err + "\n");
    std::vector<testworld::SeenRequest> seen = service_->Requests();
    ASSERT_EQ(seen.size(), c.target.empty() ? 0u : 1u);
    if (c.target.empty()) continue;
    EXPECT_EQ(seen[0].target, c.target);
    bool second = std::find(c.args.begin(), c.args.end(), "p2") != c.args.end();
    EXPECT_EQ(seen[0].Header("Authorization"), second ? "Bearer tok2" : "Bearer tok1");
  }
}

// What a broken service or connection gives: its error and status 1.
TEST_F(RecordingsTest, BadReplies) {
  store("p1", "tok1");
  const std::string where = "GET \"" + service_->URL() + "/api/recordings\": ";
  struct {
    const char* name;
    Reply reply;
    std::string err;  // the start of the error text
  } cases[] = {
      {"invalid JSON", JSONReply("{\"a\":"), "decode response: unexpected end of JSON input"},
      {"HTML on 200", Reply{200, {{"Content-Type", "text/html"}}, "<html>hi</html>"},
       "decode response: unexpected content type \"text/html\" (want application/json)"},
      {"empty 200", JSONReply(""), "decode response: empty reply body"},
      {"redirect", Reply{302, {{"Location", "https://elsewhere.test/"}}, "moved"}, "api error: moved"},
      {"HTML 502", Reply{502, {{"Content-Type", "text/html"}}, "<html><h1>Bad Gateway</h1></html>"},
       "api error: <html><h1>Bad Gateway</h1></html>"},
      {"empty 503", Reply{503, {}, ""}, "api error: 503 Service Unavailable"},
      {"reset", FaultReply(Reply::Fault::kReset), where},
      {"cut off", FaultReply(Reply::Fault::kCutOff, std::string(4000, '[')), where + "read body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->On("GET", "/api/recordings", c.reply);
    Ran r = run({"recordings", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kestrova: error: " + c.err)) << r.err;
    EXPECT_EQ(r.err.find("tok1"), std::string::npos);
  }
}

TEST_F(RecordingsTest, UntrustedServices) {
  store("p1", "tok1");
  Result<tls::testpeer::Leaf> leaf = tls::testpeer::MakeLeaf(*ca_, "other.test");
  ASSERT_TRUE(leaf.ok());
  Result<std::unique_ptr<testworld::FakeService>> other = testworld::FakeService::Start(leaf->cert_file, leaf->key_file);
  ASSERT_TRUE(other.ok());
  std::string url = (*other)->URL();
  Ran r = run({"recordings", "list"}, "", {{"KESTROVA_API_URL", url}});
  // The token is stored for the test service's URL, not this one.
  EXPECT_EQ(r.err, "kestrova: error: not logged in, run: kestrova login\n");
  std::filesystem::remove(configPath());
  Config c;
  c.Hosts[url] = HostConfig{{{"p1", "tok1"}}, "p1"};
  c.Hosts[service_->URL()] = c.Hosts[url];
  std::ofstream(configPath()) << Encode(c);
  r = run({"recordings", "list"}, "", {{"KESTROVA_API_URL", url}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrova: error: GET \"" + url + "/api/recordings\": tls handshake: certificate verify failed"))
      << r.err;
  EXPECT_TRUE((*other)->Requests().empty());
  // The system's roots do not know the test CA.
  r = run({"recordings", "list"}, "", {{"SSL_CERT_FILE", ca_->other_ca_file}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(RecordingsTest, BaseURLThatFormsNoRequest) {
  struct {
    std::string url, err;
  } cases[] = {
      {"ftp://files.test", "invalid service URL \"ftp://files.test\" (KESTROVA_API_URL): the scheme must be https or http"},
      {"localhost:8080", "invalid service URL \"localhost:8080\" (KESTROVA_API_URL): the scheme must be https or http"},
      {"https://", "invalid service URL \"https://\" (KESTROVA_API_URL): no host"},
      {"https://h.test/?x=1", "invalid service URL \"https://h.test/?x=1\" (KESTROVA_API_URL): a base URL has no query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Config cfg;
    cfg.Hosts[c.url] = HostConfig{{{"p1", "tok1"}}, "p1"};
    std::filesystem::create_directories(std::filesystem::path(configPath()).parent_path());
    std::ofstream(configPath(), std::ios::trunc) << Encode(cfg);
    Ran r = run({"recordings", "list"}, "", {{"KESTROVA_API_URL", c.url}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrova: error: " + c.err + "\n");
  }
}

}  // namespace
}  // namespace kestrova::config
